// The key-server client's exchange with the key server: "GetKey" requests and
// the checks on their answers, "SetKey", "SetPublicKey", "SendNotification"
// and the session hook, over the real cloud client's auth network and "Auth"
// session on the main bus transport (its queue is read back; the answers are
// handed to the callbacks as the encrypted session delivers them). The whole
// exchange against a second implementation runs in CloudRoadTest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeyTestSupport.h"
#include "MessagingTestSupport.h"
#include "core/foundation/File.h"
#include "messaging/Auth_Client.h"
#include "messaging/CloudClient.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"

using namespace keytest;

namespace {

// The controller's own id. SetUp hands it to the cloud client as the device id and makes the key
// pair under it, so the client can tell its own entry from a peer's.
constexpr const char* k_Own = "50469327-0000-0000-0000-020000000001";
// The id expected as the remote end of the "Auth" session and as the destination of the "GetKey"
// requests.
constexpr const char* k_KeyServer = "53455256-0000-0000-0000-ff2a05746b16";

// Turns id text into the UUID_Size raw bytes that message bodies and entry lookups use. Text that
// does not parse records a failure but does not stop the test.
Bytes IdBytes(const char* text) {
  wUUID u{};
  EXPECT_EQ(uuid_Parse(&u, text), 0);
  return Bytes(u.bytes, u.bytes + UUID_Size);
}

// Joins parts into one expected body. Cat({{2}, IdBytes(k_Id), {0}}) gives 1 + UUID_Size + 1
// bytes, which is a peer's whole "GetKey" body.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Digest over the file's bytes as they lie on disk, since a "GetKey" body describes the stored
// files and not the keys in memory.
Bytes FileMd5(const std::string& path) {
  const Bytes b = ReadBytes(path);
  return Md5Of(b.data(), b.size());
}

// An answer as the encrypted session hands it to the callback.
struct Answer {
  // Held next to the message so that the bytes passed to ComMessage_SetBody last as long as m
  // does.
  Bytes body;
  ComMessage m{};
  explicit Answer(Bytes b, bool decrypted = true) : body(std::move(b)) {
    ComMessage_Initialize(&m, ComMessage_Type_Response, 0);
    ComMessage_SetBody(&m, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    // Marks whether the message came decrypted. The callback looks at this: with 0 it returns 2
    // and stores nothing, with 1 it goes on to read the body.
    m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
  }
};

// Drives the key-server client by hand. Tests step it with Auth_Client_Work at chosen times, read
// what it queued on the transport, and feed answers and events straight into its callbacks, so no
// server and no running worker take part.
class AuthRemoteTest : public KeyFixture {
 protected:
  // No test here advances this clock. A later moment is passed as Now() + n to the function under
  // test, so Now() can serve as the fixed base of each calculation.
  VirtualClock clock_;
  // End "a" is the road given to the cloud client. As a fixture member it outlives TearDown, so
  // the client is disposed before its socket goes.
  SocketPair sockets_;
  // Gathers the output of SetUp and of each Deliver. It is not cleared in between, so finding a
  // line shows that it was logged at some point so far, not by the last call.
  std::string log_;
  // Borrowed from the client's entries. It dangles once Auth_Client_DisposeGlobal has run and may
  // then be compared but not followed.
  Auth_ClientKey* own_ = nullptr;

