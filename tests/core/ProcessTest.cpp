// Tests of the built DorvController as a process: each run in a network
// namespace of its own with an "eth0" of a fixed MAC address, in a temporary
// working folder, its output read through a pipe or a pseudo-terminal. They
// take real seconds where the supervisor's timing is what is tested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

const std::string k_Binary = DORV_BINARY_DIR "/DorvController";
const std::string k_Netns = DORV_TEST_DATA "/netns-run.sh";
constexpr const char* k_Mac = "02:00:00:00:00:01";
// Ends in the digits of k_Mac: 02:00:00:00:00:01 becomes 020000000001. The two have to change
// together.
constexpr const char* k_DeviceId = "50469327-0000-0000-0000-020000000001";

using Clock = std::chrono::steady_clock;

// A printed line that carries a pid: the text before its digits and after them.
struct PidLine {
  const char* before;
  const char* after;
};

// The steady clock does not jump when the system time is set, so time limits and measured delays
// stay true.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs argv and returns its exit status (-1 when it did not exit normally).
int RunStatus(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // execv wants a null-terminated array of pointers. They point into args, which the forked
    // child has as its own copy until the program is replaced.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be written a second time.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The static local makes the probe run once per test process; later calls reuse its status.
bool NamespacesPossible() {
  static const int status = RunStatus({"/bin/sh", k_Netns, "probe"});
  return status == 0;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so in a
// helper they would leave the helper and let the test go on. A missing binary is a failure, while
// a machine that cannot make namespaces only skips.
#define REQUIRE_NAMESPACES()                                                                             \
  do {                                                                                                   \
    if (access(k_Binary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << k_Binary;      \
    if (!NamespacesPossible())                                                                           \
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n and unshare -rn both failed)"; \
  } while (0)

// Pipe lets a test send keys, DevNull gives an input that is at its end at once, and Pty puts a
// terminal on input and output alike.
enum class Input { Pipe, DevNull, Pty };

// One controller run: its process group, its output and its input.
class Controller {
 public:
  // Starts the program through the namespace script, so the child's command reads: /bin/sh,
  // script, "eth0" or "none", MAC address, program, then args. The parent keeps its ends of the
  // pipes or the terminal's master. A failure to create them throws before anything is forked.
  Controller(const std::string& dir, bool with_eth0, const std::vector<std::string>& args, Input input,
             const std::string& program = k_Binary)
      : input_(input) {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    int master = -1, slave = -1;
    if (input == Input::Pty) {
      // The terminal begins in line mode with echo, so a test can see the console switch these off
      // and restore them. OPOST is set without ONLCR, so a printed "\r\n" arrives unchanged and
      // the expected texts match.
      termios t{};
      cfmakeraw(&t);
      t.c_lflag |= ICANON | ECHO | ISIG;
      t.c_oflag |= OPOST;
      if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) throw std::runtime_error("openpty");
    } else {
      if (pipe(out) != 0) throw std::runtime_error("pipe");
      if (input == Input::Pipe && pipe(in) != 0) throw std::runtime_error("pipe");
    }
    std::vector<std::string> words = {"/bin/sh", k_Netns, with_eth0 ? "eth0" : "none", k_Mac, program};
    words.insert(words.end(), args.begin(), args.end());
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      if (input == Input::Pty) {
        // Taking a terminal as the controlling one needs a session leader without a terminal, so
        // setsid comes before TIOCSCTTY. It also makes the child the leader of a new process
        // group, as setpgid does in the other branch.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
      } else {
        // A group of its own lets the destructor signal the child and its descendants together
        // without hitting the test process.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(input == Input::Pipe ? in[0] : null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
      }
      // Runs after the dup2 calls, so just 0, 1 and 2 remain. If the child kept its copy of the
      // input pipe's write end, it could not see the end of its own input.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      // The two exit codes tell a missing working folder (126) from a command that could not be
      // run (127).
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (input == Input::Pty) {
      out_fd_ = master;
      in_fd_ = master;
      slave_fd_ = slave;  // kept open: the terminal's modes are read through it
    } else {
      // While the parent held this write end, reading the output would not report its end even
      // after the controller and its children had gone.
      close(out[1]);
      out_fd_ = out[0];
      if (input == Input::Pipe) {
        close(in[0]);
        in_fd_ = in[1];
      }
    }
    // Drain reads until nothing is left. With a blocking descriptor, the read after the last chunk
    // would hang and the time limits would not work.
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  }

  // Kills the group and the tracked pids, reaps for at most three seconds and then closes the
  // descriptors. The wait takes any child of the test process, including adopted orphans, so a
  // second Controller alive at the same time could lose its exit status to this one.
  ~Controller() {
    // The whole tree shares the process group of the first process.
    kill(-pid_, SIGKILL);
    for (pid_t extra : extra_) kill(extra, SIGKILL);
    auto start = Clock::now();
    while (MsSince(start) < 3000) {
      pid_t r = waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no children left
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out_fd_ >= 0) close(out_fd_);
    // With a terminal both members hold the same descriptor, which must be closed once.
    if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
    if (slave_fd_ >= 0) close(slave_fd_);
  }

  pid_t pid() const { return pid_; }
  int slave() const { return slave_fd_; }
  const std::string& output() const { return output_; }
  // Kills this pid too at the end (a process outside the group, none so far).
  void Track(pid_t pid) { extra_.push_back(pid); }

  // A short write counts as a failure too. The assertion ends only this method, so the calling
  // test continues.
  void Send(const std::string& text) { ASSERT_EQ(write(in_fd_, text.data(), text.size()), ssize_t(text.size())); }
  // With a terminal the input goes as well, since both directions share one descriptor, and Send
  // cannot be used afterwards. The value -1 turns Drain into a plain sleep.
  void CloseOutput() {
    close(out_fd_);
    if (in_fd_ == out_fd_) in_fd_ = -1;
    out_fd_ = -1;
  }

  // Reads what is there, waiting at most ms for something.
  void Drain(int ms) {
    if (out_fd_ < 0) {
      // Callers poll in a loop with Drain as their pause, so the time has to pass even without an
      // output to read.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        // A return of 0 or a lasting error marks the end; EAGAIN only means that everything
        // available has been read.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
        // At the end of the output poll returns immediately, so without this sleep the waiting
        // loops would spin at full load.
        if (eof_) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when text appears at or after from within ms; at sets where.
  bool WaitFor(const std::string& text, int ms, size_t from = 0, size_t* at = nullptr) {
    auto start = Clock::now();
    for (;;) {
      // The search comes before the deadline check, so a limit of 0 still tests the text read so
      // far. It begins at from again on each round, which also finds text that arrived split over
      // two reads.
      size_t pos = output_.find(text, from);
      if (pos != std::string::npos) {
        if (at) *at = pos;
        return true;
      }
      if (MsSince(start) >= ms) return false;
      Drain(20);
    }
  }

  // The number of the first line.before + digits + line.after at or after
  // from, within ms; 0 when none.
  pid_t WaitForPid(const PidLine& line, int ms, size_t from = 0, size_t* end = nullptr) {
    auto start = Clock::now();
    for (;;) {
      // As in WaitFor, the collected output is looked at before the time limit, and a line of
      // which only a part has arrived is found on a later round.
      if (pid_t pid = FindPid(line, from, end)) return pid;
      if (MsSince(start) >= ms) return 0;
      Drain(20);
    }
  }

  // The exit status of pid (a child or an adopted orphan) within ms; -1 on
  // time-out, -2 when it ended by a signal.
  int WaitExit(pid_t pid, int ms) {
    auto start = Clock::now();
    for (;;) {
      int status = 0;
      // Asks without blocking and drains the output between attempts, so a child that prints a lot
      // cannot get stuck on a full pipe while the test waits for its end. Success reaps the
      // process, so its status can be fetched only once.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      // An error, such as a pid that is not a child of this process, gives the same -1 as running
      // out of time.
      if (r < 0 || MsSince(start) >= ms) return -1;
      Drain(20);
    }
  }
  int WaitExit(int ms) { return WaitExit(pid_, ms); }

 private:
  pid_t FindPid(const PidLine& line, size_t from, size_t* end) const {
    const std::string before = line.before, after = line.after;
    // With before "Started a new child process " and after "\r\n", the output "Started a new child
    // process 412\r\n" gives 412, and end points just past the line break. A candidate with no
    // digits or other text behind them is passed over, and the search resumes one character
    // further on.
    for (size_t at = output_.find(before, from); at != std::string::npos; at = output_.find(before, at + 1)) {
      const size_t digits = at + before.size();
      // At most ten digits are taken, the length of the largest value a 32-bit pid can have.
      size_t stop = digits;
      while (stop < output_.size() && stop - digits < 10 && output_[stop] >= '0' && output_[stop] <= '9') ++stop;
      if (stop == digits || output_.compare(stop, after.size(), after) != 0) continue;
      if (end) *end = stop + after.size();
      return static_cast<pid_t>(std::stol(output_.substr(digits, stop - digits)));
    }
    return 0;
  }

  Input input_;
  pid_t pid_ = -1;
  // The value -1 means not open, and the destructor skips such descriptors.
  int out_fd_ = -1, in_fd_ = -1, slave_fd_ = -1;
  bool eof_ = false;
  std::string output_;
  std::vector<pid_t> extra_;
};

// Signal 0 sends nothing and just checks that the process exists. A process that has ended but has
// not been reaped still counts as alive, so a false result for a worker also shows that its
// supervisor collected it.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// What the open file descriptors of pid refer to, by number.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[512];
    // Numbers that are not open make readlink fail and are left out. The result has no terminating
    // zero, so its length comes from n. An entry looks like "0 /dev/null".
    ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) out.push_back(std::to_string(fd) + " " + std::string(target, static_cast<size_t>(n)));
  }
  return out;
}

// Queues a signal to pid that carries sender as its sending pid, as the
// worker's own kill() would (the supervisor checks the sender).
int QueueFrom(pid_t sender, pid_t pid, int signal) {
  siginfo_t info{};
  info.si_signo = signal;
  // Linux lets a process supply its own signal details for another process only with a negative
  // code, which SI_QUEUE is. The ordinary sigqueue() would fill in the caller's pid, hence the
  // direct system call.
  info.si_code = SI_QUEUE;
  info.si_pid = sender;
  info.si_uid = getuid();
  return static_cast<int>(syscall(SYS_rt_sigqueueinfo, pid, signal, &info));
}

// --- interactive --------------------------------------------------------------------

TEST(ProcessInteractive, FirstStartInAnEmptyFolderWritesTheConfigAndFolders) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), true, {}, Input::Pipe);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  c.Send("q");
  ASSERT_EQ(c.WaitExit(15000), 0) << c.output();
  EXPECT_EQ(CountText(c.output(), "Writing config to file...\r"), 2u) << c.output();

  std::string text = ReadFileText(dir / "config.json");
  // The network id differs from run to run, so it is cut out of the file and placed in the
  // expected text; everything else is compared byte for byte, including key order and indentation.
  const size_t network = FindUuidValueText(text);
  ASSERT_NE(network, std::string::npos) << text;
  // The bytes of json.dumps(document, indent=1) in Python for the default document.
  EXPECT_EQ(text, std::string("{\n \"version\": 1,\n \"id\": \"") + k_DeviceId + "\",\n \"network\": \"" +
                      text.substr(network, k_UuidValueTextLength) +
                      "\",\n \"name\": \"ZED01\",\n \"area\": \"\",\n"
                      " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n \"location\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((dir / "certs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProcessInteractive, TheResolverRunsFromStartUpToShutdown) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), true, {"dns_server=127.0.0.53"}, Input::Pipe);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  c.Send("q");
  ASSERT_EQ(c.WaitExit(15000), 0) << c.output();
  const std::string& out = c.output();
  size_t started = out.find(": Dorv_DNSClient_Initialize: 0x");
  size_t ended = out.find(": Dorv_DNSClient_Dispose: 0x");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  // The resolver has to be up before the configuration step prints its network line. At the other
  // end, the time client is disposed of first, so the resolver outlives it.
  EXPECT_LT(started, out.find("Network: "));
  EXPECT_EQ(out.find("is no IPv4 address"), std::string::npos) << out;
  size_t ntp = out.find(": NTPClient_Internal_Dispose\r\n");
  ASSERT_NE(ntp, std::string::npos) << "the time client's record is freed at shutdown";
  EXPECT_LT(ntp, ended);
}

