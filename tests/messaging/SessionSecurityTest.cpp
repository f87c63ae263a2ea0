// Sessions between two stacks with real key pairs: the signed "Encrypt"
// handshake (its body also read by python3-cryptography), encrypted requests
// and answers, keep-alives and the expiry of children on both sides, and the
// server's answers to forged or malformed handshakes.

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "BusStack.h"
#include "DeviceKeyFiles.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/EventHooks.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "support/ComValues.h"

namespace {

// Runs the encrypting handshake between a client session on stack A and a server session on stack
// B, and checks what the pair does afterwards. Most tests send through the client session and step
// both stacks in virtual time until a condition holds. Others put a hand-built message straight
// into a transport or session, so that its flags and bytes can be chosen freely. Outcomes are read
// from the child sessions, the recorded events, the transport queues and the captured log. A test
// that uses the child sessions must first complete the handshake, because they do not exist before
// it.
constexpr const char* k_Service = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
constexpr const char* k_IdA = "0a0a0a0a-1111-4000-8000-00000000000a";
constexpr const char* k_IdB = "0b0b0b0b-2222-4000-8000-00000000000b";

// The fixture holds one long-lived session per side, and the encrypted children hang off these
// two. The hooks are members because sessions link them by address, so they have to stay in place
// as long as a session may raise events.
struct Secure : BusStackFixture {
  wComSession* server = nullptr;
  wComSession* client = nullptr;
  EventHook shareHandlers{};  // NewEncryptSpawn: children answer like their parent
  std::vector<int32_t> serverEvents, clientEvents;
  EventHook serverWatch{}, clientWatch{};
  std::vector<std::string> jsonSeen;  // on the server side

