// The device on hand-made messages: its services, the dispatch to sessions,
// JSON requests and their answers, sending plain or segmented, and clean-up.

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>

#include "DeviceFixture.h"
#include "core/foundation/JSON.h"

namespace {

// Feeds hand-made messages to a device and compares the exact bytes, states and log lines that
// come back. DeviceTest installs a known configuration, with this function as its text lookup, and
// sends service requests from a chosen peer. JSONTest builds on it with a session "Logics" on
// channel 0, whose callbacks record the JSON they get or count plain messages. Answers are
// collected by message type and are taken out by the reading, so each check sees only what came
// since the last one.
const char* Configured(const char* key) {
  if (strcmp(key, "name") == 0) return "ZED01";
  if (strcmp(key, "area") == 0) return "Plant room";
  return nullptr;
}

struct DeviceTest : DeviceFixture {
  void SetUp() override {
    DeviceFixture::SetUp();
    wComDevice_SetConfig(
        {.text = Configured,
         .signPeers = {std::begin(wComDevice_DefaultSignPeers), std::end(wComDevice_DefaultSignPeers)}});
  }
  // The configuration is set without naming a device, so it would outlast this test's device.
  // Putting the defaults back keeps one test's names and peers out of the next.
  void TearDown() override {
    wComDevice_SetConfig(
        {.text = nullptr,
         .signPeers = {std::begin(wComDevice_DefaultSignPeers), std::end(wComDevice_DefaultSignPeers)}});
    DeviceFixture::TearDown();
  }
  // A null from means the usual peer. The result is what Receive returns for the request; the
  // answer itself has to be fetched with Answers.
  int Service(const char* method, Bytes body, const ComValue* from = nullptr) {
    Incoming in(ComMessage_Type_ServiceRequest, from != nullptr ? *from : peer, self, std::move(body));
    ComMessage_SetMethodString(&in.m, method);
    return Receive(&in.m);
  }
};

// The + 1 takes in the terminating NUL, which is part of the text in the device's answers.
Bytes Text0(const char* s) { return Bytes(s, s + strlen(s) + 1); }
void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }
// Encodes a value with the library's own writer, so the expected bytes follow its format. The
// writer takes a non-const pointer, hence the copy, and m_DataSize tells how much of the area was
// filled.
Bytes ValueBytes(const ComValue& v) {
  uint8_t area[160];
  Buffer b{};
  Buffer_SetBorrowed(&b, area, sizeof area, 0);
  ComValue copy = v;
  Buffer_AddComValue(&b, &copy);
  return Bytes(area, area + b.m_DataSize);
}

}  // namespace

TEST_F(DeviceTest, DiscoverListsTheSessionsTheRequesterMayUse) {
  const ComValue other = UuidValue("0c0c0c0c-0000-4000-8000-00000000000c");
  wComSession* open = AddSession(StringValue("Alarms"), UI8Value(0));
  AddSession(StringValue("Private"), UI8Value(1), &other);  // another peer's
  wComSession* ours = AddSession(StringValue("Ours"), UI16Value(2), &peer);
  Bytes entries;
  // Each entry is the 16 id bytes, the function and the channel, in the order the sessions were
  // added. The session tied to the other peer must not show up, while the one tied to the
  // requester must.
  for (wComSession* s : {open, ours}) {
    Append(&entries, Bytes(s->sessionId.bytes, s->sessionId.bytes + 16));
    Append(&entries, ValueBytes(s->function));
    Append(&entries, ValueBytes(s->channel));
  }
  EXPECT_EQ(Service("Discover", {}), -3);  // answered; the request itself goes to no session
  Bytes expect = {1};
  Append(&expect, Bytes(16, 0));
  Append(&expect, Text0("ZED01"));
  Append(&expect, Text0("Plant room"));
  Append(&expect, entries);
  EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), (std::vector<Bytes>{expect}));

  // The older method answers with the name and the entries only: no leading 1, no 16 zero bytes
  // and no area. The two bytes in the request make no difference.
  Service("Discover_old", {9, 9});
  expect = Text0("ZED01");
  Append(&expect, entries);
  EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), (std::vector<Bytes>{expect}));
}

TEST_F(DeviceTest, DiscoverWithoutConfigurationSendsEmptyTexts) {
  // With no lookup function both texts shrink to a lone NUL. No session was added, so the whole
  // answer is 1 + 16 + 2 = 19 bytes.
  wComDevice_SetConfig({.text = nullptr, .signPeers = {}});
  Service("Discover", {});
  Bytes expect = {1};
  Append(&expect, Bytes(16, 0));
  Append(&expect, Bytes{0, 0});
  EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), (std::vector<Bytes>{expect}));
}

