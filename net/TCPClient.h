// The plain TCP client behind the ClientInterface. Names go through the
// system's own resolver (a name not yet cached makes connect report 2 until
// the answer is there); connect only issues the non-blocking connect, and
// the owner learns the outcome from reads, writes and its own time-outs.
#pragma once

#include <cstdint>

#include "core/foundation/wString.h"
#include "net/ClientInterface.h"
#include "net/Socket.h"

enum TCPClient_State : int32_t {
  TCPClient_State_New = 0,
  TCPClient_State_ConnectIssued = 2,
  TCPClient_State_Disconnected = 3,
};

struct TCPClient {
  wString host;    // host name or dotted quad
  int32_t port;    // TCP port, host byte order
  int32_t state;   // TCPClient_State
  Socket* socket;  // owned; none before the first connect and after a disconnect
};

// A new client (state 0, no socket) into out: 0; -1 out of memory; -2 the
// host text cannot be set up (prints "TCPClient_Initialize: %i\r\n" with -1).
// On failure out is untouched.
int TCPClient_InitializePtr(const char* host, int32_t port, TCPClient** out);
// The operation table over this client.
ClientInterface TCPClient_Interface(TCPClient* client);

// The four table operations; context is the TCPClient.
// 0 connect issued (also every later call until a disconnect); 2 the name is
// still being resolved; 3 failed (name error, or the socket cannot be opened).
int TCPClient_Connect(void* context);
// As Socket_Read; -1 without a socket.
int TCPClient_Read(void* context, uint8_t* buffer, int size);
// As Socket_Write; -1 without a socket or with a closed descriptor.
int TCPClient_Write(void* context, const uint8_t* bytes, int count);
// Closes and frees the socket (when there is one), state 3; 1.
int TCPClient_Disconnect(void* context);

// Disconnects, frees the host text and the record and clears the pointer;
// nothing when the pointer or the client is absent.
void TCPClient_DisposePtr(TCPClient** client);
// The same under the dispose slot of the HTTP client's table.
void TCPClient_Interface_DisposePtr(void** context);
