// Two full stacks (link, network layer, transport) joined over a real byte
// channel, stepped on virtual time.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "TestDevice.h"
#include "messaging/wComDevice.h"
#include "support/TestSupport.h"

namespace {

enum class Road { SocketPair, Pty };

// gtest appends this to each test's name, so every Road needs its own result, made of letters,
// digits or underscores only.
std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::SocketPair ? "SocketPair" : "PseudoTerminal";
}

// What a test sees of one or more messages: the events in the order they came, and the bodies of
// the answers. A message keeps a pointer to this object through the callback, so it has to outlive
// the message.
struct Recorded {
  std::vector<uint32_t> events;
  std::vector<Bytes> replies;
  static int Callback(void* user, uint32_t event, ComMessage*, ComMessage* other, uint64_t) {
    auto* r = static_cast<Recorded*>(user);
    r->events.push_back(event);
    // Only a RESPONSE event brings the answer, as other. Its unread bytes are copied, so the
    // record does not depend on how long that message lives.
    if (event == ComMessage_Event_RESPONSE && other != nullptr) {
      r->replies.emplace_back(other->buffer.m_ReadPtr, other->buffer.m_ReadPtr + other->buffer.m_BytesLeft);
    }
    return 0;
  }
};

// One side: a stack over a fault shim, one device, one session (with its
// keep-alives: the counts below are of requests).
struct Side {
  Stack stack;
  FaultShim shim;
  wComDevice* device = nullptr;
  wComSession* session = nullptr;
  bool answers = true;      // the session answers requests
  bool wcomAnswers = true;  // its answers carry proto WCOM
  Recorded responseEvents;  // on the responses it sends
  std::vector<Bytes> requests;

  // A destructor's body runs before the members are destroyed, so the session is disposed while
  // its stack still exists. The session stays null when SetUp stopped before Join.
  ~Side() {
    if (session == nullptr) return;
    CaptureStdout quiet;
    wComSession_Dispose(session);
  }

  // Runs inside the device's dispatch, where 1 means taken. Messages other than requests return 0
  // and are left for the device's own received function.
  static int Received(void* user, ComMessage* m, uint64_t now) {
    auto* side = static_cast<Side*>(user);
    if (m->type != ComMessage_Type_Request) return 0;
    side->requests.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    // The request is recorded before this check, so a test with answers off can still count what
    // arrived.
    if (!side->answers) return 1;
    ComMessage* r = nullptr;
    if (wComTransport_CreateReponseMessage(&side->stack.transport, -1, m, &r) != wComTransport_Response_OK) return 1;
    if (side->wcomAnswers) r->proto = ComMessage_ProtoType_WCOM;
    // Reversing the body ("hello" becomes "olleh") tells a real answer from the request's own
    // bytes coming back.
    Bytes body(side->requests.back().rbegin(), side->requests.back().rend());
    Buffer_AddBuffer(&r->buffer, body.data(), static_cast<uint32_t>(body.size()));
    ComMessage_AddCallback(r, &side->responseEvents, Recorded::Callback);
    // One retry is stored as 0, so the answer is sent once and waits up to 1000 ms for its
    // confirmation.
    TestDevice_Enqueue(r, 1000, 1, now);
    return 1;
  }
};

// The dispatch takes a message only if both function and channel equal the session's, so the
// sessions and the requests share these two constants.
const ComValue k_Function = [] {
  ComValue v;
  ComValue_SetString(&v, "Echo", 0);
  return v;
}();
const ComValue k_Channel = [] {
  ComValue v;
  ComValue_SetUI8(&v, 1);
  return v;
}();

// Members are destroyed in reverse order: the two sides go first, while the channels and the clock
// they use still exist.
struct StackFixture : ::testing::TestWithParam<Road> {
  VirtualClock clock;
  std::unique_ptr<SocketPair> sockets;
  std::unique_ptr<PtyPair> pty;
  FdChannel* fdA = nullptr;
  FdChannel* fdB = nullptr;
  Side a, b;
  ComValue idA, idB;
  CaptureStdout* quiet = nullptr;