// Without a private key an allowed sender gets 255; a sender that is not on
// "sign_peers" gets 253 and a log line, whatever the device holds.
TEST_F(DeviceTest, SignAnswersOnlyTheAllowedPeers) {
  const ComValue keyServer = UuidValue(wComDevice_DefaultSignPeers[0]);
  const ComValue central = UuidValue(wComDevice_DefaultSignPeers[1]);
  struct Case {
    const char* name;
    ComValue from;
    Bytes body;
    std::vector<Bytes> answers;
    bool refusalLogged;
  };
  // A well-formed body is a 1, a length and that many bytes, so {1, 0} is complete with no data at
  // all. {1, 4, 'a', 'b', 'c'} promises four bytes and holds three, and like a wrong first byte or
  // an empty body it gets no answer rather than an error code.
  const std::vector<Case> cases = {
      {"key server", keyServer, {1, 3, 'a', 'b', 'c'}, {{255}}, false},
      {"central", central, {1, 0}, {{255}}, false},
      {"anyone else", peer, {1, 3, 'a', 'b', 'c'}, {{wComDevice_SignRefused}}, true},
      {"short data", keyServer, {1, 4, 'a', 'b', 'c'}, {}, false},
      {"not version 1", keyServer, {2, 1, 'a'}, {}, false},
      {"empty", keyServer, {}, {}, false},
  };
  for (const Case& c : cases) {
    Service("Sign", c.body, &c.from);
    EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), c.answers) << c.name;
    EXPECT_EQ(log.find("not in \"sign_peers\"") != std::string::npos, c.refusalLogged) << c.name;
  }
  // The list is a setting: with the peer on it, the peer is answered.
  wComDevice_SetConfig({.text = Configured, .signPeers = {"0b0b0b0b-0000-4000-8000-00000000000b", "garbage"}});
  Service("Sign", {1, 1, 'x'});
  EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), (std::vector<Bytes>{{255}}));
  Service("Sign", {1, 1, 'x'}, &keyServer);
  EXPECT_EQ(Answers(ComMessage_Type_ServiceResponse), (std::vector<Bytes>{{wComDevice_SignRefused}}));
}

// --- JSON requests -----------------------------------------------------------------------

namespace {

struct Handler {
  int code = 0;
  const char* data = nullptr;  // JSON text of the data to give back, or none
  std::vector<std::string> seen;
  // Records the request as compact text, so tests can compare strings whatever the spacing was.
  // The value stored in *data is a new reference that the handler does not keep, so it is the
  // caller's from then on.
  static int Received(void* u, ComMessage*, json_t* json, json_t** data, uint64_t) {
    auto* h = static_cast<Handler*>(u);
    JanssonText text(json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY));
    h->seen.emplace_back(text.get());
    // JSON_DECODE_ANY is needed for data such as "busy": without it jansson accepts only an object
    // or an array at the top level.
    if (h->data != nullptr) *data = json_loads(h->data, JSON_DECODE_ANY, nullptr);
    return h->code;
  }
};

struct JSONTest : DeviceTest {
  Handler handler;
  int plain = 0;  // messages the session's received got
  wComSession* session = nullptr;
  void SetUp() override {
    DeviceTest::SetUp();
    session = AddSession(StringValue("Logics"), UI8Value(0));
    session->m_FuncOut = {nullptr, this, nullptr,
                          [](void* u, ComMessage*, uint64_t) {
                            static_cast<JSONTest*>(u)->plain++;
                            return 1;
                          },
                          Handler::Received};
    session->m_FuncOut.user = this;
    // Both callbacks of a session share one user pointer, here the test itself, but
    // Handler::Received expects a Handler. This lambda takes its place and passes on the address
    // of the handler member.
    session->m_FuncOut.receivedJSON = [](void* u, ComMessage* m, json_t* j, json_t** d, uint64_t now) {
      return Handler::Received(&static_cast<JSONTest*>(u)->handler, m, j, d, now);
    };
  }
  // Function and channel equal those of the session made in SetUp; that is how the device finds
  // it. Pass another content value to send a body that is not marked as JSON.
  int Send(uint32_t type, Bytes body, uint32_t content = ComMessage_Content_JSON) {
    Incoming in(type, peer, self, std::move(body));
    in.m.function = StringValue("Logics");
    in.m.channel = UI8Value(0);
    in.m.content = content;
    return Receive(&in.m);
  }
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const Bytes& b : Answers(ComMessage_Type_Response)) out.emplace_back(b.begin(), b.end());
    return out;
  }
};

