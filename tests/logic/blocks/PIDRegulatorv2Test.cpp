// PIDRegulatorv2 (1003), driven through the factory and ops.Work on virtual
// application time. Its closed-loop cases are in PIDRegulatorTest.cpp beside
// the gain form's.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "logic/blocks/Logics_PIDRegulatorv2.h"
#include "tests/logic/blocks/ControlBlockFixture.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t k_PID2 = 1003;

using PID2Test = RegulatorFixture<k_PID2, Logics_PIDRegulatorv2>;

TEST_F(PID2Test, PinsMatchByExactNameAndKind) {
  LogicsBlock* b = Build(k_PID2);
  for (const char* out : {"Output", "Undamped", "Raw", "Error"}) EXPECT_TRUE(HasOutput(b, LogicsPin_DEC, out)) << out;
  EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, "IntegralActive"));
  for (const char* in :
       {"Temperature", "SetPoint", "Proportional", "Integral", "Derivative", "LowLimit", "HighLimit", "Position"}) {
    EXPECT_TRUE(HasInput(b, LogicsPin_DEC, in)) << in;
  }
  EXPECT_TRUE(HasInput(b, LogicsPin_BOOL, "Pilot"));
  EXPECT_FALSE(HasInput(b, LogicsPin_BOOL, "Reverse")) << "no direction pin";
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Pilot"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_DEC, "IntegralActive"));
}

TEST_F(PID2Test, PrintsTheStartingLimitsThenTheParametersAndTheSampleTime) {
  VirtualClock clock;
  CaptureStdout out;
  Build(k_PID2, R"({"LowLimit":10,"HighLimit":90,"SampleTime":2.5})");
  std::string text = out.Take();
  size_t first = text.find("PID2_limits: 0.00 - 100.00\r\n");
  size_t second = text.find("PID2_limits: 10.00 - 90.00\r\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_NE(text.find("PID2_setsampletime: 2\r\n"), std::string::npos) << text;
}

TEST_F(PID2Test, LimitPinsTakeEffectWhenOrderedAndPrintOnEveryChange) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Proportional":1})");
  double low = 0, high = 100;
  ConnectDec(b, "LowLimit", &low);
  ConnectDec(b, "HighLimit", &high);
  temp_ = 10;  // far below: saturates high
  {
    CaptureStdout out;
    Run(b, -1, 10);
    EXPECT_EQ(out.Take().find("PID2_limits"), std::string::npos) << "unchanged pins print nothing";
  }
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  high = 80;  // inside the sample time: no computation, the held output is limited
  {
    CaptureStdout out;
    Run(b, -1, 10.5);
    EXPECT_NE(out.Take().find("PID2_limits: 0.00 - 80.00\r\n"), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 80);
  low = 90;  // above high: printed, not taken
  {
    CaptureStdout out;
    Run(b, -1, 10.6);
    EXPECT_NE(out.Take().find("PID2_limits: 90.00 - 80.00\r\n"), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(Rec(b)->outLow, 0);
  EXPECT_DOUBLE_EQ(Rec(b)->outHigh, 80);
}

TEST_F(PID2Test, LimitPinThatStaysNaNPrintsOnceAndIsNotTaken) {
  LogicsBlock* b = Pid(R"({"Damping":0,"Proportional":1})");
  double high = NAN;
  ConnectDec(b, "HighLimit", &high);
  temp_ = 10;
  CaptureStdout out;
  for (double now = 100; now < 105; now += 1) Run(b, -1, now);
  std::string text = out.Take();
  EXPECT_EQ(CountText(text, "PID2_limits"), 1u) << text;
  EXPECT_DOUBLE_EQ(Rec(b)->outHigh, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
}

TEST_F(PID2Test, ComputationRows) {
  // Band 10 over 0..100 (Kp 10), integral time 100, derivative 1, sample 1.
  // Row 1: e 2: P 20, I 0+2, D 2: 24 in range; trapezoid: I = (0+2)*0.1*0.5 = 0.1: 22.1.
  // Row 2: e 1: P 10, I 0.1+1, D -1: 10.1; trapezoid: I = 0.1 + (2+1)*0.05 = 0.25: 9.25.
  // Row 3: inside the sample time nothing is computed.
  struct Row {
    double now, temperature;
    double output, raw, integral;
    uint8_t integralActive;
  } rows[] = {
      {100, 18, 22.1, 24, 0.1, 1},
      {101, 19, 9.25, 10.1, 0.25, 1},
      {101.5, 19, 9.25, 10.1, 0.25, 1},  // sample time not reached: holds
  };
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"Derivative":1,"Damping":0})");
  for (const Row& row : rows) {
    temp_ = row.temperature;
    Run(b, -1, row.now);
    EXPECT_NEAR(Dec(b, "Output"), row.output, 1e-9) << row.now;
    EXPECT_NEAR(Dec(b, "Undamped"), row.output, 1e-9) << row.now;
    EXPECT_NEAR(Dec(b, "Raw"), row.raw, 1e-9) << row.now;
    EXPECT_NEAR(Rec(b)->integralSum, row.integral, 1e-9) << row.now;
    EXPECT_EQ(Bool(b, "IntegralActive"), row.integralActive) << row.now;
    EXPECT_DOUBLE_EQ(Dec(b, "Error"), row.temperature - 20) << row.now;
  }
}

TEST_F(PID2Test, ErrorsBelowTheLimitAreSummedPlainly) {
  // |e| 2 < IntegrErrLimit 5: I = 0 + 2 * sample time 1, no trapezoid.
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"IntegrErrLimit":5,"Damping":0})");
  temp_ = 18;
  Run(b, -1, 100);
  EXPECT_NEAR(Dec(b, "Output"), 24, 1e-9);
  EXPECT_NEAR(Rec(b)->integralSum, 2, 1e-9);
  EXPECT_EQ(Bool(b, "IntegralActive"), 0);
  EXPECT_DOUBLE_EQ(Rec(b)->lastIntegratedError, 0);
}

