// The core's key step: the device key pair is made, locked and stored on the
// first start and opened on every later one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "KeyTestSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"

using namespace keytest;

namespace {

constexpr const char* k_Device = "50469327-0000-0000-0000-020000000001";

// Runs the key step in the working folder of the fixture. The key files go to certs and the
// passphrase file beside that folder, all under relative paths, so each test starts without any of
// them.
class DeviceKeyTest : public KeyFixture {
 protected:
  void SetUp() override {
    KeyFixture::SetUp();
    ASSERT_EQ(Folder_Create("certs"), 0);
  }
  // Runs the step; what it logged.
  std::string Step(int* rc) {
    CaptureStdout out;
    *rc = ComKey_DeviceKeyStep(k_Device);
    return out.Take();
  }
  // Permission bits of a path, or 0 when stat fails, so a comparison with 0 also tells whether the
  // file exists.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  std::string Private() { return ComKey_PrivatePath(k_Device).c_str(); }
  std::string Public() { return ComKey_PublicPath(k_Device).c_str(); }
  std::string Pwd() { return ComKey_PassphrasePath(k_Device).c_str(); }
};

// The range from '!' to '|' holds 92 characters; without the four excluded ones 88 are left.
// Space, '}' and '~' lie outside the range.
bool InAlphabet(char c) { return c >= 0x21 && c <= 0x7C && c != '"' && c != '%' && c != '\\' && c != '`'; }

}  // namespace

TEST_F(DeviceKeyTest, FirstStartMakesThePairAndTheNextOpensIt) {
  // A value the step is not expected to return, so an rc that was never written cannot pass for
  // success.
  int rc = -9;
  const std::string log = Step(&rc);
  ASSERT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("ComPrivateKey_InitializePtr(" + std::string(k_Device) + "): 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Auth_Client_AddKey(" + std::string(k_Device) + "): 0\r\n"), std::string::npos) << log;
  EXPECT_EQ(Mode("certs"), 0700u);
  EXPECT_EQ(Mode(Private()), 0600u);
  EXPECT_EQ(Mode(Pwd()), 0600u);
  EXPECT_NE(Mode(Public()), 0u);
  const std::string passphrase = ReadFileText(Pwd());
  ASSERT_EQ(passphrase.size(), 64u);
  for (char c : passphrase) EXPECT_TRUE(InAlphabet(c)) << c;
  EXPECT_EQ(log.find(passphrase), std::string::npos) << "the passphrase reached the log";
  // The exact listing also shows that no temporary file is left and that the passphrase is not
  // stored next to the keys.
  EXPECT_EQ(Shell("ls -a certs"), ".\n..\n" + std::string(k_Device) + ".private\n" + k_Device + ".public");

  // The stored key is locked, opens with the passphrase file and matches the public file.
  ComPrivateKey* p = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(k_Device, &p), ComKey_Record_Loaded);
  PrivatePtr priv(p);
  EXPECT_EQ(priv->lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_EQ(priv->keySize, ComKey_Size_1024);
  ComKey* unlocked = ComPrivateKey_SoftUnlock(priv.get());
  ASSERT_NE(unlocked, nullptr);
  Bytes der(ComKey_MaxKeyLength);
  // Goes in as the room in the buffer and comes back as the length written; n below works the same
  // way for the signature.
  size_t derLength = der.size();
  ASSERT_EQ(ComKey_ToBytes(unlocked, PK_PRIVATE, der.data(), &derLength), ComKey_OK);
  // Looks for the first 64 bytes of the private key as hex, the form a debugging dump would most
  // likely take.
  EXPECT_EQ(log.find(ToHex(der.data(), 64)), std::string::npos) << "key bytes reached the log";
  ComPublicKey* q = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(k_Device, &q), ComKey_Record_Loaded);
  PublicPtr pub(q);
  const Bytes body = {1, 2, 3};
  // A 1024-bit key gives a signature of 1024 / 8 = 128 bytes.
  Bytes sig(128);
  size_t n = sig.size();
  ASSERT_EQ(ComKey_CreateSignature(unlocked, body.data(), body.size(), sig.data(), &n), ComKey_Sign_OK);
  // Signed with the stored private key and verified with the key from the public file: this passes
  // only if the two files are one pair.
  EXPECT_EQ(ComKey_VerifySignature(pub->key, body.data(), body.size(), sig.data(), n), ComKey_Sign_OK);

  // The key-server client knows the key as the controller's own.
  ASSERT_NE(g_AuthClient, nullptr);
  Auth_ClientKey* entry = Auth_Client_FindKey(priv->id.bytes);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->noUpload, 0u);
  EXPECT_TRUE(ComKey_HasKey(entry->publicKey->key));

  // Second start: the same files, opened, not registered at this step.
  const Bytes privateFile = ReadBytes(Private()), publicFile = ReadBytes(Public());
  // The client is global and would still hold the key of the first run; without this the second
  // run would not resemble a new start.
  Auth_Client_DisposeGlobal();
  const std::string second = Step(&rc);
  // 1 means that an existing key was opened, 0 above that a new one was made.
  EXPECT_EQ(rc, 1) << second;
  EXPECT_NE(second.find("ComPrivateKey_InitializePtr(" + std::string(k_Device) + "): 1\r\n"), std::string::npos);
  EXPECT_EQ(second.find("Auth_Client_AddKey("), std::string::npos) << second;
  EXPECT_EQ(ReadBytes(Private()), privateFile);
  EXPECT_EQ(ReadBytes(Public()), publicFile);
  EXPECT_EQ(ReadFileText(Pwd()), passphrase);
}

