// PWM, Pulser, MinOnMinOff, IncreaseDecrease, Damper and PreheatPlanner
// driven through the factory and Work(pulse, now): one table per family, the
// wall-clock blocking time across a rebuild, and the planner's store file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "BlockRig.h"
#include "core/foundation/File.h"
#include "logic/blocks/Logics_Actuators.h"

namespace {

constexpr uint32_t k_Pulser = 602;
constexpr uint32_t k_PWM = 606;
constexpr uint32_t k_IncreaseDecrease = 607;
constexpr uint32_t k_MinOnMinOff = 614;
constexpr uint32_t k_PreheatPlanner = 615;
constexpr uint32_t k_Damper = 709;

// --- PWM ----------------------------------------------------------------------

struct PwmRow {
  const char* what;
  double now, duty;
  uint8_t output;
  double timeToNext;
};

void RunPwm(BlockRig& rig, const PwmRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    rig.Dec("Duty") = rows[i].duty;
    rig.Work(-1, rows[i].now);
    EXPECT_EQ(rig.OutBool("Output"), rows[i].output) << rows[i].what;
    EXPECT_NEAR(rig.OutDec("TimeToNext"), rows[i].timeToNext, 1e-9) << rows[i].what;
  }
}

TEST(PWM, TimeProportioningWithMinWidth) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PWM)), 0);  // Interval 240, MinWidth 1
  const PwmRow rows[] = {
      {"first run: the StartMode (off) phase, 180 s", 820, 25, 0, 180},
      {"off phase ends", 1000, 25, 1, 0},
      {"25 %: 60 s on", 1030, 25, 1, 30},
      {"on phase ends", 1060, 25, 0, 0},
      {"180 s off", 1100, 25, 0, 140},
      {"off phase ends", 1240, 25, 1, 0},
      {"100 % holds on", 1250, 100, 1, 0},
      {"0 % holds off", 1260, 0, 0, 0},
      {"back to 25 %: the off phase counts from 1240", 1300, 25, 0, 120},
      {"0.1 %: 239 s off, then MinWidth of 1 s on", 1479, 0.1, 1, 0},
      {"1 s on", 1479.5, 0.1, 1, 0.5},
      {"off again after 1 s", 1480.5, 0.1, 0, 0},
      {"99.9 %: off for MinWidth only", 1481.5, 99.9, 1, 0},
      {"239 s on", 1500, 99.9, 1, 220.5},
      {"on phase ends", 1720.5, 99.9, 0, 0},
      {"1 s off", 1721.5, 99.9, 1, 0},
  };
  RunPwm(rig, rows, std::size(rows));
}

TEST(PWM, IntervalPinAndNoDuty) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PWM, R"("Interval": 100, "MinWidth": 5)")), 0);
  rig.Work(-1, 0);
  EXPECT_EQ(rig.OutBool("Output"), 0) << "Duty unconnected: nothing happens";
  rig.Dec("Interval") = 20;
  const PwmRow rows[] = {
      {"off first", 0, 50, 0, 10},
      {"switches on", 10, 50, 1, 0},
      {"10 s on of 20", 15, 50, 1, 5},
      {"off", 20, 50, 0, 0},
      {"10 % of 20 is below MinWidth 5", 22, 10, 0, 13},
      {"on for 5", 35, 10, 1, 0},
      {"still on", 39, 10, 1, 1},
      {"off for 15", 40, 10, 0, 0},
  };
  RunPwm(rig, rows, std::size(rows));
}

// StartMode true begins with Output on; the phases still alternate.
TEST(PWM, StartModeTrueStillAlternates) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PWM, R"("StartMode": true)")), 0);
  EXPECT_EQ(rig.OutBool("Output"), 1);
  const PwmRow rows[] = {
      {"first run: the on phase, 60 s", 940, 25, 1, 60},
      {"on phase ends", 1000, 25, 0, 0},
      {"off for 180", 1100, 25, 0, 80},
      {"on", 1180, 25, 1, 0},
      {"off after 60", 1240, 25, 0, 0},
  };
  RunPwm(rig, rows, std::size(rows));
}

