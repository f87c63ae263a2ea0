// The task worker's own cost: a full pass over 1000 idle normal tasks (each
// asleep until far ahead, so the worker only looks at it), and one iteration
// over 1000 priority tasks that return at once. The sleep after each
// iteration is replaced by nothing, so only the worker's work is measured;
// the clocks are the real ones.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"

namespace {

void NoSleep(uint32_t) {}
void Idle(StateMachineTask*, uint64_t) {}

constexpr int k_Tasks = 1000;

void BM_PassOver1000IdleTasks(benchmark::State& state) {
  StateMachineWorker_SetSleep(&NoSleep);
  StateMachineWorker_Initialize();
  uint64_t far = SystemMonotonicMS(nullptr) + 3600000;
  for (int i = 0; i < k_Tasks; ++i) {
    StateMachineTask* t = StateMachineWorker_CreateTask(nullptr, &Idle, "Idle", nullptr);
    t->wake_ms = far;
  }
  for (auto _ : state) {
    for (int i = 0; i < k_Tasks; ++i) benchmark::DoNotOptimize(StateMachineWorker_Work());
  }
  state.counters["per_task_ns"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_Tasks,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}
BENCHMARK(BM_PassOver1000IdleTasks)->Unit(benchmark::kMicrosecond);

// The same pass on a clock source that costs nothing: the worker's own share
// of the pass, apart from the monotonic clock read each iteration needs.
uint64_t g_FakeMs = 1000000;
uint64_t FakeMonotonic(void*) { return g_FakeMs; }
uint64_t FakeRealtime(void*) { return 1700000000000ULL + g_FakeMs; }

void BM_PassOver1000IdleTasksWithoutClockCost(benchmark::State& state) {
  ClockSource source{nullptr, &FakeMonotonic, &FakeRealtime};
  Clock_SetSource(&source);
  StateMachineWorker_SetSleep(&NoSleep);
  StateMachineWorker_Initialize();
  for (int i = 0; i < k_Tasks; ++i) {
    StateMachineTask* t = StateMachineWorker_CreateTask(nullptr, &Idle, "Idle", nullptr);
    t->wake_ms = g_FakeMs + 3600000;
  }
  for (auto _ : state) {
    for (int i = 0; i < k_Tasks; ++i) benchmark::DoNotOptimize(StateMachineWorker_Work());
  }
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
  Clock_SetSource(nullptr);
}
BENCHMARK(BM_PassOver1000IdleTasksWithoutClockCost)->Unit(benchmark::kMicrosecond);

// One read of the monotonic clock, as each iteration makes.
void BM_MonotonicClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SystemMonotonicMS(nullptr));
}
BENCHMARK(BM_MonotonicClockRead);

void BM_IterationOver1000PriorityTasks(benchmark::State& state) {
  StateMachineWorker_SetSleep(&NoSleep);
  StateMachineWorker_Initialize();
  for (int i = 0; i < k_Tasks; ++i) StateMachineWorker_CreatePrio(nullptr, &Idle);
  StateMachineWorker_CreateTask(nullptr, &Idle, "Normal", nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work());
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}
BENCHMARK(BM_IterationOver1000PriorityTasks)->Unit(benchmark::kMicrosecond);

// The same pass with the statistics on: two processor-clock readings per task run.
void BM_PassOver1000RunningTasksWithStatistics(benchmark::State& state) {
  StateMachineWorker_SetSleep(&NoSleep);
  StateMachineWorker_Initialize();
  for (int i = 0; i < k_Tasks; ++i) StateMachineWorker_CreateTask(nullptr, &Idle, "Busy", nullptr);
  g_StateMachineWorker.stats_on = 1;
  for (auto _ : state) {
    for (int i = 0; i < k_Tasks; ++i) benchmark::DoNotOptimize(StateMachineWorker_Work());
  }
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}
BENCHMARK(BM_PassOver1000RunningTasksWithStatistics)->Unit(benchmark::kMicrosecond);

}  // namespace
