// The HTTP client end to end, over http and https, against a Python peer
// written from the wire format and against nginx: bodies into memory and into
// files, error statuses, unknown codes, many and lower-case headers, chunked
// bodies, caps on the head and the body, strict lengths, stalls ended by the
// time-out on a virtual clock, and PUT uploads. Every exchange must end with
// exactly one callback.
#include "net/SimpleHTTPClient.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "tests/net/NetPeers.h"
#include "tests/support/TestSupport.h"

namespace {

using netpeers::Folder;
using netpeers::Process;

// What the callback saw.
struct Outcome {
  int calls = 0;
  int event = -1;
  int32_t status = 0;
  std::string body;
  int headerCount = 0;
  std::map<std::string, std::string> headers;
  std::string log;  // what the exchange printed
};

void Record(void* user, int event, SimpleHTTPClient* client) {
  Outcome* o = static_cast<Outcome*>(user);
  ++o->calls;
  o->event = event;
  o->status = client->status;
  uint32_t size = 0;
  const uint8_t* body = SimpleHTTPClient_Body(client, &size);
  o->body.assign(reinterpret_cast<const char*>(body), size);
  if (size > 0) {
    EXPECT_EQ(body[size], 0) << "a body is followed by a zero byte";
  }
  o->headerCount = client->response.headerCount;
  for (int i = 0; i < client->response.headerCount; ++i)
    o->headers[client->response.headers[i].name] = client->response.headers[i].value;
}

// The body the Python peer sends for /download?size=n.
std::string DownloadBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Shared peers of the whole suite: the PKI, the Python peer over http and
// https, and nginx.
struct Peers {
  Folder folder;
  Process plain;
  Process tls;
  netpeers::Nginx nginx;
  int plainPort = 0;
  int tlsPort = 0;
  std::string bigFile;  // the 1 MiB file nginx serves as /file.bin

