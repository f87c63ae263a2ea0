/*
 * Reads the monotonic and wall clocks through a replaceable set of function pointers and converts
 * epoch counts to and from calendar fields and texts. The current source, the setter and the last
 * two wall-clock readings are file-level state. Parsing takes two passes: the text is split into
 * calendar fields, mktime turns these into an epoch, and the record is then rebuilt from that
 * epoch, so parsed records and directly set ones are filled by the same code. Clock_PrintDate
 * stands apart: it does its own calendar arithmetic on a double, without the C library's time
 * conversion or the time zone.
 */
#include "core/foundation/DateTime.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/foundation/Saturate.h"
#include "core/foundation/wString.h"

namespace {

// Seconds x 1000 + nanoseconds / 1,000,000 of a system clock.
uint64_t ReadClockMS(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t SystemMonotonicSource(void*) { return ReadClockMS(CLOCK_MONOTONIC); }
uint64_t SystemRealtimeSource(void*) { return ReadClockMS(CLOCK_REALTIME); }

constexpr ClockSource k_SystemClock{nullptr, &SystemMonotonicSource, &SystemRealtimeSource};
const ClockSource* g_ClockSource = &k_SystemClock;

int SetTimeOfDay(void*, uint64_t epoch_ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(epoch_ms / 1000u);
  // The remainder below one second becomes microseconds: 1500 ms gives 1 s and 500000 us, so
  // tv_usec stays under 1000000.
  tv.tv_usec = static_cast<suseconds_t>((epoch_ms % 1000u) * 1000u);
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

ClockSystemTimeSetter g_TimeSetter = &SetTimeOfDay;
void* g_TimeSetterContext = nullptr;

// Last readings, against which a backward step of the wall clock is noticed.
uint32_t g_LastSystemTime = 0;
uint64_t g_LastSystemTimeMS = 0;

}  // namespace

void Clock_SetSource(const ClockSource* source) {
  g_ClockSource = source ? source : &k_SystemClock;
  // Another source is another time line: its first readings are compared with nothing.
  g_LastSystemTime = 0;
  g_LastSystemTimeMS = 0;
}

int Clock_SetSystemTimeMS(uint64_t epoch_ms) { return g_TimeSetter(g_TimeSetterContext, epoch_ms); }

void Clock_SetSystemTimeSetter(ClockSystemTimeSetter setter, void* context) {
  g_TimeSetter = setter ? setter : &SetTimeOfDay;
  // The context belongs to the caller's setter, so it is dropped together with it when the default
  // returns.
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
  // An equal reading is no step back. The reading is stored even after a warning, so one step back
  // warns once and later readings are measured from the new time.
  if (ms < g_LastSystemTimeMS) printf("Warning! SystemTimeMS har been reversed!\r");
  g_LastSystemTimeMS = ms;
  if (out) *out = ms;
  return ms;
}

uint32_t SystemTime() {
  // Reads the source directly, so this call neither consults nor updates the millisecond reading.
  // The comparison is in whole seconds: a step from 5900 to 5100 ms goes unnoticed because both
  // give 5.
  uint32_t s = static_cast<uint32_t>(g_ClockSource->realtime_ms(g_ClockSource->context) / 1000u);
  if (s < g_LastSystemTime) printf("Warning! SystemTime har been reversed!\r");
  g_LastSystemTime = s;
  return s;
}

// --- date records ------------------------------------------------------------

namespace {

constexpr char k_DateTimeFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr size_t k_DateTimeLength = 19;  // "YYYY-MM-DD hh:mm:ss"
constexpr size_t k_DateLength = 10;
constexpr size_t k_TimeOffset = 11;  // hh:mm:ss starts after the date and a blank
constexpr size_t k_TimeLength = 8;

// Fills text, date and time from a broken-down time, with ".%03u" of ms
// appended to the text when ms >= 0 (text then holds 24 characters). False when
// the time does not print as exactly 19 characters (the texts stay empty).
bool FillTexts(const tm& t, char* text, char* date, char* time, int ms) {
  char full[64];
  // A year that does not print with four digits would shift every later offset; the length check
  // rejects it before the fixed-position copies below.
  if (strftime(full, sizeof full, k_DateTimeFormat, &t) != k_DateTimeLength) return false;
  memcpy(text, full, k_DateTimeLength + 1);
  memcpy(date, full, k_DateLength);
  date[k_DateLength] = '\0';
  memcpy(time, full + k_TimeOffset, k_TimeLength);
  time[k_TimeLength] = '\0';
  // A text with milliseconds needs 24 bytes: 19 characters, the dot, three digits and the NUL. The
  // texts of DateTime have 20, so its caller passes -1. For 7 ms the digits are 0, 0 and 7.
  if (ms >= 0) {
    char* p = text + k_DateTimeLength;
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100 % 10);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p = '\0';
  }
  return true;
}

// Shared by DateTime and DateTimeMS, whose fields have the same names.
template <class Record>
void FillRecord(Record* dt, time_t seconds, int ms) {
  // The callers have cleared the record, so an early return leaves the texts not yet reached
  // empty. Local time goes first: if it does not print, the UTC texts are not attempted.
  if (localtime_r(&seconds, &dt->local_tm) == nullptr) return;
  if (gmtime_r(&seconds, &dt->utc_tm) == nullptr) return;
  if (!FillTexts(dt->local_tm, dt->local, dt->local_date, dt->local_time, ms)) return;
  FillTexts(dt->utc_tm, dt->utc, dt->utc_date, dt->utc_time, ms);
}

// The parse error of a text of this length (the text was well formed but is
// no time the system can represent).
int ParseErrorFor(size_t length) {
  switch (length) {
    case 19:
    case 16: return DateTime_Parse_BadDateTime;
    case 10: return DateTime_Parse_BadDate;
    default: return DateTime_Parse_BadTime;
  }
}

}  // namespace

void DateTime_SetEpoch(DateTime* dt, uint64_t epoch_s) {
  *dt = DateTime{};
  dt->epoch = epoch_s;
  // A count before 1970 arrives as a two's complement value and turns negative again in the cast:
  // 2^64 - 1 becomes -1, which is 1969-12-31 23:59:59 UTC.
  FillRecord(dt, static_cast<time_t>(epoch_s), -1);
}

void DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epoch_ms) {
  *dt = DateTimeMS{};
  dt->epoch = epoch_ms;
  FillRecord(dt, static_cast<time_t>(epoch_ms / 1000u), static_cast<int>(epoch_ms % 1000u));
}

