#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "GoldenWire.h"
#include "MessagingTestSupport.h"
#include "messaging/crc16.h"
#include "support/TestSupport.h"

namespace {

// The layer above a link: hands out queued packets, keeps what arrives.
struct Upper {
  std::deque<Bytes> outgoing;
  std::vector<Bytes> received;
  static int Next(void* u, ComMessage* m, uint64_t) {
    auto* self = static_cast<Upper*>(u);
    if (self->outgoing.empty()) return 0;
    const Bytes& p = self->outgoing.front();
    if (!p.empty() && Buffer_AddBuffer(&m->buffer, p.data(), static_cast<uint32_t>(p.size())) != 0) return -1;
    self->outgoing.pop_front();
    return 1;
  }
  static int Received(void* u, ComMessage* m, uint64_t) {
    static_cast<Upper*>(u)->received.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    return 1;
  }
  void Attach(wComLink* link) { link->m_FuncOut = {nullptr, this, Next, Received, nullptr}; }
};

Bytes Frame(uint8_t code, const Bytes& payload = {}) {
  wComLink_TxSlot slot{};
  if (!payload.empty()) memcpy(slot.bytes + wComLink_HeaderSize, payload.data(), payload.size());
  slot.length = static_cast<uint32_t>(payload.size());
  wComLink_PrepareBuffer(&slot, code);
  return Bytes(slot.bytes, slot.bytes + slot.left);
}

Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

void Put(std::deque<uint8_t>& q, const Bytes& b) { q.insert(q.end(), b.begin(), b.end()); }

// The frames in a stream our link wrote (no garbage expected): code and payload.
std::vector<std::pair<uint8_t, Bytes>> Frames(const std::deque<uint8_t>& q) {
  Bytes s(q.begin(), q.end());
  std::vector<std::pair<uint8_t, Bytes>> out;
  size_t i = 0;
  while (i + wComLink_HeaderSize <= s.size()) {
    const uint32_t l = (uint32_t{s[i + 1]} << 8) | s[i + 2];
    const size_t size = l == 0 ? 5 : l + 7;
    if (i + size > s.size()) break;
    uint8_t code = 0;
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(wComLink_ParseFrame(s.data() + i, static_cast<uint32_t>(size), 500, &code, &p, &n), wComLink_Parse_OK)
        << "at " << i;
    out.emplace_back(code, Bytes(p, p + n));
    i += size;
  }
  EXPECT_EQ(i, s.size()) << "trailing bytes";
  return out;
}

std::vector<uint8_t> Codes(const std::deque<uint8_t>& q) {
  std::vector<uint8_t> codes;
  for (const auto& f : Frames(q)) codes.push_back(f.first);
  return codes;
}

// One link over side A of a memory pipe, with a fault shim between, on virtual time.
struct LinkFixture : ::testing::Test {
  VirtualClock clock;
  MemoryPipe pipe;
  FaultShim shim;
  wComLink link{};
  Upper upper;
  CaptureStdout* quiet = nullptr;

  void Start(bool withOpen) {
    shim.inner = MemoryPipe::Ops(&pipe.a, withOpen);
    shim.clock = &nowRef;
    ChannelOps ops = shim.Ops();
    if (!withOpen) {
      ops.open = nullptr;
      ops.close = nullptr;
    }
    nowRef = clock.monotonic();
    Link_Attach(&link, ops);
    upper.Attach(&link);
  }
  uint64_t nowRef = 0;
  uint64_t Now() const { return clock.monotonic(); }
  void Pass() {
    nowRef = clock.monotonic();
    wComLink_Work(&link, nowRef);
  }
  // Passes every step ms for ms.
  void Run(uint64_t ms, uint64_t step = 10) {
    for (uint64_t t = 0; t < ms; t += step) {
      Pass();
      clock.Advance(step);
    }
  }
  std::deque<uint8_t>& Sent() { return pipe.toB; }
  std::deque<uint8_t>& Incoming() { return pipe.toA; }
};

}  // namespace

