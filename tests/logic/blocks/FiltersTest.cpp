// AnalogFilter, SineWave, PulseCounter, InstantaneousCounter and MoldRisk
// driven through the factory and Work(pulse, now): one table per family, and
// what survives a rebuild from storage.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "BlockRig.h"
#include "logic/blocks/Logics_Filters.h"

namespace {

// Type ids written into each block document; the factory picks the family to build by them, so
// they have to match the ids it is registered under.
constexpr uint32_t k_PulseCounter = 706;
constexpr uint32_t k_InstantaneousCounter = 712;
constexpr uint32_t k_SineWave = 713;
constexpr uint32_t k_AnalogFilter = 714;
constexpr uint32_t k_MoldRisk = 1304;

// --- AnalogFilter -------------------------------------------------------------

TEST(AnalogFilter, WarmUpThenAdaptiveSmoothing) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_AnalogFilter)), 0);
  // Defaults: StartupTime, Level, Threshold and Aggression 10. Rows from the
  // algorithm run by hand in Python.
  struct Row {
    double now, input;
    uint8_t bypass;
    // Strength is the base times (1 + elapsed / 1000). The base is 20 for a small step and 10 once
    // Input is more than Threshold away: 7 s after the jump it is 10 * 1.007 = 10.07. A bypassed
    // run leaves Strength alone but still moves the time on, so the row at 125 counts 4 s from 121
    // and gives 10.04, not 10.05.
    double output, strength;
  } rows[] = {
      {100, 5, 0, 0.0, 0.0},  // first run: warm-up until 110
      {105, 5, 0, 0.0, 0.0},
      {109.5, 5, 0, 0.0, 0.0},
      {110, 5, 0, 0.23809523809523808, 20.0},                // small step: Level + Aggression
      {111, 5, 0, 0.46463685379004127, 20.019999999999996},  // elapsed / 1000 hardens it
      {113, 5, 0, 0.6801959386859519, 20.04},
      {113, 40, 0, 4.254723580623592, 10.0},  // a jump beyond Threshold passes faster
      {120, 40, 0, 7.4837458407298625, 10.069999999999999},
      {121, -3, 1, -3, 10.069999999999999},  // Bypass: Output = Input
      {125, 50, 0, 1.80072463768116, 10.04},
  };
  for (const Row& r : rows) {
    rig.Dec("Input") = r.input;
    rig.Bool("Bypass") = r.bypass;
    // A pulse of -1 means a turn without a pulse; 0 and above is a pulse, which matters to the
    // storage tests further down.
    rig.Work(-1, r.now);
    EXPECT_NEAR(rig.OutDec("Output"), r.output, 1e-12) << r.now;
    EXPECT_NEAR(rig.OutDec("Strength"), r.strength, 1e-12) << r.now;
  }
}

TEST(AnalogFilter, NothingWithoutInputAndBypassWaitsForWarmUp) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_AnalogFilter, R"("StartupTime": 30)")), 0);
  rig.Work(-1, 100);  // Input unconnected: warm-up not even started
  // Asking the rig for a pin is what connects it. Until this line the block has no Input, so the
  // run at 100 must leave no start time behind: counted from there, warm-up would end at 130 and
  // the run at 200 would already pass Input on.
  rig.Dec("Input") = 7;
  rig.Bool("Bypass") = 1;
  rig.Work(-1, 200);  // warm-up to 230
  rig.Work(-1, 229);
  EXPECT_EQ(rig.OutDec("Output"), 0);
  rig.Work(-1, 230);
  EXPECT_EQ(rig.OutDec("Output"), 7);
}

