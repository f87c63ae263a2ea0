// Sequencer (310), BinarySequencer (306), MultiStage (610) and Hand0Auto
// (311), driven through the factory and ops.Work on virtual application time.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "logic/blocks/Logics_Sequencing.h"
#include "tests/logic/blocks/ControlBlockFixture.h"

namespace {

// Checks four switching blocks by building each from a JSON constant, wiring local variables to
// its input pins and comparing the output pins after single runs at chosen times. A pin keeps
// pointing at its variable, so a test changes an input by assigning to the variable between runs,
// and the variable must outlive the last run. Stage outputs are folded into one bit mask, so a
// single comparison also catches a stage that is on when it should be off. The timed blocks carry
// state from run to run, so their rows and checks form one timeline and can't be reordered or
// dropped singly. The other two are mostly covered by parameter tables that use a new block per
// row.
constexpr uint32_t k_BinarySequencer = 306;
constexpr uint32_t k_Sequencer = 310;
constexpr uint32_t k_Hand0Auto = 311;
constexpr uint32_t k_MultiStage = 610;

std::string StageName(int k) { return "Stage" + std::to_string(k); }

// The stage outputs as a bit mask: bit k-1 is "Stage<k>".
unsigned Stages(LogicsBlock* b, int count) {
  unsigned mask = 0;
  for (int k = 1; k <= count; ++k) {
    // Stage numbers start at 1 while bits start at 0, so Stage3 sets 1 << 2 = 0b100. Outputs above
    // count are not looked at, so callers pass the full number of stages the block has.
    if (ControlBlockFixture::Bool(b, StageName(k).c_str())) mask |= 1u << (k - 1);
  }
  return mask;
}

// --- Sequencer ----------------------------------------------------------------

class SequencerTest : public ControlBlockFixture {
 protected:
  // Wires the fixture member rather than a local, so the pin stays valid after this helper returns
  // and a test steers the block through input_. The null check keeps a failed build from being
  // wired; the caller still gets the null.
  LogicsBlock* Seq(const char* constant) {
    LogicsBlock* b = Build(k_Sequencer, constant);
    if (b != nullptr) ConnectDec(b, "Input", &input_);
    return b;
  }
  double input_ = 0;
};

struct SequencerRow {
  double now, input;
  unsigned stages;  // expected Stage1..Stage6 as bits
  double count;
};

// Stage 1 switches at 100, so the shared on delay of 2 holds stage 2 until 102 although 30 is
// above both on thresholds. Going down, stage 1 drops at 103 and the off delay of 1 keeps stage 2
// on until 104. Stage 1 returns at 105, which moves stage 2's earliest start to 105 + 2 = 107.
TEST_F(SequencerTest, StagesSwitchOnAndOffStaggeredByTheSharedDelays) {
  // Stage 1 rising 18/20, stage 2 rising 22/25; MinOn 1, MinOff 1, DelayOn 2, DelayOff 1.
  LogicsBlock* b = Seq(R"({"Stage1_ON":20,"Stage1_OFF":18,"Stage2_ON":25,"Stage2_OFF":22})");
  const SequencerRow rows[] = {
      {100, 30, 0b01, 1},                        // stage 1 at once; stage 2 waits for the shared delay
      {101, 30, 0b01, 1},   {102, 30, 0b11, 2},  // StageDelayOn later
      {103, 10, 0b10, 1},                        // stage 1 off; stage 2's hold ends on this run
      {103.5, 10, 0b10, 1},                      // stage 2 waits for StageDelayOff
      {104, 10, 0b00, 0},   {105, 23, 0b01, 1},  // stage 1 back on; 23 lies between stage 2's thresholds
      {106, 26, 0b01, 1},                        // stage 2's on threshold, but StageDelayOn after stage 1
      {107, 26, 0b11, 2},
  };
  for (const SequencerRow& row : rows) {
    input_ = row.input;
    Run(b, -1, row.now);
    EXPECT_EQ(Stages(b, 6), row.stages) << "t=" << row.now;
    EXPECT_DOUBLE_EQ(Dec(b, "StageCount"), row.count) << "t=" << row.now;
    EXPECT_EQ(Bool(b, "Enabled"), 1);
  }
}

// An on threshold below the off threshold is what selects falling mode. The on side is strict, the
// off side is not: 18 leaves the stage off and 17.9 switches it on, 20.9 keeps it on and 21
// switches it off.
TEST_F(SequencerTest, FallingStageIsOnBelowItsOnThresholdAndOffAtItsOffThreshold) {
  LogicsBlock* b = Seq(R"({"Stage1_ON":18,"Stage1_OFF":21,"MinOn":0,"MinOff":0})");
  EXPECT_EQ(Family<Logics_Sequencer>(b)->mode[0], Logics_SequencerMode_Falling);
  const SequencerRow rows[] = {
      {100, 18, 0, 0},   {101, 17.9, 1, 1}, {102, 19, 1, 1}, {103, 20.9, 1, 1},
      {104, 20.9, 1, 1}, {105, 21, 0, 0},   {106, 25, 0, 0},
  };
  for (const SequencerRow& row : rows) {
    input_ = row.input;
    Run(b, -1, row.now);
    // This extra run uses up the hold left by a switch in the run before, so the next row's input
    // can act on its first run. The input is unchanged, so the expected stages are the same for
    // both runs.
    Run(b, -1, row.now + 0.5);  // the zero hold still costs the run after a switch
    EXPECT_EQ(Stages(b, 6), row.stages) << "t=" << row.now;
    EXPECT_DOUBLE_EQ(Dec(b, "StageCount"), row.count) << "t=" << row.now;
  }
}

// The input falls to 10, well under the off threshold of 18, one second after the switch, so only
// the hold of 5 keeps the stage on. It lasts from 100 to 105, and the run that finds it over
// merely releases it.
TEST_F(SequencerTest, JustSwitchedStageIgnoresTheInputForMinOn) {
  LogicsBlock* b = Seq(R"({"Stage1_ON":20,"Stage1_OFF":18,"MinOn":5})");
  input_ = 30;
  Run(b, -1, 100);
  input_ = 10;
  for (double now : {101.0, 103.0, 104.9, 105.0}) {
    Run(b, -1, now);
    EXPECT_EQ(Stages(b, 6), 1u) << now;  // on 105.0 the hold ends; the switch waits a run
  }
  Run(b, -1, 105.1);
  EXPECT_EQ(Stages(b, 6), 0u);
}

// An input of 100 is far above stage 3's pair of 5 and 5, and twenty runs a second apart outlast
// the delays. Stage 3 staying off therefore comes from its equal thresholds, not from waiting its
// turn.
TEST_F(SequencerTest, EqualThresholdsDisableAStage) {
  LogicsBlock* b = Seq(R"({"Stage1_ON":20,"Stage1_OFF":18,"Stage3_ON":5,"Stage3_OFF":5})");
  input_ = 100;
  for (double now = 100; now < 120; now += 1) Run(b, -1, now);
  EXPECT_EQ(Stages(b, 6), 1u);
  EXPECT_DOUBLE_EQ(Dec(b, "StageCount"), 1);
}

// Stage 2 came on at 102, so at 102.1 it is still inside its minimum on time; disabling overrides
// that hold and the off stagger as well. After enabling again the stagger starts afresh, which is
// why only stage 1 is on at 105.
TEST_F(SequencerTest, EnableFallingClearsEveryStageAtOnce) {
  LogicsBlock* b = Seq(R"({"Stage1_ON":20,"Stage1_OFF":18,"Stage2_ON":20,"Stage2_OFF":18})");
  uint8_t enable = 1;
  ConnectBool(b, "Enable", &enable);
  input_ = 30;
  Run(b, -1, 100);
  Run(b, -1, 102);
  ASSERT_EQ(Stages(b, 6), 0b11u);
  enable = 0;
  Run(b, -1, 102.1);
  EXPECT_EQ(Stages(b, 6), 0u);
  EXPECT_EQ(Bool(b, "Enabled"), 0);
  EXPECT_DOUBLE_EQ(Dec(b, "StageCount"), 0);
  enable = 2;  // any value other than 0 enables
  Run(b, -1, 105);
  EXPECT_EQ(Bool(b, "Enabled"), 1);
  EXPECT_EQ(Stages(b, 6), 1u);
}

// Enabled follows the presence of Input as long as Enable is unconnected. A connected Enable
// decides alone, but with no Input no stage comes on.
TEST_F(SequencerTest, WithoutInputItIsDisabledUnlessEnableSaysSo) {
  LogicsBlock* b = Build(k_Sequencer, R"({"Stage1_ON":20,"Stage1_OFF":18})");
  Run(b, -1, 100);
  EXPECT_EQ(Bool(b, "Enabled"), 0);
  uint8_t enable = 1;
  ConnectBool(b, "Enable", &enable);
  Run(b, -1, 101);
  EXPECT_EQ(Bool(b, "Enabled"), 1);
  EXPECT_EQ(Stages(b, 6), 0u);
}

// The stage number in a pin name must be written exactly, without a leading zero, and lie in 1 to
// 6. The last check fails on kind, not name: Input exists as a DEC pin.
TEST_F(SequencerTest, NumberedPinsStopAtSix) {
  LogicsBlock* b = Build(k_Sequencer);
  EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, "Stage6"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "Stage7"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "Stage0"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "Stage01"));
  EXPECT_TRUE(HasOutput(b, LogicsPin_DEC, "StageCount"));
  EXPECT_TRUE(HasInput(b, LogicsPin_BOOL, "Enable"));
  EXPECT_FALSE(HasInput(b, LogicsPin_BOOL, "Input"));
}