TEST_F(LinkFixture, KeepAliveEverySecondPostponedByData) {
  Start(false);
  EXPECT_EQ(link.connected, 1);
  Pass();  // first pass: keep-alive
  EXPECT_EQ(Codes(Sent()), (std::vector<uint8_t>{wComLink_Code_KeepAlive}));
  clock.Advance(999);
  Pass();
  EXPECT_EQ(Sent().size(), 5u);
  clock.Advance(1);
  Pass();
  EXPECT_EQ(Codes(Sent()), (std::vector<uint8_t>{0xAA, 0xAA}));

  clock.Advance(500);
  upper.outgoing.push_back({1, 2, 3});
  Pass();  // data at +500 postpones the next keep-alive to +1500
  clock.Advance(999);
  Pass();
  clock.Advance(1);
  Pass();
  auto frames = Frames(Sent());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].first, wComLink_Code_Data);
  EXPECT_EQ(frames[2].second, (Bytes{1, 2, 3}));
  EXPECT_EQ(frames[3].first, wComLink_Code_KeepAlive);
}

TEST_F(LinkFixture, FramesSplitIntoSingleBytesAndSeveralInOneRead) {
  Start(false);
  shim.readMax = 1;
  const Bytes p1 = Payload(500, 1), p2 = Payload(1, 2), p3 = Payload(37, 3);
  Put(Incoming(), Frame(0xFF, p1));
  Put(Incoming(), Frame(0xAA));
  Put(Incoming(), Frame(0xFF, p2));
  Put(Incoming(), Frame(0xFF, p3));
  for (int i = 0; i < 600; i++) Pass();
  ASSERT_EQ(upper.received.size(), 3u);
  EXPECT_EQ(upper.received[0], p1);
  EXPECT_EQ(upper.received[1], p2);
  EXPECT_EQ(upper.received[2], p3);

  shim.readMax = 0;
  upper.received.clear();
  for (int i = 0; i < 10; i++) Put(Incoming(), Frame(0xFF, Payload(40, static_cast<uint8_t>(i))));
  Pass();  // 470 bytes: one read
  EXPECT_EQ(upper.received.size(), 10u);
  EXPECT_EQ(link.rxCount.errors, 0u);
}

TEST_F(LinkFixture, GarbageBetweenFramesIsSkipped) {
  Start(false);
  const Bytes p = Payload(20, 9);
  struct Case {
    const char* name;
    Bytes garbage;
    bool countsError;
  };
  const Case cases[] = {
      {"plain bytes", {0x00, 0x11, 0x7F, 0xFE, 0xA9}, false},
      {"stray keep-alive code", {0xAA}, true},
      {"stray data code", {0xFF}, true},
      {"stray code and length", {0xFF, 0x01, 0xF4}, true},
      {"four stray bytes", {0xAB, 0x00, 0x00, 0xAC}, true},
      {"half a header twice", {0xFF, 0x00, 0xFF, 0x00, 0x05}, true},
  };
  for (const Case& c : cases) {
    upper.received.clear();
    link.rxCount.errors = 0;
    Put(Incoming(), c.garbage);
    Put(Incoming(), Frame(0xFF, p));
    Put(Incoming(), Frame(0xFF, p));
    Pass();
    EXPECT_EQ(upper.received.size(), 2u) << c.name;
    if (c.countsError) {
      EXPECT_GE(link.rxCount.errors, 1u) << c.name;
    } else {
      EXPECT_EQ(link.rxCount.errors, 0u) << c.name;
    }
  }
}

TEST_F(LinkFixture, FlippedBitsLoseOnlyTheirFrame) {
  Start(false);
  const Bytes p = Payload(30, 4);
  for (size_t at : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{20}, size_t{35}, size_t{36}}) {
    upper.received.clear();
    link.rxCount.errors = 0;
    Bytes bad = Frame(0xFF, p);
    bad[at] ^= 0x10;
    Put(Incoming(), bad);
    Put(Incoming(), Frame(0xFF, p));
    Pass();
    ASSERT_EQ(upper.received.size(), 1u) << "flip at " << at;
    EXPECT_EQ(upper.received[0], p);
    EXPECT_GE(link.rxCount.errors, 1u) << "flip at " << at;
  }
}