  // The order matters: the bus comes before the cloud client, whose central device queues on its
  // transport; the key step registers the own entry; and the first Auth_Client_Work needs the
  // cloud client in place to build the network and session on it.
  void SetUp() override {
    KeyFixture::SetUp();
    CaptureStdout q;
    ASSERT_EQ(wBus_Initialize(nullptr), 0);
    ComValue device{};
    ComValue_SetUUID(&device, IdBytes(k_Own).data());
    ASSERT_EQ(CloudClient_InitializeWith(FdRoad(&sockets_.a), &device), 0);
    // The controller's pair, made as at a first start (the core makes "certs"
    // first): it registers its entry.
    ASSERT_GE(Folder_Create(ComKey_Folder), 0);
    ComKey_DeviceKeyStep(k_Own);
    ASSERT_NE(g_AuthClient, nullptr);
    wUUID u{};
    uuid_Parse(&u, k_Own);
    // Looked up by raw id bytes, which also proves that the key step registered the entry the
    // tests rely on.
    own_ = Auth_Client_FindKey(u.bytes);
    ASSERT_NE(own_, nullptr);
    Auth_Client_Work(g_AuthClient->task, Now());  // the auth network and the "Auth" session
    // Taken before the last two asserts so that their failure messages can print what the set-up
    // logged.
    log_ = q.Take();
    ASSERT_NE(g_AuthClient->network, nullptr) << log_;
    ASSERT_NE(g_AuthClient->session, nullptr) << log_;
  }
  // The auth client goes first because its network sits in the cloud client's list. After the
  // shutdown test this call finds g_AuthClient already null.
  void TearDown() override {
    CaptureStdout q;
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    q.Take();
    KeyFixture::TearDown();
  }
  uint64_t Now() const { return clock_.monotonic(); }
  // The bus session under the cloud client's wrapper. It follows g_AuthClient->session unchecked,
  // so it must not be called after the session was closed or while a test has set that pointer to
  // null.
  wComSession* Auth() const { return g_AuthClient->session->session; }
  // The central device's transport queue. Outgoing messages can be read from it because no test
  // here runs the transport before it has read them.
  LinkedList* Queue() const { return &g_CloudClient->central->device->transport->queue; }
  // The queued messages of a method, in queue order.
  std::vector<ComMessage*> Queued(const char* method) const {
    std::vector<ComMessage*> out;
    // Messages in state REMOVE are skipped. Tests use this to retire a message: they set the state
    // by hand, and the next count sees what was queued since. The pointers returned still belong
    // to the queue.
    LinkedList_ForEach<ComMessage>(Queue(), [&](ComMessage* m) {
      if (ComMessage_MethodIs(m, method) && m->state != ComMessage_State_REMOVE) out.push_back(m);
    });
    return out;
  }
  static Bytes BodyOf(const ComMessage* m) {
    return Bytes(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
  }
  // The encrypted session, as its "Encrypted" event hands it over (here the
  // "Auth" session itself: what goes out is read from the queue in the clear).
  void Encrypted() { g_AuthClient->encrypted = Auth(); }

  // Images of other keys for an id.
  static Bytes PublicImageFor(const char* id, const OpensslKey& k) { return PublicImageOf(id, k); }
  // Generates a fresh key on each call, so two calls for the same id give different images. A test
  // that compares images must keep the one it delivered.
  Bytes PrivateImageFor(const char* id, bool locked) {
    ComPrivateKey* key = nullptr;
    EXPECT_EQ(ComPrivateKey_InitializePtr(nullptr, &key), 0);
    // Takes ownership, so the key is freed on return, after the image was copied out.
    PrivatePtr owner(key);
    EXPECT_EQ(ComPrivateKey_Generate(key, id), 0);
    if (locked) {
      // Auth_Client_ReadKeyAnswer is not given this passphrase: it has to tell a locked image from
      // an unlocked one by the image itself.
      const std::string passphrase(64, 'p');
      EXPECT_EQ(ComPrivateKey_Lock(key, passphrase.c_str(), passphrase.size()), 0);
    }
    return PrivateImage(key);
  }
  // Hands one answer to the "GetKey" callback and returns its result: 1 when the answer was dealt
  // with, which includes a refused image, 2 when it was not decrypted, 0 for an unknown version.
  // The message lives just for this call.
  int Deliver(Auth_ClientKey* entry, const Bytes& body, bool decrypted = true) {
    Answer a(body, decrypted);
    CaptureStdout q;
    const int r = Auth_ClientKet_GetKey_Callback(entry, ComMessage_Event_RESPONSE, nullptr, &a.m, Now());
    log_ += q.Take();
    return r;
  }
};

}  // namespace

TEST_F(AuthRemoteTest, TheAuthNetworkAndSessionAreMadeOnTheCloudClient) {
  EXPECT_STREQ(ComValue_ToString(&g_AuthClient->network->networkId).c_str(),
               "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)");
  // LinkedList_Remove serves as the membership test: a non-null result means the network was
  // linked. The next line links it again, because disposal expects to find it there.
  EXPECT_NE(LinkedList_Remove(&g_CloudClient->networks, g_AuthClient->network), nullptr) << "in the client's list";
  LinkedList_AddLast(&g_CloudClient->networks, g_AuthClient->network);
  EXPECT_STREQ(ComValue_ToString(&Auth()->function).c_str(), "STRING(Auth)");
  EXPECT_EQ(Auth()->channel.type, ComValue_Type_NONE);
  EXPECT_STREQ(ComValue_ToString(&Auth()->remoteId).c_str(), "UUID(53455256-0000-0000-0000-ff2a05746b16)");
  EXPECT_EQ(Auth()->encryption, wComSession_Encryption_Wanted) << "encryption was asked for";
  ASSERT_NE(g_AuthClient->hook, nullptr);
  EXPECT_EQ(Auth()->hooks.count, 1);
  // A second set-up keeps what exists.
  CloudClientNetwork* network = g_AuthClient->network;
  CloudClientSession* session = g_AuthClient->session;
  CaptureStdout q;
  // One set-up period later the set-up is due again. The same pointers afterwards show that it did
  // not open a second network or session over the first.
  Auth_Client_Work(g_AuthClient->task, Now() + Auth_Client_SetupPeriodMS);
  q.Take();
  EXPECT_EQ(g_AuthClient->network, network);
  EXPECT_EQ(g_AuthClient->session, session);
}

TEST_F(AuthRemoteTest, GetKeyGoesForEachIdleEntryEveryTenSecondsOnceEncrypted) {
  // With the own entry from SetUp this makes two entries, hence the two requests expected below.
  Auth_ClientKey* peer = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &peer), 0);
  CaptureStdout q;
  Auth_Client_Work(g_AuthClient->task, Now());
  EXPECT_TRUE(Queued("GetKey").empty()) << "nothing before the session is encrypted";