  bool Start() {
    if (!netpeers::MakePKI(folder.path())) return false;
    if (!plain.Start({DORV_TEST_DATA "/http_peer.py"}, folder / "plain.log") ||
        !tls.Start({DORV_TEST_DATA "/http_peer.py", "--tls", folder / "server.pem", folder / "server.key"},
                   folder / "tls.log"))
      return false;
    const std::string p = plain.WaitForLine("PORT "), t = tls.WaitForLine("PORT ");
    if (p.empty() || t.empty()) return false;
    plainPort = std::stoi(p);
    tlsPort = std::stoi(t);
    const std::string www = folder / "nginx";
    netpeers::Shell("mkdir -p " + www + "/www/chunked " + www + "/www/upload");
    bigFile = DownloadBody(1 << 20);
    std::ofstream(www + "/www/file.bin", std::ios::binary) << bigFile;
    std::ofstream(www + "/www/chunked/text.txt") << "one apple, two apples, red apples\n";
    const std::string extra =
        "    location = /odd { return 299 \"odd\"; }\n"
        "    location = /many {\n" +
        [] {
          std::string h;
          for (int i = 1; i <= 17; ++i)
            h += "      add_header X-Many-" + std::to_string(i) + " v" + std::to_string(i) + ";\n";
          return h;
        }() +
        "      return 200 \"many\";\n    }\n"
        "    location /chunked/ { sub_filter apple pear; sub_filter_once off; sub_filter_types *; }\n"
        "    location /upload/ { dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }\n";
    return nginx.Start(www, folder / "server.pem", folder / "server.key", extra);
  }
};

Peers* g_Peers = nullptr;

class SimpleHTTPClientTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { g_Peers = netpeers::StartedOrNone<Peers>(); }
  static void TearDownTestSuite() {
    delete g_Peers;
    g_Peers = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_Peers, nullptr) << "the test peers did not start";
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    Args_Dispose();
    Args_Add("ca_bundle", (g_Peers->folder / "ca.pem").c_str());
  }
  void TearDown() override {
    CaptureStdout quiet;
    for (int i = 0; i < 5; ++i) StateMachineWorker_Work();
    StateMachineWorker_Dispose();
    Args_Dispose();
  }

  bool Https() const { return std::string(GetParam()) == "https"; }
  // A URL of the Python peer (or of nginx) in this test's scheme.
  std::string Peer(const std::string& path) const {
    return std::string(GetParam()) + "://127.0.0.1:" + std::to_string(Https() ? g_Peers->tlsPort : g_Peers->plainPort) +
           path;
  }
  std::string Nginx(const std::string& path) const {
    return std::string(GetParam()) +
           "://127.0.0.1:" + std::to_string(Https() ? g_Peers->nginx.httpsPort() : g_Peers->nginx.httpPort()) + path;
  }

  static SimpleHTTPRequest Request(const std::string& url, Outcome* o, int32_t timeout = 0) {
    SimpleHTTPRequest r{};
    snprintf(r.url, sizeof r.url, "%s", url.c_str());
    r.user = o;
    r.callback = Record;
    r.timeout = timeout;
    return r;
  }

  // Runs the worker until the callback came (then a few passes more, so that a
  // second callback would be seen and the client is gone).
  // Clients whose task has not been ended.
  static int Running() {
    int n = 0;
    for (LinkedList_Node* node = g_StateMachineWorker.tasks.head; node != nullptr; node = node->next) {
      const auto* t = static_cast<const StateMachineTask*>(node->data);
      if (!t->removed && t->fn == SimpleHTTPClient_TaskFunc) ++n;
    }
    return n;
  }
  void Finish(Outcome* o, CaptureStdout* log) {
    EXPECT_TRUE(netpeers::RunWorkerUntil([&] { return o->calls > 0; }));
    EXPECT_EQ(Running(), 0) << "freed as soon as its callback returned, not on a later pass";
    for (int i = 0; i < 10; ++i) StateMachineWorker_Work();
    o->log = log->Take();
    EXPECT_EQ(o->calls, 1) << "exactly one final callback";
    EXPECT_NE(o->log.find("SimpleHTTPClient_Dispose: "), std::string::npos);
  }
  Outcome Get(const std::string& url) {
    Outcome o;
    CaptureStdout log;
    const SimpleHTTPRequest r = Request(url, &o);
    EXPECT_EQ(SimpleHTTPClient_GET(&r), SimpleHTTPClient_Start_OK);
    Finish(&o, &log);
    return o;
  }
  Outcome Download(const std::string& url, const std::string& destination) {
    Outcome o;
    CaptureStdout log;
    SimpleHTTPRequest r = Request(url, &o);
    snprintf(r.destination, sizeof r.destination, "%s", destination.c_str());
    EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&r), SimpleHTTPClient_Start_OK);
    Finish(&o, &log);
    return o;
  }
  Outcome Upload(const std::string& url, const std::string& source) {
    Outcome o;
    CaptureStdout log;
    const SimpleHTTPRequest r = Request(url, &o);
    EXPECT_EQ(SimpleHTTPClient_UPLOAD(&r, source.c_str()), SimpleHTTPClient_Start_OK);
    Finish(&o, &log);
    return o;
  }
  // A request to a peer that goes silent: passes run until nothing more
  // comes, then the virtual clock passes the time-out.
  Outcome Stalled(const std::string& url, const std::string& destination = "") {
    Outcome o;
    CaptureStdout log;
    SimpleHTTPRequest r = Request(url, &o, 4000);
    snprintf(r.destination, sizeof r.destination, "%s", destination.c_str());
    EXPECT_EQ(destination.empty() ? SimpleHTTPClient_GET(&r) : SimpleHTTPClient_DOWNLOAD(&r), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) StateMachineWorker_Work();
    EXPECT_EQ(o.calls, 0) << "the clock has not moved: still waiting";
    clock_.Advance(3999);
    for (int i = 0; i < 20; ++i) StateMachineWorker_Work();
    EXPECT_EQ(o.calls, 0) << "one millisecond before the time-out";
    clock_.Advance(1);
    Finish(&o, &log);
    return o;
  }

  VirtualClock clock_;
};

struct Row {
  const char* name;
  const char* path;
  int event;
  int32_t status;
  std::string body;
};

