// Thermostat (1001) and PIDRegulator (1002), driven through the factory and
// ops.Work on virtual application time.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "logic/blocks/Logics_PIDRegulator.h"
#include "tests/logic/blocks/ControlBlockFixture.h"
#include "tests/support/TestSupport.h"

namespace {

// Drives an on/off thermostat and a PID controller through single runs, then closes the loop
// around a simulated room. A test builds a block from JSON constants, ties local variables to its
// input pins and calls Run with a time in seconds; changing a variable before the next Run changes
// what the block reads, so the variables must outlive the runs. Blocks keep state between runs, so
// the order of runs and their times are part of each expectation. The PID tests also read the
// controller's record for sums and times that no pin shows. The closed-loop cases feed Output into
// the room model and its temperature back into the block.
constexpr uint32_t k_Thermostat = 1001;
constexpr uint32_t k_PID = 1002;

// --- Thermostat -----------------------------------------------------------------

struct ThermostatRow {
  const char* name;
  double temperature;
  uint8_t active;  // expected after the run
};

class ThermostatTest : public ControlBlockFixture {};

// SetPoint 20 with Hysteresis 2 gives the band 18..22, and both edges belong to the switching
// side: exactly 18 turns heating on and exactly 22 turns it off. Between them the last state
// holds, which is why 21 keeps on and 20 keeps off. Cooling mirrors this.
TEST_F(ThermostatTest, HeatingAndCoolingSwitchAtTheBandEdgesAndHoldInside) {
  // Rows run in order on one block: each depends on the state the one before left.
  const ThermostatRow heating[] = {
      {"below the band switches on", 17.9, 1}, {"inside the band keeps on", 21, 1}, {"upper edge switches off", 22, 0},
      {"inside the band keeps off", 20, 0},    {"lower edge switches on", 18, 1},
  };
  const ThermostatRow cooling[] = {
      {"above the band switches on", 22.1, 1}, {"inside the band keeps on", 19, 1}, {"lower edge switches off", 18, 0},
      {"inside the band keeps off", 20, 0},    {"upper edge switches on", 22, 1},
  };
  for (int c = 0; c < 2; ++c) {
    // A new block for each direction, so cooling does not start from the state heating ended in.
    LogicsBlock* b = Build(k_Thermostat, c == 0 ? R"({"SetPoint":20,"Hysteresis":2})"
                                                : R"({"SetPoint":20,"Hysteresis":2,"Cooling":true})");
    ASSERT_NE(b, nullptr);
    double t = 0;
    ConnectDec(b, "Temperature", &t);
    double now = 1;
    for (const ThermostatRow& row :
         c == 0 ? std::span<const ThermostatRow>(heating) : std::span<const ThermostatRow>(cooling)) {
      t = row.temperature;
      Run(b, -1, now++);
      EXPECT_EQ(Bool(b, "Active"), row.active) << (c == 0 ? "heating: " : "cooling: ") << row.name;
      EXPECT_EQ(Bool(b, "Error"), 0) << row.name;
    }
  }
}

TEST_F(ThermostatTest, NaNTemperatureReportsErrorAndSwitchesOff) {
  LogicsBlock* b = Build(k_Thermostat);
  double t = 10;
  ConnectDec(b, "Temperature", &t);
  Run(b, -1, 1);
  ASSERT_EQ(Bool(b, "Active"), 1);
  // NaN fails every ordered comparison, so band checks alone would leave Active on. The block has
  // to switch off and report, then recover on the next number without a rebuild.
  t = NAN;
  Run(b, -1, 2);
  EXPECT_EQ(Bool(b, "Active"), 0);
  EXPECT_EQ(Bool(b, "Error"), 1);
  t = 10;
  Run(b, -1, 3);
  EXPECT_EQ(Bool(b, "Active"), 1);
  EXPECT_EQ(Bool(b, "Error"), 0);
}

TEST_F(ThermostatTest, UnconnectedTemperatureDoesNothingAndPinsReplaceParameters) {
  LogicsBlock* b = Build(k_Thermostat);
  // A pin that is not connected is not a fault: Error stays 0, unlike with a NaN reading.
  Run(b, -1, 1);
  EXPECT_EQ(Bool(b, "Active"), 0);
  EXPECT_EQ(Bool(b, "Error"), 0);

  double t = 25, sp = 30, hyst = 1;
  ConnectDec(b, "Temperature", &t);
  ConnectDec(b, "SetPoint", &sp);
  ConnectDec(b, "Hysteresis", &hyst);
  Run(b, -1, 2);  // 25 <= 30 - 1
  EXPECT_EQ(Bool(b, "Active"), 1);
  t = 30.5;  // inside 29..31
  Run(b, -1, 3);
  EXPECT_EQ(Bool(b, "Active"), 1);
  // The pins are read on each run: narrowing the band to 29.75..30.25 switches off at an unchanged
  // temperature.
  hyst = 0.25;  // now 30.5 >= 30.25
  Run(b, -1, 4);
  EXPECT_EQ(Bool(b, "Active"), 0);
}

TEST_F(ThermostatTest, PinsMatchByExactNameAndKind) {
  LogicsBlock* b = Build(k_Thermostat);
  EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, "Active"));
  EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, "Error"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_DEC, "Active"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "active"));
  EXPECT_TRUE(HasInput(b, LogicsPin_DEC, "Hysteresis"));
  EXPECT_FALSE(HasInput(b, LogicsPin_BOOL, "Temperature"));
  // Cooling is set as a constant when the block is built; there is no DEC input of that name.
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Cooling"));
}

