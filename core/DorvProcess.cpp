#include "core/DorvProcess.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/DorvCore.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"

DorvDaemon g_Daemon;

namespace {

constexpr uint64_t k_KeyPollMS = 20;  // the console is read at most this often

char** g_Argv = nullptr;    // the command line as given, for the restart
pid_t g_SupervisorPid = 0;  // in a worker: the supervisor that forked it

// --- printing ----------------------------------------------------------------------

// Daemon lines go out at once: the supervisor's output is often a pipe.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// fork with stdout flushed first, so that no buffered line is printed twice.
pid_t Fork() {
  fflush(stdout);
  fflush(stderr);
  return fork();
}

// --- signals -----------------------------------------------------------------------

constexpr int k_IgnoredSignals[] = {SIGALRM, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN,
                                    SIGHUP,  SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};
constexpr int k_DaemonSignals[] = {SIGUSR1, DORV_RESTART_HEALTH_SIGNAL, DORV_SHUTDOWN_SIGNAL, DORV_STOP_THREAD_SIGNAL};

void SetDisposition(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

void IgnoreDaemonSignals() {
  for (int s : k_IgnoredSignals) SetDisposition(s, SIG_IGN);
}

// The signals the supervisor reads with sigtimedwait (blocked while it runs).
sigset_t SupervisorSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_DaemonSignals) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

// --- console -------------------------------------------------------------------------

volatile sig_atomic_t g_QuitRequested = 0;
void QuitSignal(int) { g_QuitRequested = 1; }

// Standard input as a key source: a terminal is put in non-canonical mode
// without echo for the program's lifetime (restored by the destructor); a
// pipe or a file is read as it is, up to its end.
class Console {
 public:
  Console() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~Console() {
    if (restore_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One key, or -1 when none is waiting (or the input has ended).
  int Poll() {
    if (ended_) return -1;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return -1;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return -1;
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return static_cast<unsigned char>(c);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended_ = true;
    return -1;
  }

 private:
  termios saved_{};
  bool restore_ = false;
  bool ended_ = false;
};

void ToggleStats() {
  bool on = !g_StateMachineWorker.stats_on;
  StateMachineWorker_SetStats(on);
  Console_Clear();
  printf(on ? "StateMachineWorker stats enabled!\r" : "StateMachineWorker stats disabled!\r");
  fflush(stdout);
}

void ControllerStart() {
  if (g_Daemon.controller_start != nullptr) g_Daemon.controller_start();
}

void ControllerDispose() {
  if (g_Daemon.controller_dispose != nullptr) g_Daemon.controller_dispose();
}

int Interactive(const uint8_t mac[6]) {
  SetDisposition(SIGPIPE, SIG_IGN);
  // An interrupt from the terminal ends the program in order, so that the
  // terminal gets its modes back.
  SetDisposition(SIGINT, &QuitSignal);
  SetDisposition(SIGTERM, &QuitSignal);
  SetDisposition(SIGHUP, &QuitSignal);

  DorvCore_Init(mac);
  ControllerStart();
  {
    Console console;
    bool stop_after_turn = false;
    uint64_t next_key_poll = 0;
    while (!g_QuitRequested) {
      DorvCore_Work();
      if (g_DorvCore.restart && !stop_after_turn) {
        wrintf("Rebooting...\r\n");
        stop_after_turn = true;
      }
      uint64_t now = SystemMonotonicMS(nullptr);
      int key = -1;
      if (now >= next_key_poll) {
        next_key_poll = now + k_KeyPollMS;
        key = console.Poll();
      }
      if (key == 'q') break;
      if (key == 'c') Console_Clear();
      if (key == 's') ToggleStats();
      if (stop_after_turn) break;
    }
  }
  ControllerDispose();
  DorvCore_Dispose();
  Args_Dispose();
  fflush(stdout);
  return 0;
}

// --- daemon: worker ------------------------------------------------------------------

[[noreturn]] void Worker(const uint8_t mac[6]) {
  // Signals stay blocked (as in the supervisor) until the dispositions below
  // are set, so none is lost and none acts on a half-set-up worker.
  g_Daemon.is_supervisor = 0;
  g_Daemon.worker = 0;
  g_Daemon.worker_stop = 0;
  g_Daemon.stop_seen = 0;
  Say("DorvDaemon(%d): Started. ppid %d\r\n", getpid(), getppid());
  if (freopen("/dev/null", "a", stdout) == nullptr) {
  }
  if (freopen("/dev/null", "a", stderr) == nullptr) {
  }
  if (freopen("/dev/null", "r", stdin) == nullptr) {
  }

  IgnoreDaemonSignals();
  SetDisposition(DORV_RESTART_HEALTH_SIGNAL, SIG_IGN);
  SetDisposition(DORV_SHUTDOWN_SIGNAL, SIG_IGN);
  SetDisposition(DORV_STOP_THREAD_SIGNAL, &Daemon_Signal);
  sigset_t set = SupervisorSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);

  DorvCore_Init(mac);
  ControllerStart();
  g_Daemon.running = 1;
  pid_t parent = g_SupervisorPid;
  uint64_t next_heartbeat = 0;

  while (!g_Daemon.worker_stop) {
    if (g_DorvCore.restart) {
      wrintf("Rebooting...\r\n");
      if (g_DorvCore.restart_reason == DorvCore_RestartReason_SoftwareUpdate) {
        printf("Rebooting now (Software update)...\r");
        // Only our own supervisor may get the request (its pid may be reused once it is gone).
        if (getppid() == parent) kill(parent, DORV_RESTART_HEALTH_SIGNAL);
      } else {
        printf("Rebooting now (Unknown reason)...\r");
      }
      g_Daemon.worker_stop = 1;
      continue;
    }
    uint64_t now = SystemMonotonicMS(nullptr);
    if (now >= next_heartbeat) {
      // A supervisor that is gone cannot replace us; a new process with its
      // pid must not get our heartbeats.
      if (getppid() != parent) {
        wrintf("DorvDaemon(%d): Supervisor %d is gone, stopping\r\n", getpid(), parent);
        g_Daemon.worker_stop = 1;
        continue;
      }
      kill(parent, SIGUSR1);
      next_heartbeat = now + Daemon_HeartbeatMS;
    }
    DorvCore_Work();
  }

  if (g_Daemon.stop_seen) {
    g_Daemon.stop_seen = 0;
    printf("DorvDaemon(%d): Received signal: DORV_STOP_THREAD_SIGNAL\r\n", getpid());
  }
  g_Daemon.running = 0;
  ControllerDispose();
  DorvCore_Dispose();
  printf("DorvDaemon(%d): Exiting\r\n", getpid());
  Args_Dispose();
  fflush(stdout);
  exit(0);
}

// --- daemon: supervisor ----------------------------------------------------------------

uint64_t Now() { return SystemMonotonicMS(nullptr); }

// A signal read by the supervisor; only the current worker may send the
// heartbeat and the restart request.
void HandleSupervisorSignal(const siginfo_t& info) {
  pid_t self = getpid();
  bool from_worker = g_Daemon.worker != 0 && info.si_pid == g_Daemon.worker;
  switch (info.si_signo) {
    case SIGUSR1:
      if (from_worker) g_Daemon.heartbeat_deadline = Now() + Daemon_SilenceMS;
      break;
    case DORV_RESTART_HEALTH_SIGNAL:
      if (!from_worker) {
        Say("DorvHealtDaemon(%d): Ignored DORV_RESTART_HEALTH_SIGNAL from pid %d\r\n", self, info.si_pid);
        break;
      }
      Say("DorvHealtDaemon(%d): Received signal: DORV_RESTART_HEALTH_SIGNAL\r\n", self);
      g_Daemon.restart = 1;
      break;
    case DORV_SHUTDOWN_SIGNAL:
      Say("DorvHealtDaemon(%d): Received signal: DORV_SHUTDOWN_SIGNAL\r\n", self);
      g_Daemon.shutdown = 1;
      break;
    case DORV_STOP_THREAD_SIGNAL:
      Say("DorvHealtDaemon(%d): Received signal: DORV_STOP_THREAD_SIGNAL\r\n", self);
      g_Daemon.running = 0;
      break;
    default: break;  // SIGCHLD: the next check reaps
  }
}

// Reads the signals that are already pending, without waiting.
void ReadPendingSignals() {
  sigset_t set = SupervisorSignals();
  timespec zero{0, 0};
  siginfo_t info{};
  while (sigtimedwait(&set, &info, &zero) > 0) HandleSupervisorSignal(info);
}

// The current worker has been reaped. What it sent before it ended (the
// restart request after a software update is sent just before the end) is
// already pending and is read while its pid still counts as the worker's;
// then the worker is forgotten.
void ForgetWorker(pid_t pid, int status) {
  Say("DorvHealthDeamon(%d): pid %i has ended (status %i)\r\n", getpid(), pid, status);
  ReadPendingSignals();
  g_Daemon.worker = 0;
  g_Daemon.running = 0;
}

// Reads signals until ms have passed, or (until_child) until the worker has ended.
// Returns true when the worker was reaped.
bool WaitSignals(uint64_t ms, bool until_child) {
  sigset_t set = SupervisorSignals();
  uint64_t end = Now() + ms;
  for (;;) {
    if (until_child && g_Daemon.worker != 0) {
      int status = 0;
      if (waitpid(g_Daemon.worker, &status, WNOHANG) == g_Daemon.worker) {
        ForgetWorker(g_Daemon.worker, status);
        return true;
      }
    }
    uint64_t now = Now();
    if (now >= end) return false;
    uint64_t left = end - now;
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &ts) > 0) HandleSupervisorSignal(info);
  }
}

