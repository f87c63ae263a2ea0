// The cloud client on virtual time: its link over one end of a socket pair,
// a peer stack (link and network layer of its own) on the other, the main bus
// and its transport stepped by hand. The status document's text and digest
// are checked against Python's json and hashlib over the same fields (with
// the peer's rule for the escapes the JSON library writes in upper case); the
// reconnection against real loopback TCP.
#include "messaging/CloudClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "core/foundation/MD5.h"
#include "messaging/crc16.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "net/NetPeers.h"
#include "net/TCPClient.h"
#include "support/ComValues.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* k_Device = "50469327-0000-0000-0000-020000000001";

Bytes Md5(const std::string& text) { return Md5Of(text.data(), text.size()); }

// What the peer's network layer handed up: the header and the body.
struct Seen {
  // A copy whose buffer is emptied, as the message's own storage is not kept; the bytes are in
  // body.
  ComMessage header;
  Bytes body;
  uint64_t at;
  bool Is(const char* method) const { return ComMessage_MethodIs(&header, method); }
};

// The cloud's end of the link: a link and a network layer of their own that
// record what arrives and send what the test queues.
struct PeerStack {
  wComLink link{};
  wComNetwork net{};
  std::vector<Seen> seen;
  // Answers waiting to be sent, first in, first out. Next hands one over when the network layer
  // asks for a message.
  std::deque<std::pair<ComMessage, Bytes>> out;

  void Init(const ChannelOps& ops) {
    Link_Attach(&link, ops);
    wComNetwork_Initialize(&net);
    net.serviceState = wComNetwork_Service_Idle;
    // The layers are wired in both directions: the link passes frames up to the network layer and
    // fetches messages from it, while the network layer asks the link for its maximum size. On
    // top, this struct takes the place of a bus interface.
    link.m_FuncOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    net.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
    net.m_FuncOut = {nullptr, this, Next, Received, nullptr};
  }
  static int Received(void* user, ComMessage* m, uint64_t now) {
    auto* p = static_cast<PeerStack*>(user);
    // The body is copied out first. The header copy still points at the message's buffer, so that
    // is reset before the record is stored.
    Seen s{*m, Bytes(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft), now};
    s.header.buffer = Buffer{};
    p->seen.push_back(s);
    return 1;
  }
  static int Next(void* user, ComMessage* m, uint64_t) {
    auto* p = static_cast<PeerStack*>(user);
    if (p->out.empty()) return 0;
    // Copied by value, because pop_front destroys the queue's element while header and body are
    // still needed.
    auto [header, body] = p->out.front();
    p->out.pop_front();
    ComMessage_Set(m, &header);
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    return 1;
  }
  // The answer to a message the peer saw: its id, network, function and
  // channel, src and dst swapped.
  void Answer(const Seen& request, uint32_t type, const Bytes& body) {
    ComMessage r{};
    r.type = type;
    r.proto = ComMessage_ProtoType_WCOM;
    // The same id lets the client pair the answer with its pending request.
    r.id = request.header.id;
    r.network = request.header.network;
    r.function = request.header.function;
    r.channel = request.header.channel;
    r.src = request.header.dst;
    r.dst = request.header.src;
    // Nothing is sent yet: the answer leaves during a later Step, when the peer's link asks for a
    // message.
    out.emplace_back(r, body);
  }
  // The pointers lead into the vector seen, so they are valid only until the next message arrives
  // and may move its elements. Tests that go on stepping copy the record first.
  std::vector<const Seen*> All(const char* method) const {
    std::vector<const Seen*> found;
    for (const Seen& s : seen) {
      if (s.Is(method)) found.push_back(&s);
    }
    return found;
  }
};

// Joins the client under test and a PeerStack over a socket pair and steps both by hand on virtual
// time. What the stacks print is gathered in log_, both for checks and for failure messages.
class CloudClientTest : public ::testing::Test {
 protected:
  TempDir dir_{true};
  VirtualClock clock_;
  SocketPair sockets_;
  PeerStack peer_;
  ComValue deviceId_ = UuidValue(k_Device);
  uint64_t start_ = 0;
  std::string log_;

