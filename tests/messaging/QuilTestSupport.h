// The far side of the file-transfer client for its tests: nginx with a WebDAV
// location that takes a PUT only with the write key and serves a GET only
// with the read key (plain and TLS, a test CA), and a file server written in
// the test: a session "Global" on a device of the server's id on a second
// message stack, which answers "req" as each test tells it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "BusStack.h"
#include "DeviceFixture.h"
#include "DeviceKeyFiles.h"
#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "messaging/quilClient.h"
#include "net/SimpleHTTPClient.h"
#include "tests/net/NetPeers.h"

namespace quiltest {

constexpr const char* k_Controller = "0a0a0a0a-1111-4000-8000-00000000000a";  // the controller's device id

// The keys the test server hands out; nginx knows them too.
inline Bytes ReadKey() {
  Bytes k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}
inline Bytes WriteKey() {
  Bytes k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0x50 + i);
  return k;
}

// The PKI and nginx, shared by a whole suite: "/q/" takes PUT with the write
// key and GET with the read key (403 otherwise), "/fail/" answers 500.
struct Peers {
  netpeers::Folder folder;
  netpeers::Nginx nginx;

  bool Start() {
    if (!netpeers::MakePKI(folder.path())) return false;
    const std::string www = folder / "nginx";
    netpeers::Shell("mkdir -p " + www + "/www/q");
    const std::string map =
        "  map \"$request_method:$arg_key\" $quil_denied {\n    default 1;\n    \"PUT:" + ToHex(WriteKey()) +
        "\" 0;\n    \"GET:" + ToHex(ReadKey()) + "\" 0;\n  }\n";
    const std::string locations =
        "    location /q/ {\n      if ($quil_denied) { return 403; }\n"
        "      dav_methods PUT;\n      create_full_put_path on;\n      client_max_body_size 11m;\n    }\n"
        "    location /fail/ { return 500; }\n";
    return nginx.Start(www, folder / "server.pem", folder / "server.key", locations, map);
  }
  // A base URL of nginx in the scheme.
  std::string Base(const std::string& scheme, const std::string& path) const {
    const int port = scheme == "https" ? nginx.httpsPort() : nginx.httpPort();
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // What nginx stored for "/q/<name>" ("" when nothing).
  std::string Stored(const std::string& name) const { return ReadFileText(folder / ("nginx/www/q/" + name)); }
};

// The answer body of the file server.
inline Bytes AnswerBody(uint8_t code, const std::string& url, const Bytes& readKey, const Bytes& writeKey) {
  // Sized once: growing a two-byte vector by insert trips GCC 12's array-bounds check at -O3.
  Bytes b(2 + url.size() + 1 + readKey.size() + writeKey.size());
  b[0] = quilClient_Version;
  b[1] = code;
  auto at = std::copy(url.begin(), url.end(), b.begin() + 2);
  *at++ = 0;
  at = std::copy(readKey.begin(), readKey.end(), at);
  std::copy(writeKey.begin(), writeKey.end(), at);
  return b;
}

// What the file server does with one "req".
struct Reply {
  enum Kind { Answer, Silent, Hold } kind = Answer;
  Bytes body;  // Answer: the answer body
};
inline Reply Accept(const std::string& url) { return {Reply::Answer, AnswerBody(0, url, ReadKey(), WriteKey())}; }
inline Reply NotNeeded(const std::string& url) { return {Reply::Answer, AnswerBody(1, url, ReadKey(), {})}; }
inline Reply Raw(const Bytes& body) { return {Reply::Answer, body}; }

// A "req" as the server read it (decrypted by its session).
struct SeenRequest {
  bool decrypted;  // it came AES-encrypted
  Bytes body;
};

// The states an entry went through, as its log lines in log tell them.
inline std::vector<std::string> EntryTransitions(const std::string& log, const quilClientFile* e) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "quilClientFile(%p): ", static_cast<const void*>(e));
  std::vector<std::string> trace;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t from = at + strlen(prefix), arrow = log.find(" > ", from), end = log.find_first_of("\r\n", arrow);
    if (arrow == std::string::npos || end == std::string::npos) break;
    if (trace.empty()) trace.push_back(log.substr(from, arrow - from));
    trace.push_back(log.substr(arrow + 3, end - arrow - 3));
  }
  return trace;
}
inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Simple HTTP clients whose task is still alive.
inline int HTTPClientsRunning() {
  int n = 0;
  for (LinkedList_Node* node = g_StateMachineWorker.tasks.head; node != nullptr; node = node->next) {
    auto* t = static_cast<StateMachineTask*>(node->data);
    if (!t->removed && t->name.text != nullptr && strncmp(t->name.text, "SimpleHTTPClient", 16) == 0) ++n;
  }
  return n;
}