const Row k_PeerRows[] = {
    {"Hello", "/hello", SimpleHTTPClient_Event_Done, 200, "Hello, world!\n"},
    {"NotFoundKeepsItsBody", "/missing", SimpleHTTPClient_Event_Error, 404, "not found\n"},
    {"ServerError", "/status500", SimpleHTTPClient_Event_Error, 500, "broken"},
    {"UnknownCodeBeforeAnyBody", "/status299", SimpleHTTPClient_Event_Error, 6, ""},
    {"CodeNotDigits", "/bad-status", SimpleHTTPClient_Event_Error, 6, ""},
    {"StatusLineWithoutReason", "/no-reason", SimpleHTTPClient_Event_Error, 7, ""},
    {"RequestWithoutPathAsksForSlash", "", SimpleHTTPClient_Event_Done, 200, "GET / HTTP/1.1\nHost: 127.0.0.1\n"},
    {"PathAndQuerySentFragmentNot", "/echo/a/b?x=1#frag", SimpleHTTPClient_Event_Done, 200,
     "GET /echo/a/b?x=1 HTTP/1.1\nHost: 127.0.0.1\n"},
    {"Chunked", "/chunked", SimpleHTTPClient_Event_Done, 200, "Hello, chunked " + std::string(5000, 'x') + " world\n"},
    {"ChunkedInSmallPieces", "/chunked-split", SimpleHTTPClient_Event_Done, 200,
     [] {
       std::string s = "abc";
       for (int i = 0; i < 40; ++i) s += "defgh";
       return s + "ij";
     }()},
    {"ChunkFramingBroken", "/chunked-bad", SimpleHTTPClient_Event_Error, 16, ""},
    {"ChunkedBodyOverTheCap", "/chunked-big", SimpleHTTPClient_Event_Error, 14, ""},
    {"OtherTransferCoding", "/gzip-chunked", SimpleHTTPClient_Event_Error, 16, ""},
    {"DeclaredBodyOverTheCap", "/big-declared", SimpleHTTPClient_Event_Error, 14, ""},
    {"HeadOverTheCap", "/big-head", SimpleHTTPClient_Event_Error, 13, ""},
    {"NoLengthEndsWithTheHeadsBytes", "/no-length", SimpleHTTPClient_Event_Done, 200, "abc"},
    {"LengthCutsTheBody", "/length?v=3", SimpleHTTPClient_Event_Done, 200, "hel"},
    {"LengthWithLetters", "/length?v=12abc", SimpleHTTPClient_Event_Error, 15, ""},
    {"LengthNegative", "/length?v=-5", SimpleHTTPClient_Event_Error, 15, ""},
    {"LengthWithPlus", "/length?v=%2B5", SimpleHTTPClient_Event_Error, 15, ""},
    {"LengthOverflowing", "/length?v=184467440737095516170", SimpleHTTPClient_Event_Error, 15, ""},
    {"TwoDifferentLengths", "/two-lengths", SimpleHTTPClient_Event_Error, 15, ""},
};

TEST_P(SimpleHTTPClientTest, PythonPeerAnswers) {
  for (const Row& row : k_PeerRows) {
    SCOPED_TRACE(row.name);
    const Outcome o = Get(Peer(row.path));
    EXPECT_EQ(o.event, row.event);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.body.size(), row.body.size());
    EXPECT_TRUE(o.body == row.body) << o.body.substr(0, 100);
    if (row.event == SimpleHTTPClient_Event_Error) {
      const std::string line = "SimpleHTTPClient: Error occurred: " + std::to_string(row.status) + " (" +
                               SimpleHTTPClient_StatusText(row.status) + ")\r\n";
      EXPECT_NE(o.log.find(line), std::string::npos) << o.log.substr(0, 2000);
    }
  }
}

TEST_P(SimpleHTTPClientTest, NotFoundNamesItsText) {
  const Outcome o = Get(Peer("/missing"));
  EXPECT_NE(o.log.find("SimpleHTTPClient: Error occurred: 404 (Not Found)\r\n"), std::string::npos);
  EXPECT_EQ(o.body, "not found\n");
  EXPECT_EQ(o.body.size(), 10u);
}

