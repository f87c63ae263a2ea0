// The file-transfer client end to end on the real cloud client: its own
// network and the encrypted session it opens to the file server, over a TCP
// link to the Python cloud peer playing the file server (quil_peer.py, written
// from the wire formats), and nginx for the PUT (http and https, a test CA).
// The peer answers by the file's name (see quil_peer.py); its log shows each
// "req" as it decrypted and read it.
//
// The peer runs on real time: the virtual clock follows it, four times as fast
// while no upload runs (the peer's keep-alives still come well within every
// time-out), so that "Restart" and the request's time-out take a second.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "QuilTestSupport.h"
#include "messaging/CloudClient.h"
#include "messaging/wBus.h"
#include "net/TCPClient.h"

namespace {

using namespace quiltest;
using Trace = std::vector<std::string>;

struct QuilCloud : ::testing::Test, SuitePeers {
  TempDir dir{true};
  VirtualClock clock;
  netpeers::Process peer;
  TCPClient* tcp = nullptr;
  ComValue controllerId = UuidValue(k_Controller);
  std::string log;
  std::chrono::steady_clock::time_point last;
  int peerPort = 0;

  // The cloud road: the buses, the TCP link to the peer and the cloud client.
  void RoadUp() {
    ASSERT_EQ(wBus_Initialize(StateMachineWorker_CreateTask), 0);
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", peerPort, &tcp), 0);
    ASSERT_EQ(CloudClient_InitializeWith(TCPClient_Interface(tcp), &controllerId), 0);
  }
  // In the core's order: the key-server client (its network is the cloud client's), then the cloud client.
  void RoadDown() {
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    TCPClient_DisposePtr(&tcp);
  }

  using SuitePeers::SetUpTestSuite;
  using SuitePeers::TearDownTestSuite;

  void SetUp() override {
    ASSERT_NE(peers, nullptr) << "nginx did not start";
    WriteDeviceKeyFiles(dir, {k_Controller});
    // The peer starts before anything is captured: it must not hold the capture's descriptors.
    const std::string controllerPublic = dir / ComKey_PublicPath(k_Controller).c_str();
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", DORV_TEST_DATA "/quil_peer.py", "--folder", dir / "peer",
                            "--controller-public", controllerPublic, "--http", peers->Base("http", ""), "--https",
                            peers->Base("https", ""), "--read-key", ToHex(ReadKey()), "--write-key", ToHex(WriteKey())},
                           dir / "peer.log"));
    const std::string port = peer.WaitForLine("PORT ");
    ASSERT_FALSE(port.empty()) << peer.Log();
    CaptureStdout q;
    StateMachineWorker_Initialize();
    Args_Dispose();
    Args_Add("ca_bundle", (peers->folder / "ca.pem").c_str());
    const std::string serverKey = std::string(quilClient_ServerId) + ".public";
    ASSERT_TRUE(WriteFileText(dir / ("certs/" + serverKey), ReadFileText(dir / ("peer/" + serverKey))));
    peerPort = std::stoi(port);
    RoadUp();
    log += q.Take();
    last = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    CaptureStdout q;
    quilClient_Dispose(g_QuilClient);
    EndHTTPClients(clock);
    RoadDown();
    StateMachineWorker_Dispose();
    Args_Dispose();
    q.Take();
    peer.Stop();
  }

  // One worker pass; the clock follows real time (four times as fast without an upload).
  void Pass(const quilClientFile* watched) {
    StateMachineWorker_Work();
    usleep(200);
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms <= 0) return;
    last = now;
    clock.Advance(static_cast<uint64_t>(ms) * (watched != nullptr && watched->upload != nullptr ? 1 : 4));
  }
  bool Drive(quilClientFile* const* holder, const std::function<bool()>& done) {
    return PassUntil(
        &log, [&] { Pass(*holder); }, done, [] { return true; }, 20000);
  }
  bool DriveToState(quilClientFile* const* holder, int32_t state) {
    return Drive(holder, [&] { return (*holder)->state == state; });
  }
  quilClientFile* Open(const std::string& name, const std::string& content, quilClientFile** holder) {
    std::ofstream(dir / name, std::ios::binary) << content;
    CaptureStdout q;
    EXPECT_EQ(quilClient_OpenFile((dir / name).c_str(), holder), 0);
    log += q.Take();
    return *holder;
  }
  // The peer's line of the n-th request (from 1) for a file name, or "".
  std::string PeerRequest(const std::string& name, int n = 1) {
    const std::string marker = "REQ " + name + " ";
    const std::string text = peer.Log();
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      at = text.find(marker, i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return "";
    }
    return text.substr(at, text.find('\n', at) - at);
  }
};

