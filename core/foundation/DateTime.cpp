#include "core/foundation/DateTime.h"

#include <sys/time.h>

#include <cstdio>

namespace {

uint64_t SystemMonotonicSource(void*) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t SystemRealtimeSource(void*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

constexpr ClockSource kSystemClock{nullptr, &SystemMonotonicSource, &SystemRealtimeSource};
const ClockSource* g_ClockSource = &kSystemClock;

int SetTimeOfDay(void*, uint64_t epoch_ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(epoch_ms / 1000u);
  tv.tv_usec = static_cast<suseconds_t>((epoch_ms % 1000u) * 1000u);
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

ClockSystemTimeSetter g_TimeSetter = &SetTimeOfDay;
void* g_TimeSetterContext = nullptr;

// Last readings, against which a backward step of the wall clock is noticed.
uint32_t g_LastSystemTime = 0;
uint64_t g_LastSystemTimeMS = 0;

}  // namespace

void Clock_SetSource(const ClockSource* source) { g_ClockSource = source ? source : &kSystemClock; }

int Clock_SetSystemTimeMS(uint64_t epoch_ms) { return g_TimeSetter(g_TimeSetterContext, epoch_ms); }

void Clock_SetSystemTimeSetter(ClockSystemTimeSetter setter, void* context) {
  g_TimeSetter = setter ? setter : &SetTimeOfDay;
  g_TimeSetterContext = setter ? context : nullptr;
}

uint64_t SystemMonotonicMS(uint64_t* out) {
  uint64_t ms = g_ClockSource->monotonic_ms(g_ClockSource->context);
  if (out) *out = ms;
  return ms;
}

uint32_t SystemMonotonic() { return static_cast<uint32_t>(SystemMonotonicMS(nullptr) / 1000u); }

uint64_t SystemTimeMS(uint64_t* out) {
  uint64_t ms = g_ClockSource->realtime_ms(g_ClockSource->context);
  if (ms < g_LastSystemTimeMS) printf("Warning! SystemTimeMS har been reversed!\r");
  g_LastSystemTimeMS = ms;
  if (out) *out = ms;
  return ms;
}

uint32_t SystemTime() {
  uint32_t s = static_cast<uint32_t>(g_ClockSource->realtime_ms(g_ClockSource->context) / 1000u);
  if (s < g_LastSystemTime) printf("Warning! SystemTime har been reversed!\r");
  g_LastSystemTime = s;
  return s;
}
