// Channels: opening, requests answered by themselves, segmented transfers in
// both roles with their limits and time-outs, and the channel cipher checked
// against openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "relay/Rijndael.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

// Drives one channel, number 97 on network "UUID(n)", from both ends. Tests inject packets as the
// peer would send them, then read what the stack put out through Sent, which also empties that
// record. Packets that reach the channel's owner land in got through the packetReceived callback.
// Transfers advance when Pass runs and their time-outs when Advance moves the clock, so the order
// of Inject, Advance, Pass and Sent matters. The ChannelCipher tests need no channel and call the
// encrypt and decrypt functions directly on byte buffers.
struct Delivered {
  uint8_t type;
  uint16_t id;
  uint8_t tag;
  Bytes payload;
};

class ChannelTest : public RelayStack {
 protected:
  void SetUp() override {
    RelayStack::SetUp();
    net = AddNetwork("UUID(n)");
    Register(net, 10);
    ch = Open(net, 97);
    // The callback below captures nothing, so that it can be stored as a plain function pointer.
    // It finds the fixture through userData, which must be set before a packet arrives.
    ch->userData = this;
    ch->packetReceived = [](wNetworkChannel* c, TesselPacket* p) {
      static_cast<ChannelTest*>(c->userData)
          ->got.push_back(
              {p->m_MessageType, p->m_PacketID, p->m_Tag, Bytes(p->m_Payload, p->m_Payload + p->m_PayloadLength)});
    };
  }
  // Builds a packet from peer 20 to the id 10 registered in SetUp. Types 12, 13 and 15 control a
  // transfer and carry the method "SEG". Type 14 carries data, so it keeps the packet's own
  // method, as does a last segment, which travels under the type of the whole packet.
  WirePacket Data(uint8_t type, uint16_t id, Bytes payload, uint16_t segment = 0, uint16_t source = 20) {
    return {.protocol = 5,
            .type = type,
            .segment = segment,
            .tag = 4,
            .id = id,
            .network = "UUID(n)",
            .channel = 97,
            .source = source,
            .destination = 10,
            .method = type >= 12 && type != 14 ? "SEG" : "M",
            .payload = payload};
  }
  // Six bytes: version, total length in four bytes, and the type the finished packet will have.
  // Requests carry version 2, while the answers to them start with 1.
  static Bytes SegRequest(uint32_t total, uint8_t type, uint8_t version = 2) {
    Bytes b{version};
    PutU32(b, total);
    b.push_back(type);
    return b;
  }
  // Lays out four bytes of offset, two of size, then the data. A claimed value of 0 or more
  // replaces the true size, so a test can build a segment that lies about its length; -1 means the
  // real size.
  static Bytes Segment(uint32_t offset, const Bytes& bytes, int claimed = -1) {
    Bytes b;
    PutU32(b, offset);
    PutU16(b, static_cast<uint16_t>(claimed < 0 ? bytes.size() : claimed));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
  }
  // An answer to a transfer of ours: an event's transfer has the peer 0 (its destination).
  WirePacket ToSender(uint8_t type, uint16_t id, Bytes payload) { return Data(type, id, payload, 0, 0); }
  // Sends a whole event of n plain bytes through the channel.
  int SendEvent(const Bytes& payload, uint32_t wait = 0) {
    TesselPacket p;
    // The size given here is the plain length. On a channel with a key the packet reserves more
    // than that for the cipher.
    EXPECT_EQ(wNetworkChannel_CreatePacket(ch, &p, "Big", 3, static_cast<uint32_t>(payload.size())), 0);
    TesselLayer_AddBuffer(&p, payload.data(), static_cast<uint32_t>(payload.size()));
    // A large payload is only queued here. Its segments go out in later passes, when p no longer
    // exists.
    return wNetworkChannel_SendPacket(ch, &p, wait);
  }

  wNetworkSubLayer* net = nullptr;
  wNetworkChannel* ch = nullptr;
  // Holds deliveries in order of arrival. A test that expects several separate ones clears it in
  // between.
  std::vector<Delivered> got;
};