// Output starts at StartMode and keeps it for the whole first phase, however
// late the first run comes on the application clock; a Duty held at 0 or 100
// first does not start that phase.
TEST(PWM, FirstPhaseIsTheStartModePhase) {
  struct Row {
    const char* what;
    const char* constants;
    double firstDuty;     // duty of a run at 5000 before the timed ones (-1: none)
    uint8_t startOutput;  // Output at 10000, the first timed run ...
    double firstPhase;    // ... and its TimeToNext
  } rows[] = {
      {"StartMode false: off for 180 s", "", -1, 0, 180},
      {"StartMode true: on for 60 s", R"("StartMode": true)", -1, 1, 60},
      {"StartMode false after Duty 100", "", 100, 0, 180},
      {"StartMode true after Duty 0", R"("StartMode": true)", 0, 1, 60},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_PWM, r.constants)), 0);  // Interval 240, MinWidth 1
    if (r.firstDuty >= 0) {
      rig.Dec("Duty") = r.firstDuty;
      rig.Work(-1, 5000);
    }
    const double end = 10000 + r.firstPhase;
    const PwmRow timed[] = {
        {"first timed run", 10000, 25, r.startOutput, r.firstPhase},
        {"first phase runs on", end - 1, 25, r.startOutput, 1},
        {"first phase ends", end, 25, static_cast<uint8_t>(!r.startOutput), 0},
    };
    RunPwm(rig, timed, std::size(timed));
  }
}

// --- Pulser -------------------------------------------------------------------

// Milliseconds to the application clock without rounding surprises.
double At(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

TEST(Pulser, PhasesFollowTheScheduleWithoutDrift) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Pulser, R"("OnPeriod": 2, "OffPeriod": 3)")), 0);
  // Runs every 300 ms from 10 s for 100 s: each phase is noticed up to 300 ms
  // late, but the next one is counted from the scheduled end, so State at every
  // run is the schedule's: on for [10 + 5k, 12 + 5k), off for the rest.
  for (int64_t ms = 10000; ms <= 110000; ms += 300) {
    rig.Work(-1, At(ms));
    const int64_t inCycle = (ms - 10000) % 5000;
    ASSERT_EQ(rig.OutBool("State"), inCycle < 2000 ? 1 : 0) << "at " << ms << " ms";
  }
}

TEST(Pulser, ResetEnableAndShortenedPeriods) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Pulser, R"("OnPeriod": 2, "OffPeriod": 3)")), 0);
  rig.Bool("Enabled") = 1;
  rig.Bool("Reset") = 0;
  struct Row {
    const char* what;
    double now;
    uint8_t enabled, reset;
    uint8_t state;
    double toOn, toOff;
  } rows[] = {
      {"a fresh Pulser switches on at once", 10, 1, 0, 1, 0, 2},
      {"on", 11, 1, 0, 1, 0, 1},
      {"off at 12", 12, 1, 0, 0, 3, 0},
      {"off", 13, 1, 0, 0, 2, 0},
      {"reset edge restarts on", 13.5, 1, 1, 1, 0, 2},
      {"reset held: no second restart", 14, 1, 1, 1, 0, 1.5},
      {"reset released", 14.5, 1, 0, 1, 0, 1},
      {"disabled: off and zeros", 15, 0, 0, 0, 0, 0},
      {"enabled again: on at once", 20, 1, 0, 1, 0, 2},
  };
  for (const Row& r : rows) {
    rig.Bool("Enabled") = r.enabled;
    rig.Bool("Reset") = r.reset;
    rig.Work(-1, r.now);
    EXPECT_EQ(rig.OutBool("State"), r.state) << r.what;
    EXPECT_NEAR(rig.OutDec("TimeToOn"), r.toOn, 1e-9) << r.what;
    EXPECT_NEAR(rig.OutDec("TimeToOff"), r.toOff, 1e-9) << r.what;
  }
  // Shortening the on period mid-phase ends it sooner.
  rig.Dec("OnPeriod") = 0.5;
  rig.Work(-1, 20.1);
  EXPECT_NEAR(rig.OutDec("TimeToOff"), 0.5, 1e-9);
  rig.Work(-1, 20.6);
  EXPECT_EQ(rig.OutBool("State"), 0);
  // Periods below 1 ms (or not numbers) are taken as 1 ms.
  rig.Dec("OffPeriod") = -4;
  rig.Work(-1, 20.7);
  EXPECT_EQ(rig.OutBool("State"), 0);
  EXPECT_NEAR(rig.OutDec("TimeToOn"), 0.001, 1e-9);
  rig.Dec("OnPeriod") = std::nan("");
  rig.Work(-1, 20.8);
  EXPECT_EQ(rig.OutBool("State"), 1);
  EXPECT_NEAR(rig.OutDec("TimeToOff"), 0.001, 1e-9);
}

