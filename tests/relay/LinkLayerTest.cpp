// The WebSocket link without a socket: the frame parser's states and limits,
// frames written in place and masked, control frames, the send ring and the
// handshake answer parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay/wLinkLayer.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// A frame as a server writes it: unmasked unless a key is given; the length
// in its shortest form unless wide forces the 64-bit form.
Bytes ServerFrame(uint8_t first, const Bytes& payload, const uint8_t* key = nullptr, bool wide = false) {
  Bytes f{first};
  const uint8_t maskBit = key ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125 && !wide) {
    // Lengths up to 125 fit beside the mask bit in the second byte, so a masked frame of 5 bytes
    // has 0x85 there.
    f.push_back(static_cast<uint8_t>(maskBit | n));
  } else if (n < 65536 && !wide) {
    // The value 126 in the seven length bits says that the real length follows in two bytes; 127
    // in the branch below says that it follows in eight.
    f.push_back(maskBit | 126);
    PutU16(f, static_cast<uint16_t>(n));
  } else {
    f.push_back(maskBit | 127);
    // The high byte goes first. For n = 300 the eight bytes are six zeros, then 0x01 and 0x2C.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
  }
  // The key is applied to a copy, so the caller can still compare the delivered message with its
  // own plain payload.
  Bytes p = payload;
  if (key) {
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] ^= key[i % 4];
  }
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// A length header claiming n bytes in the 64-bit form, without the payload.
Bytes WideHeader(uint64_t n) {
  // 0x82 is the final bit plus the binary opcode. The second byte has no mask bit, so no key
  // follows the length.
  Bytes f{0x82, 127};
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
  return f;
}

// One frame the client wrote, read by the test's own rules.
struct ClientFrame {
  uint8_t first = 0;
  bool masked = false;
  uint8_t key[4] = {};
  Bytes payload;    // unmasked
  size_t size = 0;  // bytes of the whole frame
};

// Returns with size 0 and an empty payload when the frame is not whole. A test that compares size
// or payload then fails instead of accepting part of a frame.
ClientFrame ReadClientFrame(const uint8_t* d, size_t n) {
  ClientFrame f;
  if (n < 2) return f;
  f.first = d[0];
  f.masked = (d[1] & 0x80) != 0;
  uint64_t len = d[1] & 0x7F;
  size_t at = 2;
  if (len == 126) {
    len = GetU16(d + 2);
    at = 4;
  } else if (len == 127) {
    len = 0;
    // Each step moves the bytes read so far up by eight bits, which undoes the high-byte-first
    // order of the wire.
    for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
    at = 10;
  }
  if (f.masked) {
    memcpy(f.key, d + at, 4);
    at += 4;
  }
  if (at + len > n) return f;
  f.payload.assign(d + at, d + at + len);
  // The key index starts at 0 with the first payload byte, not with the first byte of the frame.
  // An unmasked frame is XORed with 0 and stays as it was.
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.masked ? f.key[i % 4] : 0;
  f.size = at + len;
  return f;
}

// Runs the link with no socket behind it: input goes straight to the frame parser through Feed,
// and what the parser delivers lands in messages_ through the Collect callback. Output is read
// from the message records and the control buffer. Tests that feed several streams clear messages_
// between them, because the fixture does not.
class LinkLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wLinkLayer_Initialize(&link_, nullptr, 1, Collect, this);
    ASSERT_EQ(wLinkLayer_Reset(&link_), 0);
    // No handshake takes place in these tests, so the state it would lead to is set by hand.
    link_.state = wLinkLayer_State_Open;
  }
  void TearDown() override { wLinkLayer_Dispose(&link_); }

  // The link calls back with a plain pointer, so the fixture travels as the context given to
  // wLinkLayer_Initialize. The bytes are copied, which lets a test look at them after the feed has
  // returned.
  static void Collect(void* self, uint8_t* payload, uint32_t length) {
    static_cast<LinkLayerTest*>(self)->messages_.push_back(Bytes(payload, payload + length));
  }
  int Feed(const Bytes& b) { return wLinkLayer_FrameInput(&link_, b.data(), static_cast<uint32_t>(b.size())); }
  // Feeds in pieces of the given size, stopping at the first decided result.
  int FeedInPieces(const Bytes& b, size_t piece) {
    for (size_t at = 0; at < b.size(); at += piece) {
      // The last piece is whatever is left over, so the parser is not offered bytes past the end
      // of b.
      const uint32_t n = static_cast<uint32_t>(std::min(piece, b.size() - at));
      const int r = wLinkLayer_FrameInput(&link_, b.data() + at, n);
      // Opened, Failed or Broken ends the feed at once, and the remaining pieces are not offered.
      // A test that expects More therefore also proves that the whole stream was taken.
      if (r != wLinkLayer_Input_More) return r;
    }
    return wLinkLayer_Input_More;
  }

  VirtualClock clock_;
  wLinkLayer link_{};
  std::vector<Bytes> messages_;
};