// The period 251 does not divide the segment size 9216, so the second segment starts with 9216 %
// 251 = 180 instead of 0. Bytes taken from a wrong segment offset therefore show up in a
// comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

TEST_F(ChannelTest, ListenTwiceGivesTheSameChannelWithItsCallbacksCleared) {
  int opened = 0;
  // Gives Listen a callback to clear; packetReceived was already set by SetUp.
  ch->opened = [](wNetworkChannel*) {};
  EXPECT_EQ(wNetworkSubLayer_Listen(net, 97), ch);
  EXPECT_EQ(ch->packetReceived, nullptr);
  EXPECT_EQ(ch->opened, nullptr);
  EXPECT_EQ(ch->firstOpen, 1);
  // userData may point at a local counter now, because the callback that cast it to the fixture
  // was cleared by Listen.
  ch->userData = &opened;
  ch->opened = [](wNetworkChannel* c) { ++*static_cast<int*>(c->userData); };
  // The relay's answer to LISTEN is what fires opened, and firstOpen being 1 makes it count as a
  // first opening.
  Inject({.protocol = 4, .network = "UUID(n)", .channel = 97, .destination = 10, .method = "LISTEN", .payload = {0}});
  EXPECT_EQ(opened, 1) << "opened again, not reopened";
}

TEST_F(ChannelTest, ChannelDiscoveryAnswersWithTheServiceText) {
  // Copies 36 characters and the terminating zero.
  memcpy(ch->service, "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1", 37);
  // Each of these request types is answered with the type one above it: 5 with 6, 8 with 9 and 10
  // with 11.
  for (uint8_t type : {5, 8, 10}) {
    Inject({.protocol = 4,
            .type = type,
            .id = 3,
            .network = "UUID(n)",
            .channel = 97,
            .source = 20,
            .destination = 10,
            .method = "DISCOVER"});
    auto sent = SentNamed("DISCOVER");
    ASSERT_EQ(sent.size(), 1u) << int(type);
    EXPECT_EQ(sent[0].type, type + 1);
    // One length byte, 36 characters and a closing zero make 38. The length byte does not count
    // the zero.
    ASSERT_EQ(sent[0].payload.size(), 38u);
    EXPECT_EQ(sent[0].payload[0], 36);
    EXPECT_EQ(std::string(sent[0].payload.begin() + 1, sent[0].payload.end() - 1), ch->service);
    EXPECT_EQ(sent[0].payload.back(), 0);
  }
}

TEST_F(ChannelTest, TypeTwoRequestIsDeliveredAndAnsweredEmpty) {
  Inject(Data(2, 55, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 2);
  // The callback sends nothing, so this answer comes from the stack. It reuses the request's id
  // and tag and goes back to its source.
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 3);
  EXPECT_EQ(sent[0].id, 55);
  EXPECT_EQ(sent[0].tag, 4);
  EXPECT_EQ(sent[0].destination, 20);
  EXPECT_TRUE(sent[0].payload.empty());
}

TEST_F(ChannelTest, PacketWithTheWrongEncryptionFlagIsDropped) {
  WirePacket p = Data(10, 1, {1});
  // The channel has no key, so a packet marked encrypted does not match it and must not reach the
  // owner.
  p.encrypted = 1;
  Inject(p);
  EXPECT_TRUE(got.empty());
}

