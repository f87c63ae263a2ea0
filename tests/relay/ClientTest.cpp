// The connection task over an in-memory transport on a virtual clock: a
// transport that takes a few bytes per write must still see whole frames,
// pings only between them, and a pong for the relay's ping; a silent link is
// dropped and comes back as "reconnected".
#include <gtest/gtest.h>

#include <string>

#include "relay/TesselClient.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

// The relay's end of the connection.
struct Pipe {
  std::string toClient;    // bytes the client will read
  std::string fromClient;  // bytes the client wrote
  int writeLimit = 1 << 20;
  int connects = 0;
};

int Connect(void* c) {
  ++static_cast<Pipe*>(c)->connects;
  return 0;
}
int Read(void* c, uint8_t* buf, int size) {
  auto* p = static_cast<Pipe*>(c);
  const int n = std::min<int>(size, static_cast<int>(p->toClient.size()));
  memcpy(buf, p->toClient.data(), n);
  p->toClient.erase(0, n);
  return n;
}
int Write(void* c, const uint8_t* bytes, int count) {
  auto* p = static_cast<Pipe*>(c);
  const int n = std::min(count, p->writeLimit);
  p->fromClient.append(reinterpret_cast<const char*>(bytes), n);
  return n;
}
int Disconnect(void*) { return 1; }

// Whole frames of the client's stream, unmasked; the test fails on a frame
// that is not masked.
std::vector<std::pair<uint8_t, std::string>> Frames(const std::string& s) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t at = 0;
  while (at + 2 <= s.size()) {
    const uint8_t first = s[at], second = s[at + 1];
    EXPECT_TRUE(second & 0x80) << "every client frame is masked";
    uint64_t n = second & 0x7F;
    size_t h = 2;
    if (n == 126) {
      n = (uint8_t(s[at + 2]) << 8) | uint8_t(s[at + 3]);
      h = 4;
    }
    if (at + h + 4 + n > s.size()) break;
    std::string payload = s.substr(at + h + 4, n);
    for (size_t i = 0; i < n; ++i) payload[i] ^= s[at + h + i % 4];
    out.emplace_back(first, payload);
    at += h + 4 + n;
  }
  EXPECT_EQ(at, s.size()) << "no partial frame left";
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Initialize();
    ClientInterface t{.context = &pipe_, .connect = Connect, .read = Read, .write = Write, .disconnect = Disconnect};
    client_ = TesselClient_InitializeWith(t, "relay", 80);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    TesselClient_Dispose(client_);
    StateMachineWorker_Dispose();
  }
  void Pass() { TesselClient_Pass(client_, clock_.monotonic()); }
  // Connects and answers the handshake.
  void Open() {
    Pass();
    for (int i = 0; i < 500 && client_->link.state == wLinkLayer_State_SendRequest; ++i) Pass();
    const std::string req = pipe_.fromClient;
    const size_t k = req.find("Sec-WebSocket-Key: ") + 19;
    char accept[29];
    wLinkLayer_AcceptValue((req.substr(k, 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").c_str(), accept);
    pipe_.toClient = std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ") + accept + "\r\n\r\n";
    pipe_.fromClient.clear();
    Pass();
    ASSERT_EQ(client_->link.state, wLinkLayer_State_Open);
  }

  VirtualClock clock_;
  Pipe pipe_;
  TesselClient* client_ = nullptr;
};

TEST_F(ClientTest, PingsOnlyBetweenFramesOverATransportThatTakesThreeBytesAWrite) {
  CaptureStdout out;
  Open();
  EXPECT_EQ(CountText(out.Take(), "TesselClient connected\r\n"), 1u);
  pipe_.writeLimit = 3;
  for (int i = 0; i < 3; ++i) {
    wLinkLayer_Message* m = wLinkLayer_CreateMessage(&client_->link, 300, wLinkLayer_Kind_Ordinary);
    memset(m->cursor, 'a' + i, 300);
    m->ready = 1;
  }
  pipe_.toClient = std::string("\x89\x02hi", 4);  // the relay pings
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(500);  // a ping falls due every few passes, mostly while a frame is half written
    if (i % 10 == 9) pipe_.toClient += std::string("\x8A\x00", 2);  // the relay's pongs keep the link alive
    Pass();
  }
  EXPECT_EQ(client_->state, TesselClient_State_Connected);
  pipe_.writeLimit = 1 << 20;
  for (int i = 0; i < 3; ++i) Pass();  // the rest of a frame in progress
  const auto frames = Frames(pipe_.fromClient);
  int data = 0, pings = 0, pongs = 0;
  for (const auto& [first, payload] : frames) {
    if (first == 0x82 && payload.size() == 300) {
      EXPECT_EQ(payload, std::string(300, 'a' + data++));
    }
    if (first == 0x89) ++pings;
    if (first == 0x8A) {
      ++pongs;
      EXPECT_EQ(payload, "hi");
    }
  }
  EXPECT_EQ(data, 3) << "the three frames, whole and in order";
  EXPECT_GE(pings, 5);
  EXPECT_EQ(pongs, 1);
}

TEST_F(ClientTest, SilenceDropsTheLinkAndItComesBackAsReconnected) {
  Open();
  CaptureStdout out;
  for (int s = 0; s < 27; ++s) {
    clock_.Advance(1000);
    Pass();
  }
  const std::string log = out.Take();
  EXPECT_EQ(CountText(log, "TesselClient disconnected!\r\n"), 1u) << log;
  EXPECT_EQ(CountText(log, "Client disconnected!\r\n"), 2u) << "the callback's line too: " << log;
  EXPECT_EQ(pipe_.connects, 2);
  pipe_.fromClient.clear();
  CaptureStdout again;
  Open();
  EXPECT_EQ(CountText(again.Take(), "TesselClient reconnected\r\n"), 1u);
}

}  // namespace