// --- BinarySequencer ----------------------------------------------------------

struct BinaryRow {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  double stageNumber;
  // 0 rounds the demand down to a step, 1 rounds it up. It also turns the sign of Remaining: input
  // minus effective for 0, effective minus input for 1.
  int type;
  double input;
  unsigned stages;
  double effective, remaining;
};

class BinarySequencerTest : public ControlBlockFixture, public ::testing::WithParamInterface<BinaryRow> {};

TEST_P(BinarySequencerTest, StepArithmetic) {
  const BinaryRow& row = GetParam();
  // std::to_string writes a double with six decimals, so 2 arrives as 2.000000, still a valid JSON
  // number. NaN could not be written this way, which is no problem because the demand goes in
  // through the pin.
  std::string constant =
      "{\"StageNumber\":" + std::to_string(row.stageNumber) + ",\"Type\":" + std::to_string(row.type) + "}";
  LogicsBlock* b = Build(k_BinarySequencer, constant.c_str());
  double input = row.input;
  ConnectDec(b, "Input", &input);
  Run(b, -1, 1);
  EXPECT_EQ(Stages(b, 4), row.stages);
  // The table gives percentages to two decimals, so the tolerance is half of the last digit: 66.67
  // stands for 66.666...
  EXPECT_NEAR(Dec(b, "Effective"), row.effective, 0.005);
  EXPECT_NEAR(Dec(b, "Remaining"), row.remaining, 0.005);
}