  Encrypted();
  Auth_Client_Work(g_AuthClient->task, Now());
  q.Take();
  std::vector<ComMessage*> sent = Queued("GetKey");
  ASSERT_EQ(sent.size(), 2u);
  // The own entry holds both keys: their flags and the digests of its files.
  const Bytes ownBody = Cat({{2},
                             IdBytes(k_Own),
                             {1, 0, 0},
                             FileMd5(ComKey_PrivatePath(k_Own).c_str()),
                             FileMd5(ComKey_PublicPath(k_Own).c_str())});
  // The own entry was registered in SetUp, before the peer, so its request is first in the queue.
  EXPECT_EQ(ToHex(BodyOf(sent[0])), ToHex(ownBody));
  EXPECT_EQ(ToHex(BodyOf(sent[1])), ToHex(Cat({{2}, IdBytes(k_Id), {0}}))) << "a peer's id without keys";
  for (ComMessage* m : sent) {
    EXPECT_EQ(m->type, ComMessage_Type_Request);
    EXPECT_EQ(m->timeout, Auth_Client_RequestTimeoutMS);
    EXPECT_EQ(m->retries, Auth_Client_KeyRetries);
    EXPECT_STREQ(ComValue_ToString(&m->dst).c_str(), "UUID(53455256-0000-0000-0000-ff2a05746b16)");
  }
  EXPECT_EQ(own_->busy, Auth_ClientKey_GetKey);
  EXPECT_EQ(peer->busy, Auth_ClientKey_GetKey);
  // 20 s is twice the period, so both entries would be due by time alone. They are held back
  // because busy still says Auth_ClientKey_GetKey.
  Auth_Client_Work(g_AuthClient->task, Now() + 20000);
  EXPECT_EQ(Queued("GetKey").size(), 2u) << "one outstanding request per entry";