TEST(ProcessInteractive, ConfigOfAnotherDeviceIsCorrected) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  const std::string before =
      "{\n \"version\": 1,\n \"id\": \"50469327-0000-0000-0000-aabbccddeeff\",\n"
      " \"network\": \"UUID(0f0e0d0c-0b0a-4908-8706-050403020100)\",\n \"name\": \"Pump house\",\n"
      " \"area\": \"B2\",\n \"rights\": \"00000000-0000-0000-0000-000000000000#LR;\",\n"
      " \"location\": \"\",\n \"relay_host\": \"127.0.0.1\"\n}";
  ASSERT_TRUE(WriteFileText(dir / "config.json", before));
  Controller c(dir.path(), true, {}, Input::Pipe);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  c.Send("q");
  ASSERT_EQ(c.WaitExit(15000), 0) << c.output();
  EXPECT_NE(c.output().find("Warning! Device ID in config.json does not match the current device ID!\r"),
            std::string::npos);
  // Just the twelve digits of the MAC address may change. Name, area, rights, network id and the
  // extra "relay_host" key must survive the rewrite with their order and layout.
  std::string expected = before;
  expected.replace(expected.find("aabbccddeeff"), 12, "020000000001");
  EXPECT_EQ(ReadFileText(dir / "config.json"), expected);
}

