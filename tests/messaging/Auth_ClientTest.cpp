/*
 * Exercises the global key client through Auth_Client_AddKey, which finds or creates the entry of
 * an id and loads that id's public key file from "certs". The fixture's helpers put key files on
 * disk and count entries. The tests then read the results in the list g_AuthClient->keys, which
 * the calls within a test share, so their order matters. Covered are start and disposal of the
 * client, reloading of changed files, refusal of malformed ids and the bound on entries without a
 * key.
 */
#include "messaging/Auth_Client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyTestSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"

using namespace keytest;

namespace {

class AuthClientTest : public KeyFixture {
 protected:
  // Writes certs/<id>.public with the public half of an openssl key.
  void WritePublicFile(const char* id, const OpensslKey& k) {
    ComPublicKey* pub = nullptr;
    ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &pub), 0);
    // Ownership is handed over before the next check, because a failing ASSERT returns from the
    // function at once.
    PublicPtr owner(pub);
    ASSERT_EQ(uuid_Parse(&pub->id, id), 0);
    pub->key = LoadKey(k.pub);
    pub->keySize = ComKey_Size_1024;
    // A result of 0 or more also covers a folder that already exists: one test below writes the
    // same id's file twice.
    ASSERT_EQ(Folder_Create("certs") >= 0, true);
    ASSERT_EQ(ComPublicKey_SaveToFile(pub, nullptr), 0);
  }
  static std::string IdOf(int i) {
    // A UUID's text is 36 characters, plus the NUL. The prefix takes 24 and %012d pads to 12
    // digits, so i = 7 ends in "-000000000007".
    char text[37];
    snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
  }
  static int Count(bool withKey) {
    int n = 0;
    LinkedList_ForEach<Auth_ClientKey>(&g_AuthClient->keys, [&](Auth_ClientKey* e) {
      if (ComKey_HasKey(e->publicKey->key) == (withKey ? 1 : 0)) n++;
    });
    return n;
  }
};

}  // namespace

TEST_F(AuthClientTest, TheClientIsMadeOnceWithItsTask) {
  Auth_Client_InitializeGlobal();
  Auth_Client* client = g_AuthClient;
  ASSERT_NE(client, nullptr);
  Auth_Client_InitializeGlobal();
  EXPECT_EQ(g_AuthClient, client) << "a second call keeps the client";
  EXPECT_EQ(client->started, 1);
  ASSERT_NE(client->task, nullptr);
  EXPECT_STREQ(client->task->name.text, "Auth_Client");
  EXPECT_STREQ(ComValue_ToString(&client->authNetworkId).c_str(), "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)");
  EXPECT_STREQ(ComValue_ToString(&client->keyServerId).c_str(), "UUID(53455256-0000-0000-0000-ff2a05746b16)");
  EXPECT_EQ(File_Exist("certs"), 1);

  // Without a session nothing can be asked: the task sleeps to the next set-up.
  VirtualClock clock;
  Auth_Client_Work(client->task, 5000);
  // wake_ms is an absolute time: the time passed to the visit plus the period.
  EXPECT_EQ(client->task->wake_ms, 5000u + Auth_Client_SetupPeriodMS);
}

TEST_F(AuthClientTest, TheKeyServersFileIsLookedFor) {
  WritePublicFile(Auth_Client_KeyServerId, other_);
  CaptureStdout out;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1), 0);
  const std::string log = out.Take();
  EXPECT_NE(log.find("Public key file already exists: certs/53455256-0000-0000-0000-ff2a05746b16.public\r\n"),
            std::string::npos)
      << log;
}

TEST_F(AuthClientTest, OneEntryPerIdThatFollowsItsFiles) {
  Auth_ClientKey* first = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->id.text, k_Id);
  EXPECT_EQ(first->noUpload, 1u);
  EXPECT_EQ(first->busy, Auth_ClientKey_Idle);
  EXPECT_EQ(first->period, 10000u);
  EXPECT_FALSE(ComKey_HasKey(first->publicKey->key));

  // The file appears: the next lookup loads it; the entry stays the same.
  WritePublicFile(k_Id, k1024_);
  Auth_ClientKey* again = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &again), 0);
  EXPECT_EQ(again, first);
  ASSERT_TRUE(ComKey_HasKey(first->publicKey->key));
  // The entry's address never changes here, so a reload shows only in the key's bytes.
  const Bytes before = PublicImage(first->publicKey);

  // Unchanged files are not read again; a changed one is.
  {
    CaptureStdout out;
    ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &again), 0);
    EXPECT_EQ(out.Take().find("Loading public key"), std::string::npos);
  }
  WritePublicFile(k_Id, other_);
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &again), 0);
  EXPECT_NE(PublicImage(first->publicKey), before);

  // A file that goes bad leaves the key loaded before.
  const Bytes good = PublicImage(first->publicKey);
  ASSERT_TRUE(WriteFileText(ComKey_PublicPath(k_Id).c_str(), "garbage"));
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1, &again), 0);
  EXPECT_EQ(PublicImage(first->publicKey), good);
  // Five lookups of the same id have left a single entry.
  EXPECT_EQ(g_AuthClient->keys.count, 1);
}