// After a stall longer than a phase the train restarts from now instead of
// racing through the missed phases one run at a time.
TEST(Pulser, StallDoesNotBurstThroughMissedPhases) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Pulser, R"("OnPeriod": 2, "OffPeriod": 3)")), 0);
  rig.Work(-1, 10);  // on until 12
  rig.Work(-1, 200);
  EXPECT_EQ(rig.OutBool("State"), 0);
  rig.Work(-1, 200.1);
  rig.Work(-1, 200.2);
  EXPECT_EQ(rig.OutBool("State"), 0) << "off for its 3 s from 200";
  rig.Work(-1, 203);
  EXPECT_EQ(rig.OutBool("State"), 1);
  rig.Work(-1, 205);
  EXPECT_EQ(rig.OutBool("State"), 0);
}

// --- MinOnMinOff --------------------------------------------------------------

struct MinOnMinOffTest : ::testing::Test {
  BlockRig rig;
  static constexpr uint64_t k_T = 1700000000000ULL;  // wall clock, ms
  void SetUp() override { ASSERT_EQ(rig.Build(BlockRig::Object(k_MinOnMinOff, R"("MinOn": 60, "MinOff": 30)")), 0); }
  void RunAt(double seconds, uint8_t input) {
    rig.clock.SetRealtime(static_cast<uint64_t>(static_cast<int64_t>(k_T) + static_cast<int64_t>(seconds * 1000)));
    rig.Bool("Input") = input;
    rig.Work(-1, 1);
  }
};

TEST_F(MinOnMinOffTest, HoldsMinimumTimesOnTheWallClock) {
  struct Row {
    const char* what;
    double t;
    uint8_t input;
    uint8_t output, blocked;
    double time;
  } rows[] = {
      {"first run only marks itself", 0, 1, 0, 0, 0},
      {"switches on, held 60 s", 1, 1, 1, 1, 60},
      {"input false: held on", 11, 0, 1, 1, 50},
      {"still held", 60.5, 0, 1, 1, 0.5},
      {"blocking over: no switch this run", 61, 0, 1, 0, 0},
      {"follows the input: off, held 30 s", 62, 0, 0, 1, 30},
      {"input true while held off", 70, 1, 0, 1, 22},
      {"free again", 92, 1, 0, 0, 0},
      {"on", 93, 1, 1, 1, 60},
  };
  for (const Row& r : rows) {
    RunAt(r.t, r.input);
    EXPECT_EQ(rig.OutBool("Output"), r.output) << r.what;
    EXPECT_EQ(rig.OutBool("Blocked"), r.blocked) << r.what;
    EXPECT_NEAR(rig.OutDec("Time"), r.time, 1e-6) << r.what;
  }
}

