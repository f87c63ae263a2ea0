// Timer, TimeCounter, the clock sources and the two time texts, on the
// application clock (sampled in exact binary steps so that "after T" is one
// definite sample).
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "BlockFixture.h"
#include "logic/blocks/Logics_Timer.h"

namespace {

constexpr double k_NaN = std::numeric_limits<double>::quiet_NaN();
// Every sample time is this base plus a multiple of 0.25. Both are exact in binary, so a
// comparison such as "5 s after the start" never depends on rounding.
constexpr double k_Base = 1000.0;  // application clock at t = 0
constexpr double k_Step = 0.25;    // exact in binary

using Intervals = std::vector<std::pair<double, double>>;  // [from, to) in seconds after k_Base

// The upper bound is excluded: with {0, 20} the sample at 19.75 is inside and the one at 20 is
// not. An empty list is never inside, which is how a row says that an input stays at 0 throughout.
bool Inside(const Intervals& list, double t) {
  for (const auto& [from, to] : list)
    if (t >= from && t < to) return true;
  return false;
}

// --- Timer ----------------------------------------------------------------------

struct TimerRow {
  const char* name;
  int type;
  double T;
  Intervals enabled;  // Enabled is 1 inside, 0 outside
  Intervals reset;    // Reset is 1 inside
  // An interval still open when the sampling stops is closed with this value, so expected
  // intervals that run to the end must use the same number.
  double end;         // last sample before this
  Intervals active;   // expected: Active from the first true sample to the first false one (or end)
};

// The expected edges show which sample each delay counts from. With T = 5, an on-delay started at
// 0 is still off at 5.0 and turns on at 5.25. An off-delay with Enabled in {0, 3} counts from the
// last true sample, 2.75, and is off at 7.75. After a reset in {12, 12.5} the latching on-delay
// returns at 17.5, the first sample more than 5 s after 12.25. Changing k_Step moves these edges.
const TimerRow k_TimerRows[] = {
    {"OnDelayActiveJustAfterT", 2, 5, {{0, 20}}, {}, 25, {{5.25, 20}}},
    {"OnDelayCancelledWhenEnabledFalls", 2, 5, {{0, 3}}, {}, 10, {}},
    {"LatchOnDelayShortPulseHeldUntilReset", 3, 5, {{0, 1}}, {{12, 12.5}}, 20, {{5.25, 12}}},
    {"LatchOnDelayRestartsAfterReset", 3, 5, {{0, 20}}, {{12, 12.5}}, 20, {{5.25, 12}, {17.5, 20}}},
    {"OffDelayFollowsAndHolds", 4, 5, {{0, 3}}, {}, 15, {{0, 7.75}}},
    {"OffDelayResetStopsAtOnce", 4, 5, {{0, 10}}, {{4, 4.25}}, 16, {{0, 4}, {4.25, 14.75}}},
    {"ExtendedPulseShortEnabled", 5, 5, {{0, 1}}, {}, 12, {{0, 5}}},
    {"ExtendedPulseLongEnabled", 5, 5, {{0, 10}}, {}, 12, {{0, 10}}},
    {"ExtendedPulseIgnoresReset", 5, 5, {{0, 1}}, {{2, 3}}, 12, {{0, 5}}},
    {"MinOffTimeKeepsTheRestOff", 6, 5, {{0, 10}, {11, 30}}, {}, 30, {{0, 10}, {15, 30}}},
    {"MinOffTimeIdleAfterALongOff", 6, 5, {{0, 2}, {8, 9}}, {}, 12, {{0, 2}, {8, 9}}},
    {"EndedPulseLongHoldGivesT", 7, 5, {{0, 10}}, {}, 12, {{0, 5}}},
    {"EndedPulseShortHoldEndsEarly", 7, 5, {{0, 2}, {3, 4}}, {}, 12, {{0, 2}, {3, 4}}},
    // Type 1: the run after a start stamps the start once more (0.25), so a
    // lone pulse of 5 s ends on the first sample past 5.25.
    {"PulseSingle", 1, 5, {{0, 1}}, {}, 12, {{0, 5.5}}},
    {"PulseSecondEdgeExtends", 1, 5, {{0, 1}, {3, 4}}, {}, 12, {{0, 8.25}}},
    // Held past T the edge flag stays set, so the next start is not stamped again.
    {"PulseHeldGivesOnePulse", 1, 5, {{0, 20}, {22, 23}}, {}, 30, {{0, 5.5}, {22, 27.25}}},
    {"PulseResetLatchesUntilBothLow", 1, 5, {{0, 1}, {6, 7}}, {{2, 4}}, 12, {{0, 2}, {6, 11.5}}},
    {"PulseResetLatchHeldByEnabled", 1, 5, {{0, 10}}, {{2, 3}}, 15, {{0, 2}}},
    {"UnknownTypeDoesNothing", 9, 5, {{0, 10}}, {}, 12, {}},
};

class TimerBlocks : public BlockFixture {
 protected:
  // Samples the timer every k_Step from t = 0 to row.end and returns when Active was on.
  Intervals RunTimer(LogicsBlock* b, const TimerRow& row) {
    // The returned pointers are the input cells the block reads, so writing through them before
    // each run is all it takes to drive the pins.
    uint8_t* e = ConnectBool(b, "Enabled");
    uint8_t* r = ConnectBool(b, "Reset");
    Intervals seen;
    bool on = false;
    // The sample at row.end itself is not taken, which matches the half-open intervals.
    for (int k = 0; k * k_Step < row.end; ++k) {
      const double t = k * k_Step;
      *e = Inside(row.enabled, t) ? 1 : 0;
      *r = Inside(row.reset, t) ? 1 : 0;
      // The pulse argument -1 makes this a run without a pulse; the timer has to work from the
      // clock alone.
      Run(b, -1, k_Base + t);
      const bool active = OutBool(b, "Active") == 1;
      // A rising edge opens an interval that provisionally lasts to row.end. The next falling edge
      // overwrites that end, so an output still on at the last sample needs no extra step after
      // the loop.
      if (active && !on) seen.emplace_back(t, row.end);
      if (!active && on) seen.back().second = t;
      on = active;
    }
    return seen;
  }
};

// Each row gets a newly built block, so no latch or start time carries over from the row before. A
// null block ends the whole test, because RunTimer would dereference it.
TEST_F(TimerBlocks, TimerTable) {
  for (const TimerRow& row : k_TimerRows) {
    SCOPED_TRACE(row.name);
    const std::string constant =
        "{\"Type\": " + std::to_string(row.type) + ", \"Time\": " + std::to_string(row.T) + "}";
    LogicsBlock* b = Build(601, constant);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RunTimer(b, row), row.active);
  }
}

