// The logic engine's start-up and a remote "Commit":
//
// - BM_StartUp: 100 stored applications of 100 blocks each (chains of gates
//   and sums, the program's own families): Logics_Initialize and the worker
//   iterations until every application has had its first work pass. Against
//   the same 100 documents loaded with jansson alone in the same run, between
//   the timed starts (jansson_ms); the counter vs_jansson is the ratio (goal:
//   at most 1.5). BM_ParseOnly is that parse on its own.
// - BM_Commit1000: the "Commit" request of a 1,000-block application with a
//   staged document, through the engine's request handler: load, check and
//   write of the staged document, the swap of the files, and the rebuild of
//   every block (goal: under 50 ms).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/JSON.h"
#include "logic/Logics.h"
#include "messaging/ComMessage.h"

namespace {

constexpr int k_Apps = 100;
constexpr int k_BlocksPerApp = 100;
constexpr int k_CommitBlocks = 1000;

void NoSleep(uint32_t) {}

std::string AppUuid(int n) {
  char text[40];
  snprintf(text, sizeof text, "be0c5000-0000-4000-8000-%012d", n);
  return text;
}
std::string BlockPrefix(int n) {
  char text[32];
  snprintf(text, sizeof text, "be0c%04d-0000-4000-8000-", n);
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A wall clock that moves one second per commit, so that every kept version
// of a commit run gets a time of its own; monotonic time is the system's.
struct SteppingClock {
  uint64_t realtime = 1700000000000ULL;
  ClockSource source{.context = this, .monotonic_ms = Monotonic, .realtime_ms = Realtime};
  static uint64_t Monotonic(void*) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  static uint64_t Realtime(void* self) { return static_cast<SteppingClock*>(self)->realtime; }
};

// The 100 documents in "Logics/apps" of a working folder of their own.
struct StoredApplications {
  BenchFolder folder;
  std::vector<std::string> paths;
  StoredApplications() {
    std::filesystem::create_directories("Logics/apps");
    for (int i = 0; i < k_Apps; ++i) {
      paths.push_back("Logics/apps/" + AppUuid(i) + ".wlogic");
      WriteText(paths.back(), ChainDocument(AppUuid(i).c_str(), BlockPrefix(i).c_str(), k_BlocksPerApp));
    }
  }
};

StoredApplications& Stored() {
  static StoredApplications s;
  return s;
}

// Seconds to read, parse and release every stored document with jansson
// alone: each file read whole, then json_loadb (faster than json_load_file,
// which reads character by character, so the floor is not flattered).
double ParseAll(const StoredApplications& s) {
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  char chunk[65536];
  for (const std::string& path : s.paths) {
    text.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    json_error_t error;
    json_t* doc = json_loadb(text.data(), text.size(), 0, &error);
    benchmark::DoNotOptimize(doc);
    json_decref(doc);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseOnly(benchmark::State& state) {
  StoredApplications& s = Stored();
  for (auto _ : state) ParseAll(s);
  state.counters["documents"] = k_Apps;
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_StartUp(benchmark::State& state) {
  StoredApplications& s = Stored();
  StateMachineWorker_SetSleep(NoSleep);
  double total = 0;
  double parse = 0;  // the same documents with jansson alone, between the timed starts
  for (auto _ : state) {
    state.PauseTiming();
    // The engine's disposal leaves many small chunks free; the allocator
    // would merge them inside whichever timed part comes first (the parse's
    // first file buffer). Merged here, neither pays for it.
    malloc_trim(0);
    parse += ParseAll(s);
    malloc_trim(0);
    StateMachineWorker_Initialize();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Logics* engine = nullptr;
    {
      Silence quiet;  // a line per block and per application
      if (Logics_Initialize(&engine) != 0) {
        state.SkipWithError("the engine did not start");
        break;
      }
      // The engine's task, then one visit per application: each runs its first pass.
      for (int i = 0; i <= k_Apps; ++i) StateMachineWorker_Work();
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (engine->applications.count != k_Apps) state.SkipWithError("not every application loaded");
    {
      Silence quiet;
      Logics_Dispose(engine);
    }
    StateMachineWorker_Dispose();
    state.ResumeTiming();
  }
  StateMachineWorker_SetSleep(nullptr);
  if (state.iterations() > 0) {
    state.counters["jansson_ms"] = parse * 1000 / static_cast<double>(state.iterations());
    state.counters["vs_jansson"] = total / parse;
  }
  state.counters["blocks"] = k_Apps * k_BlocksPerApp;
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond);

void BM_Commit1000(benchmark::State& state) {
  BenchFolder folder;
  SteppingClock clock;
  Clock_SetSource(&clock.source);
  StateMachineWorker_Initialize();
  std::filesystem::create_directories("Logics/apps");
  const std::string uuid = AppUuid(1000);
  const std::string live = "Logics/apps/" + uuid + ".wlogic";
  const std::string document = ChainDocument(uuid.c_str(), BlockPrefix(1000).c_str(), k_CommitBlocks);
  WriteText(live, document);
  Logics* engine = nullptr;
  {
    Silence quiet;
    if (Logics_Initialize(&engine) != 0 || engine->applications.count != 1) {
      state.SkipWithError("the engine did not start with the application");
      return;
    }
  }
  JanssonPtr request(json_pack("{s:i, s:s}", "version", 1, "uuid", uuid.c_str()));
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  ComMessage_SetMethodString(&message, "Commit");
  for (auto _ : state) {
    state.PauseTiming();
    WriteText(live + ".save", document);
    clock.realtime += 1000;
    json_t* reply = nullptr;
    int code = 0;
    state.ResumeTiming();
    {
      Silence quiet;  // the commit's lines and a line per block
      code = Logics_JSONMessageReceived(engine, &message, request.get(), &reply, 0);
    }
    state.PauseTiming();
    json_decref(reply);
    auto* app = static_cast<LogicsApp*>(engine->applications.head->data);
    if (code != 0 || app->blocks.count != k_CommitBlocks) {
      state.SkipWithError("the commit failed");
      break;
    }
    state.ResumeTiming();
  }
  {
    Silence quiet;
    Logics_Dispose(engine);
  }
  StateMachineWorker_Dispose();
  Clock_SetSource(nullptr);
  state.counters["blocks"] = k_CommitBlocks;
}
BENCHMARK(BM_Commit1000)->Unit(benchmark::kMillisecond);

}  // namespace
