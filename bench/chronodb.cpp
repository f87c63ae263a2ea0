// Reading one year of 15-minute slots (35,040 DOUBLE values) from a time-series
// file in order: the walk an export uses (ChronoDB_Walk), and the same range
// read slot by slot with ChronoDB_GetValue and search. The goal: well under
// 50 ms for the year. Writing the year is measured beside them.
#include "services/ChronoDB.h"

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/BenchSupport.h"

namespace {

constexpr uint64_t k_Interval = 15 * 60 * 1000;
constexpr uint64_t k_Slots = 365 * 96;          // 35,040
constexpr uint64_t k_Start = 1704067200000ULL;  // 2024-01-01 00:00 UTC
constexpr uint64_t k_End = k_Start + k_Slots * k_Interval;

// A file in its own folder holding the year: every slot written.
struct YearFile {
  BenchFolder folder;
  ChronoDB db{};
  YearFile() {
    Silence quiet;
    ChronoDB_Initialize(&db, "", "6a0b2c4d-1e3f-4a5b-8c7d-9e0f1a2b3c4d");
    ChronoDB_Create(&db, k_Start, k_Interval, ComValue_Type_DOUBLE);
    for (uint64_t i = 0; i < k_Slots; ++i) {
      ComValue v;
      ComValue_SetDouble(&v, 20.0 + static_cast<double>(i % 100) / 10.0);
      uint64_t t = k_Start + i * k_Interval;
      ChronoDB_SetValue(&db, &t, &v);
    }
  }
  ~YearFile() { ChronoDB_Dispose(&db); }
};

struct Sum {
  double total = 0;
  int64_t found = 0;
};

int Add(void* context, uint64_t, int result, uint64_t, const ComValue* value) {
  auto* sum = static_cast<Sum*>(context);
  if (result == 0) {
    sum->total += ComValue_Get<double>(value);
    sum->found++;
  }
  return 0;
}

void BM_ReadYearWalk(benchmark::State& state) {
  YearFile year;
  for (auto _ : state) {
    Sum sum;
    ChronoDB_Walk(&year.db, k_Start, k_End, k_Interval, Add, &sum);
    if (sum.found != static_cast<int64_t>(k_Slots)) state.SkipWithError("values missing");
    benchmark::DoNotOptimize(sum.total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_Slots));
}
BENCHMARK(BM_ReadYearWalk)->Unit(benchmark::kMillisecond);

void BM_ReadYearGetValue(benchmark::State& state) {
  YearFile year;
  for (auto _ : state) {
    Sum sum;
    for (uint64_t t = k_Start; t < k_End; t += k_Interval) {
      uint64_t at = t;
      ComValue v;
      Add(&sum, t, ChronoDB_GetValue(&year.db, &at, &v, 1), at, &v);
    }
    if (sum.found != static_cast<int64_t>(k_Slots)) state.SkipWithError("values missing");
    benchmark::DoNotOptimize(sum.total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_Slots));
}
BENCHMARK(BM_ReadYearGetValue)->Unit(benchmark::kMillisecond);

void BM_WriteYear(benchmark::State& state) {
  for (auto _ : state) {
    YearFile year;
    benchmark::DoNotOptimize(year.db.store.size);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_Slots));
}
BENCHMARK(BM_WriteYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
