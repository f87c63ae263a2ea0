/*
 * Opens or adopts a descriptor, moves bytes through it one system call at a time and closes it at
 * the end. Once Socket_InitializePtr succeeds, the record owns the descriptor until
 * Socket_DisposePtr. Reads and writes report failures through both the result and state, but no
 * function here tests state before acting, so an earlier error does not block a later call.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <new>

namespace {

// EINTR counts too: a call cut short by a signal gives 0, and the caller simply tries again later.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// An adopted descriptor may come from a plain accept(), which passes on
// neither flag.
void MakeNonBlockingCloseOnExec(int fd) {
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int fdFlags = fcntl(fd, F_GETFD);
  if (fdFlags >= 0) fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
}

}  // namespace

int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, int existing, Socket** out) {
  if (out == nullptr) return Socket_Init_NoMemory;
  Socket* s = new (std::nothrow) Socket{};
  if (s == nullptr) return Socket_Init_NoMemory;
  s->descriptor = -1;
  if (existing >= 0) {
    // Adoption ignores type, protocol, address and port; the record's address stays all zero.
    MakeNonBlockingCloseOnExec(existing);
    s->descriptor = existing;
    s->state = Socket_State_Active;
    *out = s;
    return Socket_Init_OK;
  }
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    printf("Socket_Initialize: %i\r\n", -1);
    delete s;
    return Socket_Init_NotOpened;
  }
  s->descriptor = fd;
  s->address.sin_family = AF_INET;
  s->address.sin_port = htons(port);
  s->address.sin_addr.s_addr = htonl(address);
  // The outcome shows in the first read or write.
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&s->address), sizeof s->address);
  // Set whatever connect returned, since a non-blocking connect normally reports EINPROGRESS.
  s->state = Socket_State_ConnectIssued;
  *out = s;
  return Socket_Init_OK;
}

int Socket_Read(Socket* socket, uint8_t* buffer, int size) {
  if (socket == nullptr || socket->descriptor < 0 || buffer == nullptr || size < 0) return -1;
  ssize_t n = recv(socket->descriptor, buffer, static_cast<size_t>(size), 0);
  socket->state = Socket_State_Active;
  // The cast cannot overflow: n is at most size, itself an int.
  if (n >= 0) return static_cast<int>(n);
  if (WouldBlock(errno)) return 0;
  socket->state = Socket_State_Error;
  return -1;
}

int Socket_Write(Socket* socket, const uint8_t* bytes, int count) {
  if (socket == nullptr || socket->descriptor < 0 || bytes == nullptr || count < 0) return -1;
  ssize_t n = send(socket->descriptor, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (WouldBlock(errno)) return 0;
  socket->state = Socket_State_Error;
  return -1;
}

void Socket_DisposePtr(Socket** socket) {
  if (socket == nullptr || *socket == nullptr) return;
  if ((*socket)->descriptor >= 0) close((*socket)->descriptor);
  delete *socket;
  *socket = nullptr;
}