// --- PIDRegulator -------------------------------------------------------------

using PIDTest = RegulatorFixture<k_PID, Logics_PIDRegulator>;

TEST_F(PIDTest, PinsMatchByExactNameAndKind) {
  LogicsBlock* b = Build(k_PID);
  for (const char* out : {"Output", "Undamped", "Raw", "Error"}) EXPECT_TRUE(HasOutput(b, LogicsPin_DEC, out)) << out;
  for (const char* in : {"Temperature", "SetPoint", "Proportional", "Integral", "Derivative"}) {
    EXPECT_TRUE(HasInput(b, LogicsPin_DEC, in)) << in;
  }
  EXPECT_TRUE(HasInput(b, LogicsPin_BOOL, "Lock"));
  EXPECT_TRUE(HasInput(b, LogicsPin_BOOL, "Reverse"));
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Lock"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "Output"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_DEC, "IntegralActive"));
}

TEST_F(PIDTest, LogsTheSampleTimeInWholeSeconds) {
  VirtualClock clock;
  // The log line shows only the whole part, so the default 0.1 is printed as 0 and 2.7 as 2. The
  // last row gives the number as text, which is accepted as well.
  struct Row {
    const char* constant;
    const char* line;
  } rows[] = {
      {"{}", "PID1_setsampletime: 0\r\n"},
      {R"({"SampleTime":2.7})", "PID1_setsampletime: 2\r\n"},
      {R"({"SampleTime":"30"})", "PID1_setsampletime: 30\r\n"},
  };
  for (const Row& row : rows) {
    CaptureStdout out;
    Build(k_PID, row.constant);
    std::string text = out.Take();
    EXPECT_NE(text.find(row.line), std::string::npos) << row.constant << ": " << text;
  }
}

TEST_F(PIDTest, FirstRunComputesTheGainFormSum) {
  // Defaults: kp 1, ki 1200, kd 1, sample time 0.1, Damping 100 over 0..100.
  // e = 2: integral 0.2; sum = 1*2 + 1200*0.2 + 1*(2 - 0)/0.1 = 262.
  LogicsBlock* b = Pid("{}");
  temp_ = 18;
  Run(b, -1, 50.5);
  // Raw is the sum before the limits and Undamped the sum after them. Error is temperature minus
  // set point, 18 - 20 = -2, the opposite sign of the e in the formula.
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 262);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Error"), -2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);  // the damped value starts at 0 and has not moved yet
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0.2);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 50);  // whole seconds of the computation
}

