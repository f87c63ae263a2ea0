/*
 * Fits a TCP stream to the ClientInterface table, whose operations get the client back as an
 * untyped context. The HostClient functions do the opening and closing, while reads and writes go
 * straight to the socket. The client's state serves to keep a repeated connect from opening again.
 */
#include "net/TCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/HostClient.h"

namespace {

constexpr const char* k_Kind = "TCPClient";

TCPClient* Client(void* context) { return static_cast<TCPClient*>(context); }

}  // namespace

int TCPClient_InitializePtr(const char* host, int32_t port, TCPClient** out) {
  return HostClient_InitializePtr(k_Kind, host, port, out);
}

ClientInterface TCPClient_Interface(TCPClient* client) {
  return ClientInterface{
      .context = client,
      .connect = TCPClient_Connect,
      .read = TCPClient_Read,
      .write = TCPClient_Write,
      .disconnect = TCPClient_Disconnect,
  };
}

int TCPClient_Connect(void* context) {
  TCPClient* c = Client(context);
  if (c == nullptr) return ClientInterface_Failed;
  if (c->state == TCPClient_State_ConnectIssued) return ClientInterface_Connected;
  int rc = HostClient_Open(k_Kind, c, SOCK_STREAM, IPPROTO_TCP);
  // State stays as it was, so the next call reaches HostClient_Open again and asks for the name
  // once more.
  if (rc == Dorv_DNSClient_Pending) return ClientInterface_Pending;
  // A stale address is accepted like a fresh one. Any other result fails without changing state,
  // so a later connect tries again.
  if (rc != Dorv_DNSClient_Resolved && rc != Dorv_DNSClient_StaleResolved) return ClientInterface_Failed;
  c->state = TCPClient_State_ConnectIssued;
  return ClientInterface_Connected;
}

int TCPClient_Read(void* context, uint8_t* buffer, int size) {
  TCPClient* c = Client(context);
  if (c == nullptr || c->socket == nullptr) return -1;
  return Socket_Read(c->socket, buffer, size);
}

int TCPClient_Write(void* context, const uint8_t* bytes, int count) {
  TCPClient* c = Client(context);
  if (c == nullptr || c->socket == nullptr) return -1;
  return Socket_Write(c->socket, bytes, count);
}

int TCPClient_Disconnect(void* context) {
  TCPClient* c = Client(context);
  if (c == nullptr) return 1;
  HostClient_Close(k_Kind, c);
  // Leaving ConnectIssued lets a later connect open a new socket instead of returning early.
  c->state = TCPClient_State_Disconnected;
  return 1;
}

void TCPClient_DisposePtr(TCPClient** client) { HostClient_DisposePtr(k_Kind, client); }

void TCPClient_Interface_DisposePtr(void** context) {
  if (context == nullptr) return;
  // A typed copy is needed for TCPClient_DisposePtr, which clears only that copy; the caller's
  // pointer is cleared separately.
  TCPClient* c = Client(*context);
  TCPClient_DisposePtr(&c);
  *context = nullptr;
}