// No pass after the callback is needed: a worker stopped right after it
// leaves no client behind (a pass visits only one normal task, so "the next
// pass" of a client may never come before the worker stops).
TEST_P(SimpleHTTPClientTest, TheClientIsGoneWhenItsCallbackReturns) {
  for (const char* path : {"/headers", "/missing"}) {
    SCOPED_TRACE(path);
    Outcome o;
    CaptureStdout log;
    const SimpleHTTPRequest r = Request(Peer(path), &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(netpeers::RunWorkerUntil([&] { return o.calls > 0; }));
    const std::string text = log.Take();
    EXPECT_NE(text.find("SimpleHTTPClient_Dispose: "), std::string::npos) << text.substr(0, 2000);
    size_t live = 0;
    LinkedList_ForEach<StateMachineTask>(&g_StateMachineWorker.tasks, [&live](StateMachineTask* t) {
      if (!t->removed && strcmp(t->name.text, "SimpleHTTPClient") == 0) ++live;
    });
    EXPECT_EQ(live, 0u);
  }
}

TEST_P(SimpleHTTPClientTest, KeepsTheFirstSixteenHeadersLowerCased) {
  const Outcome o = Get(Peer("/headers"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "ok") << "the length came as the 21st header";
  EXPECT_EQ(o.headerCount, 16);
  EXPECT_EQ(o.headers.count("x-h01"), 1u);
  EXPECT_EQ(o.headers.at("x-h16"), "value 16");
  EXPECT_EQ(o.headers.count("x-h17"), 0u);
}

TEST_P(SimpleHTTPClientTest, LowerCaseHeaderNamesFromThePeer) {
  const Outcome o = Get(Peer("/lower"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "body");
  EXPECT_EQ(o.headers.at("content-length"), "4");
  EXPECT_EQ(o.headers.at("x-mixed-case"), "spaced");
}

TEST_P(SimpleHTTPClientTest, SilentServerEndsWithTimeout) {
  for (const char* path : {"/stall", "/stall-body"}) {
    SCOPED_TRACE(path);
    const Outcome o = Stalled(Peer(path));
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
    EXPECT_EQ(o.status, SimpleHTTPClient_Error_Timeout);
    EXPECT_NE(o.log.find("SimpleHTTPClient: Error occurred: 1 (Timeout)"), std::string::npos);
  }
}

TEST_P(SimpleHTTPClientTest, DownloadReplacesTheFileOnlyWhenComplete) {
  Folder dir;
  const std::string target = dir / "update.bin";
  std::ofstream(target) << "old content";

  Outcome o = Download(Peer("/download?size=300000"), target);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_TRUE(netpeers::ReadAll(target) == DownloadBody(300000));
  EXPECT_TRUE(o.body.empty()) << "a download keeps no body in memory";
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u);

  std::ofstream(target) << "old content";
  o = Download(Peer("/missing"), target);
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(netpeers::ReadAll(target), "old content") << "an error page never replaces the file";

  o = Stalled(Peer("/stall-body"), target);
  EXPECT_EQ(o.status, SimpleHTTPClient_Error_Timeout);
  EXPECT_EQ(netpeers::ReadAll(target), "old content") << "half a body never replaces the file";
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u) << "no temporary file is left";

  o = Download(Peer("/download"), dir / "no-folder/file.bin");
  EXPECT_EQ(o.status, SimpleHTTPClient_Error_FailedOnSave);
  EXPECT_NE(o.log.find("SimpleHTTPClient: Failed to open file ("), std::string::npos);
}

TEST_P(SimpleHTTPClientTest, UploadsAFileWithPut) {
  Folder dir;
  const std::string source = dir / "data.bin";
  std::ofstream(source, std::ios::binary) << DownloadBody(100000);
  std::string digest;
  RunCommand("openssl dgst -sha256 -r " + source, &digest);
  digest = digest.substr(0, 64);

  Outcome o = Upload(Peer("/put/data.bin?key=1234"), source);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.status, 201);
  EXPECT_EQ(o.body, digest + " 100000 /put/data.bin?key=1234");
  EXPECT_NE(o.log.find("Uploading("), std::string::npos);
  EXPECT_EQ(o.log.find("key=1234"), std::string::npos) << "the key is not printed";

  o = Upload(Peer("/reject"), source);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.status, 403);

  o = Upload(Peer("/put/x"), dir / "missing.bin");
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.status, SimpleHTTPClient_Error_ReadFailed);
}

// A callback may free its client at once, after a body and after an error:
// the client's step touches nothing after it, and no second callback comes.
TEST_P(SimpleHTTPClientTest, ACallbackMayDisposeItsClient) {
  for (const char* path : {"/file.bin", "/nothing-here"}) {
    SCOPED_TRACE(path);
    Outcome o;
    CaptureStdout log;
    SimpleHTTPRequest r = Request(Nginx(path), &o);
    r.callback = [](void* user, int event, SimpleHTTPClient* client) {
      Record(user, event, client);
      SimpleHTTPClient_Dispose(client);
    };
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    Finish(&o, &log);
    EXPECT_EQ(CountText(o.log, "SimpleHTTPClient_Dispose: "), 1u);
  }
}