  void SetUp() override {
    if (GetParam() == Road::SocketPair) {
      sockets = std::make_unique<SocketPair>();
      fdA = &sockets->a;
      fdB = &sockets->b;
    } else {
      pty = std::make_unique<PtyPair>();
      fdA = &pty->a;
      fdB = &pty->b;
    }
    ASSERT_GE(fdA->fd, 0);
    ASSERT_GE(fdB->fd, 0);
    ComValue_SetUI32(&idA, 0xA);
    ComValue_SetUI32(&idB, 0xB);
    Join(a, *fdA, idA, false);
    Join(b, *fdB, idB, false);
  }
  void Join(Side& side, FdChannel& fd, const ComValue& id, bool askNetworkId) {
    CaptureStdout q;
    // Bytes go from the link through the shim to the channel. The shim can therefore drop frames,
    // and its byte counts tell Settle what is still under way.
    side.shim.inner = fd.Ops();
    side.stack.Init(side.shim.Ops(), askNetworkId);
    // A line that is up from the start: no open and close operations.
    side.stack.link.open = nullptr;
    side.stack.link.close = nullptr;
    side.stack.link.connected = 1;
    // With no open operation to start it, the silence deadline is set by hand, one full period
    // from the current virtual time.
    side.stack.link.rxDeadline = clock.monotonic() + wComLink_SilenceMS;
    wComTransport_CreateDevice(&side.stack.transport, &id, nullptr, &side.device);
    ASSERT_EQ(wComDevice_CreateSession(side.device, nullptr, &k_Function, &k_Channel, nullptr, &side.session),
              wComDevice_Session_OK);
    // The side itself is the user pointer that Received gets back. The null remote id above lets
    // the session take requests from any source.
    side.session->m_FuncOut = {nullptr, &side, nullptr, Side::Received, nullptr};
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  // Lets every byte written reach the other side before virtual time moves
  // on (a pseudo-terminal hands bytes over a little later).
  void Settle() {
    // The limit is in real time, as virtual time stands still in this loop. Bytes that never
    // arrive end the wait after two seconds instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const bool toB = a.shim.written > b.shim.readBytes;
      const bool toA = b.shim.written > a.shim.readBytes;
      if ((!toB && !toA) || std::chrono::steady_clock::now() > until) return;
      pollfd fds[2] = {{fdA->fd, POLLIN, 0}, {fdB->fd, POLLIN, 0}};
      // The result is not needed: poll only waits for input, at most 20 ms, and the byte counts
      // decide whether to go on.
      poll(fds, 2, 20);
      // Only the links are stepped, at an unchanged time. Reading may make a link write again, so
      // both directions are compared anew on each round.
      wComLink_Work(&a.stack.link, Now());
      wComLink_Work(&b.stack.link, Now());
    }
  }
  // The clock moves only after both sides have worked and the bytes have settled, so a frame
  // arrives at the virtual time it was sent.
  void Step() {
    a.stack.Work(Now());
    b.stack.Work(Now());
    Settle();
    clock.Advance(10);
  }
  void Run(uint64_t ms) {
    CaptureStdout q;
    // Steps are 10 ms each and a remainder counts as a whole one: Run(50) makes five steps,
    // Run(55) six.
    for (uint64_t t = 0; t < ms; t += 10) Step();
    q.Take();
  }

  // A request of A to B's session, not yet enqueued.
  ComMessage* NewRequest() {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(&a.stack.transport, ComMessage_Type_Request, -1, &m),
              wComTransport_Create_OK);
    m->proto = ComMessage_ProtoType_WCOM;
    m->src = idA;
    m->dst = idB;
    m->function = k_Function;
    m->channel = k_Channel;
    return m;
  }
  // The callback is added before queuing so that SENT is not missed. With the defaults the first
  // repetition is due 4000 / 4 = 1000 ms after now.
  void Send(ComMessage* m, Recorded* rec, const Bytes& body, uint64_t timeout = 4000, int32_t retries = 4) {
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    ComMessage_AddCallback(m, rec, Recorded::Callback);
    TestDevice_Enqueue(m, timeout, retries, Now());
  }
  void Request(Recorded* rec, const char* text) { Send(NewRequest(), rec, Bytes(text, text + strlen(text))); }
};

constexpr uint32_t SENT = ComMessage_Event_SENT, RESENT = ComMessage_Event_RESENT, RESPONSE = ComMessage_Event_RESPONSE,
                   CONFIRMED = ComMessage_Event_CONFIRMED, TIMEOUT = ComMessage_Event_TIMEOUT,
                   REMOVED = ComMessage_Event_REMOVED;

Bytes B(const char* s) { return Bytes(s, s + strlen(s)); }

}  // namespace

TEST_P(StackFixture, RequestsAndResponsesAreMatchedAndConfirmed) {
  Run(50);  // keep-alives both ways
  Recorded r1, r2;
  Request(&r1, "hello");
  Request(&r2, "stack");
  // 500 ms is less than both the request's first repetition and the answer's time-out, each at
  // 1000 ms, so neither can hide a missing confirmation.
  Run(500);
  EXPECT_EQ(b.requests, (std::vector<Bytes>{B("hello"), B("stack")}));
  EXPECT_EQ(r1.events, (std::vector<uint32_t>{SENT, RESPONSE, REMOVED}));
  EXPECT_EQ(r1.replies, (std::vector<Bytes>{B("olleh")}));
  EXPECT_EQ(r2.replies, (std::vector<Bytes>{B("kcats")}));
  // Our ConfirmResponse settled the peer's Response before its time-out.
  EXPECT_EQ(std::count(b.responseEvents.events.begin(), b.responseEvents.events.end(), CONFIRMED), 2);
  EXPECT_EQ(std::count(b.responseEvents.events.begin(), b.responseEvents.events.end(), REMOVED), 2);
  EXPECT_EQ(std::count(b.responseEvents.events.begin(), b.responseEvents.events.end(), TIMEOUT), 0);
  EXPECT_EQ(a.stack.transport.queue.count, 0);
  EXPECT_EQ(b.stack.transport.queue.count, 0);
  EXPECT_EQ(a.stack.link.rxCount.errors + a.stack.link.rxCountLast.errors, 0u);
}

