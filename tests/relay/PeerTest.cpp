// The relay client against real peers on port 80 of a network namespace of
// its own: python3-websockets with a relay in Python on top (registration,
// a virtual network, a channel and a segmented 30,000-byte echo), a raw
// socket server for what no library server sends, and the built controller
// against that relay. The outer test re-runs this binary inside the namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "relay/TesselClient.h"
#include "relay/wNetworkChannel.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string k_Netns = DORV_SOURCE_DIR "/tests/core/netns-run.sh";
const std::string k_Scripts = DORV_TEST_DATA;
const std::string k_Binary = DORV_BINARY_DIR "/DorvController";
// The presence of this variable, not its value, marks the inner run. It reaches the re-run binary
// by inheritance, through the shell script in between.
constexpr const char* k_Inside = "DORV_RELAY_NETNS";

bool Inside() { return getenv(k_Inside) != nullptr; }

// A child process with its output on a pipe.
class Child {
 public:
  // The child's stdout and stderr go to the same pipe, so output() holds both in the order they
  // were written. args is taken by value because execv wants writable char pointers, which
  // a.data() gives only on a non-const string.
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers copied from the test process,
      // and 127 then comes back from Wait as the child's status.
      _exit(127);
    }
    // With the parent's copy of the write end closed, the pipe can report its end once the last
    // writer is gone.
    close(out[1]);
    fd_ = out[0];
    // Poll reads until nothing is left. On a blocking pipe that loop would hang as long as the
    // child lives and stays silent.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    // A status of 0 or more means the child has been reaped and its pid may belong to another
    // process by now, so it must not be signalled. Otherwise the child is killed and then waited
    // for, so that no zombie is left.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads what is there; true once the child has ended (its status kept).
  bool Poll() {
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
    // Once the status is known, further calls only drain the pipe; waitpid is not repeated for a
    // child already reaped.
    if (status_ >= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by a signal becomes 128, whichever signal it was. That keeps status_ at 0 or above,
      // which is what the other methods take as "ended".
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      // The child may have written between the first read and its end. Without this second read
      // its last lines, often the decisive RESULT, could be missing from output().
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }
  // Waits for the child to end, at most ms; its exit status or -1.
  int Wait(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Poll comes first in the condition, so even a wait of 0 ms looks once. It also empties the
    // pipe on each round, so a talkative child does not block on a full one.
    while (!Poll() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status_;
  }
  // The search covers everything collected since the start, so text that arrived before the call
  // counts too.
  bool WaitFor(const std::string& text, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return output_.find(text) != std::string::npos;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// The whole suite inside a namespace of its own, where port 80 is free.
TEST(RelayPeers, InTheirOwnNetworkNamespace) {
  if (Inside()) GTEST_SKIP() << "this is the inner run";
  // A machine that cannot make namespaces skips the test, while a controller that is not built
  // fails it below.
  if (RunCommand("/bin/sh " + k_Netns + " probe") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
  if (access(k_Binary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << k_Binary;
  char self[4096] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back by sizeof self - 1
  // supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Set before the fork, which copies the environment, and removed right after it, so that the
  // inner tests still skip when this outer process comes to them.
  setenv(k_Inside, "1", 1);
  Child run({"/bin/sh", k_Netns, "eth0", "02:00:00:00:00:01", self, "--gtest_filter=RelayPeerInside.*:RawPeer.*"});
  unsetenv(k_Inside);
  const int status = run.Wait(240000);
  EXPECT_EQ(status, 0) << run.output();
  // Exit status 0 alone would also come from a run in which the tests were skipped. The 7 are
  // three RelayPeerInside and four RawPeer tests; the number has to follow when one is added or
  // removed.
  EXPECT_NE(run.output().find("[  PASSED  ] 7 tests"), std::string::npos) << run.output();
}

// A relay client over a real TCP connection, passes run on the real clock.
class RelayPeerInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Inside()) GTEST_SKIP() << "runs inside RelayPeers.InTheirOwnNetworkNamespace";
    StateMachineWorker_Initialize();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, hence both guards: client_ is still null then, and
    // the worker was not initialized.
    if (client_) TesselClient_Dispose(client_);
    if (Inside()) StateMachineWorker_Dispose();
  }
  void Start() {
    client_ = TesselClient_Initialize("127.0.0.1", 80);
    ASSERT_NE(client_, nullptr);
  }
  // Passes of the client, about 1 ms apart, until done() or ms have passed.
  template <typename F>
  bool RunUntil(int ms, F done, Child* peer = nullptr) {
    // done() is asked after a pass, so it sees the effects of that pass. Handing over the peer
    // keeps its pipe drained while the client works.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      TesselClient_Pass(client_, SystemMonotonicMS(nullptr));
      if (peer) peer->Poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  TesselClient* client_ = nullptr;
};

// The channel owner answers a request with its own payload.
void Echo(wNetworkChannel* channel, TesselPacket* request) {
  // Returning before the length is stored means that requestLength in the test reports unicasts
  // only.
  if (request->m_MessageType != TesselLayer_Type_Unicast) return;
  *static_cast<uint32_t*>(channel->userData) = request->m_PayloadLength;
  TesselPacket response;
  if (wNetworkSubLayer_CreateResponse(channel->network, &response, request, request->m_PayloadLength) != 0) return;
  TesselLayer_AddBuffer(&response, request->m_Payload, request->m_PayloadLength);
  response.m_PlainLength = request->m_PayloadLength;
  wNetworkChannel_SendPacket(channel, &response, 5);
}

TEST_F(RelayPeerInside, RegistersJoinsAndEchoesASegmentedTransferThroughPythonWebsockets) {
  Child relay({"/usr/bin/python3", k_Scripts + "/fake_relay.py", "echo", "80"});
  // The client starts only once the relay is listening, so its first connection attempt does not
  // meet a closed port.
  ASSERT_TRUE(relay.WaitFor("RESULT listening", 10000)) << relay.output();
  CaptureStdout log;
  Start();
  wNetworkSubLayer* net = wNetworkLayer_CreateNetwork(&client_->networkLayer, "UUID(echo-net)");
  wNetworkChannel* ch = wNetworkSubLayer_Listen(net, 5);
  uint32_t requestLength = 0;
  int opened = 0;
  // Echo writes through userData without a check, so it has to be set before the first pass can
  // deliver a request.
  ch->userData = &requestLength;
  ch->packetReceived = Echo;
  ch->opened = [](wNetworkChannel*) {};
  // The relay script decides when the exchange is over: done() is true once it has ended, and 30
  // seconds is the limit for the whole conversation.
  EXPECT_TRUE(RunUntil(
      30000, [&] { return relay.Poll(); }, &relay))
      << relay.output();
  (void)opened;
  const std::string text = log.Take();
  EXPECT_EQ(relay.Wait(1000), 0) << relay.output();
  const std::string& out = relay.output();
  EXPECT_NE(out.find("RESULT RV_REQ vendor 1"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT CHA_REQ challenge ok"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT VNW_REQ UUID(echo-net) flag 0 address 65535"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT LISTEN 5 from 258"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT DISCOVER answer from 258 on UUID(echo-net), 0 channels"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT request sent in 4 segments"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT SEG request from the client: 30000 bytes of type 11"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT echo matches (30000 bytes, type 11)"), std::string::npos) << out;
  // Echo overwrites this on each unicast, so 30000 shows that the request arrived as one
  // reassembled payload and not as its 4 segments.
  EXPECT_EQ(requestLength, 30000u);
  EXPECT_EQ(CountText(text, "TesselClient connected\r\n"), 1u) << text;
  EXPECT_EQ(net->address, 258);
}

// Runs the raw server in a mode and the client until the server ends.
struct RawRun {
  int status;
  std::string peer;
  std::string log;
};

class RawPeer : public RelayPeerInside {
 protected:
  RawRun Run(const char* mode, int ms, std::vector<std::string>* messages = nullptr) {
    Child peer({"/usr/bin/python3", k_Scripts + "/raw_relay.py", mode, "80"});
    EXPECT_TRUE(peer.WaitFor("RESULT listening", 10000)) << peer.output();
    CaptureStdout log;
    Start();
    if (messages) {
      // Replaced before the first pass, so the test sees the link's messages from the beginning
      // and the packet layer does not get them. The lambda captures nothing, as a plain function
      // pointer is needed; the vector travels as the context, and emplace_back copies the bytes.
      client_->link.messageFunc = [](void* ctx, uint8_t* p, uint32_t n) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<char*>(p), n);
      };
      client_->link.messageContext = messages;
    }
    RunUntil(
        ms, [&] { return peer.Poll(); }, &peer);
    // Braced initializers are evaluated from left to right: Wait collects the last output before
    // peer.output() is copied.
    RawRun r{peer.Wait(1000), peer.output(), log.Take()};
    return r;
  }
};

TEST_F(RawPeer, WrongAcceptValueNeverOpensAndTheClientComesBack) {
  std::vector<std::string> messages;
  RawRun r = Run("badaccept", 20000, &messages);
  EXPECT_EQ(r.status, 0) << r.peer;
  EXPECT_GE(CountText(r.log, "Client handshake key fail!\r\n"), 1u) << r.log;
  EXPECT_EQ(CountText(r.log, "TesselClient connected"), 0u) << r.log;
  EXPECT_EQ(CountText(r.log, "TesselClient connect timeout\r\n"), 1u) << r.log;
  EXPECT_TRUE(messages.empty());
}

TEST_F(RawPeer, FramesAtTheLimitPingsPongsAndAnOverlongFrame) {
  std::vector<std::string> messages;
  RawRun r = Run("frames", 20000, &messages);
  EXPECT_EQ(r.status, 0) << r.peer << r.log;
  EXPECT_NE(r.peer.find("RESULT pong masked hello"), std::string::npos) << r.peer;
  EXPECT_NE(r.peer.find("RESULT ping masked"), std::string::npos) << r.peer;
  // The messages that must get through, in order; 10240 bytes is the largest that does. One byte
  // more is not delivered but resets the link, after which the client connects a second time.
  ASSERT_EQ(messages.size(), 4u) << r.log;
  EXPECT_EQ(messages[0], "early") << "bytes behind the handshake answer";
  EXPECT_EQ(messages[1].size(), 10240u);
  EXPECT_EQ(messages[2], "after-rsv");
  EXPECT_EQ(messages[3], "after-frag");
  EXPECT_EQ(CountText(r.log, "Message discarded!\r\n"), 1u) << r.log;
  EXPECT_EQ(CountText(r.log, "TesselClient disconnected!\r\n"), 1u) << "10241 bytes reset the link: " << r.log;
  EXPECT_NE(r.peer.find("RESULT second connection after"), std::string::npos) << r.peer;
}

TEST_F(RawPeer, SixtyFourBitLengthResetsAtOnce) {
  std::vector<std::string> messages;
  RawRun r = Run("wide", 10000, &messages);
  EXPECT_EQ(r.status, 0) << r.peer;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(CountText(r.log, "TesselClient disconnected!\r\n"), 1u) << r.log;
  // Either line may follow the reset, but only one of them and only once: the counts must be 1 + 0
  // or 0 + 1.
  EXPECT_EQ(CountText(r.log, "TesselClient reconnected\r\n") + CountText(r.log, "TesselClient_Reset\r\n"), 1u) << r.log;
}

TEST_F(RawPeer, CloseFrameFailsThePassAndIsNotAnswered) {
  RawRun r = Run("close", 5000);
  EXPECT_EQ(r.status, 0) << r.peer;
  // The client outlives Run, as TearDown disposes of it, so the state of its link can still be
  // examined here.
  EXPECT_EQ(client_->link.closed, 1);
  EXPECT_EQ(CountText(r.log, "TesselClient disconnected!\r\n"), 0u) << "the link waits for its silence limit";
}

// The built controller: it joins the network named by its configuration.
TEST_F(RelayPeerInside, ControllerRegistersAndJoinsItsVirtualNetwork) {
  // Declared before the child and therefore destroyed after it: the directory goes only when the
  // script has been reaped.
  TempDir dir;
  Child relay({"/usr/bin/python3", k_Scripts + "/fake_relay.py", "controller", k_Binary, dir.path(), "80"});
  EXPECT_EQ(relay.Wait(60000), 0) << relay.output();
  const std::string& out = relay.output();
  EXPECT_NE(out.find("RESULT CHA_REQ challenge ok"), std::string::npos) << out;
  const std::string config = ReadFileText(dir / "config.json");
  const size_t at = config.find("\"network\": \"");
  ASSERT_NE(at, std::string::npos) << config;
  // The text searched for is 12 characters long, so the value starts at at + 12 and its length is
  // the closing quote's position minus that start. With at = 0 and the value abc, the quote is at
  // 15 and the length is 15 - 12 = 3.
  const std::string network = config.substr(at + 12, config.find('"', at + 12) - at - 12);
  EXPECT_NE(out.find("RESULT VNW_REQ " + network + " flag 0 address 65535"), std::string::npos) << out;
  EXPECT_NE(out.find("RESULT DISCOVER answer from 258 on " + network), std::string::npos) << out;
}

TEST_F(RelayPeerInside, ControllerWithoutARelayRetriesWithoutSpinning) {
  TempDir dir;
  Child run({"/usr/bin/python3", k_Scripts + "/fake_relay.py", "norelay", k_Binary, dir.path(), "11"});
  EXPECT_EQ(run.Wait(60000), 0) << run.output();
  EXPECT_NE(run.output().find("TesselClient connect timeout"), std::string::npos) << run.output();
}

}  // namespace
