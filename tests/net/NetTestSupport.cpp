#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

bool WriteProc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

template <class Check>
bool WaitUntil(int ms, Check check) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool EnterOwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    WriteProc("/proc/self/setgroups", "deny");
    if (!WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return LoopbackUp();
}

bool UdpPortTaken(const char* address, int port) {
  // Read from the socket table, not probed with a bind of our own: a probe
  // that holds the port for a moment makes a server starting then fail its
  // bind and exit ("Address already in use"), more often the more loaded the machine.
  in_addr a{};
  if (inet_pton(AF_INET, address, &a) != 1) return false;
  char wanted[16], any[16];
  snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(a.s_addr), static_cast<unsigned>(port));
  snprintf(any, sizeof any, "%08X:%04X", 0u, static_cast<unsigned>(port));
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char local[32] = "";
    if (sscanf(line.c_str(), "%*s %31s", local) == 1 && (strcmp(local, wanted) == 0 || strcmp(local, any) == 0))
      return true;
  }
  return false;
}

bool WaitUdpPortTaken(const char* address, int port, int ms) {
  return WaitUntil(ms, [&] { return UdpPortTaken(address, port); });
}

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

Daemon::Daemon(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitUntil(3000, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

bool Daemon::running() {
  int status = 0;
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

void Daemon::Pause() { kill(pid_, SIGSTOP); }
void Daemon::Resume() { kill(pid_, SIGCONT); }

std::string Daemon::FirstLine(int ms) {
  std::string line;
  WaitUntil(ms, [&] {
    std::ifstream in(log_);
    return static_cast<bool>(std::getline(in, line)) && in.good();
  });
  return line;
}

std::string TestFile(const char* name) { return std::string(DORV_TEST_DATA) + "/" + name; }