TEST_F(LinkFixture, LengthsOverTheLimitAreRefused) {
  Start(false);
  link.m_MaxSize = 100;
  CaptureStdout out;
  Put(Incoming(), Frame(0xFF, Payload(101, 1)));
  Put(Incoming(), Frame(0xFF, Payload(100, 2)));
  Pass();
  EXPECT_NE(out.Take().find("Warning! wComLink RX exceeded _wComLink->m_MaxSize (100)! > 101\r\n"), std::string::npos);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], Payload(100, 2));
  // A limit above what the slots hold cannot let a longer frame in.
  link.m_MaxSize = 5000;
  upper.received.clear();
  Bytes header = {0xFF, 0x01, 0xF5};  // 501
  const uint16_t crc = crc16_X25(header.data(), 3);
  header.push_back(static_cast<uint8_t>(crc >> 8));
  header.push_back(static_cast<uint8_t>(crc));
  Put(Incoming(), header);
  Put(Incoming(), Bytes(600, 0x55));
  CaptureStdout out2;
  Pass();
  Pass();
  EXPECT_NE(out2.Take().find("(500)! > 501"), std::string::npos);
  EXPECT_TRUE(upper.received.empty());
}

TEST_F(LinkFixture, PartialWritesAndWritesOfNothing) {
  Start(false);
  shim.writeMax = 7;
  shim.writeZeroes = 3;
  const Bytes p = Payload(500, 5);
  Pass();  // keep-alive first: refused three times, then 5 bytes
  for (int i = 0; i < 4; i++) Pass();
  EXPECT_EQ(Sent().size(), 5u);
  upper.outgoing.push_back(p);
  int passes = 0;
  while (link.tx.pending || !upper.outgoing.empty()) {
    Pass();
    if (++passes > 200) break;
  }
  EXPECT_EQ(passes, 73);  // 507 bytes, 7 per pass
  auto frames = Frames(Sent());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].second, p);
  // The same stream, read by the reference deframer.
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir / "stream.hex", ToHex(Bytes(Sent().begin(), Sent().end()))));
  std::string decoded;
  ASSERT_EQ(
      RunCommand("/usr/bin/python3 " + std::string(DORV_TEST_DATA) + "/wire_reference.py deframe " + dir / "stream.hex",
                 &decoded),
      0);
  EXPECT_EQ(decoded, "aa \nff " + ToHex(p) + "\n");
}

TEST_F(LinkFixture, SilenceClosesAndReopens) {
  Start(true);
  EXPECT_EQ(link.connected, 0);
  Pass();
  EXPECT_EQ(shim.opens, 1);
  EXPECT_EQ(link.connected, 1);
  Run(5990);
  EXPECT_EQ(shim.opens, 1);
  Run(20);
  EXPECT_EQ(shim.opens, 2);
  EXPECT_EQ(shim.closes, 1);
  // Frames keep it open.
  for (int s = 0; s < 20; s++) {
    Put(Incoming(), Frame(0xAA));
    Run(1000);
  }
  EXPECT_EQ(shim.opens, 2);
}

TEST_F(LinkFixture, OpenStillConnectingAndFailing) {
  Start(true);
  pipe.a.openResult = 2;
  Pass();
  Pass();
  EXPECT_EQ(shim.opens, 2);  // asked again on the next pass
  EXPECT_EQ(link.connected, 0);
  pipe.a.openResult = 3;
  Pass();
  EXPECT_EQ(shim.opens, 3);
  EXPECT_EQ(shim.closes, 1);
  Run(5990);
  EXPECT_EQ(shim.opens, 3);  // the next attempt after 6000 ms
  pipe.a.openResult = 0;
  Run(20);
  EXPECT_EQ(shim.opens, 4);
  EXPECT_EQ(link.connected, 1);
  Run(10);
  EXPECT_EQ(Codes(Sent()), (std::vector<uint8_t>{0xAA}));
}

// A reopened connection starts clean: half a frame from the old connection is
// neither completed with the new one's bytes nor written on further.
TEST_F(LinkFixture, ReopenRestartsReceiveMachineAndPendingFrame) {
  Start(true);
  Pass();
  Sent().clear();
  // Half a frame arrives, then the peer falls silent.
  const Bytes old = Frame(0xFF, Payload(200, 1));
  Put(Incoming(), Bytes(old.begin(), old.begin() + 100));
  Pass();
  // Our own frame is half written when the line stalls for good.
  shim.writeMax = 100;
  upper.outgoing.push_back(Payload(300, 2));
  clock.Advance(10);
  Pass();  // the keep-alive-free data frame: 100 of 307 bytes
  ASSERT_EQ(link.tx.pending, 1);
  shim.stallUntil = Now() + 7000;
  Run(6100);
  EXPECT_EQ(shim.opens, 2);

  // The new connection: a fresh frame from the peer, and a peer that sees only new bytes.
  pipe.toA.clear();
  pipe.toB.clear();
  shim.stallUntil = 0;
  shim.writeMax = 0;
  const Bytes fresh = Payload(50, 3);
  Put(Incoming(), Frame(0xFF, fresh));
  Run(30);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], fresh);
  auto frames = Frames(Sent());
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, wComLink_Code_Data);
  EXPECT_EQ(frames[0].second, Payload(300, 2));
}