void StartWorker(const uint8_t mac[6]) {
  g_Daemon.heartbeat_deadline = Now() + Daemon_SilenceMS;
  pid_t pid = Fork();
  if (pid < 0) {
    Say("DorvHealthDeamon(%d): Failed to fork a new Dorv daemon!\r\n", getpid());
    return;
  }
  if (pid == 0) Worker(mac);
  g_Daemon.worker = pid;
  g_Daemon.running = 1;
  g_Daemon.is_supervisor = 1;
  Say("DorvHealthDeamon(%d): Started a new child process %d\r\n", getpid(), pid);
}

// Ends the worker: 36 and a bounded wait (graceful), or SIGKILL; either way
// the worker is reaped before this returns, so its pid is never signalled again.
void EndWorker(bool graceful) {
  pid_t self = getpid();
  pid_t pid = g_Daemon.worker;
  if (graceful) {
    Say("DorvHealthDeamon(%d): shutting down pid %i\r\n", self, pid);
    kill(pid, DORV_STOP_THREAD_SIGNAL);
    if (WaitSignals(Daemon_StopWaitMS, true)) return;
    Say("DorvHealthDeamon(%d): pid %i did not stop in time, killing it\r\n", self, pid);
  }
  kill(pid, SIGKILL);
  if (!WaitSignals(Daemon_StopWaitMS, true)) {
    // Left as a child: Supervisor_Reap collects it later, and its pid stays ours until then.
    Say("DorvHealthDeamon(%d): pid %i did not end after SIGKILL\r\n", self, pid);
    g_Daemon.worker = 0;
  }
}

