/*
 * Drives a transport with one device by hand and checks what goes out, what comes in and which
 * events its messages report. A test queues messages, pulls them as the layer below would, feeds
 * in replies as received messages and calls Work for repetitions, timeouts and removals. Time is
 * moved with the virtual clock, so the moments of sending are exact. The fixture shares the
 * transport, its device and the recorded events among these steps; a message pointer may be gone
 * after Work, so ids are saved before it where they are needed later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "TestDevice.h"
#include "TestSessions.h"
#include "messaging/wComDevice.h"
#include "support/TestSupport.h"

namespace {

ComValue UI32(uint32_t v) {
  ComValue c;
  ComValue_SetUI32(&c, v);
  return c;
}
ComValue UI8(uint8_t v) {
  ComValue c;
  ComValue_SetUI8(&c, v);
  return c;
}
ComValue UI16(uint16_t v) {
  ComValue c;
  ComValue_SetUI16(&c, v);
  return c;
}
ComValue Text(const char* t) {
  ComValue c;
  ComValue_SetString(&c, t, 0);
  return c;
}
ComValue None() { return ComValue{}; }
// The printed form holds type and value, so comparing it also catches a value of the wrong width:
// UI16(5) is not UI32(5).
std::string Str(const ComValue& v) { return ComValue_ToString(&v).c_str(); }

// Every event raised on the messages a test watches, and what to answer.
struct Events {
  // Names the message by id rather than by pointer, because tests ask for its events after it has
  // left the queue.
  struct Seen {
    uint16_t id;
    uint32_t event;
    uint64_t now;
  };
  std::vector<Seen> seen;
  std::map<uint32_t, int> answer;  // event -> result
  // Registered on each message that Queue makes, with the fixture's Events as user. It only
  // records; its result comes from the answer table.
  static int Callback(void* user, uint32_t event, ComMessage* m, ComMessage*, uint64_t now) {
    auto* e = static_cast<Events*>(user);
    e->seen.push_back({ComValue_Get<uint16_t>(&m->id), event, now});
    auto it = e->answer.find(event);
    // An event without an entry answers 0. For a response that settles an addressed request, but
    // leaves a broadcast waiting for more.
    return it == e->answer.end() ? 0 : it->second;
  }
  std::vector<uint32_t> Of(uint16_t id) const {
    std::vector<uint32_t> out;
    for (const Seen& s : seen) {
      if (s.id == id) out.push_back(s.event);
    }
    return out;
  }
  std::vector<uint64_t> TimesOf(uint16_t id, uint32_t event) const {
    std::vector<uint64_t> out;
    for (const Seen& s : seen) {
      if (s.id == id && s.event == event) out.push_back(s.now);
    }
    return out;
  }
};

// A message as the layer below sees it after a pull: header and body.
struct Pulled {
  ComMessage m;
  Bytes body;
};

// Holds the transport under test with a device of id 1 and a peer of id 2. Unless a test connects
// more, nothing lies below: the tests play the lower layer themselves through Pull and Receive.
struct TransportFixture : ::testing::Test {
  VirtualClock clock;
  CaptureStdout* quiet = nullptr;
  wComTransport t{};
  Events events;
  ComValue self = UI32(1);  // the id of our device
  ComValue peer = UI32(2);
  wComDevice* device = nullptr;

  std::vector<wComSession*> sessions;  // made by AddSession, disposed at the end

  void SetUp() override {
    CaptureStdout q;
    wComTransport_Initialize(&t);
    wComTransport_CreateDevice(&t, &self, nullptr, &device);
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    // Sessions go before the transport, since their devices belong to it. A session whose device
    // was removed earlier has a null device pointer by then.
    for (wComSession* s : sessions) wComSession_Dispose(s);
    wComTransport_Dispose(&t);
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  // A session on a device, disposed at the end of the test.
  wComSession* AddSession(wComDevice* d, const ComValue& function, const ComValue& channel,
                          const ComValue* remote = nullptr) {
    return TestDevice_AddSession(d, function, channel, remote, &sessions);
  }
  // The functions of the keep-alives the sessions queued since the last call
  // (each session sends one on the step after its keep-alive time was cleared).
  std::vector<std::string> KeepAlives() {
    std::vector<std::string> seen;
    for (LinkedList_Node* n = t.queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (m->type != ComMessage_Type_Service || !ComMessage_MethodIs(m, "CF") ||
          m->function.type == ComValue_Type_NONE) {
        continue;
      }
      // Reads the function's bytes as a C string, so this helper fits only sessions added with a
      // Text function.
      seen.emplace_back(reinterpret_cast<const char*>(m->function.value));
      // The message may stay in the queue after this call; without a function it is skipped by the
      // next one, and the state hands it to Work for removal.
      m->function = None();  // counted
      m->state = ComMessage_State_REMOVE;
    }
    return seen;
  }

  // A queued message of ours to the peer (or broadcast), enqueued now.
  ComMessage* Queue(uint32_t type, uint64_t timeout, int32_t retries, bool broadcast = false, Bytes body = {}) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(&t, type, -1, &m), wComTransport_Create_OK);
    m->proto = ComMessage_ProtoType_WCOM;
    m->src = self;
    // Without a dst the message is a broadcast: a reply from any peer matches it, and a reply does
    // not end it unless a callback answers 1.
    if (!broadcast) m->dst = peer;
    if (!body.empty()) Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    // The callback is in place before the message can be sent, so SENT is not missed.
    ComMessage_AddCallback(m, &events, Events::Callback);
    // Until this call the message is in state INIT, which NextMessage passes over.
    TestDevice_Enqueue(m, timeout, retries, Now());
    return m;
  }
  uint16_t IdOf(const ComMessage* m) const { return ComValue_Get<uint16_t>(&m->id); }

  bool Pull(Pulled* p = nullptr) {
    // One area serves all calls, so a pulled body lasts only until the next Pull; Pulled::body is
    // a copy for that reason.
    static uint8_t area[wComTransport_ScratchBody];
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
    // The area is given as room with 0 bytes used, so m_DataSize is the body's length after the
    // call.
    ComMessage_SetBody(&out, area, sizeof area, 0);
    const int r = wComTransport_NextMessage(&t, &out, Now());
    if (r == 1 && p != nullptr) {
      p->m = out;
      p->body.assign(area, area + out.buffer.m_DataSize);
    }
    return r == 1;
  }
  // Pulls everything sendable now; returns the ids in order.
  std::vector<uint16_t> PullAll() {
    // Stops at the first empty pull. That fits a device without a next handler; with one, an empty
    // pull can also mark the end of a round, as DevicesAndSessionsTakeTurns shows.
    std::vector<uint16_t> ids;
    Pulled p;
    while (Pull(&p)) ids.push_back(ComValue_Get<uint16_t>(&p.m.id));
    return ids;
  }
  void Work() {
    CaptureStdout q;
    wComTransport_Work(&t, Now());
    q.Take();
  }
  // A received message from the peer.
  int Receive(uint32_t type, const ComValue& id, uint32_t proto = ComMessage_ProtoType_WCOM,
              const ComValue* from = nullptr, Bytes body = {}) {
    ComMessage r;
    ComMessage_Initialize(&r, type, 0);
    r.state = ComMessage_State_RECEIVED;
    r.proto = proto;
    r.id = id;
    r.src = from != nullptr ? *from : peer;
    r.dst = self;
    // The sequence 77, the function F and the channel 3 are marks: a confirmation made for this
    // message has to carry them back.
    ComValue_SetUI64(&r.sequence, 77);
    r.function = Text("F");
    r.channel = UI16(3);
    ComMessage_SetBody(&r, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    // Gives 1 for a message that was taken, 0 for a reply that matches no waiting message, and -3
    // for other messages that no device took or whose confirmation found no room.
    return wComTransport_MessageReceived(&t, &r, Now());
  }
  // A reply of the peer to one of our queued messages (no sequence, empty body).
  ComMessage ReplyTo(uint32_t type, const ComMessage* queued) {
    ComMessage r;
    ComMessage_Initialize(&r, type, 0);
    r.proto = ComMessage_ProtoType_WCOM;
    r.id = queued->id;
    r.src = peer;
    r.dst = self;
    return r;
  }
  // Looks at the type alone: a message marked REMOVE is still found until Work has taken it out.
  ComMessage* Find(uint32_t type) {
    for (LinkedList_Node* n = t.queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (m->type == type) return m;
    }
    return nullptr;
  }
  // Compares addresses without reading through m, so it can also be asked about a message that
  // Work may have removed.
  bool Queued(const ComMessage* m) {
    for (LinkedList_Node* n = t.queue.head; n != nullptr; n = n->next) {
      if (n->data == m) return true;
    }
    return false;
  }
};

constexpr uint32_t SENT = ComMessage_Event_SENT, RESENT = ComMessage_Event_RESENT, RESPONSE = ComMessage_Event_RESPONSE,
                   CONFIRMED = ComMessage_Event_CONFIRMED, DONE = ComMessage_Event_DONE,
                   TIMEOUT = ComMessage_Event_TIMEOUT, ERROR_ = ComMessage_Event_ERROR,
                   REMOVED = ComMessage_Event_REMOVED;

}  // namespace

TEST_F(TransportFixture, CreateMessageNumbersAndLimitsTheQueue) {
  // The last id but one of the 16-bit range, so the third message shows the wrap: 65534, 65535, 0.
  t.messageIdCounter = 65534;
  ComMessage* a = nullptr;
  ComMessage* b = nullptr;
  ComMessage* c = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &a), wComTransport_Create_OK);
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &b), wComTransport_Create_OK);
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &c), wComTransport_Create_OK);
  EXPECT_EQ(Str(a->id), "UI16(65534)");
  EXPECT_EQ(Str(b->id), "UI16(65535)");
  EXPECT_EQ(Str(c->id), "UI16(0)");
  EXPECT_EQ(a->state, ComMessage_State_INIT);
  // Three messages exist already; 253 more fill the queue to its limit of 256, and the next one is
  // refused.
  for (int i = 3; i < 256; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), wComTransport_Create_OK);
  }
  // Starts non-null, so the null seen afterwards proves that a refused call clears the out slot.
  ComMessage* extra = a;
  EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &extra), wComTransport_Create_NoRoom);
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(t.queue.count, 256);
}

TEST_F(TransportFixture, ResponsesAnswerTheirRequest) {
  ComMessage req;
  ComMessage_Initialize(&req, ComMessage_Type_Request, 0);
  req.id = UI16(42);
  ComValue_SetUI64(&req.sequence, 9);
  req.network = Text("N");
  req.src = peer;
  req.dst = self;
  req.function = Text("F");
  req.channel = UI16(3);
  ComMessage_SetMethodString(&req, "GetList");
  req.segment.id = UI16(4);
  req.segment.size = 10;
  req.segment.address = 2;
  // The protocol and the content are set because they must not be carried over: the response
  // starts with NONE and RAW, while id, sequence, method and segment are copied and src and dst
  // change places.
  req.proto = ComMessage_ProtoType_WCOM;
  req.content = ComMessage_Content_JSON;

  const std::pair<uint32_t, uint32_t> pairs[] = {
      {ComMessage_Type_ServiceRequest, ComMessage_Type_ServiceResponse},
      {ComMessage_Type_Request, ComMessage_Type_Response},
      {ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse},
  };
  for (const auto& [type, answer] : pairs) {
    req.type = type;
    ComMessage* r = nullptr;
    ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, &req, &r), wComTransport_Response_OK);
    EXPECT_EQ(r->type, answer);
    EXPECT_EQ(r->state, ComMessage_State_INIT);
    EXPECT_EQ(r->proto, ComMessage_ProtoType_NONE);
    EXPECT_EQ(r->content, ComMessage_Content_RAW);
    EXPECT_EQ(Str(r->id), "UI16(42)");
    EXPECT_EQ(Str(r->sequence), "UI64(9)");
    EXPECT_EQ(Str(r->network), "STRING(N)");
    EXPECT_EQ(Str(r->function), "STRING(F)");
    EXPECT_EQ(Str(r->channel), "UI16(3)");
    EXPECT_EQ(Str(r->method), "STRING(GetList)");
    EXPECT_EQ(Str(r->segment.id), "UI16(4)");
    EXPECT_EQ(r->segment.size, 10u);
    EXPECT_EQ(r->segment.address, 2u);
    EXPECT_EQ(Str(r->src), Str(self));
    EXPECT_EQ(Str(r->dst), Str(peer));
    EXPECT_TRUE(Queued(r));
  }
  // These types have no answer. The call reports NoAnswer and empties r, which starts as &req to
  // make that visible.
  for (uint32_t type : {ComMessage_Type_Ack, ComMessage_Type_UnAck, ComMessage_Type_Response}) {
    req.type = type;
    ComMessage* r = &req;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &req, &r), wComTransport_Response_NoAnswer);
    EXPECT_EQ(r, nullptr);
  }
}

// A full queue answers 1 and leaves the out slot empty, so a caller that
// tests for 0 never touches a message that does not exist.
TEST_F(TransportFixture, ResponseOnAFullQueueLeavesOutEmpty) {
  t.queueLimit = 1;
  Queue(ComMessage_Type_UnAck, 1000, 0);
  ComMessage req;
  ComMessage_Initialize(&req, ComMessage_Type_Request, 0);
  ComMessage* r = &req;
  CaptureStdout out;
  EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &req, &r), wComTransport_Response_QueueFull);
  EXPECT_NE(out.Take().find("Transport queue is full!"), std::string::npos);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(t.queue.count, 1);
}

TEST_F(TransportFixture, RepliesSettleTheFirstMessageTheyAddress) {
  struct Case {
    const char* name;
    uint32_t queued;
    uint32_t reply;
    bool queuedHasDst;
    ComValue replySrc;
    ComValue replyDst;
    ComValue replyId;
    ComValue queuedSegment;
    ComValue replySegment;
    bool match;
  };
  const ComValue s = UI32(1), p = UI32(2), x = UI32(9), id = UI16(5), other = UI16(6), seg = UI16(3);
  // A reply matches when its type is the partner of the queued type, the ids are equal, it is
  // addressed to the queued message's sender and it comes from that message's dst, if it has one.
  // Segment pairs also need equal segment ids, and two ids of NONE do not count as equal.
  const Case cases[] = {
      {"response to request", ComMessage_Type_Request, ComMessage_Type_Response, true, p, s, id, None(), None(), true},
      {"service pair", ComMessage_Type_ServiceRequest, ComMessage_Type_ServiceResponse, true, p, s, id, None(), None(),
       true},
      {"confirm service", ComMessage_Type_ServiceResponse, ComMessage_Type_ConfirmServiceResponse, true, p, s, id,
       None(), None(), true},
      {"confirm ack", ComMessage_Type_Ack, ComMessage_Type_ConfirmAck, true, p, s, id, None(), None(), true},
      {"confirm response", ComMessage_Type_Response, ComMessage_Type_ConfirmResponse, true, p, s, id, None(), None(),
       true},
      {"wrong pair", ComMessage_Type_Ack, ComMessage_Type_Response, true, p, s, id, None(), None(), false},
      {"other id", ComMessage_Type_Request, ComMessage_Type_Response, true, p, s, other, None(), None(), false},
      {"not for us", ComMessage_Type_Request, ComMessage_Type_Response, true, p, x, id, None(), None(), false},
      {"from another peer", ComMessage_Type_Request, ComMessage_Type_Response, true, x, s, id, None(), None(), false},
      {"broadcast takes any peer", ComMessage_Type_Request, ComMessage_Type_Response, false, x, s, id, None(), None(),
       true},
      {"segment ids equal", ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse, true, p, s, id, seg, seg,
       true},
      {"segment ids differ", ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse, true, p, s, id, seg,
       UI16(4), false},
      {"segment ids NONE", ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse, true, p, s, id, None(),
       None(), false},
      {"confirm segment", ComMessage_Type_SegmentResponse, ComMessage_Type_ConfirmSegmentResponse, true, p, s, id, seg,
       seg, true},
  };
  for (const Case& c : cases) {
    LinkedList queue{};
    ComMessage q;
    ComMessage_Initialize(&q, c.queued, 0);
    q.id = id;
    q.src = s;
    if (c.queuedHasDst) q.dst = p;
    q.segment.id = c.queuedSegment;
    LinkedList_AddLast(&queue, &q);
    ComMessage r;
    ComMessage_Initialize(&r, c.reply, 0);
    r.src = c.replySrc;
    r.dst = c.replyDst;
    r.id = c.replyId;
    r.segment.id = c.replySegment;
    ComMessage* found = nullptr;
    EXPECT_EQ(wComTransport_GetRequestMessage(&queue, &r, &found), c.match ? 0 : 1) << c.name;
    EXPECT_EQ(found, c.match ? &q : nullptr) << c.name;
    LinkedList_Dispose(&queue);
  }
  // In queue order: the first of two that match.
  ComMessage* first = Queue(ComMessage_Type_Request, 5000, 0);
  ComMessage* second = Queue(ComMessage_Type_Request, 5000, 0);
  // Both messages now fit the reply, and only their place in the queue can decide.
  second->id = first->id;
  ComMessage r;
  ComMessage_Initialize(&r, ComMessage_Type_Response, 0);
  r.id = first->id;
  r.src = peer;
  r.dst = self;
  ComMessage* found = nullptr;
  EXPECT_EQ(wComTransport_GetRequestMessage(&t.queue, &r, &found), 0);
  EXPECT_EQ(found, first);
}

TEST_F(TransportFixture, SendingTakesTheFirstLiveEnqueuedMessage) {
  ComMessage* init = nullptr;
  wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &init);  // still being filled
  ComMessage* expired = Queue(ComMessage_Type_UnAck, 100, 0);
  // The age now equals the timeout of 100 ms, and reaching it is enough to keep the message from
  // being sent.
  clock.Advance(100);
  ComMessage* req = Queue(ComMessage_Type_Request, 3000, 0, false, {1, 2, 3});
  ComMessage* unack = Queue(ComMessage_Type_UnAck, 3000, 0);
  Pulled p;
  ASSERT_TRUE(Pull(&p));
  EXPECT_EQ(IdOf(&p.m), IdOf(req));
  EXPECT_EQ(p.body, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.m.timeout, 3000u);
  EXPECT_EQ(Str(p.m.dst), Str(peer));
  EXPECT_EQ(req->state, ComMessage_State_WAITING);
  ASSERT_TRUE(Pull(&p));
  EXPECT_EQ(IdOf(&p.m), IdOf(unack));
  EXPECT_EQ(unack->state, ComMessage_State_REMOVE);  // no reply, no repetitions
  EXPECT_FALSE(Pull());
  // A pull passes over a message past its timeout but leaves its state alone; raising TIMEOUT is
  // left to Work.
  EXPECT_EQ(expired->state, ComMessage_State_ENQUEUED);
  EXPECT_EQ(init->state, ComMessage_State_INIT);
  EXPECT_EQ(events.Of(IdOf(req)), (std::vector<uint32_t>{SENT}));
}

// A message too large for the layer below is failed (ERROR, REMOVED), never
// reported as sent; the next message goes instead.
TEST_F(TransportFixture, AMessageTooLargeForBelowIsFailedNotSent) {
  wComLink link{};
  Link_Attach(&link, ChannelOps{});
  wComNetwork net{};
  CaptureStdout q;
  wComNetwork_Initialize(&net);
  // The question for the largest size runs down the chain: the transport asks the network, the
  // network asks the link.
  net.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
  t.m_FuncIn = {nullptr, &net, wComNetwork_GetMaxSize};
  // A body of 490 bytes is over what this chain allows, 10 bytes are within it. The id is kept, as
  // the message is gone when its events are read.
  const uint16_t big = IdOf(Queue(ComMessage_Type_Request, 3000, 0, false, Bytes(490, 7)));
  ComMessage* fits = Queue(ComMessage_Type_Request, 3000, 0, false, Bytes(10, 7));
  Pulled p;
  // A single pull fails the large message and goes on to the next, so the large one does not block
  // the queue.
  ASSERT_TRUE(Pull(&p));
  const std::string log = q.Take();
  EXPECT_EQ(IdOf(&p.m), IdOf(fits));
  EXPECT_NE(log.find("exceeds"), std::string::npos);
  Work();
  Work();
  EXPECT_EQ(events.Of(big), (std::vector<uint32_t>{ERROR_, REMOVED}));
}

// Checking a queued message against the room below must not change what goes
// on the wire: a confirmation carries the reply's sequence as it came, here none.
TEST_F(TransportFixture, TheSizeCheckLeavesTheHeaderAsQueued) {
  wComLink link{};
  Link_Attach(&link, ChannelOps{});
  wComNetwork net{};
  {
    CaptureStdout q;
    wComNetwork_Initialize(&net);
  }
  net.serviceState = wComNetwork_Service_Idle;
  net.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
  // The network pulls from the transport here, so its NextMessage returns the confirmation with
  // the network header in front.
  net.m_FuncOut = {nullptr, &t, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
  t.m_FuncIn = {nullptr, &net, wComNetwork_GetMaxSize};
  ComMessage* m = Queue(ComMessage_Type_Request, 4000, 0);
  Pull();
  // ReplyTo leaves the sequence unset, and the confirmation copies it from the reply, so it must
  // stay NONE all the way.
  ComMessage reply = ReplyTo(ComMessage_Type_Response, m);
  ASSERT_EQ(wComTransport_MessageReceived(&t, &reply, Now()), wComTransport_Rx_Taken);
  ASSERT_NE(Find(ComMessage_Type_ConfirmResponse), nullptr);

  uint8_t area[wComNetwork_PacketMax];
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&out, area, sizeof area, 0);
  ASSERT_EQ(wComNetwork_NextMessage(&net, &out, Now()), 1);
  ComMessage wire;
  ComMessage_Initialize(&wire, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&wire, area, out.buffer.m_DataSize, out.buffer.m_DataSize);
  ASSERT_EQ(wComNetwork_ParseHeader(&wire), 0);
  EXPECT_EQ(wire.type, ComMessage_Type_ConfirmResponse);
  EXPECT_EQ(Str(wire.sequence), "NONE()");
  // The queued message is checked as well as the wire, since a size check that filled in a
  // sequence would leave it here.
  EXPECT_EQ(Find(ComMessage_Type_ConfirmResponse)->sequence.type, ComValue_Type_NONE);
}

TEST_F(TransportFixture, RequestWithFourRetriesGoesOutFourTimesThenTimesOut) {
  // The timeout is divided by the retries: 4000 / 4 gives a send every 1000 ms. The first send
  // counts as one of the four, so the last is at 3000 and the timeout at 4000.
  ComMessage* m = Queue(ComMessage_Type_Request, 4000, 4);
  const uint16_t id = IdOf(m);
  const uint64_t start = Now();
  std::vector<uint64_t> sent;
  for (int step = 0; step < 500; step++) {
    // Work comes before the pull, so a repetition that falls due in this turn also goes out in it;
    // the other order would shift it to the next turn, 10 ms later.
    Work();
    for (uint16_t got : PullAll()) {
      if (got == id) sent.push_back(Now() - start);
    }
    clock.Advance(10);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{0, 1000, 2000, 3000}));
  EXPECT_EQ(events.Of(id), (std::vector<uint32_t>{SENT, RESENT, RESENT, RESENT, TIMEOUT, REMOVED}));
  EXPECT_EQ(events.TimesOf(id, TIMEOUT), (std::vector<uint64_t>{start + 4000}));
}

TEST_F(TransportFixture, UnAckRepetitionsEndWithDone) {
  // 1000 / 2 puts the repetition at 500 ms. After the last one DONE is raised, since no reply is
  // expected; with 0 retries the message goes straight from SENT to REMOVED.
  ComMessage* twice = Queue(ComMessage_Type_UnAck, 1000, 2);
  ComMessage* once = Queue(ComMessage_Type_UnAck, 1000, 0);
  const uint16_t a = IdOf(twice), b = IdOf(once);
  const uint64_t start = Now();
  std::vector<uint64_t> sentA, sentB;
  for (int step = 0; step < 200; step++) {
    Work();
    for (uint16_t got : PullAll()) (got == a ? sentA : sentB).push_back(Now() - start);
    clock.Advance(10);
  }
  EXPECT_EQ(sentA, (std::vector<uint64_t>{0, 500}));
  EXPECT_EQ(events.Of(a), (std::vector<uint32_t>{SENT, RESENT, DONE, REMOVED}));
  EXPECT_EQ(sentB, (std::vector<uint64_t>{0}));
  EXPECT_EQ(events.Of(b), (std::vector<uint32_t>{SENT, REMOVED}));
}

TEST_F(TransportFixture, UnAckWithRepetitionsLeftTimesOut) {
  ComMessage* m = Queue(ComMessage_Type_UnAck, 1000, 4);
  const uint16_t id = IdOf(m);
  // A nextRetry of 0 means no repetition is planned. The message then reaches its timeout with
  // repetitions left and ends with TIMEOUT instead of DONE.
  m->nextRetry = 0;  // its repetitions never came due
  Pull();
  clock.Advance(1000);
  Work();
  Work();
  EXPECT_EQ(events.Of(id), (std::vector<uint32_t>{SENT, TIMEOUT, REMOVED}));
}

TEST_F(TransportFixture, ARepetitionMovesToTheEndOfTheQueue) {
  // 2000 / 2 makes a's repetition due at 1000 ms. b enters the queue at 500 ms, behind a, yet goes
  // out first because the repetition moves a behind it.
  ComMessage* a = Queue(ComMessage_Type_Request, 2000, 2);
  EXPECT_EQ(PullAll(), (std::vector<uint16_t>{IdOf(a)}));
  clock.Advance(500);
  ComMessage* b = Queue(ComMessage_Type_UnAck, 2000, 0);
  clock.Advance(500);  // a's repetition is due now
  Work();
  // The tail can be null when the list holds a single entry, so the head is the fallback.
  EXPECT_EQ(t.queue.tail != nullptr ? t.queue.tail->data : t.queue.head->data, a);
  EXPECT_EQ(PullAll(), (std::vector<uint16_t>{IdOf(b), IdOf(a)}));
}

TEST_F(TransportFixture, CallbackResultsDecideWhatBecomesOfTheRequest) {
  struct Case {
    int result;
    bool broadcast;
    uint32_t state;
    uint64_t nextRetry;  // 1: unchanged
  };
  // For an addressed request 2 and 3 keep it waiting, 3 also stops its repetitions by setting
  // nextRetry to 0, and the other results tried settle it. A broadcast is settled only by 1, and 3
  // leaves its repetitions alone.
  const Case cases[] = {
      {0, false, ComMessage_State_REMOVE, 1},  {1, false, ComMessage_State_REMOVE, 1},
      {2, false, ComMessage_State_WAITING, 1}, {3, false, ComMessage_State_WAITING, 0},
      {7, false, ComMessage_State_REMOVE, 1},  {0, true, ComMessage_State_WAITING, 1},
      {1, true, ComMessage_State_REMOVE, 1},   {2, true, ComMessage_State_WAITING, 1},
      {3, true, ComMessage_State_WAITING, 1},
  };
  for (const Case& c : cases) {
    events.answer[RESPONSE] = c.result;
    ComMessage* m = Queue(ComMessage_Type_Request, 4000, 4, c.broadcast);
    Pull();
    const uint64_t retry = m->nextRetry;
    EXPECT_EQ(Receive(ComMessage_Type_Response, m->id), 1);
    EXPECT_EQ(m->state, c.state) << c.result << (c.broadcast ? " broadcast" : "");
    EXPECT_EQ(m->nextRetry, c.nextRetry == 1 ? retry : 0) << c.result;
    // Empties the queue for the next case: the request is marked for removal in case it still
    // waits, and its confirmation has to be pulled before Work can remove it.
    m->state = ComMessage_State_REMOVE;
    Work();
    Work();  // the confirmations go as well
    while (Pull()) {
    }
    Work();
  }
}

TEST_F(TransportFixture, WcomRepliesAreConfirmed) {
  struct Case {
    uint32_t request;
    uint32_t reply;
    uint32_t confirm;
  };
  const Case cases[] = {
      {ComMessage_Type_ServiceRequest, ComMessage_Type_ServiceResponse, ComMessage_Type_ConfirmServiceResponse},
      {ComMessage_Type_Request, ComMessage_Type_Response, ComMessage_Type_ConfirmResponse},
  };
  for (const Case& c : cases) {
    ComMessage* m = Queue(c.request, 4000, 0);
    Pull();
    ASSERT_EQ(Receive(c.reply, m->id), 1);
    ComMessage* conf = Find(c.confirm);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->state, ComMessage_State_ENQUEUED);
    EXPECT_EQ(Str(conf->id), Str(m->id));
    // The confirmation goes back to the replying peer, so src and dst are swapped. Sequence,
    // function and channel come from the reply; the method is left out.
    EXPECT_EQ(Str(conf->src), Str(self));
    EXPECT_EQ(Str(conf->dst), Str(peer));
    EXPECT_EQ(Str(conf->sequence), "UI64(77)");
    EXPECT_EQ(Str(conf->function), "STRING(F)");
    EXPECT_EQ(Str(conf->channel), "UI16(3)");
    EXPECT_EQ(conf->method.type, ComValue_Type_NONE);
    // A confirmation is sent once: no retries and a lifetime of 1 s, since nothing confirms it in
    // turn.
    EXPECT_EQ(conf->timeout, 1000u);
    EXPECT_EQ(conf->retries, 0);
    Pulled p;
    ASSERT_TRUE(Pull(&p));
    EXPECT_EQ(p.m.type, c.confirm);
    Work();
    Work();
  }
  // A segment response is confirmed with its segment fields.
  ComMessage* seg = Queue(ComMessage_Type_SegmentRequest, 4000, 0);
  // Without a segment id the response would not match, because NONE is not accepted for a segment
  // pair.
  seg->segment.id = UI16(8);
  Pull();
  ComMessage r = ReplyTo(ComMessage_Type_SegmentResponse, seg);
  r.segment.id = UI16(8);
  r.segment.size = 100;
  r.segment.address = 3;
  ASSERT_EQ(wComTransport_MessageReceived(&t, &r, Now()), wComTransport_Rx_Taken);
  ComMessage* conf = Find(ComMessage_Type_ConfirmSegmentResponse);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(Str(conf->segment.id), "UI16(8)");
  EXPECT_EQ(conf->segment.size, 100u);
  EXPECT_EQ(conf->segment.address, 3u);
}

TEST_F(TransportFixture, RepliesOfOtherProtocolsAreNotConfirmed) {
  ComMessage* m = Queue(ComMessage_Type_Request, 4000, 0);
  Pull();
  // The same reply without the WCOM protocol still settles the request, but queues no
  // confirmation.
  ASSERT_EQ(Receive(ComMessage_Type_Response, m->id, ComMessage_ProtoType_NONE), 1);
  EXPECT_EQ(Find(ComMessage_Type_ConfirmResponse), nullptr);
  EXPECT_EQ(m->state, ComMessage_State_REMOVE);
}

TEST_F(TransportFixture, AFullQueueSkipsTheConfirmation) {
  ComMessage* m = Queue(ComMessage_Type_Request, 4000, 0);
  // The request itself uses up the limit, so the confirmation cannot be queued. The reply still
  // counts and RESPONSE is raised.
  t.queueLimit = 1;
  Pull();
  ASSERT_EQ(Receive(ComMessage_Type_Response, m->id), 1);
  EXPECT_EQ(t.queue.count, 1);
  EXPECT_EQ(events.Of(IdOf(m)), (std::vector<uint32_t>{SENT, RESPONSE}));
}

TEST_F(TransportFixture, ConfirmationsRemoveWhateverTheCallbacksSay) {
  // For a RESPONSE the answer 3 would keep the message waiting; for CONFIRMED it has no such
  // effect.
  events.answer[CONFIRMED] = 3;
  ComMessage* m = Queue(ComMessage_Type_Response, 4000, 4);
  Pull();
  ASSERT_EQ(Receive(ComMessage_Type_ConfirmResponse, m->id), 1);
  EXPECT_EQ(m->state, ComMessage_State_REMOVE);
  EXPECT_EQ(events.Of(IdOf(m)), (std::vector<uint32_t>{SENT, CONFIRMED}));
  EXPECT_EQ(Find(ComMessage_Type_ConfirmResponse), nullptr);  // confirmations are not confirmed
  ComMessage* segmented = Queue(ComMessage_Type_Response, 4000, 0);
  Pull();
  // A message in state SEGMENTED takes the confirmation too, but keeps its state.
  segmented->state = ComMessage_State_SEGMENTED;
  ASSERT_EQ(Receive(ComMessage_Type_ConfirmResponse, segmented->id), 1);
  EXPECT_EQ(segmented->state, ComMessage_State_SEGMENTED);
}

TEST_F(TransportFixture, RepliesNobodyWaitsForAreIgnored) {
  EXPECT_EQ(Receive(ComMessage_Type_Response, UI16(99)), 0);
  ComMessage* m = Queue(ComMessage_Type_Request, 4000, 0);
  // Saved now, because m must not be read once Work has removed it.
  const uint16_t id = IdOf(m);
  Pull();
  ASSERT_EQ(Receive(ComMessage_Type_Response, m->id), 1);
  Work();
  Work();  // gone
  const int before = t.queue.count;
  EXPECT_EQ(Receive(ComMessage_Type_Response, UI16(id)), 0);
  EXPECT_EQ(t.queue.count, before);  // and not confirmed again
  // One marked for removal does not answer either.
  ComMessage* n = Queue(ComMessage_Type_Request, 4000, 0);
  Pull();
  n->state = ComMessage_State_REMOVE;
  EXPECT_EQ(Receive(ComMessage_Type_Response, n->id), 0);
}

TEST_F(TransportFixture, ABroadcastCollectsRepliesUntilItsTimeout) {
  ComMessage* m = Queue(ComMessage_Type_Request, 3000, 0, true);
  const uint16_t id = IdOf(m);
  Pull();
  for (uint32_t from = 10; from < 15; from++) {
    const ComValue who = UI32(from);
    EXPECT_EQ(Receive(ComMessage_Type_Response, m->id, ComMessage_ProtoType_WCOM, &who), 1);
    // Replies arrive at 0, 100, 200, 300 and 400 ms, from five different peers. The clock then
    // stands at 500, and the 2500 below bring it exactly to the timeout of 3000.
    clock.Advance(100);
    Work();
  }
  clock.Advance(2500);
  Work();
  Work();
  EXPECT_EQ(events.Of(id),
            (std::vector<uint32_t>{SENT, RESPONSE, RESPONSE, RESPONSE, RESPONSE, RESPONSE, TIMEOUT, REMOVED}));
}

TEST_F(TransportFixture, AcksThatWereTakenAreConfirmed) {
  int taken = 1;
  // The handler returns what taken holds at the time, so the test changes the device's answer
  // without setting the handler again.
  device->m_FuncOut.user = &taken;
  device->m_FuncOut.received = [](void* u, ComMessage*, uint64_t) { return *static_cast<int*>(u); };
  // The protocol is NONE here: an Ack that was taken is confirmed all the same, unlike the replies
  // above.
  ASSERT_EQ(Receive(ComMessage_Type_Ack, UI16(5), ComMessage_ProtoType_NONE), 1);
  ComMessage* c = Find(ComMessage_Type_ConfirmAck);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Str(c->id), "UI16(5)");
  EXPECT_EQ(Str(c->dst), Str(peer));
  EXPECT_EQ(Str(c->src), Str(self));
  EXPECT_EQ(c->segment.id.type, ComValue_Type_NONE);
  EXPECT_EQ(c->method.type, ComValue_Type_NONE);
  EXPECT_EQ(c->timeout, 1000u);
  // Find does not look at the state, so this confirmation has to leave the queue before the next
  // check for none.
  c->state = ComMessage_State_REMOVE;
  Work();
  // Not taken: -3, no confirmation.
  taken = 0;
  EXPECT_EQ(Receive(ComMessage_Type_Ack, UI16(6)), -3);
  EXPECT_EQ(Find(ComMessage_Type_ConfirmAck), nullptr);
  // Taken, but the confirmation does not fit: -3.
  taken = 1;
  // The device takes the Ack, but with no room for the confirmation the caller is told -3, just as
  // if nobody had taken it.
  t.queueLimit = 0;
  EXPECT_EQ(Receive(ComMessage_Type_Ack, UI16(7)), -3);
}

TEST_F(TransportFixture, DispatchFollowsNetworkAndAddresses) {
  // Devices: our own (id 1, any network), one on network "A" (id 3), one with
  // no id on network "B".
  wComDevice* onA = nullptr;
  wComDevice* onB = nullptr;
  const ComValue idA = UI32(3), netA = Text("A"), netB = Text("B");
  CaptureStdout q;
  wComTransport_CreateDevice(&t, &idA, &netA, &onA);
  wComTransport_CreateDevice(&t, nullptr, &netB, &onB);
  q.Take();
  // Cleared after the creation so that the device surely has no id: it hears broadcasts, but no
  // message addressed to an id.
  onB->deviceId = None();
  std::vector<std::string> names;
  struct Tag {
    std::vector<std::string>* names;
    std::string name;
    // Returning 1 does not end the dispatch; a broadcast goes on to the other devices it fits.
    static int Received(void* u, ComMessage*, uint64_t) {
      auto* tag = static_cast<Tag*>(u);
      tag->names->push_back(tag->name);
      return 1;
    }
  };
  Tag t1{&names, "own"}, t2{&names, "A"}, t3{&names, "B"};
  device->m_FuncOut = {nullptr, &t1, nullptr, Tag::Received, nullptr};
  onA->m_FuncOut = {nullptr, &t2, nullptr, Tag::Received, nullptr};
  onB->m_FuncOut = {nullptr, &t3, nullptr, Tag::Received, nullptr};

  struct Case {
    const char* name;
    ComValue network, src, dst;
    std::vector<std::string> expect;
  };
  // A network of NONE on either side fits any network, otherwise they must be equal. A dst must be
  // the device's id, and NONE addresses all. A device does not get a message that carries its own
  // id as src.
  const std::vector<Case> cases = {
      {"broadcast without network", None(), UI32(2), None(), {"own", "A", "B"}},
      {"broadcast on A", netA, UI32(2), None(), {"own", "A"}},
      {"to device 3", None(), UI32(2), UI32(3), {"A"}},
      {"to device 3 on B", netB, UI32(2), UI32(3), {}},
      {"from ourselves", None(), UI32(1), None(), {"A", "B"}},
      {"to nobody", None(), UI32(2), UI32(8), {}},
  };
  for (const Case& c : cases) {
    names.clear();
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
    m.network = c.network;
    m.src = c.src;
    m.dst = c.dst;
    const int r = wComTransport_MessageReceived(&t, &m, Now());
    EXPECT_EQ(names, c.expect) << c.name;
    EXPECT_EQ(r, c.expect.empty() ? -3 : 1) << c.name;
  }
  // Disposing devices are skipped.
  onA->state = wComDevice_State_Dispose;
  names.clear();
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
  wComTransport_MessageReceived(&t, &m, Now());
  EXPECT_EQ(names, (std::vector<std::string>{"own", "B"}));
}

TEST_F(TransportFixture, EveryDeviceReadsTheWholeBody) {
  wComDevice* second = nullptr;
  const ComValue id2 = UI32(5);
  CaptureStdout q;
  wComTransport_CreateDevice(&t, &id2, nullptr, &second);
  q.Take();
  std::vector<Bytes> bodies;
  auto reader = [](void* u, ComMessage* m, uint64_t) {
    auto* b = static_cast<std::vector<Bytes>*>(u);
    // Reads everything that is left and takes nothing (0), so the transport must rewind the body
    // before it asks the next device.
    Bytes all(m->buffer.m_BytesLeft);
    Buffer_ReadBytes(&m->buffer, all.data(), m->buffer.m_BytesLeft);  // consumes the body
    b->push_back(all);
    return 0;
  };
  device->m_FuncOut = {nullptr, &bodies, nullptr, reader, nullptr};
  second->m_FuncOut = {nullptr, &bodies, nullptr, reader, nullptr};
  int fallback = 0;
  t.m_FuncOut.user = &fallback;
  t.m_FuncOut.received = [](void* u, ComMessage* m, uint64_t) {
    ++*static_cast<int*>(u);
    // Takes the message only with all 3 bytes unread, so the result Taken also proves that the
    // body was rewound for this last reader.
    return m->buffer.m_BytesLeft == 3 ? 1 : 0;
  };
  Bytes body = {1, 2, 3};
  ComMessage m;  // a broadcast: both devices are addressed
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
  m.src = peer;
  ComMessage_SetBody(&m, body.data(), 3, 3);
  EXPECT_EQ(wComTransport_MessageReceived(&t, &m, Now()), wComTransport_Rx_Taken);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], body);
  EXPECT_EQ(bodies[1], body);
  EXPECT_EQ(fallback, 1);  // nobody took it: the transport's own received did, with the whole body
}

TEST_F(TransportFixture, UtcServiceMessagesAreCaptured) {
  auto send = [&](const ComValue& network, const char* method, Bytes body) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Service, 0);
    m.network = network;
    ComMessage_SetMethodString(&m, method);
    ComMessage_SetBody(&m, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    wComTransport_MessageReceived(&t, &m, Now());
  };
  // The first byte must be 1 and eight bytes must follow, read as a number with the highest byte
  // first.
  send(None(), "UTC", {1, 0, 0, 1, 0x8B, 0xCF, 0xE5, 0x68, 0x00});
  EXPECT_EQ(t.utcTime, 0x0000018BCFE56800ULL);
  // Each of these breaks one condition: first byte 2, one byte too short, a network set, another
  // method. Their values differ from the stored one, so a wrongly accepted message would show.
  send(None(), "UTC", {2, 0, 0, 0, 0, 0, 0, 0, 1});
  send(None(), "UTC", {1, 0, 0, 0, 0, 0, 0, 1});
  send(Text("N"), "UTC", {1, 0, 0, 0, 0, 0, 0, 0, 2});
  send(None(), "UTX", {1, 0, 0, 0, 0, 0, 0, 0, 3});
  EXPECT_EQ(t.utcTime, 0x0000018BCFE56800ULL);
}

TEST_F(TransportFixture, DevicesAndSessionsTakeTurns) {
  // Two devices, each with two sessions; everyone always has a message.
  wComDevice* d2 = nullptr;
  const ComValue id2 = UI32(5);
  CaptureStdout q;
  // The second device is on a network whose value is that of peer, which is why b1 is checked
  // against peer further down.
  wComTransport_CreateDevice(&t, &id2, &peer, &d2);
  q.Take();
  wComSession* s[4];
  const ComValue fn[4] = {Text("a1"), Text("a2"), Text("b1"), Text("b2")};
  const ComValue remote = UI32(44);
  s[0] = AddSession(device, fn[0], UI16(0), &remote);
  s[1] = AddSession(device, fn[1], UI16(1));
  s[2] = AddSession(d2, fn[2], UI16(2));
  s[3] = AddSession(d2, fn[3], UI16(3));
  struct Tag {
    const char* name;
    static int Next(void* u, ComMessage* m, uint64_t) {
      ComValue_SetString(&m->method, static_cast<Tag*>(u)->name, 0);
      ComValue_SetUI8(&m->function, 99);  // sessions' own addressing replaces these
      ComValue_SetUI8(&m->src, 99);
      return 1;
    }
  };
  Tag tags[6] = {{"a1"}, {"a2"}, {"b1"}, {"b2"}, {"own1"}, {"own2"}};
  for (int i = 0; i < 4; i++) s[i]->m_FuncOut = {nullptr, &tags[i], Tag::Next, nullptr, nullptr};
  device->m_FuncOut = {nullptr, &tags[4], Tag::Next, nullptr, nullptr};
  d2->m_FuncOut = {nullptr, &tags[5], Tag::Next, nullptr, nullptr};

  std::vector<std::string> order;
  Pulled p;
  // An empty pull marks the end of each round over the devices. In a round each device gives one
  // message and moves on from itself to its first session, its second and back to itself: own1,
  // a1, a2, own1.
  for (int i = 0; i < 13; i++) {
    if (!Pull(&p)) {
      order.push_back("-");
      continue;
    }
    const std::string name = reinterpret_cast<const char*>(p.m.method.value);
    order.push_back(name);
    if (name == "a1") {
      EXPECT_EQ(Str(p.m.function), "STRING(a1)");
      EXPECT_EQ(Str(p.m.channel), "UI16(0)");
      EXPECT_EQ(Str(p.m.dst), Str(remote));
      EXPECT_EQ(Str(p.m.src), Str(self));
    }
    if (name == "b1") {
      EXPECT_EQ(Str(p.m.network), Str(peer));
      EXPECT_EQ(Str(p.m.src), "UI32(5)");
      EXPECT_EQ(p.m.dst.type, ComValue_Type_NONE);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"-", "own1", "own2", "-", "a1", "b1", "-", "a2", "b2", "-", "own1", "own2",
                                             "-"}));
  // A session with nothing to send is passed over.
  s[2]->m_FuncOut.next = [](void*, ComMessage*, uint64_t) { return 0; };
  // The next round would begin a1, b1. As b1 has nothing, d2 gives b2 in the same pull, and so its
  // own message comes a round earlier.
  order.clear();
  for (int i = 0; i < 6; i++) order.push_back(Pull(&p) ? reinterpret_cast<const char*>(p.m.method.value) : "-");
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2", "-", "a2", "own2", "-"}));
}

TEST_F(TransportFixture, QueuedMessagesGoBeforeDevices) {
  device->m_FuncOut.next = [](void*, ComMessage* m, uint64_t) {
    m->type = ComMessage_Type_Service;
    return 1;
  };
  Pull();  // the cursor onto the first device
  ComMessage* m = Queue(ComMessage_Type_UnAck, 1000, 0);
  Pulled p;
  ASSERT_TRUE(Pull(&p));
  EXPECT_EQ(IdOf(&p.m), IdOf(m));
  ASSERT_TRUE(Pull(&p));
  EXPECT_EQ(p.m.type, ComMessage_Type_Service);
}

// A filler may give the message memory of its own, as the link and network
// layers allow; the transport copies what it holds and frees it, also when the
// filler then has nothing to send (the sanitizer build reports a leak).
TEST_F(TransportFixture, MemoryAFillerGivesTheMessageIsFreed) {
  wComSession& quiet = *AddSession(device, Text("q"), UI8(0));
  wComSession& talker = *AddSession(device, Text("t"), UI8(0));
  // Swaps the buffer it was given for one it allocates and fills, whatever it then reports;
  // produce only sets the result.
  auto ownMemory = [](ComMessage* m, bool produce) {
    Buffer_Dispose(&m->buffer);
    Buffer_Allocate(&m->buffer, -1);
    const Bytes body(300, 0x5A);
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    return produce ? 1 : 0;
  };
  // The handlers are plain functions and cannot capture, so they reach the lambda through a static
  // pointer, set anew on each run.
  static decltype(ownMemory)* fill = nullptr;
  fill = &ownMemory;
  quiet.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) { return (*fill)(m, false); };
  talker.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) { return (*fill)(m, true); };
  device->m_FuncOut.next = [](void*, ComMessage* m, uint64_t) { return (*fill)(m, false); };
  Pulled p;
  int produced = 0;
  for (int i = 0; i < 8; i++) {
    if (!Pull(&p)) continue;
    produced++;
    EXPECT_EQ(p.body, Bytes(300, 0x5A));
    EXPECT_EQ(Str(p.m.function), "STRING(t)");
  }
  EXPECT_EQ(produced, 2);
  t.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) { return (*fill)(m, true); };
  // Back to the start of a round, with a filler now set on the transport itself.
  t.deviceCursor = nullptr;
  ASSERT_TRUE(Pull(&p));
  EXPECT_EQ(p.body, Bytes(300, 0x5A));
}

// Seen through the keep-alives: a session sends one on the first step after its
// keep-alive time was cleared, so clearing it on every 10 ms turn shows each step.
TEST_F(TransportFixture, SessionsAreSteppedEvery100ms) {
  wComSession* s1 = AddSession(device, Text("x"), UI8(0));
  wComSession* s2 = AddSession(device, Text("y"), UI8(0));
  int steps = 0;
  for (int i = 0; i < 100; i++) {  // 1 s in 10 ms steps
    // Zero makes the keep-alive due on the next step. 1 s holds ten steps of 100 ms, with two
    // sessions each: 20.
    s1->nextKeepAlive = s2->nextKeepAlive = 0;
    Work();
    steps += static_cast<int>(KeepAlives().size());
    clock.Advance(10);
  }
  EXPECT_EQ(steps, 20);
}

// A device whose disposal is asked for during its own step is cleaned up,
// unlinked and freed at once; the devices after it wait for the next step.
// The device's segment sender asks for it when it announces its transfer.
TEST_F(TransportFixture, ADeviceRemovedDuringAStep) {
  wComDevice* d2 = nullptr;
  wComDevice* d3 = nullptr;
  const ComValue id2 = UI32(5), id3 = UI32(6);
  CaptureStdout q;
  wComTransport_CreateDevice(&t, &id2, nullptr, &d2);
  wComTransport_CreateDevice(&t, &id3, nullptr, &d3);
  q.Take();
  wComSession* s1 = AddSession(device, Text("1"), UI8(0));
  wComSession* s2 = AddSession(d2, Text("2"), UI8(0));
  wComSession* s3 = AddSession(d3, Text("3"), UI8(0));
  auto clear = [&] { s1->nextKeepAlive = s2->nextKeepAlive = s3->nextKeepAlive = 0; };

  ComMessage* big = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, -1, &big), wComTransport_Create_OK);
  big->dst = peer;
  const Bytes body(600, 7);  // over the 488-byte limit without getMaxSize: segmented
  Buffer_AddBuffer(&big->buffer, body.data(), static_cast<uint32_t>(body.size()));
  struct Trigger {
    wComDevice* device;
    std::vector<uint32_t> events;
    static int Callback(void* u, uint32_t event, ComMessage*, ComMessage*, uint64_t) {
      auto* tr = static_cast<Trigger*>(u);
      tr->events.push_back(event);
      // Runs inside d2's own step, so the device is marked for disposal while the transport is
      // working on it.
      if (event == ComMessage_Event_SEGMENTED) tr->device->state = wComDevice_State_Dispose;
      return 0;
    }
  } trigger{d2, {}};
  ComMessage_AddCallback(big, &trigger, Trigger::Callback);
  ASSERT_EQ(wComDevice_SendMessage(d2, big, 1000, 0), wComDevice_Send_Queued);
  ASSERT_EQ(big->state, ComMessage_State_SEGMENTED);

  // Put the round-robin cursor on the device that goes away.
  t.deviceCursor = t.devices.head->next;
  clear();
  Work();
  // Session 3 is missing: the step ends with the removal of d2, and d3 has its turn 100 ms later.
  EXPECT_EQ(KeepAlives(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(t.devices.count, 2);
  EXPECT_EQ(s2->device, nullptr);  // detached by the clean-up
  ASSERT_NE(t.deviceCursor, nullptr);
  // The cursor stood on d2's node; the removal has to move it on, or it would point at freed
  // memory.
  EXPECT_EQ(t.deviceCursor->data, d3);
  clock.Advance(100);
  clear();
  Work();
  EXPECT_EQ(KeepAlives(), (std::vector<std::string>{"1", "3"}));
  // Marked beforehand: removed when its turn comes, before anything of it runs.
  d3->state = wComDevice_State_Dispose;
  clock.Advance(100);
  clear();
  Work();
  EXPECT_EQ(KeepAlives(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(t.devices.count, 1);
  EXPECT_EQ(s3->device, nullptr);
  // The dropped transfer's message was handed back failed and removed.
  EXPECT_EQ(trigger.events, (std::vector<uint32_t>{ComMessage_Event_SEGMENTED, ERROR_, REMOVED}));
}

// Whatever becomes of a message, it ends with exactly one REMOVED and no event after it.
TEST_F(TransportFixture, EveryMessageEndsWithExactlyOneRemoved) {
  std::vector<ComMessage*> all;
  all.push_back(Queue(ComMessage_Type_Request, 2000, 2));    // answered
  all.push_back(Queue(ComMessage_Type_Request, 2000, 4));    // times out
  all.push_back(Queue(ComMessage_Type_UnAck, 1000, 2));      // done
  all.push_back(Queue(ComMessage_Type_UnAck, 1000, 0));      // sent once
  all.push_back(Queue(ComMessage_Type_Ack, 3000, 0, true));  // broadcast, times out
  all.push_back(Queue(ComMessage_Type_Response, 3000, 0));   // confirmed
  all.push_back(Queue(ComMessage_Type_Request, 3000, 0));    // given up by its creator
  all.push_back(Queue(ComMessage_Type_Request, 3000, 0));    // fails
  std::vector<uint16_t> ids;
  // Taken before any Work, since the pointers are no longer good for reading once the messages are
  // removed.
  for (ComMessage* m : all) ids.push_back(IdOf(m));
  // 4 s in steps of 10 ms, longer than the longest timeout of 3 s.
  for (int step = 0; step < 400; step++) {
    Work();
    PullAll();
    if (step == 5) {
      Receive(ComMessage_Type_Response, UI16(ids[0]));
      Receive(ComMessage_Type_ConfirmResponse, UI16(ids[5]));
      for (ComMessage* m : {all[6], all[7]}) {
        // Changes the state by hand, as a creator would to give the message up or fail it; Queued
        // guards against a message already removed.
        if (Queued(m)) m->state = m == all[6] ? ComMessage_State_REMOVE : ComMessage_State_ERROR;
      }
    }
    clock.Advance(10);
  }
  EXPECT_EQ(t.queue.count, 0);
  for (uint16_t id : ids) {
    const std::vector<uint32_t> seen = events.Of(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), REMOVED), 1) << "message " << id;
    EXPECT_EQ(seen.back(), REMOVED) << "message " << id;
  }
  EXPECT_EQ(events.Of(ids[7]).size(), 3u);  // SENT, ERROR, REMOVED
}

TEST_F(TransportFixture, DisposeFreesEverythingWithoutEvents) {
  Queue(ComMessage_Type_Request, 2000, 2, false, Bytes(100, 1));
  Queue(ComMessage_Type_UnAck, 1000, 0);
  CaptureStdout q;
  wComTransport_Dispose(&t);
  const std::string log = q.Take();
  EXPECT_NE(log.find("wComTransport_Dispose: "), std::string::npos);
  // Messages freed by the disposal report nothing, not even REMOVED.
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(t.queue.count, 0);
  EXPECT_EQ(t.devices.count, 0);
  CaptureStdout again;
  wComTransport_Initialize(&t);  // for TearDown
  again.Take();
}
