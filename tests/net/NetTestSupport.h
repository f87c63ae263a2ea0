// Pieces the net tests share: a network namespace of the test process's own
// (so servers can take their fixed ports on 127.0.0.1 without meeting any
// other), a child daemon stopped by its pid, and waits on descriptors.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Moves this process into a new network namespace with the loopback up (as
// root `unshare(CLONE_NEWNET)`, otherwise with a user namespace as well).
// false when neither is allowed here.
bool EnterOwnNetworkNamespace();

// True when a UDP port on 127.0.0.1 is taken (a server has bound it).
bool UdpPortTaken(const char* address, int port);
// Waits (real time, at most ms) until the port is taken.
bool WaitUdpPortTaken(const char* address, int port, int ms = 5000);
// Waits (real time, at most ms) until fd is readable.
bool WaitReadable(int fd, int ms = 2000);

// A program run as a child (its output into a file), ended with SIGTERM
// and waited for when the object goes.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool running();  // not exited yet
  void Pause();    // SIGSTOP: it stops answering
  void Resume();   // SIGCONT
  pid_t pid() const { return pid_; }
  // The first line the child printed on standard output, read from its log
  // (waits at most ms); "" when none came.
  std::string FirstLine(int ms = 5000);

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The path of a file beside the tests (tests/net/...).
std::string TestFile(const char* name);