// Stages weigh 1, 2, 4 and 8, so n stages give 2^n - 1 steps above zero. The downward rows take
// the whole part of input * 2^n / 100: for three stages, 50 / 12.5 = 4, mask 0b100, effective 4/7
// = 57.14, remaining 50 - 57.14 = -7.14. Upward, 0 already asks for step 1, 1/7 = 14.29. Stage
// numbers above 4 count as 4, those below 2 switch everything off, and a demand above 100 counts
// as 100.
INSTANTIATE_TEST_SUITE_P(
    Rows, BinarySequencerTest,
    ::testing::Values(
        BinaryRow{"two_down_0", 2, 0, 0, 0b00, 0, 0}, BinaryRow{"two_down_24_9", 2, 0, 24.9, 0b00, 0, 24.9},
        BinaryRow{"two_down_25", 2, 0, 25, 0b01, 33.33, -8.33}, BinaryRow{"two_down_50", 2, 0, 50, 0b10, 66.67, -16.67},
        BinaryRow{"two_down_75", 2, 0, 75, 0b11, 100, -25}, BinaryRow{"two_full", 2, 0, 100, 0b11, 100, 0},
        BinaryRow{"three_down_50", 3, 0, 50, 0b100, 57.14, -7.14},
        BinaryRow{"three_up_50", 3, 1, 50, 0b100, 57.14, 7.14}, BinaryRow{"three_up_0", 3, 1, 0, 0b001, 14.29, 14.29},
        BinaryRow{"three_full", 3, 0, 100, 0b111, 100, 0},
        BinaryRow{"five_is_four_down_50", 5, 0, 50, 0b1000, 53.33, -3.33},
        BinaryRow{"five_full_sets_all", 5, 0, 150, 0b1111, 100, 0}, BinaryRow{"one_stage_is_off", 1, 0, 80, 0, 0, 0},
        BinaryRow{"zero_stages_is_off", 0, 1, 80, 0, 0, 0},
        // A demand below 0 (or NaN) asks for nothing: as for 0.
        BinaryRow{"negative_down", 2, 0, -10, 0b00, 0, 0}, BinaryRow{"negative_up", 2, 1, -40, 0b01, 33.33, 33.33},
        BinaryRow{"nan_down", 3, 0, NAN, 0, 0, 0}),
    [](const ::testing::TestParamInfo<BinaryRow>& info) { return std::string(info.param.name); });

