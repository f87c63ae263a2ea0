// The TLS client against openssl s_server and a Python TLS peer on loopback,
// with a CA the test makes: a good server, a server that speaks TLS 1.1 only,
// a CA outside the bundle, a name the certificate does not carry, a server
// that stalls in the handshake, close-notify, and the set-up failures.
#include "net/TLSClient.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPClient.h"
#include "tests/net/NetPeers.h"
#include "tests/support/TestSupport.h"

namespace {

using netpeers::Process;

struct Talk {
  int connect = -100;   // the last connect result
  int write = -100;     // the first write result that was not 0
  int read = -100;      // the first read result that was not 0
  std::string data;     // bytes read
  uint32_t verify = 0;  // the certificate verification flags
  std::string version;  // the protocol in use
  std::string log;      // what the client printed
};

// The waiting loop of a test: real time, bounded.
template <class Step>
int Until(Step step, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int r = 0;
  while ((r = step()) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

class TLSClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new netpeers::Folder;
    ASSERT_TRUE(netpeers::MakePKI(pki_->path())) << netpeers::ReadAll(*pki_ / "pki.log");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override { server_.Stop(); }

  // openssl s_server with a status page, on a port it picks: the port, or 0.
  int StartServer(const std::string& cert, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-www",
                                     "-cert",
                                     *pki_ / (cert + ".pem"),
                                     "-key",
                                     *pki_ / (cert + ".key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    static int started = 0;  // a log per server: an old one must not answer for a new one
    if (!server_.Start(argv, *pki_ / ("s_server" + std::to_string(++started) + ".log"))) return 0;
    const std::string accept = server_.WaitForLine("ACCEPT 127.0.0.1:");
    return accept.empty() ? 0 : std::stoi(accept);
  }

  // Connect, send a request, read the first answer bytes.
  Talk Run(const char* host, int port, const std::string& ca) {
    Talk t;
    CaptureStdout log;
    TLSClient* c = nullptr;
    EXPECT_EQ(TLSClient_InitializePtr(host, port, ca.c_str(), &c), HostClient_Init_OK);
    const ClientInterface ops = TLSClient_Interface(c);
    t.connect = ops.connect(ops.context);
    if (t.connect == ClientInterface_Connected) {
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      t.write =
          Until([&] { return ops.write(ops.context, reinterpret_cast<const uint8_t*>(request), sizeof request - 1); });
      if (t.write > 0) {
        uint8_t buffer[256];
        t.read = Until([&] { return ops.read(ops.context, buffer, sizeof buffer); });
        if (t.read > 0) t.data.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(t.read));
      }
      t.verify = mbedtls_ssl_get_verify_result(&c->ssl);
      t.version = mbedtls_ssl_get_version(&c->ssl);
    }
    EXPECT_EQ(ops.disconnect(ops.context), 1);
    EXPECT_EQ(c->state, TLSClient_State_Disconnected);
    void* context = c;
    TLSClient_Interface_DisposePtr(&context);
    EXPECT_EQ(context, nullptr);
    t.log = log.Take();
    return t;
  }

  static netpeers::Folder* pki_;
  Process server_;
};

netpeers::Folder* TLSClientTest::pki_ = nullptr;

TEST_F(TLSClientTest, GoodServerVerifiesAndCarriesDataOverTLS12) {
  const int port = StartServer("server");
  ASSERT_GT(port, 0);
  const Talk t = Run("127.0.0.1", port, *pki_ / "ca.pem");
  EXPECT_EQ(t.connect, ClientInterface_Connected);
  EXPECT_GT(t.write, 0);
  ASSERT_GT(t.read, 0) << t.log;
  EXPECT_EQ(t.data.rfind("HTTP/1.0 200 ok", 0), 0u) << t.data;
  EXPECT_EQ(t.verify, 0u);
  EXPECT_EQ(t.version, "TLSv1.2");
}

TEST_F(TLSClientTest, ServerOfferingOnlyTLS11IsRefused) {
  const int port = StartServer("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_GT(port, 0);
  // The server does speak TLS 1.1 to a client that asks for it.
  std::string probe;
  RunCommand(
      "echo | openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" + std::to_string(port) + " 2>&1",
      &probe);
  ASSERT_NE(probe.find("Protocol  : TLSv1.1"), std::string::npos) << probe;

  const Talk t = Run("127.0.0.1", port, *pki_ / "ca.pem");
  EXPECT_EQ(t.connect, ClientInterface_Connected);
  EXPECT_LT(t.write, 0);
  EXPECT_TRUE(t.data.empty());
}

TEST_F(TLSClientTest, CertificateFromACAOutsideTheBundleIsRefused) {
  const int port = StartServer("other-server");
  ASSERT_GT(port, 0);
  const Talk t = Run("127.0.0.1", port, *pki_ / "ca.pem");
  EXPECT_EQ(t.write, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_NE(t.verify & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
  EXPECT_TRUE(t.data.empty());
}

TEST_F(TLSClientTest, NameTheCertificateDoesNotCarryIsRefused) {
  const int port = StartServer("server");
  ASSERT_GT(port, 0);
  const Talk t = Run("localhost", port, *pki_ / "ca.pem");  // resolves to 127.0.0.1, not a name of the certificate
  EXPECT_EQ(t.write, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_NE(t.verify & MBEDTLS_X509_BADCERT_CN_MISMATCH, 0u);
  EXPECT_EQ(t.verify & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
}

TEST_F(TLSClientTest, DisconnectSendsCloseNotify) {
  ASSERT_TRUE(server_.Start({DORV_TEST_DATA "/tls_peer.py", *pki_ / "server.pem", *pki_ / "server.key"},
                            *pki_ / "tls_peer.log"));
  const std::string port = server_.WaitForLine("PORT ");
  ASSERT_FALSE(port.empty()) << server_.Log();
  const Talk t = Run("127.0.0.1", std::stoi(port), *pki_ / "ca.pem");
  EXPECT_EQ(t.data, "pong");
  EXPECT_EQ(server_.WaitForLine("CLOSE_NOTIFY", 5000), "") << server_.Log();
  EXPECT_NE(server_.Log().find("CLOSE_NOTIFY"), std::string::npos) << server_.Log();
}

struct SetUpCase {
  const char* name;
  std::string host;
  std::string bundle;  // file name under the PKI folder; "" for no path
  const char* message;
};

TEST_F(TLSClientTest, SetUpFailuresAreReportedAndFinal) {
  // A bundle whose second certificate does not parse.
  std::ofstream(*pki_ / "partial.pem") << netpeers::ReadAll(*pki_ / "ca.pem")
                                       << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::ofstream(*pki_ / "garbage.pem") << "not a certificate\n";
  const SetUpCase rows[] = {
      {"NoBundlePath", "127.0.0.1", "", "TLSClient: CA bundle path not set."},
      {"MissingBundle", "127.0.0.1", "missing.pem", "TLSClient: mbedtls_x509_crt_parse_file failed: -"},
      {"GarbageBundle", "127.0.0.1", "garbage.pem", "TLSClient: mbedtls_x509_crt_parse_file failed: -"},
      {"PartlyParsedBundle", "127.0.0.1", "partial.pem", "TLSClient: mbedtls_x509_crt_parse_file failed: 1\n"},
      {"HostOf256Characters", std::string(256, 'h'), "ca.pem", "TLSClient: mbedtls_ssl_set_hostname failed: "},
      {"UnresolvableName", "name.invalid", "ca.pem", "TLSClient: DNS resolve failed: "},
  };
  for (const SetUpCase& r : rows) {
    SCOPED_TRACE(r.name);
    CaptureStdout log;
    TLSClient* c = nullptr;
    ASSERT_EQ(TLSClient_InitializePtr(r.host.c_str(), 443, r.bundle.empty() ? "" : (*pki_ / r.bundle).c_str(), &c),
              HostClient_Init_OK);
    EXPECT_EQ(TLSClient_Connect(c), ClientInterface_Failed);
    EXPECT_EQ(c->state, TLSClient_State_Failed);
    EXPECT_EQ(TLSClient_Connect(c), ClientInterface_Failed) << "a failed client stays failed";
    uint8_t b[4];
    EXPECT_LT(TLSClient_Read(c, b, 4), 0);
    EXPECT_LT(TLSClient_Write(c, b, 4), 0);
    void* context = c;
    TLSClient_Interface_DisposePtr(&context);
    EXPECT_NE(log.Take().find(r.message), std::string::npos);
  }
}

// A refused port fails the connect at once and for good: no fresh socket on
// each later call.
TEST_F(TLSClientTest, RefusedPortFailsAtOnce) {
  CaptureStdout log;
  TLSClient* c = nullptr;
  ASSERT_EQ(TLSClient_InitializePtr("127.0.0.1", netpeers::FreePort(), (*pki_ / "ca.pem").c_str(), &c), 0);
  EXPECT_EQ(TLSClient_Connect(c), ClientInterface_Failed);
  EXPECT_EQ(c->state, TLSClient_State_Failed);
  EXPECT_EQ(TLSClient_Connect(c), ClientInterface_Failed);
  void* context = c;
  TLSClient_Interface_DisposePtr(&context);
  const std::string text = log.Take();
  EXPECT_EQ(CountText(text, "TLSClient_Connect("), 1u) << text;
  EXPECT_NE(text.find("TLSClient: Socket not connected: Connection refused\n"), std::string::npos) << text;
}

TEST_F(TLSClientTest, HostOf255CharactersIsAccepted) {
  CaptureStdout log;
  TLSClient* c = nullptr;
  ASSERT_EQ(TLSClient_InitializePtr(std::string(255, 'h').c_str(), 443, (*pki_ / "ca.pem").c_str(), &c),
            HostClient_Init_OK);
  TLSClient_Connect(c);  // fails later, at the name lookup
  void* context = c;
  TLSClient_Interface_DisposePtr(&context);
  const std::string text = log.Take();
  EXPECT_EQ(text.find("mbedtls_ssl_set_hostname failed"), std::string::npos) << text;
}

// The HTTP client over TLS to a server that stopped in the middle of the
// handshake: nothing arrives, and the exchange ends with its time-out.
TEST_F(TLSClientTest, ServerThatStallsInTheHandshakeEndsByTimeout) {
  const int port = StartServer("server");
  ASSERT_GT(port, 0);
  server_.Signal(SIGSTOP);  // the kernel still accepts; the server never answers the hello

  VirtualClock clock;
  CaptureStdout log;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  Args_Dispose();
  Args_Add("ca_bundle", (*pki_ / "ca.pem").c_str());
  struct Seen {
    int calls = 0;
    int event = -1;
    int32_t status = 0;
  } seen;
  SimpleHTTPRequest request{};
  snprintf(request.url, sizeof request.url, "https://127.0.0.1:%d/", port);
  request.user = &seen;
  request.timeout = 3000;
  request.callback = [](void* user, int event, SimpleHTTPClient* client) {
    Seen* s = static_cast<Seen*>(user);
    ++s->calls;
    s->event = event;
    s->status = client->status;
  };
  ASSERT_EQ(SimpleHTTPClient_GET(&request), SimpleHTTPClient_Start_OK);
  for (int i = 0; i < 300; ++i) {
    StateMachineWorker_Work();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(seen.calls, 0) << "no answer and no time passed: still waiting";
  clock.Advance(3000);
  netpeers::RunWorkerUntil([&] { return seen.calls > 0; });
  for (int i = 0; i < 10; ++i) StateMachineWorker_Work();
  StateMachineWorker_Dispose();
  Args_Dispose();
  const std::string text = log.Take();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(seen.status, SimpleHTTPClient_Error_Timeout);
  EXPECT_NE(text.find("SimpleHTTPClient: Error occurred: 1 (Timeout)"), std::string::npos) << text;
}

}  // namespace
