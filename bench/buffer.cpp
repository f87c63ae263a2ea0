// Buffer writers and readers over 1 MiB of 32-bit numbers.
#include <benchmark/benchmark.h>

#include "core/foundation/Buffer.h"

namespace {

constexpr uint32_t k_Bytes = 1u << 20;
constexpr uint32_t k_Count = k_Bytes / 4;

void BM_AddUInt32(benchmark::State& state) {
  ScopedBuffer sb(static_cast<int32_t>(k_Bytes));
  for (auto _ : state) {
    Buffer_Clear(sb.get());
    for (uint32_t i = 0; i < k_Count; ++i) Buffer_AddUInt32(sb.get(), i);
    benchmark::DoNotOptimize(sb->m_Buffer[k_Bytes - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_Bytes);
}
BENCHMARK(BM_AddUInt32);

// The same from an auto-expanding 64-byte buffer (steps of 64): the cost of
// growing a message buffer as it is built.
void BM_AddUInt32_Growing(benchmark::State& state) {
  for (auto _ : state) {
    ScopedBuffer sb(-1);
    for (uint32_t i = 0; i < k_Count; ++i) Buffer_AddUInt32(sb.get(), i);
    benchmark::DoNotOptimize(sb->m_Buffer[k_Bytes - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_Bytes);
}
BENCHMARK(BM_AddUInt32_Growing);

void BM_ReadUInt32(benchmark::State& state) {
  ScopedBuffer sb(static_cast<int32_t>(k_Bytes));
  for (uint32_t i = 0; i < k_Count; ++i) Buffer_AddUInt32(sb.get(), i);
  sb->m_ReadByteOrder = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Buffer_ResetRead(sb.get());
    uint32_t sum = 0;
    uint32_t v = 0;
    while (Buffer_ReadUInt32(sb.get(), &v) == 0) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_Bytes);
}
BENCHMARK(BM_ReadUInt32)->Arg(0)->Arg(1)->ArgName("order");

}  // namespace
