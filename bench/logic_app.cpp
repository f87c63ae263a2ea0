// A generated application of 10,000 blocks chained through their pins: the
// cost of one work pass per block (goal: at most 20 ns) and of loading the
// application from its document (goal: under 50 ms).
//
// The blocks alternate between the type numbers of the AND gate (201) and the
// Math block (701); the tests' probe family (tests/logic/LogicsTestFamily.h)
// stands in for both, each block reading the previous block's "Out" (DEC) and
// "Flag" (BOOL).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/StateMachineWorker.h"
#include "tests/logic/LogicsTestFamily.h"

namespace {

constexpr int k_Blocks = 10000;
constexpr char k_AppUuid[] = "be0c4000-0000-4000-8000-000000000001";

// A working folder of its own for the whole run.
struct BenchFolder {
  std::string path;
  std::string old;
  BenchFolder() {
    old = std::filesystem::current_path().string();
    char templ[] = "/tmp/dorv-bench-XXXXXX";
    path = mkdtemp(templ);
    std::filesystem::current_path(path);
  }
  ~BenchFolder() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(path);
  }
};

std::string Document() {
  std::string doc = std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") +
                    k_AppUuid + R"(", "name": "Chain", "block": [)";
  char block[512];
  for (int i = 0; i < k_Blocks; ++i) {
    const int type = i % 2 == 0 ? 201 : 701;
    int n = snprintf(block, sizeof block, R"(%s{"id": %d, "type": %d, "uuid": "be0c4000-0000-4000-8000-%012d")",
                     i == 0 ? "" : ", ", i + 1, type, i + 2);
    doc.append(block, static_cast<size_t>(n));
    if (i > 0) {
      n = snprintf(block, sizeof block,
                   R"(, "input": [{"type": "DEC", "name": "In", "output": "Out", "block": %d}, )"
                   R"({"type": "BOOL", "name": "Enable", "output": "Flag", "block": %d}])",
                   i, i);
      doc.append(block, static_cast<size_t>(n));
    }
    doc += R"(, "constant": {"Step": 0.5}})";
  }
  doc += "]}}";
  return doc;
}

// Standard output goes to /dev/null while an application loads: the factory
// prints one line per block.
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

struct Setup {
  BenchFolder folder;
  TestProbeTypes probe{{201, 701}};
  TestEngine engine;
  std::string path = std::string("Logics/apps/") + k_AppUuid + ".wlogic";
  Setup() {
    StateMachineWorker_Initialize();
    FILE* f = fopen(path.c_str(), "wb");
    std::string doc = Document();
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
  }
  ~Setup() { StateMachineWorker_Dispose(); }
  LogicsApp* Load() {
    QuietStdout quiet;
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(engine.get(), path.c_str(), nullptr, nullptr, nullptr, nullptr, &app) != 0) return nullptr;
    return app;
  }
  void Dispose(LogicsApp* app) {
    QuietStdout quiet;
    LogicsApp_Dispose(app);
    StateMachineWorker_Work();  // frees the removed task
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_WorkPass(benchmark::State& state) {
  Setup& s = Shared();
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
  // The chain really ran: the last block holds the sum of the steps before it.
  benchmark::DoNotOptimize(static_cast<TestProbe*>(static_cast<LogicsBlock*>(app->blocks.head->data)->data)->out);
  state.SetItemsProcessed(state.iterations() * k_Blocks);
  state.counters["ns_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * k_Blocks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  s.Dispose(app);
}
BENCHMARK(BM_WorkPass)->Unit(benchmark::kMicrosecond);

void BM_LoadDocument(benchmark::State& state) {
  Setup& s = Shared();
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
  Setup& s = Shared();
  for (auto _ : state) {
    json_error_t error;
    json_t* doc = json_load_file(s.path.c_str(), 0, &error);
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