TEST_P(StackFixture, ADroppedFrameIsRepeated) {
  Run(50);
  a.shim.dropData = 1;  // the request's first transmission is lost on the line
  Recorded rec;
  Request(&rec, "again");
  // Long enough for the repetition at 1000 ms, too short for a second at 2000 ms: exactly one
  // RESENT is expected.
  Run(1500);
  EXPECT_EQ(rec.events, (std::vector<uint32_t>{SENT, RESENT, RESPONSE, REMOVED}));
  EXPECT_EQ(b.requests.size(), 1u);
  EXPECT_EQ(rec.replies, (std::vector<Bytes>{B("niaga")}));
}

TEST_P(StackFixture, UnansweredRequestsTimeOut) {
  Run(50);
  b.answers = false;
  Recorded rec;
  Request(&rec, "anyone?");
  // Sent at about 0, 1000, 2000 and 3000 ms, then timed out at 4000 ms: one SENT and three RESENT,
  // with 500 ms to spare.
  Run(4500);
  EXPECT_EQ(rec.events, (std::vector<uint32_t>{SENT, RESENT, RESENT, RESENT, TIMEOUT, REMOVED}));
  EXPECT_EQ(b.requests.size(), 4u);  // every repetition arrived
}

// An answer whose creator left proto NONE is taken but not confirmed: the
// responder's copy waits for its time-out.
TEST_P(StackFixture, AnswersOfProtoNoneAreNotConfirmed) {
  Run(50);
  b.wcomAnswers = false;
  Recorded rec;
  Request(&rec, "plain");
  Run(1500);
  EXPECT_EQ(rec.events, (std::vector<uint32_t>{SENT, RESPONSE, REMOVED}));
  // The answer has no repetitions, so no RESENT comes between SENT and the time-out at 1000 ms.
  EXPECT_EQ(b.responseEvents.events, (std::vector<uint32_t>{SENT, TIMEOUT, REMOVED}));
}

TEST_P(StackFixture, TheNetworkIdIsAssignedByThePeer) {
  // A asks for its ids; B holds them.
  CaptureStdout q;
  // SetUp joined A without asking for ids. Its network layer is started afresh here and then wired
  // again to the link below and the transport above.
  wComNetwork_Initialize(&a.stack.network);
  q.Take();
  a.stack.network.m_FuncIn = {nullptr, &a.stack.link, wComLink_GetMaxSize};
  a.stack.network.m_FuncOut = {nullptr, &a.stack.transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                               nullptr};
  ComValue_SetString(&b.stack.network.networkId, "plant-7", 0);
  ASSERT_EQ(ComID_Parse("50469327-0102-0911-0007-a1b2c3d4e5f6", &b.stack.network.deviceId), 1);
  Recorded rec;
  // Queued before A has its ids, with no Run beforehand, so the request has to wait for the
  // exchange and then go out by itself.
  Request(&rec, "held");
  Run(200);
  EXPECT_EQ(ComValue_ToString(&a.stack.network.networkId).c_str(), std::string("STRING(plant-7)"));
  EXPECT_EQ(ComID_ToString(&a.stack.network.deviceId).c_str(), std::string("50469327-0102-0911-0007-a1b2c3d4e5f6"));
  EXPECT_EQ(a.stack.network.serviceState, wComNetwork_Service_Idle);
  EXPECT_EQ(a.stack.network.requestCount, 1u);
  EXPECT_EQ(rec.events.front(), SENT);  // traffic flows once the ids are in
  EXPECT_EQ(rec.replies, (std::vector<Bytes>{B("dleh")}));
}

TEST_P(StackFixture, ABodyOfTheAnnouncedMaximumGoesThrough) {
  Run(50);
  ComMessage* m = NewRequest();
  // Asked for this very message once its addresses, function and channel are set, so the limit is
  // the one for the message actually sent.
  const int max = wComNetwork_GetMaxSize(&a.stack.network, m);
  Bytes body(static_cast<size_t>(max));
  // The values count up and wrap after 255, so lost or shifted bytes show up in the comparison.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i);
  Recorded rec;
  // No repetitions: the full-size body has to get through on its single transmission.
  Send(m, &rec, body, 2000, 0);
  Run(300);
  ASSERT_EQ(b.requests.size(), 1u);
  EXPECT_EQ(b.requests[0], body);
  ASSERT_EQ(rec.replies.size(), 1u);
  // The answer is as long as the request, so the same size is tried in the other direction too.
  EXPECT_EQ(rec.replies[0], Bytes(body.rbegin(), body.rend()));
}

INSTANTIATE_TEST_SUITE_P(Roads, StackFixture, ::testing::Values(Road::SocketPair, Road::Pty), RoadName);