TEST(AnalogFilter, ConnectedParametersReplaceTheDocument) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_AnalogFilter, R"("StartupTime": 0, "Level": 1)")), 0);
  rig.Dec("Input") = 4;
  rig.Dec("Level") = 0;
  // Aggression has to be 0 as well: the step from 0 to 4 is within the default Threshold of 10, so
  // Aggression would be added to Level. With both at 0 the divisor is 1 and Output takes the whole
  // step.
  rig.Dec("Aggression") = 0;
  rig.Work(-1, 50);
  // The same time twice is deliberate: a StartupTime of 0 is over without the clock moving, and no
  // elapsed time adds to Strength.
  rig.Work(-1, 50);
  EXPECT_EQ(rig.OutDec("Output"), 4);  // Level 0: no smoothing at all
  EXPECT_EQ(rig.OutDec("Strength"), 0);
}

TEST(AnalogFilter, OutputIsStoredOnPulsesAndRestored) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_AnalogFilter, R"("StartupTime": 0)")), 0);
  rig.Dec("Input") = 12;
  rig.Bool("Bypass") = 1;
  rig.Work(-1, 10);
  rig.Work(-1, 11);
  EXPECT_EQ(rig.OutDec("Output"), 12);
  // StoredDec gives NaN while the block has stored nothing under that key, so this tells "never
  // stored" from a stored 0.
  EXPECT_TRUE(std::isnan(rig.StoredDec("output"))) << "written on a turn without a pulse";
  rig.Work(3, 12);
  EXPECT_EQ(rig.StoredDec("output"), 12);
  // The pulse only puts the value into the block's storage object; the file is written by the
  // separate WriteStorage step, which returns true when there was something to write.
  EXPECT_EQ(rig.block()->storageWriteNow, 0);  // deferred
  EXPECT_TRUE(rig.WriteStorage());
  rig.Work(4, 13);
  EXPECT_FALSE(rig.WriteStorage()) << "an unchanged value is not written again";

  CaptureStdout out;
  ASSERT_EQ(rig.Rebuild(), 0);
  // The restore logs this text when it finds no value, so its absence shows that 12 came from the
  // file.
  EXPECT_EQ(out.Take().find("LogicsBlock_GetStorageValue"), std::string::npos);
  EXPECT_EQ(rig.OutDec("Output"), 12);
}

TEST(AnalogFilter, MissingStorageIsLoggedAndNonFiniteIsNeverStored) {
  BlockRig rig;
  {
    CaptureStdout out;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_AnalogFilter, R"("StartupTime": 0)")), 0);
    // The two failures have different codes: -1 here, where no storage exists yet, and -2 below,
    // where the file is there but has no "output" member. Both leave the block usable, starting
    // from 0.
    EXPECT_NE(out.Take().find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
  }
  rig.Dec("Input") = 3;
  rig.Bool("Bypass") = 1;
  rig.Work(-1, 1);
  // Pulse number 0 counts as a pulse, so this run stores the 3.
  rig.Work(0, 2);
  EXPECT_EQ(rig.StoredDec("output"), 3);
  rig.Dec("Input") = std::nan("");
  // NaN goes through to Output, but the pulse leaves the last finite value in storage, so a
  // rebuild can't start the filter from NaN, from which no later average would recover.
  rig.Work(1, 3);
  EXPECT_TRUE(std::isnan(rig.OutDec("Output")));
  EXPECT_EQ(rig.StoredDec("output"), 3);
  ASSERT_TRUE(rig.WriteStorage());
  // The file is replaced after the flush, so the rebuild finds readable JSON that merely lacks the
  // key.
  ASSERT_TRUE(WriteFileText(BlockBench::StoragePath(BlockRig::k_Uuid), "{\"other\": 1}"));
  CaptureStdout out;
  ASSERT_EQ(rig.Rebuild(), 0);
  EXPECT_NE(out.Take().find("LogicsBlock_GetStorageValue: -2"), std::string::npos);
  EXPECT_EQ(rig.OutDec("Output"), 0);
}

// --- SineWave -----------------------------------------------------------------