TEST(ProcessInteractive, WithoutEth0OrEnp3s0TheExitIsOne) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), false, {}, Input::DevNull);
  ASSERT_EQ(c.WaitExit(15000), 1) << c.output();
  // The exit can be noticed before the last output has been read, so the rest is collected before
  // the text is checked.
  c.Drain(100);
  EXPECT_NE(c.output().find(": Failed to get MAC address. Ensure you are running this on a Linux system with a "
                            "network interface named 'eth0' or 'enp3s0'.\r\n"),
            std::string::npos)
      << c.output();
  EXPECT_NE(access((dir / "config.json").c_str(), F_OK), 0) << "nothing else starts";
}

TEST(ProcessInteractive, DevNullInputKeepsRunningAndTerminateEndsInOrder) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), true, {}, Input::DevNull);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  // Running out of time is the wanted result here: the controller is still running 1.5 seconds
  // after its input ended.
  EXPECT_EQ(c.WaitExit(1500), -1) << "the end of the input is not a quit key";
  kill(c.pid(), SIGTERM);
  // A status of 0 shows that SIGTERM was handled; death by the signal itself would give -2.
  EXPECT_EQ(c.WaitExit(15000), 0) << c.output();
}

TEST(ProcessInteractive, ClosedOutputDoesNotKillIt) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), true, {}, Input::Pipe);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. WaitExit
  // would then return -2 instead of 0.
  c.CloseOutput();
  c.Send("s");  // the statistics screen writes into the closed pipe every second
  // Long enough for at least two of the writes that come every second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  c.Send("q");
  EXPECT_EQ(c.WaitExit(15000), 0);
}

