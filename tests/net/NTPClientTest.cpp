// The NTP client against chronyd serving 127.0.0.1:123 (never setting any
// clock) and a Python server written from the wire format for the answers to
// refuse, in the test's own network namespace. Time is virtual; the tests
// wait only for datagrams.
#include "net/NTPClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "tests/support/TestSupport.h"

namespace {

// SetUp hands this to the worker as its sleep function, so a worker sleep costs no real time.
void NoSleep(uint32_t) {}

constexpr uint32_t k_Jan2024 = 3913056000u;  // 2024-01-01 00:00:00 UTC in NTP seconds

struct Outcome {
  int calls = 0;
  int status = -1;
  uint64_t time = 0;
  bool dispose = false;  // the callback disposes the client
};

// The user pointer is the Outcome given to NTPClient_Get. Calls are counted, not just flagged, so
// a test sees both a missing and a repeated callback.
void Callback(NTPClient*, uint64_t, int status, void* user, uint64_t time) {
  Outcome* o = static_cast<Outcome*>(user);
  ++o->calls;
  o->status = status;
  o->time = time;
  // This runs inside NTPClient_Work, while the client is still in use further up the stack. It
  // clears g_NTPClient but not the fixture's client_.
  if (o->dispose) NTPClient_DisposePtr(&g_NTPClient);
}

class NTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still runs TearDown after a skip in SetUp, so TearDown must cope with a client
    // that was not created.
    if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    StateMachineWorker_SetSleep(&NoSleep);
    StateMachineWorker_Initialize();
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    // A second copy of the address, because disposing through g_NTPClient sets that pointer to
    // null while tests still read the client's state.
    client_ = g_NTPClient;
  }
  void TearDown() override {
    {
      CaptureStdout quiet;
      NTPClient_DisposePtr(&g_NTPClient);
    }
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    Args_Dispose();
  }

  void StartChrony() {
    std::string conf = dir_ / "chrony.conf";
    // "local stratum 10" lets chronyd answer although it has no time source of its own, and
    // "cmdport 0" closes its command port. The pid and drift files go into the test's folder.
    ASSERT_TRUE(WriteFileText(conf,
                              "local stratum 10\nallow 127.0.0.1\ncmdport 0\nport 123\n"
                              "bindaddress 127.0.0.1\npidfile " +
                                  (dir_ / "chronyd.pid") + "\ndriftfile " + (dir_ / "drift") + "\n"));
    server_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", conf}, dir_ / "chronyd.log");
    ASSERT_TRUE(WaitUdpPortTaken("127.0.0.1", 123)) << ReadFileText(dir_ / "chronyd.log");
  }
  void StartResponder(const char* mode, uint32_t seconds = k_Jan2024) {
    log_ = dir_ / (std::string(mode) + ".log");
    server_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/python3", TestFile("ntp_responder.py"), mode, std::to_string(seconds)},
        log_);
    ASSERT_EQ(server_->FirstLine(), "ready") << ReadFileText(log_);
  }

  // Starts a query that reports to outcome_. The printed text is added to text_, which gathers the
  // output of the whole test.
  int Get() {
    CaptureStdout out;
    int rc = NTPClient_Get(client_, &outcome_, &Callback);
    text_ += out.Take();
    return rc;
  }
  // One task turn 10 ms on; while waiting for the answer, first waits (real
  // time) for a datagram.
  void Turn(bool wait = true) {
    // The socket is touched only in the Waiting state; in other states udp may be null, as it is
    // after the query has ended.
    if (wait && client_->state == NTPClient_State_Waiting) WaitReadable(client_->udp->socket->descriptor);
    clock_.Advance(10);
    CaptureStdout out;
    // The client's step function is called directly, not through the worker, so one Turn is
    // exactly one step. task_ comes first because client_->task is null once the query is over.
    NTPClient_Work(task_ ? task_ : client_->task, clock_.monotonic());
    text_ += out.Take();
  }
  // Turns until the request is out.
  void SendRequest() {
    ASSERT_EQ(Get(), 0);
    // Read again for each query, since a test may run several and each Turn must drive the current
    // task.
    task_ = client_->task;
    ASSERT_NE(task_, nullptr);
    // Resolving to Sending to Waiting takes two turns for a numeric address; the third is slack.
    for (int i = 0; i < 3 && client_->state != NTPClient_State_Waiting; ++i) Turn();
    ASSERT_EQ(client_->state, NTPClient_State_Waiting) << text_;
  }

  VirtualClock clock_;
  TempDir dir_;
  NTPClient* client_ = nullptr;
  StateMachineTask* task_ = nullptr;  // the query's task, kept to drive its last turn
  // Declared after dir_ and so destroyed before it: the server ends before the folder with its log
  // goes.
  std::unique_ptr<Daemon> server_;
  std::string log_;
  std::string text_;
  Outcome outcome_;
};