TEST(SineWave, AdvancesSyncsAndPauses) {
  BlockRig rig;
  // 0.25 Hz: 90 degrees per second; Amplitude 2 around Offset 1.
  ASSERT_EQ(rig.Build(BlockRig::Object(k_SineWave, R"("Frequency": 0.25, "Amplitude": 2, "Offset": 1)")), 0);
  rig.Bool("Sync") = 0;
  rig.Bool("Pause") = 0;
  rig.Bool("Enable") = 1;
  struct Row {
    const char* what;
    double now;
    uint8_t enable, sync, pause;
    double output, phase;
  } rows[] = {
      {"first run only takes the whole second", 100.6, 1, 0, 0, 0, 0},
      {"90 degrees a second from 100", 101, 1, 0, 0, 3, 90},
      {"180", 102, 1, 0, 0, 1, 180},
      {"270", 103, 1, 0, 0, -1, 270},
      {"a full turn wraps to 0", 104, 1, 0, 0, 1, 0},
      {"pause holds output and phase", 104.5, 1, 0, 1, 1, 0},
      {"still paused", 110, 1, 0, 1, 1, 0},
      {"continues where it stopped", 111, 1, 0, 0, 3, 90},
      {"sync edge restarts at 0: Output is Offset", 111.5, 1, 1, 0, 1, 0},
      {"sync held: no second restart", 112.5, 1, 1, 0, 3, 90},
      {"disabled: zeros", 113, 0, 0, 0, 0, 0},
      {"disabled for 2 s: 180 degrees more on return", 114.5, 1, 0, 0, 1, 180},
  };
  for (const Row& r : rows) {
    rig.Bool("Enable") = r.enable;
    rig.Bool("Sync") = r.sync;
    rig.Bool("Pause") = r.pause;
    // Pausing and disabling treat time differently. A paused run moves the last time on, so at 111
    // only the second since 110 counts. A disabled run zeroes the phase but leaves the last time
    // at 112.5, so at 114.5 the phase is 0 + 2 * 90 = 180.
    rig.Work(-1, r.now);
    EXPECT_NEAR(rig.OutDec("Output"), r.output, 1e-9) << r.what;
    EXPECT_NEAR(rig.OutDec("Phase"), r.phase, 1e-9) << r.what;
  }
}

TEST(SineWave, DefaultsAndConnectedParameters) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_SineWave)), 0);  // 1 Hz, amplitude 1, offset 1
  // Enable, Sync and Pause are left unconnected here, and the wave still runs.
  rig.Work(-1, 10);
  rig.Work(-1, 10.125);  // 45 degrees
  EXPECT_NEAR(rig.OutDec("Phase"), 45, 1e-9);
  EXPECT_NEAR(rig.OutDec("Output"), std::sin(std::numbers::pi / 4) + 1, 1e-12);
  rig.Dec("Frequency") = 0.5;
  rig.Dec("Amplitude") = 10;
  rig.Dec("Offset") = -5;
  // The phase is accumulated, not computed from the clock, so a new Frequency applies only to the
  // time since the last run: 45 + 0.5 s * 180 = 135, with no jump.
  rig.Work(-1, 10.625);  // +90 degrees
  EXPECT_NEAR(rig.OutDec("Phase"), 135, 1e-9);
  EXPECT_NEAR(rig.OutDec("Output"), 10 * std::sin(3 * std::numbers::pi / 4) - 5, 1e-9);
  rig.Work(-1, 12.625);  // a whole cycle more: the same point
  EXPECT_NEAR(rig.OutDec("Phase"), 135, 1e-9);
}

// --- PulseCounter -------------------------------------------------------------