TEST_F(PID2Test, SaturationBackCalculatesTheIntegral) {
  // Kp 10, derivative factor 0.001, offset 3, sample time 1.
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"Derivative":0.001,"Damping":0,"Offset":3})");
  temp_ = 0;  // e 20: P 200, I 20, D 0.02: 223.02 above 100
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 100);
  EXPECT_EQ(Bool(b, "IntegralActive"), 0);
  EXPECT_NEAR(200 + Rec(b)->integralSum + 0.02 + 3, 100, 1e-9) << "P + I + D + offset is the limit";
  // Leaving saturation is immediate: e 15 lands inside the range at once.
  // P 150, I -103.02 + 15 = -88.02, D -0.005: 64.975, then the trapezoid
  // I = -103.02 + (0 + 15) * 0.1 * 0.5 = -102.27: 50.725.
  temp_ = 5;
  Run(b, -1, 101);
  EXPECT_NEAR(Dec(b, "Output"), 50.725, 1e-9);
  EXPECT_NEAR(Dec(b, "Raw"), 64.975, 1e-9);
  EXPECT_EQ(Bool(b, "IntegralActive"), 1);
  temp_ = 40;  // e -20: far below the low limit
  Run(b, -1, 102);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 0);
  EXPECT_NEAR(-200 + Rec(b)->integralSum + (-20 - 15) * 0.001 + 3, 0, 1e-9);
}

TEST_F(PID2Test, PilotTracksPositionAndHandsOverBumplessly) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":0,"Derivative":1})");
  uint8_t pilot = 1;
  double position = 42;
  ConnectBool(b, "Pilot", &pilot);
  ConnectDec(b, "Position", &position);
  temp_ = 19;  // e 1
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 42) << "tracking from the very first run";
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 42);
  position = 150;
  Run(b, -1, 101);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100) << "limited to the range";
  position = 42;
  Run(b, -1, 102);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 42);
  // P 10, D (1 - 0) * 1: the integral holds 42 - 11.
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 31);

  // Each tracking run outside the dead zone clears the time of the last
  // computation and records it again at once (nothing computed), so the
  // first run after Pilot falls, a sample time later, computes: on from the
  // tracked position, P 10 + I (31 + 1 x 1) + D (1 - 0) = 43.
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 102);
  pilot = 0;
  Run(b, -1, 103);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 103);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 32);
  EXPECT_DOUBLE_EQ(Rec(b)->lastError, 1);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 43);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 43);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 42) << "damped: no time has passed since tracking ended";
  Run(b, -1, 104);  // P 10 + I (32 + 1) + D 0 = 43
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 33);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 43);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 43);
}