TEST_F(MinOnMinOffTest, BlockingSurvivesARestart) {
  RunAt(0, 1);
  RunAt(1, 1);  // on until 61
  // The blocking end goes out at once; the application writes it on its
  // next pass, long before the storage interval.
  EXPECT_EQ(rig.block()->storageWriteNow, 1);
  EXPECT_DOUBLE_EQ(rig.StoredDec("nextTime"), 1700000001.0 + 60);
  ASSERT_TRUE(rig.WriteStorageNow());
  const std::string file = rig.StorageFile();
  EXPECT_NE(file.find("\"currentOutput\": true"), std::string::npos) << file;

  {
    CaptureStdout out;
    ASSERT_EQ(rig.Rebuild(), 0);  // the controller restarts
    EXPECT_EQ(out.Take().find("LogicsBlock_GetStorageValue"), std::string::npos);
  }
  EXPECT_EQ(rig.OutBool("Output"), 1);
  RunAt(20, 0);  // first run after the restart
  RunAt(21, 0);
  EXPECT_EQ(rig.OutBool("Output"), 1);
  EXPECT_EQ(rig.OutBool("Blocked"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 40, 1e-6);
  RunAt(61, 0);  // ends; "nextTime" 0 at once
  EXPECT_EQ(rig.StoredDec("nextTime"), 0);
  EXPECT_EQ(rig.block()->storageWriteNow, 1);
  ASSERT_TRUE(rig.WriteStorageNow());
  RunAt(62, 0);
  EXPECT_EQ(rig.OutBool("Output"), 0);
}

TEST_F(MinOnMinOffTest, MissingStorageIsLoggedPerKey) {
  CaptureStdout out;
  ASSERT_EQ(rig.Rebuild(), 0);
  const std::string log = out.Take();
  EXPECT_NE(log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos) << log;
  EXPECT_EQ(rig.OutBool("Output"), 0);
}

TEST_F(MinOnMinOffTest, UnconnectedInputIsOffAndTheClockSetBackDoesNotHoldForAges) {
  rig.Work(-1, 1);
  EXPECT_EQ(rig.OutBool("Output"), 0);
  EXPECT_EQ(rig.OutDec("Time"), 0);
  RunAt(0, 1);
  RunAt(1000, 1);    // on until 1060
  RunAt(-86400, 1);  // the wall clock was a day ahead and is corrected
  EXPECT_EQ(rig.OutBool("Blocked"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 60, 1e-6);
  EXPECT_NEAR(rig.StoredDec("nextTime"), 1700000000.0 - 86400 + 60, 1e-3);
  RunAt(-86400 + 61, 0);
  EXPECT_EQ(rig.OutBool("Blocked"), 0);
}

// The blocking end is fixed when the output switches: a minimum time pin
// lowered or raised during the hold neither cuts it short nor stretches it.
TEST_F(MinOnMinOffTest, MinimumPinsChangedDuringAHoldKeepTheEndOfTheSwitch) {
  rig.Dec("MinOn") = 60;
  rig.Dec("MinOff") = 30;
  struct Row {
    const char* what;
    double t;
    uint8_t input;
    double minOn, minOff;
    uint8_t output, blocked;
    double time;
  } rows[] = {
      {"first run only marks itself", 0, 1, 60, 30, 0, 0, 0},
      {"on with MinOn 60", 1, 1, 60, 30, 1, 1, 60},
      {"MinOn lowered to 5", 11, 1, 5, 30, 1, 1, 50},
      {"input false 20 s after the switch: held", 21, 0, 5, 30, 1, 1, 40},
      {"and 21 s after it", 22, 0, 5, 30, 1, 1, 39},
      {"held to the end fixed at the switch", 60.5, 0, 5, 30, 1, 1, 0.5},
      {"free", 61, 0, 5, 30, 1, 0, 0},
      {"off with MinOff 30", 62, 0, 5, 30, 0, 1, 30},
      {"MinOff raised to 300", 72, 1, 5, 300, 0, 1, 20},
      {"free after the 30 s of the switch", 92, 1, 5, 300, 0, 0, 0},
  };
  for (const Row& r : rows) {
    rig.Dec("MinOn") = r.minOn;
    rig.Dec("MinOff") = r.minOff;
    RunAt(r.t, r.input);
    EXPECT_EQ(rig.OutBool("Output"), r.output) << r.what;
    EXPECT_EQ(rig.OutBool("Blocked"), r.blocked) << r.what;
    EXPECT_NEAR(rig.OutDec("Time"), r.time, 1e-6) << r.what;
  }
}

// A clock set back during a hold brings the end nearer, but never nearer than
// the minimum in force at the switch from the new time; a clock that goes on
// forwards leaves it alone.
TEST_F(MinOnMinOffTest, ClockSetBackIsBoundedByTheMinimumOfTheSwitch) {
  rig.Dec("MinOn") = 60;
  RunAt(0, 1);
  RunAt(1000, 1);  // on until 1060
  rig.Dec("MinOn") = 5;
  RunAt(1010, 1);
  EXPECT_NEAR(rig.OutDec("Time"), 50, 1e-6);
  RunAt(1005, 1);  // a small step back: the end stays, 55 s left
  EXPECT_NEAR(rig.OutDec("Time"), 55, 1e-6);
  RunAt(-86400, 0);  // a day back: 60 s of the switch from now, not the 5 s of the pin
  EXPECT_EQ(rig.OutBool("Blocked"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 60, 1e-6);
  EXPECT_NEAR(rig.StoredDec("nextTime"), 1700000000.0 - 86400 + 60, 1e-3);
  RunAt(-86400 + 30, 0);
  EXPECT_EQ(rig.OutBool("Output"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 30, 1e-6);
  RunAt(-86400 + 60, 0);
  EXPECT_EQ(rig.OutBool("Blocked"), 0);
}

// A restart after the clock went back while the controller was off: the
// stored end is bounded by the minimum in force at the first run.
TEST_F(MinOnMinOffTest, ClockSetBackWhileStoppedIsBoundedAfterTheRestart) {
  RunAt(0, 1);
  RunAt(1, 1);  // on until 61
  ASSERT_TRUE(rig.WriteStorageNow());
  ASSERT_EQ(rig.Rebuild(), 0);
  RunAt(-86400, 0);  // first run after the restart only marks itself
  RunAt(-86400 + 1, 0);
  EXPECT_EQ(rig.OutBool("Output"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 60, 1e-6);
  RunAt(-86400 + 61, 0);
  EXPECT_EQ(rig.OutBool("Blocked"), 0);
}

// A minimum time pin that is not a number when the output switches gives no
// blocking end to wait for: the output follows the input again from the next
// run instead of staying where it is for good.
TEST_F(MinOnMinOffTest, MinimumTimeThatIsNotANumberHoldsNothing) {
  RunAt(0, 0);
  rig.Dec("MinOn") = std::nan("");
  RunAt(1, 1);
  EXPECT_EQ(rig.OutBool("Output"), 1);
  EXPECT_EQ(rig.OutBool("Blocked"), 0);
  EXPECT_TRUE(std::isnan(rig.StoredDec("nextTime"))) << "not stored";
  rig.Dec("MinOn") = 60;
  RunAt(2, 0);  // the end is cleared
  RunAt(3, 0);
  EXPECT_EQ(rig.OutBool("Output"), 0);
  EXPECT_EQ(rig.OutBool("Blocked"), 1);
  EXPECT_NEAR(rig.OutDec("Time"), 30, 1e-6);
}

// --- IncreaseDecrease ---------------------------------------------------------

struct StrokeRow {
  const char* what;
  double now;
  double input;  // NaN: unconnected
  double position, startup;
  uint8_t increase, decrease;
};

void RunStroke(BlockRig& rig, const StrokeRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(rows[i].input)) rig.Dec("Input") = rows[i].input;
    rig.Work(-1, rows[i].now);
    EXPECT_NEAR(rig.OutDec("Position"), rows[i].position, 1e-9) << rows[i].what;
    EXPECT_NEAR(rig.OutDec("Startup"), rows[i].startup, 1e-9) << rows[i].what;
    EXPECT_EQ(rig.OutBool("Increase"), rows[i].increase) << rows[i].what;
    EXPECT_EQ(rig.OutBool("Decrease"), rows[i].decrease) << rows[i].what;
  }
}

TEST(IncreaseDecrease, StartUpStrokeThenModelledMoves) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_IncreaseDecrease)), 0);  // 120 s, 0..100
  const double none = std::nan("");
  const StrokeRow rows[] = {
      {"first run starts the closing stroke", 100, none, 0, 120, 0, 0},
      {"closing", 101, none, 0, 119, 0, 1},
      {"still closing", 219, 50, 0, 1, 0, 1},
      {"stroke done: the step time is taken", 220, 50, 0, 0, 0, 0},
      {"opens at 100/120 per second", 221, 50, 100.0 / 120, 0, 1, 0},
      {"half way", 250, 50, 100.0 / 120 * 30, 0, 1, 0},
      {"reaches 50 after 60 s", 280, 50, 50, 0, 1, 0},
      {"settled", 281, 50, 50, 0, 0, 0},
      {"inside the dead zone: no move", 282, 50.15, 50, 0, 0, 0},
      {"closes", 283, 40, 50 - 100.0 / 120, 0, 0, 1},
      {"to 40", 300, 40, 40, 0, 0, 1},
      {"held shut at 0 (Edges)", 400, 0, 0, 0, 0, 1},
      {"still held shut when settled", 401, 0, 0, 0, 0, 1},
      {"target limited to Max", 402, 150, 100.0 / 120, 0, 1, 0},
      {"open end held open", 600, 150, 100, 0, 1, 0},
  };
  RunStroke(rig, rows, std::size(rows));
}