class BinarySequencerStateTest : public ControlBlockFixture {};

// At full demand only the stages in use are written, so shrinking from 4 to 2 leaves bits 3 and 4
// set. Any lower demand writes all four: 50 with two stages is 50 / 25 = step 2, mask 0b0010, and
// the leftovers go off.
TEST_F(BinarySequencerStateTest, FullDemandKeepsUnusedStagesAsTheyWere) {
  LogicsBlock* b = Build(k_BinarySequencer, R"({"StageNumber":4})");
  double input = 100, n = 4;
  ConnectDec(b, "Input", &input);
  ConnectDec(b, "StageNumber", &n);
  Run(b, -1, 1);
  ASSERT_EQ(Stages(b, 4), 0b1111u);
  n = 2;  // the pin replaces the parameter
  Run(b, -1, 2);
  EXPECT_EQ(Stages(b, 4), 0b1111u) << "stages 3 and 4 keep their state";
  input = 50;
  Run(b, -1, 3);
  EXPECT_EQ(Stages(b, 4), 0b0010u);
}

TEST_F(BinarySequencerStateTest, NothingHappensWithoutInputAndDisableIsNotRead) {
  // Upward: an Input read as 0 would already switch Stage1 on.
  LogicsBlock* b = Build(k_BinarySequencer, R"({"StageNumber":2,"Type":1})");
  // Disable stays at 1 through both runs, yet the second still switches Stage2 on: 60 rounded up
  // is step 2 of 3, 66.67.
  uint8_t disable = 1;
  ConnectBool(b, "Disable", &disable);
  Run(b, -1, 1);
  EXPECT_EQ(Stages(b, 4), 0u);
  EXPECT_DOUBLE_EQ(Dec(b, "Effective"), 0);
  double input = 60;
  ConnectDec(b, "Input", &input);
  Run(b, -1, 2);
  EXPECT_EQ(Stages(b, 4), 0b10u);
}

// --- MultiStage ---------------------------------------------------------------

class MultiStageTest : public ControlBlockFixture {
 protected:
  struct Expect {
    double now;
    unsigned stages;
    double current;
    // Counts to the start of the next stage, so it includes the gap: 10 s of stage plus 1 s of gap
    // shows 11.
    double timeToNext;
    uint8_t active;
  };
  // Runs the block exactly once before comparing, so each call moves the block's time forward and
  // consumes edges. Calls must therefore follow the timeline; a repeated call at the same time is
  // a second run with no time passed.
  void Check(LogicsBlock* b, const Expect& e) {
    Run(b, -1, e.now);
    EXPECT_EQ(Stages(b, 8), e.stages) << "t=" << e.now;
    EXPECT_DOUBLE_EQ(Dec(b, "CurrentStage"), e.current) << "t=" << e.now;
    EXPECT_NEAR(Dec(b, "TimeToNext"), e.timeToNext, 1e-9) << "t=" << e.now;
    EXPECT_EQ(Bool(b, "Active"), e.active) << "t=" << e.now;
  }
};