// Tracking inside the dead zone leaves no computation time: when Pilot falls
// and the error leaves the dead zone, the first due run only records its time
// (the sums stay as tracking left them) and the next computes from the
// tracked position.
TEST_F(PID2Test, AfterTrackingInTheDeadZoneTheFirstDueRunOnlyRecordsItsTime) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":0,"Derivative":1,"DeadZone":2,"Damping":0})");
  uint8_t pilot = 1;
  double position = 42;
  ConnectBool(b, "Pilot", &pilot);
  ConnectDec(b, "Position", &position);
  temp_ = 19;  // e 1, within the dead zone
  Run(b, -1, 100);
  Run(b, -1, 101);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 42);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 31);  // 42 - (P 10 + D 1)

  pilot = 0;
  temp_ = 17;  // e 3, outside it
  Run(b, -1, 103);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 103);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 31);
  EXPECT_DOUBLE_EQ(Rec(b)->lastError, 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 0) << "no computation has run";
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 42);
  Run(b, -1, 104);  // P 30 + I (31 + 3 x 1) + D (3 - 0) = 67
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 34);
  EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 67);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 67);
}

TEST_F(PID2Test, PilotWithoutPositionDoesNotTrack) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Damping":0})");
  uint8_t pilot = 1;
  ConnectBool(b, "Pilot", &pilot);
  temp_ = 0;
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
}

TEST_F(PID2Test, TuningPinsRetuneWithoutResettingTheSums) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"Derivative":2,"Damping":0})");
  double band = 10, ti = 100, d = 2;
  ConnectDec(b, "Proportional", &band);
  ConnectDec(b, "Integral", &ti);
  ConnectDec(b, "Derivative", &d);
  temp_ = 18;
  Run(b, -1, 100);
  double integral = Rec(b)->integralSum;
  ASSERT_NE(integral, 0);
  struct Row {
    double band, ti, d;
    double wantBand, wantTi, wantD;
  } rows[] = {
      {20, 100, 2, 20, 100, 2}, {20, 50, 2, 20, 50, 2}, {20, 50, 0, 20, 50, 2},  // a derivative of 0 or less is ignored
      {20, 50, -1, 20, 50, 2},  {20, 50, 3, 20, 50, 3}, {-5, 50, 3, 20, 50, 3},  // a negative band is not taken
      {0, 50, 3, 20, 50, 3},  // nor a band of 0 (Kp would be infinite)
      {20, -1, 3, 20, 50, 3},
  };
  for (const Row& row : rows) {
    band = row.band;
    ti = row.ti;
    d = row.d;
    Run(b, -1, 100.5);  // inside the sample time: no computation, the sums stay
    EXPECT_DOUBLE_EQ(Rec(b)->band, row.wantBand) << row.band << "/" << row.ti << "/" << row.d;
    EXPECT_DOUBLE_EQ(Rec(b)->integralTime, row.wantTi);
    EXPECT_DOUBLE_EQ(Rec(b)->derivativeFactor, row.wantD);
    EXPECT_DOUBLE_EQ(Rec(b)->integralSum, integral);
  }
  band = 0;
  Run(b, -1, 102);
  EXPECT_TRUE(std::isfinite(Dec(b, "Output")));
  EXPECT_TRUE(std::isfinite(Rec(b)->integralSum));
}