// The pattern begins 1, 8, 15 and wraps at 256. As 7 is odd, no byte value repeats within 256
// positions, so a payload that is shifted or has lost a few bytes does not compare equal.
Bytes Filled(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST_F(LinkLayerTest, PayloadSizesOnEitherSideOfTheLengthForms) {
  const uint8_t key[4] = {0xA1, 0x52, 0x03, 0xF4};
  // 125 is the last length of the one-byte form and 126 the first of the 16-bit form. 10240 is the
  // largest payload accepted, since the limit test below shows 10241 being refused.
  for (size_t n : {0u, 1u, 125u, 126u, 127u, 9222u, 10240u}) {
    for (const uint8_t* k : {static_cast<const uint8_t*>(nullptr), key}) {
      messages_.clear();
      const Bytes payload = Filled(n);
      // Pieces of 127 bytes put the cuts inside larger payloads: the unmasked 10240-byte frame is
      // 10244 bytes, which makes 80 full pieces and one of 84.
      ASSERT_EQ(FeedInPieces(ServerFrame(0x82, payload, k), 127), wLinkLayer_Input_More) << n;
      // This holds for n = 0 too: an empty frame must still be delivered, as an empty message.
      ASSERT_EQ(messages_.size(), 1u) << n;
      EXPECT_EQ(messages_[0], payload) << n << (k ? " masked" : "");
    }
  }
}

TEST_F(LinkLayerTest, SixtyFourBitFormOfASmallLengthIsRead) {
  // 300 would fit the 16-bit form. The parser takes the longer form as well and does not insist on
  // the shortest one.
  ASSERT_EQ(Feed(ServerFrame(0x82, Filled(300), nullptr, true)), wLinkLayer_Input_More);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].size(), 300u);
}

// A frame longer than the limit cannot be held, and skipping it would follow
// a length the peer chose (up to 2^63): the stream is given up instead.
TEST_F(LinkLayerTest, LengthBeyondTheLimitBreaksTheStream) {
  struct Case {
    const char* name;
    Bytes header;
  };
  // The first case brings its payload along and the others are headers alone, so there the length
  // by itself must be enough for the refusal. The last two have the top bit set, which would turn
  // negative in a signed 64-bit type, and adding a header size to all ones would wrap round to a
  // small number.
  const Case cases[] = {
      {"10241_bytes", ServerFrame(0x82, Filled(10241))},
      {"65535_bytes_16_bit_form", Bytes{0x82, 126, 0xFF, 0xFF}},
      {"64_bit_65536", WideHeader(65536)},
      {"64_bit_2_to_63", WideHeader(uint64_t{1} << 63)},
      {"64_bit_all_ones", WideHeader(~uint64_t{0})},
  };
  for (const Case& c : cases) {
    // A broken parser stays broken until it is reset, so without this the second case would pass
    // only because of the first.
    ASSERT_EQ(wLinkLayer_Reset(&link_), 0);
    messages_.clear();
    EXPECT_EQ(Feed(c.header), wLinkLayer_Input_Broken) << c.name;
    EXPECT_EQ(link_.parser.state, wLinkLayer_Frame_Broken) << c.name;
    // Later bytes, a valid frame among them, do not revive the parser.
    EXPECT_EQ(Feed(ServerFrame(0x82, BytesOf("ok"))), wLinkLayer_Input_Broken) << c.name;
    EXPECT_TRUE(messages_.empty()) << c.name;
  }
  ASSERT_EQ(wLinkLayer_Reset(&link_), 0);
  EXPECT_EQ(Feed(ServerFrame(0x82, BytesOf("ok"))), wLinkLayer_Input_More) << "a reset parser reads again";
  EXPECT_EQ(messages_.size(), 1u);
}