TEST(PulseCounter, CountsRisingEdgesResetsAndAutoResets) {
  BlockRig rig;
  {
    CaptureStdout out;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_PulseCounter, R"("AutoResetAt": 3)")), 0);
    EXPECT_NE(out.Take().find("_PulseCounter->m_AutoResetAt: 3.00\r\n"), std::string::npos);
  }
  rig.Bool("Reset") = 0;
  struct Row {
    const char* what;
    uint8_t input, reset;
    double output;
  } rows[] = {
      {"first 1 is an edge", 1, 0, 1},
      {"held high", 1, 0, 1},
      {"falling edge", 0, 0, 1},
      {"second edge", 1, 0, 2},
      {"byte 2 is a change but no rising edge", 2, 0, 2},
      {"low", 0, 0, 2},
      {"third edge reaches AutoResetAt", 1, 0, 0},
      {"low again", 0, 0, 0},
      {"edge", 1, 0, 1},
      {"reset", 1, 1, 0},
      {"input falls during reset: not seen", 0, 1, 0},
      {"reset released with input low", 0, 0, 0},
      {"edge after reset", 1, 0, 1},
  };
  for (const Row& r : rows) {
    rig.Bool("Input") = r.input;
    rig.Bool("Reset") = r.reset;
    // While Reset is held the block doesn't update its remembered Input. The fall is noticed only
    // on the row that releases Reset, and without that row the next 1 would look like a level
    // still held high.
    rig.Work(-1, 0);
    EXPECT_EQ(rig.OutDec("Output"), r.output) << r.what;
  }
}

TEST(PulseCounter, EveryEdgeIsStoredAndSurvivesARebuild) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PulseCounter, R"("Factor": 2.5)")), 0);
  for (int i = 0; i < 3; ++i) {
    rig.Bool("Input") = 1;
    rig.Work(-1, 0);  // stored without a pulse
    // Input goes low after each edge, and the last pass leaves it low for the rebuild, so the 1
    // set afterwards is a real edge: 7.5 + 2.5 = 10.
    rig.Bool("Input") = 0;
    rig.Work(-1, 0);
  }
  EXPECT_EQ(rig.OutDec("Output"), 7.5);
  EXPECT_EQ(rig.StoredDec("output"), 7.5);
  ASSERT_TRUE(rig.WriteStorage());
  ASSERT_EQ(rig.Rebuild(), 0);
  EXPECT_EQ(rig.OutDec("Output"), 7.5);
  rig.Bool("Input") = 1;
  rig.Work(-1, 0);
  EXPECT_EQ(rig.OutDec("Output"), 10);

  rig.Bool("Reset") = 1;
  rig.Work(-1, 0);
  EXPECT_EQ(rig.StoredDec("output"), 0);
  ASSERT_TRUE(rig.WriteStorage());
  rig.Work(-1, 0);
  // Only the run that changes the count to 0 marks storage for writing; holding Reset must not
  // cause a file write on each turn.
  EXPECT_FALSE(rig.WriteStorage()) << "a held 0 is not stored again";
}

TEST(PulseCounter, UnconnectedInputDoesNothing) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_PulseCounter)), 0);
  rig.Bool("Reset") = 1;
  rig.Work(-1, 0);
  EXPECT_EQ(rig.OutDec("Output"), 0);
  // Without Input even a Reset is ignored, so no storage object is created.
  EXPECT_EQ(rig.block()->storage, nullptr);
}

// --- InstantaneousCounter -----------------------------------------------------

TEST(InstantaneousCounter, IntegratesARate) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_InstantaneousCounter)), 0);  // per hour
  rig.Dec("Value") = 3600;
  struct Row {
    const char* what;
    double now;
    int enable;  // -1 unconnected
    uint8_t reset;
    double factor;  // NaN: unconnected
    double output;
  } rows[] = {
      {"first run records the time", 50, -1, 0, NAN, 0},
      {"3600 per hour: 1 per second", 51, -1, 0, NAN, 1},
      {"ten seconds", 61, -1, 0, NAN, 11},
      {"enabled", 62, 1, 0, NAN, 12},
      {"disabled: time passes unrecorded", 70, 0, 0, NAN, 12},
      {"enabled again: only the last second", 71, 1, 0, NAN, 13},
      {"factor pin", 73, 1, 0, 0.5, 14},
      {"reset", 74, 1, 1, 0.5, 0},
      {"after reset", 76, 1, 0, 0.5, 1},
  };
  for (const Row& r : rows) {
    // A pin stays connected once touched, so the rows with unconnected pins have to come before
    // those that set them.
    if (r.enable >= 0) rig.Bool("Enable") = static_cast<uint8_t>(r.enable);
    rig.Bool("Reset") = r.reset;
    if (!std::isnan(r.factor)) rig.Dec("Factor") = r.factor;
    rig.Work(-1, r.now);
    EXPECT_NEAR(rig.OutDec("Output"), r.output, 1e-9) << r.what;
  }
}