TEST_F(PIDTest, DampedOutputRampsAtMostOnePerSecondInHundredths) {
  // Default Damping 100 over 0..100: 1 per second, truncated to two decimals.
  LogicsBlock* b = Pid("{}");
  temp_ = 10;
  double now = 100;
  Run(b, -1, now);
  ASSERT_DOUBLE_EQ(Dec(b, "Undamped"), 100);
  // Steps of 0.137 s do not fall on whole hundredths, so truncation is put to the test. The last
  // run is 41.1 s after the first, so the ramp never reaches its target of 100.
  for (int i = 1; i <= 300; ++i) {
    now = 100 + i * 0.137;
    Run(b, -1, now);
    double out = Dec(b, "Output");
    double ramp = now - 100;  // 1 per second since the first run
    EXPECT_LE(out, ramp + 1e-9) << "run " << i;
    // Truncation can leave the output up to one hundredth below the ramp but never above it.
    EXPECT_GE(out, ramp - 0.01 - 1e-9) << "truncated to hundredths, run " << i;
    EXPECT_NEAR(out * 100, std::round(out * 100), 1e-6) << "two decimals, run " << i;
  }
}

TEST_F(PIDTest, LockHoldsLockValueOnlyOnComputingRuns) {
  // Only the proportional part is active and Damping is 0, so Output is simply 10 * e unless the
  // dead zone or Lock steps in.
  LogicsBlock* b = Pid(R"({"Damping":0,"DeadZone":0.5,"LockValue":30,"Integral":0,"Derivative":0,"Proportional":10})");
  uint8_t lock = 0;
  ConnectBool(b, "Lock", &lock);
  temp_ = 18;  // e = 2: 20
  Run(b, -1, 10);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 20);
  lock = 1;
  // e = -0.3 is within 0.5, so no computation is due and Lock has no effect yet: the output stays
  // 20 and does not jump to 30.
  temp_ = 20.3;  // inside the dead zone: no computation, the output holds
  Run(b, -1, 12);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 20);
  temp_ = 19;  // a computation is due: Lock sets LockValue
  Run(b, -1, 14);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 30);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 10) << "Lock leaves the computation time";
  lock = 0;
  Run(b, -1, 16);  // e = 1: 10
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
}

TEST_F(PIDTest, LockValueReachesOutputThroughTheDampingRamp) {
  LogicsBlock* b = Pid(R"({"LockValue":50})");
  uint8_t lock = 1;
  ConnectBool(b, "Lock", &lock);
  temp_ = 10;
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 50);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  Run(b, -1, 120);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 20);
  // After 100 s the ramp could have reached 100, but it stops at its target of 50.
  Run(b, -1, 200);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 50);
}

TEST_F(PIDTest, ChangedTuningPinResetsTheSumsAndSkipsThatRun) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Derivative":0,"Integral":1,"SampleTime":1})");
  double p = 1;
  ConnectDec(b, "Proportional", &p);
  temp_ = 19;      // e = 1
  Run(b, -1, 10);  // integral 1; sum = 1 + 1 = 2
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 2);
  Run(b, -1, 11);  // same pin value: no retune; integral 2; sum 3
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 3);
  p = 4;
  // Changes together with the gain to show what the retune run still does: Error follows the new
  // temperature, 17 - 20 = -3, while the computed values stand still.
  temp_ = 17;
  Run(b, -1, 12);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 11) << "no computation on the retune run";
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 3) << "Undamped not refreshed on the retune run";
  EXPECT_DOUBLE_EQ(Dec(b, "Error"), -3);
  // The integral starts again from 0. Had the old sum of 2 survived, the output would be 17 and
  // not 15.
  Run(b, -1, 13);  // e = 3: integral 3; sum = 4*3 + 3 = 15
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 15);
}

TEST_F(PIDTest, TuningPinThatStaysNaNRetunesOnceThenTheGainsInUseCompute) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Derivative":0,"Integral":0,"SampleTime":1})");
  temp_ = 19;
  Run(b, -1, 10);  // kp 1, e 1
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 1);
  // NaN is unequal even to itself, so a plain comparison with the last pin value would see a
  // change on every run, retune each time and never compute again.
  double p = NAN;
  ConnectDec(b, "Proportional", &p);
  temp_ = 15;
  Run(b, -1, 11);  // the change itself: no computation, the NaN gain is refused
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 1);
  for (double now = 12; now < 15; now += 1) {
    Run(b, -1, now);  // no further change: e 5 with kp 1
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 5) << now;
  }
  // A real number after the NaN is a change again: the run at 15 retunes and the one at 16
  // computes 2 * 5 = 10.
  p = 2;
  Run(b, -1, 15);
  Run(b, -1, 16);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
}

