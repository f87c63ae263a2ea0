// Our frame and header coders against the bytes of a second implementation
// (wire_reference.py): the encoder must produce exactly the golden bytes and
// the decoder must accept exactly them.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "GoldenWire.h"
#include "MessagingTestSupport.h"
#include "messaging/crc16.h"
#include "support/TestSupport.h"

namespace {

const std::string k_Reference = std::string(DORV_TEST_DATA) + "/wire_reference.py";

// Standard output of a command; "" when it fails.
std::string Output(const std::string& command) {
  std::string out;
  return RunCommand(command, &out) == 0 ? out : std::string();
}

// Finds a case by name in any of the tables; taking the array by reference lets N be deduced, so
// the loop covers exactly that table. An unknown name is recorded as a failure and gives empty
// bytes, and the calling test goes on.
template <size_t N>
Bytes Golden(const GoldenCase (&table)[N], const std::string& name) {
  for (const GoldenCase& c : table) {
    if (name == c.name) return FromHex(c.hex);
  }
  ADD_FAILURE() << "no golden case " << name;
  return {};
}

// The payload rule of the golden 500- and 501-byte frames. It starts 3, 10, 17 and wraps at 256:
// index 36 gives 255 and index 37 gives 262 & 0xFF = 6. Shifted or lost bytes therefore show up in
// a comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
  return b;
}

ComValue Uuid(const char* hex) {
  ComValue v;
  ComValue_SetUUID(&v, FromHex(hex).data());
  return v;
}
const char* k_Network = "e783dbb2759a4c5d8226250fbb24cd88";
const char* k_Device = "50469327000000000000020000000001";
const char* k_Other = "50469327010209110007a1b2c3d4e5f6";

ComValue Str(const char* text) {
  ComValue v;
  ComValue_SetString(&v, text, 1);
  return v;
}

// Payloads the link hands up, and the control frames it saw.
struct Captured {
  std::vector<Bytes> payloads;
  // The user pointer leads back to the Captured, since a plain function pointer carries no object.
  // The unread part of the buffer is copied, so the payloads can still be compared after
  // wComLink_Receive has returned.
  static int Received(void* user, ComMessage* m, uint64_t) {
    auto* c = static_cast<Captured*>(user);
    c->payloads.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    return 1;
  }
};

// --- the header cases, as our sender would fill them ------------------------------

struct PacketCase {
  const char* name;
  // Sets header fields only. It runs on an initialized message, once to build the packet and once
  // more to make the message that a parsed packet is compared with.
  std::function<void(ComMessage&)> fill;
  Bytes body;
};

