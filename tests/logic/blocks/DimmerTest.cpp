// Dimmer (307), driven through the factory and ops.Work on virtual application
// time in steps of a tenth of a second.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "logic/blocks/Logics_Dimmer.h"
#include "tests/logic/blocks/ControlBlockFixture.h"

namespace {

constexpr uint32_t k_Dimmer = 307;

class DimmerTest : public ControlBlockFixture {
 protected:
  // A dimmer with Push wired to push_.
  LogicsBlock* Dimmer(const char* constant = "{}") {
    LogicsBlock* b = Build(k_Dimmer, constant);
    if (b != nullptr) ConnectBool(b, "Push", &push_);
    return b;
  }
  // Runs every tenth of a second from tick `from` up to and including `to`
  // (ticks of 0.1 s, exact as k / 10.0).
  static void RunTicks(LogicsBlock* b, int from, int to) {
    for (int k = from; k <= to; ++k) Run(b, -1, k / 10.0);
  }
  // A push held from tick `down` and released at tick `up`, then runs until `until`.
  void Press(LogicsBlock* b, int down, int up, int until) {
    push_ = 1;
    RunTicks(b, down, up - 1);
    push_ = 0;
    RunTicks(b, up, until);
  }
  uint8_t push_ = 0;
};

TEST_F(DimmerTest, PinsMatchByExactNameAndKind) {
  LogicsBlock* b = Build(k_Dimmer);
  for (const char* in : {"Push", "Toogle", "Up", "Down", "SetMax", "SetMin", "SetLast", "SetOff", "SetInput",
                         "HoldInput", "TempInput"}) {
    EXPECT_TRUE(HasInput(b, LogicsPin_BOOL, in)) << in;
  }
  for (const char* in : {"Input", "MaxValue", "MinValue", "Speed"}) EXPECT_TRUE(HasInput(b, LogicsPin_DEC, in)) << in;
  EXPECT_TRUE(HasOutput(b, LogicsPin_DEC, "Output"));
  EXPECT_TRUE(HasOutput(b, LogicsPin_DEC, "Delay"));
  for (const char* out : {"Active", "AtMax", "AtMin"}) EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, out)) << out;
  EXPECT_FALSE(HasInput(b, LogicsPin_BOOL, "Toggle")) << "the pin is spelled Toogle";
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Delay"));
}

TEST_F(DimmerTest, ShortPushTogglesHalfTheDelayAfterRelease) {
  LogicsBlock* b = Dimmer();
  push_ = 1;
  RunTicks(b, 0, 1);
  EXPECT_NEAR(Dec(b, "Delay"), 0.9, 1e-9) << "within the press delay it counts down";
  push_ = 0;
  Run(b, -1, 0.2);  // released before the long-press time: confirmation at 0.7
  EXPECT_DOUBLE_EQ(Dec(b, "Delay"), 0);
  RunTicks(b, 3, 6);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_NEAR(Dec(b, "Delay"), 0.1, 1e-9);
  Run(b, -1, 0.7);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10) << "on at the last level, at least MinValue";
  EXPECT_EQ(Bool(b, "Active"), 1);
  EXPECT_EQ(Bool(b, "AtMin"), 1);
}

TEST_F(DimmerTest, ShortPushWhileOnStoresTheLevelAndTheNextRestoresIt) {
  LogicsBlock* b = Dimmer();
  double level = 64;
  uint8_t set = 0;
  ConnectDec(b, "Input", &level);
  ConnectBool(b, "SetInput", &set);
  set = 1;
  Run(b, -1, 0);
  set = 0;
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 64);
  Press(b, 1, 3, 10);  // confirmation at 0.3 + 0.5
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_EQ(Bool(b, "Active"), 0);
  Press(b, 11, 12, 20);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 64);
}