  // Answered [2][1]; the removal restarts the period: the next 10 s later.
  EXPECT_EQ(Deliver(peer, {2, 1}), 1);
  // The 500 ms tell the removal time apart from the request time. With a 10 s period the next
  // request is due at Now() + 10500: nothing may go at Now() + 10490, and one goes at Now() +
  // 10500.
  const uint64_t removed = Now() + 500;
  Auth_ClientKet_GetKey_Callback(peer, ComMessage_Event_REMOVED, sent[1], nullptr, removed);
  EXPECT_EQ(peer->busy, Auth_ClientKey_Idle);
  EXPECT_EQ(peer->lastRequest, removed);
  // Both old messages are retired from the count, but the REMOVED event was delivered for the peer
  // alone. The own entry therefore stays busy, and the count at the end of the period is 1, not 2.
  for (ComMessage* m : sent) m->state = ComMessage_State_REMOVE;
  CaptureStdout q2;
  Auth_Client_Work(g_AuthClient->task, removed + Auth_ClientKey_PeriodMS - 10);
  EXPECT_TRUE(Queued("GetKey").empty());
  // The task has to ask for a wake-up no later than the due time, or the request would go out
  // late.
  EXPECT_LE(g_AuthClient->task->wake_ms, removed + Auth_ClientKey_PeriodMS) << "it wakes when the next is due";
  Auth_Client_Work(g_AuthClient->task, removed + Auth_ClientKey_PeriodMS);
  q2.Take();
  EXPECT_EQ(Queued("GetKey").size(), 1u);
  EXPECT_EQ(peer->busy, Auth_ClientKey_GetKey);
}

TEST_F(AuthRemoteTest, AnswersAreReadWholeAndOnlyForTheIdAskedFor) {
  const Bytes pub = PublicImageFor(k_Id, k1024_);
  const Bytes otherPub = PublicImageFor(k_OtherId, k1024_);
  const Bytes locked = PrivateImageFor(k_Id, true);
  const Bytes unlocked = PrivateImageFor(k_Id, false);
  // Locked like a good answer, so the id is the one thing wrong with it. The unlocked image above
  // has the right id for the same reason: each row then fails on the check it names.
  const Bytes otherLocked = PrivateImageFor(k_OtherId, true);
  // One byte short, so the image ends before its own length is reached.
  const Bytes shortPub(pub.begin(), pub.end() - 1);
  // Each row: the answer body, the result, the code, and which images it gives.
  const struct {
    const char* what;
    Bytes body;
    int result;
    // Compared for accepted rows alone; the 0 in a refused row is a filler.
    int32_t code;
    // In version 2 a presence byte stands before each image, in version 1 the two images follow
    // the code directly. {2, 0, 1} + locked + {1} + pub and {1, 0} + locked + pub thus give the
    // same pair, while {2, 0} ends where the first presence byte is due.
    bool hasPrivate, hasPublic;
  } rows[] = {
      {"v2 nothing to do", {2, 1}, Auth_Client_Answer_OK, 1, false, false},
      {"v2 upload wanted", {2, 2}, Auth_Client_Answer_OK, 2, false, false},
      {"v2 without a code", {2}, Auth_Client_Answer_OK, Auth_ClientKey_Code_Missing, false, false},
      {"v1 without a code", {1}, Auth_Client_Answer_OK, Auth_ClientKey_Code_Missing, false, false},
      {"empty", {}, Auth_Client_Answer_Version, 0, false, false},
      {"version 3", {3, 0}, Auth_Client_Answer_Version, 0, false, false},
      {"v2 public only", Cat({{2, 0, 0, 1}, pub}), Auth_Client_Answer_OK, 0, false, true},
      {"v2 both", Cat({{2, 0, 1}, locked, {1}, pub}), Auth_Client_Answer_OK, 0, true, true},
      {"v2 neither", {2, 0, 0, 0}, Auth_Client_Answer_OK, 0, false, false},
      {"v1 both", Cat({{1, 0}, locked, pub}), Auth_Client_Answer_OK, 0, true, true},
      {"v1 without the public image", Cat({{1, 0}, locked}), Auth_Client_Answer_PublicImage, 0, false, false},
      {"v2 presence byte 2", {2, 0, 2}, Auth_Client_Answer_Presence, 0, false, false},
      {"v2 no presence byte", {2, 0}, Auth_Client_Answer_Presence, 0, false, false},
      {"v2 no second presence byte", {2, 0, 0}, Auth_Client_Answer_Presence, 0, false, false},
      {"public image of another id", Cat({{2, 0, 0, 1}, otherPub}), Auth_Client_Answer_OtherId, 0, false, false},
      {"private image of another id", Cat({{2, 0, 1}, otherLocked, {0}}), Auth_Client_Answer_OtherId, 0, false, false},
      {"unlocked private image", Cat({{2, 0, 1}, unlocked, {0}}), Auth_Client_Answer_Unlocked, 0, false, false},
      {"cut public image", Cat({{2, 0, 0, 1}, shortPub}), Auth_Client_Answer_PublicImage, 0, false, false},
      {"garbage for a private image", {2, 0, 1, 2, 0, 9, 9, 9}, Auth_Client_Answer_PrivateImage, 0, false, false},
  };
  const Bytes id = IdBytes(k_Id);
  for (const auto& row : rows) {
    Auth_ClientKeyAnswer a{};
    CaptureStdout q;
    const int r = Auth_Client_ReadKeyAnswer(row.body.data(), row.body.size(), id.data(), &a);
    q.Take();
    EXPECT_EQ(r, row.result) << row.what;
    // A refused answer promises nothing about the fields of a, so they are not looked at.
    if (r != Auth_Client_Answer_OK) continue;
    EXPECT_EQ(a.code, row.code) << row.what;
    EXPECT_EQ(a.privateImage != nullptr, row.hasPrivate) << row.what;
    EXPECT_EQ(a.publicImage != nullptr, row.hasPublic) << row.what;
    if (a.privateImage != nullptr) {
      // Pointer and length must frame exactly the image that was sent, without the presence byte
      // before it or the image after it.
      EXPECT_EQ(ToHex(a.privateImage, a.privateLength), ToHex(locked)) << row.what;
    }
    if (a.publicImage != nullptr) {
      EXPECT_EQ(ToHex(a.publicImage, a.publicLength), ToHex(pub)) << row.what;
    }
  }
}