// Each stage takes 10 s plus a gap of 1 s, so the next starts 11 s later and a round lasts 88 s.
// The second round begins at 1088 and proves that stage 8 hands over to stage 1.
TEST_F(MultiStageTest, DefaultCycleRunsEachStageWithAGapAndWraps) {
  LogicsBlock* b = Build(k_MultiStage);
  double t = 1000;
  for (int round = 0; round < 2; ++round) {
    for (int k = 1; k <= 8; ++k) {
      Check(b, {t, 1u << (k - 1), double(k), 11, 1});
      Check(b, {t + 9.5, 1u << (k - 1), double(k), 1.5, 1});
      Check(b, {t + 10, 0, double(k), 1, 1});  // the gap: all off, still showing stage k
      Check(b, {t + 10.5, 0, double(k), 0.5, 1});
      t += 11;
    }
  }
}

// With no gap either, stage 3 must come on in the very run at 110 in which stage 1 ends, with no
// empty run for the skipped stage.
TEST_F(MultiStageTest, StageWithTimeZeroIsSkipped) {
  LogicsBlock* b = Build(k_MultiStage, R"({"Stage2Time":0,"Delay":0})");
  Check(b, {100, 0b001, 1, 10, 1});
  Check(b, {110, 0b100, 3, 10, 1});
}

TEST_F(MultiStageTest, OnlyTheEighthStageRunsAgainAndAgain) {
  LogicsBlock* b = Build(k_MultiStage, R"({"Stage1Time":0,"Stage2Time":0,"Stage3Time":0,"Stage4Time":0,)"
                                       R"("Stage5Time":0,"Stage6Time":0,"Stage7Time":0,"Stage8Time":5,"Delay":2})");
  Check(b, {100, 0, 0, 0, 1});     // no stage for a second ...
  Check(b, {101, 0, 0, 0, 1});     // ... then the gap of Delay seconds
  Check(b, {103, 0x80, 8, 7, 1});  // stage 8 for 5 s
  Check(b, {108, 0, 8, 2, 1});     // gap
  Check(b, {110, 0x80, 8, 7, 1});  // stage 8 again, after itself
}

// Only a time of exactly 0 skips a stage; an unusable time still gives the stage a turn, of 1 s.
// The two bad values come in by different ways, one as a parameter and one through the pin.
TEST_F(MultiStageTest, NegativeOrNaNStageTimeRunsOneSecond) {
  LogicsBlock* b = Build(k_MultiStage, R"({"Stage1Time":-5,"Delay":0})");
  double time2 = NAN;
  ConnectDec(b, "Stage2Time", &time2);
  Check(b, {100, 0b01, 1, 1, 1});
  Check(b, {101, 0b10, 2, 1, 1});
  Check(b, {102, 0b100, 3, 10, 1});
}

TEST_F(MultiStageTest, StageTimePinsReplaceTheTimes) {
  LogicsBlock* b = Build(k_MultiStage, R"({"Delay":0})");
  double time1 = 3;
  ConnectDec(b, "Stage1Time", &time1);
  Check(b, {100, 0b01, 1, 3, 1});
  Check(b, {103, 0b10, 2, 10, 1});
}

// At 104 the stage has used 4 of its 10 s. However long the pause lasts, 6 s remain after it:
// resumed at 195, the stage ends at 201 and the next starts at 202.
TEST_F(MultiStageTest, PauseKeepsTimeToNextAndTheStage) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t pause = 0;
  ConnectBool(b, "Pause", &pause);
  Check(b, {100, 0b01, 1, 11, 1});
  Check(b, {104, 0b01, 1, 7, 1});
  pause = 1;
  for (double now = 104; now <= 195; now += 7) Check(b, {now, 0b01, 1, 7, 1});
  pause = 0;
  Check(b, {195, 0b01, 1, 7, 1});
  Check(b, {201, 0, 1, 1, 1});
  Check(b, {202, 0b10, 2, 11, 1});
}