TEST_F(DimmerTest, HoldingFromOffHoldsAtTheBottomTurnsAndRampsUp) {
  LogicsBlock* b = Dimmer();
  push_ = 1;
  RunTicks(b, 0, 10);  // long press from 1.0: direction down, at the bottom: hold until 2.0
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_NEAR(Dec(b, "Delay"), 1, 1e-9);
  RunTicks(b, 11, 20);  // at 2.0 the direction turns up
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_EQ(Family<Logics_Dimmer>(b)->direction, Logics_Dimmer_Up);
  Run(b, -1, 2.1);  // the first ramp run only records its time
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  Run(b, -1, 2.2);  // the first step jumps to the minimum
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  RunTicks(b, 23, 32);  // 18 per second
  EXPECT_NEAR(Dec(b, "Output"), 28, 1e-6);
  RunTicks(b, 33, 72);
  EXPECT_NEAR(Dec(b, "Output"), 100, 1e-6);
  EXPECT_EQ(Bool(b, "AtMax"), 1);
  RunTicks(b, 73, 80);  // holding at the top
  EXPECT_EQ(Bool(b, "AtMax"), 1);
  EXPECT_GT(Dec(b, "Delay"), 0);
  RunTicks(b, 81, 86);  // the hold of 1 s is over: ramping down again
  EXPECT_LT(Dec(b, "Output"), 100);
  EXPECT_EQ(Family<Logics_Dimmer>(b)->direction, Logics_Dimmer_Down);
  push_ = 0;  // a long press never toggles on release
  double held = Dec(b, "Output");
  RunTicks(b, 87, 100);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), held);
}

TEST_F(DimmerTest, DoublePressReversesTheRampAndThenTogglesAfterItsOwnWindow) {
  LogicsBlock* b = Dimmer();
  Press(b, 0, 2, 3);  // short: confirmation pending until 0.7
  push_ = 1;
  Run(b, -1, 0.4);  // pushed again within the window: no toggle, direction reversed
  EXPECT_EQ(Family<Logics_Dimmer>(b)->direction, Logics_Dimmer_Up);
  push_ = 0;
  RunTicks(b, 5, 9);  // released quickly: its own window ends at 1.0
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  Run(b, -1, 1.0);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
}

TEST_F(DimmerTest, WithDelayZeroAPushIsNeverShort) {
  LogicsBlock* b = Dimmer(R"({"Delay":0})");
  Press(b, 0, 1, 20);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  push_ = 1;
  RunTicks(b, 21, 24);  // straight to the long press: hold 0 at the bottom, up, record, step
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
}

TEST_F(DimmerTest, NegativeDelayCountsAsZero) {
  LogicsBlock* b = Dimmer(R"({"Delay":-3})");
  EXPECT_DOUBLE_EQ(Family<Logics_Dimmer>(b)->builtDelay, 0);
}

// A text that reads as no finite number is no parameter: the default (1 s) holds.
TEST_F(DimmerTest, NaNDelayTextKeepsTheDefault) {
  LogicsBlock* b = Dimmer(R"({"Delay":"nan"})");
  EXPECT_DOUBLE_EQ(Family<Logics_Dimmer>(b)->builtDelay, 1);
}

struct CommandRow {
  const char* name;
  const char* constant;
  const char* pin;  // BOOL command held at 1 for one run
  double start;     // Output before (set through SetInput)
  double output;
  uint8_t active, atMax, atMin;
};

class DimmerCommandTest : public ControlBlockFixture, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(DimmerCommandTest, LevelCommands) {
  const CommandRow& row = GetParam();
  LogicsBlock* b = Build(k_Dimmer, row.constant);
  double input = row.start;
  uint8_t set = 1, command = 1;
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "SetInput", &set);
  Run(b, -1, 1);
  set = 0;
  ConnectBool(b, row.pin, &command);
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), row.output);
  EXPECT_EQ(Bool(b, "Active"), row.active);
  EXPECT_EQ(Bool(b, "AtMax"), row.atMax);
  EXPECT_EQ(Bool(b, "AtMin"), row.atMin);
}