// 9222 is the largest plain payload that goes out whole. A full segment has the same size: 6 bytes
// of offset and size plus 9216 of data. One byte more starts the exchange of request (12), answer
// (13), segment (14, or the packet's type for the last) and acknowledgement (15).
TEST_F(ChannelTest, Whole9222PlainBytesAndSegmented9223) {
  ASSERT_EQ(SendEvent(Pattern(9222)), 0);
  auto sent = SentNamed("Big");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), 9222u);

  // Read before sending, because the transfer takes the counter's current value as its id.
  const uint16_t id = net->packetCounter;
  ASSERT_EQ(SendEvent(Pattern(9223)), 0);
  EXPECT_TRUE(Sent().empty()) << "nothing before the next pass";
  Pass();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 12);
  EXPECT_EQ(sent[0].method, "SEG");
  EXPECT_EQ(sent[0].id, id);
  EXPECT_EQ(sent[0].payload, SegRequest(9223, 4));
  // Version 1, result 0: the receiver accepts, and only then may data flow.
  Inject(ToSender(13, id, {1, 0}));
  Pass();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 14);
  // The segment field counts down and includes the current one: 9223 bytes need two segments, so
  // the first says 2 and the last says 1.
  EXPECT_EQ(sent[0].segment, 2);
  EXPECT_EQ(sent[0].method, "Big");
  const Bytes whole = Pattern(9223);
  EXPECT_EQ(sent[0].payload, Segment(0, Bytes(whole.begin(), whole.begin() + 9216)));
  Pass();
  EXPECT_TRUE(Sent().empty()) << "stop and wait";
  // The acknowledgement names the size received, high byte first: 0x2400 is 9216. The next one
  // says 7, which is 9223 - 9216.
  Inject(ToSender(15, id, {1, 0, 0x24, 0x00}));
  Pass();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 4) << "the last segment carries the packet type";
  EXPECT_EQ(sent[0].segment, 1);
  EXPECT_EQ(sent[0].payload, Segment(9216, Bytes(whole.begin() + 9216, whole.end())));
  Inject(ToSender(15, id, {1, 0, 0, 7}));
  Pass();
  Pass();
  EXPECT_TRUE(ch->segmentation->jobs.empty()) << "an event waits for no reply";
}

TEST_F(ChannelTest, LostAcknowledgementResendsTheSameSegmentTwiceThenGivesUp) {
  const uint16_t id = net->packetCounter;
  ASSERT_EQ(SendEvent(Pattern(20000)), 0);
  Pass();
  Sent();
  Inject(ToSender(13, id, {1, 0}));
  Pass();
  const auto first = Sent();
  ASSERT_EQ(first.size(), 1u);
  CaptureStdout out;
  // One send and two repeats, each followed by 10 seconds without an acknowledgement, so the
  // transfer is given up after 30 seconds. The check at 9 seconds guards against resending early.
  for (int i = 0; i < 2; ++i) {
    Advance(9000);
    Pass();
    EXPECT_TRUE(Sent().empty());
    Advance(1000);
    Pass();
    // A second pass leaves room for the time-out and the resend to happen in different passes. The
    // size check below still demands exactly one packet.
    Pass();
    auto again = Sent();
    ASSERT_EQ(again.size(), 1u) << i;
    EXPECT_EQ(again[0].payload, first[0].payload);
  }
  Advance(10000);
  Pass();
  Pass();
  const std::string log = out.Take();
  EXPECT_EQ(CountText(log, "Failed to send segment, trying again...\r\n"), 2u);
  EXPECT_EQ(CountText(log, "Failed to send segment, does not try again!\r\n"), 1u);
  EXPECT_TRUE(ch->segmentation->jobs.empty());
}

TEST_F(ChannelTest, SenderAnswersThatEndTheTransfer) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes payload;
    const char* log;
  };
  // The first answer has a known version and a non-zero result, which is logged. The second has
  // result 0 but version 2, so the version must be checked before the result counts.
  const Case cases[] = {
      {"answer_refused", 13, {1, 13}, "Failed to send segmented packet, receiver responded with: 13\r\n"},
      {"answer_version", 13, {2, 0}, "Received unknown segment response verison!\r\n"},
  };
  for (const Case& c : cases) {
    const uint16_t id = net->packetCounter;
    ASSERT_EQ(SendEvent(Pattern(10000)), 0);
    Pass();
    Sent();
    // Capturing starts before the answer goes in, so the message is caught whether Inject or Pass
    // prints it.
    CaptureStdout out;
    Inject(ToSender(c.type, id, c.payload));
    Pass();
    EXPECT_EQ(CountText(out.Take(), c.log), 1u) << c.name;
    EXPECT_TRUE(ch->segmentation->jobs.empty()) << c.name;
    EXPECT_TRUE(Sent().empty()) << c.name;
  }
  // Neither 999 nor 998 belongs to a transfer, so both answers are logged and change nothing. Only
  // the message for type 15 names the id.
  CaptureStdout out;
  Inject(ToSender(13, 999, {1, 0}));
  Inject(ToSender(15, 998, {1, 0, 0, 1}));
  const std::string log = out.Take();
  EXPECT_EQ(CountText(log, "Received unknown segment response ID!\r\n"), 1u);
  EXPECT_EQ(CountText(log, "Received unknown segment safe response ID (998)!\r\n"), 1u);
}