  void SetUp() override {
    ASSERT_GE(sockets_.a.fd, 0);
    // The order matters: the client creates a task and a "Cloud" interface on the main bus, so the
    // worker and the bus are there before it.
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    CaptureStdout q;
    ASSERT_EQ(wBus_Initialize(nullptr), 0);
    ASSERT_EQ(CloudClient_InitializeWith(FdRoad(&sockets_.a), &deviceId_), 0);
    // The network-ID exchange is the network layer's business (tested there):
    // traffic flows at once here.
    g_CloudClient->network.serviceState = wComNetwork_Service_Idle;
    peer_.Init(sockets_.b.Ops());
    log_ += q.Take();
    // Taken after set-up, without any step in between, so it is also the time of the client's
    // first visit. The heartbeat times are measured from here.
    start_ = clock_.monotonic();
  }
  void TearDown() override {
    CaptureStdout q;
    // Taken down in reverse order of set-up. Disposing of the client already takes the buses with
    // it, so the call after it has to cope with no bus handler being left.
    CloudClient_DisposeGlobal();
    wBusHandler_Dispose();
    StateMachineWorker_Dispose();
    q.Take();
  }
  uint64_t Now() const { return clock_.monotonic(); }
  void Step() {
    // All parts see the same time within a step. The peer comes last, so it can read what the
    // client has just written without waiting for the next step.
    CloudClient_Work(g_CloudClient->task, Now());
    wBusHandler_TaskWork(nullptr, Now());
    wComLink_Work(&peer_.link, Now());
    clock_.Advance(10);
  }
  // Steps until done() holds or ms have passed; true when it held.
  bool Run(uint64_t ms, const std::function<bool()>& done = nullptr) {
    CaptureStdout q;
    bool held = false;
    for (uint64_t t = 0; t < ms; t += 10) {
      // The condition is tested after the step, so at least one step is made even if it held
      // before. Run(500) makes at most 50 steps of 10 ms.
      Step();
      if (done && done()) {
        held = true;
        break;
      }
    }
    // Appended on a miss as well, so that a failing ASSERT can show what was printed.
    log_ += q.Take();
    return held;
  }
  size_t Count(const char* method) const { return peer_.All(method).size(); }
};

}  // namespace

TEST_F(CloudClientTest, ItIsBuiltWithItsRoadCentralAndTask) {
  CloudClient* c = g_CloudClient;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hasLink, 1);
  ASSERT_NE(c->cloud, nullptr);
  EXPECT_STREQ(c->cloud->name, "Cloud");
  EXPECT_EQ(c->cloud->flag, 0u);
  // The callbacks' user pointers show the wiring: "Cloud" above, the network layer in the middle
  // and the link below, with a pointer in each direction between "Cloud" and the network layer.
  EXPECT_EQ(c->network.m_FuncOut.user, c->cloud) << "the network layer's upper side is \"Cloud\"";
  EXPECT_EQ(c->cloud->m_FuncIn.user, &c->network);
  EXPECT_EQ(c->link.m_FuncOut.user, &c->network);
  ASSERT_NE(c->task, nullptr);
  // A null and an empty name are both accepted as "no name".
  EXPECT_EQ(c->task->name.text == nullptr || c->task->name.text[0] == '\0', true) << "a priority task";
  ASSERT_NE(c->central, nullptr);
  EXPECT_STREQ(ComValue_ToString(&c->central->networkId).c_str(), "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)");
  ASSERT_NE(c->centralSession, nullptr);
  wComSession* s = c->centralSession->session;
  EXPECT_STREQ(ComValue_ToString(&s->function).c_str(), "STRING(Central)");
  EXPECT_EQ(s->channel.type, ComValue_Type_NONE);
  EXPECT_STREQ(ComValue_ToString(&s->remoteId).c_str(), "UUID(c513baf4-063a-4786-b5d7-63859641fc44)");
  EXPECT_EQ(ComValue_Compare(&c->central->device->deviceId, &deviceId_), 0);
  EXPECT_NE(log_.find("wComNetwork_Initialize: "), std::string::npos);
  EXPECT_NE(log_.find("wBusInterface \"Cloud\" created on bus"), std::string::npos);
  // The refusal comes from the client that already exists, so no connection to this address
  // matters here.
  EXPECT_EQ(CloudClient_InitializePtr("127.0.0.1", &deviceId_), -2) << "one client";
}