[[noreturn]] void ExitShutdown() {
  Say("DorvHealthDeamon(%d): Kill/shutdown detected! Exiting application\r\n", getpid());
  wrintf("Daemon_Init: Failed to initialize daemon\r\n");
  fflush(stdout);
  exit(1);
}

// Runs the program anew with the same command line; returns only when exec fails.
void RestartSelf() {
  g_Daemon.restart = 0;
  Say("DorvHealthDeamon(%d): Restarting health process\r\n", getpid());
  Say("Restarting health process\r");
  // The new image starts with these ignored (pending ones are dropped) and
  // unblocked, and installs its own dispositions.
  for (int s : k_DaemonSignals) SetDisposition(s, SIG_IGN);
  sigset_t set = SupervisorSignals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  fflush(stdout);
  const char* program = Args_Get("app_path");
  char* fallback[] = {const_cast<char*>(program), nullptr};
  char** argv = (g_Argv != nullptr && g_Argv[0] != nullptr) ? g_Argv : fallback;
  if (strchr(program, '/') != nullptr) {
    execv(program, argv);
  } else {
    execvp(program, argv);
  }
  int err = errno;
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (int s : k_DaemonSignals) SetDisposition(s, &Daemon_Signal);
  wrintf("DorvHealthDeamon(%d): Restart of %s failed: %s\r\n", getpid(), program, strerror(err));
}

Supervisor_State CurrentState() {
  return Supervisor_State{
      .has_worker = g_Daemon.worker != 0,
      .running = g_Daemon.running != 0,
      .shutdown = g_Daemon.shutdown != 0,
      .restart = g_Daemon.restart != 0,
      .deadline = g_Daemon.heartbeat_deadline,
  };
}

// One check: decide, act, and after a worker ended decide once more.
void Check(const uint8_t mac[6]) {
  pid_t self = getpid();
  Supervisor_Reap();
  for (int round = 0; round < 2; ++round) {
    uint64_t now = Now();
    Supervisor_Decision d = Supervisor_Decide(CurrentState(), now);
    if (d.timeout_line) Say("DorvHealthDeamon(%d): Child signal timeout!\r\n", self);
    switch (d.action) {
      case Supervisor_Action::Wait: return;
      case Supervisor_Action::StartWorker: StartWorker(mac); return;
      case Supervisor_Action::RestartSelf:
        RestartSelf();
        return;  // exec failed: supervise on; the next check starts a worker
      case Supervisor_Action::Exit: ExitShutdown();
      case Supervisor_Action::StopWorker: EndWorker(true); break;
      case Supervisor_Action::KillWorker:
        Say("DorvHealthDeamon(%d): killing pid %i\r\n", self, g_Daemon.worker);
        EndWorker(false);
        break;
      case Supervisor_Action::ReplaceWorker:
        Say("DorvHealthDeamon(%d) running = false: killing pid %i\r\n", self, g_Daemon.worker);
        EndWorker(false);
        break;
    }
    g_Daemon.running = 0;
  }
}

