/*
 * Checks the parts of the process layer that surround the core: the command-line list, reading a
 * MAC address, the supervisor's choice of its next step, and signal handling. Supervisor_Decide
 * gets its state and the time as arguments, so tables of rows can cover it without real processes.
 * The argument and signal tests work on the globals g_Args and g_Daemon, and so they have to clear
 * or restore them at the end. Only the reaping test forks a real child.
 */
#include "core/DorvProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the list in its stored order, duplicates included, which Args_Get would hide by returning
// the first match. The copies stay valid after Args_Dispose.
Pairs ArgsList() {
  Pairs out;
  for (LinkedList_Node* n = g_Args.head; n != nullptr; n = n->next) {
    auto* a = static_cast<Arg*>(n->data);
    out.emplace_back(a->name, a->value);
  }
  return out;
}

class ArgsTest : public ::testing::Test {
 protected:
  void TearDown() override { Args_Dispose(); }
};

struct WordCase {
  const char* word;
  const char* name;
  const char* value;
};

TEST_F(ArgsTest, WordsSplitAtTheFirstEqualsElseTheFirstColon) {
  const WordCase cases[] = {
      {"filename=./x", "filename", "./x"},
      {"port:80", "port", "80"},
      {"a:b=c", "a:b", "c"},  // "=" wins over an earlier ":"
      {"daemon", "daemon", ""},
      {"k:v:w", "k", "v:w"},
      {"key_distribution=https://127.0.0.1:8443/certs", "key_distribution", "https://127.0.0.1:8443/certs"},
      {"name=", "name", ""},
      {"=v", "", "v"},
      {"", "", ""},
  };
  for (const WordCase& c : cases) {
    // An empty word is accepted too and makes an entry with an empty name and value. Only the
    // first separator splits, so the later colons of a URL stay in the value.
    ASSERT_EQ(Args_AddWord(c.word), 0);
    Pairs got = ArgsList();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.name) << c.word;
    EXPECT_EQ(got[0].second, c.value) << c.word;
    // Every round starts from an empty list; the size check above relies on it.
    Args_Dispose();
  }
}

TEST_F(ArgsTest, ProgramPathFirstThenEveryWordWithTheFirstOne) {
  // Writable arrays, as in a real argv, so the check below that the words are unchanged is
  // meaningful.
  char w0[] = "./DorvController", w1[] = "daemon", w2[] = "filename=./x", w3[] = "cloud_host:127.0.0.2";
  char* argv[] = {w0, w1, w2, w3, nullptr};
  ASSERT_EQ(Args_Initialize(4, argv), 0);
  // The first word shows up twice: as the value of app_path, and again as a bare name, because
  // every word is added, that one included.
  EXPECT_EQ(ArgsList(), (Pairs{{"app_path", "./DorvController"},
                               {"./DorvController", ""},
                               {"daemon", ""},
                               {"filename", "./x"},
                               {"cloud_host", "127.0.0.2"}}));
  EXPECT_STREQ(argv[2], "filename=./x");  // the words themselves are unchanged
  EXPECT_STREQ(Args_Get("filename"), "./x");
  // A bare word gives an empty text and an absent one gives null, so a flag such as "daemon" is
  // tested by comparing with null.
  EXPECT_STREQ(Args_Get("daemon"), "");
  EXPECT_EQ(Args_Get("missing"), nullptr);
}

TEST_F(ArgsTest, NoWordsGivesTheDefaultProgramPath) {
  char* argv[] = {nullptr};
  ASSERT_EQ(Args_Initialize(0, argv), 0);
  EXPECT_EQ(ArgsList(), (Pairs{{"app_path", "./DorvController"}}));
}

TEST_F(ArgsTest, LookupFindsTheFirstOfEqualNames) {
  ASSERT_EQ(Args_Add("x", "1"), 0);
  ASSERT_EQ(Args_Add("x", "2"), 0);
  // A null value is stored as an empty text, so looking up an existing name does not return null.
  ASSERT_EQ(Args_Add("y", nullptr), 0);
  EXPECT_STREQ(Args_Get("x"), "1");
  EXPECT_STREQ(Args_Get("y"), "");
}