TEST(IncreaseDecrease, DisableHoldsAndStrokeTimesOfZeroOrLessAre120) {
  for (const char* time : {"0", "-60", "\"nan\""}) {
    SCOPED_TRACE(time);
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_IncreaseDecrease, std::string("\"Time\": ") + time)), 0);
    const double none = std::nan("");
    const StrokeRow rows[] = {
        {"start-up of 120 s", 0.5, none, 0, 120, 0, 0},
        {"closing", 60.5, none, 0, 60, 0, 1},
        {"done", 120.5, 100, 0, 0, 0, 0},
        {"opening at 100/120", 121.5, 100, 100.0 / 120, 0, 1, 0},
    };
    RunStroke(rig, rows, std::size(rows));
    rig.Bool("Disable") = 1;
    rig.Work(-1, 150);
    EXPECT_EQ(rig.OutBool("Increase"), 0);
    EXPECT_NEAR(rig.OutDec("Position"), 100.0 / 120, 1e-9);
    rig.Bool("Disable") = 0;
    rig.Work(-1, 151.5);  // only the 1.5 s since the disabled run count
    EXPECT_NEAR(rig.OutDec("Position"), 100.0 / 120 * 2.5, 1e-9);
  }
}

// A range given upside down still moves the model towards its target and stops there.
TEST(IncreaseDecrease, UpsideDownRangeDoesNotRunAway) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_IncreaseDecrease, R"("Time": 10, "Min": 100, "Max": 10)")), 0);
  rig.Work(-1, 1);        // start-up to 11
  rig.Work(-1, 11);       // done
  rig.Dec("Input") = 50;  // limited to Max 10
  rig.Work(-1, 12);
  for (double t = 13; t < 40; t += 1) {
    rig.Work(-1, t);
    EXPECT_GE(rig.OutDec("Position"), -1e-9) << t;
    EXPECT_LE(rig.OutDec("Position"), 100 + 1e-9) << t;
  }
  EXPECT_EQ(rig.OutDec("Position"), 10);
}

