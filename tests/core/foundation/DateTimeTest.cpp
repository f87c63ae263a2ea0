/*
 * Checks clock reading, epoch-to-text conversion, date parsing, duration texts and calendar
 * splitting against expected values. Clock tests install a VirtualClock, which lasts as long as
 * its scope, so the readings are fixed numbers; tests that depend on local time hold a
 * ScopedTimeZone in the same way. Most cases sit in tables that feed parameterized tests or plain
 * loops. Records are often filled with junk bytes before a call, so that a field the call leaves
 * alone shows up. The parse tests lean on DateTime_SetEpoch, whose own results are checked against
 * literal texts.
 */
#include "core/foundation/DateTime.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "core/foundation/wString.h"
#include "tests/support/TestSupport.h"

namespace {

// Expected epochs and texts below come from Python: calendar.timegm for UTC,
// datetime(..., tzinfo=zoneinfo.ZoneInfo("Europe/Stockholm")).timestamp()
// for local time.
constexpr char k_Stockholm[] = "Europe/Stockholm";

// --- clocks --------------------------------------------------------------------

TEST(Clocks, ReadTheInstalledSource) {
  // The first argument is the monotonic time and the second the wall clock, both in milliseconds.
  // The second-based readers cut off the fraction: 12345 ms reads as 12 s, and 1700000000999 ms as
  // 1700000000 s, not rounded up.
  VirtualClock clock(12345, 1700000000999ULL);
  uint64_t out = 0;
  EXPECT_EQ(SystemMonotonicMS(&out), 12345u);
  EXPECT_EQ(out, 12345u);
  EXPECT_EQ(SystemMonotonic(), 12u);
  EXPECT_EQ(SystemTimeMS(&out), 1700000000999ULL);
  EXPECT_EQ(out, 1700000000999ULL);
  EXPECT_EQ(SystemTime(), 1700000000u);
  // Advance moves both clocks. The wall clock goes from 1700000000999 to 1700000002000 ms, so its
  // seconds grow by 2 although only 1001 ms passed, while the monotonic seconds go from 12 to 13.
  clock.Advance(1001);
  EXPECT_EQ(SystemMonotonicMS(nullptr), 13346u);
  EXPECT_EQ(SystemMonotonic(), 13u);
  EXPECT_EQ(SystemTime(), 1700000002u);
}

// The inner scope ends the virtual clock before anything is read, so the readings below must come
// from the system again. A leftover source would report a wall clock of about 2 ms and fail the
// comparison with time().
TEST(Clocks, SystemSourceIsRestored) {
  { VirtualClock clock(1, 2); }
  // Back on the machine's clocks: the wall clock agrees with time().
  time_t before = time(nullptr);
  // Read between two calls of time(), so the value is bounded on both sides however slowly the
  // test runs.
  uint64_t ms = SystemTimeMS(nullptr);
  time_t after = time(nullptr);
  EXPECT_GE(ms / 1000, static_cast<uint64_t>(before));
  EXPECT_LE(ms / 1000, static_cast<uint64_t>(after) + 1);  // time() may read a coarser clock
  uint64_t m1 = SystemMonotonicMS(nullptr);
  uint64_t m2 = SystemMonotonicMS(nullptr);
  EXPECT_LE(m1, m2);
  // CLOCK_MONOTONIC is read after m2, so m2 can't be larger if both count from the same origin.
  // The nanoseconds are cut to whole milliseconds to match the unit.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  EXPECT_LE(m2, static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

struct StepCase {
  const char* name;
  // Signed change of the wall clock, relative to the start value in the test.
  int64_t step_ms;
  std::string warnings;  // printed by SystemTime, then SystemTimeMS
};

// Compared character by character with the captured output, so the spelling and the closing
// carriage return without a newline must match what the clock functions print.
constexpr char k_SecondsWarning[] = "Warning! SystemTime har been reversed!\r";
constexpr char k_MillisWarning[] = "Warning! SystemTimeMS har been reversed!\r";

// The start is 1700000000500 ms. A step of -1 gives ...499, still the same second, so only the
// millisecond reader sees time go back. A step of -501 gives 1699999999999 ms, which is second
// 1699999999, so both readers warn.
const StepCase k_StepCases[] = {
    {"Forward", 1000, ""},
    {"Unchanged", 0, ""},
    {"BackWithinTheSecond", -1, k_MillisWarning},
    {"BackIntoPreviousSecond", -501, std::string(k_SecondsWarning) + k_MillisWarning},
    {"BackOneHour", -3600000, std::string(k_SecondsWarning) + k_MillisWarning},
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ClockStep : public testing::TestWithParam<StepCase> {};

// Runs in three stages: a first read gives both functions a previous value, a read after the step
// must print the expected warnings, and a further read at the same time must be silent. Each stage
// has its own capture, so output can't leak from one into the next.
TEST_P(ClockStep, WarnsOnceWhenWallClockGoesBack) {
  const StepCase& c = GetParam();
  const uint64_t start = 1700000000500ULL;
  VirtualClock clock(0, start);
  {
    CaptureStdout out;
    SystemTime();
    SystemTimeMS(nullptr);
    EXPECT_EQ(out.Take(), "") << "a new source starts without history";
  }
  // The sum is done in signed arithmetic so that a negative step moves the clock back.
  clock.SetRealtime(static_cast<uint64_t>(static_cast<int64_t>(start) + c.step_ms));
  {
    CaptureStdout out;
    // SystemTime has to be called before SystemTimeMS, because the expected text joins their
    // warnings in that order.
    SystemTime();
    SystemTimeMS(nullptr);
    EXPECT_EQ(out.Take(), c.warnings);
  }
  {
    CaptureStdout out;
    EXPECT_EQ(SystemTimeMS(nullptr), static_cast<uint64_t>(static_cast<int64_t>(start) + c.step_ms))
        << "the new value is used";
    SystemTime();
    EXPECT_EQ(out.Take(), "") << "the warning comes once";
  }
}

// The case name becomes part of the test name, so names in the table must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClockStep, testing::ValuesIn(k_StepCases),
                         [](const testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

struct SetterProbe {
  int calls = 0;
  uint64_t last = 0;
};

TEST(Clocks, SystemTimeIsSetOnlyThroughTheSetter) {
  SetterProbe probe;
  // The lambda captures nothing, so that it can be passed as a plain function pointer; its state
  // travels through the context pointer instead.
  Clock_SetSystemTimeSetter(
      [](void* context, uint64_t epoch_ms) {
        auto* p = static_cast<SetterProbe*>(context);
        ++p->calls;
        p->last = epoch_ms;
        return 0;
      },
      &probe);
  EXPECT_EQ(Clock_SetSystemTimeMS(1700000000123ULL), 0);
  // Removes the setter before the test ends, since the probe is a local variable and the
  // registered pointer would outlive it.
  Clock_SetSystemTimeSetter(nullptr, nullptr);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.last, 1700000000123ULL);
}

// --- epoch records --------------------------------------------------------------

struct EpochCase {
  const char* name;
  // Seconds since 1970, signed here and cast to the unsigned type of the record when passed on.
  int64_t epoch;
  const char* utc;    // "" when the texts stay empty
  const char* local;  // in Stockholm
};

// Stockholm is one hour ahead in winter and two in summer, so the local text can fall in another
// year or century. Epoch -1800 is 23:30 on the last day of 1969 in UTC, but 00:30 on 1 January
// 1970 locally.
const EpochCase k_EpochCases[] = {
    {"Epoch0", 0, "1970-01-01 00:00:00", "1970-01-01 01:00:00"},
    {"Summer", 1719835200, "2024-07-01 12:00:00", "2024-07-01 14:00:00"},
    {"LeapDay", 951782400, "2000-02-29 00:00:00", "2000-02-29 01:00:00"},
    {"LocalNextCentury", 4102444799, "2099-12-31 23:59:59", "2100-01-01 00:59:59"},
    {"BeforeEpoch", -1800, "1969-12-31 23:30:00", "1970-01-01 00:30:00"},
    // Local time already in year 10000: no 19-character text, so none at all.
    {"LocalYear10000", 253402300799, "", ""},
    {"Year10000", 253402300800, "", ""},
};

void PrintTo(const EpochCase& c, std::ostream* os) { *os << c.name; }

class DateTimeEpoch : public testing::TestWithParam<EpochCase> {
 protected:
  // Built before the test body and destroyed after it, so the record functions and localtime_r
  // work in the same zone.
  ScopedTimeZone zone_{k_Stockholm};
};

// Cuts the expected text "YYYY-MM-DD hh:mm:ss" into its date (10 characters) and its time (8
// characters from index 11). Only 19 characters of the text are compared, so millisecond texts
// pass with their fraction ignored. With an empty expectation, date and time must be empty, and
// the full text is left to the caller's own comparison. The test for empty comes first because
// substr(11) on an empty string throws.
void ExpectParts(const char* text, const char* date, const char* time, const std::string& expected) {
  EXPECT_EQ(std::string(text).substr(0, expected.empty() ? 0 : 19), expected);
  EXPECT_EQ(std::string(date), expected.substr(0, expected.empty() ? 0 : 10));
  EXPECT_EQ(std::string(time), expected.empty() ? "" : expected.substr(11, 8));
}

TEST_P(DateTimeEpoch, FillsRecords) {
  const EpochCase& c = GetParam();
  DateTime dt;
  // Junk bytes make a field that is not written differ from the expected value, above all the
  // texts that must be empty.
  memset(&dt, 0x55, sizeof dt);
  DateTime_SetEpoch(&dt, static_cast<uint64_t>(c.epoch));
  EXPECT_EQ(static_cast<int64_t>(dt.epoch), c.epoch);
  EXPECT_STREQ(dt.utc, c.utc);
  EXPECT_STREQ(dt.local, c.local);
  ExpectParts(dt.utc, dt.utc_date, dt.utc_time, c.utc);
  ExpectParts(dt.local, dt.local_date, dt.local_time, c.local);
  // The broken-down times are those of gmtime and localtime in every case.
  time_t t = static_cast<time_t>(c.epoch);
  tm g{}, l{};
  gmtime_r(&t, &g);
  localtime_r(&t, &l);
  EXPECT_EQ(dt.utc_tm.tm_year, g.tm_year);
  EXPECT_EQ(dt.utc_tm.tm_hour, g.tm_hour);
  EXPECT_EQ(dt.local_tm.tm_hour, l.tm_hour);
  EXPECT_EQ(dt.local_tm.tm_isdst, l.tm_isdst);

  // The millisecond record of the same second (millisecond epochs before 1970
  // do not occur).
  if (c.epoch < 0) return;
  DateTimeMS ms;
  memset(&ms, 0x55, sizeof ms);
  // Seven milliseconds show that the fraction is padded to three digits, ".007" and not ".7".
  DateTimeMS_SetEpoch(&ms, static_cast<uint64_t>(c.epoch) * 1000 + 7);
  EXPECT_EQ(ms.epoch, static_cast<uint64_t>(c.epoch) * 1000 + 7);
  // When there is no date text the fraction must be missing too, so the expectation is empty and
  // not ".007".
  EXPECT_EQ(std::string(ms.utc), *c.utc ? std::string(c.utc) + ".007" : "");
  EXPECT_EQ(std::string(ms.local), *c.local ? std::string(c.local) + ".007" : "");
  ExpectParts(ms.utc, ms.utc_date, ms.utc_time, c.utc);
  ExpectParts(ms.local, ms.local_date, ms.local_time, c.local);
  EXPECT_EQ(ms.local_tm.tm_hour, l.tm_hour);
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTimeEpoch, testing::ValuesIn(k_EpochCases),
                         [](const testing::TestParamInfo<EpochCase>& i) { return std::string(i.param.name); });

TEST(DateTimeMS, FractionOfFirstSeconds) {
  DateTimeMS dt;
  // 1500 ms splits into second 1 and fraction 500. The fraction appears only in the full text;
  // utc_time stops at the seconds.
  DateTimeMS_SetEpoch(&dt, 1500);
  EXPECT_STREQ(dt.utc, "1970-01-01 00:00:01.500");
  EXPECT_STREQ(dt.utc_date, "1970-01-01");
  EXPECT_STREQ(dt.utc_time, "00:00:01");
  // The same record is filled again, so the new values must replace the old ones.
  DateTimeMS_SetEpoch(&dt, 999);
  EXPECT_STREQ(dt.utc, "1970-01-01 00:00:00.999");
}

// --- parsing ---------------------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* zone;
  // May be null, which must give the same result as an empty text.
  const char* text;
  int result;
  int64_t epoch;      // when result is DateTime_Parse_OK
  const char* local;  // when result is DateTime_Parse_OK
};

// The length of the text picks the form: 19 characters for date and time, 16 without seconds, 10
// for a date and 8 for a time; other lengths give BadLength. That is why "2024-1-2", with 8
// characters, fails as a time. A time alone is taken on 1 January 1970: 12:30:00 in Stockholm is
// 45000 - 3600 = 41400, and 00:30:00 is 1800 - 3600 = -1800.
const ParseCase k_ParseCases[] = {
    {"Utc_Full", "UTC", "2024-01-15 12:34:56", DateTime_Parse_OK, 1705322096, "2024-01-15 12:34:56"},
    {"Utc_NoSeconds", "UTC", "2024-07-01 12:00", DateTime_Parse_OK, 1719835200, "2024-07-01 12:00:00"},
    {"Utc_DateOnly", "UTC", "2024-07-01", DateTime_Parse_OK, 1719792000, "2024-07-01 00:00:00"},
    {"Utc_TimeOnly", "UTC", "12:30:00", DateTime_Parse_OK, 45000, "1970-01-01 12:30:00"},
    {"Utc_SpringGapExists", "UTC", "2024-03-31 02:30:00", DateTime_Parse_OK, 1711852200, "2024-03-31 02:30:00"},
    {"Sthlm_Winter", k_Stockholm, "2024-01-15 12:34:56", DateTime_Parse_OK, 1705318496, "2024-01-15 12:34:56"},
    {"Sthlm_SummerIsDaylightTime", k_Stockholm, "2024-07-01 12:00:00", DateTime_Parse_OK, 1719828000,
     "2024-07-01 12:00:00"},
    {"Sthlm_NoSeconds", k_Stockholm, "2024-07-01 12:00", DateTime_Parse_OK, 1719828000, "2024-07-01 12:00:00"},
    {"Sthlm_DateOnly", k_Stockholm, "2024-07-01", DateTime_Parse_OK, 1719784800, "2024-07-01 00:00:00"},
    {"Sthlm_TimeOnly", k_Stockholm, "12:30:00", DateTime_Parse_OK, 41400, "1970-01-01 12:30:00"},
    {"Sthlm_TimeBeforeUtcEpoch", k_Stockholm, "00:30:00", DateTime_Parse_OK, -1800, "1970-01-01 00:30:00"},
    {"ShortDateReadAsTime", "UTC", "2024-1-2", DateTime_Parse_BadTime, 0, nullptr},
    {"LetterTBetween", "UTC", "2024-01-02T10:00:00", DateTime_Parse_BadDateTime, 0, nullptr},
    {"BadSixteen", "UTC", "2024-01-02 1x:00", DateTime_Parse_BadDateTime, 0, nullptr},
    {"BadDate", "UTC", "2024/01/02", DateTime_Parse_BadDate, 0, nullptr},
    {"BadTime", "UTC", "ab:cd:ef", DateTime_Parse_BadTime, 0, nullptr},
    {"WrongLength", "UTC", "2024-01-02 10", DateTime_Parse_BadLength, 0, nullptr},
    {"TooLong", "UTC", "2024-01-02 10:00:00Z", DateTime_Parse_BadLength, 0, nullptr},
    {"Empty", "UTC", "", DateTime_Parse_BadLength, 0, nullptr},
    {"None", "UTC", nullptr, DateTime_Parse_BadLength, 0, nullptr},
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class DateTimeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DateTimeParse, ReadsLocalTime) {
  const ParseCase& c = GetParam();
  ScopedTimeZone zone(c.zone);
  DateTime dt;
  memset(&dt, 0x55, sizeof dt);
  ASSERT_EQ(DateTime_Parse(&dt, c.text), c.result);
  if (c.result != DateTime_Parse_OK) {
    DateTime zero{};
    // Compares the whole record, so one byte left from the 0x55 filling fails the test.
    EXPECT_EQ(memcmp(&dt, &zero, sizeof dt), 0) << "the record is cleared on an error";
    return;
  }
  EXPECT_EQ(static_cast<int64_t>(dt.epoch), c.epoch);
  EXPECT_STREQ(dt.local, c.local);
  // The UTC text is compared with the one DateTime_SetEpoch makes from the expected epoch, so the
  // table needs no UTC column.
  DateTime expected;
  DateTime_SetEpoch(&expected, static_cast<uint64_t>(c.epoch));
  EXPECT_STREQ(dt.utc, expected.utc);
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTimeParse, testing::ValuesIn(k_ParseCases),
                         [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// Local times that occur twice or never: the system chooses an instant, which
// must be one of the two readings and must print as a local time of that day.
struct DstCase {
  const char* name;
  const char* text;
  // For 02:30 in the spring gap, the offset before the change (+1) gives 01:30 UTC, which prints
  // as 03:30 because summer time has begun. The offset after it (+2) gives 00:30 UTC, which prints
  // as 01:30.
  int64_t first;   // the reading with the offset before the change (Python fold=0)
  int64_t second;  // the reading with the offset after it (fold=1)
  const char* local_first;
  const char* local_second;
};

const DstCase k_DstCases[] = {
    // Spring forward: 02:00 to 03:00 does not exist.
    {"SpringGap", "2024-03-31 02:30:00", 1711848600, 1711845000, "2024-03-31 03:30:00", "2024-03-31 01:30:00"},
    // Fall back: 02:00 to 03:00 occurs twice.
    {"AutumnTwice", "2024-10-27 02:30:00", 1729989000, 1729992600, "2024-10-27 02:30:00", "2024-10-27 02:30:00"},
};

TEST(DateTimeParseDst, StockholmChangeOfTime) {
  ScopedTimeZone zone(k_Stockholm);
  for (const DstCase& c : k_DstCases) {
    DateTime dt;
    ASSERT_EQ(DateTime_Parse(&dt, c.text), DateTime_Parse_OK) << c.name;
    const int64_t epoch = static_cast<int64_t>(dt.epoch);
    ASSERT_TRUE(epoch == c.first || epoch == c.second) << c.name << ": " << epoch;
    // The expected text follows from the instant the system chose, so either choice passes but a
    // text from the other reading does not.
    EXPECT_STREQ(dt.local, epoch == c.first ? c.local_first : c.local_second) << c.name;
    time_t t = static_cast<time_t>(epoch);
    tm l{};
    localtime_r(&t, &l);
    EXPECT_EQ(dt.local_tm.tm_isdst, l.tm_isdst) << c.name;
  }
  // Either side of the autumn hour is unambiguous again.
  DateTime before, after;
  // These are two hours apart on the wall but 10800 seconds, or three hours, apart in epochs,
  // because the hour between them occurs twice.
  ASSERT_EQ(DateTime_Parse(&before, "2024-10-27 01:30:00"), DateTime_Parse_OK);
  ASSERT_EQ(DateTime_Parse(&after, "2024-10-27 03:30:00"), DateTime_Parse_OK);
  EXPECT_EQ(before.epoch, 1729985400u);
  EXPECT_EQ(after.epoch, 1729996200u);
  EXPECT_EQ(before.local_tm.tm_isdst, 1);
  EXPECT_EQ(after.local_tm.tm_isdst, 0);
}

TEST(DateTimeParse, InternalParseFillsOnePart) {
  DateTime dt{};
  // The part holds pointers into the UTC fields of dt, so what the parser writes through it is
  // read back from dt below.
  DateTime_Part part{dt.utc, dt.utc_date, dt.utc_time, &dt.utc_tm};
  // The text is kept as given, without seconds, while a date alone is completed with 00:00:00. In
  // the tm, years count from 1900 and months from 0, so July 2024 is 124 and 6. A tm_isdst of -1
  // leaves it to mktime to find out about daylight time.
  ASSERT_EQ(DateTime_Internal_Parse(part, "2024-07-01 12:05"), DateTime_Parse_OK);
  EXPECT_STREQ(dt.utc_date, "2024-07-01");
  EXPECT_STREQ(dt.utc_time, "12:05");
  EXPECT_STREQ(dt.utc, "2024-07-01 12:05");
  EXPECT_EQ(dt.utc_tm.tm_year, 124);
  EXPECT_EQ(dt.utc_tm.tm_mon, 6);
  EXPECT_EQ(dt.utc_tm.tm_isdst, -1);
  ASSERT_EQ(DateTime_Internal_Parse(part, "2024-07-01"), DateTime_Parse_OK);
  EXPECT_STREQ(dt.utc, "2024-07-01 00:00:00");
  ASSERT_EQ(DateTime_Internal_Parse(part, "23:59:58"), DateTime_Parse_OK);
  EXPECT_STREQ(dt.utc, "1970-01-01 23:59:58");
  EXPECT_EQ(dt.utc_tm.tm_year, 70);
  EXPECT_EQ(dt.utc_tm.tm_mday, 1);
  EXPECT_EQ(DateTime_Internal_Parse(part, "1:2:3"), DateTime_Parse_BadLength);
  EXPECT_STREQ(dt.utc, "1970-01-01 23:59:58") << "an error leaves the part untouched";
}

// --- time texts ----------------------------------------------------------------------

TEST(TimeText, FormatsInUtcOrLocalTime) {
  ScopedTimeZone zone(k_Stockholm);
  const uint64_t ms = 1719835200123ULL;  // 2024-07-01 12:00:00.123 UTC
  EXPECT_STREQ(ms_time_to_string(nullptr, ms, 1).c_str(), "2024-07-01 12:00:00");
  EXPECT_STREQ(ms_time_to_string(nullptr, ms, 0).c_str(), "2024-07-01 14:00:00");
  EXPECT_STREQ(ms_time_to_string("%H:%M %Z", ms, 0).c_str(), "14:00 CEST");
  EXPECT_STREQ(ms_time_to_string("%H:%M", ms, 2).c_str(), "14:00") << "only 1 means UTC";
  // Two texts in one expression stay apart.
  EXPECT_NE(std::string(ms_time_to_string("%H", ms, 1).c_str()), ms_time_to_string("%H", ms, 0).c_str());
  // A result that does not fit gives an empty text, not a cut one.
  const std::string too_long(70, 'x');
  EXPECT_STREQ(ms_time_to_string(too_long.c_str(), ms, 1).c_str(), "");
}

struct DurationCase {
  uint32_t seconds;
  const char* text;
};

TEST(TimeText, Durations) {
  // Once a unit appears, the smaller ones follow even when zero, as in "1h 0m 0s". 90061 is 86400
  // + 3600 + 60 + 1, one of each unit. The last case is the largest uint32_t.
  const DurationCase cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {61, "1m 1s"},
      {3599, "59m 59s"},
      {3600, "1h 0m 0s"},
      {86399, "23h 59m 59s"},
      {86400, "1d 0h 0m 0s"},
      {90061, "1d 1h 1m 1s"},
      {4294967295u, "49710d 6h 28m 15s"},
  };
  for (const DurationCase& c : cases) {
    wString s{};
    // Text already in the string must survive, as the duration is appended to it.
    wString_Set(&s, "up ");
    time_PrintFromSeconds(&s, c.seconds);
    EXPECT_EQ(std::string(s.text), std::string("up ") + c.text) << c.seconds;
    wString_Dispose(&s);
  }
}

// --- calendar split ------------------------------------------------------------------

struct CalendarCase {
  double epoch;
  // Plain calendar numbers: the full year and months from 1, unlike the fields of a tm.
  int year, month, day, hour, minute, second;
};

// Fractions round down, so -0.5 belongs to second -1. The calendar repeats after 400 years, or
// 146097 days of 86400 s = 12622780800 s, which puts that many seconds before 1970 at 1 January
// 1570.
const CalendarCase k_CalendarCases[] = {
    {0, 1970, 1, 1, 0, 0, 0},
    {951782400, 2000, 2, 29, 0, 0, 0},
    {-1, 1969, 12, 31, 23, 59, 59},
    {-0.5, 1969, 12, 31, 23, 59, 59},  // a fraction before 1970 belongs to the second before
    {1.9, 1970, 1, 1, 0, 0, 1},
    {978307199, 2000, 12, 31, 23, 59, 59},  // day 366 of a leap year
    {-2203891200, 1900, 3, 1, 0, 0, 0},     // 1900 has no 29 February
    {-8515238400, 1700, 3, 1, 0, 0, 0},
    {-11670955200, 1600, 2, 29, 12, 0, 0},  // 1600 does
    {-12622780800, 1570, 1, 1, 0, 0, 0},
    {4107542400, 2100, 3, 1, 0, 0, 0},
    {12622780799, 2369, 12, 31, 23, 59, 59},
    {253402300799, 9999, 12, 31, 23, 59, 59},
};

TEST(ClockPrintDate, SampledEpochs) {
  for (const CalendarCase& c : k_CalendarCases) {
    int y, mo, d, h, mi, s;
    Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, c.epoch);
    // Comparing arrays shows all six numbers when one differs. The outer parentheses keep the
    // macro from splitting its arguments at the commas.
    EXPECT_EQ((std::array<int, 6>{y, mo, d, h, mi, s}),
              (std::array<int, 6>{c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << static_cast<int64_t>(c.epoch);
  }
}

// Every step lands on another time of day and another weekday; the sweep runs
// from 400 years before 1970 to 400 years after and checks against gmtime_r.
TEST(ClockPrintDate, AgreesWithGmtimeOver800Years) {
  constexpr int64_t k_Span = 12622780800;  // 400 years of seconds
  // Five days plus 1 h 1 min 11 s.
  constexpr int64_t k_Step = 86400 * 5 + 3671;
  int checked = 0;
  for (int64_t t = -k_Span; t <= k_Span; t += k_Step) {
    time_t tt = static_cast<time_t>(t);
    tm g{};
    ASSERT_NE(gmtime_r(&tt, &g), nullptr);
    int y, mo, d, h, mi, s;
    // Whole seconds of this size are exact in a double, so the conversion loses nothing.
    Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, static_cast<double>(t));
    ASSERT_EQ((std::array<int, 6>{y, mo, d, h, mi, s}),
              (std::array<int, 6>{g.tm_year + 1900, g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec}))
        << t;
    ++checked;
  }
  // The sweep makes 57947 checks; the lower bound catches a changed span or step that would leave
  // little tested.
  EXPECT_GT(checked, 50000);
}

TEST(ClockPrintDate, NonFiniteAndHugeValuesStayInRange) {
  int y, mo, d, h, mi, s;
  // Not-a-number is treated as epoch 0.
  Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, std::nan(""));
  EXPECT_EQ((std::array<int, 6>{y, mo, d, h, mi, s}), (std::array<int, 6>{1970, 1, 1, 0, 0, 0}));
  // Far beyond what an int year can hold. Only a bound on the year is required, not its exact
  // value, but the other fields must still be valid calendar numbers.
  Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, 1e300);
  EXPECT_GT(y, 1000000000);
  EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24);
  Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, -1e300);
  EXPECT_LT(y, -1000000000);
  EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && s >= 0 && s < 60);
}

}  // namespace