// The supervisor: watches the worker's heartbeat and replaces it; never returns.
[[noreturn]] void Daemon_Init(const uint8_t mac[6]) {
  // Default SIGCHLD keeps the ended worker as a zombie until it is reaped, so
  // its pid cannot be reused while the supervisor still names it.
  SetDisposition(SIGCHLD, SIG_DFL);
  sigset_t set = SupervisorSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  g_Daemon.worker = 0;
  g_SupervisorPid = getpid();
  Say("DorvHealtDaemon(%d): Started\r\n", getpid());
  for (;;) {
    Check(mac);
    WaitSignals(Daemon_CheckMS, false);
  }
}

int Daemon(const uint8_t mac[6]) {
  IgnoreDaemonSignals();
  for (int s : k_DaemonSignals) SetDisposition(s, &Daemon_Signal);
  g_Daemon.worker_stop = 0;
  g_Daemon.running = 0;
  g_Daemon.is_supervisor = 0;
  g_Daemon.shutdown = 0;
  g_Daemon.restart = 0;
  g_Daemon.heartbeat_deadline = 0;
  g_Daemon.stop_seen = 0;

  Say("Starting DorvCore v%u.%u.%u in daemon mode...\r\n", DorvCore_VersionMajor, DorvCore_VersionMinor,
      DorvCore_VersionPatch);
  pid_t pid = Fork();
  if (pid < 0) {
    Say("DorvHealtDaemon starter process: Failed to fork!\r");
    wrintf("Daemon_Init: Failed to initialize daemon\r\n");
    return 1;
  }
  if (pid > 0) {
    Say("DorvHealtDaemon starter process: A child pid is forked, shutting down\r");
    return 0;
  }
  Daemon_Init(mac);
}

}  // namespace

// --- public -----------------------------------------------------------------------------

int get_mac_address(const char* interface, uint8_t out[6]) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  ifreq req{};
  strncpy(req.ifr_name, interface, IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  close(fd);
  if (rc != 0) return -1;
  memcpy(out, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

Supervisor_Decision Supervisor_Decide(const Supervisor_State& s, uint64_t now) {
  using A = Supervisor_Action;
  bool late = now >= s.deadline;
  // What to do with a live worker once it must go.
  auto act = [&s](bool timeout) {
    A a = s.restart ? A::StopWorker : (s.running ? A::KillWorker : A::ReplaceWorker);
    return Supervisor_Decision{a, timeout};
  };
  auto no_worker = [&s]() { return Supervisor_Decision{s.restart ? A::RestartSelf : A::StartWorker, false}; };

  if (s.shutdown) {
    if (!s.has_worker) return Supervisor_Decision{s.restart ? A::RestartSelf : A::Exit, false};
    return Supervisor_Decision{A::StopWorker, late};
  }
  if (late) return s.has_worker ? act(true) : no_worker();
  if (s.running) return Supervisor_Decision{A::Wait, false};
  return s.has_worker ? act(false) : no_worker();
}

void Supervisor_Reap() {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == g_Daemon.worker) ForgetWorker(pid, status);
  }
}

void Daemon_Signal(int signal) {
  // The supervisor reads its signals with sigtimedwait; this runs only in a worker.
  if (signal != DORV_STOP_THREAD_SIGNAL || g_Daemon.is_supervisor) return;
  g_Daemon.stop_seen = 1;
  g_Daemon.worker_stop = 1;
}

int DorvProcess_Main(int argc, char** argv) {
  // Lines reach a pipe as they are written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_Argv = argv;
  if (Args_Initialize(argc, argv) != 0) {
    wrintf("Args_Initialize: %i\r\n", -1);
    return 1;
  }
  uint8_t mac[6] = {};
  if (get_mac_address("eth0", mac) != 0 && get_mac_address("enp3s0", mac) != 0) {
    wrintf(
        "Failed to get MAC address. Ensure you are running this on a Linux system with a network interface "
        "named 'eth0' or 'enp3s0'.\r\n");
    Args_Dispose();
    return 1;
  }
  if (Args_Get("daemon") == nullptr) return Interactive(mac);
  int status = Daemon(mac);
  Args_Dispose();
  return status;
}