// Appends a NUL that counts towards the length, because replies are compared with their terminator
// included.
std::string Z(const char* s) { return std::string(s) + '\0'; }

}  // namespace

TEST_F(JSONTest, RequestsAreAnsweredWithCodeAndData) {
  struct Case {
    const char* name;
    int code;
    const char* data;
    int taken;
    std::vector<std::string> replies;
  };
  // A request counts as taken when the handler gives a code other than 0 or some data. Code 0
  // without data yields -3 and no reply, code 0 with data is answered with both, and -5 alone
  // becomes {"code":-5} with no data member.
  const std::vector<Case> cases = {
      {"code 0, no data: no answer, not taken", 0, nullptr, -3, {}},
      {"code 0 with data", 0, "{\"x\":[1,2]}", 1, {Z("{\"code\":0,\"data\":{\"x\":[1,2]}}")}},
      {"an error code alone", -5, nullptr, 1, {Z("{\"code\":-5}")}},
      {"code and a text", 3, "\"busy\"", 1, {Z("{\"code\":3,\"data\":\"busy\"}")}},
  };
  for (const Case& c : cases) {
    // A fresh Handler also empties seen, so each case compares only its own request.
    handler = Handler{c.code, c.data, {}};
    plain = 0;
    EXPECT_EQ(Send(ComMessage_Type_Request, Text0("{\"method\":\"GetList\"}")), c.taken) << c.name;
    EXPECT_EQ(handler.seen, (std::vector<std::string>{"{\"method\":\"GetList\"}"})) << c.name;
    EXPECT_EQ(Replies(), c.replies) << c.name;
    // The JSON handler's verdict stands: the session's received is not asked.
    EXPECT_EQ(plain, 0) << c.name;
  }
}

TEST_F(JSONTest, AnAckIsTakenButNotAnswered) {
  // The same non-zero code would bring a Response to a Request. For an Ack it only makes the
  // message count as taken, and the sender gets a single ConfirmAck.
  handler.code = 2;
  EXPECT_EQ(Send(ComMessage_Type_Ack, Text0("{}")), 1);
  EXPECT_EQ(handler.seen.size(), 1u);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(Answers(ComMessage_Type_ConfirmAck).size(), 1u);
}

