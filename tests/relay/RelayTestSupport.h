// Pieces the relay tests share: a relay packet written and read by the tests'
// own code (a second reading of the wire format beside the packet layer's),
// and the relay stack without a socket (link ring, packet layer, network
// layer) on a virtual clock, with the test playing the relay.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "relay/TesselLayer.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkChannel.h"
#include "relay/wNetworkLayer.h"
#include "tests/support/TestSupport.h"

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex of n bytes.
inline std::string HexOf(const uint8_t* d, size_t n) {
  static constexpr char k_Digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k_Digits[d[i] >> 4];
    s += k_Digits[d[i] & 15];
  }
  return s;
}

// One relay packet as fields. Cases write it as a designated initializer
// naming only the fields they set: every field has a default of its own, so
// that the others are not missing initializers.
struct WirePacket {
  uint8_t version = 2;
  uint8_t protocol = 0;
  uint8_t type = 0;
  uint16_t segment = 0;
  uint8_t tag = 0;
  uint16_t id = 0;
  uint8_t encrypted = 0;
  std::string network{};
  uint8_t channel = 0;
  uint16_t source = 0;
  uint16_t destination = 0;
  std::string method{};
  Bytes payload{};
};

inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(Bytes& b, uint32_t v) {
  PutU16(b, static_cast<uint16_t>(v >> 16));
  PutU16(b, static_cast<uint16_t>(v));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) { return (uint32_t{GetU16(p)} << 16) | GetU16(p + 2); }

// Version 2 without identity, or version 1.
inline Bytes Encode(const WirePacket& p) {
  Bytes b{p.version, static_cast<uint8_t>((p.protocol << 4) | p.type)};
  PutU16(b, p.segment);
  b.push_back(p.tag);
  PutU16(b, p.id);
  if (p.version == 2) {
    b.push_back(p.encrypted);
    b.push_back(0);
  }
  b.push_back(static_cast<uint8_t>(p.network.size()));
  b.insert(b.end(), p.network.begin(), p.network.end());
  b.push_back(0);
  b.push_back(p.channel);
  PutU16(b, p.source);
  PutU16(b, p.destination);
  b.push_back(static_cast<uint8_t>(p.method.size()));
  b.insert(b.end(), p.method.begin(), p.method.end());
  b.push_back(0);
  PutU16(b, static_cast<uint16_t>(p.payload.size()));
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

// Reads a version-2 packet without identity (what the client writes); the
// test fails on anything else.
inline WirePacket Decode(const uint8_t* d, size_t n) {
  WirePacket p;
  EXPECT_GE(n, 20u);
  if (n < 20) return p;
  p.version = d[0];
  p.protocol = d[1] >> 4;
  p.type = d[1] & 15;
  p.segment = GetU16(d + 2);
  p.tag = d[4];
  p.id = GetU16(d + 5);
  p.encrypted = d[7];
  EXPECT_EQ(d[8], 0) << "identity kind";
  size_t at = 9;
  const size_t nl = d[at++];
  p.network.assign(reinterpret_cast<const char*>(d + at), nl);
  at += nl;
  EXPECT_EQ(d[at], 0);
  at++;
  p.channel = d[at++];
  p.source = GetU16(d + at);
  p.destination = GetU16(d + at + 2);
  at += 4;
  const size_t ml = d[at++];
  p.method.assign(reinterpret_cast<const char*>(d + at), ml);
  at += ml;
  EXPECT_EQ(d[at], 0);
  at++;
  const size_t pl = GetU16(d + at);
  at += 2;
  EXPECT_EQ(at + pl, n) << "the packet fills its message exactly";
  if (at + pl <= n) p.payload.assign(d + at, d + at + pl);
  return p;
}

// The stack under test with the test as the relay: packets the client queues
// are taken from the ring, packets of the relay are handed to the packet layer.
class RelayStack : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Initialize();
    wLinkLayer_Initialize(&link_, nullptr, 1, TesselLayer_MessageReceived, &packets_);
    TesselLayer_Initialize(&packets_, &link_, wNetworkLayer_PacketReceived, net_.get());
    wNetworkLayer_Initialize(net_.get(), &packets_, Registered, Disconnected);
    registeredCalls = 0;
    disconnectedCalls = 0;
  }
  void TearDown() override {
    wNetworkLayer_Dispose(net_.get());
    wLinkLayer_Dispose(&link_);
    StateMachineWorker_Dispose();
  }

  // Every ready packet in ring order, taken out of the ring.
  std::vector<WirePacket> Sent() {
    std::vector<WirePacket> out;
    for (wLinkLayer_Message& m : link_.messages) {
      if (m.buffer == nullptr || !m.ready) continue;
      out.push_back(Decode(m.cursor, m.length));
      wLinkLayer_ReleaseMessage(&link_, &m);
    }
    return out;
  }
  // The sent packets with this method.
  std::vector<WirePacket> SentNamed(const std::string& method) {
    std::vector<WirePacket> out;
    for (WirePacket& p : Sent()) {
      if (p.method == method) out.push_back(p);
    }
    return out;
  }
  void Inject(const WirePacket& p) {
    Bytes b = Encode(p);
    TesselLayer_MessageReceived(&packets_, b.data(), static_cast<uint32_t>(b.size()));
  }
  void Pass() { wNetworkLayer_Work(net_.get(), clock_.monotonic()); }
  void Advance(uint64_t ms) { clock_.Advance(ms); }

  wNetworkSubLayer* AddNetwork(const std::string& name) {
    return wNetworkLayer_CreateNetwork(net_.get(), name.c_str());
  }

  // Link up, vendor registered, the network registered at address.
  void Register(wNetworkSubLayer* network, uint16_t address) {
    wNetworkLayer_LinkUp(net_.get());
    Pass();
    Inject({.protocol = 2, .type = 0, .method = "RV_RESP", .payload = {9, 8, 7}});
    Inject({.protocol = 2, .type = 0, .method = "CHA_RESP", .payload = {1}});
    Pass();
    Sent();
    Inject(VnwResp(network, address));
    ASSERT_EQ(network->state, wNetworkSubLayer_Status_REGISTERED);
  }
  static WirePacket VnwResp(const wNetworkSubLayer* network, uint16_t address) {
    // Addressed as the network still is: its name, and 65535 until assigned.
    WirePacket p{.protocol = 3,
                 .type = 0,
                 .network = network->name,
                 .destination = network->address,
                 .method = "VNW_RESP",
                 .payload = {0}};
    PutU16(p.payload, address);
    return p;
  }
  // A channel opened on the relay ("LISTEN" answered).
  wNetworkChannel* Open(wNetworkSubLayer* network, uint8_t number) {
    wNetworkChannel* channel = wNetworkSubLayer_Listen(network, number);
    Advance(1000);
    Pass();
    Sent();
    Inject({.protocol = 4,
            .type = 0,
            .network = network->name,
            .channel = number,
            .destination = network->address,
            .method = "LISTEN",
            .payload = {0}});
    EXPECT_EQ(channel->state, wNetworkChannel_State_Open);
    return channel;
  }

  static void Registered(wNetworkLayer*) { ++registeredCalls; }
  static void Disconnected(wNetworkLayer*) { ++disconnectedCalls; }
  static inline int registeredCalls = 0;
  static inline int disconnectedCalls = 0;

  VirtualClock clock_;
  wLinkLayer link_{};
  TesselLayer packets_{};
  std::unique_ptr<wNetworkLayer> net_ = std::make_unique<wNetworkLayer>();
};
