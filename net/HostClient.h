// The part the TCP client and the NTP client's UDP client share: a host and
// port resolved through the system's resolver into a Socket of either type.
// Both records have the same fields (host, port, state, socket).
#pragma once

#include <netinet/in.h>

#include <cstdio>
#include <new>

#include "core/foundation/Log.h"
#include "core/foundation/wString.h"
#include "net/Dorv_DNSClient.h"
#include "net/Socket.h"

// HostClient_Open's own failure beside the resolver's results.
constexpr int HostClient_Open_NoSocket = -2;  // the socket cannot be opened

// A new record with host and port, state 0 and no socket: 0; -1 out of
// memory; -2 the host text cannot be set up (prints "<kind>_Initialize: %i\r\n").
template <class Client>
int HostClient_InitializePtr(const char* kind, const char* host, int32_t port, Client** out) {
  if (out == nullptr) return HostClient_Init_NoMemory;
  Client* c = new (std::nothrow) Client{};
  if (c == nullptr) return HostClient_Init_NoMemory;
  if (host == nullptr || wString_Initialize(&c->host, 64) != 0) {
    printf("%s_Initialize: %i\r\n", kind, -1);
    delete c;
    return HostClient_Init_BadHost;
  }
  wString_Set(&c->host, host);
  c->port = port;
  *out = c;
  return HostClient_Init_OK;
}

// Resolves the host and opens a fresh socket of the given type to it (an
// older one is closed first). The resolver's result: 1 still pending (nothing
// opened), 2 or 3 the socket is open, 4 the name cannot be resolved; -2 the
// socket cannot be opened (printed as "Socket_InitializePtr: %i\r\n").
template <class Client>
int HostClient_Open(const char* kind, Client* c, int type, int protocol) {
  uint32_t address = 0;
  int resolved = Dorv_DNSClient_Resolve(c->host.text, &address);
  if (resolved != Dorv_DNSClient_Resolved && resolved != Dorv_DNSClient_StaleResolved) return resolved;
  wrintf("%s_Connect(%s:%u);\r\n", kind, c->host.text, static_cast<unsigned>(c->port));
  Socket_DisposePtr(&c->socket);
  int rc = Socket_InitializePtr(type, protocol, address, static_cast<uint16_t>(c->port), -1, &c->socket);
  if (rc != 0) {
    printf("Socket_InitializePtr: %i\r\n", rc);
    return HostClient_Open_NoSocket;
  }
  return resolved;
}

// Logs "<kind>_Disconnect(%s:%u);\r\n" and closes and frees the socket.
template <class Client>
void HostClient_Close(const char* kind, Client* c) {
  wrintf("%s_Disconnect(%s:%u);\r\n", kind, c->host.text ? c->host.text : "", static_cast<unsigned>(c->port));
  Socket_DisposePtr(&c->socket);
}

// Logs "<kind>_Dispose(%p)", closes the socket, frees the host text and the
// record and clears the pointer; nothing when either is absent.
template <class Client>
void HostClient_DisposePtr(const char* kind, Client** client) {
  if (client == nullptr || *client == nullptr) return;
  Client* c = *client;
  wrintf("%s_Dispose(%p)", kind, static_cast<void*>(c));
  HostClient_Close(kind, c);
  wString_Dispose(&c->host);
  delete c;
  *client = nullptr;
}