TEST_F(LinkFixture, ReceiveOffKeepsTheLineWhileWritesSucceed) {
  Start(true);
  Pass();
  link.rx.enabled = 0;
  Put(Incoming(), Frame(0xFF, {1}));
  Run(20000);
  EXPECT_EQ(shim.opens, 1);  // keep-alives written every second keep it up
  EXPECT_TRUE(upper.received.empty());
  EXPECT_EQ(Incoming().size(), 8u);  // nothing read
  shim.stallUntil = Now() + 7000;
  Run(6100);
  EXPECT_EQ(shim.opens, 2);
}

TEST_F(LinkFixture, TransmitOffStillReceives) {
  Start(false);
  link.tx.enabled = 0;
  upper.outgoing.push_back({9});
  Put(Incoming(), Frame(0xFF, {1}));
  Run(3000);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(upper.received.size(), 1u);
}

TEST_F(LinkFixture, BothSidesOffCloseTheChannel) {
  Start(true);
  Pass();
  link.rx.enabled = 0;
  link.tx.enabled = 0;
  Pass();
  EXPECT_EQ(link.connected, 0);
  EXPECT_EQ(shim.closes, 1);
  Run(10000);
  EXPECT_EQ(shim.opens, 1);
  link.rx.enabled = 1;
  link.tx.enabled = 1;
  Pass();
  EXPECT_EQ(shim.opens, 2);
  EXPECT_EQ(link.connected, 1);
}

TEST_F(LinkFixture, CountersAreKeptPerSecond) {
  Start(false);
  Pass();
  Put(Incoming(), Frame(0xFF, {1}));
  Put(Incoming(), Frame(0xFF, {2}));
  Put(Incoming(), {0xAA, 0, 0, 0, 0});  // a header CRC error
  Pass();
  EXPECT_EQ(link.rxCount.frames, 2u);
  EXPECT_EQ(link.rxCount.errors, 1u);
  EXPECT_EQ(link.txCount.frames, 1u);
  clock.Advance(1000);
  Pass();
  EXPECT_EQ(link.rxCountLast.frames, 2u);
  EXPECT_EQ(link.rxCountLast.errors, 1u);
  EXPECT_EQ(link.rxCountLast.bytes, 21u);
  EXPECT_EQ(link.txCountLast.frames, 1u);
  EXPECT_EQ(link.txCountLast.bytes, 5u);
  EXPECT_EQ(link.rxCount.frames, 0u);
}

TEST_F(LinkFixture, GetMaxSizeTakesTheLimitFromBelow) {
  Start(false);
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 500);
  link.m_MaxSize = 200;
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 200);
  link.m_FuncIn.getMaxSize = [](void*, ComMessage*) { return 64; };
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 64);
}

// With a limit from below, the query answers what the layer below says, in
// either direction from the link's own size; only frames keep the 500 cap.
TEST_F(LinkFixture, GetMaxSizeIsTheLowerLayersAnswerWhenOneIsSet) {
  struct Row {
    const char* name;
    int32_t maxSize;  // the link's own m_MaxSize
    int below;        // the answer of the layer below
  };
  const Row rows[] = {
      {"below smaller than the link", 500, 64},
      {"below larger than the link", 500, 1200},
      {"below larger than a small link", 200, 400},
      {"below says nothing fits", 500, 0},
  };
  Start(false);
  for (const Row& row : rows) {
    static int s_below = 0;
    s_below = row.below;
    link.m_MaxSize = row.maxSize;
    link.m_FuncIn.getMaxSize = [](void*, ComMessage*) { return s_below; };
    EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), row.below) << row.name;
  }
}