TEST(MacAddress, UnknownInterfaceFailsAndLoopbackReads) {
  // Starts with non-zero bytes, so the zeros read for the loopback must have been written by the
  // call.
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(get_mac_address("no-such-if0", mac), -1);
  EXPECT_EQ(get_mac_address("lo", mac), 0);  // the loopback's address is all zeros
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
  // A name longer than an interface name is cut, not overrun.
  EXPECT_EQ(get_mac_address("an-interface-name-far-too-long-for-ifreq", mac), -1);
}

// --- supervisor decision -----------------------------------------------------------

using A = Supervisor_Action;
// The rows are placed around this value: D - 1 is still in time, while D itself already counts as
// expired.
constexpr uint64_t D = 50000;  // the heartbeat deadline of the rows

// The four flags stand in the order in which Supervisor_State takes them; as they are all bool,
// swapping two would still compile.
struct DecideCase {
  const char* name;
  bool has_worker, running, shutdown, restart;
  uint64_t now;
  A action;
  bool timeout_line;
};
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class DecideTest : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideTest, Row) {
  const DecideCase& c = GetParam();
  Supervisor_State s{c.has_worker, c.running, c.shutdown, c.restart, D};
  Supervisor_Decision d = Supervisor_Decide(s, c.now);
  // Compared as int so that a mismatch prints plain numbers.
  EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.action));
  EXPECT_EQ(d.timeout_line, c.timeout_line);
}