TEST_F(NTPTest, AQueryToChronydGivesTheServersTimeAndReturnsToIdle) {
  StartChrony();
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(client_->state, NTPClient_State_Resolving);
  EXPECT_STREQ(client_->task->name.text, "NTPClient");
  task_ = client_->task;
  Turn();
  EXPECT_EQ(client_->state, NTPClient_State_Sending);
  EXPECT_NE(text_.find("UDPClient_Connect(127.0.0.1:123);\r\n"), std::string::npos) << text_;
  Turn();
  ASSERT_EQ(client_->state, NTPClient_State_Waiting);
  for (int i = 0; i < 20 && outcome_.calls == 0; ++i) Turn();  // chronyd may take a moment to serve
  ASSERT_EQ(outcome_.calls, 1) << text_ << ReadFileText(dir_ / "chronyd.log");
  EXPECT_EQ(outcome_.status, NTPClient_Status_Success);
  // chronyd serves the machine's real clock, so the answer is compared with time(), in
  // milliseconds and with five seconds of tolerance, not with the virtual clock.
  int64_t real = static_cast<int64_t>(time(nullptr)) * 1000;
  EXPECT_LT(std::llabs(static_cast<int64_t>(outcome_.time) - real), 5000) << outcome_.time;
  // The callback comes in the turn that enters Finishing; the socket and task are given up only in
  // the next one.
  EXPECT_EQ(client_->state, NTPClient_State_Finishing);
  Turn();
  EXPECT_EQ(client_->state, NTPClient_State_Idle);
  EXPECT_EQ(client_->udp, nullptr);
  EXPECT_EQ(client_->task, nullptr);
  EXPECT_EQ(task_->removed, 1);
  EXPECT_EQ(client_->callback, nullptr);
  EXPECT_EQ(client_->user, nullptr);
  EXPECT_NE(text_.find("UDPClient_Disconnect(127.0.0.1:123);\r\n"), std::string::npos);
}

TEST_F(NTPTest, TheRequestIs48BytesInClientModeAndTheEraEdgeCaseGivesTheRightTime) {
  StartResponder("good");
  SendRequest();
  Turn();
  ASSERT_EQ(outcome_.calls, 1) << text_;
  EXPECT_EQ(outcome_.status, NTPClient_Status_Success);
  EXPECT_EQ(outcome_.time, 1704067200000ull);
  std::string lines = ReadFileText(log_);
  // 0x1b is binary 00 011 011: leap 0, version 3, mode 3 (client). With 94 zero digits for 47 more
  // bytes that makes 48. Comparing the whole log also shows that just one request was logged.
  EXPECT_EQ(lines, "ready\n1b" + std::string(94, '0') + "\n");
}

TEST_F(NTPTest, AnswersThatDoNotCountAreIgnoredAndTheProperOneStillCounts) {
  const char* modes[] = {"mode3", "stratum0", "stratum16", "leap3", "zero", "short", "long", "wrong-port"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    outcome_ = Outcome{};
    StartResponder(mode);
    SendRequest();
    // The kernel keeps another port's datagram from the connected socket:
    // only the proper answer arrives.
    if (strcmp(mode, "wrong-port") != 0) {
      // This turn takes the answer to refuse, which must neither end the query nor reach the
      // callback; the next turn takes the proper one.
      Turn();
      EXPECT_EQ(outcome_.calls, 0) << text_;
      EXPECT_EQ(client_->state, NTPClient_State_Waiting);
    }
    Turn();
    ASSERT_EQ(outcome_.calls, 1) << text_;
    EXPECT_EQ(outcome_.time, 1704067200000ull);
    // The client must be Idle again before the next mode, or its NTPClient_Get would be refused as
    // running.
    Turn();
    ASSERT_EQ(client_->state, NTPClient_State_Idle);
    // StartResponder constructs the new Daemon before the assignment drops the old one, so without
    // this reset the old server would still hold the port.
    server_.reset();
  }
}