TEST_F(ChannelTest, SegmentedRequestWaitsForItsReply) {
  TesselPacket p;
  const Bytes payload = Pattern(10000);
  ASSERT_EQ(wNetworkChannel_CreatePacket(ch, &p, "Req", 3, 10000), 0);
  // The type is changed before sending, since it decides whether the job ends at the last
  // acknowledgement or goes on waiting for a reply.
  p.m_MessageType = TesselLayer_Type_Unicast;  // a request
  TesselLayer_AddBuffer(&p, payload.data(), 10000);
  // 0x103 is 259, and its low 8 bits leave 3, the seconds to wait for the reply.
  ASSERT_EQ(wNetworkChannel_SendPacket(ch, &p, 0x103), 0);
  ASSERT_EQ(ch->segmentation->jobs.size(), 1u);
  EXPECT_EQ(ch->segmentation->jobs[0]->responseWait, 3u) << "the low 8 bits";
  const uint16_t id = ch->segmentation->jobs[0]->packetId;
  Pass();
  Inject(ToSender(13, id, {1, 0}));
  Pass();
  Inject(ToSender(15, id, {1, 0, 0x24, 0}));
  Pass();
  // 0x0310 is 784, the rest of 10000 after a segment of 9216.
  Inject(ToSender(15, id, {1, 0, 0x03, 0x10}));
  Pass();
  Pass();
  ASSERT_EQ(ch->segmentation->jobs.size(), 1u);
  EXPECT_EQ(ch->segmentation->jobs[0]->state, wNetworkSegment_State_AwaitReply);
  // No reply arrives, so the job is dropped when its 3 seconds are over.
  Advance(3000);
  Pass();
  Pass();
  EXPECT_TRUE(ch->segmentation->jobs.empty());
}

// --- receiving ----------------------------------------------------------------------

TEST_F(ChannelTest, ReceivedTransferIsDeliveredOnceAfterItsLastAcknowledgement) {
  const Bytes whole = Pattern(20000);
  Inject(Data(12, 77, SegRequest(20000, 10)));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 13);
  EXPECT_EQ(sent[0].payload, (Bytes{1, 0}));
  EXPECT_EQ(sent[0].destination, 20);
  EXPECT_EQ(sent[0].id, 77);
  EXPECT_EQ(sent[0].tag, 4);
  // 20000 bytes arrive as 9216, 9216 and 1568. Rounding up the remaining length gives 3, 2 and 1
  // for the segment field, and the one with 1 carries type 10 to close the transfer.
  for (uint32_t offset = 0; offset < 20000; offset += 9216) {
    const uint32_t size = std::min<uint32_t>(9216, 20000 - offset);
    const uint16_t left = static_cast<uint16_t>((20000 - offset + 9215) / 9216);
    const Bytes part(whole.begin() + offset, whole.begin() + offset + size);
    // Nothing may go up before the last segment, so this is checked ahead of each injection.
    EXPECT_TRUE(got.empty());
    Inject(Data(left == 1 ? 10 : 14, 77, Segment(offset, part), left));
    if (offset == 0) Inject(Data(14, 77, Segment(offset, part), left));  // a resent segment lands again
    sent = Sent();
    // The repeated first segment may be acknowledged too, so more than one packet is allowed here
    // and the first is examined.
    ASSERT_FALSE(sent.empty());
    Bytes ack{1, 0};
    PutU16(ack, static_cast<uint16_t>(size));
    EXPECT_EQ(sent[0].type, 15);
    EXPECT_EQ(sent[0].payload, ack);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 10);
  EXPECT_EQ(got[0].id, 77);
  EXPECT_EQ(got[0].payload, whole);
  // Delivery does not remove the job at once; it is gone after the next pass.
  Pass();
  EXPECT_TRUE(ch->segmentation->jobs.empty());
}