TEST_F(CloudClientTest, HeartbeatsAfterTenSecondsThenEveryMinuteAndDataWhenAsked) {
  ASSERT_EQ(CloudClient_SetStatus(g_CloudClient, &deviceId_, "ZED01", "B2", "x#LR;"), 0);
  // Read before the first heartbeat, as the reference for both the digest in "Heartbeat" and the
  // text in "Data".
  const std::string text = CloudClient_StatusText(g_CloudClient);

  // First heartbeat: 10 s after the first visit, carrying [1][1][MD5 of the text].
  ASSERT_TRUE(Run(12000, [&] { return Count("Heartbeat") == 1; })) << log_;
  // A copy, since the steps below add to seen and could move the original.
  const Seen first = *peer_.All("Heartbeat")[0];
  EXPECT_GE(first.at, start_ + 10000);
  // The 100 ms above the due time leave room for the client's own visiting interval; a step here
  // is 10 ms.
  EXPECT_LE(first.at, start_ + 10000 + 100);
  EXPECT_EQ(first.header.type, ComMessage_Type_Request);
  EXPECT_STREQ(ComValue_ToString(&first.header.network).c_str(), "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)");
  EXPECT_STREQ(ComValue_ToString(&first.header.dst).c_str(), "UUID(c513baf4-063a-4786-b5d7-63859641fc44)");
  // Two leading bytes and the 16 bytes of the digest: 18 in all.
  Bytes expected = {1, 1};
  const Bytes digest = Md5(text);
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(ToHex(first.body), ToHex(expected));
  EXPECT_EQ(Count("Data"), 0u);

  // Answered [1][1]: "Data" within 100 ms, the text whose MD5 the heartbeat carried.
  peer_.Answer(first, ComMessage_Type_Response, {1, 1});
  ASSERT_TRUE(Run(500, [&] { return Count("Data") == 1; })) << log_;
  const Seen data = *peer_.All("Data")[0];
  // 100 ms for the client to act on the request, and 60 ms for the answer's way to it and the
  // document's way back.
  EXPECT_LE(data.at, first.at + 100 + 60);  // the answer's own trip included
  EXPECT_EQ(data.header.type, ComMessage_Type_Ack);
  ASSERT_GE(data.body.size(), 2u);
  EXPECT_EQ(data.body[0], 1);
  EXPECT_EQ(data.body.back(), 0) << "the text ends with its NUL";
  // Cuts off the leading 1 and the closing NUL. The size check above keeps the range valid: a body
  // of 2 bytes gives an empty text.
  const std::string sent(data.body.begin() + 1, data.body.end() - 1);
  EXPECT_EQ(sent, text);
  EXPECT_EQ(ToHex(Md5(sent)), ToHex(digest));

  // The next one 60 s after the first; answered [1][0]: no "Data".
  ASSERT_TRUE(Run(61000, [&] { return Count("Heartbeat") == 2; })) << log_;
  const Seen second = *peer_.All("Heartbeat")[1];
  // Counted from the first heartbeat and not from its answer, so the exchange of "Data" in between
  // does not shift the beat.
  EXPECT_GE(second.at, first.at + 60000);
  EXPECT_LE(second.at, first.at + 60000 + 100);
  peer_.Answer(second, ComMessage_Type_Response, {1, 0});
  // Far longer than the 160 ms allowed above, so a "Data" sent by mistake would have arrived by
  // now.
  Run(5000);
  EXPECT_EQ(Count("Data"), 1u);

  // Unanswered: it simply times out, and the next still follows 60 s on.
  ASSERT_TRUE(Run(61000, [&] { return Count("Heartbeat") == 3; })) << log_;
  const Seen third = *peer_.All("Heartbeat")[2];
  EXPECT_LE(third.at, second.at + 60000 + 100);
  ASSERT_TRUE(Run(61000, [&] { return Count("Heartbeat") == 4; })) << log_;
  // The third heartbeat was never answered, yet the fourth is not late: a pending or timed-out
  // request does not hold up the schedule.
  EXPECT_LE(peer_.All("Heartbeat")[3]->at, third.at + 60000 + 100);
  EXPECT_EQ(Count("Data"), 1u);
}