INSTANTIATE_TEST_SUITE_P(Rows, DimmerCommandTest,
                         ::testing::Values(CommandRow{"SetMax", "{}", "SetMax", 40, 100, 1, 1, 0},
                                           CommandRow{"SetMin", "{}", "SetMin", 40, 10, 1, 0, 1},
                                           CommandRow{"SetLastIsAtLeastMinValue", "{}", "SetLast", 40, 10, 1, 0, 1},
                                           CommandRow{"SetOff", "{}", "SetOff", 40, 0, 0, 0, 0},
                                           CommandRow{"ToogleOff", "{}", "Toogle", 40, 0, 0, 0, 0},
                                           CommandRow{"HoldInputFollows", "{}", "HoldInput", 40, 40, 1, 0, 0},
                                           CommandRow{"OffValueAboveMinValue", R"({"OffValue":20,"MinValue":10})",
                                                      "SetMin", 40, 20, 0, 0, 1},
                                           CommandRow{"MaxBelowMinIsTheMin", R"({"MaxValue":5,"MinValue":30})",
                                                      "SetMax", 40, 30, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });

TEST_F(DimmerTest, SetOffActsAfterSetMax) {
  LogicsBlock* b = Build(k_Dimmer);
  uint8_t max = 1, off = 1;
  ConnectBool(b, "SetMax", &max);
  ConnectBool(b, "SetOff", &off);
  Run(b, -1, 1);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  off = 0;
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
}

TEST_F(DimmerTest, OutputNeverLiesBetweenOffAndTheEffectiveMinimum) {
  LogicsBlock* b = Build(k_Dimmer, R"({"OffValue":20,"MinValue":10})");
  double input = 0;
  uint8_t hold = 1;
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "HoldInput", &hold);
  struct Row {
    double input, output;
  } rows[] = {{0, 20}, {15, 20}, {20, 20}, {20.5, 20.5}, {55, 55}, {150, 100}, {NAN, 20}};
  for (const Row& row : rows) {
    input = row.input;
    Run(b, -1, 1);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), row.output) << row.input;
  }
}

TEST_F(DimmerTest, HoldInputIsLimitedToTheMaximum) {
  LogicsBlock* b = Build(k_Dimmer);
  double input = 55;
  uint8_t hold = 1;
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "HoldInput", &hold);
  Run(b, -1, 1);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 55);
  input = 150;
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  EXPECT_EQ(Bool(b, "AtMax"), 1);
  input = 5;  // below the minimum while on: the minimum
  Run(b, -1, 3);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
}

TEST_F(DimmerTest, TempInputTakesTheInputOnceAndRestoresTheLevel) {
  LogicsBlock* b = Build(k_Dimmer);
  double input = 70;
  uint8_t set = 1, temp = 0;
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "SetInput", &set);
  ConnectBool(b, "TempInput", &temp);
  Run(b, -1, 1);
  set = 0;
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 70);
  input = 30;
  temp = 1;
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 30);
  input = 90;
  Run(b, -1, 3);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 30) << "later runs do not follow Input";
  temp = 0;
  Run(b, -1, 4);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 70);
}

TEST_F(DimmerTest, SetInputActsOnTheRisingEdgeOnly) {
  LogicsBlock* b = Build(k_Dimmer);
  double input = 40;
  uint8_t set = 1;
  uint8_t off = 0;
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "SetInput", &set);
  ConnectBool(b, "SetOff", &off);
  Run(b, -1, 1);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 40);
  input = 60;
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 40);
  set = 0;
  Run(b, -1, 3);
  set = 1;
  Run(b, -1, 4);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 60);
}

TEST_F(DimmerTest, UpAndDownRampAtTheSpeedAfterTheFirstRunOfTheHold) {
  LogicsBlock* b = Build(k_Dimmer);  // 90 over 5 s: 18 per second
  uint8_t up = 0, down = 0, min = 0;
  ConnectBool(b, "Up", &up);
  ConnectBool(b, "Down", &down);
  ConnectBool(b, "SetMin", &min);
  min = 1;
  Run(b, -1, 1);
  min = 0;
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 10);
  up = 1;
  Run(b, -1, 2);  // records the time only
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  Run(b, -1, 3);
  EXPECT_NEAR(Dec(b, "Output"), 28, 1e-9);
  Run(b, -1, 10);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  up = 0;
  down = 1;
  Run(b, -1, 11);  // a new hold: records only
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  Run(b, -1, 12);
  EXPECT_NEAR(Dec(b, "Output"), 82, 1e-9);
  RunTicks(b, 121, 200);  // step by step down to the minimum, not to off
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10);
  EXPECT_EQ(Bool(b, "Active"), 1);
}