TEST_F(ChannelTest, SegmentRequestsThatAreRefused) {
  struct Case {
    const char* name;
    Bytes request;
    uint8_t result;
  };
  // Results: 11 for the version, 12 for an empty total, 13 for one above the cap. The largest
  // 32-bit total makes sure that a length near overflow is also refused.
  const Case cases[] = {
      {"version_1", SegRequest(100, 4, 1), 11},
      {"empty_total", SegRequest(0, 4), 12},
      {"total_above_the_cap", SegRequest(wNetworkChannel_MaxTotal + 1, 4), 13},
      {"total_4_gib", SegRequest(0xFFFFFFFF, 4), 13},
  };
  for (const Case& c : cases) {
    // Id 5 can be used again in each round because a refusal leaves no job behind.
    Inject(Data(12, 5, c.request));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].payload, (Bytes{1, c.result})) << c.name;
    EXPECT_TRUE(ch->segmentation->jobs.empty()) << c.name;
  }
  // Three bytes cannot hold the six of a request, so it gets no answer at all, not even a refusal.
  Inject(Data(12, 5, {2, 0, 0}));
  EXPECT_TRUE(Sent().empty()) << "shorter than its layout";
  Inject(Data(12, 6, SegRequest(wNetworkChannel_MaxTotal, 4)));
  EXPECT_EQ(Sent()[0].payload, (Bytes{1, 0})) << "at the cap";
}

TEST_F(ChannelTest, TransfersPerChannelAreCapped) {
  // Each open transfer needs its own id to take up a place of its own.
  for (uint16_t id = 0; id < wNetworkChannel_MaxJobs; ++id) {
    Inject(Data(12, id, SegRequest(10000, 4)));
    ASSERT_EQ(Sent()[0].payload, (Bytes{1, 0})) << id;
  }
  Inject(Data(12, 500, SegRequest(10000, 4)));
  // A full channel refuses with 13, the same result as a total above the cap.
  EXPECT_EQ(Sent()[0].payload, (Bytes{1, 13}));
  Advance(10000);
  Pass();
  Pass();
  EXPECT_TRUE(ch->segmentation->jobs.empty()) << "receivers forget after 10 s";
  Inject(Data(12, 501, SegRequest(10000, 4)));
  EXPECT_EQ(Sent()[0].payload, (Bytes{1, 0}));
}

TEST_F(ChannelTest, SegmentsThatDoNotFitAreRefusedAndNeverDelivered) {
  struct Case {
    const char* name;
    WirePacket segment;
  };
  // Each case breaks one rule for a transfer of 10000 bytes. 9000 + 2000 ends at 11000. 0xFFFFFFF0
  // + 100 wraps to 84 in 32 bits, so comparing only that sum with the total would let it pass. The
  // last case stays inside the buffer but closes the transfer at byte 100.
  const Case cases[] = {
      {"offset_beyond_total", Data(14, 8, Segment(15000, Pattern(10)), 2)},
      {"end_beyond_total", Data(14, 8, Segment(9000, Pattern(2000)), 2)},
      {"offset_wraps", Data(14, 8, Segment(0xFFFFFFF0, Pattern(100)), 2)},
      {"size_claims_more_than_follows", Data(14, 8, Segment(0, Pattern(10), 500), 2)},
      {"last_ends_short_of_total", Data(4, 8, Segment(0, Pattern(100)), 1)},
  };
  for (const Case& c : cases) {
    Inject(Data(12, 8, SegRequest(10000, 4)));
    Sent();
    CaptureStdout out;
    Inject(c.segment);
    const std::string log = out.Take();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].type, 15) << c.name;
    // Result 2 takes the place of the usual 0, and no size follows it.
    EXPECT_EQ(sent[0].payload, (Bytes{1, 2})) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
    // A short last segment overruns nothing, so it is not held to this message.
    if (std::string(c.name) != "last_ends_short_of_total") {
      EXPECT_EQ(CountText(log, "Segment buffer overrun detected and avoided!\r\n"), 1u) << c.name;
    }
    // The pass removes the failed job, which lets the next case open id 8 again.
    Pass();
    EXPECT_TRUE(ch->segmentation->jobs.empty()) << c.name << ": the transfer ends";
  }
  Inject(Data(14, 9, Segment(0, Pattern(5)), 3));
  ASSERT_EQ(got.size(), 1u) << "a segment of no transfer goes up as it came";
}