// An Input that is not a number (an upstream division by zero) in the middle
// of a move: the actuator rests where the model is, and the move goes on from
// there once the Input is a number again.
TEST(IncreaseDecrease, InputThatIsNotANumberRests) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_IncreaseDecrease, R"("Time": 10)")), 0);  // 10 per second
  rig.Work(-1, 1);                                                                 // start-up to 11
  rig.Work(-1, 11);                                                                // done
  rig.Dec("Input") = 80;
  rig.Work(-1, 12);  // records the step time
  rig.Work(-1, 13);
  ASSERT_NEAR(rig.OutDec("Position"), 10, 1e-9);
  ASSERT_EQ(rig.OutBool("Increase"), 1);
  rig.Dec("Input") = std::nan("");
  for (double t : {14.0, 100.0, 200.0}) {
    rig.Work(-1, t);
    EXPECT_NEAR(rig.OutDec("Position"), 10, 1e-9) << t;
    EXPECT_EQ(rig.OutBool("Increase"), 0) << t;
    EXPECT_EQ(rig.OutBool("Decrease"), 0) << t;
  }
  rig.Dec("Input") = 80;
  rig.Work(-1, 201);  // only the second since the last run counts
  EXPECT_NEAR(rig.OutDec("Position"), 20, 1e-9);
  EXPECT_EQ(rig.OutBool("Increase"), 1);
}