TEST_F(AuthRemoteTest, ADeliveredPublicImageIsStoredAndARefusedAnswerChangesNothing) {
  Auth_ClientKey* peer = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &peer), 0);
  const Bytes pub = PublicImageFor(k_Id, k1024_);
  const std::string pubPath = ComKey_PublicPath(k_Id).c_str();
  const std::string privPath = ComKey_PrivatePath(k_Id).c_str();

  // A plain answer (not decrypted on the encrypted session) is left alone.
  EXPECT_EQ(Deliver(peer, Cat({{2, 0, 0, 1}, pub}), false), 2);
  // The body is the one accepted next, so the missing decryption mark is what kept the file from
  // being written.
  EXPECT_EQ(File_Exist(pubPath.c_str()), 0);

  // [2][0][0][1][public image]: only the public key is stored.
  EXPECT_EQ(Deliver(peer, Cat({{2, 0, 0, 1}, pub})), 1);
  EXPECT_EQ(ToHex(ReadBytes(pubPath)), ToHex(pub));
  EXPECT_EQ(File_Exist(privPath.c_str()), 0);
  EXPECT_TRUE(ComKey_HasKey(peer->publicKey->key));
  // The image of the key held in memory. The loop below compares it as well as the file, since a
  // refusal must leave both untouched.
  const Bytes held = PublicImage(peer->publicKey);

  // Refused answers leave both the record and the file as they were.
  const Bytes otherPub = PublicImageFor(k_Id, other_);
  for (const Bytes& body :
       {Cat({{2, 0, 0, 1}, PublicImageFor(k_OtherId, other_)}),
        Cat({{2, 0, 1}, PrivateImageFor(k_Id, false), {1}, otherPub}),
        Cat({{2, 0, 1}, PrivateImageFor(k_OtherId, true), {1}, otherPub}), Cat({{2, 0, 7}, otherPub}), Bytes{2, 1}}) {
    // The result is 1 for the refused bodies as for {2, 1}, so the return value does not tell a
    // refusal apart; the unchanged file and record do.
    EXPECT_EQ(Deliver(peer, body), 1);
    EXPECT_EQ(ToHex(ReadBytes(pubPath)), ToHex(pub));
    EXPECT_EQ(ToHex(PublicImage(peer->publicKey)), ToHex(held));
    EXPECT_EQ(File_Exist(privPath.c_str()), 0) << "an unlocked private key is never written";
  }
  EXPECT_NE(log_.find("an unlocked private key for 8d4f1a3c-5b2e-4c71-9a0d-3e6f7b8c9d01 is refused"),
            std::string::npos);
  EXPECT_NE(log_.find("an image of another key than 8d4f1a3c-5b2e-4c71-9a0d-3e6f7b8c9d01 is refused"),
            std::string::npos);
  EXPECT_EQ(Deliver(peer, {3, 0}), 0);
  EXPECT_NE(log_.find("Received unknown response version! > 3"), std::string::npos);

  // A locked private image with a public one: both replace the files.
  const Bytes locked = PrivateImageFor(k_Id, true);
  // A version 1 body, so no presence bytes. The public image refused along with bad private ones
  // above is now stored, because the private image before it is locked and has the right id.
  EXPECT_EQ(Deliver(peer, Cat({{1, 0}, locked, otherPub})), 1);
  EXPECT_EQ(ToHex(ReadBytes(privPath)), ToHex(locked));
  EXPECT_EQ(ToHex(ReadBytes(pubPath)), ToHex(otherPub));
}

