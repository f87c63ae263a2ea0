// The key server's public key file fetched from the "key_distribution"
// address: nginx on the loopback serves it over https under a certificate of
// a test CA (the "ca_bundle" setting); a second nginx shows a certificate of a
// CA nobody trusts. Only a verified https answer holding a good public image
// of the key server's id becomes the file; an http address is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "KeyTestSupport.h"
#include "core/Settings.h"
#include "core/foundation/File.h"
#include "messaging/Auth_Client.h"
#include "net/NetPeers.h"
#include "net/SimpleHTTPClient.h"
#include "tests/support/TestSupport.h"

using namespace keytest;

namespace {

constexpr const char* k_KeyServer = "53455256-0000-0000-0000-ff2a05746b16";

struct DownloadPeers {
  netpeers::Folder folder;
  netpeers::Nginx trusted;
  netpeers::Nginx untrusted;
  bool Start() {
    return netpeers::MakePKI(folder.path()) &&
           trusted.Start(folder / "trusted", folder / "server.pem", folder / "server.key") &&
           untrusted.Start(folder / "untrusted", folder / "other-server.pem", folder / "other-server.key");
  }
  // What both servers answer for the key server's file (none: 404).
  void Serve(const Bytes* image) {
    for (const char* which : {"trusted", "untrusted"}) {
      const std::string dir = folder / which + "/www/certs";
      netpeers::Shell("mkdir -p " + dir);
      const std::string path = dir + "/" + k_KeyServer + ".public";
      if (image == nullptr) {
        unlink(path.c_str());
      } else {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
      }
    }
  }
};

DownloadPeers* g_Peers = nullptr;

class ServerKeyDownloadTest : public KeyFixture {
 protected:
  static void SetUpTestSuite() {
    KeyFixture::SetUpTestSuite();
    g_Peers = netpeers::StartedOrNone<DownloadPeers>();
  }
  static void TearDownTestSuite() {
    delete g_Peers;
    g_Peers = nullptr;
    KeyFixture::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(g_Peers, nullptr) << "nginx or the test PKI did not start";
    KeyFixture::SetUp();
    Args_Dispose();
    Args_Add("ca_bundle", (g_Peers->folder / "ca.pem").c_str());
  }
  void TearDown() override {
    CaptureStdout quiet;
    KeyFixture::TearDown();
    Args_Dispose();
  }
  static std::string Base(bool https, const netpeers::Nginx& server) {
    return std::string(https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(https ? server.httpsPort() : server.httpPort()) + "/certs";
  }
  static bool Downloading() {
    bool found = false;
    LinkedList_ForEach<StateMachineTask>(&g_StateMachineWorker.tasks, [&](StateMachineTask* t) {
      if (!t->removed && t->name.text != nullptr && strncmp(t->name.text, "SimpleHTTPClient", 16) == 0) found = true;
    });
    return found;
  }
  // Starts the client with this address and runs the worker until no download is left.
  std::string Fetch(const std::string& base) {
    Args_Add("key_distribution", base.c_str());
    CaptureStdout q;
    Auth_Client_InitializeGlobal();
    EXPECT_TRUE(netpeers::RunWorkerUntil([] { return !Downloading(); }, 15000));
    return q.Take();
  }
  static Bytes ServerImage(const OpensslKey& k, const char* id = k_KeyServer) { return PublicImageOf(id, k); }
  const std::string target_ = std::string(ComKey_PublicPath(k_KeyServer).c_str());
  const std::string side_ = target_ + Auth_Client_DownloadSuffix;
};

}  // namespace

TEST_F(ServerKeyDownloadTest, AVerifiedHttpsAnswerWithTheKeyServersImageBecomesTheFile) {
  const Bytes image = ServerImage(k1024_);
  g_Peers->Serve(&image);
  const std::string log = Fetch(Base(true, g_Peers->trusted) + "/");  // a trailing "/" is no second one
  ASSERT_EQ(File_Exist(target_.c_str()), 1) << log;
  EXPECT_EQ(ToHex(ReadBytes(target_)), ToHex(image));
  EXPECT_EQ(File_Exist(side_.c_str()), 0);
  EXPECT_NE(log.find("SimpleHTTPClient_DOWNLOAD(https://127.0.0.1:" + std::to_string(g_Peers->trusted.httpsPort()) +
                     "/certs/53455256-0000-0000-0000-ff2a05746b16.public)"),
            std::string::npos)
      << log;

  // Present now: a lookup starts nothing and says so.
  CaptureStdout q;
  ASSERT_EQ(Auth_Client_AddKey(k_KeyServer, 1), 0);
  const std::string later = q.Take();
  EXPECT_NE(later.find("Public key file already exists: certs/53455256-0000-0000-0000-ff2a05746b16.public\r\n"),
            std::string::npos);
  EXPECT_EQ(later.find("SimpleHTTPClient_DOWNLOAD("), std::string::npos);
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(k_KeyServer, 1, &entry), 0);
  EXPECT_TRUE(ComKey_HasKey(entry->publicKey->key)) << "the handshake finds the key";
}

