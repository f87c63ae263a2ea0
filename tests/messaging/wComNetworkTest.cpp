/*
 * Drives one wComNetwork from both ends without a real link. Deliver hands raw packet bytes up and
 * Above records what gets through; Pull asks for the next packet, which the layer takes from
 * Above::Next or writes itself while it is settling the network id. That settling is steered by
 * net.serviceState, so a test that wants plain traffic at once sets it to idle first. Time comes
 * from a virtual clock that the tests advance, which makes the request intervals exact. Other
 * tests call the size and build functions directly and compare them with hand-counted bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "support/TestSupport.h"

namespace {

// The layer above a network layer: counts its next calls and keeps what arrives.
struct Above {
  int nextCalls = 0;
  int answer = 1;  // what received returns
  std::vector<ComMessage> received;
  // Copied out in Received because a message's buffer reads from the packet bytes, and Deliver's
  // packet is gone once its call returns.
  std::vector<Bytes> bodies;
  Bytes give;  // body handed out by next
  bool hasNext = false;
  static int Next(void* u, ComMessage* m, uint64_t) {
    auto* a = static_cast<Above*>(u);
    a->nextCalls++;
    if (!a->hasNext) return 0;
    m->type = ComMessage_Type_UnAck;
    if (!a->give.empty() && Buffer_AddBuffer(&m->buffer, a->give.data(), static_cast<uint32_t>(a->give.size())) != 0) {
      return -1;
    }
    return 1;
  }
  static int Received(void* u, ComMessage* m, uint64_t) {
    auto* a = static_cast<Above*>(u);
    a->received.push_back(*m);
    a->bodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    return a->answer;
  }
};

struct NetworkFixture : ::testing::Test {
  VirtualClock clock;
  CaptureStdout* capture = nullptr;
  wComNetwork net{};
  Above above;
  uint8_t area[wComNetwork_PacketMax];

  void SetUp() override {
    CaptureStdout quiet;
    wComNetwork_Initialize(&net);
    quiet.Take();
    net.m_FuncOut = {nullptr, &above, Above::Next, Above::Received, nullptr};
  }
  uint64_t Now() const { return clock.monotonic(); }

  // One pull of the link: the result and the packet written.
  int Pull(Bytes* packet = nullptr) {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
    // The capacity is the whole area and the filled size 0, so m_DataSize after the call is the
    // length of the packet written.
    ComMessage_SetBody(&out, area, sizeof area, 0);
    const int r = wComNetwork_NextMessage(&net, &out, Now());
    if (packet != nullptr) *packet = Bytes(area, area + out.buffer.m_DataSize);
    return r;
  }
  // Hands a packet up as the link does.
  int Deliver(Bytes wire) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
    m.state = ComMessage_State_RECEIVED;
    ComMessage_SetBody(&m, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()));
    return wComNetwork_MessageReceived(&net, &m, Now());
  }
};

std::string Repeat(const std::string& hex, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += hex;
  return s;
}

// The body of a parsed packet of ours.
Bytes BodyOf(Bytes wire) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&m, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()));
  // Parsing moves the read pointer past the header, so what m_ReadPtr and m_BytesLeft describe
  // afterwards is the body alone.
  EXPECT_EQ(wComNetwork_ParseHeader(&m), 0);
  return Bytes(m.buffer.m_ReadPtr, m.buffer.m_ReadPtr + m.buffer.m_BytesLeft);
}

}  // namespace

// Malformed packets: each is refused with its code, nothing is handed up, and
// nothing is read beyond the packet (the sanitizer build watches that).
TEST_F(NetworkFixture, MalformedPacketsAreRefusedWithTheirCode) {
  // A row is the version, two flag bytes, the four fixed bytes, then the flagged fields in wire
  // order. From 0x01 up to 0x80 the first flag byte announces id, sequence, network, src, dst,
  // function, channel and method; in the second, 0x01 stands for the segment and 0x04 for the
  // crypto block.
  const std::string head = "01";         // version
  const std::string fixed = "01080100";  // hops, type Request, proto, content
  struct Case {
    const char* name;
    std::string hex;
    int code;
  };
  // The codes go down as the parser gets further, so a row must be well formed up to the field it
  // breaks. Not every row is too short: BUFFER count 0x82 is 130 and 130 bytes follow, and the
  // first network STRING does have its NUL, but after 129 characters.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"version 0", "000200" + fixed + "00", 0},
      {"flags missing", head, -1},
      {"option flags missing", head + "02", -1},
      {"fixed bytes missing", head + "0200", -2},
      {"fixed bytes short", head + "0200010801", -2},
      {"content 3", head + "0200" + "01080103" + "00", -3},
      {"id flagged, nothing left", head + "0100" + fixed, -4},
      {"id runs past the end", head + "0100" + fixed + "030000", -4},
      {"sequence type 18", head + "0200" + fixed + "12", -5},
      {"network STRING without NUL in 128", head + "0400" + fixed + "0c" + Repeat("61", 129) + "00", -6},
      {"network STRING without any NUL", head + "0400" + fixed + "0c" + Repeat("61", 20), -6},
      {"src BUFFER count 130", head + "0800" + fixed + "0d82" + Repeat("00", 130), -7},
      {"dst UUID short", head + "1000" + fixed + "0e" + Repeat("ab", 15), -8},
      {"function BOOL missing", head + "2000" + fixed + "09", -9},
      {"channel UI64 short", head + "4000" + fixed + "04" + Repeat("01", 7), -10},
      {"method STRING cut", head + "8000" + fixed + "0c4469", -11},
      {"segment id missing", head + "0001" + fixed, -12},
      {"segment address short", head + "0001" + fixed + "0200010000", -13},
      {"segment size short", head + "0001" + fixed + "020001" + "00000001" + "0000", -14},
      {"crypto block missing", head + "0004" + fixed, -15},
      {"crypto version 2", head + "0004" + fixed + "0201", -16},
      {"crypto bits missing", head + "0004" + fixed + "01", -17},
      {"crypto bits 8", head + "0004" + fixed + "0108", -18},
  };
  for (const Case& c : cases) {
    above.received.clear();
    CaptureStdout out;
    EXPECT_EQ(Deliver(FromHex(c.hex)), c.code) << c.name;
    const std::string log = out.Take();
    EXPECT_TRUE(above.received.empty()) << c.name;
    // An unknown version counts as no message rather than as an error, hence 0; the empty packet
    // is logged as version 0 too.
    if (c.code == 0) {
      EXPECT_NE(log.find("Unknown message version received: 0\r\n"), std::string::npos) << c.name;
    }
    if (c.code == -18) {
      EXPECT_NE(log.find("cryptographyBits error!\r"), std::string::npos);
    }
  }
}

TEST_F(NetworkFixture, GoodPacketsGoUpWithTheirTime) {
  clock.Advance(1234);
  // Flag byte 03 announces id and sequence. After hops 01, type 09, proto 01 and content 00 come
  // 03 00000007 and 00, which leaves the last four bytes as the body.
  EXPECT_EQ(Deliver(FromHex("01030001090100"
                            "0300000007"
                            "00"
                            "deadbeef")),
            1);  // a Response, id UI32(7), sequence NONE
  ASSERT_EQ(above.received.size(), 1u);
  EXPECT_EQ(above.received[0].time, Now());
  EXPECT_EQ(above.received[0].type, ComMessage_Type_Response);
  EXPECT_EQ(above.bodies[0], (Bytes{0xde, 0xad, 0xbe, 0xef}));
  above.answer = 0;
  EXPECT_EQ(Deliver(FromHex("0102000109010000")), 0);
  net.m_FuncOut.received = nullptr;
  EXPECT_EQ(Deliver(FromHex("0102000109010000")), 0);
  // A Service message without highSpeed is no service message of ours.
  net.m_FuncOut.received = Above::Received;
  above.answer = 1;
  // The second flag byte is 00 here, where the service messages in the tests below carry 02, so
  // this one goes up like any other message.
  EXPECT_EQ(Deliver(FromHex("01020001010100000201")), 1);
  // Three and not four: the packet answered with 0 was still handed up, the one delivered while
  // received was null was not.
  EXPECT_EQ(above.received.size(), 3u);
}

// Each room but the last is too small for the named field. The method starts after 29 bytes and
// takes 3, so 31 is one short and gives -8. The codes do not follow the wire order: src and dst
// are written before function and channel, yet have -6 and -7 against -4 and -5.
TEST_F(NetworkFixture, BuildFailuresNameTheirField) {
  struct Case {
    const char* name;
    uint32_t room;
    int code;
  };
  // The header below: 7 fixed, id UI16 (3), sequence UI64 (9), network UI8 (2),
  // src (2), dst (2), function (2), channel (2), method "m" (3), segment
  // id (3) + 4 + 4, cryptography 2: 45 bytes, then a 5-byte body.
  const Case cases[] = {
      {"fixed", 6, -15},
      {"id", 9, -1},
      {"sequence", 18, -2},
      {"network", 20, -3},
      {"src", 21, -6},
      {"dst", 24, -7},
      {"function", 26, -4},
      {"channel", 28, -5},
      {"method", 31, -8},
      {"segment id", 34, -9},
      {"segment address", 38, -10},
      {"segment size", 42, -11},
      {"crypto version", 43, -12},
      {"crypto bits", 44, -13},
      {"body", 49, -14},
      {"all", 50, 0},
  };
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ComValue_SetUI16(&m.id, 1);
  ComValue_SetUI64(&m.sequence, 2);
  ComValue_SetUI8(&m.network, 3);
  ComValue_SetUI8(&m.src, 4);
  ComValue_SetUI8(&m.dst, 5);
  ComValue_SetUI8(&m.function, 6);
  ComValue_SetUI8(&m.channel, 7);
  ComMessage_SetMethodString(&m, "m");
  ComValue_SetUI16(&m.segment.id, 8);
  m.cryptography.RSA_Signed = 1;
  EXPECT_EQ(wComNetwork_GetHeaderSize(&m), 45u);
  Bytes body = {1, 2, 3, 4, 5};
  ComMessage src;
  ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&src, body.data(), 5, 5);
  for (const Case& c : cases) {
    uint8_t room[64];
    room[0] = 0xEE;
    // Each row starts from the same header fields. The array is larger than any row's room, so the
    // limit given to SetBody is what stops the writer.
    ComMessage out = m;
    ComMessage_SetBody(&out, room, c.room, 0);
    CaptureStdout quiet;
    EXPECT_EQ(wComNetwork_BuildMessage(&out, &src), c.code) << c.name;
    quiet.Take();
    EXPECT_EQ(out.buffer.m_DataSize, c.code == 0 ? 50u : 0u) << c.name;  // a failure writes nothing
  }
}

// What GetMaxSize announces is exactly what fits: a body of that size is built
// into the 500 bytes of a frame, one byte more is not.
TEST_F(NetworkFixture, GetMaxSizeMatchesTheWriter) {
  wComLink link{};
  Link_Attach(&link, ChannelOps{});
  net.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
  struct Case {
    const char* name;
    std::function<void(ComMessage&)> fill;
  };
  const Case cases[] = {
      {"bare", [](ComMessage&) {}},
      {"buffer fields",
       [](ComMessage& m) {
         uint8_t b[129] = {};
         ComValue_SetBuffer(&m.function, b, 129);
         ComValue_SetBuffer(&m.channel, b, 10);
         ComValue_SetUI16(&m.id, 4);
       }},
      {"long texts",
       [](ComMessage& m) {
         ComValue_SetString(&m.method, std::string(128, 'x').c_str(), 0);
         ComValue_SetString(&m.network, std::string(127, 'n').c_str(), 0);
       }},
      {"ip and segment",
       [](ComMessage& m) {
         const uint8_t ip[4] = {10, 0, 0, 1};
         ComValue_SetIP(&m.src, ip);
         ComValue_SetBuffer(&m.segment.id, "\1\2", 2);
         m.cryptography.AES_Encrypted = 1;
       }},
  };
  for (const Case& c : cases) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    c.fill(m);
    const int max = wComNetwork_GetMaxSize(&net, &m);
    // The call itself gives an unset sequence the type UI64 and counts 9 bytes for it. The bare
    // message thus has a header of 7 + 9 = 16 bytes and a maximum of 484.
    EXPECT_EQ(m.sequence.type, ComValue_Type_UI64) << c.name;
    for (int extra : {0, 1}) {
      Bytes body(static_cast<size_t>(max + extra), 0x42);
      ComMessage src;
      ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
      ComMessage_SetBody(&src, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
      // Copied after GetMaxSize, so that it has the UI64 sequence that was counted; with an unset
      // one the header would be 8 bytes shorter and the total not 500.
      ComMessage out = m;
      ComMessage_SetBody(&out, area, sizeof area, 0);
      CaptureStdout quiet;
      EXPECT_EQ(wComNetwork_BuildMessage(&out, &src), extra == 0 ? 0 : -14) << c.name;
      quiet.Take();
      if (extra == 0) {
        EXPECT_EQ(out.buffer.m_DataSize, 500u) << c.name;
      }
    }
  }
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ComValue_SetUI8(&m.sequence, 1);
  CaptureStdout out;
  wComNetwork_GetMaxSize(&net, &m);
  EXPECT_NE(out.Take().find("wComNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (1)\r\n"),
            std::string::npos);
  // Never below 0.
  link.m_MaxSize = 10;
  // The 16-byte header alone is longer than the 10 bytes of the link; 10 - 16 must come back as 0.
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), 0);
}

// The layer below is told there is nothing to send: engines that treat a
// negative result of next as a fault of their own must not see one here.
TEST_F(NetworkFixture, AMessageThatCannotBeWrittenIsLoggedAndDropped) {
  // Without this the first Pull would yield a request for the network id and not the message from
  // Above.
  net.serviceState = wComNetwork_Service_Idle;
  above.hasNext = true;
  above.give = Bytes(495, 1);  // 495 + 8-byte header > 500
  CaptureStdout out;
  Bytes packet;
  EXPECT_EQ(Pull(&packet), 0);
  const std::string log = out.Take();
  EXPECT_NE(log.find("wComNetwork_NextMessage.wComNetwork_BuildMessage: -14\r\n"), std::string::npos);
  EXPECT_TRUE(packet.empty());
  above.give = Bytes(492, 1);
  EXPECT_EQ(Pull(&packet), 1);
  EXPECT_EQ(packet.size(), 500u);
}

TEST_F(NetworkFixture, SixRequestsOneSecondApartHoldBackOtherTraffic) {
  above.hasNext = true;
  // This body tells the traffic from above apart from the requests, whose body is {2, 1}: service
  // version 2, command 1.
  above.give = {7};
  std::vector<uint64_t> requests;
  CaptureStdout out;
  const uint64_t start = Now();
  for (int pass = 0; pass < 75; pass++) {  // 7.5 s in 100 ms passes
    Bytes p;
    const int r = Pull(&p);
    if (r == 1 && BodyOf(p) == Bytes{2, 1}) requests.push_back(Now() - start);
    // Passes 0 to 59. The sixth request leaves at 5000 ms, and its second must run out too before
    // Above is asked.
    if (Now() - start < 6000) {
      EXPECT_EQ(above.nextCalls, 0) << "pass " << pass;
    }
    clock.Advance(100);
  }
  const std::string log = out.Take();
  EXPECT_EQ(requests, (std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000}));
  size_t n = 0;
  // at++ steps past the start of a hit; without it find would return the same one for ever.
  for (size_t at = 0; (at = log.find("Too many requests for network ID", at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 1u);
  EXPECT_NE(log.find("wComNetwork_NextMessage: Requesting network ID from service.\r\n"), std::string::npos);
  EXPECT_GT(above.nextCalls, 0);  // traffic flows once the service is idle
  EXPECT_EQ(net.serviceState, wComNetwork_Service_Idle);
  EXPECT_EQ(net.requestCount, 6u);
}

TEST_F(NetworkFixture, RequestsAreAnsweredInTheirVersion) {
  ComID id;
  ASSERT_EQ(ComID_Parse("50469327-0102-0911-0007-a1b2c3d4e5f6", &id), 1);
  net.deviceId = id;
  ComValue_SetString(&net.networkId, "plant", 0);
  for (uint8_t version : {1, 2}) {
    // serviceState has several uses: a clock time while our requests run, 1 or 2 while an answer
    // in that service version is owed, and the idle value.
    net.serviceState = clock.monotonic() + 500;  // our own requests are running
    CaptureStdout out;
    EXPECT_EQ(Deliver(FromHex(std::string("0102020101000000") + (version == 1 ? "01" : "02") + "01")), 1);
    // Deliver only notes which version to answer in; the answer itself is written by the next
    // Pull.
    EXPECT_EQ(net.serviceState, version);
    Bytes p;
    EXPECT_EQ(Pull(&p), 1);
    EXPECT_NE(out.Take().find("wComNetwork_NextMessage: Sending network ID: STRING(plant)\r\n"), std::string::npos);
    const Bytes body = BodyOf(p);
    // Version 1 writes the device id as a tagged value, 0e and 16 bytes; version 2 writes the 16
    // bytes without a tag.
    const std::string device = version == 1 ? "0e50469327010209110007a1b2c3d4e5f6" : "50469327010209110007a1b2c3d4e5f6";
    EXPECT_EQ(ToHex(body), ToHex(Bytes{version, 2}) + "0c706c616e7400" + device);
    EXPECT_EQ(net.serviceState, wComNetwork_Service_Idle);  // no own request cycle resumes
  }
}

TEST_F(NetworkFixture, AssignmentsSetTheIds) {
  ComID before;
  ASSERT_EQ(ComID_Parse("50469327-0000-0000-0000-020000000001", &before), 1);
  net.deviceId = before;
  // The same device id: only the network id changes.
  CaptureStdout out;
  // The body starts with version 2 and command 2, the assignment; then come STRING "net" with its
  // NUL and the untagged device id.
  EXPECT_EQ(Deliver(FromHex("010202010100000002020c6e657400"
                            "50469327000000000000020000000001")),
            1);
  std::string log = out.Take();
  EXPECT_EQ(log.find("DeviceID changed"), std::string::npos);
  EXPECT_NE(log.find("wComNetwork_MessageReceived: Network ID set to: STRING(net)\r\n"), std::string::npos);
  EXPECT_EQ(ComID_Equals(&net.deviceId, &before), 1);
  EXPECT_EQ(net.serviceState, wComNetwork_Service_Idle);
  // Another one is taken over and logged.
  CaptureStdout out2;
  // Now version 1: 02 01f4 is UI16(500), and 0e tags the device id that follows.
  EXPECT_EQ(Deliver(FromHex("010202010100000001020201f40e50469327010209110007a1b2c3d4e5f6")), 1);
  log = out2.Take();
  EXPECT_NE(log.find("wComNetwork_MessageReceived: DeviceID changed from: 50469327-0000-0000-0000-020000000001 to: "
                     "50469327-0102-0911-0007-a1b2c3d4e5f6\r\n"),
            std::string::npos);
  EXPECT_EQ(ComValue_ToString(&net.networkId).c_str(), std::string("UI16(500)"));
  // A version 1 device id may come as text.
  const std::string text = ToHex(reinterpret_cast<const uint8_t*>("50469327-0000-0000-0000-020000000001"), 36);
  CaptureStdout out3;
  // text is 36 characters without a NUL, so the 00 added here ends the STRING; 01 07 before it is
  // network id UI8(7).
  EXPECT_EQ(Deliver(FromHex("0102020101000000010201070c" + text + "00")), 1);
  out3.Take();
  EXPECT_EQ(ComID_Equals(&net.deviceId, &before), 1);
}

// A malformed assignment changes neither id: both are read before either is stored.
TEST_F(NetworkFixture, MalformedServiceMessagesLeaveTheIdsAsTheyWere) {
  ComID id;
  ASSERT_EQ(ComID_Parse("50469327-0000-0000-0000-020000000001", &id), 1);
  net.deviceId = id;
  ComValue_SetString(&net.networkId, "old", 0);
  // A marker: a handled assignment would set the state to idle, so 5000 must survive each failure.
  net.serviceState = 5000;
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* log;
  };
  // Rows with 6e6577 carry a readable network id "new" ahead of the bad device id, so storing it
  // at once would show as STRING(new). Four rows share -23, and the log text tells the failed
  // step: reading the value, turning it into a ComID, or unpacking the untagged bytes.
  const std::vector<Case> cases = {
      {"no version", "", -19, "Failed to read version from service message!"},
      {"version 3", "0302", -20, "Unknown service message version: 3"},
      {"no command", "02", -21, "Failed to read command from service message!"},
      {"command 9", "0209", -24, "Unknown command in service message: 9"},
      {"network id unreadable", "02020c6e6f", -22, "Failed to read networkID from service message!"},
      {"v1 device id missing", "01020c6e657700", -23, "Failed to read deviceID from service message!"},
      {"v1 device id not a ComID", "01020c6e6577000e50469327b70745bfb54cc5d8fd31c66c", -23,
       "Failed to parse ComValue deviceID from service message!"},
      {"v2 device id short", "02020c6e657700504693270000", -23, "Failed to read deviceID from service message!"},
      {"v2 device id breaks its rules", "02020c6e65770050469327000000010000020000000001", -23,
       "Buffer_ReadComID: Failed to unpack ComID from buffer!"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    EXPECT_EQ(Deliver(FromHex("0102020101000000" + c.body)), c.code) << c.name;
    EXPECT_NE(out.Take().find(c.log), std::string::npos) << c.name;
    EXPECT_EQ(ComValue_ToString(&net.networkId).c_str(), std::string("STRING(old)")) << c.name;
    EXPECT_EQ(ComID_Equals(&net.deviceId, &id), 1) << c.name;
    EXPECT_EQ(net.serviceState, 5000u) << c.name;
  }
  EXPECT_TRUE(above.received.empty());
}

TEST_F(NetworkFixture, DisposeLogsAndClears) {
  CaptureStdout out;
  wComNetwork_Dispose(&net);
  char line[64];
  snprintf(line, sizeof line, "wComNetwork_Dispose: %p\r\n", static_cast<void*>(&net));
  EXPECT_EQ(out.Take(), std::string("2023-11-14 22:13:20: ") + line);  // a log line, stamped by the virtual clock
  // SetUp had set next, so the null here comes from Dispose.
  EXPECT_EQ(net.m_FuncOut.next, nullptr);
}