TEST_F(CloudClientTest, OnlyAnAnswerThatStartsOneOneAsksForData) {
  // Each row: the answer's body; whether it asks for the document.
  const struct {
    // The rows cover both bytes: {1, 1, 9, 9} shows that what follows them is ignored, {1} and {}
    // that a short body must not be read past its end, and {2, 1} and {1, 2} that each byte has to
    // be exactly 1.
    Bytes body;
    bool asks;
  } rows[] = {{{1, 1}, true}, {{1, 1, 9, 9}, true}, {{1, 0}, false}, {{1}, false},
              {{}, false},    {{2, 1}, false},      {{0, 1}, false}, {{1, 2}, false}};
  for (const auto& row : rows) {
    ComMessage reply{};
    ComMessage_Initialize(&reply, ComMessage_Type_Response, 0);
    // A copy that can be modified, because the rows are const. It lives until both callbacks of
    // this row are done.
    Bytes body = row.body;
    ComMessage_SetBody(&reply, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    g_CloudClient->sendData = 0;
    // Called directly, without the link, so sendData shows the callback's decision before a step
    // of the client could act on it.
    EXPECT_EQ(DorvCentralHeartbeat_Callback(g_CloudClient, ComMessage_Event_RESPONSE, nullptr, &reply, Now()), 0);
    EXPECT_EQ(g_CloudClient->sendData, row.asks ? 1 : 0) << ToHex(row.body);
    g_CloudClient->sendData = 0;
    // The same body with another event: for {1, 1} the flag would be set if the callback looked at
    // the bytes alone.
    DorvCentralHeartbeat_Callback(g_CloudClient, ComMessage_Event_TIMEOUT, nullptr, &reply, Now());
    EXPECT_EQ(g_CloudClient->sendData, 0) << "only a RESPONSE counts";
  }
}

TEST_F(CloudClientTest, WithoutADocumentTheHeartbeatIsOneZero) {
  // Text that is not UTF-8 cannot be in a JSON document: there is none then.
  EXPECT_EQ(CloudClient_SetStatus(g_CloudClient, &deviceId_, "bad \xff name", "", ""), -2);
  // The byte 0xFF occurs nowhere in valid UTF-8, so the name is refused and no half-built document
  // stays behind.
  EXPECT_EQ(g_CloudClient->status, nullptr);
  EXPECT_EQ(CloudClient_StatusText(g_CloudClient), "");
  ASSERT_TRUE(Run(12000, [&] { return Count("Heartbeat") == 1; })) << log_;
  const Seen hb = *peer_.All("Heartbeat")[0];
  // The bytes 1 and 0: the second byte says that there is no document, and no digest follows.
  // Compare [1][1][digest] when there is one.
  EXPECT_EQ(ToHex(hb.body), "0100");
  // Asked for it anyway, "Data" carries [1] alone.
  peer_.Answer(hb, ComMessage_Type_Response, {1, 1});
  ASSERT_TRUE(Run(500, [&] { return Count("Data") == 1; })) << log_;
  // Not even a NUL follows the leading 1, unlike a "Data" message that carries a text.
  EXPECT_EQ(ToHex(peer_.All("Data")[0]->body), "01");
  EXPECT_NE(log_.find("Failed to dump Central JSON-data to string!"), std::string::npos);
  // A missing client gives -1, which keeps it apart from the -2 for text that cannot be encoded.
  EXPECT_EQ(CloudClient_SetStatus(nullptr, &deviceId_, "a", "b", "c"), -1);
}

TEST_F(CloudClientTest, TheStatusTextAndItsDigestAreWhatPythonMakesOfTheSameFields) {
  // Each row: name, area, rights and the network; Python builds the document
  // with the same keys in the same order and dumps it with json.dumps.
  const struct {
    const char* name;
    const char* area;
    const char* rights;
    ComValue network;
  } rows[] = {
      {"ZED01", "", "00000000-0000-0000-0000-000000000000#LRWCD;", UuidValue("3f6d1c2a-9b8e-4f70-a1d2-5c4b3a291807")},
      {"Pump house \xc3\x85\xc3\x84\xc3\x96 \xe2\x82\xac \xf0\x9f\x94\xa5", "B2/ost", "a#LR;b#W;",
       StringValue("net-7")},
      {"quote \" back \\ slash /", "tab\tnew\nline\r", "\x01\x1f\x7f", ComValue{}},
      {"\\u001f is text", "\x1b[0m", "\x08\x0c", StringValue("net-7")},
      {"", "", "", UuidValue("00000000-0000-0000-0000-000000000000")},
  };
  // One line per row with four hex fields separated by commas. Hex is needed because the texts
  // themselves contain newlines, tabs, quotes and control characters, which would break up the
  // lines.
  std::string input;
  for (const auto& row : rows) {
    for (const char* t : {row.name, row.area, row.rights}) {
      input += ToHex(reinterpret_cast<const uint8_t*>(t), strlen(t)) + ",";
    }
    // The document holds the network as ComValue_ToString writes it, type included:
    // StringValue("net-7") becomes "STRING(net-7)".
    const std::string network = ComValue_ToString(&row.network).c_str();
    input += ToHex(reinterpret_cast<const uint8_t*>(network.data()), network.size()) + "\n";
  }
  ASSERT_TRUE(WriteFileText(dir_ / "rows.txt", input));
  // The device id, firmware and boot values are fixed in the script, so they must be changed along
  // with the client's. The device is not k_Device, the id this client was given. DORV_TEST_DATA is
  // a string literal that is joined into the import path.
  const char* script =
      "import hashlib, sys\n"
      "sys.path.insert(0, '" DORV_TEST_DATA
      "')\n"
      "from cloud_peer import jansson_text\n"
      "for line in open(sys.argv[1]):\n"
      "    name, area, rights, network = (bytes.fromhex(x).decode() for x in line.rstrip().split(','))\n"
      "    doc = {'version': 1, 'device': '50469327-b707-45bf-b54c-c5d8fd31c66c', 'network': network,\n"
      "           'name': name, 'area': area, 'rights': rights, 'firmware': 132262, 'boot': 0,\n"
      "           'localIPs': '', 'publicIP': 0}\n"
      "    text = jansson_text(doc).encode()\n"
      "    print(text.hex(), hashlib.md5(text).hexdigest())\n";
  ASSERT_TRUE(WriteFileText(dir_ / "status.py", script));
  std::string out;
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + (dir_ / "status.py") + " " + (dir_ / "rows.txt"), &out), 0) << out;
  std::istringstream lines(out);
  for (const auto& row : rows) {
    std::string textHex, md5Hex;
    // Hex has no blanks and a document is never empty, so reading by words yields exactly two per
    // row, in the order of the rows.
    ASSERT_TRUE(lines >> textHex >> md5Hex);
    ASSERT_EQ(CloudClient_SetStatus(g_CloudClient, &row.network, row.name, row.area, row.rights), 0) << row.name;
    const std::string text = CloudClient_StatusText(g_CloudClient);
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size()), textHex) << text;
    // No step is made in this test, so the digest must be up to date as soon as the status is set,
    // not just when a heartbeat is sent.
    EXPECT_EQ(ToHex(g_CloudClient->statusMD5, MD5_DigestSize), md5Hex) << text;
  }
}

