// The resolver's cache: a request for a name that is cached and fresh, with
// 16 names in the cache and the asked one last in it (the whole linear
// search). The hit writes its log line, which costs most of the figure;
// standard output goes to /dev/null so that the terminal adds nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/BenchSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "net/Dorv_DNSClient.h"

namespace {

uint64_t g_Ms = 1000000;
uint64_t Monotonic(void*) { return g_Ms; }
uint64_t Realtime(void*) { return 1700000000000ULL + g_Ms; }

void BM_CacheHit(benchmark::State& state) {
  ClockSource source{nullptr, &Monotonic, &Realtime};
  Clock_SetSource(&source);
  StateMachineWorker_Initialize();
  Silence quiet;
  Dorv_DNSClient* c = Dorv_DNSClient_Initialize("127.0.0.1", Dorv_DNSClient_Port);
  char names[Dorv_DNSClient_Entries][32];
  for (int i = 0; i < Dorv_DNSClient_Entries; ++i) {
    snprintf(names[i], sizeof names[i], "host-%02d.example.test", i);
    Dorv_DNSClient_Entry& e = c->entries[i];
    e.name = strdup(names[i]);
    e.length = strlen(names[i]);
    e.state = Dorv_DNSClient_Entry_Resolved;
    e.time = g_Ms;
    e.ttl = 3600;
    e.address = 0x7F000001u + static_cast<uint32_t>(i);
  }
  const char* last = names[Dorv_DNSClient_Entries - 1];
  uint32_t address = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Dorv_DNSClient_Resolve(last, &address));
    benchmark::DoNotOptimize(address);
  }
  if (address != 0x7F000001u + Dorv_DNSClient_Entries - 1) state.SkipWithError("not a cache hit");
  Dorv_DNSClient_Dispose();
  StateMachineWorker_Dispose();
  Clock_SetSource(nullptr);
}
BENCHMARK(BM_CacheHit);

// The hit's log line alone: subtracted from the hit, the resolver's own share.
void BM_HitLogLineAlone(benchmark::State& state) {
  ClockSource source{nullptr, &Monotonic, &Realtime};
  Clock_SetSource(&source);
  Silence quiet;
  for (auto _ : state)
    wrintf("Found cache entry \"%s\". Entry is in state: %s\r\n", "host-15.example.test", "Resolved");
  Clock_SetSource(nullptr);
}
BENCHMARK(BM_HitLogLineAlone);

}  // namespace