// Unlike a pause, inhibiting switches the outputs off and reports stage 0 and inactive, while
// TimeToNext still shows the frozen 8. Of these, 7 s belong to the stage and 1 s to the gap, so
// after resuming at 150 the gap begins at 157.
TEST_F(MultiStageTest, InhibitSwitchesOffAndResumesTheSameRemainingTime) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t inhibit = 0;
  ConnectBool(b, "Inhibit", &inhibit);
  Check(b, {100, 0b01, 1, 11, 1});
  Check(b, {103, 0b01, 1, 8, 1});
  inhibit = 1;
  Check(b, {103, 0, 0, 8, 0});
  Check(b, {150, 0, 0, 8, 0});
  inhibit = 0;
  Check(b, {150, 0b01, 1, 8, 1});
  Check(b, {157, 0, 1, 1, 1});
}

// Pause does not stop the first run from choosing and switching on stage 1; it only stops its
// clock. The full 10 s are counted from 1100, so the gap comes at 1110.
TEST_F(MultiStageTest, PauseFromBeforeTheStartHoldsTheFirstStage) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t pause = 1;
  ConnectBool(b, "Pause", &pause);
  Check(b, {1000, 0b01, 1, 11, 1});
  for (double now = 1000.5; now <= 1100; now += 0.5) Check(b, {now, 0b01, 1, 11, 1});
  pause = 0;
  Check(b, {1100, 0b01, 1, 11, 1});
  Check(b, {1110, 0, 1, 1, 1});
}

// The gap has 3 of its 4 s left when the pause begins at 111, and they run from 160 to 163. Stage
// 1 must not come back on meanwhile, although CurrentStage still names it.
TEST_F(MultiStageTest, PauseDuringTheGapHoldsTheGap) {
  LogicsBlock* b = Build(k_MultiStage, R"({"Delay":4})");
  uint8_t pause = 0;
  ConnectBool(b, "Pause", &pause);
  Check(b, {100, 0b01, 1, 14, 1});
  Check(b, {110, 0, 1, 4, 1});  // gap until 114
  Check(b, {111, 0, 1, 3, 1});
  pause = 1;
  for (double now = 111; now <= 160; now += 0.5) Check(b, {now, 0, 1, 3, 1});
  pause = 0;
  Check(b, {160, 0, 1, 3, 1});
  Check(b, {162.5, 0, 1, 0.5, 1});
  Check(b, {163, 0b10, 2, 14, 1});
}

// Only the change from 0 to 1 counts, so the input must return to 0 and be seen by a run, here at
// 105, before it can act again at 106. Ending a stage early does not skip the gap: 102 + 1 = 103.
TEST_F(MultiStageTest, NextStageEdgeEndsTheStage) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t next = 0;
  ConnectBool(b, "NextStage", &next);
  Check(b, {100, 0b01, 1, 11, 1});
  next = 1;
  Check(b, {102, 0, 1, 1, 1});      // the stage ends at once: the gap
  Check(b, {103, 0b10, 2, 11, 1});  // held high: no new edge
  Check(b, {104, 0b10, 2, 10, 1});
  next = 0;
  Check(b, {105, 0b10, 2, 9, 1});
  next = 1;
  Check(b, {106, 0, 2, 1, 1});
}

TEST_F(MultiStageTest, NextStageWhilePausedEndsTheStageAndHoldsTheGap) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t pause = 0, next = 0;
  ConnectBool(b, "Pause", &pause);
  ConnectBool(b, "NextStage", &next);
  Check(b, {100, 0b01, 1, 11, 1});
  pause = 1;
  Check(b, {104, 0b01, 1, 7, 1});
  next = 1;
  Check(b, {105, 0, 1, 1, 1});  // the stage ends at once, paused or not
  for (double now = 105.5; now <= 150; now += 0.5) Check(b, {now, 0, 1, 1, 1});
  pause = 0;
  // The last paused run was at 150, and time counts again from there, so half of the held 1 s gap
  // is already used in the first run after the pause.
  Check(b, {150.5, 0, 1, 0.5, 1});
  Check(b, {151, 0b10, 2, 11, 1});
}