TEST_F(PIDTest, DirectionOneActsInReverseAndTheReversePinSwitchesIt) {
  LogicsBlock* b = Pid(R"({"Direction":1,"Damping":0,"Integral":0,"Derivative":0,"Proportional":2,"SampleTime":1})");
  // Agrees with Direction 1 from the start, so the first run has nothing to switch and computes: e
  // = -5, times 2, sign reversed, gives 10.
  uint8_t reverse = 1;
  ConnectBool(b, "Reverse", &reverse);
  temp_ = 25;  // above the set point: a reverse controller raises its output
  Run(b, -1, 10);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 10);
  reverse = 0;
  Run(b, -1, 11);  // the switch itself neither computes nor refreshes
  EXPECT_EQ(Rec(b)->Direction, 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  Run(b, -1, 12);
  // The same temperature in direct action gives 2 * -5 = -10. Raw shows it, and the lower limit
  // holds Output at 0.
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), -10);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  temp_ = 15;
  Run(b, -1, 13);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  reverse = 2;  // neither 0 nor 1: no switch
  Run(b, -1, 14);
  EXPECT_EQ(Rec(b)->Direction, 0);
}

TEST_F(PIDTest, UndampedPassesAnOutputAtTheFixedLimitsAtMostOncePerSecond) {
  // With Damping 0 Output follows Undamped directly, so the held value can be seen on both pins.
  LogicsBlock* b = Pid(R"({"Damping":0,"Integral":0,"Derivative":0,"Proportional":100,"DeadZone":0.01})");
  temp_ = 18;  // 200: limited to 100
  Run(b, -1, 10.0);
  ASSERT_DOUBLE_EQ(Dec(b, "Undamped"), 100);
  temp_ = 19.9;  // 10: the gate from the 100 holds Undamped until 11.0
  Run(b, -1, 10.2);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  Run(b, -1, 10.9);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 100);
  Run(b, -1, 11.0);
  EXPECT_NEAR(Dec(b, "Undamped"), 10, 1e-9);
  temp_ = 19.8;  // 20, inside the limits: no gate
  Run(b, -1, 11.5);
  EXPECT_NEAR(Dec(b, "Undamped"), 20, 1e-9);
  temp_ = 19.95;  // 5: the next computation, also passed at once
  Run(b, -1, 12.0);
  EXPECT_NEAR(Dec(b, "Undamped"), 5, 1e-9);
}

TEST_F(PIDTest, ComputationTimeIsTheWholeSecondOfTheRun) {
  // With SampleTime 1 a computation at 10.7 is followed by one at 11.0, not 11.7.
  LogicsBlock* b = Pid(R"({"Damping":0,"Integral":1,"Derivative":0,"Proportional":0,"SampleTime":1})");
  temp_ = 19;  // e = 1: each computation adds 1 to the integral
  Run(b, -1, 10.7);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 1);
  // The run at 10.7 was stored as 10. Here 10.99 - 10 is still less than the sample time of 1,
  // while at 11.0 the difference is exactly 1 and a computation is due.
  Run(b, -1, 10.99);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 1);
  Run(b, -1, 11.0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 2);
}

TEST_F(PIDTest, DeadZoneHoldsTheOutput) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Derivative":0,"Integral":1,"SampleTime":1,"DeadZone":0.5})");
  temp_ = 19;
  Run(b, -1, 10);
  double held = Dec(b, "Output");
  // e = 0.4 is inside the dead zone. If these nine runs computed, each would add 0.4 to the
  // integral, so the sum must still be the 1 from the first run.
  temp_ = 19.6;
  for (double now = 11; now < 20; now += 1) {
    Run(b, -1, now);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), held) << now;
  }
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 1);
}