TEST_F(AuthClientTest, BadIdsAreRefused) {
  for (const char* id : {"", "nonsense", "8d4f1a3c-5b2e-4c71-9a0d-3e6f7b8c9dXX"}) {
    // A non-null start value proves that a refused id clears the caller's pointer. The last id in
    // the list has the right length and dashes, so the digits must be checked too.
    Auth_ClientKey* entry = reinterpret_cast<Auth_ClientKey*>(1);
    CaptureStdout out;
    EXPECT_EQ(Auth_Client_AddKey(id, 1, &entry), -2) << id;
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(out.Take().find("Auth_ClientKey_Initialize: 255\r\n"), std::string::npos);
  }
  EXPECT_EQ(Auth_Client_AddKey(nullptr, 1), -2);
  EXPECT_EQ(g_AuthClient->keys.count, 0);
}

TEST_F(AuthClientTest, UnknownSignersAreBoundedLeastRecentlyUsedFirst) {
  WritePublicFile(k_Id, k1024_);
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1), 0);       // a known peer
  ASSERT_EQ(Auth_Client_AddKey(k_OtherId, 0), 0);  // the controller's own (no file yet)
  for (int i = 0; i < Auth_Client_MaxUnknownKeys; i++) ASSERT_EQ(Auth_Client_AddKey(IdOf(i).c_str(), 1), 0);
  // The extra one is k_OtherId: it has no key, but was added with noUpload 0 and so falls outside
  // the bound. k_Id has a key and is not counted.
  EXPECT_EQ(Count(false), Auth_Client_MaxUnknownKeys + 1);
  // Id 0 is looked up again, so id 1 is now the least recently used.
  ASSERT_EQ(Auth_Client_AddKey(IdOf(0).c_str(), 1), 0);
  // Forty new ids are enough to push out id 0 as well; its second lookup only put it behind id 1
  // in the queue.
  for (int i = 100; i < 140; i++) ASSERT_EQ(Auth_Client_AddKey(IdOf(i).c_str(), 1), 0);

  EXPECT_EQ(Count(false), Auth_Client_MaxUnknownKeys + 1) << "unknown remote ids stay bounded";
  wUUID u{};
  auto known = [&](const std::string& id) {
    EXPECT_EQ(uuid_Parse(&u, id.c_str()), 0);
    // Asked with FindKey, since AddKey would create the very entry whose absence is being tested.
    return Auth_Client_FindKey(u.bytes) != nullptr;
  };
  EXPECT_TRUE(known(k_Id)) << "an entry with a key stays";
  EXPECT_TRUE(known(k_OtherId)) << "the controller's own entry stays";
  EXPECT_FALSE(known(IdOf(0)));
  EXPECT_FALSE(known(IdOf(1)));
  for (int i = 140 - Auth_Client_MaxUnknownKeys; i < 140; i++) EXPECT_TRUE(known(IdOf(i))) << i;
  EXPECT_FALSE(known(IdOf(140 - Auth_Client_MaxUnknownKeys - 1)));

  // Entries with requests outstanding are not pushed out; when all are busy, no new one comes.
  LinkedList_ForEach<Auth_ClientKey>(&g_AuthClient->keys, [](Auth_ClientKey* e) { e->busy = Auth_ClientKey_GetKey; });
  // -3 tells a full list apart from a malformed id, which gives -2.
  EXPECT_EQ(Auth_Client_AddKey(IdOf(500).c_str(), 1), -3);
  EXPECT_EQ(Count(false), Auth_Client_MaxUnknownKeys + 1);
  LinkedList_ForEach<Auth_ClientKey>(&g_AuthClient->keys, [](Auth_ClientKey* e) { e->busy = Auth_ClientKey_Idle; });
}

TEST_F(AuthClientTest, DisposeEndsTheTaskAndTheNextLookupStartsAgain) {
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1), 0);
  // Kept because g_AuthClient is null after disposal. The task object outlives its client and is
  // merely marked as removed.
  StateMachineTask* task = g_AuthClient->task;
  Auth_Client_DisposeGlobal();
  EXPECT_EQ(g_AuthClient, nullptr);
  EXPECT_EQ(task->removed, 1);
  Auth_Client_DisposeGlobal();  // harmless
  ASSERT_EQ(Auth_Client_AddKey(k_Id, 1), 0);
  ASSERT_NE(g_AuthClient, nullptr);
  EXPECT_EQ(g_AuthClient->keys.count, 1);
}