TEST_F(QuilCloud, AFileGoesUpOverHttpsAndComesBackByItsReaderURL) {
  const std::string name = "tls-export.bin";
  const std::string content = Pattern(200000, 7);
  quilClientFile* f = nullptr;
  Open(name, content, &f);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done)) << Joined(EntryTransitions(log, f)) << peer.Log();
  EXPECT_EQ(EntryTransitions(log, f), (Trace{"Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"}));

  // The cloud client made the network and the session; the handshake was the real one.
  ASSERT_NE(g_QuilClient->network, nullptr);
  EXPECT_EQ(ComValue_Compare(&g_QuilClient->network->networkId, &g_QuilClient->networkId), 0);
  ASSERT_NE(g_QuilClient->session, nullptr);
  EXPECT_EQ(g_QuilClient->session->encryption, wComSession_Encryption_ChildEstablished);
  EXPECT_NE(log.find("quilClient_Start()"), std::string::npos);
  EXPECT_NE(log.find("quilClient_SessionEvent: Encrypted"), std::string::npos);

  // The peer read the request it decrypted: the size, the MD5 by Python's hashlib, the path.
  EXPECT_EQ(PeerRequest(name), "REQ " + name + " version=1 size=200000 kind=1 md5=" + PythonMD5(dir / name) +
                                   " path=" + dir / name + " -> code 0 " + peers->Base("https", "/q/" + name));
  EXPECT_TRUE(peers->Stored(name) == content);
  const std::string url = quilClientFile_GetURL(f);
  EXPECT_EQ(url, peers->Base("https", "/q/" + name) + "?key=" + ToHex(ReadKey()));
  int32_t status = 0;
  EXPECT_TRUE(Fetch(url, &status) == content) << "byte for byte";
  EXPECT_EQ(status, 200);
  EXPECT_EQ(log.find(ToHex(WriteKey())), std::string::npos);
  EXPECT_EQ(log.find(ToHex(ReadKey())), std::string::npos);
}

// The state table against the peer: each row a file whose name tells the
// peer how to answer.
TEST_F(QuilCloud, TheStateTableAgainstThePeer) {
  struct Row {
    const char* name;
    Trace trace;
    int requests;
    bool uploaded;
    const char* logged;
  };
  const Row rows[] = {
      {"plain.txt", {"Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"}, 1, true, "Uploading file"},
      {"present-a.txt", {"Send", "SendRequested", "SendNotNeeded", "Done"}, 1, false, "quilTransfer not neccessary!"},
      {"refused-b.txt",
       {"Send", "SendRequested", "Failed", "Restart", "Send", "SendRequested", "SendAccepted", "Sending", "Sent",
        "Done"},
       2,
       true,
       "Server returned errorcode: 2"},
      {"fail-c.txt",
       {"Send", "SendRequested", "SendAccepted", "Sending", "Failed", "Restart", "Send", "SendRequested",
        "SendAccepted", "Sending", "Sent", "Done"},
       2,
       true,
       "failed: 500 (Internal Server Error)"},
      {"silent-d.txt",
       {"Send", "SendRequested", "SendTimeout", "Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"},
       2,
       true,
       "Timeout occured when requesting to send file!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string content = Pattern(30000, static_cast<int>(strlen(row.name)));
    log.clear();
    quilClientFile* f = nullptr;
    Open(row.name, content, &f);
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done)) << Joined(EntryTransitions(log, f)) << peer.Log();
    EXPECT_EQ(EntryTransitions(log, f), row.trace);
    EXPECT_FALSE(PeerRequest(row.name, row.requests).empty());
    EXPECT_TRUE(PeerRequest(row.name, row.requests + 1).empty());
    EXPECT_EQ(peers->Stored(row.name) == content, row.uploaded);
    EXPECT_NE(log.find(row.logged), std::string::npos);
    EXPECT_EQ(std::string(quilClientFile_GetURL(f)),
              peers->Base("http", std::string("/q/") + row.name) + "?key=" + ToHex(ReadKey()));
    quilClientFile_Release(&f);
  }
}