TEST(ProcessConsole, StatisticsScreenAndQuitRestoreTheTerminal) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  Controller c(dir.path(), true, {}, Input::Pty);
  ASSERT_TRUE(c.WaitFor("Network: ", 15000)) << c.output();
  // The console reads single keys: no canonical mode, no echo.
  termios t{};
  // The network line may appear before the console has changed the terminal, so the modes are
  // polled for up to five seconds instead of being read once.
  auto start = Clock::now();
  do {
    ASSERT_EQ(tcgetattr(c.slave(), &t), 0);
    if ((t.c_lflag & ICANON) == 0) break;
    c.Drain(20);
  } while (MsSince(start) < 5000);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  c.Send("s");
  size_t at = 0;
  ASSERT_TRUE(c.WaitFor("StateMachineWorker stats enabled!\r", 5000, 0, &at)) << c.output();
  // The search starts at the "enabled" line, so the table found is one printed after the key was
  // pressed.
  ASSERT_TRUE(c.WaitFor("---------------- Tasks (", 5000, at)) << c.output();
  EXPECT_TRUE(c.WaitFor("ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n", 1000, at));
  EXPECT_TRUE(c.WaitFor("\t\tScheduler\r\n", 1000, at)) << c.output();
  c.Send("s");
  ASSERT_TRUE(c.WaitFor("StateMachineWorker stats disabled!\r", 5000, at)) << c.output();
  c.Send("q");
  ASSERT_EQ(c.WaitExit(15000), 0) << c.output();
  ASSERT_EQ(tcgetattr(c.slave(), &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "modes restored";
}

// --- the shipped sample working folder ----------------------------------------------

// What scripts/run does: the controller in a copy of sample/. Its logic
// application loads at start and runs: 5 s after its seconds-since-start pass
// 30, its memory keeps the time in its block storage file.
TEST(ProcessSample, TheSampleApplicationLoadsAtStartAndRuns) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  std::filesystem::copy(DORV_SOURCE_DIR "/sample", dir.path(), std::filesystem::copy_options::recursive);
  const std::string storage = dir / "Logics/storage/886e7923-d86a-40dc-b917-190e78e33cd8.json";
  // The file must be absent before the start, since its later appearance is taken as proof that
  // the application ran.
  ASSERT_NE(access(storage.c_str(), F_OK), 0) << "the sample ships no block storage";
  Controller c(dir.path(), true, {}, Input::Pipe);
  ASSERT_TRUE(
      c.WaitFor("wLogicApp \"Logics/apps/775629b9-405c-4185-adac-92a50f73d81c.wlogic\" loaded from disk\r\n", 15000))
      << c.output();
  EXPECT_EQ(c.output().find("Failed to initiate wLogicApp"), std::string::npos) << c.output();
  auto start = Clock::now();
  while (access(storage.c_str(), F_OK) != 0 && MsSince(start) < 60000) c.Drain(200);
  const std::string stored = ReadFileText(storage);
  // The search text is eight characters long, so key + 8 is where the number starts. strtod skips
  // leading blanks, and an end pointer that has not moved means no number was there.
  const size_t key = stored.find("\"value\":");
  ASSERT_NE(key, std::string::npos) << stored << c.output();
  char* end = nullptr;
  const double kept = std::strtod(stored.c_str() + key + 8, &end);
  ASSERT_NE(end, stored.c_str() + key + 8) << stored;
  // The lower bound is the 30 seconds to pass plus the 5 seconds of delay. The upper one matches
  // the longest time the loop above waits.
  EXPECT_GT(kept, 35.0) << stored;
  EXPECT_LT(kept, 60.0) << stored;
  c.Send("q");
  EXPECT_EQ(c.WaitExit(15000), 0) << c.output();
}

// --- files in the working folder ----------------------------------------------------

// The names in dir that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the whole name.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified, and sorting makes the list comparable with a fixed
  // expectation.
  std::sort(names.begin(), names.end());
  return names;
}