TEST_F(DeviceKeyTest, AnExistingPassphraseFileIsUsedAsItIs) {
  const std::string known(64, 'k');
  ASSERT_TRUE(WriteFileText(Pwd(), known));
  int rc = -9;
  const std::string log = Step(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(log.find("Using existing password from file: " + Pwd() + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFileText(Pwd()), known);
  ComPrivateKey* p = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(k_Device, &p), ComKey_Record_Loaded);
  PrivatePtr priv(p);
  // Unlocking with the known text proves that the step locked the new key with it and did not
  // merely leave the file in place.
  EXPECT_NE(_ComPrivateKey_Unlock(priv.get(), known.c_str()), nullptr);
}

// Each case stops the step at a different point before a key is written. The return value is 0
// here as well as after a successful generation, so the log line and the files have to tell the
// two apart.
TEST_F(DeviceKeyTest, WhatEndsTheGenerationLeavesTheFilesAlone) {
  struct Case {
    const char* name;
    bool privateFile;  // garbage in certs/<id>.private
    bool publicFile;   // garbage in certs/<id>.public
    const char* pwd;   // content of <id>.pwd, or none
    const char* line;
  };
  const Case cases[] = {
      {"BadPrivateFile", true, false, nullptr, "Private key already exists for ID: "},
      {"PublicFileOnly", false, true, nullptr, "Public key already exists for ID: "},
      {"EmptyPassphraseFile", false, false, "", "Failed to read password from file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a file left by one case cannot stop the next one; certs
    // has to be made again inside it.
    TempDir inner(true);
    ASSERT_EQ(Folder_Create("certs"), 0);
    const Bytes garbage(200, 0x5A);
    ASSERT_TRUE(!c.privateFile || WriteBytes(Private(), garbage));
    ASSERT_TRUE(!c.publicFile || WriteBytes(Public(), garbage));
    // A null pwd means no passphrase file at all, while "" makes an empty one, and these are
    // different cases for the step.
    ASSERT_TRUE(c.pwd == nullptr || WriteFileText(Pwd(), c.pwd));
    int rc = -9;
    const std::string log = Step(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(File_Exist(Private().c_str()), c.privateFile ? 1 : 0);
    if (c.privateFile) {
      EXPECT_EQ(ReadBytes(Private()), garbage) << "a bad private key file stays";
    }
    EXPECT_EQ(log.find("Writing private key"), std::string::npos);
    Auth_Client_DisposeGlobal();
  }
}

// An ordinary create follows a dangling link and makes the file it points at, so the secret would
// land in a place chosen by whoever made the link.
TEST_F(DeviceKeyTest, APassphraseFileIsNeverWrittenThroughALink) {
  // A link where the passphrase file goes, pointing at a file that does not
  // exist yet: the new passphrase must not appear there.
  const std::string target = dir_ / "elsewhere";
  ASSERT_EQ(symlink(target.c_str(), Pwd().c_str()), 0);
  int rc = -9;
  const std::string log = Step(&rc);
  EXPECT_NE(log.find("Failed to write password to file: " + Pwd() + "\r\n"), std::string::npos) << log;
  EXPECT_FALSE(File_Exist(target.c_str()));
  // No key may be stored when its passphrase could not be: nothing could open it on the next
  // start.
  EXPECT_FALSE(File_Exist(Private().c_str()));
  // The name listed for the passphrase file is the link itself, which the failed write leaves in
  // place.
  EXPECT_EQ(Shell("ls -a"), ".\n..\n" + Pwd() + "\ncerts") << "no temporary file stays";
}