TEST_F(ServerKeyDownloadTest, AnythingButTheKeyServersGoodImageIsNotInstalled) {
  const Bytes otherId = ServerImage(k1024_, k_Id);
  const Bytes cut(otherId.begin(), otherId.end() - 3);
  Bytes trailing = ServerImage(k1024_);
  trailing.push_back(0);
  const Bytes garbage = {'<', 'h', 't', 'm', 'l', '>'};
  // Each row: what the server answers; the line the refusal leaves.
  const struct {
    const char* what;
    const Bytes* served;
    const char* line;
  } rows[] = {
      {"an image of another id", &otherId, "is no public key of 53455256-0000-0000-0000-ff2a05746b16 (-4)"},
      {"a cut image", &cut, "is no public key of"},
      {"an image with a byte after it", &trailing, "is no public key of"},
      {"not an image", &garbage, "is no public key of"},
      {"404", nullptr, "was not downloaded: 404"},
  };
  for (const auto& row : rows) {
    g_Peers->Serve(row.served);
    const std::string log = Fetch(Base(true, g_Peers->trusted));
    EXPECT_EQ(File_Exist(target_.c_str()), 0) << row.what;
    EXPECT_EQ(File_Exist(side_.c_str()), 0) << row.what << ": nothing is left behind";
    EXPECT_NE(log.find(row.line), std::string::npos) << row.what << "\n" << log;
    CaptureStdout q;
    Auth_Client_DisposeGlobal();
    q.Take();
    Args_Dispose();
    Args_Add("ca_bundle", (g_Peers->folder / "ca.pem").c_str());
  }
}

TEST_F(ServerKeyDownloadTest, AServerWhoseCertificateNoTrustedCaSignedIsNotBelieved) {
  const Bytes image = ServerImage(k1024_);
  g_Peers->Serve(&image);
  const std::string log = Fetch(Base(true, g_Peers->untrusted));
  EXPECT_EQ(File_Exist(target_.c_str()), 0) << log;
  EXPECT_EQ(File_Exist(side_.c_str()), 0);
  EXPECT_NE(log.find("was not downloaded"), std::string::npos) << log;
}

TEST_F(ServerKeyDownloadTest, AnHttpAddressIsRefusedWithoutAsking) {
  const Bytes image = ServerImage(k1024_);
  g_Peers->Serve(&image);
  for (const std::string& base :
       {Base(false, g_Peers->trusted), std::string("ftp://127.0.0.1/certs"), std::string("127.0.0.1/certs")}) {
    const std::string log = Fetch(base);
    EXPECT_EQ(File_Exist(target_.c_str()), 0) << base;
    EXPECT_NE(log.find("is not an https address; the key server's key is not fetched"), std::string::npos)
        << base << "\n"
        << log;
    EXPECT_EQ(log.find("SimpleHTTPClient_DOWNLOAD("), std::string::npos) << base << ": nothing is asked";
    CaptureStdout q;
    Auth_Client_DisposeGlobal();
    q.Take();
    Args_Dispose();
    Args_Add("ca_bundle", (g_Peers->folder / "ca.pem").c_str());
  }
}