  // Both devices need their key files before they can sign or decrypt a handshake. The worker is
  // started in the same step, with its output swallowed so that it does not mix with the test's
  // own.
  void MakeKeys() override {
    WriteDeviceKeyFiles(dir, {k_IdA, k_IdB});
    CaptureStdout q;
    StateMachineWorker_Initialize();
    q.Take();
  }
  void SetUp() override {
    BusStackFixture::SetUp();
    server = b.Session(k_Service, StringValue("WLOG"), StringValue("HNDL"));
    // Only the JSON handler is set, and the raw-bytes handler stays null. Tests that need the
    // plain body install their own received function on the spawned child.
    server->m_FuncOut = {nullptr, this, nullptr, nullptr, ServerJSON};
    // The client is bound to B's id, while the server session names no peer. The peer's id shows
    // up in the child that a handshake spawns.
    client = a.Session(k_Service, StringValue("WLOG"), StringValue("HNDL"), &idB);
    shareHandlers = {wComSession_Event_NewEncryptSpawn, this,
                     [](LinkedList*, int32_t, EventHook*, void*) -> int32_t { return 1; }};
    serverWatch = {EventHook_AllEvents, &serverEvents, Record};
    clientWatch = {EventHook_AllEvents, &clientEvents, Record};
    LinkedList_AddLast(&server->hooks, &shareHandlers);
    LinkedList_AddLast(&server->hooks, &serverWatch);
    LinkedList_AddLast(&client->hooks, &clientWatch);
  }
  // The stacks go first, while the key store and the worker still exist, and those two are
  // released afterwards.
  void TearDown() override {
    BusStackFixture::TearDown();
    CaptureStdout q;
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    q.Take();
  }
  // Returns 0 so that watching does not answer the event. The 1 that lets children share the
  // handlers comes from shareHandlers.
  static int32_t Record(LinkedList*, int32_t event, EventHook* hook, void*) {
    static_cast<std::vector<int32_t>*>(hook->user)->push_back(event);
    return 0;
  }
  // Answers with the flags B saw on the request, which lets the client side check how it arrived.
  // A return of 0 becomes "code":0 in the reply, with the object put in data beside it. The text
  // from json_dumps is heap memory that the caller must free, and it is copied into jsonSeen
  // first.
  static int ServerJSON(void* u, ComMessage* m, json_t* json, json_t** data, uint64_t) {
    auto* f = static_cast<Secure*>(u);
    char* text = json_dumps(json, JSON_COMPACT);
    f->jsonSeen.emplace_back(text);
    free(text);
    *data = json_pack("{sbsb}", "decrypted", m->cryptography.AES_Decrypted != 0, "validated",
                      m->cryptography.RSA_Validated != 0);
    return 0;
  }
  // Looks at the client's side alone. B's child can already be gone while this still holds, as the
  // expiry test shows.
  bool Encrypted() { return client->encryption == wComSession_Encryption_ChildEstablished; }
  // Starts the handshake and steps the stacks until the client has its child, or gives false after
  // that many virtual milliseconds. Callers wrap it in ASSERT_TRUE, since going on without a child
  // would follow a null pointer.
  bool Handshake(uint64_t within = 3000) {
    EXPECT_EQ(wComSession_Encrypt(client), wComSession_Encrypt_Asked);
    return Run(within, [&] { return Encrypted(); });
  }
  // The terminating zero is part of the body, hence the + 1: "{}" goes out as 3 bytes.
  ComMessage* JSONRequest(const char* text) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "json", -1, &m),
              wComSession_Create_OK);
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->buffer, text, static_cast<uint32_t>(strlen(text)) + 1);
    return m;
  }
  // Gives the first child in the list, or null when there is none. It identifies the peer's child
  // only while a single handshake has been made.
  wComSession* SpawnedChild() {
    return server->spawned.head != nullptr ? static_cast<wComSession*>(server->spawned.head->data) : nullptr;
  }
  // An "Encrypt" request of A's id as B's device receives it, with the given body.
  int ForgedEncrypt(const Bytes& body, bool isSigned) {
    // Enters B at the transport, so no link frame is built. The isSigned argument sets just the
    // flag: with it set, the body itself must carry key id, signature length and signature ahead
    // of the ciphertext.
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 0);
    m.state = ComMessage_State_RECEIVED;
    m.proto = ComMessage_ProtoType_WCOM;
    ComValue_SetUI16(&m.id, 900);
    m.src = idA;
    m.dst = idB;
    m.network = network;
    m.function = StringValue("WLOG");
    m.channel = StringValue("HNDL");
    ComMessage_SetMethodString(&m, "Encrypt");
    m.cryptography.RSA_Encrypted = 1;
    m.cryptography.RSA_Signed = isSigned ? 1 : 0;
    // ComMessage_SetBody gets a writable pointer, and callers reuse their const body, so the
    // message works on a copy that lives until the call has returned.
    Bytes copy = body;
    ComMessage_SetBody(&m, copy.data(), static_cast<uint32_t>(copy.size()), static_cast<uint32_t>(copy.size()));
    CaptureStdout q;
    const int r = wComTransport_MessageReceived(b.bus->transport, &m, Now());
    log += q.Take();
    return r;
  }
  // An "Encrypt" whose plaintext the device already decrypted, handed to the
  // server session; returns what it printed.
  std::string DecryptedEncrypt(const Bytes& plain) {
    return TestSession_DecryptedEncrypt(server, idA, idB, plain, Now());
  }
  // The "Encrypt" answers B queued, taken out of its queue.
  std::vector<Bytes> EncryptAnswers() {
    // An answer is taken by marking it for removal, while the node itself stays linked. Messages
    // already marked are skipped, so a second call returns just what was queued since the first.
    // Callers read the queue before stepping the stacks, when the answers are still there.
    std::vector<Bytes> out;
    for (LinkedList_Node* n = b.bus->transport->queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (m->type != ComMessage_Type_ServiceResponse || !ComMessage_MethodIs(m, "Encrypt") ||
          m->state == ComMessage_State_REMOVE) {
        continue;
      }
      out.emplace_back(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
      m->state = ComMessage_State_REMOVE;
    }
    return out;
  }
  // Uses B's public key from the client key store, as a real sender would. The length goes in as
  // the capacity of out and comes back as the ciphertext size, 128 bytes for these keys.
  Bytes EncryptUnderB(const uint8_t* plain, size_t n) {
    Auth_ClientKey* entry = nullptr;
    CaptureStdout q;
    EXPECT_EQ(Auth_Client_AddKey(k_IdB, 1, &entry), 0);
    q.Take();
    uint8_t out[256];
    size_t len = sizeof out;
    EXPECT_EQ(ComKey_Encrypt(entry->publicKey->key, plain, n, out, &len), ComKey_OK);
    return Bytes(out, out + len);
  }
};