// A step down that would pass below the effective minimum stops there: dimming
// never switches the light off, however far apart the runs are (18 per second
// here, runs a second apart, from 15). Rows: how the ramp is driven.
TEST_F(DimmerTest, RampDownStopsAtTheMinimumWhateverTheStep) {
  struct Row {
    const char* name;
    const char* constant;
    bool push;  // a long press (direction down) instead of Down
  } rows[] = {
      {"Down held", "{}", false},
      {"long press", "{}", true},
      {"Down at Speed 0", R"({"Speed":0})", false},
      {"long press at Speed 0", R"({"Speed":0})", true},
  };
  for (const Row& row : rows) {
    LogicsBlock* b = Build(k_Dimmer, row.constant);
    double input = 15;
    uint8_t set = 1, down = 0, push = 0;
    ConnectDec(b, "Input", &input);
    ConnectBool(b, "SetInput", &set);
    ConnectBool(b, row.push ? "Push" : "Down", row.push ? &push : &down);
    Run(b, -1, 1);
    set = 0;
    ASSERT_DOUBLE_EQ(Dec(b, "Output"), 15) << row.name;
    (row.push ? push : down) = 1;
    // Down: records, then steps. Push: starts the press, the long press
    // records, then steps.
    for (double now = 2; now <= 5; now += 1) {
      Run(b, -1, now);
      EXPECT_GE(Dec(b, "Output"), 10) << row.name << " t=" << now;
      EXPECT_EQ(Bool(b, "Active"), 1) << row.name << " t=" << now;
    }
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10) << row.name;
    EXPECT_EQ(Bool(b, "AtMin"), 1) << row.name;
  }
}

TEST_F(DimmerTest, SpeedPinsAndLimitPinsReplaceTheWorkingValuesEachRun) {
  LogicsBlock* b = Build(k_Dimmer);
  double speed = 1, max = 50, min = 20;
  uint8_t up = 1;
  ConnectDec(b, "Speed", &speed);
  ConnectDec(b, "MaxValue", &max);
  ConnectDec(b, "MinValue", &min);
  ConnectBool(b, "Up", &up);
  Run(b, -1, 1);
  Run(b, -1, 1.5);  // 0 + 30 * 0.5 = 15: below the minimum 20
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 20);
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 35);
  Run(b, -1, 3);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 50);
  EXPECT_EQ(Bool(b, "AtMax"), 1);
}

TEST_F(DimmerTest, SpeedZeroRampsAtOnceAndNeverTurnsTheLightOffOnAZeroStep) {
  LogicsBlock* b = Build(k_Dimmer);
  double speed = 0, input = 50;
  uint8_t up = 0, set = 1;
  ConnectDec(b, "Speed", &speed);
  ConnectDec(b, "Input", &input);
  ConnectBool(b, "SetInput", &set);
  ConnectBool(b, "Up", &up);
  Run(b, -1, 0.5);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 50);
  up = 1;
  Run(b, -1, 1);
  Run(b, -1, 1);  // no time has passed: a step of 0, not 0 / 0
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 50);
  EXPECT_EQ(Bool(b, "Active"), 1);
  Run(b, -1, 1.1);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 100);
  EXPECT_EQ(Bool(b, "AtMax"), 1);
}

TEST_F(DimmerTest, NothingSurvivesARebuild) {
  LogicsBlock* b = Build(k_Dimmer);
  uint8_t max = 1;
  ConnectBool(b, "SetMax", &max);
  Run(b, -1, 1);
  ASSERT_DOUBLE_EQ(Dec(b, "Output"), 100);
  EXPECT_EQ(b->storage, nullptr);
  b = Rebuild(b);
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 0);
  EXPECT_DOUBLE_EQ(Family<Logics_Dimmer>(b)->lastLevel, 0);
  uint8_t toggle = 1;
  ConnectBool(b, "Toogle", &toggle);
  Run(b, -1, 2);
  EXPECT_DOUBLE_EQ(Dec(b, "Output"), 10) << "the last level starts at MinValue";
  EXPECT_EQ(b->storage, nullptr);
}

}  // namespace