// The messages behind k_GoldenPackets, one for each name there. The first group covers the header
// blocks and their limits, the second puts each value type into the id field. Both the encoder and
// the decoder test walk this list, so a new case needs an entry in the reference's table too.
std::vector<PacketCase> SenderCases() {
  std::vector<PacketCase> cases = {
      {"bare", [](ComMessage& m) { m.type = ComMessage_Type_Request; }, {}},
      {"every_field",
       [](ComMessage& m) {
         m.type = ComMessage_Type_Request;
         m.proto = ComMessage_ProtoType_WCOM;
         m.content = ComMessage_Content_JSON;
         ComValue_SetUI16(&m.id, 7);
         ComValue_SetUI64(&m.sequence, 42);
         m.network = Uuid(k_Network);
         m.src = Uuid(k_Device);
         m.dst = Uuid(k_Other);
         m.function = Str("Services");
         // A zero of type UI8 is a value and not an absent field: it comes back as UI8(0), while
         // an unset field reads NONE().
         ComValue_SetUI8(&m.channel, 0);
         ComMessage_SetMethodString(&m, "Discover");
       },
       {'{', '"', 'a', '"', ':', '1', '}', 0}},
      {"segment_block",
       [](ComMessage& m) {
         m.type = ComMessage_Type_SegmentRequest;
         m.proto = ComMessage_ProtoType_WCOM;
         ComValue_SetUI16(&m.id, 9);
         ComValue_SetUI16(&m.segment.id, 3);
         m.segment.address = 1;
         m.segment.size = 1200;
       },
       {1, 'c', 'h', 'u', 'n', 'k'}},
      {"crypto_block",
       [](ComMessage& m) {
         m.type = ComMessage_Type_Request;
         m.proto = ComMessage_ProtoType_WCOM;
         ComValue_SetUI16(&m.id, 1);
         m.cryptography.RSA_Signed = 1;
         m.cryptography.AES_Encrypted = 1;
         // Set on purpose, so that the golden bytes prove they stay local; the decoder test reads
         // RSA_Validated back as 0.
         m.cryptography.RSA_Validated = 1;  // receiver-side flags are not written
         m.cryptography.AES_Decrypted = 1;
       },
       Bytes(32, 0)},
      {"high_speed_hops",
       [](ComMessage& m) {
         m.type = ComMessage_Type_UnAck;
         // The writer sends hops + 1 in eight bits, so 255 goes out as 0.
         m.hops = 255;
         m.highSpeed = 1;
       },
       {5}},
      {"string_cut",
       [](ComMessage& m) {
         m.type = ComMessage_Type_Request;
         // Longer than the sender allows: of the 200 characters 127 are written, as the decoder
         // test confirms.
         m.method = Str(std::string(200, 'm').c_str());
       },
       {}},
      {"buffer_129",
       [](ComMessage& m) {
         // Longer than the 127 characters a string is cut to, so a buffer that shared the string's
         // limit would not match the golden bytes.
         m.type = ComMessage_Type_Request;
         const Bytes b = Pattern(129);
         ComValue_SetBuffer(&m.function, b.data(), 129);
       },
       {}},
  };
  using Setter = std::function<void(ComValue*)>;
  const std::vector<std::pair<const char*, Setter>> typed = {
      {"NONE", [](ComValue* v) { ComValue_Clear(v); }},
      {"UI8", [](ComValue* v) { ComValue_SetUI8(v, 255); }},
      {"UI16", [](ComValue* v) { ComValue_SetUI16(v, 0x1234); }},
      {"UI32", [](ComValue* v) { ComValue_SetUI32(v, 0xDEADBEEF); }},
      {"UI64", [](ComValue* v) { ComValue_SetUI64(v, 0x0102030405060708ULL); }},
      {"I8", [](ComValue* v) { ComValue_SetI8(v, -2); }},
      {"I16", [](ComValue* v) { ComValue_SetI16(v, -300); }},
      {"I32", [](ComValue* v) { ComValue_SetI32(v, -70000); }},
      {"I64", [](ComValue* v) { ComValue_SetI64(v, -5000000000LL); }},
      {"BOOL", [](ComValue* v) { ComValue_SetBool(v, true); }},
      {"FLOAT", [](ComValue* v) { ComValue_SetFloat(v, 1.5f); }},
      {"DOUBLE", [](ComValue* v) { ComValue_SetDouble(v, -2.25); }},
      {"STRING", [](ComValue* v) { ComValue_SetString(v, "Central", 0); }},
      {"BUFFER", [](ComValue* v) { ComValue_SetBuffer(v, "\x01\x02\x03", 3); }},
      {"UUID", [](ComValue* v) { *v = Uuid(k_Network); }},
      {"E48ID", [](ComValue* v) { ComValue_SetE48ID(v, FromHex("010203040506").data()); }},
      {"MAC", [](ComValue* v) { ComValue_SetMAC(v, FromHex("020000000001").data()); }},
      {"IP", [](ComValue* v) { ComValue_SetIP(v, FromHex("0a000001").data()); }},  // no payload on the wire
  };
  // PacketCase::name is a bare pointer into these strings, so they have to outlive the vector that
  // is returned; a local list would leave the names dangling.
  static std::vector<std::string> names;
  names.reserve(typed.size());
  for (const auto& [type, set] : typed) {
    names.push_back(std::string("id_") + type);
    cases.push_back({names.back().c_str(),
                     [set](ComMessage& m) {
                       m.type = ComMessage_Type_Response;
                       set(&m.id);
                     },
                     {}});
  }
  return cases;
}

// Encodes a case the way a sender does: the header comes from m, the body from src, and
// wComNetwork_BuildMessage writes both into area. The bytes returned are as many as m_DataSize
// says were written.
Bytes Build(const PacketCase& c) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
  c.fill(m);
  ComMessage src;
  Bytes body = c.body;
  ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&src, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
  uint8_t area[wComNetwork_PacketMax];
  // Capacity first, then the bytes already in use: area starts empty, while src above is full from
  // the start. This comes after the fill so that the output goes to area whatever the fill did to
  // the message.
  ComMessage_SetBody(&m, area, sizeof area, 0);
  EXPECT_EQ(wComNetwork_BuildMessage(&m, &src), 0) << c.name;
  return Bytes(area, area + m.buffer.m_DataSize);
}

