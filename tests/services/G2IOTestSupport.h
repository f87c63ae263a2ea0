// The IO-point tests' fixture: a working folder of its own, virtual time, one
// transport with the controller's device and the IO-point service on it, and
// a peer whose requests are fed to the transport as received messages. What
// the device sends is pulled off the transport as the layer below would.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChronoDBTestSupport.h"
#include "core/DorvCore.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "messaging/DeviceFixture.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"
#include "services/G2IO.h"
#include "services/G2IODevice.h"
#include "support/TestSupport.h"

// 2024-01-15 10:00:00.500 UTC on the wall clock.
inline constexpr uint64_t k_Wall = 1705312800500ULL;
inline constexpr uint64_t k_Second = 1000;

inline ComValue Parsed(const char* text) {
  ComValue v{};
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}
inline std::string TextOf(const ComValue& v) { return ComValue_ToString(&v).c_str(); }

inline JanssonPtr Json(const std::string& text) {
  json_error_t error{};
  JanssonPtr j(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
  EXPECT_NE(j, nullptr) << text << ": " << error.text;
  return j;
}
inline std::string Dump(const json_t* j) {
  if (j == nullptr) return "null";
  JanssonText t(json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY));
  return t != nullptr ? t.get() : "";
}

// A message that was pulled off the transport: its header and written body.
struct Sent {
  ComMessage header{};
  Bytes body;
  bool Is(uint32_t type, const char* method) const {
    return header.type == type && ComMessage_MethodIs(&header, method);
  }
};

// A big-endian reader over a body.
struct Reader {
  Buffer b{};
  explicit Reader(Bytes& bytes) { Buffer_SetBorrowed(&b, bytes.data(), bytes.size(), bytes.size()); }
  uint8_t U8() {
    uint8_t x = 0;
    EXPECT_EQ(Buffer_ReadUInt8(&b, &x), 0);
    return x;
  }
  int8_t I8() { return static_cast<int8_t>(U8()); }
  uint16_t U16() {
    uint16_t x = 0;
    EXPECT_EQ(Buffer_ReadUInt16(&b, &x), 0);
    return x;
  }
  uint64_t U64() {
    uint64_t x = 0;
    EXPECT_EQ(Buffer_ReadUInt64(&b, &x), 0);
    return x;
  }
  ComValue Value() {
    ComValue v{};
    EXPECT_EQ(Buffer_ReadComValue(&b, &v), 0);
    return v;
  }
  Bytes Rest() { return Bytes(b.m_ReadPtr, b.m_ReadPtr + b.m_BytesLeft); }
  uint32_t Left() const { return b.m_BytesLeft; }
};

// A binary body built field by field.
struct Body {
  Bytes bytes;
  Body& U8(uint8_t x) {
    bytes.push_back(x);
    return *this;
  }
  Body& U64(uint64_t x) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(x >> shift));
    return *this;
  }
  Body& Value(const ComValue& v) {
    Buffer b{};
    uint8_t area[256];
    Buffer_SetBorrowed(&b, area, sizeof area, 0);
    EXPECT_EQ(Buffer_AddComValue(&b, &v), 0);
    bytes.insert(bytes.end(), area, area + b.m_DataSize);
    return *this;
  }
};

// One point owned by a test, as a block would own it.
struct TestPoint {
  G2IO io{};
  bool made = false;
  ~TestPoint() {
    if (made) G2IO_Dispose(&io);
  }
};

inline int BigBodies(void*, ComMessage*) { return 1 << 24; }

struct G2IOFixture : ::testing::Test {
  TempDir dir{true};
  VirtualClock clock{1000000, k_Wall};
  wComTransport t{};
  wComDevice* device = nullptr;
  G2IODevice service{};
  JanssonPtr config;
  ComValue self = UuidValue("0a0a0a0a-3333-4000-8000-00000000000a");
  ComValue peer = UuidValue("0b0b0b0b-4444-4000-8000-00000000000b");
  std::vector<std::unique_ptr<TestPoint>> points;
  std::vector<Sent> sent;  // everything pulled off the transport, oldest first
  std::string log;         // everything printed while the fixture ran

  virtual const char* Rights() { return G2IODevice_DefaultRights; }

