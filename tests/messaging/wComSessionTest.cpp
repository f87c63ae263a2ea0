// A session on one device: its keep-alive schedule, the requests for
// encryption, and what the "NewEncryptSpawn" hooks decide for a child.

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "core/foundation/EventHooks.h"

namespace {

struct SessionTest : DeviceFixture {
  // The times (ms after start) at which the session queued a "CF".
  std::vector<uint64_t> KeepAliveTimes(wComSession* s, uint64_t span) {
    const uint64_t start = Now();
    std::vector<uint64_t> times;
    // The loop variable t hides the fixture's transport of the same name, which is why the queue
    // is reached through this->t. The end is included: a span of 31000 also looks at 31000.
    for (uint64_t t = 0; t <= span; t += 10) {
      Work();
      for (LinkedList_Node* n = this->t.queue.head; n != nullptr; n = n->next) {
        auto* m = static_cast<ComMessage*>(n->data);
        if (!ComMessage_MethodIs(m, "CF") || m->state == ComMessage_State_REMOVE) continue;
        EXPECT_EQ(ComValue_Compare(&m->function, &s->function), 0);
        times.push_back(Now() - start);
        // Marking the message keeps a later turn from counting it again, should it still be in the
        // queue.
        m->state = ComMessage_State_REMOVE;
      }
      clock.Advance(10);
    }
    return times;
  }
};

}  // namespace

TEST_F(SessionTest, KeepAlivesEverySecondWhileYoungThenEveryTenSeconds) {
  wComSession* s = AddSession(StringValue("x"), UI8Value(0));
  EXPECT_EQ(KeepAliveTimes(s, 31000),
            (std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000, 30000}));
}

TEST_F(SessionTest, AnEncryptedSessionKeepsAliveEveryTwoSeconds) {
  wComSession* s = AddSession(StringValue("x"), UI8Value(0), &peer);
  const uint8_t key[32] = {1, 2, 3};
  clock.Advance(20000);  // no longer young
  // The age is set directly as well. At 20 s the plain schedule would be down to one keep-alive in
  // ten seconds, so the two-second steps expected below can only come from the encryption.
  s->created = Now() - 20000;
  EXPECT_EQ(wComSession_SetEncryptionKey(s, key), 0);
  EXPECT_EQ(wComSession_SetEncryptionKey(s, key), static_cast<int>(wComSession_Encryption_Encrypted));
  EXPECT_EQ(KeepAliveTimes(s, 6500), (std::vector<uint64_t>{0, 2000, 4000, 6000}));
}

TEST_F(SessionTest, EncryptionIsAskedOnlyOfAPeerNamedByAUUID) {
  wComSession* anyone = AddSession(StringValue("a"), UI8Value(0));
  CaptureStdout q;
  EXPECT_EQ(wComSession_Encrypt(anyone), wComSession_Encrypt_BadRemoteId);
  EXPECT_NE(q.Take().find("Cannot create encryped session! RemoteID is not a UUID: "), std::string::npos);
  wComSession* s = AddSession(StringValue("b"), UI8Value(0), &peer);
  EXPECT_EQ(wComSession_Encrypt(s), wComSession_Encrypt_Asked);
  EXPECT_EQ(s->encryption, wComSession_Encryption_Wanted);
  // The first request moved the state to Wanted, so a second finds the session no longer idle.
  EXPECT_EQ(wComSession_Encrypt(s), wComSession_Encrypt_NotIdle);
}

// Without the peer's key the handshake waits in 5-second steps.
TEST_F(SessionTest, WithoutThePeersKeyTheHandshakeWaits) {
  wComSession* s = AddSession(StringValue("b"), UI8Value(0), &peer);
  ASSERT_EQ(wComSession_Encrypt(s), wComSession_Encrypt_Asked);
  int waits = 0;
  for (int i = 0; i < 1100; i++) {  // 11 s
    Work();
    // The count is summed turn by turn, so log has to hold only the last turn's output; otherwise
    // the line from 0 s would be added on every later turn.
    waits += static_cast<int>(CountText(log, "Waiting for remote key to be set before establishing encrypted session"));
    clock.Advance(10);
  }
  EXPECT_EQ(waits, 3);  // at 0, 5 and 10 s
  EXPECT_EQ(s->encryption, wComSession_Encryption_Wanted);
}

TEST_F(SessionTest, TheSpawnHookDecidesTheChildsHandlers) {
  wComSession* server = AddSession(StringValue("srv"), UI8Value(3));
  server->m_FuncOut.received = [](void*, ComMessage*, uint64_t) { return 1; };
  // Static because a lambda without captures, as the hook's function pointer needs, can only read
  // a variable that has static storage.
  static int32_t verdict = 0;
  EventHook hook{wComSession_Event_NewEncryptSpawn, nullptr,
                 [](LinkedList*, int32_t, EventHook*, void*) -> int32_t { return verdict; }};
  LinkedList_AddLast(&server->hooks, &hook);
  Bytes plain = {1, 1, 32};
  plain.resize(35, 1);
  struct Case {
    int32_t verdict;
    Bytes answerStart;
    bool handlers;
  };
  // A verdict of 1 gives a child with handlers, 0 a child without them, and a negative one no
  // child at all. The answer's first byte is 0 or the negative verdict as a byte: -4 is 256 - 4 =
  // 252.
  const Case cases[] = {
      {1, {0, ComValue_Type_UUID}, true}, {0, {0, ComValue_Type_UUID}, false}, {-4, {252, 0xFC}, false}};
  for (const Case& c : cases) {
    verdict = c.verdict;
    const int before = server->spawned.count;
    TestSession_DecryptedEncrypt(server, peer, self, plain, Now());
    std::vector<Bytes> answers = Answers(ComMessage_Type_ServiceResponse);
    ASSERT_EQ(answers.size(), 1u) << c.verdict;
    EXPECT_EQ(Bytes(answers[0].begin(), answers[0].begin() + 2), c.answerStart) << c.verdict;
    if (c.verdict < 0) {
      EXPECT_EQ(server->spawned.count, before) << c.verdict;
      continue;
    }
    ASSERT_EQ(server->spawned.count, before + 1);
    // The list's tail can be null, as when it holds one entry; the newest child is then at the
    // head.
    auto* child = static_cast<wComSession*>(server->spawned.tail != nullptr ? server->spawned.tail->data
                                                                            : server->spawned.head->data);
    EXPECT_EQ(child->m_FuncOut.received != nullptr, c.handlers) << c.verdict;
    EXPECT_EQ(child->expiry, Now() + wComSession_ExpiryMS);
  }
  LinkedList_Remove(&server->hooks, &hook);
}