// Calls pass() until done() holds (true), or until more() fails or realMs of
// real time have passed (false); what they print is added to log.
inline bool PassUntil(std::string* log, const std::function<void()>& pass, const std::function<bool()>& done,
                      const std::function<bool()>& more, int realMs) {
  CaptureStdout q;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  bool ok = false;
  while (more() && std::chrono::steady_clock::now() < end) {
    pass();
    if (done()) {
      ok = true;
      break;
    }
  }
  *log += q.Take();
  return ok;
}

// Runs the worker, the clock moving, until every simple HTTP client has
// ended (at the latest by its time-out), so that none outlives the test.
inline void EndHTTPClients(VirtualClock& clock) {
  for (int i = 0; i < 400 && HTTPClientsRunning() > 0; ++i) {
    StateMachineWorker_Work();
    clock.Advance(100);
  }
}

// The body of a GET of url by the simple HTTP client, and its status.
inline std::string Fetch(const std::string& url, int32_t* status) {
  struct Got {
    int calls = 0;
    int32_t status = 0;
    std::string body;
  } got;
  SimpleHTTPRequest r{};
  snprintf(r.url, sizeof r.url, "%s", url.c_str());
  r.user = &got;
  r.callback = [](void* user, int, SimpleHTTPClient* c) {
    auto* g = static_cast<Got*>(user);
    ++g->calls;
    g->status = c->status;
    uint32_t n = 0;
    const uint8_t* body = SimpleHTTPClient_Body(c, &n);
    g->body.assign(reinterpret_cast<const char*>(body), n);
  };
  CaptureStdout q;
  EXPECT_EQ(SimpleHTTPClient_GET(&r), 0);
  EXPECT_TRUE(netpeers::RunWorkerUntil([&] { return got.calls > 0; }));
  q.Take();
  *status = got.status;
  return got.body;
}