// A parsed packet: the header fields in the message, the body unread.
struct Parsed {
  // The buffer of m points into these bytes, so they have to live as long as m. A copy of a Parsed
  // would still point into the bytes of the first one.
  Bytes wire;
  ComMessage m;
  int result;
  explicit Parsed(Bytes bytes) : wire(std::move(bytes)) {
    ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
    ComMessage_SetBody(&m, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()));
    result = wComNetwork_ParseHeader(&m);
  }
  // The text holds type and value together, as in "UI16(7)", so one comparison catches a wrong
  // type as well as a wrong value.
  std::string Field(ComValue ComMessage::*f) const { return ComValue_ToString(&(m.*f)).c_str(); }
  // Parsing moves the read pointer past the header, so what is left unread is the body.
  Bytes Body() const { return Bytes(m.buffer.m_ReadPtr, m.buffer.m_ReadPtr + m.buffer.m_BytesLeft); }
};

}  // namespace

// Guards the table itself: the generator is run again and its whole output has to equal the stored
// header, so neither can change without the other.
TEST(GoldenWire, TableMatchesReference) {
  const std::string generated = Output("/usr/bin/python3 " + k_Reference + " golden");
  // Output gives "" when the command fails; this keeps a missing Python apart from a table that
  // really differs.
  ASSERT_FALSE(generated.empty()) << "the reference did not run";
  EXPECT_EQ(generated, ReadFileText(std::string(DORV_TEST_DATA) + "/GoldenWire.h"));
}

TEST(GoldenWire, EncoderWritesTheGoldenFrames) {
  const std::map<std::string, std::pair<uint8_t, Bytes>> cases = {
      {"keepalive", {wComLink_Code_KeepAlive, {}}},
      {"poll", {wComLink_Code_Poll, {}}},
      {"poll_ack", {wComLink_Code_PollAck, {}}},
      {"data_empty", {wComLink_Code_Data, {}}},
      {"data_hello", {wComLink_Code_Data, {'h', 'e', 'l', 'l', 'o'}}},
      {"data_500", {wComLink_Code_Data, Pattern(500)}},
  };
  for (const auto& [name, frame] : cases) {
    wComLink_TxSlot slot{};
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // 0. The payload is placed behind the room for the header, and wComLink_PrepareBuffer then
    // completes the frame around it.
    if (!frame.second.empty()) memcpy(slot.bytes + wComLink_HeaderSize, frame.second.data(), frame.second.size());
    slot.length = static_cast<uint32_t>(frame.second.size());
    ASSERT_EQ(wComLink_PrepareBuffer(&slot, frame.first), 0);
    // After the call slot.left counts the whole frame to be sent, whereas slot.length was the
    // payload alone.
    EXPECT_EQ(ToHex(slot.bytes, slot.left), ToHex(Golden(k_GoldenFrames, name))) << name;
    EXPECT_EQ(slot.pending, 1);
  }
  wComLink_TxSlot slot{};
  // One byte over the limit of 500. The slot must not become pending, or a half-made frame would
  // be sent.
  slot.length = 501;
  EXPECT_EQ(wComLink_PrepareBuffer(&slot, wComLink_Code_Data), -1);
  EXPECT_EQ(slot.pending, 0);
}