TEST_F(NTPTest, WithoutAnAnswerTheQueryEndsWithFailureAfterItsTimeOut) {
  StartResponder("silent");
  SendRequest();
  uint64_t sentAt = clock_.monotonic();
  while (clock_.monotonic() + 10 < sentAt + NTPClient_ReplyTimeoutMS) Turn(false);
  EXPECT_EQ(outcome_.calls, 0);
  EXPECT_EQ(client_->state, NTPClient_State_Waiting);
  // The loop stops one step short of the limit. With a limit of 100 ms it would end at 90, as 90 +
  // 10 is not below 100, and this turn would reach 100.
  Turn(false);
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.status, NTPClient_Status_Failure);
  EXPECT_EQ(outcome_.time, 0u);
  Turn(false);
  EXPECT_EQ(client_->state, NTPClient_State_Idle);
  EXPECT_EQ(Get(), 0) << "a new query is taken";
}

TEST_F(NTPTest, AQueryWhileOneRunsIsRefusedAndChangesNothing) {
  StartResponder("silent");
  SendRequest();
  UDPClient* udp = client_->udp;
  Outcome other;
  CaptureStdout out;
  // Called directly with a separate Outcome, so that the check on client_->user can tell whether
  // the refused call replaced the first caller's pointer.
  EXPECT_EQ(NTPClient_Get(client_, &other, &Callback), NTPClient_Get_Running);
  EXPECT_NE(out.Take().find("NTPClient_Get: 1\r\n"), std::string::npos);
  EXPECT_EQ(client_->udp, udp);
  EXPECT_EQ(client_->user, &outcome_);
  EXPECT_EQ(client_->state, NTPClient_State_Waiting);
}

TEST_F(NTPTest, ANameThatCannotBeResolvedEndsTheQueryWithFailure) {
  // The client already exists here, so the word has to take effect at query time. The .invalid
  // domain is reserved and has no addresses.
  ASSERT_EQ(Args_AddWord("ntp_server=time.invalid"), 0);  // no resolver runs: an error at once
  ASSERT_EQ(Get(), 0);
  task_ = client_->task;
  Turn(false);
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.status, NTPClient_Status_Failure);
  Turn(false);
  EXPECT_EQ(client_->state, NTPClient_State_Idle);
}

TEST_F(NTPTest, TheCallbackMayDisposeTheClient) {
  StartResponder("good");
  outcome_.dispose = true;
  SendRequest();
  Turn();
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_EQ(g_NTPClient, nullptr);
  // The client is only marked here and still readable. After the next turn it is freed, so the
  // checks that follow use text_ and task_ alone.
  EXPECT_EQ(client_->state, NTPClient_State_Disposing);
  Turn(false);  // the task frees it now
  EXPECT_NE(text_.find("NTPClient_Internal_Dispose\r\n"), std::string::npos);
  EXPECT_EQ(task_->removed, 1);
}

// Values from 2208988800 (1970) up count as era 0 and have that number subtracted; smaller ones
// count as era 1 and gain 2^32 - 2208988800 = 2085978496. So 123010304 becomes 2208988800 s, and
// the last two rows pin both sides of the switch.
TEST(NTPTimeTest, TransmitSecondsMapToUnixTimeAcrossThe2036Rollover) {
  struct Case {
    const char* what;
    uint32_t seconds;
    uint64_t ms;
  } cases[] = {
      {"2024-01-01", 3913056000u, 1704067200000ull},
      {"1970-01-01", 2208988800u, 0},
      {"last second of era 0", 0xFFFFFFFFu, 2085978495000ull},
      {"first second of era 1 (2036-02-07 06:28:16)", 0u, 2085978496000ull},
      {"2040-01-01", 123010304u, 2208988800000ull},
      {"last second before 1970 in era 0, taken in era 1", 2208988799u, 4294967295000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(NTPClient_ToUnixMS(c.seconds), c.ms) << c.what;
}

}  // namespace