TEST_F(CloudClientTest, NetworksAndSessionsComeAndGoWithTheirDevices) {
  CloudClient* c = g_CloudClient;
  wComTransport* transport = g_BusHandler->mainBus->transport;
  // Counted beforehand, because the client's own central network already has a device on this
  // transport.
  const int devicesBefore = transport->devices.count;
  const int networksBefore = c->networks.count;
  const ComValue id = UuidValue("0a0b0c0d-1111-4000-8000-000000000001");

  CloudClientNetwork* n = nullptr;
  CaptureStdout q;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &id, &n), 0) << "the global client when none is given";
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(c->networks.count, networksBefore + 1);
  EXPECT_EQ(transport->devices.count, devicesBefore + 1);
  EXPECT_EQ(ComValue_Compare(&n->device->deviceId, &deviceId_), 0) << "the controller's id";
  EXPECT_EQ(ComValue_Compare(&n->device->networkId, &id), 0);

  const ComValue function = StringValue("Probe"), channel = StringValue("ch");
  CloudClientSession* s = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(n, &function, &channel, nullptr, &s), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->network, n);
  EXPECT_EQ(n->sessions.count, 1);
  EXPECT_EQ(n->device->sessions.count, 1);
  // The null remote id given to OpenSession ends up as type NONE.
  EXPECT_EQ(s->session->remoteId.type, ComValue_Type_NONE) << "talks to any peer";
  CloudClientNetwork_CloseSession(n, s);
  EXPECT_EQ(n->sessions.count, 0);
  EXPECT_EQ(n->device->sessions.count, 0);
  // The cursor must not go on pointing at the closed session, or the device would continue its
  // round from there.
  EXPECT_EQ(n->device->sessionCursor, nullptr);

  // Left open on purpose: removing the network has to close it.
  ASSERT_EQ(CloudClientNetwork_OpenSession(n, &function, nullptr, nullptr, &s), 0);
  // Kept because RemoveNetwork sets n to null. The device itself is only marked for disposal and
  // can be examined until the transport's next step.
  wComDevice* device = n->device;
  CloudClient_RemoveNetwork(&n);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(c->networks.count, networksBefore);
  EXPECT_EQ(device->state, wComDevice_State_Dispose) << "the transport cleans it up on its next step";
  EXPECT_EQ(device->sessions.count, 0) << "its sessions were closed";
  // After this the device is gone from the transport, and the pointer must not be used again.
  wComTransport_Work(transport, Now());
  EXPECT_EQ(transport->devices.count, devicesBefore);
  const std::string log = q.Take();
  for (const char* line :
       {"CloudClientNetwork_Initialize(", "CloudClientSession_Initialize(", "CloudClientNetwork_OpenSession(",
        "CloudClientNetwork_CloseSession(", "CloudClientSession_Dispose(", "CloudClientNetwork_Dispose(",
        "wComTransport_RemoveDevice: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // g_CloudNetwork is made once and is not one of the client's networks.
  const ComValue configured = UuidValue("3f6d1c2a-9b8e-4f70-a1d2-5c4b3a291807");
  CaptureStdout q2;
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&configured), 0);
  ASSERT_NE(g_CloudNetwork, nullptr);
  CloudClientNetwork* global = g_CloudNetwork;
  // 1 means that the network was there already, 0 that this call made it.
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&configured), 1);
  EXPECT_EQ(g_CloudNetwork, global);
  EXPECT_EQ(c->networks.count, networksBefore);
  EXPECT_NE(q2.Take().find("CloudClientNetwork_InitializeGlobal: UUID(3f6d1c2a-9b8e-4f70-a1d2-5c4b3a291807)"),
            std::string::npos);
}