// The controller's stack (A) and the file server's (B), joined as the bus
// tests join two stacks: the controller's device of its own id on the
// service's network, the client attached to a session of it to the server.
// The peers of a test suite: started before its first test, stopped after its last.
struct SuitePeers {
  static inline Peers* peers = nullptr;
  static void SetUpTestSuite() {
    peers = new Peers;
    if (!peers->Start()) {
      delete peers;
      peers = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
};

struct QuilFixture : BusStackFixture, SuitePeers {
  ComValue controllerId = UuidValue(k_Controller);
  ComValue serverId = UuidValue(quilClient_ServerId);
  ComValue quilNetwork = UuidValue(quilClient_NetworkId);
  wComDevice* controller = nullptr;
  wComDevice* server = nullptr;
  wComSession* serverSession = nullptr;
  wComSession* clientSession = nullptr;
  EventHook shareHandlers{};  // the server's encrypted children answer like their parent
  std::deque<Reply> replies;  // for the next requests, in order
  Reply fallback;             // when none is left
  std::vector<SeenRequest> seen;
  ComValue lastId{};  // of the last request
  Reply lastReply;    // what was done with it
  ComMessage held{};  // the header of a held request
  bool holding = false;

  using SuitePeers::SetUpTestSuite;
  using SuitePeers::TearDownTestSuite;

  void MakeKeys() override {
    WriteDeviceKeyFiles(dir, {k_Controller, quilClient_ServerId});
    CaptureStdout q;
    StateMachineWorker_Initialize();
    q.Take();
  }
  void SetUp() override {
    ASSERT_NE(peers, nullptr) << "nginx did not start";
    BusStackFixture::SetUp();
    CaptureStdout q;
    Args_Dispose();
    Args_Add("ca_bundle", (peers->folder / "ca.pem").c_str());
    ASSERT_EQ(wComTransport_CreateDevice(a.bus->transport, &controllerId, &quilNetwork, &controller), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b.bus->transport, &serverId, &quilNetwork, &server), 0);
    const ComValue function = StringValue(quilClient_Function), none{};
    serverSession = TestDevice_AddSession(server, function, none, nullptr, &b.sessions);
    serverSession->m_FuncOut = {
        .reserved = nullptr, .user = this, .next = nullptr, .received = ServerReceived, .receivedJSON = nullptr};
    shareHandlers = {wComSession_Event_NewEncryptSpawn, this,
                     [](LinkedList*, int32_t, EventHook*, void*) -> int32_t { return 1; }};
    LinkedList_AddLast(&serverSession->hooks, &shareHandlers);
    clientSession = TestDevice_AddSession(controller, function, none, &serverId, &a.sessions);
    ASSERT_EQ(quilClient_Initialize(), 0);
    quilClient_AttachSession(g_QuilClient, clientSession);
    log += q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    quilClient_Dispose(g_QuilClient);
    // Uploads still running end with their callback; then the worker goes.
    EndHTTPClients(clock);
    q.Take();
    BusStackFixture::TearDown();
    CaptureStdout q2;
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    Args_Dispose();
    q2.Take();
  }

  static int ServerReceived(void* user, ComMessage* m, uint64_t) {
    auto* f = static_cast<QuilFixture*>(user);
    if (!ComMessage_MethodIs(m, "req")) return 0;
    // A repetition of the last request (the transport's tries) is treated as that one was.
    const bool again = ComValue_Compare(&m->id, &f->lastId) == 0;
    Reply r = f->lastReply;
    if (!again) {
      f->seen.push_back({m->cryptography.AES_Decrypted != 0, BodyOf(m)});
      r = f->fallback;
      if (!f->replies.empty()) {
        r = f->replies.front();
        f->replies.pop_front();
      }
      f->lastId = m->id;
      f->lastReply = r;
    } else if (r.kind == Reply::Hold) {
      return 1;
    }
    if (r.kind == Reply::Silent) return 1;
    if (r.kind == Reply::Hold) {
      ComMessage_Set(&f->held, m);
      f->holding = true;
      return 1;
    }
    f->Answer(m, r.body);
    return 1;
  }
  // The encrypted child the client talks to.
  wComSession* ServerChild() const {
    return serverSession->spawned.head != nullptr ? static_cast<wComSession*>(serverSession->spawned.head->data)
                                                  : nullptr;
  }
  void Answer(const ComMessage* request, const Bytes& body) {
    wComSession* child = ServerChild();
    ASSERT_NE(child, nullptr);
    ComMessage* answer = nullptr;
    ASSERT_EQ(wComSession_CreateResponseMessage(child, -1, request, &answer), 0);
    answer->proto = ComMessage_ProtoType_WCOM;
    Buffer_AddBuffer(&answer->buffer, body.data(), static_cast<uint32_t>(body.size()));
    ASSERT_EQ(wComSession_SendMessage(child, answer, 2000, 1, nullptr, nullptr), 0);
  }
  // Answers the held request now.
  void ReleaseHeld(const Bytes& body) {
    ASSERT_TRUE(holding);
    holding = false;
    Answer(&held, body);
  }

  // One pass of both stacks and the worker. While an upload runs the clock
  // stands still (nginx answers in real time; the upload's time-out must not
  // pass meanwhile).
  void Pass(quilClientFile* watched) {
    wComLink_Work(&a.link, Now());
    wComLink_Work(&b.link, Now());
    wBusHandler_TaskWork(nullptr, Now());
    StateMachineWorker_Work();
    if (watched != nullptr && watched->upload != nullptr) {
      usleep(100);
    } else {
      clock.Advance(10);
    }
  }
  // Passes until done() holds (true) or ms of virtual time or 20 s of real
  // time have passed.
  bool Drive(quilClientFile* const* holder, const std::function<bool()>& done, uint64_t ms) {
    const uint64_t end = Now() + ms;
    return PassUntil(
        &log, [&] { Pass(*holder); }, done, [&] { return Now() < end; }, 20000);
  }
  bool DriveToState(quilClientFile* const* holder, int32_t state, uint64_t ms = 15000) {
    return Drive(
        holder, [&] { return (*holder)->state == state; }, ms);
  }
  // Passes for ms of virtual time.
  void RunFor(uint64_t ms) {
    quilClientFile* none = nullptr;
    Drive(
        &none, [] { return false; }, ms);
  }
  std::vector<std::string> Transitions(const quilClientFile* e) const { return EntryTransitions(log, e); }
  // Runs an entry to "Done"; the states it went through.
  std::vector<std::string> ToDone(quilClientFile* const* holder, uint64_t ms = 30000) {
    EXPECT_TRUE(DriveToState(holder, quilClientFile_State_Done, ms)) << Joined(Transitions(*holder)) << log;
    return Transitions(*holder);
  }
};

// A file of n bytes of a pattern that differs from file to file.
inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

// The MD5 of a file as Python's hashlib gives it (hex).
inline std::string PythonMD5(const std::string& path) {
  std::string out;
  RunCommand(
      "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.md5(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
          path,
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The "req" body the client must send for a file of size bytes with that digest.
inline Bytes RequestBody(uint32_t size, const std::string& md5Hex, const std::string& path) {
  Bytes b = {1,
             static_cast<uint8_t>(size >> 24),
             static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 8),
             static_cast<uint8_t>(size),
             1};
  const Bytes digest = FromHex(md5Hex);
  b.insert(b.end(), digest.begin(), digest.end());
  b.insert(b.end(), path.begin(), path.end());
  b.push_back(0);
  return b;
}

}  // namespace quiltest