// Without a worker, a restart request wins over shutdown, and a set running flag only delays the
// new worker until the deadline. With a worker, shutdown stops it at once, while a restart request
// waits until running is cleared or the deadline passes. The same two events without a request
// replace or kill it. The timeout line needs both a worker and now >= D, so
// RestartWithoutWorkerLate at D + 1 does not print it.
INSTANTIATE_TEST_SUITE_P(
    Table, DecideTest,
    ::testing::Values(
        // name                                 worker running shutdown restart now     action             timeout
        DecideCase{"FreshSupervisorStartsAWorker", false, false, false, false, D + 1, A::StartWorker, false},
        DecideCase{"ForkFailedRetriesAtOnce", false, false, false, false, D - 9000, A::StartWorker, false},
        DecideCase{"HealthyWorkerWaits", true, true, false, false, D - 1, A::Wait, false},
        DecideCase{"SilentWorkerIsKilled", true, true, false, false, D, A::KillWorker, true},
        DecideCase{"StopRequestReplacesAtOnce", true, false, false, false, D - 5000, A::ReplaceWorker, false},
        DecideCase{"StopRequestOnASilentWorker", true, false, false, false, D + 5, A::ReplaceWorker, true},
        DecideCase{"RestartAloneWaitsWhileRunning", true, true, false, true, D - 1, A::Wait, false},
        DecideCase{"RestartAfterSilenceStopsGracefully", true, true, false, true, D, A::StopWorker, true},
        DecideCase{"RestartWithStopRequestStopsGracefully", true, false, false, true, D - 1, A::StopWorker, false},
        DecideCase{"RestartWithoutWorkerRestartsItself", false, false, false, true, D - 1, A::RestartSelf, false},
        DecideCase{"RestartWithoutWorkerLate", false, true, false, true, D + 1, A::RestartSelf, false},
        DecideCase{"ShutdownStopsAHealthyWorker", true, true, true, false, D - 1, A::StopWorker, false},
        DecideCase{"ShutdownOfASilentWorkerSaysTimeout", true, true, true, false, D, A::StopWorker, true},
        DecideCase{"ShutdownWithoutWorkerExits", false, false, true, false, D - 1, A::Exit, false},
        DecideCase{"ShutdownAndRestartWithoutWorker", false, false, true, true, D + 1, A::RestartSelf, false},
        DecideCase{"RunningWithoutWorkerWaitsForTheDeadline", false, true, false, false, D - 1, A::Wait, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the worker has been ended the supervisor decides again with no
// worker: the Part's follow-up (restart, exit, or a new worker) comes out.
TEST(DecideAfterEnd, FollowUpOfEveryWorkerAction) {
  struct Row {
    bool shutdown, restart;
    A expected;
  } rows[] = {
      {false, false, A::StartWorker},
      {false, true, A::RestartSelf},
      {true, false, A::Exit},
      {true, true, A::RestartSelf},
  };
  for (const Row& r : rows) {
    // Trying the time before, on and after the deadline shows that it plays no part once worker
    // and running are both clear.
    for (uint64_t now : {D - 1, D, D + 1}) {
      Supervisor_State s{false, false, r.shutdown, r.restart, D};
      EXPECT_EQ(static_cast<int>(Supervisor_Decide(s, now).action), static_cast<int>(r.expected));
    }
  }
}

TEST(DaemonSignal, StopSignalEndsAWorkerOnly) {
  // The handler writes to the global state, so the whole struct is saved, reset to defaults and
  // put back at the end.
  DorvDaemon saved = g_Daemon;
  g_Daemon = DorvDaemon{};
  g_Daemon.is_supervisor = 1;
  // The handler is called directly, with no signal raised. The same signal is ignored in the
  // supervisor role and sets worker_stop in a worker, and the shutdown signal leaves worker_stop
  // alone.
  Daemon_Signal(DORV_STOP_THREAD_SIGNAL);
  EXPECT_EQ(g_Daemon.worker_stop, 0);
  g_Daemon.is_supervisor = 0;
  Daemon_Signal(DORV_SHUTDOWN_SIGNAL);
  EXPECT_EQ(g_Daemon.worker_stop, 0);
  Daemon_Signal(DORV_STOP_THREAD_SIGNAL);
  EXPECT_EQ(g_Daemon.worker_stop, 1);
  EXPECT_EQ(g_Daemon.stop_seen, 1);
  g_Daemon = saved;
}

// The worker asks for the restart and ends at once: both are there before
// the supervisor's next check, which reaps first. The request must still count.
TEST(SupervisorReap, RestartRequestSentJustBeforeTheWorkerEndedCounts) {
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGUSR1, DORV_RESTART_HEALTH_SIGNAL, DORV_SHUTDOWN_SIGNAL, DORV_STOP_THREAD_SIGNAL})
    sigaddset(&set, s);
  // Blocking comes before the fork, so the child's signal stays pending until it is fetched,
  // instead of interrupting the test at some arbitrary moment.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old), 0);
  DorvDaemon saved = g_Daemon;
  g_Daemon = DorvDaemon{};
  g_Daemon.is_supervisor = 1;
  g_Daemon.running = 1;

  pid_t supervisor = getpid();
  pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    kill(supervisor, DORV_RESTART_HEALTH_SIGNAL);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  g_Daemon.worker = worker;
  siginfo_t ended{};
  // WNOWAIT leaves the ended child for Supervisor_Reap to collect. As the child sends its signal
  // before exiting, the request is certain to be pending once this returns.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(worker), &ended, WEXITED | WNOWAIT), 0);  // ended, not yet reaped

  CaptureStdout out;
  Supervisor_Reap();
  std::string text = out.Take();
  EXPECT_EQ(g_Daemon.worker, 0);
  EXPECT_EQ(g_Daemon.running, 0);
  // The request has to be picked up in the same call that clears worker and running.
  EXPECT_EQ(g_Daemon.restart, 1) << text;
  EXPECT_NE(text.find("Received signal: DORV_RESTART_HEALTH_SIGNAL\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pid " + std::to_string(worker) + " has ended (status 0)\r\n"), std::string::npos) << text;

  timespec zero{0, 0};
  // Takes whatever is still pending, such as SIGCHLD, without waiting: the zero timeout makes the
  // call fail as soon as nothing is left. This has to come before the old mask returns, or those
  // signals would be delivered at that moment.
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  g_Daemon = saved;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
