// A generated application of 10,000 blocks chained through their pins: the
// cost of one work pass per block (goal: at most 20 ns) and of loading the
// application from its document (goal: under 50 ms).
//
// The blocks alternate between the AND gate (201) and the Math block (701),
// the program's own families: each Math block adds 0.5 to the previous Math
// block's "Output"; each AND gate, both inputs inverted, takes the previous
// gate's "Output" and the "Error" of the Math block before it, so the gates
// alternate true and false along the chain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchSupport.h"
#include "core/foundation/JSON.h"
#include "logic/blocks/Logics_Logic.h"
#include "logic/blocks/Logics_Math.h"

namespace {

constexpr int k_Blocks = 10000;
constexpr char k_AppUuid[] = "be0c4000-0000-4000-8000-000000000001";

std::string Document() { return ChainDocument(k_AppUuid, "be0c4000-0000-4000-8000-", k_Blocks); }

BenchApplication& Shared() {
  static BenchApplication s(k_AppUuid, Document());
  return s;
}

void BM_WorkPass(benchmark::State& state) {
  BenchApplication& s = Shared();
  LogicsApp* app = s.Load();
  if (app == nullptr || app->blocks.count != k_Blocks) {
    state.SkipWithError("the application did not load");
    return;
  }
  double now = 1.0;
  for (auto _ : state) {
    LogicsApp_Work(app, -1, now);
    now += 0.01;
  }
  // The chain really ran: the last Math block holds the sum of the steps, and
  // the gates alternate from the first (true) on.
  auto* lastMath = static_cast<Logics_Math*>(static_cast<LogicsBlock*>(app->blocks.tail->data)->data);
  auto* lastGate = static_cast<Logics_Gate*>(static_cast<LogicsBlock*>(app->blocks.tail->prev->data)->data);
  constexpr int k_Gates = k_Blocks / 2;
  if (lastMath->Output != 0.5 * (k_Blocks / 2) || lastGate->Output != ((k_Gates - 1) % 2 == 0 ? 1 : 0)) {
    state.SkipWithError("the chain did not compute");
  }
  benchmark::DoNotOptimize(lastMath->Output);
  state.SetItemsProcessed(state.iterations() * k_Blocks);
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_Blocks,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  s.Dispose(app);
}
BENCHMARK(BM_WorkPass)->Unit(benchmark::kMicrosecond);

void BM_LoadDocument(benchmark::State& state) {
  BenchApplication& s = Shared();
  for (auto _ : state) {
    LogicsApp* app = s.Load();
    if (app == nullptr) {
      state.SkipWithError("the application did not load");
      return;
    }
    state.PauseTiming();
    s.Dispose(app);
    state.ResumeTiming();
  }
  state.counters["blocks"] = k_Blocks;
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond);

// The JSON parse alone, the floor under BM_LoadDocument.
void BM_ParseDocument(benchmark::State& state) {
  BenchApplication& s = Shared();
  for (auto _ : state) {
    json_error_t error;
    json_t* doc = nullptr;
    {
      Silence quiet;  // the loader names the file it reads
      doc = jansson_load_file(s.path().c_str(), &error);
    }
    if (doc == nullptr) {
      state.SkipWithError("the document did not parse");
      return;
    }
    state.PauseTiming();
    json_decref(doc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

}  // namespace