// Two holders of one path: one entry, one request, both see it done.
TEST_F(QuilCloud, HoldersShareOneExchange) {
  quilClientFile* first = nullptr;
  quilClientFile* second = nullptr;
  Open("shared.json", "{\"a\":1}", &first);
  CaptureStdout q;
  ASSERT_EQ(quilClient_OpenFile((dir / "shared.json").c_str(), &second), 0);
  q.Take();
  ASSERT_EQ(first, second);
  EXPECT_EQ(first->holders.count, 2);
  ASSERT_TRUE(DriveToState(&first, quilClientFile_State_Done)) << peer.Log();
  quilClientFile_Release(&first);
  EXPECT_EQ(second->state, quilClientFile_State_Done);
  EXPECT_EQ(peers->Stored("shared.json"), "{\"a\":1}");
  EXPECT_FALSE(PeerRequest("shared.json").empty());
  EXPECT_TRUE(PeerRequest("shared.json", 2).empty()) << "one request for both";
  quilClientFile_Release(&second);
}

// The cloud client goes while a request is out, and comes back: the request,
// freed with the transport without an event, is forgotten (no late event, no
// use of it after it is freed), the entry waits in "Send" while there is no
// session and asks again on the new one.
TEST_F(QuilCloud, TheCloudRoadGoesAndComesBackWithARequestOut) {
  const std::string name = "silent-road.txt";
  const std::string content = Pattern(12000, 9);
  quilClientFile* f = nullptr;
  Open(name, content, &f);
  ASSERT_TRUE(Drive(&f, [&] { return f->request != nullptr && !PeerRequest(name).empty(); })) << peer.Log();
  ASSERT_EQ(f->state, quilClientFile_State_SendRequested);
  {
    CaptureStdout q;
    RoadDown();
    log += q.Take();
  }
  EXPECT_EQ(g_QuilClient->session, nullptr);
  EXPECT_EQ(g_QuilClient->network, nullptr);
  EXPECT_EQ(f->request, nullptr);
  EXPECT_EQ(f->state, quilClientFile_State_Send);

  // Without a road the entry waits; the client tries to set up again.
  log.clear();
  const uint64_t from = clock.monotonic();
  bool moved = false;
  ASSERT_TRUE(Drive(&f, [&] {
    moved = moved || f->state != quilClientFile_State_Send;
    return moved || clock.monotonic() - from >= 3000;
  }));
  EXPECT_FALSE(moved) << Joined(EntryTransitions(log, f));
  EXPECT_NE(log.find("quilClient_Start()"), std::string::npos);

  {
    CaptureStdout q;
    RoadUp();
    log += q.Take();
  }
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done)) << Joined(EntryTransitions(log, f)) << peer.Log();
  EXPECT_EQ(EntryTransitions(log, f), (Trace{"Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"}));
  EXPECT_FALSE(PeerRequest(name, 2).empty()) << "asked again on the new session";
  EXPECT_TRUE(PeerRequest(name, 3).empty());
  EXPECT_TRUE(peers->Stored(name) == content);
}

}  // namespace