// --- the cipher -----------------------------------------------------------------------

const uint8_t k_Key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// openssl's AES-128-CBC with PKCS #7 of the bytes in a file.
Bytes OpenSsl(const std::string& dir, const Bytes& in, const uint8_t* iv, bool decrypt) {
  const std::string inPath = dir + "/in", outPath = dir + "/out";
  WriteFileText(inPath, std::string(in.begin(), in.end()));
  // Giving the key and IV in hex makes openssl use them as they are, with no password or salt
  // header, so its output is bare ciphertext.
  const std::string cmd = "openssl enc -aes-128-cbc " + std::string(decrypt ? "-d " : "") + "-K " + HexOf(k_Key, 16) +
                          " -iv " + HexOf(iv, 16) + " -in " + inPath + " -out " + outPath;
  EXPECT_EQ(RunCommand(cmd), 0) << cmd;
  const std::string out = ReadFileText(outPath);
  return Bytes(out.begin(), out.end());
}

TEST(ChannelCipher, MatchesOpensslBothWays) {
  TempDir dir;
  for (uint32_t n : {1u, 15u, 16u, 17u, 100u, 9222u}) {
    const Bytes plain = Pattern(n);
    // The payload is 16 bytes of IV, one of checksum, then the ciphertext. Padding adds 1 to 16
    // bytes, so 15 plain bytes give 17 + 16 = 33 and 16 give 17 + 32 = 49. Encryption works in
    // place, so the buffer must have its final size beforehand.
    Bytes payload(17 + 16 * (n / 16 + 1));
    memcpy(payload.data(), plain.data(), n);
    ASSERT_EQ(wNetworkChannel_Encrypt(k_Key, payload.data(), n), static_cast<int>(payload.size())) << n;
    EXPECT_EQ(payload[16], wNetworkChannel_Checksum(plain.data(), n));
    const Bytes cipher(payload.begin() + 17, payload.end());
    // openssl is given the IV found at the front of the payload; with it the ciphertext must match
    // byte for byte.
    EXPECT_EQ(cipher, OpenSsl(dir.path(), plain, payload.data(), false)) << n;
    // And openssl's ciphertext under another IV decrypts here.
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xF0 + i);
    Bytes theirs(iv, iv + 16);
    theirs.push_back(wNetworkChannel_Checksum(plain.data(), n));
    const Bytes c2 = OpenSsl(dir.path(), plain, iv, false);
    theirs.insert(theirs.end(), c2.begin(), c2.end());
    ASSERT_EQ(wNetworkChannel_Decrypt(k_Key, theirs.data(), static_cast<uint32_t>(theirs.size())), static_cast<int>(n));
    EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + n), plain);
  }
}

TEST(ChannelCipher, IvIsFreshEachTime) {
  Bytes a(49), b(49);
  wNetworkChannel_Encrypt(k_Key, a.data(), 16);
  wNetworkChannel_Encrypt(k_Key, b.data(), 16);
  // Both plaintexts are the same 16 zero bytes, and the IVs must still differ.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
}