TEST_F(CloudClientTest, ShutdownGoesInOrderAndLeavesNothing) {
  const ComValue configured = StringValue("net-7");
  {
    CaptureStdout q;
    ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&configured), 0);
    CloudClientSession* module = nullptr;
    const ComValue function = StringValue("Module");
    // This session is still open at shutdown, so disposal has to close it before its network goes.
    ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &module), 0);
    q.Take();
  }
  Run(200);
  CaptureStdout q;
  CloudClient_DisposeGlobal();
  const std::string log = q.Take();
  EXPECT_EQ(g_CloudClient, nullptr);
  EXPECT_EQ(g_CloudNetwork, nullptr);
  EXPECT_EQ(g_BusHandler, nullptr) << "the buses go with the client";
  // Each line after the one before it.
  size_t at = 0;
  // Two networks are disposed of, the configured one and central, so the same text is expected
  // twice. After them come the network layer, the bus and its transport, each no longer used by
  // what went before.
  for (const char* line : {"CloudClientNetwork_CloseSession(", "wComSession_Dispose(", "CloudClientNetwork_Dispose(",
                           "CloudClientSession_Dispose(", "CloudClientNetwork_Dispose(",
                           "wComNetwork_Dispose: ", "wBus_Dispose: ", "wComTransport_Dispose: "}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << "\n" << log;
    // Searching on from one past the match keeps the repeated network line from matching the same
    // place twice.
    at = found + 1;
  }
  CloudClient_DisposeGlobal();  // harmless without a client
}