// The text is read within the body: up to its first NUL, never past its end.
TEST_F(JSONTest, TheBodyIsParsedWithinItsLength) {
  handler.code = 1;
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::string> seen;
  };
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Texts with a NUL inside are built with an explicit length, since the constructor would
  // otherwise stop at the NUL: 7 characters, the NUL and 4 braces make 12.
  const std::vector<Case> cases = {
      {"no NUL at the end", bytes("{\"a\":1}"), {"{\"a\":1}"}},
      {"garbage after the NUL", bytes(std::string("{\"a\":2}\0{{{{", 12)), {"{\"a\":2}"}},
      {"cut short", bytes("{\"a\":"), {}},
      {"NUL first", bytes(std::string("\0{\"a\":3}", 8)), {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    handler.seen.clear();
    // plain is not reset between the cases, so the check uses the difference: 1 when the text
    // could not be read, 0 when the JSON handler took it.
    const int before = plain;
    Send(ComMessage_Type_Request, c.body);
    EXPECT_EQ(handler.seen, c.seen) << c.name;
    EXPECT_EQ(plain - before, c.seen.empty() ? 1 : 0) << c.name;  // unreadable: the session's received gets it
    if (c.seen.empty()) {
      EXPECT_NE(log.find("Failed to read JSON from message!"), std::string::npos) << c.name;
    }
    Replies();
  }
}

TEST_F(JSONTest, ASessionWithARemoteIdHearsOnlyThatPeer) {
  const ComValue other = UuidValue("0c0c0c0c-0000-4000-8000-00000000000c");
  // The message comes from peer while the session is bound to another id, so function and channel
  // match but the sender does not.
  session->remoteId = other;
  handler.code = 1;
  int fallback = 0;
  device->m_FuncOut = {nullptr, &fallback, nullptr,
                       [](void* u, ComMessage*, uint64_t) {
                         ++*static_cast<int*>(u);
                         return 1;
                       },
                       nullptr};
  // The 1 comes from the device's own callback, not from the JSON handler, which would also have
  // led to a reply.
  EXPECT_EQ(Send(ComMessage_Type_Request, Text0("{}")), 1);
  EXPECT_TRUE(handler.seen.empty());
  EXPECT_EQ(fallback, 1);  // fell through to the device's own received
  EXPECT_TRUE(Replies().empty());
}

TEST_F(JSONTest, ServiceMethodsOtherThanKeepAliveAndEncryptReachNoSession) {
  // Function, channel and content all fit the session, so the method alone is what keeps the
  // message away from it.
  Incoming in(ComMessage_Type_Service, peer, self, Text0("{}"));
  in.m.function = StringValue("Logics");
  in.m.channel = UI8Value(0);
  in.m.content = ComMessage_Content_JSON;
  ComMessage_SetMethodString(&in.m, "UTC");
  EXPECT_EQ(Receive(&in.m), -3);
  EXPECT_TRUE(handler.seen.empty());
  EXPECT_EQ(plain, 0);
}

// A signed message whose signer is not known is still delivered, unvalidated;
// a malformed signature block keeps it from the session.
TEST_F(JSONTest, SignatureProblemsLeaveMessagesUnvalidated) {
  struct Seen {
    int count = 0;
    // Starts at 9, which is neither 0 nor 1, so a 0 afterwards proves that the callback ran and
    // saw the message unvalidated.
    uint8_t validated = 9;
    Bytes body;
  } seen;
  // Replaces the JSON callbacks from SetUp with a plain one, so the body arrives as raw bytes and
  // can be checked after the signature block was removed.
  session->m_FuncOut = {nullptr, &seen, nullptr,
                        [](void* u, ComMessage* m, uint64_t) {
                          auto* s = static_cast<Seen*>(u);
                          s->count++;
                          s->validated = m->cryptography.RSA_Validated;
                          s->body = BodyOf(m);
                          return 1;
                        },
                        nullptr};
  // The block is 16 id bytes, one size byte and 128 signature bytes, 145 in all, with the data
  // behind it. Sixteen times 0x42 is the id that the log prints as
  // 42424242-4242-4242-4242-424242424242.
  Bytes block(16, 0x42);
  block.push_back(128);
  Append(&block, Bytes(128, 0x17));
  Bytes body = block;
  Append(&body, Bytes{'d', 'a', 't', 'a'});
  struct Case {
    const char* name;
    Bytes body;
    int delivered;
    const char* logLine;
  };
  Bytes wrongSize = block;
  wrongSize[16] = 64;
  // The bodies fail one stage later each time: 10 of the 16 id bytes, the id without a size, a
  // size of 64 at index 16, and 60 bytes, which leave 43 of the 128 signature bytes.
  const std::vector<Case> cases = {
      {"unknown signer", body, 1, "Verifying signature with 42424242-4242-4242-4242-424242424242"},
      {"no key id", Bytes(10, 1), 0, "Failed to read signature id data from message!"},
      {"no size", Bytes(16, 1), 0, "Failed to read signature size from message!"},
      {"size not 128", wrongSize, 0, "Invalid signature size: 64"},
      {"signature cut short", Bytes(block.begin(), block.begin() + 60), 0, "Failed to read signature from message!"},
  };
  for (const Case& c : cases) {
    seen = Seen{};
    Incoming in(ComMessage_Type_UnAck, peer, self, c.body);
    in.m.function = StringValue("Logics");
    in.m.channel = UI8Value(0);
    in.m.cryptography.RSA_Signed = 1;
    Receive(&in.m);
    EXPECT_EQ(seen.count, c.delivered) << c.name;
    EXPECT_NE(log.find(c.logLine), std::string::npos) << c.name << "\n" << log;
    if (c.delivered) {
      EXPECT_EQ(seen.validated, 0) << c.name;
      EXPECT_EQ(seen.body, (Bytes{'d', 'a', 't', 'a'})) << c.name;  // the block is stepped over
    }
  }
}

// --- sending ---------------------------------------------------------------------------------

TEST_F(DeviceTest, SendingChoosesPlainOrSegmented) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t bytes;
    bool toPeer;
    int result;
    uint32_t state;
    uint32_t typeAfter;
  };
  // 488 bytes is the largest body sent plain and 489 the first to be segmented. A segmented UnAck
  // is turned into an Ack, and a body that needs segments but has no destination is refused with 3
  // and left in INIT.
  const std::vector<Case> cases = {
      {"small", ComMessage_Type_Request, 488, true, 0, ComMessage_State_ENQUEUED, ComMessage_Type_Request},
      {"large", ComMessage_Type_Request, 489, true, 0, ComMessage_State_SEGMENTED, ComMessage_Type_Request},
      {"large UnAck becomes Ack", ComMessage_Type_UnAck, 2000, true, 0, ComMessage_State_SEGMENTED,
       ComMessage_Type_Ack},
      {"large broadcast", ComMessage_Type_Request, 2000, false, 3, ComMessage_State_INIT, ComMessage_Type_Request},
      {"small broadcast", ComMessage_Type_UnAck, 10, false, 0, ComMessage_State_ENQUEUED, ComMessage_Type_UnAck},
  };
  for (const Case& c : cases) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&t, c.type, -1, &m), wComTransport_Create_OK);
    if (c.toPeer) m->dst = peer;
    const Bytes body(c.bytes, 1);
    Buffer_AddBuffer(&m->buffer, body.data(), c.bytes);
    CaptureStdout q;
    // The timeout of 50 is deliberately below the minimum. The retry step follows from the raised
    // value: 100 / 3 gives 33, whereas 50 / 3 would give 16. The clock is virtual, so the times
    // can be compared exactly.
    EXPECT_EQ(wComDevice_SendMessage(device, m, 50, 3), c.result) << c.name;
    q.Take();
    EXPECT_EQ(m->state, c.state) << c.name;
    EXPECT_EQ(m->type, c.typeAfter) << c.name;
    EXPECT_EQ(ComValue_Compare(&m->src, &self), 0) << c.name;
    if (c.state == ComMessage_State_ENQUEUED) {
      EXPECT_EQ(m->timeout, 100u) << c.name;  // at least 100 ms
      EXPECT_EQ(m->retries, 3) << c.name;
      EXPECT_EQ(m->nextRetry, Now() + 33) << c.name;
    }
    // A refused message was taken over by nobody, so the test marks it for removal itself.
    if (c.result != 0) m->state = ComMessage_State_REMOVE;
  }
  // Not in INIT: refused.
  ComMessage* m = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, -1, &m), wComTransport_Create_OK);
  m->state = ComMessage_State_ENQUEUED;
  EXPECT_EQ(wComDevice_SendMessage(device, m, 1000, 0), wComDevice_Send_NotInit);
  // One sender for each of the two large messages with a destination; the refused broadcast and
  // the refused message above made none.
  EXPECT_EQ(device->segmentSenders.count, 2);
}