// First bytes with reserved bits or without the final bit, and unknown
// opcodes, are passed over byte by byte until a frame start of the accepted form.
TEST_F(LinkLayerTest, UnacceptedFirstBytesAreSkipped) {
  // 0xC2, 0xA2 and 0x92 each carry one reserved bit, 0x02 and 0x01 lack the final bit, and 0x83
  // and 0x8B have opcodes that the WebSocket standard leaves undefined.
  const uint8_t firsts[] = {0xC2, 0xA2, 0x92, 0x02, 0x83, 0x8B, 0x01};
  for (uint8_t first : firsts) {
    messages_.clear();
    Bytes b{first};
    const Bytes good = ServerFrame(0x82, BytesOf("next"));
    // The good frame follows directly after the single bad byte. Were that byte taken for a frame
    // start, the 0x82 behind it would be read as a length and the good frame would be lost.
    b.insert(b.end(), good.begin(), good.end());
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    ASSERT_EQ(Feed(b), wLinkLayer_Input_More) << int(first);
    ASSERT_EQ(messages_.size(), 1u) << int(first);
    EXPECT_EQ(messages_[0], BytesOf("next"));
  }
}

TEST_F(LinkLayerTest, FragmentsAreNotReassembled) {
  CaptureStdout out;
  Bytes b = ServerFrame(0x02, BytesOf("first"));  // no final bit: not recognised
  // 0x80 is the final bit with opcode 0, a continuation. Its form is accepted, so it is read as a
  // frame, but its payload is dropped.
  const Bytes cont = ServerFrame(0x80, BytesOf("rest"));
  b.insert(b.end(), cont.begin(), cont.end());
  const Bytes whole = ServerFrame(0x81, BytesOf("text"));
  b.insert(b.end(), whole.begin(), whole.end());
  EXPECT_EQ(Feed(b), wLinkLayer_Input_More);
  const std::string log = out.Take();
  // One line for the continuation alone: the first fragment was skipped as stray bytes, not
  // discarded as a message.
  EXPECT_EQ(CountText(log, "Message discarded!\r\n"), 1u);
  // The skipped fragment's own bytes may hold frame starts; what matters is
  // that the continuation never reaches the layer above and the next frame does.
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back(), BytesOf("text"));
  for (const Bytes& m : messages_) EXPECT_NE(m, BytesOf("rest"));
}

TEST_F(LinkLayerTest, CloseFrameFailsAndStopsReading) {
  // The payload is the close code 1000, high byte first: 0x03E8.
  Bytes b = ServerFrame(0x88, Bytes{0x03, 0xE8});
  const Bytes after = ServerFrame(0x82, BytesOf("after"));
  b.insert(b.end(), after.begin(), after.end());
  // The close decides the result for the whole buffer, so the complete frame behind it in the same
  // read is not delivered.
  EXPECT_EQ(Feed(b), wLinkLayer_Input_Failed);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(link_.closed, 1);
}

TEST_F(LinkLayerTest, PingWaitsForItsPongAndPongsAreDropped) {
  // A pong asks for no answer, so it leaves no pong pending and does not reach the layer above.
  EXPECT_EQ(Feed(ServerFrame(0x8A, BytesOf("pong"))), wLinkLayer_Input_More);
  EXPECT_EQ(link_.pongPending, 0);
  EXPECT_EQ(Feed(ServerFrame(0x89, BytesOf("first"))), wLinkLayer_Input_More);
  EXPECT_EQ(Feed(ServerFrame(0x89, BytesOf("latest"))), wLinkLayer_Input_More);
  // Nothing is sent between the two pings, so there is one pending answer and the later payload
  // has replaced the earlier one. The reply owed is to the latest ping, not one for each.
  EXPECT_EQ(link_.pongPending, 1);
  EXPECT_EQ(Bytes(link_.pongPayload, link_.pongPayload + link_.pongLength), BytesOf("latest"));
  EXPECT_TRUE(messages_.empty());
}