TEST_F(AuthRemoteTest, AnUploadIsAskedOnlyForTheOwnKeyAndSendsItLocked) {
  Encrypted();
  Auth_ClientKey* peer = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &peer), 0);

  // A code other than 0 and 1 for a peer's key sends nothing.
  EXPECT_EQ(Deliver(peer, {2, 2}), 1);
  EXPECT_TRUE(Queued("SetKey").empty());

  // For the controller's own key: "SetKey" [1][private image][public image] of its files.
  own_->busy = Auth_ClientKey_GetKey;
  // 9 stands for any code besides 0 and 1. The same kind of code, 2, sent nothing for the peer
  // just above, so the difference lies in whose entry it is.
  EXPECT_EQ(Deliver(own_, {2, 9}), 1);
  EXPECT_NE(log_.find("Auth_ClientKet_GetKey_Callback: server response code = 9"), std::string::npos);
  std::vector<ComMessage*> sent = Queued("SetKey");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      ToHex(BodyOf(sent[0])),
      ToHex(Cat({{1}, ReadBytes(ComKey_PrivatePath(k_Own).c_str()), ReadBytes(ComKey_PublicPath(k_Own).c_str())})));
  EXPECT_EQ(sent[0]->type, ComMessage_Type_Request);
  // The upload takes over the entry while its "GetKey" is still in the queue, so busy changes from
  // GetKey to SetKey without passing through idle.
  EXPECT_EQ(own_->busy, Auth_ClientKey_SetKey);
  // The "GetKey" goes; the entry waits for "SetKey".
  Auth_ClientKet_GetKey_Callback(own_, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
  // Removal of the old "GetKey" must not set the entry idle here, or a new request could go out
  // while the upload is still under way.
  EXPECT_EQ(own_->busy, Auth_ClientKey_SetKey);
  // Removal of the "SetKey" itself ends the wait. The 7 ms show that lastRequest is taken from
  // this event's time.
  Auth_ClientKet_SetKey_Callback(own_, ComMessage_Event_REMOVED, sent[0], nullptr, Now() + 7);
  EXPECT_EQ(own_->busy, Auth_ClientKey_Idle);
  EXPECT_EQ(own_->lastRequest, Now() + 7);
  sent[0]->state = ComMessage_State_REMOVE;

  // A missing code byte counts as -1: also an upload.
  EXPECT_EQ(Deliver(own_, {2}), 1);
  ASSERT_EQ(Queued("SetKey").size(), 1u);
  Queued("SetKey")[0]->state = ComMessage_State_REMOVE;

  // An own private key that is not locked never leaves the controller.
  ComPrivateKey_Generate(own_->privateKey, k_Own);
  // Generating a new key into the record leaves it without a lock; this assert makes sure of that
  // before the refusal is tested.
  ASSERT_EQ(own_->privateKey->lockType, ComPrivateKey_Lock_None);
  // The callback still reports the answer as dealt with. The empty queue and the log line together
  // show that the lock was the reason nothing was sent.
  EXPECT_EQ(Deliver(own_, {2, 2}), 1);
  EXPECT_TRUE(Queued("SetKey").empty());
  EXPECT_NE(log_.find("the private key 50469327-0000-0000-0000-020000000001 is not locked; it is not uploaded"),
            std::string::npos);
}