// Time counts down from T while the delay runs: 2 s after the start it shows 5 - 2 = 3, and at 6 s
// it stops at 0 instead of going to -1.
TEST_F(TimerBlocks, TimerRemainingTime) {
  LogicsBlock* b = Build(601, R"({"Type": 2, "Time": 5})");
  uint8_t* e = ConnectBool(b, "Enabled", 0);
  Run(b, -1, k_Base);
  EXPECT_EQ(OutDec(b, "Time"), 5.0) << "idle shows T";
  *e = 1;
  // Running at the same clock value as the idle run puts the start exactly at k_Base, so the
  // remaining times below are whole numbers.
  Run(b, -1, k_Base);
  Run(b, -1, k_Base + 2);
  EXPECT_EQ(OutDec(b, "Time"), 3.0);
  Run(b, -1, k_Base + 6);
  EXPECT_EQ(OutDec(b, "Time"), 0.0);
  EXPECT_EQ(OutBool(b, "Active"), 1);
  *e = 0;
  Run(b, -1, k_Base + 7);
  EXPECT_EQ(OutDec(b, "Time"), 0.0) << "type 2 stopped by Enabled shows 0";
}

// Enabled is left unconnected on purpose, and the delay must still start at the first run. The
// pin's 2 s win over the parameter's 50: exactly 2 s is not enough, 2.25 s is.
TEST_F(TimerBlocks, TimerEnabledReadsTrueWhileUnconnectedAndTimePinReplacesTheParameter) {
  LogicsBlock* b = Build(601, R"({"Type": 2, "Time": 50})");
  ConnectDec(b, "Time", 2);
  Run(b, -1, k_Base);
  Run(b, -1, k_Base + 2);
  EXPECT_EQ(OutBool(b, "Active"), 0);
  Run(b, -1, k_Base + 2.25);
  EXPECT_EQ(OutBool(b, "Active"), 1);
}