// Header bytes one at a time, the payload in one piece: the state and the
// remaining counts live in the record between calls.
TEST_F(LinkLayerTest, FramesSplitAtEveryByteAndSeveralInOneRead) {
  const uint8_t key[4] = {1, 2, 3, 4};
  Bytes stream;
  for (size_t n : {3u, 200u, 0u, 126u}) {
    // Only the 3-byte frame is masked, as the other lengths are even. The three frames after it
    // would come out garbled if the parser carried the mask over from one frame to the next.
    const Bytes f = ServerFrame(0x82, Filled(n), n % 2 ? key : nullptr);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_EQ(FeedInPieces(stream, 1), wLinkLayer_Input_More);
  ASSERT_EQ(messages_.size(), 4u);
  // Index 2, not checked here, is the empty frame; it counts among the four messages.
  EXPECT_EQ(messages_[1], Filled(200));
  EXPECT_EQ(messages_[3], Filled(126));
  messages_.clear();
  // There is no reset in between, so this also needs the first pass to have ended exactly on a
  // frame boundary.
  ASSERT_EQ(Feed(stream), wLinkLayer_Input_More);
  EXPECT_EQ(messages_.size(), 4u);
}

// --- writing ------------------------------------------------------------------------

TEST_F(LinkLayerTest, FramesAreWrittenInPlaceAndMaskedWithAFreshKey) {
  struct Case {
    uint64_t length;
    uint32_t header;
  };
  // The header is two bytes, the longer length if there is one, and a four-byte key: 2 + 4 = 6, 2
  // + 2 + 4 = 8 and 2 + 8 + 4 = 14. The lengths lie on both sides of each change of form.
  const Case cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    wLinkLayer_Message* m = wLinkLayer_CreateMessage(&link_, c.length, wLinkLayer_Kind_Ordinary);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->headerReserve, c.header) << c.length;
    const Bytes payload = Filled(c.length);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (c.length) memcpy(m->cursor, payload.data(), c.length);
    // Remembered now because wLinkLayer_NextFrame moves the cursor back to the start of the
    // header.
    uint8_t* const payloadAt = m->cursor;
    m->ready = 1;
    // Each round releases its message, so the next one is created in slot 0 again. The search
    // begins at nextSlot and does not wrap, so it would miss slot 0 if nextSlot stayed where the
    // last round left it.
    link_.nextSlot = 0;
    ASSERT_EQ(wLinkLayer_NextFrame(&link_), m);
    EXPECT_EQ(m->sending, 1);
    EXPECT_EQ(m->cursor + c.header, payloadAt) << "no copy: the header sits in the reserve";
    // From here on length counts the header too: the empty payload gives 6 and the 126-byte one
    // 134.
    ASSERT_EQ(m->length, c.header + c.length);
    const ClientFrame f = ReadClientFrame(m->cursor, m->length);
    EXPECT_EQ(f.first, 0x82);
    EXPECT_TRUE(f.masked);
    // The reader's size comes from the length field, so equality means that the field is right and
    // no stray bytes follow the payload.
    EXPECT_EQ(f.size, m->length);
    EXPECT_EQ(f.payload, payload) << c.length;
    keys.push_back(std::string(reinterpret_cast<const char*>(f.key), 4));
    wLinkLayer_ReleaseMessage(&link_, m);
  }
  // std::unique finds only equal neighbours, so the keys are sorted first. It returns the old end
  // when nothing was removed, which means that no key occurs twice.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "each frame its own key";
}