TEST_F(DeviceTest, CleanupDropsTransfersAndDetachesSessions) {
  wComSession* s = AddSession(StringValue("x"), UI8Value(0));
  ComMessage* m = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, -1, &m), wComTransport_Create_OK);
  m->dst = peer;
  // 3000 bytes is well over the 488 that go out plain, so this message gets a segment sender for
  // the clean-up to drop.
  const Bytes body(3000, 2);
  Buffer_AddBuffer(&m->buffer, body.data(), 3000);
  ASSERT_EQ(wComDevice_SendMessage(device, m, 1000, 0), wComDevice_Send_Queued);
  Work();
  Work();  // the Request phase is queued now
  ComMessage* phase = static_cast<wComSegmentSender*>(device->segmentSenders.head->data)->phase;
  ASSERT_NE(phase, nullptr);
  Segment(77, 0, 10, RequestPhase(ComMessage_Type_Request, 1, 4000));  // a transfer coming in
  ASSERT_EQ(device->segmentReceivers.count, 1);
  // Puts the transport's walk over its devices on this very device, the case in which a cursor
  // left alone would point at a device that is going away.
  t.deviceCursor = t.devices.head;
  CaptureStdout q;
  wComDevice_Cleanup(device);
  q.Take();
  // The session is detached, not destroyed, so it can still be read here.
  EXPECT_EQ(s->device, nullptr);
  EXPECT_EQ(device->sessions.count, 0);
  EXPECT_EQ(device->segmentSenders.count, 0);
  EXPECT_EQ(device->segmentReceivers.count, 0);
  EXPECT_EQ(phase->state, ComMessage_State_REMOVE);
  // The phase message stays in the transport for a while after its sender is gone. An event still
  // attached would call back into that sender, so each slot has to be empty.
  for (const ComMessage_EventSlot& slot : phase->events) EXPECT_EQ(slot.callback, nullptr);
  // The message the caller queued is not just dropped: it ends in ERROR, so its loss can be seen.
  EXPECT_EQ(m->state, ComMessage_State_ERROR);
  EXPECT_EQ(t.deviceCursor, nullptr);  // it was on this device
  // Nothing is compared after this. The two passes make the transport handle what the clean-up
  // left behind, which would go wrong if something still referred to the dropped transfers.
  Work();
  Work();
}
