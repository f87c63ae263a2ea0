// Clocks and date texts. Every clock read of the program goes through the four
// clock functions here, and they read one replaceable source, so tests drive
// monotonic and wall time without sleeping. The system clock is set only
// through Clock_SetSystemTimeMS, which tests replace as well.
#pragma once

#include <cstdint>
#include <ctime>

struct wString;

// --- the clock seam --------------------------------------------------------

// A source of the two clocks, in milliseconds. The default reads
// CLOCK_MONOTONIC and CLOCK_REALTIME.
struct ClockSource {
  void* context;                            // handed to both readers
  uint64_t (*monotonic_ms)(void* context);  // monotonic milliseconds, never going back
  uint64_t (*realtime_ms)(void* context);   // wall clock, epoch milliseconds
};

// Installs a source (none restores the system clocks) and forgets the last
// wall-clock readings, so that the new time line raises no backward-step
// warning against the old one. The source must outlive its use.
void Clock_SetSource(const ClockSource* source);

// Sets the system's wall clock (settimeofday); 0 or -1. Tests replace the
// setter with Clock_SetSystemTimeSetter so that they never change the machine's clock.
int Clock_SetSystemTimeMS(uint64_t epoch_ms);
using ClockSystemTimeSetter = int (*)(void* context, uint64_t epoch_ms);
void Clock_SetSystemTimeSetter(ClockSystemTimeSetter setter, void* context);  // none: settimeofday

// --- the clocks --------------------------------------------------------------

// Monotonic seconds (milliseconds / 1000).
uint32_t SystemMonotonic();
// Monotonic milliseconds into out (when given); also returned.
uint64_t SystemMonotonicMS(uint64_t* out);
// Wall clock in ms, also into out (when given). Prints
// "Warning! SystemTimeMS har been reversed!\r" when it went backwards.
uint64_t SystemTimeMS(uint64_t* out);
// Wall clock in whole seconds. Prints "Warning! SystemTime har been reversed!\r"
// when it went backwards.
uint32_t SystemTime();

// --- date records ------------------------------------------------------------

struct DateTime {
  char utc[20];         // "%Y-%m-%d %H:%M:%S"
  char utc_date[11];    // first 10 characters of utc
  char utc_time[9];     // hh:mm:ss
  struct tm utc_tm;     // gmtime
  char local[20];       // as utc, in local time
  char local_date[11];  // first 10 characters of local
  char local_time[9];   // hh:mm:ss
  struct tm local_tm;   // localtime
  uint64_t epoch;       // seconds since 1970-01-01 00:00:00 UTC (before 1970: the
                        // two's complement of the negative count, as int64_t)
};

struct DateTimeMS {
  char utc[24];         // "%Y-%m-%d %H:%M:%S.%03u"
  char utc_date[11];    // first 10 characters of utc
  char utc_time[9];     // hh:mm:ss, without milliseconds
  struct tm utc_tm;     // gmtime of epoch / 1000
  char local[24];       // as utc, in local time
  char local_date[11];  // first 10 characters of local
  char local_time[9];   // hh:mm:ss, without milliseconds
  struct tm local_tm;   // localtime of epoch / 1000
  uint64_t epoch;       // milliseconds since the epoch
};

// Clear the record and fill it from an epoch: the broken-down times, then the
// texts; when the local time does not print as 19 characters (a year beyond
// 9999) every text stays empty. The MS form appends ".%03u" to both texts.
void DateTime_SetEpoch(DateTime* dt, uint64_t epoch_s);
void DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epoch_ms);

// The text-and-broken-down-time part that DateTime_Internal_Parse fills: one
// of the two halves of a DateTime.
struct DateTime_Part {
  char* text;  // 20 characters
  char* date;  // 11
  char* time;  // 9
  struct tm* tm;
};

// Result codes of DateTime_Internal_Parse and DateTime_Parse.
enum DateTime_Parse_Result : int {
  DateTime_Parse_OK = 0,
  DateTime_Parse_BadLength = -1,    // length not 19, 16, 10 or 8 (or no text)
  DateTime_Parse_BadDateTime = -2,  // 19 or 16 characters that are no date and time
  DateTime_Parse_BadDate = -3,      // 10 characters that are no date
  DateTime_Parse_BadTime = -4,      // 8 characters that are no time
};

// Reads "%u-%u-%u %u:%u:%u" (19 characters), "%u-%u-%u %u:%u" (16),
// "%u-%u-%u" (10, time 00:00:00) or "%u:%u:%u" (8, date 1970-01-01) into the
// part (daylight-saving flag -1): 0; -1 length not 19, 16, 10 or 8; -2 a
// 19/16-character text that does not read as date and time; -3 a 10-character
// text that is not a date; -4 an 8-character text that is not a time. On an
// error the part is untouched.
int DateTime_Internal_Parse(DateTime_Part part, const char* text);
// Parses a local-time text (daylight saving decided by the system: mktime with
// tm_isdst -1) and fills the whole record from the resulting epoch; the code of
// DateTime_Internal_Parse, or that length's code when mktime cannot represent
// the time. The record is cleared on an error.
int DateTime_Parse(DateTime* dt, const char* text);

// Text of a time in ms, formatted with strftime (format none:
// "%Y-%m-%d %H:%M:%S"), in UTC when utc is 1, else local time. Returned by
// value so that two texts can be printed in one line; "" when it does not fit.
struct TimeText {
  char text[64];
  const char* c_str() const { return text; }
};
TimeText ms_time_to_string(const char* format, uint64_t epoch_ms, int utc);

// Appends a duration ("%id %ih %im %is", "%ih %im %is", "%im %is" or "%is").
void time_PrintFromSeconds(wString* s, uint32_t seconds);

// Splits epoch seconds (a double; negative counts back from 1970; fractions
// truncated towards the start of the second) into the proleptic Gregorian UTC
// date and time; month and day start at 1. A value that is not finite reads as
// 0; one whose year would not fit an int is clamped.
void Clock_PrintDate(int* year, int* month, int* day, int* hour, int* minute, int* second, double epoch_s);