TEST_F(LinkLayerTest, ShrunkPayloadUsesTheShorterHeaderInsideTheReserve) {
  // 200 bytes reserve a header of 8, but the 100 bytes kept below need only 6.
  wLinkLayer_Message* m = wLinkLayer_CreateMessage(&link_, 200, wLinkLayer_Kind_Ordinary);
  ASSERT_NE(m, nullptr);
  memset(m->cursor, 'z', 100);
  m->length = 100;
  m->ready = 1;
  ASSERT_EQ(wLinkLayer_NextFrame(&link_), m);
  // 100 + 6. The shorter header must end right where the payload begins and leave the two spare
  // bytes in front of the cursor, or the reader below would find other bytes than the 100 written.
  EXPECT_EQ(m->length, 106u);
  const ClientFrame f = ReadClientFrame(m->cursor, m->length);
  EXPECT_EQ(f.payload, Bytes(100, 'z'));
}

TEST_F(LinkLayerTest, ControlFramesAreMaskedAndCarryTheirPayload) {
  wLinkLayer_BuildControl(&link_, wLinkLayer_Op_Ping, nullptr, 0);
  ClientFrame f = ReadClientFrame(link_.control.bytes, link_.control.length);
  // With no payload the frame is two header bytes and the key, which is present even though there
  // is nothing to mask.
  EXPECT_EQ(link_.control.length, 6u);
  EXPECT_EQ(f.first, 0x89);
  EXPECT_TRUE(f.masked);
  const Bytes payload = Filled(125);
  // 125 bytes is the most a control frame may carry under the WebSocket standard. The pong is
  // built in the same buffer and overwrites the ping, so a control frame must be used before the
  // next one is built.
  wLinkLayer_BuildControl(&link_, wLinkLayer_Op_Pong, payload.data(), 125);
  f = ReadClientFrame(link_.control.bytes, link_.control.length);
  EXPECT_EQ(f.first, 0x8A);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.payload, payload);
}

// The search runs from nextSlot to the last slot and stops there, so a null result does not mean
// that the ring is empty. A caller learns that a message waits in a lower slot only by searching
// once more.
TEST_F(LinkLayerTest, RingSearchGoesToTheEndThenStartsOver) {
  wLinkLayer_Message* a = wLinkLayer_CreateMessage(&link_, 4, wLinkLayer_Kind_Ordinary);
  wLinkLayer_Message* b = wLinkLayer_CreateMessage(&link_, 4, wLinkLayer_Kind_Ordinary);
  a->ready = b->ready = 1;
  EXPECT_EQ(wLinkLayer_NextFrame(&link_), a);
  EXPECT_EQ(link_.nextSlot, 1);
  // The release frees slot 0, which lets the next create take it again and puts a new message
  // behind the search position.
  wLinkLayer_ReleaseMessage(&link_, a);
  a = wLinkLayer_CreateMessage(&link_, 4, wLinkLayer_Kind_Ordinary);  // slot 0 again
  a->ready = 1;
  // The search starts at slot 1 and finds b, although the new message in slot 0 is ready too. A
  // slot that is refilled at once therefore cannot hold back the ones after it.
  EXPECT_EQ(wLinkLayer_NextFrame(&link_), b) << "from the next slot on";
  wLinkLayer_ReleaseMessage(&link_, b);
  EXPECT_EQ(wLinkLayer_NextFrame(&link_), nullptr) << "no wrap within a search";
  // The failed search put the position back to 0, which is why the next call finds a.
  EXPECT_EQ(link_.nextSlot, 0);
  EXPECT_EQ(wLinkLayer_NextFrame(&link_), a);
}

TEST_F(LinkLayerTest, ControlPacketsFindTheLastThreeSlots) {
  for (int i = 0; i < wLinkLayer_OrdinarySlots; ++i) {
    ASSERT_NE(wLinkLayer_CreateMessage(&link_, 1, wLinkLayer_Kind_Ordinary), nullptr) << i;
  }
  // Three slots are still free at this point, but an ordinary message may not have them.
  EXPECT_EQ(wLinkLayer_CreateMessage(&link_, 1, wLinkLayer_Kind_Ordinary), nullptr);
  for (int i = 0; i < 3; ++i) {
    wLinkLayer_Message* m = wLinkLayer_CreateMessage(&link_, 1, wLinkLayer_Kind_Control);
    ASSERT_NE(m, nullptr);
    // The pointer difference is the slot index, so the control messages take the reserved slots in
    // rising order.
    EXPECT_EQ(m - link_.messages, wLinkLayer_OrdinarySlots + i);
  }
  EXPECT_EQ(wLinkLayer_CreateMessage(&link_, 1, wLinkLayer_Kind_Control), nullptr);
  EXPECT_EQ(wLinkLayer_CreateMessage(&link_, 1, 7), nullptr) << "unknown kind";
}