TEST(InstantaneousCounter, StoredOnPulsesRestoredAndNeverInfinite) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_InstantaneousCounter, R"("Timeframe": 60, "Factor": 2)")), 0);
  rig.Dec("Value") = 30;
  rig.Work(-1, 100);
  rig.Work(-1, 160);  // 30 per minute, factor 2: 60
  EXPECT_NEAR(rig.OutDec("Output"), 60, 1e-9);
  EXPECT_TRUE(std::isnan(rig.StoredDec("output")));
  // The same time again: the pulse stores the total while zero elapsed time adds nothing to it.
  rig.Work(7, 160);
  EXPECT_NEAR(rig.StoredDec("output"), 60, 1e-9);
  ASSERT_TRUE(rig.WriteStorage());
  ASSERT_EQ(rig.Rebuild(), 0);
  EXPECT_NEAR(rig.OutDec("Output"), 60, 1e-9);

  BlockRig zero;
  ASSERT_EQ(zero.Build(BlockRig::Object(k_InstantaneousCounter, R"("Timeframe": 0)")), 0);
  zero.Dec("Value") = 1;
  zero.Work(-1, 1);
  zero.Work(1, 2);
  // A Timeframe of 0 divides by zero and Output becomes infinite. The pulse doesn't store it, so
  // the value is lost on a rebuild instead of being restored for good.
  EXPECT_TRUE(std::isinf(zero.OutDec("Output")));
  EXPECT_TRUE(std::isnan(zero.StoredDec("output")));
}

// --- MoldRisk -----------------------------------------------------------------

TEST(MoldRisk, AccumulatesAboveThresholdsWithAlarmHysteresis) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_MoldRisk, R"("TrigThreshold": 2, "TrigHysteresis": 1)")), 0);
  EXPECT_TRUE(rig.HasOutput(LogicsPin_BOOL, "Alarm"));
  // The block matches its BOOL output by type alone and ignores the name; the type still has to
  // fit, so "Alarm" as a decimal is refused.
  EXPECT_TRUE(rig.HasOutput(LogicsPin_BOOL, "any name at all"));
  EXPECT_FALSE(rig.HasOutput(LogicsPin_DEC, "Alarm"));
  rig.Dec("Temperature") = 25;  // above 20
  rig.Dec("Humidity") = 80;     // above 60
  struct Row {
    const char* what;
    double now, temperature, humidity, trig;
    double risk, cumulative;
    uint8_t alarm;
    const char* log;  // expected log text, "" none
  } rows[] = {
      {"first run records the time", 1000, 25, 80, 2, 0, 0, 0, ""},
      {"1000 s above both: 1", 2000, 25, 80, 2, 1, 1, 0, ""},
      {"at the threshold: not above", 3000, 25, 80, 2, 1, 2, 0, ""},
      {"above it", 3500, 25, 80, 2, 1, 2.5, 1, "ALARM ON: 2.50"},
      {"dry air: no growth", 9000, 25, 50, 2, 0, 2.5, 1, ""},
      {"cold: no growth", 9500, 15, 90, 2, 0, 2.5, 1, ""},
      {"threshold raised into the hysteresis band: holds", 9600, 15, 90, 3, 0, 2.5, 1, ""},
      {"below threshold less hysteresis", 9700, 15, 90, 3.6, 0, 2.5, 0, "ALARM OFF: 2.50"},
      {"stays off", 9800, 15, 90, 3.6, 0, 2.5, 0, ""},
  };
  for (const Row& r : rows) {
    rig.Dec("Temperature") = r.temperature;
    rig.Dec("Humidity") = r.humidity;
    rig.Dec("TrigThreshold") = r.trig;
    CaptureStdout out;
    // Risk is the current growth rate and Cumulative its sum per 1000 s, so 500 s at 1 adds 0.5.
    // The alarm goes on above TrigThreshold and off only below TrigThreshold - TrigHysteresis:
    // with 2.5 accumulated, a threshold of 3 holds it (limit 2) and 3.6 drops it (limit 2.6).
    rig.Work(-1, r.now);
    const std::string log = out.Take();
    EXPECT_NEAR(rig.OutDec("Risk"), r.risk, 1e-12) << r.what;
    EXPECT_NEAR(rig.OutDec("Cumulative"), r.cumulative, 1e-12) << r.what;
    EXPECT_EQ(rig.OutBool("Alarm"), r.alarm) << r.what;
    if (*r.log != 0) {
      EXPECT_NE(log.find(r.log), std::string::npos) << r.what << ": " << log;
    } else {
      EXPECT_EQ(log.find("ALARM"), std::string::npos) << r.what << ": " << log;
    }
  }
}