TEST_P(SimpleHTTPClientTest, NginxAnswers) {
  Outcome o = Get(Nginx("/file.bin"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body.size(), g_Peers->bigFile.size());
  EXPECT_TRUE(o.body == g_Peers->bigFile);
  EXPECT_EQ(o.headers.at("content-length"), "1048576");

  o = Get(Nginx("/nothing-here"));
  EXPECT_EQ(o.status, 404);
  EXPECT_NE(o.log.find("SimpleHTTPClient: Error occurred: 404 (Not Found)"), std::string::npos);

  o = Get(Nginx("/odd"));
  EXPECT_EQ(o.status, SimpleHTTPClient_Error_InvalidCode);

  o = Get(Nginx("/many"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "many");
  EXPECT_EQ(o.headerCount, 16);
  EXPECT_EQ(o.headers.count("server"), 1u);
  EXPECT_EQ(o.headers.count("x-many-17"), 0u);

  o = Get(Nginx("/chunked/text.txt"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(o.body, "one pear, two pears, red pears\n");
}

TEST_P(SimpleHTTPClientTest, NginxTakesAPutAndServesItBackAsADownload) {
  Folder dir;
  const std::string source = dir / "up.bin";
  std::ofstream(source, std::ios::binary) << DownloadBody(70000);
  const std::string name = std::string("/upload/") + GetParam() + ".bin";
  Outcome o = Upload(Nginx(name), source);
  EXPECT_EQ(o.status, 201) << o.log.substr(0, 500);

  o = Download(Nginx(name), dir / "back.bin");
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_TRUE(netpeers::ReadAll(dir / "back.bin") == DownloadBody(70000));
}

// Plain TCP hears of the refusal only as silence, until the time-out; TLS
// sees it on the fresh socket and fails at once (the virtual clock never
// reaches the time-out in Get), with one connect and
// without a socket per pass.
TEST_P(SimpleHTTPClientTest, RefusedConnectionEndsWithOneErrorCallback) {
  const std::string url = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(netpeers::FreePort()) + "/";
  if (!Https()) {
    EXPECT_EQ(Stalled(url).event, SimpleHTTPClient_Event_Error);
    return;
  }
  const Outcome o = Get(url);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.status, SimpleHTTPClient_Error_ConnectionFailed);
  EXPECT_EQ(CountText(o.log, "TLSClient_Connect("), 1u) << o.log;
}

INSTANTIATE_TEST_SUITE_P(Schemes, SimpleHTTPClientTest, ::testing::Values("http", "https"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Set-up failures: no client, no task, no callback.
TEST(SimpleHTTPClientStart, RefusedRequests) {
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  CaptureStdout log;
  SimpleHTTPRequest r{};
  snprintf(r.url, sizeof r.url, "http://a");
  EXPECT_EQ(SimpleHTTPClient_GET(&r), SimpleHTTPClient_Start_NoClient);
  snprintf(r.url, sizeof r.url, "http://host.test/a b");
  EXPECT_EQ(SimpleHTTPClient_GET(&r), SimpleHTTPClient_Start_NoClient);
  snprintf(r.url, sizeof r.url, "/bare/path/only");
  EXPECT_EQ(SimpleHTTPClient_GET(&r), SimpleHTTPClient_Start_NoClient) << "no host to connect to";
  snprintf(r.url, sizeof r.url, "http://127.0.0.1:1/x");
  EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&r), SimpleHTTPClient_Start_NoTransfer) << "no destination";
  snprintf(r.url, sizeof r.url, "http://u:secret@host.test:99999/");
  EXPECT_EQ(SimpleHTTPClient_GET(&r), SimpleHTTPClient_Start_NoClient);
  const std::string text = log.Take();
  EXPECT_NE(text.find("SimpleHTTPClient: Failed to initialize URL (-2): \"http://a\""), std::string::npos) << text;
  EXPECT_NE(text.find("SimpleHTTPClient: Failed to initiate GET request for URL: "), std::string::npos);
  EXPECT_NE(text.find("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: "), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos) << "passwords are not printed";
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  StateMachineWorker_Dispose();
}

}  // namespace
