// The IO-point service at its sizes: one pass of the task over 1,000
// registered points (goal: under 200 µs), the pass in which 1,000 points
// logging at a 1 s interval each write their value (goal: under 2 % of one
// core, that is under 20 ms for the second it stands for), and a "GetCDB"
// export of one year of 15-minute slots, 35,040 values (goal: under 50 ms),
// answered through the service's handler.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/DorvCore.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"
#include "services/ChronoDB.h"
#include "services/G2IO.h"
#include "services/G2IODevice.h"

namespace {

constexpr int k_Points = 1000;
constexpr uint64_t k_Start = 1704067200000ULL;  // 2024-01-01 00:00 UTC
constexpr uint64_t k_Quarter = 15 * 60 * 1000;
constexpr uint64_t k_YearSlots = 365 * 96;  // 35,040

// Time moves only when the benchmark moves it.
struct Clock {
  uint64_t monotonic = 1000000;
  uint64_t wall = k_Start + 500;
  ClockSource source{this, [](void* c) { return static_cast<Clock*>(c)->monotonic; },
                     [](void* c) { return static_cast<Clock*>(c)->wall; }};
  Clock() { Clock_SetSource(&source); }
  ~Clock() { Clock_SetSource(nullptr); }
  void Advance(uint64_t ms) {
    monotonic += ms;
    wall += ms;
  }
};

std::string Uuid(int i) {
  char text[37];
  snprintf(text, sizeof text, "b0b0b0b0-0000-4000-8000-%012d", i);
  return text;
}

// The service on a transport of its own, with points in its table; what it
// sends is taken off the transport as the layer below would take it.
struct Service {
  BenchFolder folder;
  Clock clock;
  json_t* config = json_pack("{s:s}", "name", "ZED01");
  wComTransport transport{};
  wComDevice* device = nullptr;
  G2IODevice service{};
  std::vector<std::unique_ptr<G2IO>> points;