TEST(MoldRisk, ResetClearsOutputsButKeepsTheAccumulatedRisk) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_MoldRisk, R"("Speed": 2)")), 0);
  rig.Dec("Temperature") = 30;
  rig.Dec("Humidity") = 70;
  rig.Bool("Reset") = 0;
  rig.Work(-1, 0.5);
  rig.Work(-1, 500.5);  // 0.5 * speed 2
  EXPECT_NEAR(rig.OutDec("Cumulative"), 1, 1e-12);
  EXPECT_EQ(rig.OutBool("Alarm"), 1);  // TrigThreshold 0
  rig.Bool("Reset") = 1;
  rig.Work(-1, 600);
  EXPECT_EQ(rig.OutDec("Risk"), 0);
  EXPECT_EQ(rig.OutDec("Cumulative"), 0);
  EXPECT_EQ(rig.OutBool("Alarm"), 0);
  rig.Bool("Reset") = 0;
  // Dry air stops further growth, so the 1 that comes back below can only be the risk gathered
  // before the reset.
  rig.Dec("Humidity") = 10;
  rig.Work(-1, 5000);  // records the time only
  EXPECT_EQ(rig.OutDec("Cumulative"), 0);
  CaptureStdout out;
  // The first run after a reset acts like a first run ever and leaves the outputs at 0; this
  // second one shows the kept sum again, and since 1 is above the threshold of 0 the alarm is
  // raised and logged anew.
  rig.Work(-1, 6000);
  EXPECT_NEAR(rig.OutDec("Cumulative"), 1, 1e-12);
  EXPECT_EQ(rig.OutBool("Alarm"), 1);
  EXPECT_NE(out.Take().find("ALARM ON: 1.00"), std::string::npos);
}

TEST(MoldRisk, NeedsTemperatureAndHumidity) {
  BlockRig rig;
  // A threshold below 0 would raise the alarm on any evaluated run, even with no risk gathered, so
  // an alarm still at 0 after two runs shows that the block did nothing without Humidity.
  ASSERT_EQ(rig.Build(BlockRig::Object(k_MoldRisk, R"("TrigThreshold": -1)")), 0);
  rig.Dec("Temperature") = 30;
  rig.Work(-1, 1);
  rig.Work(-1, 2);
  EXPECT_EQ(rig.OutBool("Alarm"), 0);
  rig.Dec("Humidity") = 99;
  rig.Work(-1, 3);
  rig.Work(-1, 4);
  EXPECT_EQ(rig.OutBool("Alarm"), 1);  // 0 > -1 already
}

}  // namespace
