// The socket record shared by the TCP and TLS clients, the NTP client's UDP
// client and the push server. Every socket is IPv4, non-blocking and
// close-on-exec, so no operation waits and no child program inherits one.
#pragma once

#include <netinet/in.h>

#include <cstdint>

enum Socket_State : int32_t {
  Socket_State_Error = -1,  // a read or a write saw an error
  Socket_State_Created = 0,
  Socket_State_ConnectIssued = 1,
  Socket_State_Active = 2,  // adopted from elsewhere, or a read has been made
};

struct Socket {
  int32_t descriptor;   // -1 once closed
  int32_t state;        // Socket_State
  sockaddr_in address;  // the peer: IPv4, port and address in network byte order
};

// Results of Socket_InitializePtr.
enum Socket_Init_Result : int {
  Socket_Init_OK = 0,
  Socket_Init_NoMemory = -1,   // the record cannot be allocated
  Socket_Init_NotOpened = -2,  // the socket cannot be opened
};

// Results of HostClient_InitializePtr (net/HostClient.h), and so of the
// clients over a socket: TCPClient_InitializePtr, UDPClient_InitializePtr and
// TLSClient_InitializePtr.
enum HostClient_Init_Result : int {
  HostClient_Init_OK = 0,
  HostClient_Init_NoMemory = -1,
  HostClient_Init_BadHost = -2,  // the host text cannot be set up
};

// A new socket record into out. With an existing descriptor (>= 0) the record
// adopts it (state 2; it is made non-blocking and close-on-exec). Otherwise
// it opens an IPv4 socket of the given type and protocol to the peer (address
// and port in host byte order) and issues connect without waiting for it
// (state 1). 0; -1 the record cannot be allocated; -2 the socket cannot be
// opened (prints "Socket_Initialize: %i\r\n" with -1). On failure out is untouched.
int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, int existing, Socket** out);
// One recv: the byte count (0 when the peer has closed), 0 when nothing is
// there (EAGAIN); -1 without a descriptor, and -1 with state -1 on any other
// error. A read sets state 2.
int Socket_Read(Socket* socket, uint8_t* buffer, int size);
// One send with MSG_NOSIGNAL (a broken connection never raises SIGPIPE): the
// bytes accepted (may be fewer than count); 0 when the socket would block
// (also while a TCP connect completes); -1 without a descriptor, and -1 with
// state -1 on any other error.
int Socket_Write(Socket* socket, const uint8_t* bytes, int count);
// Closes the descriptor, frees the record and clears the pointer; nothing
// when either is absent.
void Socket_DisposePtr(Socket** socket);
