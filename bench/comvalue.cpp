// One typed value written in its message form and read back.
#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "core/foundation/ComValue.h"

namespace {

ComValue Make(const char* text) {
  ComValue v{};
  Silence quiet;  // ComValue_Parse prints its diagnostics; keep them out of the report
  ComValue_Parse(text, &v);
  return v;
}

void RoundTrip(benchmark::State& state, const char* text) {
  ComValue v = Make(text);
  ScopedBuffer sb(256);
  ComValue back{};
  for (auto _ : state) {
    Buffer_Clear(sb.get());
    Buffer_AddComValue(sb.get(), &v);
    int r = Buffer_ReadComValue(sb.get(), &back);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(RoundTrip, UI8, "UI8(7)");
BENCHMARK_CAPTURE(RoundTrip, UI32, "UI32(3735928559)");
BENCHMARK_CAPTURE(RoundTrip, UI64, "UI64(81985529216486895)");
BENCHMARK_CAPTURE(RoundTrip, DOUBLE, "DOUBLE(3.14159)");
BENCHMARK_CAPTURE(RoundTrip, STRING, "STRING(Services)");
BENCHMARK_CAPTURE(RoundTrip, UUID, "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)");
BENCHMARK_CAPTURE(RoundTrip, BUFFER, "BUFFER(000102030405060708090a0b0c0d0e0f)");

}  // namespace