// Enabled is already low at the second run, so the pulse counts from t = 0 and not from 0.25 as in
// the PulseSingle row. It is still on at exactly 1.0 and off at 1.25, the first sample past the
// second.
TEST_F(TimerBlocks, TimerDefaultsArePulseOfOneSecond) {
  LogicsBlock* b = Build(601);
  uint8_t* e = ConnectBool(b, "Enabled", 1);
  Run(b, -1, k_Base);
  EXPECT_EQ(OutBool(b, "Active"), 1);
  *e = 0;
  Run(b, -1, k_Base + 0.25);
  Run(b, -1, k_Base + 1.0);
  EXPECT_EQ(OutBool(b, "Active"), 1);
  Run(b, -1, k_Base + 1.25);
  EXPECT_EQ(OutBool(b, "Active"), 0);
}

// Converting a double that is outside the range of the integer type is undefined in C++, so 1e30
// must be limited before it is cast. The result has to act like the UnknownTypeDoesNothing row.
TEST_F(TimerBlocks, TimerTypeFromARealIsTruncatedAndAHugeOneSaturates) {
  LogicsBlock* b = Build(601, R"({"Type": 2.7, "Time": 1})");
  Run(b, -1, k_Base);
  Run(b, -1, k_Base + 1.25);
  EXPECT_EQ(OutBool(b, "Active"), 1);
  LogicsBlock* huge = Build(601, R"({"Type": 1e30, "Time": 1})");
  Run(huge, -1, k_Base);
  EXPECT_EQ(OutBool(huge, "Active"), 0) << "an out-of-range type does nothing";
}

// --- TimeCounter ----------------------------------------------------------------

TEST_F(TimerBlocks, TimeCounterCountsStoresOnPulsesAndSurvivesARebuild) {
  LogicsBlock* b = Build(611);
  const unsigned n = LastUuid();
  uint8_t* active = ConnectBool(b, "Active", 1);
  for (int s = 0; s <= 90; ++s) Pass(s, k_Base + s);
  EXPECT_DOUBLE_EQ(OutDec(b, "Time"), 90.0);
  json_t* stored = nullptr;
  ASSERT_EQ(LogicsBlock_GetStorageValue(b, "time", &stored), LogicsBlock_Storage_OK);
  EXPECT_DOUBLE_EQ(json_number_value(stored), 90.0) << "stored on the pulse";
  *active = 0;
  // Active was cleared first, so the jump from 90 to 200 on the clock adds nothing and the file
  // holds 90.0.
  Pass(91, k_Base + 200);  // the deferred write is due
  EXPECT_EQ(StoredText(n), R"({"time":90.0})");
  Dispose(b);
  // Building with the same number n gives the block the same storage file. The count is back
  // before any run.
  LogicsBlock* again = Build(611, "{}", n);
  EXPECT_DOUBLE_EQ(OutDec(again, "Time"), 90.0);
}