TEST_F(PIDTest, FirstRunComputesEvenInsideTheDeadZone) {
  // e 0.05 inside DeadZone 0.1: the first run computes 100 * 0.05.
  LogicsBlock* b = Pid(R"({"Proportional":100,"Integral":0,"Derivative":0,"Damping":0})");
  temp_ = 19.95;
  Run(b, -1, 10);
  EXPECT_NEAR(Dec(b, "Output"), 5, 1e-9);
  // e = 0.08 would give 8 if it were computed, so 5 shows that the output is held.
  temp_ = 19.92;  // later runs inside the dead zone hold
  Run(b, -1, 11);
  EXPECT_NEAR(Dec(b, "Output"), 5, 1e-9);
}

TEST_F(PIDTest, UnconnectedTemperatureGivesZeroOutputAndError) {
  // Built without the fixture's Pid helper, so that no Temperature is connected.
  LogicsBlock* b = Build(k_PID);
  Run(b, -1, 1);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Error"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 0);
}

TEST_F(PIDTest, NaNReadingNeverEntersTheIntegral) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Derivative":0,"Integral":1,"SampleTime":1})");
  // A NaN in the sum would stay there, because adding any number to NaN gives NaN again. It
  // arrives on the very first run here, and the run after it must still count as the first
  // computation.
  temp_ = NAN;
  Run(b, -1, 10);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  temp_ = 19;  // the first number computes: integral 1, sum 1 + 1
  Run(b, -1, 11);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 2);
}

TEST_F(PIDTest, SampleTimeNotAboveZeroFallsBackToTheDefault) {
  CaptureStdout out;
  LogicsBlock* b = Pid(R"({"SampleTime":0,"Damping":0})");
  std::string text = out.Take();
  EXPECT_NE(text.find("PIDRegulator: SampleTime 0 is not above 0"), std::string::npos) << text;
  // The derivative is divided by the sample time, so a zero would make the sum infinite or NaN.
  // The check that Raw is finite covers this.
  EXPECT_DOUBLE_EQ(Rec(b)->sampleTime, 0.1);
  temp_ = 19;
  Run(b, -1, 10);
  Run(b, -1, 11);
  EXPECT_TRUE(std::isfinite(Dec(b, "Raw")));
  // With the default gains the first run already sums to 1 + 1200 * 0.1 + 1 / 0.1 = 131, so the
  // output sits at the upper limit.
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
}

TEST_F(PIDTest, MinAndMaxBecomeTheLimitsOnlyWhenOrdered) {
  // Min must be strictly below Max. If it is equal or greater, both values are dropped and the
  // full range 0..100 stays.
  struct Row {
    const char* constant;
    double low, high;
  } rows[] = {
      {R"({"Min":20,"Max":80})", 20, 80},
      {R"({"Min":80,"Max":20})", 0, 100},
      {R"({"Min":50,"Max":50})", 0, 100},
  };
  for (const Row& row : rows) {
    LogicsBlock* b = Pid(row.constant);
    EXPECT_DOUBLE_EQ(Rec(b)->outMin, row.low) << row.constant;
    EXPECT_DOUBLE_EQ(Rec(b)->outMax, row.high) << row.constant;
  }
}

TEST_F(PIDTest, NothingSurvivesARebuild) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Derivative":0,"Integral":1,"SampleTime":1})");
  temp_ = 19;
  for (double now = 10; now < 15; now += 1) Run(b, -1, now);
  // Five runs, from 10 to 14, each add e * 1 = 1.
  ASSERT_DOUBLE_EQ(Rec(b)->integralSum, 5);
  EXPECT_EQ(b->storage, nullptr);
  EXPECT_EQ(b->storageDirty, 0);

  // The old pointer must not be used after this; the pins of the returned block have to be
  // connected again before it can read a temperature.
  b = Rebuild(b);
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  ConnectDec(b, "Temperature", &temp_);
  Run(b, -1, 20);  // a fresh controller: its first computation, integral 1
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 2);
  EXPECT_EQ(b->storage, nullptr);
}

// --- closed loop --------------------------------------------------------------

// First-order room: dT/dt = (ambient + gain * u - T) / tau, stepped on the
// test's own clock with the block's Output as u.
struct Plant {
  // Outside temperature, degrees per percent of output, time constant in seconds, and the current
  // room temperature. At a constant output u the room settles at ambient + gain * u; a negative
  // gain makes it a cooling system.
  double ambient, gain, tau, T;
  // One explicit Euler step, accurate enough only while dt is small against tau, as 0.5 s is
  // against 120 s. From 12 degrees with ambient 10, gain 0.2 and u = 50 it adds 0.5 * 8 / 120,
  // about 0.033 degrees.
  void Step(double u, double dt) { T += dt * (ambient + gain * u - T) / tau; }
};

