// The process entry: the argument list, the device's MAC address, the
// interactive console loop and daemon mode, where a starter forks a
// supervisor that runs a worker process, watches its heartbeat and replaces
// it when it falls silent, is told to stop, or asks for a restart.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "core/Settings.h"
#include "core/foundation/LinkedList.h"

// --- device address --------------------------------------------------------------

// 0 with the interface's 6-byte hardware address in out (SIOCGIFHWADDR, the
// name cut to 15 characters), or -1.
int get_mac_address(const char* interface, uint8_t out[6]);

// --- daemon ------------------------------------------------------------------------

constexpr int DORV_RESTART_HEALTH_SIGNAL = 34;  // to the supervisor, from its worker: restart yourself
constexpr int DORV_SHUTDOWN_SIGNAL = 35;        // to the supervisor: stop the worker and exit
constexpr int DORV_STOP_THREAD_SIGNAL = 36;     // supervisor: replace the worker; worker: stop gracefully

constexpr uint64_t Daemon_HeartbeatMS = 1000;  // worker -> supervisor SIGUSR1 period
constexpr uint64_t Daemon_SilenceMS = 10000;   // a worker silent this long is replaced
constexpr uint64_t Daemon_CheckMS = 1000;      // supervisor check period
constexpr uint64_t Daemon_StopWaitMS = 10000;  // wait for a worker told to stop, then SIGKILL

struct DorvDaemon {
  volatile sig_atomic_t worker_stop;  // worker: set by DORV_STOP_THREAD_SIGNAL; ends the worker loop
  volatile sig_atomic_t running;      // supervisor: current worker considered alive; worker: up
  uint8_t is_supervisor;              // 1 in the supervisor once it has started a worker
  volatile sig_atomic_t shutdown;     // supervisor: DORV_SHUTDOWN_SIGNAL seen
  volatile sig_atomic_t restart;      // supervisor: DORV_RESTART_HEALTH_SIGNAL seen (from the worker)
  uint64_t heartbeat_deadline;        // supervisor: monotonic ms from which the worker counts as silent
  int (*controller_start)();          // called in each new worker (and interactively); none: absent
  void (*controller_dispose)();       // called when a worker ends; none: absent
  pid_t worker;                       // supervisor: the current worker, 0 = none
  volatile sig_atomic_t stop_seen;    // worker: DORV_STOP_THREAD_SIGNAL arrived, line not yet printed
};

extern DorvDaemon g_Daemon;

// The supervisor's decision at one check, from its state and the time alone.
enum class Supervisor_Action {
  Wait,           // nothing; check again later
  StartWorker,    // fork a new worker
  RestartSelf,    // run the program anew
  Exit,           // shutdown with no worker: exit 1
  StopWorker,     // 36 to the worker, wait for its end
  KillWorker,     // a silent worker: SIGKILL ("killing pid")
  ReplaceWorker,  // a replacement request: SIGKILL ("running = false")
};

struct Supervisor_State {
  bool has_worker;
  bool running;
  bool shutdown;
  bool restart;
  uint64_t deadline;  // heartbeat deadline, monotonic ms
};

struct Supervisor_Decision {
  Supervisor_Action action;
  bool timeout_line;  // print "Child signal timeout!" first
};

// Can't fail.
Supervisor_Decision Supervisor_Decide(const Supervisor_State& state, uint64_t now);

// One supervisor check begins here: reaps every ended child; when the current
// worker is among them, first reads the signals it sent before it ended (its
// restart request counts), then forgets it (worker 0, running 0). Can't fail.
void Supervisor_Reap();

// The handler of DORV_STOP_THREAD_SIGNAL in a worker: sets worker_stop (and
// the pending line). Other signals are read synchronously by the supervisor.
void Daemon_Signal(int signal);

// The whole program: arguments, MAC address, then the interactive loop or
// daemon mode. Returns the exit status (processes of daemon mode exit inside).
int DorvProcess_Main(int argc, char** argv);