std::string Hex(const uint8_t* p, size_t n) { return ToHex(p, n); }

}  // namespace

TEST_F(Secure, TheHandshakeSpawnsAChildOnEachSide) {
  ASSERT_TRUE(Handshake());
  wComSession* child = client->encryptedChild;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->encryption, wComSession_Encryption_Encrypted);
  wComSession* spawned = SpawnedChild();
  ASSERT_NE(spawned, nullptr);
  // The children work as a pair because they agree on the function and on the 32-byte AES key. B's
  // child also records A as its remote id.
  EXPECT_EQ(ComValue_Compare(&spawned->function, &child->function), 0);
  EXPECT_EQ(ComValue_Compare(&spawned->remoteId, &idA), 0);
  EXPECT_EQ(memcmp(spawned->aes.key, child->aes.key, 32), 0);
  // The request was signed with A's key and checked good with A's public key.
  EXPECT_EQ(server->validated, 1);
  ASSERT_NE(spawned->signerKey, nullptr);
  EXPECT_STREQ(spawned->signerKey->id.text, k_IdA);
  EXPECT_NE(std::find(clientEvents.begin(), clientEvents.end(), wComSession_Event_Encrypted), clientEvents.end());
  EXPECT_NE(std::find(serverEvents.begin(), serverEvents.end(), wComSession_Event_NewEncryptSpawn), serverEvents.end());
  EXPECT_EQ(log.find(Hex(child->aes.key, 32)), std::string::npos);  // the key never reaches the log
}

// The handshake body, read by python3-cryptography: A's signature over the
// ciphertext, and under B's key the block [1][1][32][the key A offered].
TEST_F(Secure, TheEncryptBodyReadsTheSameWithAnIndependentLibrary) {
  // The handshake is only started here, not completed, because the request has to be caught while
  // it still sits in A's queue. Run stops as soon as the search finds it, and nothing is stepped
  // afterwards, so the pointer into the queue stays usable.
  ASSERT_EQ(wComSession_Encrypt(client), wComSession_Encrypt_Asked);
  ComMessage* encrypt = nullptr;
  Run(500, [&] {
    for (LinkedList_Node* n = a.bus->transport->queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (ComMessage_MethodIs(m, "Encrypt") && m->type == ComMessage_Type_ServiceRequest) encrypt = m;
    }
    return encrypt != nullptr;
  });
  ASSERT_NE(encrypt, nullptr);
  EXPECT_TRUE(encrypt->cryptography.RSA_Encrypted);
  EXPECT_TRUE(encrypt->cryptography.RSA_Signed);
  // The parts are the signer's key id (16), the signature length (1), the signature (128) and the
  // ciphertext (128), 273 bytes in all.
  ASSERT_EQ(encrypt->buffer.m_DataSize, 16u + 1 + 128 + 128);
  const std::string body = Hex(encrypt->buffer.m_Buffer, encrypt->buffer.m_DataSize);
  const std::string offered = Hex(client->handshakeKey.key, 32);

  CaptureStdout q;
  // The script needs B's private key to open the ciphertext and A's public key to check the
  // signature. Both are exported as bytes and passed in hex, so the check does not go through
  // ComKey's own decrypt and verify functions.
  ComKey* privateB = ComPrivateKey_SoftUnlock(b.device->privateKey);
  q.Take();
  ASSERT_NE(privateB, nullptr);
  uint8_t der[1300];
  size_t derLength = sizeof der;
  ASSERT_EQ(ComKey_ToBytes(privateB, PK_PRIVATE, der, &derLength), ComKey_OK);
  uint8_t pub[400];
  size_t pubLength = sizeof pub;
  ASSERT_EQ(ComKey_ToBytes(a.device->publicKey->key, PK_PUBLIC, pub, &pubLength), ComKey_OK);
  std::string out;
  const std::string command = std::string("/usr/bin/python3 ") + DORV_TEST_DATA + "/encrypt_check.py " +
                              Hex(der, derLength) + " " + Hex(pub, pubLength) + " " + body;
  ASSERT_EQ(RunCommand(command, &out), 0) << out;
  EXPECT_NE(out.find("signature=ok"), std::string::npos) << out;
  EXPECT_NE(out.find("keyid=" + Hex(a.device->privateKey->id.bytes, 16)), std::string::npos) << out;
  EXPECT_NE(out.find("key=" + offered), std::string::npos) << out;
}