TEST_F(LinkFixture, ALargerLimitFromBelowDoesNotWidenFrames) {
  Start(false);
  link.m_FuncIn.getMaxSize = [](void*, ComMessage*) { return 1200; };
  Pass();  // the first keep-alive
  Sent().clear();
  // The layer above fills the body it is given: its room is the 500-byte slot.
  int room = -1;
  link.m_FuncOut.next = [](void* u, ComMessage* m, uint64_t) {
    *static_cast<int*>(u) = static_cast<int>(m->buffer.m_BufferSize);
    const Bytes p = Payload(600, 3);
    return Buffer_AddBuffer(&m->buffer, p.data(), static_cast<uint32_t>(p.size())) == 0 ? 1 : 0;
  };
  link.m_FuncOut.user = &room;
  Pass();
  EXPECT_EQ(room, 500);
  EXPECT_TRUE(Sent().empty()) << "a 600-byte packet left the link";
  // A 600-byte frame from the peer is refused as before.
  Put(Incoming(), Frame(0xFF, Payload(500, 1)));
  Bytes header = {0xFF, 0x02, 0x58};  // 600
  const uint16_t crc = crc16_X25(header.data(), 3);
  header.push_back(static_cast<uint8_t>(crc >> 8));
  header.push_back(static_cast<uint8_t>(crc));
  Put(Incoming(), header);
  link.m_FuncOut = {nullptr, &upper, Upper::Next, Upper::Received, nullptr};
  CaptureStdout out;
  Pass();
  EXPECT_NE(out.Take().find("(500)! > 600"), std::string::npos);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0].size(), 500u);
}

// Two links over one pipe; A polls (a half-duplex master), B learns poll mode
// from A's first poll.
TEST(LinkPoll, PeerInitiatedPollMode) {
  VirtualClock clock;
  MemoryPipe pipe;
  FaultShim sa, sb;  // only to record what each side writes
  sa.inner = MemoryPipe::Ops(&pipe.a, false);
  sb.inner = MemoryPipe::Ops(&pipe.b, false);
  wComLink a{}, b{};
  ChannelOps oa = sa.Ops(), ob = sb.Ops();
  oa.open = ob.open = nullptr;
  oa.close = ob.close = nullptr;
  Link_Attach(&a, oa);
  Link_Attach(&b, ob);
  Upper ua, ub;
  ua.Attach(&a);
  ub.Attach(&b);
  a.pollMode = 1;
  for (int i = 0; i < 5; i++) ua.outgoing.push_back({static_cast<uint8_t>(0xA0 + i)});
  for (int i = 0; i < 5; i++) ub.outgoing.push_back({static_cast<uint8_t>(0xB0 + i)});

  for (int step = 0; step < 1000; step++) {  // 10 s
    const uint64_t now = clock.monotonic();
    wComLink_Work(&a, now);
    wComLink_Work(&b, now);
    clock.Advance(10);
  }
  const Bytes& streamA = sa.log;
  const Bytes& streamB = sb.log;
  // Every side sent all its data; A never sent a keep-alive; B sent one at most
  // before the first poll reached it, none after.
  EXPECT_EQ(ub.received.size(), 5u);
  EXPECT_EQ(ua.received.size(), 5u);
  EXPECT_EQ(b.pollMode, 1);
  auto framesOf = [](const Bytes& s) {
    std::deque<uint8_t> q(s.begin(), s.end());
    return Frames(q);
  };
  const auto af = framesOf(streamA);
  const auto bf = framesOf(streamB);
  for (const auto& f : af) EXPECT_NE(f.first, wComLink_Code_KeepAlive);
  size_t firstPollAck = bf.size();
  for (size_t i = 0; i < bf.size(); i++) {
    if (bf[i].first == wComLink_Code_PollAck) {
      firstPollAck = i;
      break;
    }
  }
  ASSERT_LT(firstPollAck, bf.size());
  for (size_t i = firstPollAck; i < bf.size(); i++) EXPECT_NE(bf[i].first, wComLink_Code_KeepAlive) << i;
  // At most one data frame per acknowledged poll: between two data frames of a
  // side lies an acknowledge from the other side.
  auto dataCount = [](const std::vector<std::pair<uint8_t, Bytes>>& fs) {
    int n = 0;
    for (const auto& f : fs) n += f.first == wComLink_Code_Data;
    return n;
  };
  auto ackCount = [](const std::vector<std::pair<uint8_t, Bytes>>& fs) {
    int n = 0;
    for (const auto& f : fs) n += f.first == wComLink_Code_PollAck;
    return n;
  };
  EXPECT_EQ(dataCount(af), 5);
  EXPECT_EQ(dataCount(bf), 5);
  EXPECT_GE(ackCount(bf), dataCount(af));
  EXPECT_GE(ackCount(af), dataCount(bf));
}