// Starts the controller in dir, waits for its configuration step, quits it
// with "q" and returns its output (the exit status must be 0).
std::string RunAndQuit(const std::string& dir, const std::vector<std::string>& args = {},
                       const std::string& program = k_Binary) {
  Controller c(dir, true, args, Input::Pipe, program);
  if (!c.WaitFor("Network: ", 15000)) {
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the output so far returned. The Controller's destructor then kills the run.
    ADD_FAILURE() << "start-up did not get past config.json:\n" << c.output();
    return c.output();
  }
  c.Send("q");
  EXPECT_EQ(c.WaitExit(15000), 0) << c.output();
  c.Drain(50);
  return c.output();
}

TEST(ProcessFiles, AConfigLinkedToAnEndlessDeviceIsRefusedUnderAMemoryLimit) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  // Reading this link to its end would go on for ever, so the controller must recognise the target
  // before it loads it.
  ASSERT_EQ(symlink("/dev/zero", (dir / "config.json").c_str()), 0);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer reserves far more address space than the limit allows.
  const std::string out = RunAndQuit(dir.path());
#else
  // The word after the -c command becomes $0, so the shell limits its address space to 1000000 KiB
  // and then replaces itself with the controller. Because of exec, the pid and exit status are the
  // controller's own. An attempt to read the endless file would run into the limit.
  const std::string out = RunAndQuit(dir.path(), {"-c", "ulimit -v 1000000 && exec \"$0\"", k_Binary}, "/bin/sh");