// --- Damper -------------------------------------------------------------------

TEST(Damper, LimitsTheRateSetAndPause) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Damper, R"("Span": 10, "Time": 60)")), 0);
  rig.Bool("Set") = 0;
  rig.Bool("Pause") = 0;
  struct Row {
    const char* what;
    double now, input;
    uint8_t set, pause;
    double output;
  } rows[] = {
      {"first run records the time", 1000, 100, 0, 0, 0},
      {"10 per 60 s", 1060, 100, 0, 0, 10},
      {"600 s for the whole step", 1600, 100, 0, 0, 100},
      {"held at the input", 1700, 100, 0, 0, 100},
      {"down again", 1730, 0, 0, 0, 95},
      {"pause holds", 1800, 0, 0, 1, 95},
      {"after the pause only the time since it counts", 1806, 0, 0, 0, 94},
      {"set jumps", 1807, 42, 1, 0, 42},
      {"set does not record the time", 1812, 60, 0, 0, 43},
      {"closer than a step: takes the input", 1819, 43.5, 0, 0, 43.5},
  };
  for (const Row& r : rows) {
    rig.Dec("Input") = r.input;
    rig.Bool("Set") = r.set;
    rig.Bool("Pause") = r.pause;
    rig.Work(-1, r.now);
    EXPECT_NEAR(rig.OutDec("Output"), r.output, 1e-9) << r.what;
  }
}

TEST(Damper, SpanAndTimePinsAndNegativeRates) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Damper)), 0);  // 1 per second
  rig.Dec("Input") = 10;
  rig.Work(-1, 1);
  rig.Work(-1, 3);
  EXPECT_NEAR(rig.OutDec("Output"), 2, 1e-9);
  rig.Dec("Span") = -4;  // a negative span is still a speed of 4 per second
  rig.Work(-1, 4);
  EXPECT_NEAR(rig.OutDec("Output"), 6, 1e-9);
  rig.Dec("Time") = -2;  // 2 per second, towards the input
  rig.Work(-1, 5);
  EXPECT_NEAR(rig.OutDec("Output"), 8, 1e-9);
  rig.Dec("Span") = 0;  // no limit
  rig.Dec("Input") = -50;
  rig.Work(-1, 6);
  EXPECT_EQ(rig.OutDec("Output"), -50);
}

TEST(Damper, InputOrOutputThatIsNotANumber) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Damper)), 0);  // 1 per second
  rig.Bool("Set") = 0;
  rig.Dec("Input") = 10;
  rig.Work(-1, 1);
  rig.Work(-1, 3);
  ASSERT_NEAR(rig.OutDec("Output"), 2, 1e-9);
  rig.Dec("Input") = std::nan("");
  rig.Work(-1, 4);
  rig.Work(-1, 100);
  EXPECT_NEAR(rig.OutDec("Output"), 2, 1e-9) << "held, not drifting away";
  rig.Dec("Input") = 10;
  rig.Work(-1, 101);  // only the second since the last run counts
  EXPECT_NEAR(rig.OutDec("Output"), 3, 1e-9);

  rig.Dec("Input") = std::nan("");
  rig.Bool("Set") = 1;
  rig.Work(-1, 102);
  EXPECT_TRUE(std::isnan(rig.OutDec("Output"))) << "Set takes the Input as it is";
  rig.Bool("Set") = 0;
  rig.Dec("Input") = 7;
  rig.Work(-1, 103);
  EXPECT_EQ(rig.OutDec("Output"), 7) << "nothing to limit from";
  rig.Dec("Input") = 20;
  rig.Work(-1, 104);
  EXPECT_NEAR(rig.OutDec("Output"), 8, 1e-9);
}