// --- reconnection over real loopback TCP -------------------------------------------------

namespace {

// The cloud road's TCP operations, with the connects counted.
struct CountingRoad {
  // Not owned: the test creates it, and disposes of it after the client.
  TCPClient* tcp = nullptr;
  int connects = 0;
  // The real operations expect the TCPClient as their context, whereas the client under test
  // passes this struct. The functions below therefore swap r for r->tcp.
  ClientInterface Ops() const { return CloudClient_TCPInterface(tcp); }
  static int Connect(void* p) {
    auto* r = static_cast<CountingRoad*>(p);
    r->connects++;
    return r->Ops().connect(r->tcp);
  }
  static int Read(void* p, uint8_t* b, int n) {
    auto* r = static_cast<CountingRoad*>(p);
    return r->Ops().read(r->tcp, b, n);
  }
  static int Write(void* p, const uint8_t* b, int n) {
    auto* r = static_cast<CountingRoad*>(p);
    return r->Ops().write(r->tcp, b, n);
  }
  static int Disconnect(void* p) {
    auto* r = static_cast<CountingRoad*>(p);
    return r->Ops().disconnect(r->tcp);
  }
};

int Listen(int port) {
  // Non-blocking, so that accept can be polled between steps: it returns -1 while nobody has
  // connected.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  // Allows binding to the port even if closed connections from an earlier use still linger on it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(CloudClientReconnect, AnAbsentHostIsTriedEverySixSecondsAndADroppedLinkIsReopened) {
  TempDir dir(true);
  VirtualClock clock;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  CaptureStdout quiet;
  ASSERT_EQ(wBus_Initialize(nullptr), 0);
  const int port = netpeers::FreePort();
  CountingRoad road;
  ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port, &road.tcp), 0);
  // The road itself is the context, so it must stay in place for as long as the client uses it.
  const ClientInterface ops{.context = &road,
                            .connect = CountingRoad::Connect,
                            .read = CountingRoad::Read,
                            .write = CountingRoad::Write,
                            .disconnect = CountingRoad::Disconnect};
  const ComValue id = UuidValue(k_Device);
  ASSERT_EQ(CloudClient_InitializeWith(ops, &id), 0);
  // Like the fixture's Run, but without a peer stack: the other end here is a plain TCP socket
  // served by the test or by the done callback.
  auto step = [&](uint64_t ms, const std::function<bool()>& done = nullptr) {
    for (uint64_t t = 0; t < ms; t += 10) {
      CloudClient_Work(g_CloudClient->task, clock.monotonic());
      wBusHandler_TaskWork(nullptr, clock.monotonic());
      clock.Advance(10);
      if (done && done()) return true;
    }
    return false;
  };

  // Nobody listens: one attempt at the first pass, then one per 6 s of silence.
  step(20000);
  // The next attempt would be due at 24 s, beyond the 20 s stepped.
  EXPECT_EQ(road.connects, 4) << "at 0, 6, 12 and 18 s";

  // The host comes up: the next attempt gets through and frames flow.
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);
  int conn = -1;
  // The clock stands at 20 s and the next attempt is due at 24 s, well within these 7 s.
  ASSERT_TRUE(step(7000, [&] { return (conn = accept(listener, nullptr, nullptr)) >= 0; }));
  uint8_t bytes[512];
  ASSERT_TRUE(step(2000, [&] { return recv(conn, bytes, sizeof bytes, MSG_DONTWAIT) > 0; }));
  EXPECT_EQ(bytes[0], wComLink_Code_KeepAlive);
  const int attempts = road.connects;

  // While the host sends its keep-alives the link stays.
  uint8_t keepAlive[5] = {wComLink_Code_KeepAlive, 0, 0};
  // The checksum covers the first three bytes and follows them with its high byte first, making a
  // frame of 5 bytes.
  const uint16_t crc = crc16_X25(keepAlive, 3);
  keepAlive[3] = static_cast<uint8_t>(crc >> 8);
  keepAlive[4] = static_cast<uint8_t>(crc);
  // Zero makes the first keep-alive due at the first step; after that one goes out per 1000 ms.
  uint64_t nextBeat = 0;
  // The done callback serves as the host's side and returns false throughout, so the whole 15 s
  // pass. That is more than two silence periods of 6 s, time enough for a wrong reconnect to show.
  step(15000, [&] {
    if (clock.monotonic() >= nextBeat) {
      EXPECT_EQ(send(conn, keepAlive, sizeof keepAlive, MSG_NOSIGNAL), 5);
      nextBeat = clock.monotonic() + 1000;
    }
    // Empties the socket, so that the client's own frames do not pile up unread. The loop ends
    // when recv finds nothing more and returns -1.
    while (recv(conn, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
    return false;
  });
  EXPECT_EQ(road.connects, attempts) << "a link that hears frames is kept";

  // The host drops the link: 6 s after its last frame the client connects anew.
  close(conn);
  const uint64_t dropped = clock.monotonic();
  int again = -1;
  ASSERT_TRUE(step(8000, [&] { return (again = accept(listener, nullptr, nullptr)) >= 0; }));
  EXPECT_EQ(road.connects, attempts + 1);
  // Silence counts from the last keep-alive, which may be up to 1 s older than the close: 6000 -
  // 1000 = 5000 ms at the earliest. The bound also shows that the close itself does not trigger an
  // immediate reconnect.
  EXPECT_GE(clock.monotonic(), dropped + 5000);
  EXPECT_LE(clock.monotonic(), dropped + 7100);
  close(again);
  close(listener);

  // The client goes first, while the TCP connection its road leads to still exists. The buses go
  // with it, so they have no call of their own here.
  CloudClient_DisposeGlobal();
  TCPClient_DisposePtr(&road.tcp);
  StateMachineWorker_Dispose();
  const std::string log = quiet.Take();
  EXPECT_NE(log.find("TCPClient_Connect(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos) << log;
}

// A connection that has failed is neither read nor written until it is
// reopened: bytes that wait on it stay in the socket.
TEST(CloudClientReconnect, AFailedConnectionIsNeitherReadNorWritten) {
  CaptureStdout quiet;
  const int port = netpeers::FreePort();
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);
  TCPClient* tcp = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port, &tcp), 0);
  const ClientInterface ops = CloudClient_TCPInterface(tcp);
  ASSERT_EQ(ops.connect(ops.context), ClientInterface_Connected);
  int conn = -1;
  // Real time, not virtual: up to 2000 tries with 1 ms between them, about 2 s in all.
  for (int i = 0; i < 2000 && (conn = accept(listener, nullptr, nullptr)) < 0; ++i) usleep(1000);
  ASSERT_GE(conn, 0);
  // Two bytes are sent but just one is read below; the other stays in the socket as the witness
  // for the failed state.
  ASSERT_EQ(send(conn, "ab", 2, MSG_NOSIGNAL), 2);
  uint8_t b[8];
  int n = 0;
  // 0 means that nothing has arrived yet, so the loop goes on; data or an error ends it.
  for (int i = 0; i < 2000 && (n = ops.read(ops.context, b, 1)) == 0; ++i) usleep(1000);
  EXPECT_EQ(n, 1) << "a good connection is read";
  EXPECT_EQ(ops.write(ops.context, b, 1), 1) << "and written";

  tcp->socket->state = Socket_State_Error;  // as a failed read or write leaves it
  EXPECT_EQ(ops.read(ops.context, b, sizeof b), 0);
  EXPECT_EQ(ops.write(ops.context, b, 1), 0);
  // The refused calls leave the state as it is, so the connection stays failed until it is
  // reopened.
  EXPECT_EQ(tcp->socket->state, Socket_State_Error);
  // TCPClient_Read goes past the road's check of the state, and so can show that "b" is still
  // waiting. Had the road's read taken it, nothing would be left here.
  EXPECT_EQ(TCPClient_Read(tcp, b, sizeof b), 1) << "the second byte was left where it was";
  EXPECT_EQ(b[0], 'b');

  ops.disconnect(ops.context);
  EXPECT_EQ(ops.read(ops.context, b, sizeof b), 0) << "nor is a closed one";
  TCPClient_DisposePtr(&tcp);
  close(conn);
  close(listener);
  quiet.Take();
}