TEST_F(AuthRemoteTest, TheSessionHookUploadsThePublicKeyAndFollowsTheEncryptedChild) {
  EventHook* hook = g_AuthClient->hook;
  ASSERT_NE(hook, nullptr);
  CaptureStdout q;
  EXPECT_EQ(Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_RemoteMissingPublicKey, hook, Auth()), 0);
  std::string log = q.Take();
  std::vector<ComMessage*> sent = Queued("SetPublicKey");
  ASSERT_EQ(sent.size(), 1u) << log;
  // Sent as an Ack, unlike the "GetKey" and "SetKey" requests. The body is [1] and the public
  // file; no private image goes with it.
  EXPECT_EQ(sent[0]->type, ComMessage_Type_Ack);
  EXPECT_EQ(ToHex(BodyOf(sent[0])), ToHex(Cat({{1}, ReadBytes(ComKey_PublicPath(k_Own).c_str())})));
  // The next set-up is put off by the pause after the key was sent.
  EXPECT_EQ(g_AuthClient->nextSetup, Now() + Auth_Client_PublicKeySentPauseMS);
  EXPECT_NE(log.find("Remote auth server wants this device public key. (50469327-0000-0000-0000-020000000001)"),
            std::string::npos);
  EXPECT_NE(log.find("Auth_Client_SessionEvent: Sent public key to remote auth server."), std::string::npos);
  EXPECT_EQ(CountText(log, "Auth_Client_SessionEvent: RemoteMissingPublicKey"), 1u);

  // Without the controller's public key there is nothing to send.
  wComDevice* device = g_AuthClient->network->device;
  ComPublicKey* key = device->publicKey;
  // Simulates a controller without a public key. The pointer is put back straight after the call,
  // ahead of the checks, so the device has its key again whatever they find.
  device->publicKey = nullptr;
  CaptureStdout q2;
  Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_RemoteMissingPublicKey, hook, Auth());
  device->publicKey = key;
  EXPECT_NE(q2.Take().find("Warning! Remote auth server wants this device public key, but we do not have it!"),
            std::string::npos);
  // Still the one message from the first event: the second queued nothing.
  EXPECT_EQ(Queued("SetPublicKey").size(), 1u);

  // The encrypted child comes and goes.
  wComSession child{};
  CaptureStdout q3;
  Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_Encrypted, hook, &child);
  // The client keeps a bare pointer to the child, here an object on the stack. The later events
  // must clear it before the test ends.
  EXPECT_EQ(g_AuthClient->encrypted, &child);
  Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_Uncrypted, hook, Auth());
  EXPECT_EQ(g_AuthClient->encrypted, nullptr);
  Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_Encrypted, hook, &child);
  Auth_Client_SessionEvent(&Auth()->hooks, wComSession_Event_EncryptFailed, hook, Auth());
  EXPECT_EQ(g_AuthClient->encrypted, nullptr);
  // Two Encrypted events at two lines each make 4. The Uncrypted and EncryptFailed lines do not
  // contain this text.
  EXPECT_EQ(CountText(q3.Take(), "Auth_Client_SessionEvent: Encrypted"), 4u) << "twice for each event but 5";

  // The session goes (closed by whoever owns it): the hook is unhooked, the session forgotten.
  CloudClientSession* session = g_AuthClient->session;
  CaptureStdout q4;
  // Closed through the network and not through the auth client, which learns of it by its hook and
  // must drop both pointers itself.
  CloudClientNetwork_CloseSession(g_AuthClient->network, session);
  q4.Take();
  EXPECT_EQ(g_AuthClient->session, nullptr);
  EXPECT_EQ(g_AuthClient->hook, nullptr);
  // The next set-up opens it again.
  CaptureStdout q5;
  // nextSetup is the earliest time the set-up may run, pushed back above by the public key events,
  // so stepping at exactly that moment must reopen the session.
  Auth_Client_Work(g_AuthClient->task, g_AuthClient->nextSetup);
  q5.Take();
  EXPECT_NE(g_AuthClient->session, nullptr);
}

