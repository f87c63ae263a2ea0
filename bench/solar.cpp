// Cost of one Solar block run (its pulse work), with the day's sun events
// already known and with them computed afresh, and of the sun-time functions
// alone. Goal: a run under 1 us.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstring>

#include "core/foundation/DateTime.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockFactory.h"
#include "logic/blocks/Logics_Solar.h"

namespace {

// Wall clock moved by the benchmark: one second per run, as pulses come.
constexpr uint64_t k_Start = 1728144000000ULL;  // 2024-10-05 16:00 UTC
uint64_t g_RealtimeMs = k_Start;
uint64_t Monotonic(void*) { return 1000000; }
uint64_t Realtime(void*) { return g_RealtimeMs; }
const ClockSource k_Clock = {.context = nullptr, .monotonic_ms = Monotonic, .realtime_ms = Realtime};

struct SolarBench {
  Logics engine{};
  LogicsApp app{};
  json_t* object = nullptr;
  LogicsBlock* block = nullptr;

  SolarBench() {
    g_RealtimeMs = k_Start;
    Clock_SetSource(&k_Clock);
    app.engine = &engine;
    object = json_loads(
        R"({"id": 1, "type": 609, "uuid": "5e1f0c4a-7b2d-4c8e-9a31-00000000501a",
            "constant": {"Latitude": 59.33, "Longitude": 18.07, "IsNightOffset": 1800, "IsDayOffset": -900}})",
        0, nullptr);
    LogicsBlock_Initialize(&app, object, &block);
  }
  ~SolarBench() {
    LogicsBlock_Dispose(block);
    json_decref(object);
    Clock_SetSource(nullptr);
  }
};

void BM_SolarRun(benchmark::State& state) {
  SolarBench b;
  if (b.block == nullptr) {
    state.SkipWithError("block not built");
    return;
  }
  int32_t pulse = 0;
  for (auto _ : state) {
    g_RealtimeMs += 1000;
    b.block->ops.Work(b.block->data, ++pulse, 0);
  }
  benchmark::DoNotOptimize(static_cast<Logics_Solar*>(b.block->data)->nextSunrise);
}
BENCHMARK(BM_SolarRun);

// Every run on a new day (and so with no event known yet).
void BM_SolarRunNewDay(benchmark::State& state) {
  SolarBench b;
  if (b.block == nullptr) {
    state.SkipWithError("block not built");
    return;
  }
  auto* s = static_cast<Logics_Solar*>(b.block->data);
  int32_t pulse = 0;
  int day = 0;
  for (auto _ : state) {
    g_RealtimeMs = k_Start + (++day % 3653) * 86400000ULL;  // ten years of days, then again
    if (day % 3653 == 0) Clock_SetSource(&k_Clock);         // a new time line: no backward warning
    std::memset(s->cache, 0, sizeof s->cache);
    b.block->ops.Work(b.block->data, ++pulse, 0);
  }
  benchmark::DoNotOptimize(s->nextSunrise);
}
BENCHMARK(BM_SolarRunNewDay);

void BM_RiseSet(benchmark::State& state) {
  int day = 0;
  double hours = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RiseSet(2024, 1 + day % 12, 1 + day % 28, &hours, day & 1, 59.33, 18.07));
    ++day;
  }
}
BENCHMARK(BM_RiseSet);

void BM_isNightPeriod(benchmark::State& state) {
  double t = 1728144000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(isNightPeriod(t, 59.33, 18.07));
    t += 3607;
  }
}
BENCHMARK(BM_isNightPeriod);

}  // namespace