TEST(Damper, UnconnectedInputClearsANaNOutput) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Damper)), 0);
  rig.family<Logics_Damper>()->output = std::nan("");
  rig.Work(-1, 1);
  rig.Work(-1, 2);
  EXPECT_EQ(rig.OutDec("Output"), 0);
}

// --- PreheatPlanner -----------------------------------------------------------

TEST(PreheatPlanner, OpensItsStoreAndRests) {
  BlockRig rig;
  CaptureStdout out;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PreheatPlanner, R"("LeadTime": 1800, "UseWeatherForecast": true)")), 0);
  EXPECT_NE(out.Take().find("Folder_Create(PH)"), std::string::npos);
  const std::string path = std::string("PH/") + BlockRig::k_Uuid + ".ph";
  EXPECT_EQ(File_Exist(path.c_str()), 1);
  auto* p = rig.family<Logics_PreheatPlanner>();
  EXPECT_STREQ(p->path.text, path.c_str());
  EXPECT_EQ(p->leadTime, 1800);
  EXPECT_EQ(p->useWeatherForecast, 1);
  rig.Dec("LeadTime") = 900;
  rig.Dec("IndoorTemp") = 18;
  rig.Dec("Setpoint") = 21;
  rig.Dec("OutdoorTemp") = -5;
  rig.Work(-1, 100);
  EXPECT_EQ(p->leadTime, 900);
  EXPECT_EQ(rig.OutBool("Active"), 0);
  EXPECT_EQ(rig.OutDec("TimeToOn"), 0);
  // What goes in through the store is in the file, also after the block goes.
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(FileEEPROM_Write(&p->store, 4, bytes, 3), 3);
  rig.Dispose();
  EXPECT_EQ(ReadFileText(path), std::string(4, '\0') + "\x01\x02\x03");
}

// Each planner's store is opened when it is used and closed again, so that
// thousands of planners leave the process its descriptors.
TEST(PreheatPlanner, HoldsNoDescriptorBetweenUses) {
  BlockBench bench;
  const int before = OpenDescriptorCount();
  LogicsBlock* last = nullptr;
  {
    CaptureStdout quiet;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(bench.Join(bench.Parse(bench.BlockJson(k_PreheatPlanner)), &last), 0);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  BlockBench::Run(last, -1, 100);
  auto* p = static_cast<Logics_PreheatPlanner*>(last->data);
  const uint8_t bytes[] = {7, 8};
  ASSERT_EQ(FileEEPROM_Write(&p->store, 2, bytes, 2), 2);
  uint8_t back[4] = {1, 1, 1, 1};
  ASSERT_EQ(FileEEPROM_Read(&p->store, 0, back, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), std::string("\0\0\x07\x08", 4));
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(ReadFileText(std::string("PH/") + BlockBench::UuidText(bench.LastUuid()) + ".ph"),
            std::string("\0\0\x07\x08", 4));
}

TEST(PreheatPlanner, UnopenableStoreFailsTheBlock) {
  BlockRig rig;
  ASSERT_TRUE(WriteFileText("PH", "not a folder"));
  CaptureStdout out;
  EXPECT_EQ(rig.Build(BlockRig::Object(k_PreheatPlanner)), -2);
  const std::string log = out.Take();
  EXPECT_NE(log.find("FileEEPROM_Initialize: -2"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load block type #615"), std::string::npos) << log;
}

}  // namespace
