// The relay packet format: packets built in a send slot, byte for byte, and
// received packets of both versions and every identity kind, malformed ones
// dropped.
#include <gtest/gtest.h>

#include "tests/relay/RelayTestSupport.h"

namespace {

// Connects a packet layer to a link without a socket. Built packets are read straight from their
// send slot, before any frame header is written, and received ones enter through
// TesselLayer_MessageReceived without passing the frame parser.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wLinkLayer_Initialize(&link_, nullptr, 1, TesselLayer_MessageReceived, &layer_);
    TesselLayer_Initialize(&layer_, &link_, Keep, this);
  }
  void TearDown() override { wLinkLayer_Dispose(&link_); }
  // Copies the name, the method and the payload out while the message still exists; the four
  // vectors grow together, so one index refers to the same packet in each.
  static void Keep(TesselLayer* layer, TesselPacket* p) {
    auto* self = static_cast<PacketTest*>(layer->receiveContext);
    self->received_.push_back(*p);
    self->payloads_.push_back(Bytes(p->m_Payload, p->m_Payload + p->m_PayloadLength));
    self->networks_.emplace_back(reinterpret_cast<char*>(p->m_Network), p->m_NetworkLength);
    self->methods_.emplace_back(reinterpret_cast<char*>(p->m_Method), p->m_MethodLength);
    // The record points into the message, which lives only for this call.
    self->received_.back().m_Network = self->received_.back().m_Method = self->received_.back().m_Payload = nullptr;
  }
  // Takes its argument by value because the layer receives a writable pointer; the caller's bytes
  // stay as they were.
  void Receive(Bytes b) { TesselLayer_MessageReceived(&layer_, b.data(), static_cast<uint32_t>(b.size())); }

  wLinkLayer link_{};
  TesselLayer layer_{};
  std::vector<TesselPacket> received_;
  std::vector<Bytes> payloads_;
  std::vector<std::string> networks_;
  std::vector<std::string> methods_;
};

TEST_F(PacketTest, RegistrationRequestIs28BytesByteForByte) {
  TesselPacket p;
  // The last argument declares the payload length. It sets the size of the packet at creation, so
  // later additions can fill that space but not extend it.
  ASSERT_EQ(TesselLayer_CreatePacket(&layer_, &p, 1, 0, 2, 0, 0, 1, "", 0, 0, 0, 0, "RV_REQ", 6, 2), 0);
  const uint8_t vendor[2] = {0, 1};
  EXPECT_EQ(TesselLayer_AddBuffer(&p, vendor, 2), 2u);
  EXPECT_EQ(TesselLayer_AddBuffer(&p, vendor, 2), 0u) << "clipped at the declared length";
  ASSERT_EQ(p.m_Message->length, 28u);
  // The second byte holds protocol 2 in its high half and type 0 in its low half. The empty name
  // still has its length byte and closing zero. The method length 6 is at offset 16, and the
  // payload length, 0 and 2, comes right before the two payload bytes: 24 + 2 + 2 = 28.
  const Bytes expect = {2, 0x20, 0, 0,   1,   0,   1,   0,   0,   0, 0, 0, 0, 0,
                        0, 0,    6, 'R', 'V', '_', 'R', 'E', 'Q', 0, 0, 2, 0, 1};
  EXPECT_EQ(Bytes(p.m_Message->cursor, p.m_Message->cursor + 28), expect);
  EXPECT_EQ(p.m_Message->kind, wLinkLayer_Kind_Control);
}

TEST_F(PacketTest, EveryFieldLandsWhereTheReaderLooks) {
  TesselPacket p;
  // The two-byte values have different high and low bytes and the fields differ from one another,
  // so swapped bytes or exchanged fields cannot go unnoticed.
  ASSERT_EQ(TesselLayer_CreatePacket(&layer_, &p, 0xBEEF, 11, 5, 1, 0x0203, 0x44, "UUID(x)", 7, 97, 0x0102, 0xFFFE,
                                     "GetList", 7, 5),
            0);
  // Five bytes were declared, so five of the eight are taken, and the return value tells the
  // caller how many.
  EXPECT_EQ(TesselLayer_AddString(&p, "abcdefgh", 8), 5u);
  EXPECT_EQ(p.m_Message->kind, wLinkLayer_Kind_Ordinary);
  const WirePacket w = Decode(p.m_Message->cursor, p.m_Message->length);
  EXPECT_EQ(w.protocol, 5);
  EXPECT_EQ(w.type, 11);
  EXPECT_EQ(w.segment, 0x0203);
  EXPECT_EQ(w.tag, 0x44);
  EXPECT_EQ(w.id, 0xBEEF);
  EXPECT_EQ(w.encrypted, 1);
  EXPECT_EQ(w.network, "UUID(x)");
  EXPECT_EQ(w.channel, 97);
  EXPECT_EQ(w.source, 0x0102);
  EXPECT_EQ(w.destination, 0xFFFE);
  EXPECT_EQ(w.method, "GetList");
  EXPECT_EQ(w.payload, BytesOf("abcde"));
  // And the packet layer's own reader agrees.
  Bytes copy(p.m_Message->cursor, p.m_Message->cursor + p.m_Message->length);
  Receive(copy);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(methods_[0], "GetList");
  EXPECT_EQ(networks_[0], "UUID(x)");
  EXPECT_EQ(payloads_[0], BytesOf("abcde"));
  EXPECT_EQ(received_[0].m_SrcDevice, 0x0102);
}