// The cycle runs on unseen beneath the forced stage. When forcing stops at 103, stage 1 shows 11 -
// 3 = 8 s, and its gap comes at 110 as if nothing had been forced. While a stage is forced,
// TimeToNext reads 0.
TEST_F(MultiStageTest, ForceStageShowsThatStageAloneAndLeavesTheTiming) {
  LogicsBlock* b = Build(k_MultiStage);
  double force = 0;
  ConnectDec(b, "ForceStage", &force);
  Check(b, {100, 0b01, 1, 11, 1});
  force = 3;
  Check(b, {101, 0b100, 3, 0, 1});
  force = 2.5;  // a fractional stage shows none
  Check(b, {102, 0, 2.5, 0, 1});
  force = 9;  // out of range: the cycle as before
  Check(b, {103, 0b01, 1, 8, 1});
  force = 0;
  Check(b, {110, 0, 1, 1, 1});
}

// Stage 2 was running when the block was disabled; enabling at 120 begins with stage 1 and its
// full time. This is the difference from Inhibit, which resumes where it stopped.
TEST_F(MultiStageTest, EnabledZeroResetsAndTheCycleStartsOver) {
  LogicsBlock* b = Build(k_MultiStage);
  uint8_t enabled = 1;
  ConnectBool(b, "Enabled", &enabled);
  Check(b, {100, 0b01, 1, 11, 1});
  Check(b, {110, 0, 1, 1, 1});
  Check(b, {111, 0b10, 2, 11, 1});
  enabled = 0;
  Check(b, {112, 0, 0, 0, 0});
  enabled = 1;
  Check(b, {120, 0b01, 1, 11, 1});
}

// Stage 2 is active before the rebuild, so stage 1 with a full 11 s at 112 shows that neither the
// stage nor the time was carried over. The null storage before and after shows the block keeps
// nothing to restore.
TEST_F(MultiStageTest, NothingSurvivesARebuild) {
  LogicsBlock* b = Build(k_MultiStage);
  Check(b, {100, 0b01, 1, 11, 1});
  Check(b, {110, 0, 1, 1, 1});
  Check(b, {111, 0b10, 2, 11, 1});
  EXPECT_EQ(b->storage, nullptr);
  b = Rebuild(b);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Stages(b, 8), 0u);
  EXPECT_EQ(Bool(b, "Active"), 0);
  Check(b, {112, 0b01, 1, 11, 1});
  EXPECT_EQ(b->storage, nullptr);
}

TEST_F(MultiStageTest, NumberedPinsStopAtEight) {
  LogicsBlock* b = Build(k_MultiStage);
  EXPECT_TRUE(HasOutput(b, LogicsPin_BOOL, "Stage8"));
  EXPECT_FALSE(HasOutput(b, LogicsPin_BOOL, "Stage9"));
  EXPECT_TRUE(HasInput(b, LogicsPin_DEC, "Stage8Time"));
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Stage9Time"));
  EXPECT_FALSE(HasInput(b, LogicsPin_DEC, "Stage0Time"));
}

// --- Hand0Auto ----------------------------------------------------------------

// An input: -1 unconnected, else the byte it carries.
struct HandRow {
  const char* name;
  int hand, off, autoIn;
  int handOv, offOv, autoOv;
  // An optional is needed because -1 is itself a value to test here: the row with a negative
  // override really connects -1 to the pin, unlike the -1 in the integer fields.
  std::optional<double> overrideValue;  // none: unconnected
  uint8_t wantHand, wantOff, wantAuto, wantOverriden;
  // 0 for Hand, 1 for Off and 2 for Auto, or the whole part of an override value. When several
  // outputs are set, the rows expect 2 if Auto is among them.
  double wantValue;
};

class Hand0AutoTest : public ControlBlockFixture, public ::testing::WithParamInterface<HandRow> {};