// The runs at 0 to 9 give 9 s and those at 20 to 30 give 10 s, 19 in all. The 11 s between the
// runs at 9 and 20 must not be added when Active comes back.
TEST_F(TimerBlocks, TimeCounterSkipsTheInactiveGapAndResets) {
  LogicsBlock* b = Build(611);
  uint8_t* active = ConnectBool(b, "Active");
  uint8_t* reset = ConnectBool(b, "Reset");
  for (int s = 0; s <= 30; ++s) {
    *active = (s < 10 || s >= 20) ? 1 : 0;
    Run(b, -1, k_Base + s);
  }
  EXPECT_DOUBLE_EQ(OutDec(b, "Time"), 19.0);
  EXPECT_EQ(b->storage, nullptr) << "runs without a pulse never store";
  *reset = 1;
  Run(b, -1, k_Base + 31);
  EXPECT_DOUBLE_EQ(OutDec(b, "Time"), 0.0);
  *reset = 0;
  // This run only sets a new starting point; the 3 s come from the run at 35.
  Run(b, -1, k_Base + 32);
  Run(b, -1, k_Base + 35);
  EXPECT_DOUBLE_EQ(OutDec(b, "Time"), 3.0) << "counting starts again from the first run after the reset";
}

TEST_F(TimerBlocks, TimeCounterPulseWithoutChangeDoesNotDirtyTheStorage) {
  LogicsBlock* b = Build(611);
  Pass(1, k_Base);      // stores 0
  Pass(2, k_Base + 1);  // written
  // The storage has to be clean before the third pulse, or the check after it could not tell a new
  // change from an old one.
  ASSERT_EQ(b->storageDirty, 0);
  Pass(3, k_Base + 2);
  EXPECT_EQ(b->storageDirty, 0);
}

// --- clock sources --------------------------------------------------------------

TEST_F(TimerBlocks, ClockSources) {
  LogicsBlock* sys = Build(603);
  LogicsBlock* mono = Build(604);
  LogicsBlock* boot = Build(612);
  LogicsBlock* start = Build(613);  // built at monotonic 1000 s
  clock_.Advance(1234);
  Run(sys, -1, 1012.5);
  Run(mono, -1, 1012.5);
  Run(boot, -1, 1012.5);
  Run(start, -1, 1012.5);
  EXPECT_DOUBLE_EQ(OutDec(sys, "Time"), 1700000001.234);
  EXPECT_EQ(OutDec(mono, "Monotonic"), 1012.5);
  EXPECT_EQ(OutDec(boot, "Time"), 1012.5);
  EXPECT_EQ(OutDec(start, "Time"), 12.5);
  // These blocks take no inputs at all, so both requests must be refused with 0.
  for (LogicsBlock* b : {sys, mono, boot, start}) {
    LogicsSlot* slot = nullptr;
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "DEC", "Time", &slot), 0);
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Enabled", &slot), 0);
  }
}

// --- SecondsToString ------------------------------------------------------------

TEST_F(TimerBlocks, SecondsToStringTable) {
  struct Row {
    double seconds;
    const char* text;
  };
  // Leading units that are zero are left out, but all units below the first one shown are kept,
  // hence "1h 0m 0s". The saturated count is 4294967295 s: 49710 days leave 23295 s, which is 6 h,
  // 28 min and 15 s.
  const Row rows[] = {
      {59, "59s"},
      {61, "1m 1s"},
      {3600, "1h 0m 0s"},
      {90061, "1d 1h 1m 1s"},
      {59.9, "59s"},
      {0, "0s"},
      {86400, "1d 0h 0m 0s"},
      // Outside the unsigned 32-bit range the count saturates (NaN and negatives give 0).
      {-5, "0s"},
      {k_NaN, "0s"},
      {1e12, "49710d 6h 28m 15s"},
  };
  LogicsBlock* b = Build(501);
  ASSERT_EQ(b->pulseDivisor, 1);
  double* in = ConnectDec(b, "Input");
  int pulse = 0;
  for (const Row& row : rows) {
    *in = row.seconds;
    // One block serves all the rows, so each run gets a new pulse number and its text must replace
    // the previous row's.
    ++pulse;
    Run(b, pulse, pulse);
    EXPECT_EQ(OutString(b), row.text) << row.seconds;
  }
}