TEST_F(PacketTest, HeaderThatCannotBeWrittenReleasesNothingAndTakesNoSlot) {
  TesselPacket p;
  const std::string longName(256, 'n');
  // The name length is stored in one byte, which ends at 255.
  EXPECT_EQ(TesselLayer_CreatePacket(&layer_, &p, 1, 4, 5, 0, 0, 0, longName.data(), 256, 0, 0, 0, "m", 1, 0), 2);
  // The type shares its byte with the protocol and has four bits, so 15 is the largest that can be
  // written.
  EXPECT_EQ(TesselLayer_CreatePacket(&layer_, &p, 1, 16, 5, 0, 0, 0, "", 0, 0, 0, 0, "m", 1, 0), 2);
  for (const wLinkLayer_Message& m : link_.messages) EXPECT_EQ(m.buffer, nullptr);
}

TEST_F(PacketTest, VersionOneHasItsNameLengthAtOffsetSeven) {
  Bytes b = Encode({.version = 1,
                    .protocol = 5,
                    .type = 4,
                    .tag = 3,
                    .id = 9,
                    .network = "net",
                    .channel = 12,
                    .method = "Announce",
                    .payload = {1, 2}});
  // Version 2 has the name length at offset 9, after the encryption and identity kind bytes;
  // version 1 has neither.
  ASSERT_EQ(b[7], 3);
  Receive(b);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].m_Version, 1);
  EXPECT_EQ(received_[0].m_Encrypted, 0);
  EXPECT_EQ(networks_[0], "net");
  EXPECT_EQ(methods_[0], "Announce");
  EXPECT_EQ(received_[0].m_ChannelID, 12);
  EXPECT_EQ(payloads_[0], (Bytes{1, 2}));
}

// A version-2 packet with an identity block: kind 1 two ids, kind 2 an id and a text.
Bytes WithIdentity(uint8_t kind, const std::string& text) {
  Bytes b = Encode({.protocol = 5, .type = 4, .network = "nw", .channel = 7, .method = "M", .payload = {9}});
  Bytes identity;
  if (kind == 1) identity.assign(32, 0xAB);
  if (kind == 2) {
    identity.assign(16, 0xCD);
    // The length byte leaves out the closing zero, so the block for "hello" is 16 + 1 + 5 + 1 = 23
    // bytes.
    identity.push_back(static_cast<uint8_t>(text.size()));
    identity.insert(identity.end(), text.begin(), text.end());
    identity.push_back(0);
  }
  // Byte 8 names the kind and the block starts right behind it, which moves the name length and
  // everything after it back by the size of the block.
  b[8] = kind;
  b.insert(b.begin() + 9, identity.begin(), identity.end());
  return b;
}

TEST_F(PacketTest, IdentityBlocksAreReadPast) {
  Bytes k2 = WithIdentity(2, "hello");
  ASSERT_EQ(k2[32], 2) << "name length at 9 + 16 + 1 + 5 + 1";
  Receive(k2);
  Receive(WithIdentity(1, ""));
  ASSERT_EQ(received_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(networks_[i], "nw");
    EXPECT_EQ(received_[i].m_ChannelID, 7);
    EXPECT_EQ(payloads_[i], Bytes{9});
  }
  EXPECT_EQ(received_[0].m_IdentityKind, 2);
}

TEST_F(PacketTest, MalformedPacketsAreDropped) {
  const Bytes good = Encode({.protocol = 5, .type = 4, .network = "nw", .method = "M", .payload = {1, 2, 3}});
  // Each changed copy differs from the good packet in one byte, so a drop can be traced to that
  // byte alone.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // The name starts at 10 and has two characters, so its zero is at 12. Channel, source and
  // destination take 13 to 17, the method length is at 18, the single letter at 19 and its zero at
  // 20.
  const size_t nameZero = 10 + 2, methodZero = 10 + 2 + 7 + 1;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes kind2Short = WithIdentity(2, "abc");
  // The text length follows the 16-byte id, at offset 25.
  kind2Short[9 + 16] = 200;  // the text runs past the end
  Bytes kind2NoZero = WithIdentity(2, "abc");
  // The three letters are at 26 to 28, so this overwrites the closing zero at 29.
  kind2NoZero[9 + 16 + 1 + 3] = 1;
  const Bytes kind1 = WithIdentity(1, "");
  const Case cases[] = {
      {"empty", {}},
      {"version_0", with(0, 0)},
      {"version_3", with(0, 3)},
      {"name_zero_byte", with(nameZero, 1)},
      {"method_zero_byte", with(methodZero, 1)},
      {"name_past_end", with(9, 250)},
      {"method_past_end", with(methodZero - 2, 250)},
      {"payload_longer_than_message", Bytes(good.begin(), good.end() - 1)},
      {"header_cut", Bytes(good.begin(), good.begin() + 8)},
      {"identity_text_past_end", kind2Short},
      {"identity_without_zero", kind2NoZero},
      {"identity_kind_1_cut", Bytes(kind1.begin(), kind1.begin() + 30)},
  };
  for (const Case& c : cases) Receive(c.bytes);
  EXPECT_TRUE(received_.empty());
  // Each bad packet is counted once, the empty one included, so none is passed over silently or
  // counted twice.
  EXPECT_EQ(layer_.dropped, std::size(cases));
  Bytes trailing = good;
  trailing.push_back(0xEE);
  Receive(trailing);
  ASSERT_EQ(received_.size(), 1u) << "bytes after the payload are ignored";
  EXPECT_EQ(payloads_[0], (Bytes{1, 2, 3}));
}

}  // namespace