TEST(LinkMask, AnyOffsetAndLengthMatchesTheBytewiseRule) {
  const uint8_t key[4] = {0x11, 0x22, 0x44, 0x88};
  for (uint64_t offset = 0; offset < 5; ++offset) {
    // The lengths 7, 8 and 9 lie around one eight-byte word, and 33 is four words and one byte
    // over. An offset of 4 must give the same result as 0, because the key repeats every four
    // bytes.
    for (uint64_t n : {0u, 1u, 7u, 8u, 9u, 33u}) {
      Bytes b = Filled(n), expect = b;
      // The offset is the place of the first byte within the whole payload. With offset 3 the
      // first byte takes key[3] and the second key[0], so 0x01 becomes 0x01 ^ 0x88 = 0x89.
      for (uint64_t i = 0; i < n; ++i) expect[i] ^= key[(offset + i) % 4];
      wLinkLayer_Mask(b.data(), n, key, offset);
      EXPECT_EQ(b, expect) << offset << " " << n;
    }
  }
}

// --- handshake answer -------------------------------------------------------------

class HandshakeTest : public LinkLayerTest {
 protected:
  // Replaces the base set-up, which would force the link open. Building the request creates the
  // key, and the answer that fits this key is worked out from it for the tests to send.
  void SetUp() override {
    wLinkLayer_Initialize(&link_, nullptr, 1, Collect, this);
    ASSERT_EQ(wLinkLayer_Reset(&link_), 0);
    ASSERT_EQ(wLinkLayer_BuildRequest(&link_, "relay.example", 80), 0);
    // The accept value is the Base64 text of a 20-byte SHA-1 digest: 28 characters and the closing
    // zero.
    char accept[29];
    wLinkLayer_AcceptValue(link_.handshake->keyText, accept);
    accept_ = accept;
  }
  // Passes the text as if it had been read from the socket and hands back, if asked, how many
  // bytes the handshake consumed.
  int Answer(const std::string& text, uint32_t* used = nullptr) {
    uint32_t u = 0;
    const int r = wLinkLayer_HandshakeInput(&link_, reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size()), &u);
    if (used) *used = u;
    return r;
  }
  std::string accept_;
};