  explicit Service(int count, uint32_t logInterval = 0) {
    Silence quiet;
    StateMachineWorker_Initialize();
    g_DorvCore.config = config;
    wComTransport_Initialize(&transport);
    transport.m_FuncIn.getMaxSize = [](void*, ComMessage*) { return 1 << 24; };
    ComValue self{};
    const uint8_t id[16] = {0x0a, 0x0a, 0x0a, 0x0a, 0, 0, 0x40, 0, 0x80};
    ComValue_SetUUID(&self, id);
    wComTransport_CreateDevice(&transport, &self, nullptr, &device);
    G2IODevice_Initialize(&service, "ZED01", device);
    g_G2IODevice = &service;
    json_t* conf = json_pack("{s:s, s:s}", "path", "Bench/Point", "unit", "C");
    for (int i = 0; i < count; ++i) {
      if (logInterval != 0) {
        FILE* f = fopen(("G2IO/UUID(" + Uuid(i) + ").json").c_str(), "w");
        fprintf(f, "{\"path\":\"Bench/Point\",\"value\":\"\",\"log_enabled\":true,\"log_interval\":%u}", logInterval);
        fclose(f);
      }
      auto p = std::make_unique<G2IO>();
      wUUID u{};
      uuid_Parse(&u, Uuid(i).c_str());
      ComValue pid{};
      ComValue_SetUUID(&pid, u.bytes);
      G2IO_Initialize(p.get(), &pid, i % 2, ComValue_Type_DOUBLE, 4, conf);
      points.push_back(std::move(p));
    }
    json_decref(conf);
    // Every point reported once, so that a pass finds nothing due.
    for (int pass = 0; pass < 700; ++pass) Pass(10);
  }
  ~Service() {
    Silence quiet;
    for (auto& p : points) G2IO_Dispose(p.get());
    G2IODevice_Dispose(&service);
    g_G2IODevice = nullptr;
    wComTransport_Dispose(&transport);
    g_DorvCore.config = nullptr;
    json_decref(config);
    StateMachineWorker_Dispose();
  }
  void Drain() {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    while (wComTransport_NextMessage(&transport, &out, clock.monotonic) == 1) Buffer_Clear(&out.buffer);
    ComMessage_Dispose(&out);
    wComTransport_Work(&transport, clock.monotonic);
  }
  void Pass(uint64_t advance) {
    G2IODevice_TaskWork(service.task, clock.monotonic);
    Drain();
    clock.Advance(advance);
  }
};

void BM_TaskPass1000Points(benchmark::State& state) {
  Service s(k_Points);
  Silence quiet;
  for (auto _ : state) {
    G2IODevice_TaskWork(s.service.task, s.clock.monotonic);
    s.clock.Advance(10);
  }
  state.counters["points"] = k_Points;
}
BENCHMARK(BM_TaskPass1000Points)->Unit(benchmark::kMicrosecond);

// One iteration is one second of a controller whose 1,000 points log every
// second: the pass in which all of them are due and write a new value.
void BM_LogSecond1000Points(benchmark::State& state) {
  Service s(k_Points, 1000);
  Silence quiet;
  double x = 0;
  for (auto _ : state) {
    state.PauseTiming();
    x += 1;
    const ComValue v = [&] {
      ComValue c;
      ComValue_SetDouble(&c, x);
      return c;
    }();
    for (auto& p : s.points) G2IO_SetValue(p.get(), &v);
    s.clock.Advance(1000);
    state.ResumeTiming();
    G2IODevice_TaskWork(s.service.task, s.clock.monotonic);
  }
  // An iteration stands for one second: its time in ms / 10 is the share of one core in %.
}
BENCHMARK(BM_LogSecond1000Points)->Unit(benchmark::kMillisecond)->Iterations(30);

// A year of 15-minute values exported through the service's handler.
void BM_ExportYear(benchmark::State& state) {
  Service s(1);
  G2IO* p = s.points[0].get();
  {
    Silence quiet;
    ChronoDB_InitializePtr(&p->log, G2IO_LogFolder, Uuid(0).c_str());
    ChronoDB_Create(p->log, k_Start, k_Quarter, ComValue_Type_DOUBLE);
    for (uint64_t i = 0; i < k_YearSlots; ++i) {
      uint64_t t = k_Start + i * k_Quarter;
      ComValue v;
      ComValue_SetDouble(&v, 20.0 + static_cast<double>(i % 100) / 10.0);
      ChronoDB_SetValue(p->log, &t, &v);
    }
  }
  // [1][id][mode 1][start][end][interval]
  uint8_t body[64];
  Buffer b{};
  Buffer_SetBorrowed(&b, body, sizeof body, 0);
  Buffer_AddUInt8(&b, 1);
  Buffer_AddComValue(&b, &p->id);
  Buffer_AddUInt8(&b, 1);
  Buffer_AddUInt64(&b, k_Start);
  Buffer_AddUInt64(&b, k_Start + k_YearSlots * k_Quarter);
  Buffer_AddUInt64(&b, k_Quarter);
  const uint32_t length = b.m_DataSize;
  Silence quiet;
  size_t bytes = 0;
  for (auto _ : state) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    m.state = ComMessage_State_RECEIVED;
    m.proto = ComMessage_ProtoType_WCOM;
    const uint8_t peer[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    ComValue_SetUUID(&m.src, peer);
    m.dst = s.device->deviceId;
    ComValue_SetUI16(&m.id, 1);
    ComValue_SetString(&m.function, G2IODevice_Function, 0);
    ComValue_SetUI8(&m.channel, G2IODevice_ServiceChannel);
    ComMessage_SetMethodString(&m, "GetCDB");
    ComMessage_SetBody(&m, body, length, length);
    wComTransport_MessageReceived(&s.transport, &m, s.clock.monotonic);
    for (LinkedList_Node* n = s.transport.queue.head; n != nullptr; n = n->next) {
      auto* reply = static_cast<ComMessage*>(n->data);
      if (reply->type == ComMessage_Type_Response) {
        bytes = reply->buffer.m_DataSize;
        reply->state = ComMessage_State_REMOVE;  // sent, as far as this measure goes
      }
    }
    s.Drain();
  }
  if (bytes < k_YearSlots * 8) state.SkipWithError("the export is too small");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_YearSlots));
}
BENCHMARK(BM_ExportYear)->Unit(benchmark::kMillisecond);

}  // namespace