TEST_P(Hand0AutoTest, Selects) {
  const HandRow& row = GetParam();
  LogicsBlock* b = Build(k_Hand0Auto);
  uint8_t bytes[6];
  const int wanted[6] = {row.hand, row.off, row.autoIn, row.handOv, row.offOv, row.autoOv};
  const char* pins[6] = {"HandInput", "OffInput", "AutoInput", "HandOverride", "OffOverride", "AutoOverride"};
  for (int i = 0; i < 6; ++i) {
    // Skipping leaves both the pin unconnected and its byte unset, which is fine as that byte is
    // not read. Connecting a 0 instead would test another case, since an unconnected input and a 0
    // give different results.
    if (wanted[i] < 0) continue;
    bytes[i] = static_cast<uint8_t>(wanted[i]);
    ConnectBool(b, pins[i], &bytes[i]);
  }
  double value = row.overrideValue.value_or(0);
  if (row.overrideValue.has_value()) ConnectDec(b, "OverrideValue", &value);
  Run(b, -1, 1);
  EXPECT_EQ(Bool(b, "Hand"), row.wantHand);
  EXPECT_EQ(Bool(b, "Off"), row.wantOff);
  EXPECT_EQ(Bool(b, "Auto"), row.wantAuto);
  EXPECT_EQ(Bool(b, "Overriden"), row.wantOverriden);
  EXPECT_DOUBLE_EQ(Dec(b, "Value"), row.wantValue);
}

// Overrides go first in the order Hand, Off, Auto, then an override value of 0 or more, then the
// plain inputs. 1.9 is cut to 1 and selects Off, while 7 selects Auto and is passed on as Value.
// Among plain inputs the first that carries exactly 1 wins; if none does, the unconnected ones are
// selected together, and with all three connected it is Auto. So Off alone connected at 0 gives
// Hand and Auto, with Value 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, Hand0AutoTest,
    ::testing::Values(HandRow{"nothing_connected_selects_all", -1, -1, -1, -1, -1, -1, std::nullopt, 1, 1, 1, 0, 2},
                      HandRow{"hand_wins_over_auto", 1, -1, 1, -1, -1, -1, std::nullopt, 1, 0, 0, 0, 0},
                      HandRow{"off_alone", 0, 1, 0, -1, -1, -1, std::nullopt, 0, 1, 0, 0, 1},
                      HandRow{"all_connected_zero_is_auto", 0, 0, 0, -1, -1, -1, std::nullopt, 0, 0, 1, 0, 2},
                      HandRow{"only_off_connected_zero", -1, 0, -1, -1, -1, -1, std::nullopt, 1, 0, 1, 0, 2},
                      HandRow{"hand_and_off_connected_zero", 0, 0, -1, -1, -1, -1, std::nullopt, 0, 0, 1, 0, 2},
                      HandRow{"off_and_auto_connected_zero", -1, 0, 0, -1, -1, -1, std::nullopt, 1, 0, 0, 0, 0},
                      HandRow{"input_byte_two_is_not_true", 2, 0, 0, -1, -1, -1, std::nullopt, 0, 0, 1, 0, 2},
                      HandRow{"hand_override_first", 0, 0, 1, 1, 1, -1, std::nullopt, 1, 0, 0, 1, 0},
                      HandRow{"off_override", 1, 0, 0, 0, 1, 1, std::nullopt, 0, 1, 0, 1, 1},
                      HandRow{"auto_override", 1, 0, 0, -1, -1, 1, std::nullopt, 0, 0, 1, 1, 2},
                      HandRow{"override_value_0_hand", 0, 0, 1, -1, -1, -1, 0.7, 1, 0, 0, 1, 0},
                      HandRow{"override_value_1_off", 0, 0, 1, -1, -1, -1, 1.9, 0, 1, 0, 1, 1},
                      HandRow{"override_value_7_auto", 1, 0, 0, -1, -1, -1, 7, 0, 0, 1, 1, 7},
                      HandRow{"negative_override_value_ignored", 0, 1, 0, -1, -1, -1, -1, 0, 1, 0, 0, 1},
                      HandRow{"nan_override_value_ignored", 0, 1, 0, -1, -1, -1, NAN, 0, 1, 0, 0, 1},
                      HandRow{"override_beats_override_value", -1, -1, -1, -1, 1, -1, 2, 0, 1, 0, 1, 1}),
    [](const ::testing::TestParamInfo<HandRow>& info) { return std::string(info.param.name); });

}  // namespace