TEST_F(TimerBlocks, SecondsToStringUnconnectedKeepsItsText) {
  LogicsBlock* b = Build(501);
  Run(b, 1, 1.0);
  EXPECT_EQ(OutString(b), "");
}

// --- TimeToString ---------------------------------------------------------------

TEST_F(TimerBlocks, TimeToStringTable) {
  // The zone must stay set while the blocks run. In November Stockholm is one hour ahead of UTC,
  // so 22:13:20 UTC reads 23:13 locally.
  ScopedTimeZone tz("Europe/Stockholm");
  struct Row {
    const char* name;
    const char* constant;
    double time;  // NaN: Time unconnected (the virtual wall clock 1700000000 s)
    const char* text;
  };
  // References from Python's time.strftime over gmtime/localtime.
  const Row rows[] = {
      {"UtcHourMinute", R"({"Format": "%H:%M", "UTC": true})", 1700000000, "22:13"},
      {"LocalHourMinute", R"({"Format": "%H:%M"})", 1700000000, "23:13"},
      {"WallClockWhenUnconnected", R"({"Format": "%Y-%m-%d %H:%M", "UTC": 1})", k_NaN, "2023-11-14 22:13"},
      {"FractionTruncated", R"({"Format": "%S", "UTC": 1})", 1700000001.9, "21"},
      {"EmptyFormatGivesEmpty", R"({"UTC": 1})", 1700000000, ""},
      {"FarFutureCannotBeBrokenDown", R"({"Format": "%Y", "UTC": 1})", 1e300, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(504, row.constant);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pulseDivisor, 1);
    // NaN only marks the row here and is never fed to the pin.
    if (!std::isnan(row.time)) ConnectDec(b, "Time", row.time);
    Run(b, 1, 1.0);
    EXPECT_EQ(OutString(b, "String"), row.text);
  }
}

// strftime leaves its buffer undefined when the text does not fit: the output is "".
TEST_F(TimerBlocks, TimeToStringTextThatDoesNotFitIsEmpty) {
  LogicsBlock* b = Build(504, R"({"Format": "%Y"})");
  wString* format = ConnectString(b, "Format", std::string(1023, 'x').c_str());
  ConnectDec(b, "Time", 0);
  Run(b, 1, 1.0);
  EXPECT_EQ(OutString(b, "String"), std::string(1023, 'x')) << "1023 characters and the NUL fit";
  // The block has just shown a long text, so the empty result proves that the output is cleared
  // and not merely left alone.
  wString_Set(format, std::string(1024, 'x').c_str());
  Run(b, 2, 2.0);
  EXPECT_EQ(OutString(b, "String"), "");
  wString_Set(format, (std::string(1020, 'x') + "%Y").c_str());
  Run(b, 3, 3.0);
  EXPECT_EQ(OutString(b, "String"), "") << "1970 makes it 1024";
}

// The time is 22:13:20 UTC and 23:13:20 in Stockholm, so the hour tells which zone was used.
// Connecting UTC with 0 must override the parameter's 1. The minute is 13 in both zones, so the
// last step depends on the Format pin alone.
TEST_F(TimerBlocks, TimeToStringPinsReplaceFormatAndUtc) {
  ScopedTimeZone tz("Europe/Stockholm");
  LogicsBlock* b = Build(504, R"({"Format": "%H", "UTC": 1})");
  ConnectDec(b, "Time", 1700000000);
  Run(b, 1, 1.0);
  EXPECT_EQ(OutString(b, "String"), "22");
  uint8_t* utc = ConnectBool(b, "UTC", 0);
  Run(b, 2, 2.0);
  EXPECT_EQ(OutString(b, "String"), "23");
  *utc = 2;
  Run(b, 3, 3.0);
  EXPECT_EQ(OutString(b, "String"), "23") << "only exactly 1 means UTC";
  ConnectString(b, "Format", "%M");
  Run(b, 4, 4.0);
  EXPECT_EQ(OutString(b, "String"), "13");
}

}  // namespace