struct LoopCase {
  const char* name;
  uint32_t type;
  const char* constant;
  Plant plant;
  // Repeats the SetPoint of the JSON text for the checks; the two must be changed together.
  double setPoint;
};

class ClosedLoopTest : public ControlBlockFixture, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ClosedLoopTest, SettlesOnTheSetPointFromTheRightSide) {
  const LoopCase& c = GetParam();
  LogicsBlock* b = Build(c.type, c.constant);
  ASSERT_NE(b, nullptr);
  Plant plant = c.plant;
  // The pin reads the model's own temperature, so each Step is what the next Run sees. The model
  // is a local copy because the parameter is const.
  ConnectDec(b, "Temperature", &plant.T);
  double start = plant.T;
  double dt = 0.5;
  double firstOutput = -1;
  double now = 1000;
  // 28800 steps of 0.5 s are four hours, 120 time constants of the room, so any settling is long
  // over.
  for (int i = 0; i < 4 * 3600 / 0.5; ++i) {
    Run(b, -1, now);
    double u = Dec(b, "Output");
    // Run 40 is 20 s after the start. The sign check multiplies gain, the output's distance from
    // what is needed, and the way still to go; it is positive when the output pushes the right
    // way. For cooling, gain and way to go are both negative and cancel out.
    if (i == 40) firstOutput = u;
    plant.Step(u, dt);
    now += dt;
  }
  // What the room needs at the set point.
  double needed = (c.setPoint - c.plant.ambient) / c.plant.gain;
  // Sign: 20 s in, the output already pushes the room toward the set point.
  EXPECT_GT(c.plant.gain * (firstOutput - needed) * (c.setPoint - start), 0) << c.name << ": " << firstOutput;
  EXPECT_NEAR(plant.T, c.setPoint, 0.3) << c.name << " from " << start;
  // Steady state: the output holds what the room needs.
  EXPECT_NEAR(Dec(b, "Output"), needed, 3) << c.name;
}

// The braces hold ambient, gain, tau and starting temperature. The output each room needs is
// (setPoint - ambient) / gain: 50 for the first three cases, where cooling gives -10 / -0.2, and
// 55 for the last, which starts 5 degrees too warm.
INSTANTIATE_TEST_SUITE_P(
    Regulators, ClosedLoopTest,
    ::testing::Values(
        // Heating: 10 degrees outside, 0.2 degrees per percent, 120 s: needs 50 %.
        LoopCase{
            "gain form, heating",
            k_PID,
            R"({"SetPoint":20,"Proportional":8,"Integral":0.02,"Derivative":0,"SampleTime":1,"DeadZone":0.05,"Damping":10})",
            {10, 0.2, 120, 12},
            20},
        // Cooling: 30 degrees outside, -0.2 per percent; the reverse controller.
        LoopCase{
            "gain form, reverse, cooling",
            k_PID,
            R"({"SetPoint":20,"Proportional":8,"Integral":0.02,"Derivative":0,"SampleTime":1,"DeadZone":0.05,"Damping":10,"Direction":1})",
            {30, -0.2, 120, 27},
            20},
        // Band form: band 12.5 over 0..100 (Kp 8), integral time 100.
        LoopCase{"band form, heating",
                 1003,
                 R"({"SetPoint":20,"Proportional":12.5,"Integral":100,"Derivative":1,"SampleTime":1,"Damping":10})",
                 {10, 0.2, 120, 12},
                 20},
        LoopCase{"band form, undamped, from above",
                 1003,
                 R"({"SetPoint":21,"Proportional":25,"Integral":60,"Derivative":1,"SampleTime":2,"Damping":0})",
                 {10, 0.2, 120, 26},
                 21}),
    [](const ::testing::TestParamInfo<LoopCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "gain form,
        // heating" becomes "gain_form__heating". Names must stay distinct after the replacement.
        // The cast is needed because isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