TEST_F(HandshakeTest, RequestCarriesAFreshKeyAndTheFixedLines) {
  const std::string request(link_.handshake->request, link_.handshake->requestLength);
  // A find result of 0 means that the request begins with this text, so the order of the lines is
  // checked too. The Host line has no port, as 80 is the default for HTTP.
  EXPECT_EQ(request.find("GET /Tessel HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Host: relay.example\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                         "Sec-WebSocket-Key: "),
            0u);
  // From the key header to the end: 19 for its name, colon and space, 24 for the key, 2 for the
  // line end, 25 for the version line and 4 for the two closing line ends.
  EXPECT_EQ(request.size() - request.find("Sec-WebSocket-Key: "), 19u + 24 + 2 + 25 + 4);
  EXPECT_EQ(request.substr(request.size() - 31), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string key = std::string(link_.handshake->keyText, 24);
  EXPECT_NE(request.find("Sec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
  // The key text is followed in the same buffer by the fixed GUID of the WebSocket standard. The
  // accept value is the hash of exactly this joined text, so the two must stay adjacent.
  EXPECT_EQ(std::string(link_.handshake->keyText + 24), "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  ASSERT_EQ(wLinkLayer_BuildRequest(&link_, "10.1.2.3", 8080), 0);
  const std::string again(link_.handshake->request, link_.handshake->requestLength);
  EXPECT_NE(again.find("Host: 10.1.2.3:8080\r\n"), std::string::npos);
  EXPECT_NE(std::string(link_.handshake->keyText, 24), key) << "a new key for every request";
}

TEST_F(HandshakeTest, AcceptedAnswerOpensAndHandsTheRestToTheFrames) {
  Bytes frame = ServerFrame(0x82, BytesOf("early"));
  std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept_ + "\r\n\r\n";
  // Taken before the frame is appended, so it marks the end of the blank line that closes the
  // answer.
  const size_t head = text.size();
  text.append(frame.begin(), frame.end());
  uint32_t used = 0;
  EXPECT_EQ(Answer(text, &used), wLinkLayer_Input_Opened);
  // The bytes of the early frame must not be counted as used, because the caller has to pass them
  // on to the frame parser.
  EXPECT_EQ(used, head);
  EXPECT_EQ(link_.state, wLinkLayer_State_Open);
  // The handshake record is gone once the link is open. The key and the request must not be read
  // through link_ after this point.
  EXPECT_EQ(link_.handshake, nullptr);
}

TEST_F(HandshakeTest, AnswersThatDoNotOpen) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  std::string changed = accept_;
  // Picks a letter other than the one already there, so the value differs for every key while its
  // length stays 28.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    bool keyFail;
  };
  // The key failure line is expected only where the accept header was recognised and its value is
  // wrong. The header is matched exactly, case and space included, so the last two cases count as
  // having no such header. The status_200 case has the right value and must still fail on its
  // status.
  const Case cases[] = {
      {"status_200", "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + accept_ + "\r\n\r\n", false},
      {"status_http10", "HTTP/1.0 101 Switching Protocols\r\n\r\n", false},
      {"short_status", "HTTP/\r\n", false},
      {"no_accept", ok + "Upgrade: websocket\r\n\r\n", false},
      {"one_character_differs", ok + "Sec-WebSocket-Accept: " + changed + "\r\n\r\n", true},
      {"shorter", ok + "Sec-WebSocket-Accept: " + accept_.substr(0, 27) + "\r\n\r\n", true},
      {"longer", ok + "Sec-WebSocket-Accept: " + accept_ + "x\r\n\r\n", true},
      {"name_case_differs", ok + "sec-websocket-accept: " + accept_ + "\r\n\r\n", false},
      {"no_space_after_colon", ok + "Sec-WebSocket-Accept:" + accept_ + "\r\n\r\n", false},
  };
  // This copies the record but not the request text: the pointer in saved still refers to the same
  // buffer.
  const wLinkLayer_Handshake saved = *link_.handshake;  // the same request for every case
  for (const Case& c : cases) {
    *link_.handshake = saved;
    // The buffer now belongs to saved alone. With the pointer cleared, neither a failing answer
    // nor the tear-down can free it a second time.
    link_.handshake->request = nullptr;
    // Every case has to start as a link that waits for its answer, whatever state the failure
    // before it left behind.
    link_.state = wLinkLayer_State_AwaitAnswer;
    CaptureStdout out;
    EXPECT_EQ(Answer(c.text), wLinkLayer_Input_Failed) << c.name;
    EXPECT_EQ(CountText(out.Take(), "Client handshake key fail!\r\n"), c.keyFail ? 1u : 0u) << c.name;
    EXPECT_NE(link_.state, wLinkLayer_State_Open) << c.name;
  }
  // The one release of the request buffer, after the last case has used the copy.
  free(saved.request);
}

TEST_F(HandshakeTest, AnswerInPiecesWithBareLineFeedsAndOverlongLines) {
  const std::string text = "HTTP/1.1 101 Switching Protocols\nX-Long: " + std::string(5000, 'x') +
                           "\nSec-WebSocket-Accept: " + accept_ + "\n\n";
  // The text is 5094 bytes: 39 pieces of 128 and a last one of 102, which holds the end of the
  // long line and the whole accept header. A parser that lost its place in the long line would
  // miss that header.
  for (size_t at = 0; at < text.size(); at += 128) {
    const int r = Answer(text.substr(at, 128));
    // Only the last piece brings the empty line, so an earlier decision would mean that the answer
    // was judged before it was complete.
    if (at + 128 < text.size())
      ASSERT_EQ(r, wLinkLayer_Input_More) << at;
    else
      EXPECT_EQ(r, wLinkLayer_Input_Opened);
  }
}

}  // namespace
