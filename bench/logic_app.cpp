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

#include "core/foundation/JSON.h"
#include "bench/BenchSupport.h"
#include "logic/blocks/Logics_Logic.h"
#include "logic/blocks/Logics_Math.h"

namespace {

constexpr int k_Blocks = 10000;
constexpr char k_AppUuid[] = "be0c4000-0000-4000-8000-000000000001";

std::string Document() {
  std::string doc = std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") +
                    k_AppUuid + R"(", "name": "Chain", "block": [)";
  char block[512];
  for (int i = 0; i < k_Blocks; ++i) {
    const bool gate = i % 2 == 0;
    int n = snprintf(block, sizeof block, R"(%s{"id": %d, "type": %d, "uuid": "be0c4000-0000-4000-8000-%012d")",
                     i == 0 ? "" : ", ", i + 1, gate ? 201 : 701, i + 2);
    doc.append(block, static_cast<size_t>(n));
    if (gate && i >= 2) {  // ids: previous gate i - 1, the Math block before it i
      n = snprintf(block, sizeof block,
                   R"(, "input": [{"type": "BOOL", "name": "Input1", "output": "Output", "block": %d}, )"
                   R"({"type": "BOOL", "name": "Input2", "output": "Error", "block": %d}])",
                   i - 1, i);
      doc.append(block, static_cast<size_t>(n));
    } else if (!gate && i >= 3) {  // the previous Math block, id i - 1
      n = snprintf(block, sizeof block,
                   R"(, "input": [{"type": "DEC", "name": "Input1", "output": "Output", "block": %d}])", i - 1);
      doc.append(block, static_cast<size_t>(n));
    }
    doc += gate ? R"(, "constant": {"InvertInput1": 1, "InvertInput2": 1}})"
                : R"(, "constant": {"Type": 0, "Input2": 0.5}})";
  }
  doc += "]}}";
  return doc;
}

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
  state.counters["ns_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * k_Blocks,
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