  void SetUp() override {
    CaptureStdout q;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    config = Json(std::string("{\"name\":\"ZED01\",\"rights\":\"") + Rights() + "\"}");
    g_DorvCore.config = config.get();
    wComTransport_Initialize(&t);
    // Replies of any size go whole, as the layer below would carry them in segments.
    t.m_FuncIn.getMaxSize = BigBodies;
    ASSERT_EQ(wComTransport_CreateDevice(&t, &self, nullptr, &device), 0);
    ASSERT_EQ(G2IODevice_Initialize(&service, "ZED01", device), 0);
    g_G2IODevice = &service;
    log += q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    points.clear();
    G2IODevice_Dispose(&service);
    g_G2IODevice = nullptr;
    wComTransport_Dispose(&t);
    g_DorvCore.config = nullptr;
    StateMachineWorker_Dispose();
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  // A point made as a block makes it; the result of G2IO_Initialize in *result.
  G2IO* Make(const char* uuid, uint32_t direction, uint8_t type, uint32_t scope, const std::string& conf = "{}",
             int* result = nullptr) {
    auto p = std::make_unique<TestPoint>();
    const ComValue id = UuidValue(uuid);
    JanssonPtr c = Json(conf);
    CaptureStdout q;
    const int r = G2IO_Initialize(&p->io, &id, direction, type, scope, c.get());
    log += q.Take();
    if (result != nullptr) *result = r;
    if (r != 0) return nullptr;
    p->made = true;
    points.push_back(std::move(p));
    return &points.back()->io;
  }
  void Dispose(G2IO* p) {
    for (auto it = points.begin(); it != points.end(); ++it) {
      if (&(*it)->io != p) continue;
      CaptureStdout q;
      points.erase(it);
      log += q.Take();
      return;
    }
  }

  // Everything the transport would send now.
  void Drain() {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    while (wComTransport_NextMessage(&t, &out, Now()) == 1) {
      Sent s;
      s.header = out;
      s.header.buffer = Buffer{};
      s.body.assign(out.buffer.m_Buffer, out.buffer.m_Buffer + out.buffer.m_DataSize);
      sent.push_back(std::move(s));
      Buffer_Clear(&out.buffer);
    }
    ComMessage_Dispose(&out);
  }
  // One pass of the service's task, the transport's step and the wire.
  void Step(uint64_t advance = 10) {
    G2IODevice_TaskWork(service.task, Now());
    wComTransport_Work(&t, Now());
    Drain();
    clock.Advance(advance);
  }
  // Steps for ms of virtual time, in steps of `step` ms.
  void Run(uint64_t ms, uint64_t step = 10) {
    CaptureStdout q;
    for (uint64_t done = 0; done < ms; done += step) Step(step);
    log += q.Take();
  }
  // Passes of the service's task alone, for ms: what they queue stays queued.
  void Passes(uint64_t ms) {
    CaptureStdout q;
    for (uint64_t done = 0; done < ms; done += 10) {
      G2IODevice_TaskWork(service.task, Now());
      clock.Advance(10);
    }
    log += q.Take();
  }
  // The messages sent of a type and method since the last call, taken out.
  std::vector<Sent> Take(uint32_t type, const char* method) {
    std::vector<Sent> out, rest;
    for (Sent& s : sent) (s.Is(type, method) ? out : rest).push_back(std::move(s));
    sent = std::move(rest);
    return out;
  }

  // A JSON request handed to the service's handler: its code, the data in *data.
  int JSON(const char* method, const std::string& text, JanssonPtr* data = nullptr, bool validated = true,
           const char* signer = "5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716") {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    m.src = peer;
    m.dst = self;
    m.content = ComMessage_Content_JSON;
    ComMessage_SetMethodString(&m, method);
    if (validated) {
      m.cryptography.RSA_Signed = 1;
      m.cryptography.RSA_Validated = 1;
      wUUID u{};
      uuid_Parse(&u, signer);
      memcpy(m.cryptography.signer, u.bytes, 16);
    }
    JanssonPtr request = Json(text);
    json_t* out = nullptr;
    CaptureStdout q;
    const int r = G2IODevice_JSONMessageReceived(&service, &m, request.get(), &out, Now());
    log += q.Take();
    if (data != nullptr) {
      data->reset(out);
    } else {
      json_decref(out);
    }
    return r;
  }

  // A binary request of the peer, received by the transport on the given
  // channel; what the transport's dispatch answered (1 taken).
  int Binary(const char* method, const Bytes& body, uint32_t type = ComMessage_Type_Request,
             uint8_t channel = G2IODevice_ServiceChannel, const ComValue* from = nullptr) {
    ComMessage m;
    ComMessage_Initialize(&m, type, 0);
    m.state = ComMessage_State_RECEIVED;
    m.proto = ComMessage_ProtoType_WCOM;
    ComValue_SetUI16(&m.id, requestId++);
    m.src = from != nullptr ? *from : peer;
    m.dst = self;
    ComValue_SetString(&m.function, G2IODevice_Function, 0);
    ComValue_SetUI8(&m.channel, channel);
    ComMessage_SetMethodString(&m, method);
    Bytes copy = body;
    ComMessage_SetBody(&m, copy.data(), static_cast<uint32_t>(copy.size()), static_cast<uint32_t>(copy.size()));
    CaptureStdout q;
    const int r = wComTransport_MessageReceived(&t, &m, Now());
    Drain();
    log += q.Take();
    return r;
  }
  // The Responses sent since the last call.
  std::vector<Sent> Replies(const char* method) { return Take(ComMessage_Type_Response, method); }
  uint16_t requestId = 100;
};

// The point's file as a document.
inline JanssonPtr PointFile(const G2IO* p) {
  json_error_t error{};
  return JanssonPtr(json_load_file(G2IO_FilePath(p).c_str(), 0, &error));
}