#endif
  EXPECT_NE(out.find("jansson_load_file: config.json refused: not a regular file\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("bad_alloc"), std::string::npos) << out;
  // readlink adds no terminating zero. The zeroed buffer and the one byte held back supply it.
  char target[64] = {};
  ASSERT_GT(readlink((dir / "config.json").c_str(), target, sizeof target - 1), 0) << "the link is left as it is";
  EXPECT_STREQ(target, "/dev/zero");
  EXPECT_EQ(NamesStartingWith(dir.path(), "config.json.bad"), std::vector<std::string>{});
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << out;
}

TEST(ProcessFiles, AFifoAsConfigDoesNotHoldTheStartAndIsLeftInPlace) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  // RunAndQuit would then run out of time waiting for the network line.
  ASSERT_EQ(mkfifo((dir / "config.json").c_str(), 0600), 0);
  const std::string out = RunAndQuit(dir.path());
  EXPECT_NE(out.find("Warning! config.json cannot be read"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(lstat((dir / "config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left in place";
  EXPECT_EQ(NamesStartingWith(dir.path(), "config.json.bad"), std::vector<std::string>{});
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << "no new network id is written: " << out;
}

TEST(ProcessFiles, ABadConfigIsKeptBesideEarlierCopiesWithoutReplacingThem) {
  REQUIRE_NAMESPACES();
  TempDir dir;
  // Both texts lack the closing brace and cannot be parsed. Their network ids differ, so the
  // checks below can tell which copy is which.
  const std::string first = "{\"network\": \"UUID(0f0e0d0c-0b0a-4908-8706-050403020100)\",";
  const std::string second = "{\"network\": \"UUID(1f1e1d1c-1b1a-4918-8716-151413121110)\"";
  ASSERT_TRUE(WriteFileText(dir / "config.json", first));
  RunAndQuit(dir.path());
  // The first run has moved its bad file to config.json.bad and written a default. Breaking
  // config.json again makes the second run find that name taken, so it has to use
  // config.json.bad.1.
  ASSERT_TRUE(WriteFileText(dir / "config.json", second));
  const std::string out = RunAndQuit(dir.path());
  EXPECT_EQ(NamesStartingWith(dir.path(), "config.json.bad"),
            (std::vector<std::string>{"config.json.bad", "config.json.bad.1"}));
  EXPECT_EQ(ReadFileText(dir / "config.json.bad"), first) << "the earlier copy keeps its network id";
  EXPECT_EQ(ReadFileText(dir / "config.json.bad.1"), second);
  EXPECT_NE(out.find("keeping it as config.json.bad.1\r\n"), std::string::npos) << out;
  EXPECT_NE(ReadFileText(dir / "config.json").find("\"name\": \"ZED01\""), std::string::npos);
}

// A config.json the process may not read: run with the file-permission
// override capabilities dropped, so that this holds for root too.
TEST(ProcessFiles, AnUnreadableConfigIsLeftAsItIsAndTheDefaultServesInMemory) {
  REQUIRE_NAMESPACES();
  const std::string setpriv = "/usr/bin/setpriv";
  if (access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  TempDir dir;
  const std::string text =
      "{\n \"version\": 1,\n \"id\": \"" + std::string(k_DeviceId) +
      "\",\n \"network\": \"UUID(0f0e0d0c-0b0a-4908-8706-050403020100)\",\n \"name\": \"Pump house\"\n}";
  ASSERT_TRUE(WriteFileText(dir / "config.json", text));
  ASSERT_EQ(chmod((dir / "config.json").c_str(), 0), 0);
  // Root normally passes over file modes through these two capabilities. Removing them from the
  // bounding set keeps the controller from having them after setpriv starts it, so mode 0 really
  // denies access.
  const std::string out = RunAndQuit(dir.path(), {"--bounding-set=-dac_override,-dac_read_search", k_Binary}, setpriv);
  EXPECT_NE(out.find("Warning! config.json cannot be read (unable to open config.json: Permission denied): it is left "
                     "as it is"),
            std::string::npos)
      << out;
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << "the identity on disk is not replaced: " << out;
  EXPECT_EQ(NamesStartingWith(dir.path(), "config.json.bad"), std::vector<std::string>{});
  struct stat st {};
  // Looking at the mode needs no permission on the file itself, so this works while it is still
  // unreadable. The mode must be untouched by the run.
  ASSERT_EQ(stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  // Permission is given back so that the test process can read the file and compare its content.
  ASSERT_EQ(chmod((dir / "config.json").c_str(), 0600), 0);
  EXPECT_EQ(ReadFileText(dir / "config.json"), text);
}

// --- daemon -------------------------------------------------------------------------

constexpr PidLine k_SupervisorLine = {"DorvHealtDaemon(", "): Started\r\n"};
constexpr PidLine k_WorkerLine = {"Started a new child process ", "\r\n"};

// A daemon run: the starter exits at once; the supervisor and its workers
// are adopted by the test process, which reads their exit status.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NAMESPACES();
    // Must be set before the Controller forks. Orphans of the starter then pass to the test
    // process, which can wait for them; otherwise they would go to another ancestor and WaitExit
    // on the supervisor would fail.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    c_ = std::make_unique<Controller>(dir_.path(), true, std::vector<std::string>{"daemon", "filename=./x"},
                                      Input::DevNull, Program());
    ASSERT_EQ(c_->WaitExit(15000), 0) << "starter: " << c_->output();
    // Each search moves mark_ past the line it found. After SetUp it stands behind the first
    // worker's line, so later searches from mark_ cannot match that line again.
    supervisor_ = c_->WaitForPid(k_SupervisorLine, 15000, 0, &mark_);
    ASSERT_GT(supervisor_, 0) << c_->output();
    worker_ = c_->WaitForPid(k_WorkerLine, 15000, mark_, &mark_);
    ASSERT_GT(worker_, 0) << c_->output();
    // The worker's own line has to name this supervisor as its parent, which ties the two pids
    // together before a test sends signals to them.
    ASSERT_TRUE(c_->WaitFor(
        "DorvDaemon(" + std::to_string(worker_) + "): Started. ppid " + std::to_string(supervisor_) + "\r\n", 15000))
        << c_->output();
    EXPECT_NE(c_->output().find("Starting DorvCore v2.4.166 in daemon mode...\r\n"), std::string::npos);
    EXPECT_NE(c_->output().find("DorvHealtDaemon starter process: A child pid is forked, shutting down\r"),
              std::string::npos);
  }
  void TearDown() override {
    // The processes are killed and reaped while the test process still adopts orphans; only then
    // is that role given up.
    c_.reset();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // SetUp calls this after construction is complete, so a derived fixture's override takes effect.
  virtual std::string Program() { return k_Binary; }
  // Both numbers are passed each time. printf ignores surplus arguments, so a format with a single
  // %d works too.
  std::string Line(const char* format, pid_t a, pid_t b = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
  }

  TempDir dir_;
  std::unique_ptr<Controller> c_;
  pid_t supervisor_ = 0, worker_ = 0;
  size_t mark_ = 0;
};

TEST_F(Daemon, StoppedWorkerIsReplacedAfterTenToTwelveSeconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // heartbeats flowing
  // SIGSTOP cannot be caught, so the worker falls silent without ending. The supervisor can notice
  // this only through the missing heartbeats.
  ASSERT_EQ(kill(worker_, SIGSTOP), 0);
  auto stopped = Clock::now();
  size_t at = 0;
  ASSERT_TRUE(c_->WaitFor(Line("DorvHealthDeamon(%d): killing pid %i\r\n", supervisor_, worker_), 16000, mark_, &at))
      << c_->output();
  int64_t elapsed = MsSince(stopped);
  // The limits leave 1.1 seconds below and half a second above the ten to twelve seconds in the
  // test's name. The time runs from the SIGSTOP to the moment the line is seen here.
  EXPECT_GE(elapsed, 8900);
  EXPECT_LE(elapsed, 12500);
  // The limit of 0 accepts only output already collected, so the reason must have been read by the
  // time the kill line was found.
  EXPECT_TRUE(c_->WaitFor(Line("DorvHealthDeamon(%d): Child signal timeout!\r\n", supervisor_), 0, mark_));
  pid_t next = c_->WaitForPid(k_WorkerLine, 3000, at);
  EXPECT_GT(next, 0) << c_->output();
  EXPECT_NE(next, worker_);
  EXPECT_FALSE(Alive(worker_)) << "the stopped worker was killed and reaped";
}

TEST_F(Daemon, KilledWorkerIsReplaced) {
  ASSERT_EQ(kill(worker_, SIGKILL), 0);
  auto killed = Clock::now();
  size_t at = 0;
  // The position of this line is the start for the next search, so the pid found belongs to a
  // worker started after the end was noticed.
  ASSERT_TRUE(c_->WaitFor(Line("DorvHealthDeamon(%d): pid %i has ended", supervisor_, worker_), 5000, mark_, &at))
      << c_->output();
  pid_t next = c_->WaitForPid(k_WorkerLine, 5000, at);
  EXPECT_GT(next, 0) << c_->output();
  EXPECT_LE(MsSince(killed), 3000);
  EXPECT_TRUE(Alive(next));
}

TEST_F(Daemon, StopSignalReplacesTheWorkerWithinASecond) {
  // The supervisor reports signal 36 as DORV_STOP_THREAD_SIGNAL. Sent to the supervisor, it costs
  // the worker its life but not the supervisor, which starts another.
  ASSERT_EQ(kill(supervisor_, 36), 0);
  auto sent = Clock::now();
  size_t at = 0;
  ASSERT_TRUE(c_->WaitFor(Line("DorvHealthDeamon(%d) running = false: killing pid %i\r\n", supervisor_, worker_), 3000,
                          mark_, &at))
      << c_->output();
  pid_t next = c_->WaitForPid(k_WorkerLine, 3000, at);
  EXPECT_GT(next, 0) << c_->output();
  EXPECT_LE(MsSince(sent), 2500);  // the next check, about a second, with room for a loaded machine
  EXPECT_NE(c_->output().find(Line("DorvHealtDaemon(%d): Received signal: DORV_STOP_THREAD_SIGNAL\r\n", supervisor_)),
            std::string::npos);
  EXPECT_FALSE(Alive(worker_));
}

TEST_F(Daemon, ShutdownSignalEndsTheWorkerAndTheSupervisorExitsOne) {
  // Signal 35 is reported as DORV_SHUTDOWN_SIGNAL and ends both processes. The checks below
  // require the order: received, shutting down the worker, worker ended, supervisor exiting.
  ASSERT_EQ(kill(supervisor_, 35), 0);
  // Exit status 1 is the expected result of this shutdown, not a sign of a crash, which would give
  // -2.
  EXPECT_EQ(c_->WaitExit(supervisor_, 15000), 1) << c_->output();
  c_->Drain(100);
  const std::string& out = c_->output();
  size_t received = out.find(Line("DorvHealtDaemon(%d): Received signal: DORV_SHUTDOWN_SIGNAL\r\n", supervisor_));
  size_t stopping = out.find(Line("DorvHealthDeamon(%d): shutting down pid %i\r\n", supervisor_, worker_));
  size_t exiting = out.find(Line("DorvHealthDeamon(%d): Kill/shutdown detected! Exiting application\r\n", supervisor_));
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(exiting, std::string::npos) << out;
  EXPECT_LT(received, stopping);
  EXPECT_LT(stopping, exiting);
  EXPECT_NE(out.find("Daemon_Init: Failed to initialize daemon\r\n", exiting), std::string::npos);
  EXPECT_EQ(out.find("did not stop"), std::string::npos) << "the worker ended by itself: " << out;
  // Status 0: it went through its orderly end (a crash in it would show here).
  size_t ended = out.find(Line("DorvHealthDeamon(%d): pid %i has ended (status 0)\r\n", supervisor_, worker_));
  EXPECT_NE(ended, std::string::npos) << out;
  EXPECT_LT(stopping, ended);
  EXPECT_LT(ended, exiting);
  EXPECT_FALSE(Alive(worker_));
}

TEST_F(Daemon, RestartRequestFromTheWorkerStartsTheProgramAnew) {
  // The supervisor's descriptors are recorded before the restart and compared with the new
  // supervisor's at the end.
  const std::vector<std::string> files = OpenFiles(supervisor_);
  ASSERT_FALSE(files.empty());
  // A restart request from anyone but the current worker is not taken.
  ASSERT_EQ(kill(supervisor_, 34), 0);
  ASSERT_TRUE(c_->WaitFor(
      Line("DorvHealtDaemon(%d): Ignored DORV_RESTART_HEALTH_SIGNAL from pid %d\r\n", supervisor_, getpid()), 3000,
      mark_))
      << c_->output();
  // The worker's own request, as a software update sends it (queued with the
  // worker as sender), then the worker ends as it does after the update.
  ASSERT_EQ(QueueFrom(worker_, supervisor_, 34), 0) << strerror(errno);
  ASSERT_TRUE(c_->WaitFor(Line("DorvHealtDaemon(%d): Received signal: DORV_RESTART_HEALTH_SIGNAL\r\n", supervisor_),
                          3000, mark_))
      << c_->output();
  // A request alone does not act while the worker runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Reads what was printed during the pause, so that the check for a missing restart line looks at
  // current output.
  c_->Drain(10);
  EXPECT_EQ(c_->output().find("Restarting health process"), std::string::npos) << c_->output();

  // The worker's end is the second condition. With the request already pending, the supervisor now
  // restarts the program instead of just replacing the worker.
  ASSERT_EQ(kill(worker_, 36), 0);
  size_t at = 0;
  ASSERT_TRUE(c_->WaitFor(Line("DorvHealthDeamon(%d): Restarting health process\r\n", supervisor_), 5000, mark_, &at))
      << c_->output();
  // The same pid now runs the program anew: a starter that forks a new supervisor and ends.
  ASSERT_TRUE(c_->WaitFor("Starting DorvCore v2.4.166 in daemon mode...\r\n", 10000, at)) << c_->output();
  // The pid of the old supervisor ends with status 0 because it has become a starter, whose work
  // is done once it has forked.
  EXPECT_EQ(c_->WaitExit(supervisor_, 10000), 0);
  size_t mark = 0;
  pid_t supervisor2 = c_->WaitForPid(k_SupervisorLine, 10000, at, &mark);
  ASSERT_GT(supervisor2, 0) << c_->output();
  EXPECT_NE(supervisor2, supervisor_);
  EXPECT_GT(c_->WaitForPid(k_WorkerLine, 10000, mark), 0) << c_->output();
  std::string cmdline = ReadFileText("/proc/" + std::to_string(supervisor2) + "/cmdline");
  // /proc separates the arguments with zero bytes. The explicit length of 21 (1 + 6 + 1 + 12 + 1)
  // is needed because a string built from the bare literal would stop at its first zero.
  EXPECT_EQ(cmdline, k_Binary + std::string("\0daemon\0filename=./x\0", 21));
  EXPECT_EQ(OpenFiles(supervisor2), files) << "nothing the old supervisor opened is carried across the restart";
}

// The program is run as ./DorvController from its folder, and the file is
// gone when the restart comes: the supervisor says so and supervises on.
class DaemonOwnCopy : public Daemon {
 protected:
  // The copy goes into the run's own folder. The relative name works because the child changes to
  // that folder before it runs the command.
  std::string Program() override {
    std::string copy = dir_ / "DorvController";
    EXPECT_TRUE(WriteFileText(copy, ReadFileText(k_Binary)));
    chmod(copy.c_str(), 0755);
    return "./DorvController";
  }
};

TEST_F(DaemonOwnCopy, RestartWhoseProgramIsGoneKeepsSupervising) {
  ASSERT_EQ(QueueFrom(worker_, supervisor_, 34), 0) << strerror(errno);
  ASSERT_TRUE(c_->WaitFor("Received signal: DORV_RESTART_HEALTH_SIGNAL", 3000, mark_)) << c_->output();
  // A running process keeps its program file until it ends, so the supervisor carries on, while
  // starting the program by its path now fails. The file goes after the request is taken and
  // before the worker ends, which triggers the restart.
  ASSERT_EQ(unlink((dir_ / "DorvController").c_str()), 0);
  ASSERT_EQ(kill(worker_, 36), 0);
  size_t at = 0;
  ASSERT_TRUE(
      c_->WaitFor(Line("DorvHealthDeamon(%d): Restart of ./DorvController failed: ", supervisor_), 5000, mark_, &at))
      << c_->output();
  // A new worker has to appear after the failed restart, with the program file still missing, so
  // replacing a worker does not depend on that file.
  pid_t next = c_->WaitForPid(k_WorkerLine, 3000, at);
  EXPECT_GT(next, 0) << c_->output();
  EXPECT_TRUE(Alive(supervisor_));
  EXPECT_EQ(c_->output().find("Starting DorvCore v2.4.166 in daemon mode...\r\n", at), std::string::npos);
}

TEST_F(Daemon, WorkerStopsWhenItsSupervisorIsGone) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past start-up, heartbeats flowing
  // SIGKILL leaves the supervisor no chance to tell its worker. The worker has to notice the loss
  // itself and still end with status 0, while the supervisor's own end is reported as -2.
  ASSERT_EQ(kill(supervisor_, SIGKILL), 0);
  EXPECT_EQ(c_->WaitExit(supervisor_, 5000), -2);
  // The worker is adopted by the test process and ends by itself, in order.
  EXPECT_EQ(c_->WaitExit(worker_, 5000), 0);
}

}  // namespace