TEST_F(PID2Test, UnusableBuiltTuningsLeaveTheDefaultsInUse) {
  for (const char* constant : {R"({"Proportional":-1})", R"({"Proportional":0})", R"({"Integral":-3})"}) {
    LogicsBlock* b = Pid(constant);
    EXPECT_DOUBLE_EQ(Rec(b)->band, 1) << constant;
    EXPECT_DOUBLE_EQ(Rec(b)->integralTime, 1200) << constant;
    EXPECT_DOUBLE_EQ(Rec(b)->derivativeFactor, 1) << constant;
    temp_ = 19;
    Run(b, -1, 100);
    EXPECT_TRUE(std::isfinite(Dec(b, "Output"))) << constant;
  }
  LogicsBlock* b = Pid(R"({"Derivative":-2})");
  EXPECT_DOUBLE_EQ(Rec(b)->derivativeFactor, 1) << "a built derivative of 0 or less becomes 1";
}

// Only the first due run after tracking just records its time; leaving the
// dead zone computes at once (the last computation's time is kept).
TEST_F(PID2Test, DeadZoneHoldsAndLeavingItComputesAtOnce) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":0,"DeadZone":0.5,"Damping":0})");
  temp_ = 19;
  Run(b, -1, 100);
  double held = Dec(b, "Output");
  temp_ = 19.7;
  for (double now = 101; now < 110; now += 1) {
    Run(b, -1, now);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), held) << now;
  }
  // e 2: P 20, I 1 + 2, D (2 - 1): 24.
  temp_ = 18;
  Run(b, -1, 110);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 24);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 110);
}

TEST_F(PID2Test, FirstRunComputesEvenInsideTheDeadZone) {
  // e 0 inside DeadZone 0.5: the first run computes (out = offset 5).
  LogicsBlock* b = Pid(R"({"Proportional":10,"DeadZone":0.5,"Damping":0,"Offset":5})");
  temp_ = 20;
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 5);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 100);
  Run(b, -1, 101);
  EXPECT_DOUBLE_EQ(Rec(b)->lastTime, 100) << "later runs inside the dead zone do not";
}

TEST_F(PID2Test, DampedOutputStaysInsideTheLimitsAndMovesByTheRate) {
  // Limits 20..80 over Damping 30 s: 2 per second; the damped value starts at
  // 0 and is lifted to the low limit on the first damping step.
  LogicsBlock* b = Pid(R"({"Proportional":1,"LowLimit":20,"HighLimit":80,"Damping":30})");
  temp_ = 0;
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 80);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 20);
  Run(b, -1, 105);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 30);
  Run(b, -1, 200);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 80);
}

TEST_F(PID2Test, UnconnectedTemperatureGivesZeroOutputAndError) {
  LogicsBlock* b = Build(k_PID2);
  Run(b, -1, 1);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Error"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 0);
}

TEST_F(PID2Test, NaNReadingOrPositionNeverEntersTheIntegral) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"Damping":0})");
  temp_ = NAN;
  Run(b, -1, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  uint8_t pilot = 1;
  double position = NAN;
  ConnectBool(b, "Pilot", &pilot);
  ConnectDec(b, "Position", &position);
  temp_ = 19;
  Run(b, -1, 101);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  pilot = 0;
  Run(b, -1, 102);
  Run(b, -1, 103);
  EXPECT_TRUE(std::isfinite(Rec(b)->integralSum));
  EXPECT_GT(Dec(b, "Output"), 0);
}

TEST_F(PID2Test, NothingSurvivesARebuild) {
  LogicsBlock* b = Pid(R"({"Proportional":10,"Integral":100,"Damping":0})");
  double high = 60;
  ConnectDec(b, "HighLimit", &high);
  temp_ = 0;
  Run(b, -1, 100);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 60);
  EXPECT_EQ(b->storage, nullptr);
  EXPECT_EQ(b->storageDirty, 0);

  b = Rebuild(b);
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Rec(b)->integralSum, 0);
  EXPECT_DOUBLE_EQ(Rec(b)->outHigh, 100) << "limits changed through pins are lost";
  ConnectDec(b, "Temperature", &temp_);
  Run(b, -1, 200);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  EXPECT_EQ(b->storage, nullptr);
}

}  // namespace