TEST(ChannelCipher, BadPayloadsAreRefused) {
  TempDir dir;
  Bytes good(17 + 32);
  wNetworkChannel_Encrypt(k_Key, good.data(), 20);
  struct Case {
    const char* name;
    Bytes payload;
    int result;
  };
  // The ciphertext stays intact, so decryption and padding succeed and only the comparison of
  // checksums can fail.
  Bytes badChecksum = good;
  badChecksum[16] ^= 1;
  Bytes badPadding = good;
  badPadding.back() ^= 0x40;  // the last block decrypts to other bytes
  uint8_t iv[16] = {};
  Bytes onlyPadding(iv, iv + 16);
  onlyPadding.push_back(0);
  const Bytes pad16 = OpenSsl(dir.path(), {}, iv, false);  // a whole block of padding
  onlyPadding.insert(onlyPadding.end(), pad16.begin(), pad16.end());
  // 17 bytes are a header with no ciphertext. The empty plaintext has valid padding but is still
  // refused, so a successful result is at least one byte long.
  const Case cases[] = {
      {"too_short", Bytes(17), wNetworkChannel_Decrypt_Bad},
      {"not_whole_blocks", Bytes(good.begin(), good.end() - 1), wNetworkChannel_Decrypt_Bad},
      {"bad_padding", badPadding, wNetworkChannel_Decrypt_Bad},
      {"empty_plaintext", onlyPadding, wNetworkChannel_Decrypt_Bad},
      {"checksum_differs", badChecksum, wNetworkChannel_Decrypt_Checksum},
  };
  for (const Case& c : cases) {
    // Decryption overwrites its input, so it works on a copy.
    Bytes p = c.payload;
    CaptureStdout out;
    EXPECT_EQ(wNetworkChannel_Decrypt(k_Key, p.data(), static_cast<uint32_t>(p.size())), c.result) << c.name;
    EXPECT_EQ(CountText(out.Take(), "Encryptionerror!\r\n"), c.result == wNetworkChannel_Decrypt_Bad ? 1u : 0u)
        << c.name;
  }
}

TEST_F(ChannelTest, EncryptedChannelSizesAndRoundTrip) {
  ASSERT_EQ(wNetworkChannel_SetKey(ch, k_Key), 0);
  struct Case {
    uint32_t plain;
    uint32_t declared;
    uint32_t sent;
  };
  // The declared length already includes IV, checksum and padding: 100 gives 17 + 112 = 129. An
  // empty payload stays empty, though the packet is still marked encrypted.
  for (const Case& c : {Case{16, 49, 49}, Case{15, 33, 33}, Case{0, 0, 0}, Case{100, 129, 129}}) {
    TesselPacket p;
    ASSERT_EQ(wNetworkChannel_CreatePacket(ch, &p, "E", 1, c.plain), 0);
    EXPECT_EQ(p.m_PayloadLength, c.declared) << c.plain;
    EXPECT_EQ(p.m_Encrypted, 1);
    const Bytes plain = Pattern(c.plain);
    TesselLayer_AddBuffer(&p, plain.data(), c.plain);
    ASSERT_EQ(wNetworkChannel_SendPacket(ch, &p, 0), 0);
    auto sent = SentNamed("E");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].payload.size(), c.sent) << c.plain;
    if (c.plain == 0) continue;
    // Back in as a relay would deliver it: decrypted for the owner.
    got.clear();
    WirePacket in = Data(4, 1, sent[0].payload);
    in.encrypted = 1;
    Inject(in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, plain);
  }
  TesselPacket p;
  // Four plain bytes reserve 33, so adding 8 fits the buffer. The send is what compares them with
  // the declared 4 and fails.
  ASSERT_EQ(wNetworkChannel_CreatePacket(ch, &p, "E", 1, 4), 0);
  EXPECT_EQ(TesselLayer_AddBuffer(&p, "12345678", 8), 8u) << "room for the cipher's overhead";
  EXPECT_EQ(wNetworkChannel_SendPacket(ch, &p, 0), -3) << "more than the plain length";
  EXPECT_TRUE(SentNamed("E").empty());
}

TEST_F(ChannelTest, EncryptedSegmentedTransferRoundTrip) {
  ASSERT_EQ(wNetworkChannel_SetKey(ch, k_Key), 0);
  const Bytes whole = Pattern(12000);
  ASSERT_EQ(SendEvent(whole), 0);
  Pass();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The request is encrypted as well: 6 plain bytes become 17 + 16 = 33.
  EXPECT_EQ(sent[0].payload.size(), 33u);
  Bytes request = sent[0].payload;
  ASSERT_EQ(wNetworkChannel_Decrypt(k_Key, request.data(), 33), 6);
  // The announced total is the plain length, 12000, without the cipher's overhead.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 6), SegRequest(12000, 4));
}

}  // namespace