TEST(GoldenWire, DecoderAcceptsTheGoldenFramesAndRefuses501) {
  VirtualClock clock;
  MemoryPipe pipe;
  wComLink link;
  Link_Attach(&link, MemoryPipe::Ops(&pipe.a, false));
  Captured got;
  link.m_FuncOut.user = &got;
  link.m_FuncOut.received = Captured::Received;

  // All frames go in as one run of bytes with a single call, so the receiver has to find each
  // boundary from the lengths in the headers.
  Bytes stream;
  for (const GoldenCase& c : k_GoldenFrames) {
    const Bytes f = FromHex(c.hex);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const Bytes after = Golden(k_GoldenFrames, "data_hello");  // must survive the refused frame
  stream.insert(stream.end(), after.begin(), after.end());

  CaptureStdout out;
  wComLink_Receive(&link, stream.data(), static_cast<uint32_t>(stream.size()), clock.monotonic());
  const std::string log = out.Take();

  // Empty, hello, the 500 bytes, and the hello that follows the refused frame. Keep-alive, poll
  // and poll acknowledge hand nothing up.
  ASSERT_EQ(got.payloads.size(), 4u);
  EXPECT_TRUE(got.payloads[0].empty());
  EXPECT_EQ(got.payloads[1], (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(got.payloads[2], Pattern(500));
  EXPECT_EQ(got.payloads[3], (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(link.pollMode, 1);  // the poll frame
  EXPECT_EQ(link.pollAck, 1);   // the poll acknowledge
  // The same four data frames: the three control frames are not counted here, although they were
  // accepted.
  EXPECT_EQ(link.rxCount.frames, 4u);
  // The refused length counts one error; code bytes inside its payload, hunted
  // through afterwards, fail their header CRC and count more.
  EXPECT_GE(link.rxCount.errors, 1u);
  EXPECT_NE(log.find("Warning! wComLink RX exceeded _wComLink->m_MaxSize (500)! > 501\r\n"), std::string::npos);

  // A single datagram holds exactly one frame.
  uint8_t code = 0;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  const Bytes f500 = Golden(k_GoldenFrames, "data_500");
  // The third argument is the largest payload allowed. With 500 the 500-byte frame just passes,
  // and the 501-byte frame below is reported as too long.
  EXPECT_EQ(wComLink_ParseFrame(f500.data(), static_cast<uint32_t>(f500.size()), 500, &code, &payload, &length),
            wComLink_Parse_OK);
  EXPECT_EQ(length, 500u);
  const Bytes f501 = Golden(k_GoldenFrames, "data_501_refused");
  EXPECT_EQ(wComLink_ParseFrame(f501.data(), static_cast<uint32_t>(f501.size()), 500, &code, &payload, &length),
            wComLink_Parse_TooLong);
}

TEST(GoldenWire, EncoderWritesTheGoldenPackets) {
  for (const PacketCase& c : SenderCases()) {
    EXPECT_EQ(ToHex(Build(c)), ToHex(Golden(k_GoldenPackets, c.name))) << c.name;
  }
}

// Parses each golden packet and compares it with a message filled by the same function that the
// encoder test uses. It then encodes the parsed header again, which also covers the fields that
// are not compared one by one.
TEST(GoldenWire, DecoderReadsTheGoldenPacketsBackToTheSameMessage) {
  for (const PacketCase& c : SenderCases()) {
    Parsed p(Golden(k_GoldenPackets, c.name));
    ASSERT_EQ(p.result, 0) << c.name;
    ComMessage expected;
    ComMessage_Initialize(&expected, ComMessage_Type_NONE, 0);
    c.fill(expected);
    EXPECT_EQ(p.m.type, expected.type) << c.name;
    EXPECT_EQ(p.m.proto, expected.proto) << c.name;
    EXPECT_EQ(p.m.content, expected.content) << c.name;
    // The count on the wire is already one higher than the sender's. The cast wraps the sum as the
    // 8-bit field does: 255 + 1 is expected as 0.
    EXPECT_EQ(p.m.hops, static_cast<uint8_t>(expected.hops + 1)) << c.name;
    EXPECT_EQ(p.m.highSpeed, expected.highSpeed) << c.name;
    EXPECT_EQ(p.Body(), c.body) << c.name;
    // Writing the parsed header again gives the same bytes (hops aside).
    p.m.hops = expected.hops;
    // The fill copies the parsed header. Its hops were set back just before, because Build raises
    // them by one again; without that the second encoding would differ from the first.
    PacketCase again{c.name, [&](ComMessage& m) { ComMessage_Set(&m, &p.m); }, c.body};
    EXPECT_EQ(ToHex(Build(again)), ToHex(p.wire)) << c.name;
  }
  Parsed every(Golden(k_GoldenPackets, "every_field"));
  EXPECT_EQ(every.Field(&ComMessage::id), "UI16(7)");
  EXPECT_EQ(every.Field(&ComMessage::sequence), "UI64(42)");
  EXPECT_EQ(every.Field(&ComMessage::network), "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)");
  EXPECT_EQ(every.Field(&ComMessage::src), "UUID(50469327-0000-0000-0000-020000000001)");
  EXPECT_EQ(every.Field(&ComMessage::dst), "UUID(50469327-0102-0911-0007-a1b2c3d4e5f6)");
  EXPECT_EQ(every.Field(&ComMessage::function), "STRING(Services)");
  EXPECT_EQ(every.Field(&ComMessage::channel), "UI8(0)");
  EXPECT_EQ(every.Field(&ComMessage::method), "STRING(Discover)");
  Parsed segment(Golden(k_GoldenPackets, "segment_block"));
  EXPECT_EQ(ComValue_ToString(&segment.m.segment.id).c_str(), std::string("UI16(3)"));
  EXPECT_EQ(segment.m.segment.address, 1u);
  EXPECT_EQ(segment.m.segment.size, 1200u);
  Parsed crypto(Golden(k_GoldenPackets, "crypto_block"));
  EXPECT_EQ(crypto.m.cryptography.RSA_Signed, 1);
  EXPECT_EQ(crypto.m.cryptography.RSA_Encrypted, 0);
  EXPECT_EQ(crypto.m.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(crypto.m.cryptography.RSA_Validated, 0);
  Parsed cut(Golden(k_GoldenPackets, "string_cut"));
  EXPECT_EQ(cut.Field(&ComMessage::method), "STRING(" + std::string(127, 'm') + ")");
  Parsed ip(Golden(k_GoldenPackets, "id_IP"));
  // The case sets an address, but the type travels without one, so the reader ends up with zeros.
  EXPECT_EQ(ip.Field(&ComMessage::id), "IP(0.0.0.0)");
}

// Packets our own writer would not produce in this form but a receiver has to take. The body check
// shows where parsing stopped: one header byte read too many or too few would shift the 'x'.
TEST(GoldenWire, DecoderAcceptsOtherSendersPackets) {
  Parsed none(Golden(k_GoldenAccepted, "flagged_none"));
  ASSERT_EQ(none.result, 0);
  EXPECT_EQ(none.m.id.type, ComValue_Type_NONE);
  EXPECT_EQ(none.Body(), Bytes{'x'});
  Parsed bare(Golden(k_GoldenAccepted, "no_sequence"));
  ASSERT_EQ(bare.result, 0);
  // With no sequence in the packet and nothing else given, each value field has to read as NONE
  // and not keep some earlier content.
  for (auto f : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src, &ComMessage::dst,
                 &ComMessage::function, &ComMessage::channel, &ComMessage::method}) {
    EXPECT_EQ(bare.Field(f), "NONE()");
  }
  EXPECT_EQ(bare.Body(), Bytes{'x'});
  // A version number other than the one our writer uses is no reason to refuse a packet.
  EXPECT_EQ(Parsed(Golden(k_GoldenAccepted, "version_7")).result, 0);
  Parsed s128(Golden(k_GoldenAccepted, "string_128"));
  ASSERT_EQ(s128.result, 0);
  // The reader takes one character more than our writer sends: 128 here against the cut at 127 in
  // string_cut.
  EXPECT_EQ(s128.Field(&ComMessage::method), "STRING(" + std::string(128, 's') + ")");
  EXPECT_TRUE(s128.Body().empty());
}

// Drives the service through serviceState: a network that was just initialized asks for an id, and
// the two assign states send one, V1 with a string id and V2 with a UUID. The assign packets are
// then given to a fresh network on the other side.
TEST(GoldenWire, NetworkIdServicePackets) {
  VirtualClock clock;
  uint8_t area[wComNetwork_PacketMax];
  // Each call writes into the same area, but returns the packet as text, so a later call does not
  // disturb an earlier result. The 1 means that a message was there to send.
  auto next = [&](wComNetwork& net) {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
    ComMessage_SetBody(&out, area, sizeof area, 0);
    EXPECT_EQ(wComNetwork_NextMessage(&net, &out, clock.monotonic()), 1);
    return ToHex(area, out.buffer.m_DataSize);
  };
  CaptureStdout quiet;
  wComNetwork net;
  wComNetwork_Initialize(&net);
  EXPECT_EQ(next(net), ToHex(Golden(k_GoldenService, "netid_request")));

  ComID other;
  ASSERT_EQ(ComID_Parse("50469327-0102-0911-0007-a1b2c3d4e5f6", &other), 1);
  net.deviceId = other;
  net.networkId = Str("net-7");
  net.serviceState = wComNetwork_Service_AssignV1;
  EXPECT_EQ(next(net), ToHex(Golden(k_GoldenService, "netid_assign_v1")));
  net.networkId = Uuid(k_Network);
  net.serviceState = wComNetwork_Service_AssignV2;
  EXPECT_EQ(next(net), ToHex(Golden(k_GoldenService, "netid_assign_v2")));

  for (const char* name : {"netid_assign_v1", "netid_assign_v2"}) {
    wComNetwork peer;
    wComNetwork_Initialize(&peer);
    Bytes wire = Golden(k_GoldenService, name);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
    ComMessage_SetBody(&m, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()));
    // The peer takes the device id out of the packet and stays idle, so receiving an assignment
    // does not make it send one.
    EXPECT_EQ(wComNetwork_MessageReceived(&peer, &m, clock.monotonic()), 1) << name;
    EXPECT_EQ(ComID_Equals(&peer.deviceId, &other), 1) << name;
    EXPECT_EQ(peer.serviceState, wComNetwork_Service_Idle);
  }
  quiet.Take();
}

// Random headers from our writer, read by the reference decoder: every field
// it finds must be the one we meant to send.
TEST(GoldenWire, ReferenceDecodesRandomHeaders) {
  // The fixed seed gives the same 300 packets on each run, so a failure can be repeated. One more
  // or one fewer draw anywhere changes all the values after it.
  std::mt19937 rng(20240601);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Puts a random value of a random type into v and gives the text in which the reference is
  // expected to print it. NONE is among the types, so a field filled here can still be absent from
  // the packet.
  auto randomValue = [&](ComValue* v, std::string* expect) {
    const uint32_t type = pick(ComValue_Type_Count);
    uint8_t raw[16];
    // Sixteen bytes are enough for the longest of the raw types, the UUID; the shorter ones use
    // the front part.
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    switch (type) {
      case ComValue_Type_NONE: ComValue_Clear(v); break;
      case ComValue_Type_UI8: ComValue_SetUI8(v, raw[0]); break;
      case ComValue_Type_UI16: ComValue_SetUI16(v, static_cast<uint16_t>(rng())); break;
      case ComValue_Type_UI32: ComValue_SetUI32(v, static_cast<uint32_t>(rng())); break;
      case ComValue_Type_UI64: ComValue_SetUI64(v, (uint64_t{rng()} << 32) | rng()); break;
      case ComValue_Type_I8: ComValue_SetI8(v, static_cast<int8_t>(raw[0])); break;
      case ComValue_Type_I16: ComValue_SetI16(v, static_cast<int16_t>(rng())); break;
      case ComValue_Type_I32: ComValue_SetI32(v, static_cast<int32_t>(rng())); break;
      case ComValue_Type_I64: ComValue_SetI64(v, static_cast<int64_t>((uint64_t{rng()} << 32) | rng())); break;
      case ComValue_Type_BOOL: ComValue_SetBool(v, raw[0] & 1); break;
      case ComValue_Type_FLOAT:
        // Whole numbers divided by 8, from -1250 to 1249.875, are exact in binary, so both sides
        // start from the same value and rounding cannot make their texts differ.
        ComValue_SetFloat(v, static_cast<float>(static_cast<int>(rng() % 20000) - 10000) / 8.0f);
        break;
      case ComValue_Type_DOUBLE:
        // The same idea with sixteenths, from -62500 to 62499.9375.
        ComValue_SetDouble(v, static_cast<double>(static_cast<int>(rng() % 2000000) - 1000000) / 16.0);
        break;
      case ComValue_Type_STRING: {
        // At most 126 characters, below the cut at 127, so the whole string has to arrive. The
        // characters run from '!' to '~' and include no zero byte, which would end the string
        // early.
        std::string s(pick(127), ' ');
        for (auto& ch : s) ch = static_cast<char>('!' + pick(94));
        ComValue_SetString(v, s.c_str(), 0);
        break;
      }
      case ComValue_Type_BUFFER: {
        // From 0 to 129 bytes, so empty buffers and ones longer than any string sent here both
        // occur.
        Bytes b(pick(130));
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        ComValue_SetBuffer(v, b.data(), static_cast<uint32_t>(b.size()));
        break;
      }
      case ComValue_Type_UUID: ComValue_SetUUID(v, raw); break;
      case ComValue_Type_E48ID: ComValue_SetE48ID(v, raw); break;
      case ComValue_Type_MAC: ComValue_SetMAC(v, raw); break;
      // Only IP is left for this branch. Its expected text is fixed below, because the address in
      // raw is not sent.
      default: ComValue_SetIP(v, raw); break;
    }
    *expect = (type == ComValue_Type_IP) ? "IP(0.0.0.0)" : ComValue_ToString(v).c_str();
  };

  TempDir dir;
  std::string lines, expected;
  for (int i = 0; i < 300; i++) {
    ComMessage m;
    ComMessage_Initialize(&m, pick(14), 0);
    m.proto = pick(9);
    m.content = pick(3);
    m.hops = static_cast<uint8_t>(rng());
    m.highSpeed = static_cast<uint8_t>(pick(2));
    std::map<std::string, std::string> text;
    const std::pair<const char*, ComValue ComMessage::*> fields[] = {
        {"id", &ComMessage::id},           {"sequence", &ComMessage::sequence}, {"network", &ComMessage::network},
        {"src", &ComMessage::src},         {"dst", &ComMessage::dst},           {"function", &ComMessage::function},
        {"channel", &ComMessage::channel}, {"method", &ComMessage::method}};
    for (const auto& [name, f] : fields) {
      // One field in three is left out on purpose, so many combinations of present and absent
      // fields are tried.
      if (pick(3) == 0) {
        ComValue_Clear(&(m.*f));
        text[name] = "NONE()";
      } else {
        randomValue(&(m.*f), &text[name]);
      }
    }
    // What the reference prints when the packet has no segment block.
    std::string segment = "NONE(),0,0";
    if (pick(3) == 0) {
      std::string id;
      randomValue(&m.segment.id, &id);
      m.segment.address = static_cast<uint32_t>(rng());
      m.segment.size = static_cast<uint32_t>(rng());
      // The block is written only when the segment id has a type. If the draw gave NONE, address
      // and size are not sent, and the expected text stays at its zeros although both were set.
      if (m.segment.id.type != ComValue_Type_NONE) {
        segment = id + "," + std::to_string(m.segment.address) + "," + std::to_string(m.segment.size);
      }
    }
    // Three independent flags in one number: 5, for example, is signed and AES-encrypted without
    // RSA encryption. The same number is expected back as crypto=5.
    const uint32_t bits = pick(8);
    m.cryptography.RSA_Signed = bits & 1;
    m.cryptography.RSA_Encrypted = (bits >> 1) & 1;
    m.cryptography.AES_Encrypted = (bits >> 2) & 1;
    Bytes body(pick(40));
    for (auto& b : body) b = static_cast<uint8_t>(rng());

    ComMessage src;
    ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
    ComMessage_SetBody(&src, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);  // growable: headers of any size
    // Copies the header fields into the message that owns the growable buffer; the body comes from
    // src, as in Build.
    ComMessage_Set(&out, &m);
    ASSERT_EQ(wComNetwork_BuildMessage(&out, &src), 0);
    lines += ToHex(out.buffer.m_Buffer, out.buffer.m_DataSize) + "\n";
    // Frees the growable buffer; the messages over local arrays have nothing of their own to
    // release.
    ComMessage_Dispose(&out);

    char head[128];
    // This line has to match the reference's print format character by character. The hops are
    // given as they appear on the wire, one higher and wrapped to eight bits.
    snprintf(head, sizeof head, "type=%u proto=%u content=%u hops=%u highSpeed=%u", m.type, m.proto, m.content,
             (m.hops + 1) & 0xFF, m.highSpeed);
    std::string line = head;
    // Walks the fields array and not the map, since the map would give the names in alphabetical
    // order and not in the order the reference prints them.
    for (const auto& [name, f] : fields) line += std::string(" ") + name + "=" + text[name];
    line += " segment=" + segment + " crypto=" + std::to_string(bits) + " body=" + ToHex(body) + "\n";
    expected += line;
  }
  ASSERT_TRUE(WriteFileText(dir / "packets.hex", lines));
  // The / binds tighter than the +, so the folder and the file name are joined first and the path
  // is then added to the command.
  const std::string decoded = Output("/usr/bin/python3 " + k_Reference + " decode " + dir / "packets.hex");
  // One comparison for all 300 lines. A reference that fails to run gives "", which cannot equal
  // the expected text.
  EXPECT_EQ(decoded, expected);
}