TEST_F(Secure, RequestsAndAnswersTravelEncrypted) {
  ASSERT_TRUE(Handshake());
  ComMessage* m = JSONRequest("{\"method\":\"GetList\"}");
  Watch w;
  ASSERT_EQ(wComSession_SendMessage(client, m, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  // On the wire: [IV][ciphertext], a multiple of 16 plus 16.
  EXPECT_TRUE(m->cryptography.AES_Encrypted);
  // The text has 20 characters and its zero makes 21, which padding brings to 32. The 16-byte IV
  // in front gives 48.
  EXPECT_EQ(m->buffer.m_DataSize, 16u + 32);
  Run(1000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  EXPECT_EQ(jsonSeen, (std::vector<std::string>{"{\"method\":\"GetList\"}"}));
  ASSERT_EQ(w.replies.size(), 1u);
  const std::string reply(w.replies[0].begin(), w.replies[0].end());
  // Here validated is false although the handshake was signed: the flag describes this one
  // request, which is protected by AES and has no RSA signature. The reply also ends in a zero
  // byte that counts as body.
  EXPECT_EQ(reply, std::string("{\"code\":0,\"data\":{\"decrypted\":true,\"validated\":false}}") + '\0');
  EXPECT_TRUE(w.replyHeaders[0].cryptography.AES_Decrypted);
  EXPECT_FALSE(w.replyHeaders[0].cryptography.AES_Encrypted);
}

// 5000 bytes each way through the encrypted children: the body is encrypted
// whole and then segmented; the request's owner sees only the whole answer,
// decrypted, never a part of its ciphertext.
TEST_F(Secure, ALargeEncryptedBodyTravelsInSegmentsBothWays) {
  ASSERT_TRUE(Handshake());
  // The handler is a plain function pointer, so its lambda cannot capture anything and reaches the
  // test through statics. Statics outlive a test, which is why both are set afresh here.
  static Secure* self = nullptr;
  self = this;
  static std::vector<Bytes> arrived;
  arrived.clear();
  SpawnedChild()->m_FuncOut.received = [](void*, ComMessage* m, uint64_t) {
    if (m->type != ComMessage_Type_Request) return 0;
    Bytes body(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    arrived.push_back(body);
    wComSession* child = self->SpawnedChild();
    ComMessage* r = nullptr;
    // The response is created and sent on the child, so it is encrypted with the key the client's
    // child holds. If sending fails, the message is marked for removal so that it does not linger
    // in the queue.
    if (wComSession_CreateResponseMessage(child, -1, m, &r) != wComSession_Response_OK) return 1;
    std::reverse(body.begin(), body.end());
    Buffer_AddBuffer(&r->buffer, body.data(), static_cast<uint32_t>(body.size()));
    if (wComSession_SendMessage(child, r, 4000, 4, nullptr, nullptr) != wComSession_Send_OK)
      r->state = ComMessage_State_REMOVE;
    return 1;
  };
  Bytes body(5000);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 3328 + 2, which is 2 modulo 256. Segments that were swapped or duplicated would therefore
  // show.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "put", -1, &m), wComSession_Create_OK);
  Buffer_AddBuffer(&m->buffer, body.data(), 5000);
  Watch w;
  ASSERT_EQ(wComSession_SendMessage(client, m, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  EXPECT_EQ(m->state, ComMessage_State_SEGMENTED);
  EXPECT_TRUE(m->cryptography.AES_Encrypted);
  Run(20000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], body);
  ASSERT_EQ(w.replies.size(), 1u);
  // The answer is the body reversed, so an echo of the request could not pass for it.
  EXPECT_EQ(w.replies[0], Bytes(body.rbegin(), body.rend()));
  EXPECT_FALSE(w.Has(ComMessage_Event_SEGMENTEDRESPONSE));
  EXPECT_FALSE(w.Has(ComMessage_Event_TIMEOUT));
}

// A receiver cannot recognise an empty body by a length of zero, because after decryption it reads
// as 15 bytes.
TEST_F(Secure, AnEmptyBodyArrivesAsFifteenBytes) {
  ASSERT_TRUE(Handshake());
  std::vector<Bytes> got;
  // Both the function and its user pointer are replaced before the stacks are stepped, since the
  // child otherwise keeps the handlers it shares with its parent.
  SpawnedChild()->m_FuncOut.received = [](void* u, ComMessage* m, uint64_t) {
    static_cast<std::vector<Bytes>*>(u)->emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    return 1;
  };
  SpawnedChild()->m_FuncOut.user = &got;
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "x", -1, &m), wComSession_Create_OK);
  ASSERT_EQ(wComSession_SendMessage(client, m, 1000, 0, nullptr, nullptr), wComSession_Send_OK);
  // That is the 16-byte IV and one full cipher block, even with nothing to encrypt.
  EXPECT_EQ(m->buffer.m_DataSize, 32u);
  Run(300, [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 15u);
}

// A plain answer to an encrypted request, or one that does not decrypt, is not
// the peer's: the request's own callback never sees it and keeps waiting.
TEST_F(Secure, PlainOrUndecryptableAnswersAreIgnored) {
  ASSERT_TRUE(Handshake());
  ComMessage* m = JSONRequest("{}");
  Watch w;
  ASSERT_EQ(wComSession_SendMessage(client, m, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  // The shim reports swallowed frames as written, and swallows only writes that begin with the
  // data code. B's other frames still reach A.
  b.shim.dropData = 1000;  // the real answer does not come back yet
  Run(200);
  // Copies the id of the pending request and swaps the two addresses, so the message matches as
  // its answer. It goes directly into A's transport, past the shim that is holding back B's data.
  auto forge = [&](bool aes, Bytes body) {
    ComMessage r;
    ComMessage_Initialize(&r, ComMessage_Type_Response, 0);
    r.proto = ComMessage_ProtoType_WCOM;
    r.id = m->id;
    r.src = idB;
    r.dst = idA;
    r.cryptography.AES_Encrypted = aes ? 1 : 0;
    ComMessage_SetBody(&r, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    CaptureStdout q;
    wComTransport_MessageReceived(a.bus->transport, &r, Now());
    log += q.Take();
  };
  const std::string plain = std::string("{\"code\":0,\"data\":\"forged\"}") + '\0';
  forge(false, Bytes(plain.begin(), plain.end()));
  // Not whole cipher blocks. (A forged body of whole blocks under another key
  // still passes the padding check about once in 256: CBC without a MAC, as
  // the peers speak it, cannot refuse every forgery.)
  forge(true, Bytes(16 + 20, 0x33));
  forge(true, Bytes(5, 1));  // shorter than an IV
  EXPECT_TRUE(w.replies.empty());
  EXPECT_NE(log.find("plain reply from"), std::string::npos);
  EXPECT_NE(log.find("ComMessage_Event_DECRYPTION_ERROR: 250"), std::string::npos);
  EXPECT_NE(log.find("ComMessage_Event_DECRYPTION_ERROR: 251"), std::string::npos);
  // The swallowed frames are gone for good, so the real answer has to arrive by a repetition,
  // within the lifetime of the request that the forgeries must not have ended.
  b.shim.dropData = 0;
  Run(3000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  ASSERT_EQ(w.replies.size(), 1u);  // the real, decrypted answer
  EXPECT_EQ(std::string(w.replies[0].begin(), w.replies[0].end()),
            std::string("{\"code\":0,\"data\":{\"decrypted\":true,\"validated\":false}}") + '\0');
}

// Keep-alives keep both children; cut one way, the server's child expires
// first, then the client's, and the client shakes hands again once the line
// is back.
TEST_F(Secure, ChildrenExpireWithoutKeepAlivesAndTheClientShakesHandsAgain) {
  ASSERT_TRUE(Handshake());
  // Thirty seconds is well beyond the 12 seconds in which a cut-off child expires below, so both
  // children survive this only if they are kept alive.
  Run(30000);
  ASSERT_TRUE(Encrypted());
  ASSERT_NE(SpawnedChild(), nullptr);
  // Copied by value, because the child it belongs to will be gone when it is compared.
  const ComValue firstChild = client->encryptedChild->function;
  a.shim.dropData = 1000000;  // A's messages are lost from now on
  const uint64_t cut = Now();
  Run(12000, [&] { return SpawnedChild() == nullptr; });
  EXPECT_EQ(SpawnedChild(), nullptr);
  // The lower bound rules out a child that is dropped at the cut itself, and the 12-second run
  // sets the upper one.
  EXPECT_GE(Now() - cut, 9000u);
  EXPECT_NE(std::find(serverEvents.begin(), serverEvents.end(), wComSession_Event_EncryptUnSpawned),
            serverEvents.end());
  Run(12000, [&] { return !Encrypted(); });
  EXPECT_FALSE(Encrypted());
  EXPECT_NE(std::find(clientEvents.begin(), clientEvents.end(), wComSession_Event_Uncrypted), clientEvents.end());
  EXPECT_NE(log.find("EncryptedSession "), std::string::npos);
  // wComSession_Encrypt is not called again: the client has to retry by itself. The changed
  // function checked below shows a newly made child and not the old one brought back.
  a.shim.dropData = 0;
  Run(15000, [&] { return Encrypted(); });
  ASSERT_TRUE(Encrypted());
  EXPECT_NE(ComValue_Compare(&client->encryptedChild->function, &firstChild), 0);
}

// With implicit rejection a bad padding gives a child like a good one: the
// sender cannot tell them apart by the answer.
TEST_F(Secure, BadAndGoodPaddingsGetAnswersOfTheSameShape) {
  // The block is 35 bytes: three leading bytes, the last of them the key length 32, and then the
  // key, whose bytes hold their own index from 3 to 34.
  uint8_t block[35] = {1, 1, 32};
  for (int i = 3; i < 35; i++) block[i] = static_cast<uint8_t>(i);
  const Bytes good = EncryptUnderB(block, sizeof block);
  Bytes bad = good;
  bad[5] ^= 0x40;  // decrypts to something that is no type-2 block
  const Bytes random(128, 0x5C);
  for (const Bytes& body : {good, bad, random}) ForgedEncrypt(body, false);
  std::vector<Bytes> answers = EncryptAnswers();
  ASSERT_EQ(answers.size(), 3u);
  for (const Bytes& a : answers) {
    // A good answer is the code 0, the type byte of a UUID value and the 16 bytes of the UUID.
    ASSERT_EQ(a.size(), 1u + 1 + 16);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], ComValue_Type_UUID);
  }
  // The two spoiled bodies must spawn children as well, and the log must not mention a failed
  // decryption, or the cases would differ somewhere after all.
  EXPECT_EQ(server->spawned.count, 3);
  EXPECT_EQ(log.find("ComKey_Decrypt("), std::string::npos);
}

TEST_F(Secure, MalformedHandshakesGetTheirCodes) {
  struct Case {
    const char* name;
    Bytes plain;
    Bytes answer;
  };
  // Each case breaks one thing. This block announces 32 key bytes but holds 31, so it is 34 bytes
  // long and gets 254. The next holds 32 bytes but announces 16, and gets 255 for the announced
  // length.
  Bytes shortKey = {1, 1, 32};
  shortKey.resize(3 + 31, 7);
  Bytes key16 = {1, 1, 16};
  key16.resize(3 + 32, 7);
  Bytes good = {1, 1, 32};
  good.resize(35, 7);
  const std::vector<Case> cases = {
      {"key length 16", key16, {255}},
      {"31 key bytes", shortKey, {254}},
  };
  for (const Case& c : cases) {
    DecryptedEncrypt(c.plain);
    EXPECT_EQ(EncryptAnswers(), (std::vector<Bytes>{c.answer})) << c.name;
  }
  // Signed, but the signature is not good: [1].
  Bytes signedBody(16, 0x0A);
  // A's real key id and a well-formed ciphertext leave the signature bytes as the one thing wrong,
  // so the answer 1 can be put down to them.
  memcpy(signedBody.data(), a.device->privateKey->id.bytes, 16);
  signedBody.push_back(128);
  signedBody.resize(signedBody.size() + 128, 0x11);
  const Bytes cipher = EncryptUnderB(good.data(), good.size());
  signedBody.insert(signedBody.end(), cipher.begin(), cipher.end());
  ForgedEncrypt(signedBody, true);
  EXPECT_EQ(EncryptAnswers(), (std::vector<Bytes>{{1}}));
  // Not RSA-encrypted for this device at all: refused without an answer.
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 0);
  ComMessage_SetMethodString(&m, "Encrypt");
  CaptureStdout q;
  wComSession_ServiceReceived(server, &m, Now());
  EXPECT_NE(q.Take().find("Warning! Received non RSA encrypted message!"), std::string::npos);
  EXPECT_TRUE(EncryptAnswers().empty());
}

// Goes two past the limit to show that the refusal repeats. The stacks are not stepped in between,
// so no child can expire and make room. Each refused handshake gets the single byte 253 and adds
// no child.
TEST_F(Secure, SpawnedChildrenAreCappedPerSession) {
  Bytes plain = {1, 1, 32};
  plain.resize(35, 9);
  for (int i = 0; i < wComSession_MaxSpawned + 2; i++) log += DecryptedEncrypt(plain);
  std::vector<Bytes> answers = EncryptAnswers();
  ASSERT_EQ(answers.size(), static_cast<size_t>(wComSession_MaxSpawned + 2));
  for (int i = 0; i < wComSession_MaxSpawned; i++) EXPECT_EQ(answers[i][0], 0) << i;
  EXPECT_EQ(answers[wComSession_MaxSpawned], (Bytes{253}));
  EXPECT_EQ(answers[wComSession_MaxSpawned + 1], (Bytes{253}));
  EXPECT_EQ(server->spawned.count, wComSession_MaxSpawned);
  EXPECT_NE(log.find("another from"), std::string::npos);
}

TEST_F(Secure, TheDeviceSignsForAnAllowedPeer) {
  wComDevice_SetConfig({.text = nullptr, .signPeers = {k_IdA}});
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_ServiceRequest, "Sign", -1, &m),
            wComSession_Create_OK);
  // The second byte is the length of the text that follows, here 5. The signature in the answer
  // covers those 5 bytes alone, so the check at the end skips the first two.
  const Bytes body = {1, 5, 'h', 'e', 'l', 'l', 'o'};
  Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
  Watch w;
  ASSERT_EQ(wComSession_SendMessage(client, m, 2000, 1, Watch::Callback, &w), wComSession_Send_OK);
  Run(500, [&] { return !w.replies.empty(); });
  // The default list is put back before the reply is checked, because a failing ASSERT leaves the
  // test at once and A would stay an allowed signing peer.
  wComDevice_SetConfig(
      {.text = nullptr, .signPeers = {std::begin(wComDevice_DefaultSignPeers), std::end(wComDevice_DefaultSignPeers)}});
  ASSERT_EQ(w.replies.size(), 1u);
  const Bytes& r = w.replies[0];
  ASSERT_EQ(r.size(), 2u + 128);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 128);
  EXPECT_EQ(ComKey_VerifySignature(b.device->publicKey->key, body.data() + 2, 5, r.data() + 2, 128), ComKey_Sign_OK);
}

// The decrypted copy keeps what the signature check found.
TEST_F(Secure, TheDecryptedCopyKeepsTheSignatureFlags) {
  ASSERT_TRUE(Handshake());
  wComSession* child = client->encryptedChild;
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(child, nullptr, ComMessage_Type_UnAck, "x", -1, &m), wComSession_Create_OK);
  Buffer_AddBuffer(&m->buffer, "abc", 3);
  ASSERT_EQ(wComSession_SendMessage(child, m, 1000, 0, nullptr, nullptr), wComSession_Send_OK);
  // The flags are set by hand after sending has encrypted the message in place. B's child can then
  // decrypt A's queued message directly, since both children hold the same key.
  m->cryptography.RSA_Signed = 1;
  m->cryptography.RSA_Validated = 1;
  memset(m->cryptography.signer, 0xA5, 16);
  ComMessage* plain = nullptr;
  ASSERT_EQ(wComSession_DecryptMessage(SpawnedChild(), m, &plain), wComSession_Decrypt_OK);
  EXPECT_EQ(Bytes(plain->buffer.m_ReadPtr, plain->buffer.m_ReadPtr + plain->buffer.m_BytesLeft),
            (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(plain->cryptography.RSA_Signed);
  EXPECT_TRUE(plain->cryptography.RSA_Validated);
  EXPECT_EQ(Bytes(plain->cryptography.signer, plain->cryptography.signer + 16), Bytes(16, 0xA5));
  EXPECT_TRUE(plain->cryptography.AES_Decrypted);
  // The decrypted message is a separate one that belongs to the caller, so it has to be disposed
  // of here.
  ComMessage_DisposePtr(&plain);
}

// Disposing a session leaves no queued callback that names it or its child.
TEST_F(Secure, DisposeRemovesEveryQueuedCallbackOfTheSession) {
  ASSERT_TRUE(Handshake());
  ComMessage* m = JSONRequest("{}");
  Watch w;
  ASSERT_EQ(wComSession_SendMessage(client, m, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  wComSession* child = client->encryptedChild;
  // Setting the state back with an attempt time of 0 makes the client ask for a new handshake in
  // the short run below. The far-off keep-alive time keeps that traffic out of the queue.
  client->encryption = wComSession_Encryption_Wanted;  // a handshake in flight too
  client->nextEncryptAttempt = 0;
  client->nextKeepAlive = Now() + 100000;
  Run(10);
  CaptureStdout q;
  wComSession_Dispose(client);
  q.Take();
  // The fixture's list must forget the session before the stacks are stepped again, or it would
  // still hold a pointer to a disposed one. From here on client and child are only compared as
  // addresses.
  a.sessions.erase(std::find(a.sessions.begin(), a.sessions.end(), client));
  for (LinkedList_Node* n = a.bus->transport->queue.head; n != nullptr; n = n->next) {
    for (const ComMessage_EventSlot& slot : static_cast<ComMessage*>(n->data)->events) {
      if (slot.callback == nullptr) continue;
      EXPECT_NE(slot.user, static_cast<void*>(client));
      EXPECT_NE(slot.user, static_cast<void*>(child));
    }
  }
  Run(6000);  // answers and removals find nothing of the session (the sanitizer build checks)
  // The watch belongs to the test and not to the session, so its callback must survive the
  // disposal and still be told of the removal.
  EXPECT_TRUE(w.Has(ComMessage_Event_REMOVED));
}

// Covers a message sent whole and one sent in segments, because the owner has to be forgotten in
// both. No event may reach the watch afterwards, although the stacks run for three more seconds.
TEST_F(Secure, RemoveCallbacksForgetsAnOwner) {
  ASSERT_TRUE(Handshake());
  Watch w;
  ComMessage* small = JSONRequest("{}");
  ASSERT_EQ(wComSession_SendMessage(client, small, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  ComMessage* big = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "put", -1, &big),
            wComSession_Create_OK);
  const Bytes body(2000, 4);
  Buffer_AddBuffer(&big->buffer, body.data(), 2000);
  ASSERT_EQ(wComSession_SendMessage(client, big, 4000, 4, Watch::Callback, &w), wComSession_Send_OK);
  EXPECT_EQ(big->state, ComMessage_State_SEGMENTED);
  CaptureStdout q;
  wComSession_RemoveCallbacks(client, &w);
  const std::string removed = q.Take();
  EXPECT_EQ(CountText(removed, "ComMessage_RemoveCallback("), 2u);
  for (ComMessage* m : {small, big}) {
    for (const ComMessage_EventSlot& slot : m->events) EXPECT_NE(slot.user, static_cast<void*>(&w));
  }
  Run(3000);
  EXPECT_TRUE(w.events.empty());
}