TEST_F(AuthRemoteTest, NotificationsGoThroughTheAuthSession) {
  const Bytes recipient = IdBytes(k_Id);
  CaptureStdout q;
  EXPECT_EQ(Auth_Client_SendNotification(recipient.data(), "Area/Pump: High Alarming", "Pressure over 8 bar"), 0);
  std::string log = q.Take();
  EXPECT_NE(log.find("Auth_Client_SendNotification: 0\r\n"), std::string::npos);
  std::vector<ComMessage*> sent = Queued("SendNotification");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = "Area/Pump: High Alarming", description = "Pressure over 8 bar";
  // The layout is [1][recipient id][text][0][description][0]: both strings end with a zero byte,
  // and the second starts right after the first one's.
  const Bytes body =
      Cat({{1}, recipient, Bytes(text.begin(), text.end()), {0}, Bytes(description.begin(), description.end()), {0}});
  EXPECT_EQ(ToHex(BodyOf(sent[0])), ToHex(body));
  EXPECT_EQ(sent[0]->type, ComMessage_Type_Request);
  EXPECT_EQ(sent[0]->timeout, Auth_Client_RequestTimeoutMS);
  EXPECT_STREQ(ComValue_ToString(&sent[0]->function).c_str(), "STRING(Auth)");

  // Without the session, and without the network.
  CloudClientSession* session = g_AuthClient->session;
  // Session and network are taken away one at a time, so -2 belongs to the missing session and -1
  // to the missing network. Both are put back because disposal has to close them.
  g_AuthClient->session = nullptr;
  CaptureStdout q2;
  EXPECT_EQ(Auth_Client_SendNotification(recipient.data(), "t", "d"), -2);
  g_AuthClient->session = session;
  CloudClientNetwork* network = g_AuthClient->network;
  g_AuthClient->network = nullptr;
  EXPECT_EQ(Auth_Client_SendNotification(recipient.data(), "t", "d"), -1);
  g_AuthClient->network = network;
  EXPECT_NE(q2.Take().find("Auth_Client_SendNotification: -1\r\n"), std::string::npos);
  // The two failed calls queued nothing; this is the message from the first.
  EXPECT_EQ(Queued("SendNotification").size(), 1u);

  CaptureStdout q3;
  Auth_Client_SendNotification_Callback(g_AuthClient, ComMessage_Event_TIMEOUT, nullptr, nullptr, Now());
  EXPECT_NE(q3.Take().find("Auth_Client_SendNotification_Callback: TIMEOUT"), std::string::npos);
}

TEST_F(AuthRemoteTest, ShutdownTakesTheEntriesOffTheQueueAndClosesTheSessionAndNetwork) {
  Encrypted();
  Auth_ClientKey* peer = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &peer), 0);
  CaptureStdout q;
  Auth_Client_Work(g_AuthClient->task, Now());
  ASSERT_EQ(Queued("GetKey").size(), 2u);
  // Adds a message whose callback user is the client itself, next to the two "GetKey" requests
  // whose users are entries.
  Auth_Client_SendNotification(IdBytes(k_Id).data(), "t", "d");
  // Addresses kept for comparison after the objects are freed; they must not be followed.
  const std::vector<void*> users = {own_, peer, g_AuthClient};
  wComDevice* device = g_AuthClient->network->device;
  const int networks = g_CloudClient->networks.count;
  Auth_Client_DisposeGlobal();
  const std::string log = q.Take();
  EXPECT_EQ(g_AuthClient, nullptr);
  EXPECT_EQ(g_CloudClient->networks.count, networks - 1) << "the auth network is removed";
  // The device is marked for disposal but still allocated: it is freed on a later step, so its
  // state can be read here.
  EXPECT_EQ(device->state, wComDevice_State_Dispose);
  // Walks the queue directly instead of through Queued, so messages already in state REMOVE are
  // checked too. A leftover user address is accepted if its slot has no callback.
  LinkedList_ForEach<ComMessage>(Queue(), [&](ComMessage* m) {
    for (const ComMessage_EventSlot& slot : m->events) {
      for (void* u : users) EXPECT_FALSE(slot.callback != nullptr && slot.user == u) << "a freed user in a slot";
    }
  });
  EXPECT_NE(log.find("Auth_Client_DisposePtr("), std::string::npos);
  // The client's disposal is logged before the session's closing, so the session is closed from
  // within it.
  EXPECT_LT(log.find("Auth_Client_DisposePtr("), log.find("CloudClientNetwork_CloseSession("));
  // The transport can step on: nothing calls back into the freed client.
  CaptureStdout q2;
  // A step 60 s ahead gives timeouts and removals of the remaining messages their chance to call
  // back, which would reach freed memory if a slot still held an entry or the client.
  wComTransport_Work(g_CloudClient->central->device->transport, Now() + 60000);
  q2.Take();
}