int DateTime_Internal_Parse(DateTime_Part part, const char* text) {
  if (text == nullptr) return DateTime_Parse_BadLength;
  // Counting stops at 20, so a longer text is not scanned to its end and lands in the default
  // case.
  size_t length = strnlen(text, k_DateTimeLength + 1);
  unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  char date[k_DateLength + 1] = "1970-01-01";
  char time[k_TimeLength + 1] = "00:00:00";
  switch (length) {
    case 19:
      if (sscanf(text, "%u-%u-%u %u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6)
        return DateTime_Parse_BadDateTime;
      break;
    case 16:
      if (sscanf(text, "%u-%u-%u %u:%u", &year, &month, &day, &hour, &minute) != 5) return DateTime_Parse_BadDateTime;
      break;
    case 10:
      if (sscanf(text, "%u-%u-%u", &year, &month, &day) != 3) return DateTime_Parse_BadDate;
      break;
    case 8:
      if (sscanf(text, "%u:%u:%u", &hour, &minute, &second) != 3) return DateTime_Parse_BadTime;
      break;
    default: return DateTime_Parse_BadLength;
  }
  if (length != 8) memcpy(date, text, k_DateLength);
  if (length == 8) {
    memcpy(time, text, k_TimeLength);
  } else if (length > k_TimeOffset) {
    // strncpy adds no NUL after a full eight characters; the cleared ninth byte ends the text. The
    // 16-character form supplies only hh:mm, and a 10-character text does not get here, keeping
    // 00:00:00.
    memset(time, 0, sizeof time);
    strncpy(time, text + k_TimeOffset, k_TimeLength);
  }
  *part.tm = tm{};
  // Unsigned fields wrap into int by modular conversion; mktime normalizes.
  part.tm->tm_year = static_cast<int>(year - 1900u);
  // tm_mon counts from 0, so month 1 is stored as 0; month 0 becomes -1, which mktime reads as
  // December of the year before.
  part.tm->tm_mon = static_cast<int>(month - 1u);
  part.tm->tm_mday = static_cast<int>(day);
  part.tm->tm_hour = static_cast<int>(hour);
  part.tm->tm_min = static_cast<int>(minute);
  part.tm->tm_sec = static_cast<int>(second);
  part.tm->tm_isdst = -1;  // the system decides daylight saving
  memcpy(part.date, date, sizeof date);
  memcpy(part.time, time, sizeof time);
  snprintf(part.text, k_DateTimeLength + 1, "%s %s", date, time);
  return DateTime_Parse_OK;
}

int DateTime_Parse(DateTime* dt, const char* text) {
  *dt = DateTime{};
  int result = DateTime_Internal_Parse(DateTime_Part{dt->local, dt->local_date, dt->local_time, &dt->local_tm}, text);
  if (result != DateTime_Parse_OK) {
    *dt = DateTime{};
    return result;
  }
  // mktime normalizes its argument, so it works on a copy. Days past the end of a month are
  // carried over: 2023-02-30 becomes 2023-03-02, and the record filled below shows that date.
  tm local = dt->local_tm;
  // -1 is also the valid epoch of 1969-12-31 23:59:59 UTC. Clearing errno first lets EOVERFLOW
  // tell a failure from that time.
  errno = 0;
  time_t epoch = mktime(&local);
  if (epoch == static_cast<time_t>(-1) && errno == EOVERFLOW) {
    *dt = DateTime{};
    return ParseErrorFor(strlen(text));
  }
  DateTime_SetEpoch(dt, static_cast<uint64_t>(epoch));
  return DateTime_Parse_OK;
}

TimeText ms_time_to_string(const char* format, uint64_t epoch_ms, int utc) {
  TimeText out{};
  time_t seconds = static_cast<time_t>(epoch_ms / 1000u);
  tm t{};
  if ((utc == 1 ? gmtime_r(&seconds, &t) : localtime_r(&seconds, &t)) == nullptr) return out;
  // strftime returns 0 when the result does not fit and leaves the buffer's contents undefined, so
  // the text is emptied explicitly.
  if (strftime(out.text, sizeof out.text, format ? format : k_DateTimeFormat, &t) == 0) out.text[0] = '\0';
  return out;
}

// Units above the largest non-zero one are left out, those below it are kept even at zero: 3600
// gives "1h 0m 0s", 90061 gives "1d 1h 1m 1s" and 0 gives "0s".
void time_PrintFromSeconds(wString* s, uint32_t t) {
  const int days = static_cast<int>(t / 86400u);
  const int hours = static_cast<int>(t % 86400u / 3600u);
  const int minutes = static_cast<int>(t % 3600u / 60u);
  const int seconds = static_cast<int>(t % 60u);
  if (t >= 86400u) {
    wString_sprintf(s, "%id %ih %im %is", days, hours, minutes, seconds);
  } else if (t >= 3600u) {
    wString_sprintf(s, "%ih %im %is", hours, minutes, seconds);
  } else if (t >= 60u) {
    wString_sprintf(s, "%im %is", minutes, seconds);
  } else {
    wString_sprintf(s, "%is", seconds);
  }
}

namespace {

constexpr int64_t k_SecondsPerDay = 86400;
constexpr int64_t k_DaysPer400Years = 146097;
// Beyond about five million 400-year cycles the year no longer fits an int.
constexpr int64_t k_MaxDays = k_DaysPer400Years * 5000000;

// Remainders are only compared with 0, so the negative remainders C++ gives for negative years do
// no harm.
constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr int DaysInYear(int64_t y) { return IsLeapYear(y) ? 366 : 365; }

}  // namespace

void Clock_PrintDate(int* year, int* month, int* day, int* hour, int* minute, int* second, double epoch_s) {
  if (!std::isfinite(epoch_s)) epoch_s = 0;
  // Rounding down, not towards zero, puts times before 1970 in the day they fall in: -1 s gives
  // day -1, and in_day below becomes 86399, that is 23:59:59.
  double whole_days = std::floor(epoch_s / static_cast<double>(k_SecondsPerDay));
  int64_t days = std::clamp(Saturate<int64_t>(whole_days), -k_MaxDays, k_MaxDays);
  // Seconds into the day, truncated (floor above makes them non-negative).
  double in_day = epoch_s - static_cast<double>(days) * static_cast<double>(k_SecondsPerDay);
  // When days was clamped, epoch_s can lie far outside that day; the limits keep the clock fields
  // within 00:00:00 to 23:59:59.
  int64_t sod = std::clamp(Saturate<int64_t>(in_day), int64_t{0}, k_SecondsPerDay - 1);

  // Whole 400-year cycles (each exactly 146,097 days), then single years.
  int64_t cycles = days / k_DaysPer400Years;
  int64_t rest = days % k_DaysPer400Years;
  // Division truncates towards zero, so a negative remainder borrows one cycle: day -1 becomes
  // rest 146096 in cycle -1, counted from 1570-01-01, which the loops below bring to 1969-12-31.
  if (rest < 0) {
    rest += k_DaysPer400Years;
    cycles -= 1;
  }
  int64_t y = 1970 + 400 * cycles;
  // rest is less than one full cycle, so this takes fewer than 400 steps and leaves the day of the
  // year, counted from 0.
  while (rest >= DaysInYear(y)) {
    rest -= DaysInYear(y);
    ++y;
  }
  static constexpr int k_MonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0;
  // Stopping at 11 leaves December whatever remains. Day 59 is 28 after January: below 29 in a
  // leap year, so February 29; otherwise February is used up and it is March 1.
  for (; m < 11; ++m) {
    int length = k_MonthDays[m] + (m == 1 && IsLeapYear(y) ? 1 : 0);
    if (rest < length) break;
    rest -= length;
  }
  *year = static_cast<int>(y);
  *month = m + 1;
  *day = static_cast<int>(rest) + 1;
  *hour = static_cast<int>(sod / 3600);
  *minute = static_cast<int>(sod % 3600 / 60);
  *second = static_cast<int>(sod % 60);
}