TEST_F(ServerKeyDownloadTest, OneDownloadAtATimeAndNoneAgainRightAfterAFailure) {
  g_Peers->Serve(nullptr);
  Args_Add("key_distribution", Base(true, g_Peers->trusted).c_str());
  CaptureStdout q;
  Auth_Client_InitializeGlobal();
  // Lookups while it runs (every signed message makes one) start no second one.
  for (int i = 0; i < 5; ++i) Auth_Client_AddKey(k_Id, 1);
  EXPECT_TRUE(Downloading());
  EXPECT_TRUE(netpeers::RunWorkerUntil([] { return !Downloading(); }, 15000));
  // Right after the failure: still none.
  for (int i = 0; i < 5; ++i) Auth_Client_AddKey(k_Id, 1);
  EXPECT_FALSE(Downloading());
  const std::string log = q.Take();
  EXPECT_EQ(CountText(log, "SimpleHTTPClient_DOWNLOAD("), 1u) << log;

  // A client that goes while its download runs takes it along.
  CaptureStdout q2;
  Auth_Client_DisposeGlobal();
  Auth_Client_InitializeGlobal();
  EXPECT_TRUE(Downloading());
  Auth_Client_DisposeGlobal();
  EXPECT_FALSE(Downloading());
  EXPECT_EQ(File_Exist(side_.c_str()), 0);
  q2.Take();
}

// The HTTP client goes with its answer: a key-server client disposed on the
// very pass the answer came leaves none behind.
TEST_F(ServerKeyDownloadTest, TheAnsweredDownloadIsFreedWithItsAnswer) {
  g_Peers->Serve(nullptr);
  Args_Add("key_distribution", Base(true, g_Peers->trusted).c_str());
  CaptureStdout q;
  Auth_Client_InitializeGlobal();
  const auto live = [](bool answered) {
    int n = 0;
    LinkedList_ForEach<StateMachineTask>(&g_StateMachineWorker.tasks, [&](StateMachineTask* t) {
      if (t->removed || t->name.text == nullptr || strncmp(t->name.text, "SimpleHTTPClient", 16) != 0) return;
      const bool done = static_cast<SimpleHTTPClient*>(t->ctx)->state >= SimpleHTTPClient_State_Dispose;
      if (done == answered) n++;
    });
    return n;
  };
  EXPECT_EQ(live(false), 1);
  EXPECT_TRUE(netpeers::RunWorkerUntil([&] { return live(false) == 0; }, 15000));
  EXPECT_EQ(live(true), 0) << "no answered client waits for a pass of its own";
  Auth_Client_DisposeGlobal();
  EXPECT_NE(q.Take().find("was not downloaded: 404"), std::string::npos);
}

// Each failure doubles the wait before the next try, up to five minutes; the
// refused address fails at once, so the schedule shows without a server.
TEST_F(ServerKeyDownloadTest, RetriesAfterFailuresWaitTwiceAsLongEachTimeUpToFiveMinutes) {
  VirtualClock clock;
  Args_Add("key_distribution", Base(false, g_Peers->trusted).c_str());
  // The refusals that one step of the schedule logs.
  const auto refusals = [](int lookups) {
    CaptureStdout q;
    for (int i = 0; i < lookups; ++i) Auth_Client_AddKey(k_Id, 1);
    return CountText(q.Take(), "is not an https address");
  };
  ASSERT_EQ(refusals(1), 1u);
  for (const uint64_t wait : {5000u, 10000u, 20000u, 40000u, 80000u, 160000u, 300000u, 300000u}) {
    SCOPED_TRACE(wait);
    clock.Advance(wait - 1);
    EXPECT_EQ(refusals(1), 0u) << "1 ms early";
    clock.Advance(1);
    EXPECT_EQ(refusals(3), 1u) << "once when the wait is over";
  }
}
