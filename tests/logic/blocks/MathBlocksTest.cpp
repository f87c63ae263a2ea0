// Math, Min/MAX, Average, Span, AnalogScaler and Dewpoint through the factory.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "BlockFixture.h"
#include "logic/blocks/Logics_Math.h"

namespace {

constexpr double k_NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double k_Inf = std::numeric_limits<double>::infinity();
constexpr double k_Pi = 3.14159265358979323846;

// This fixture adds nothing to BlockFixture and only gives the block tests their own suite. The
// curve parser tests use plain TEST because they call the parser directly.
class MathBlocks : public BlockFixture {};

// Expected values: NaN rows compare as NaN, infinite ones exactly.
void ExpectValue(double got, double want) {
  // NaN is unequal to itself, so neither an equality nor a tolerance check could accept it.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else if (std::isinf(want)) {
    // The difference of two equal infinities is NaN, which would fail the tolerance check. Exact
    // comparison also checks the sign.
    EXPECT_EQ(got, want);
  } else {
    EXPECT_NEAR(got, want, 1e-12);
  }
}

// --- Math -----------------------------------------------------------------------

struct MathRow {
  const char* name;
  int type;
  double a, b;
  double expected;
  uint8_t error;
};

// Division and remainder by zero give 0 without an error, not infinity or NaN. The remainder
// follows the sign of Input1: -7 by 3 leaves -1 and 7 by -3 leaves 1. Types 5 to 9 use only
// Input1, as the unused 99 in the Abs row shows. Error reports a NaN Output and not an infinite
// one. It looks at the Output and not at the inputs, so type 12 with two NaN inputs keeps 0 and no
// error.
const MathRow k_MathRows[] = {
    {"Add", 0, 2, 3.5, 5.5, 0},
    {"Subtract", 1, 2, 3.5, -1.5, 0},
    {"Multiply", 2, -2, 3, -6, 0},
    {"Divide", 3, 7, 2, 3.5, 0},
    {"DivideByZeroIsZero", 3, 7, 0, 0, 0},
    {"DivideZeroIsZero", 3, 0, 5, 0, 0},
    {"RemainderTakesTheSignOfInput1", 4, -7, 3, -1, 0},
    {"RemainderPositive", 4, 7, -3, 1, 0},
    {"RemainderByZeroIsZero", 4, 7, 0, 0, 0},
    {"Abs", 5, -2.5, 99, 2.5, 0},
    {"Floor", 6, -2.5, 0, -3, 0},
    {"Ceil", 7, -2.5, 0, -2, 0},
    {"Sin", 8, k_Pi / 2, 0, 1, 0},
    {"Cos", 9, 0, 0, 1, 0},
    {"InfMinusInfIsNaNWithError", 0, k_Inf, -k_Inf, k_NaN, 1},
    {"NaNInputGivesError", 2, k_NaN, 1, k_NaN, 1},
    {"InfiniteIsNoError", 2, k_Inf, 2, k_Inf, 0},
    // Unknown types keep the previous Output (0 here) and Error follows that Output.
    {"UnknownTypeKeepsOutput", 12, k_NaN, k_NaN, 0, 0},
    {"NegativeTypeKeepsOutput", -1, 5, 5, 0, 0},
};

TEST_F(MathBlocks, MathTable) {
  for (const MathRow& row : k_MathRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(701, "{\"Type\": " + std::to_string(row.type) + "}");
    ASSERT_NE(b, nullptr);
    ConnectDec(b, "Input1", row.a);
    ConnectDec(b, "Input2", row.b);
    Run(b, -1, 1.0);
    ExpectValue(OutDec(b), row.expected);
    EXPECT_EQ(OutBool(b, "Error"), row.error);
  }
}

// The parameters give 1.5 * 4 = 6, and the pin value gives 10 * 4 = 40. After the disconnect a
// return to the parameter would show 6 again.
TEST_F(MathBlocks, MathParametersAndTheLastConnectedValue) {
  LogicsBlock* b = Build(701, R"({"Type": 2, "Input1": "1.5", "Input2": 4})");
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b), 6.0) << "parameters, a numeric text included";
  ConnectDec(b, "Input1", 10);
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b), 40.0);
  Disconnect(b, "DEC", "Input1");
  Run(b, -1, 1.2);
  EXPECT_EQ(OutDec(b), 40.0) << "a disconnected pin leaves its last value in use";
}

// Type stays 3 throughout and only Input1 changes. NaN / 2 sets Error, then 5 / 2 gives 2.5 and
// clears it, so Error is worked out anew on each run and does not latch.
TEST_F(MathBlocks, MathTypeSwitchesFromNaNBackClearsError) {
  LogicsBlock* b = Build(701, R"({"Type": 3})");
  double* a = ConnectDec(b, "Input1", k_NaN);
  ConnectDec(b, "Input2", 2);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutBool(b, "Error"), 1);
  *a = 5;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b), 2.5);
  EXPECT_EQ(OutBool(b, "Error"), 0);
}

// --- Min and MAX ----------------------------------------------------------------

struct MinMaxRow {
  const char* name;
  uint32_t type;
  const char* constant;
  double in1, in2;  // NaN in a row's connect column means "leave unconnected"
  // This flag alone decides whether the pins are wired. When it is false, in1 and in2 are not
  // read; when it is true, a NaN in them is connected as an ordinary value.
  bool connect;
  double expected;
  uint8_t selected;
};

// Selected is 0 for Input1 and 1 for Input2. The factors apply before the comparison and the
// Output is the scaled value: 3 * 2 = 6 loses to -10 * -1 = 10. Input1 wins only by a strict
// comparison, so ties go to Input2. A comparison with NaN is false and goes there too, which gives
// 3 for MAX of NaN and 3, but NaN for Min of 3 and NaN. Inputs with neither pin nor parameter
// count as 1.
const MinMaxRow k_MinMaxRows[] = {
    {"MaxDefaultsTie", 705, "{}", 0, 0, false, 1, 1},
    {"MaxFirst", 705, "{}", 5, 3, true, 5, 0},
    {"MaxSecond", 705, "{}", 3, 5, true, 5, 1},
    {"MaxTieChoosesInput2", 705, "{}", 4, 4, true, 4, 1},
    {"MaxFactors", 705, R"({"Factor1": 2, "Factor2": -1})", 3, -10, true, 10, 1},
    {"MaxNaNChoosesInput2", 705, "{}", k_NaN, 3, true, 3, 1},
    {"MaxParameters", 705, R"({"Input1": 7, "Input2": "2"})", 0, 0, false, 7, 0},
    {"MinFirst", 704, "{}", 3, 5, true, 3, 0},
    {"MinSecond", 704, "{}", 5, 3, true, 3, 1},
    {"MinTieChoosesInput2", 704, "{}", 4, 4, true, 4, 1},
    {"MinFactors", 704, R"({"Factor1": 10, "Factor2": 0.5})", 1, 30, true, 10, 0},
    {"MinNaNChoosesInput2", 704, "{}", 3, k_NaN, true, k_NaN, 1},
};

TEST_F(MathBlocks, MinMaxTable) {
  for (const MinMaxRow& row : k_MinMaxRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(row.type, row.constant);
    ASSERT_NE(b, nullptr);
    if (row.connect) {
      ConnectDec(b, "Input1", row.in1);
      ConnectDec(b, "Input2", row.in2);
    }
    Run(b, -1, 1.0);
    ExpectValue(OutDec(b), row.expected);
    EXPECT_EQ(OutBool(b, "Selected"), row.selected);
  }
}

// Min and MAX read pins directly: a disconnected pin falls back to the parameter.
TEST_F(MathBlocks, MinMaxDisconnectedPinUsesTheParameterAgain) {
  LogicsBlock* b = Build(705, R"({"Input1": 2, "Input2": 1})");
  // The pin's 0 loses to the parameter 1 of Input2. Once the pin is gone, the parameter 2 wins,
  // whereas a kept 0 would leave the Output at 1.
  ConnectDec(b, "Input1", 0);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b), 1.0);
  Disconnect(b, "DEC", "Input1");
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b), 2.0);
}

// --- Average --------------------------------------------------------------------

TEST_F(MathBlocks, Average) {
  struct Row {
    const char* name;
    const char* constant;
    double percentPin;  // NaN: unconnected
    double expected;
  };
  // Percent is the weight of Input1 and the remainder goes to Input2. In the last row the pin's 25
  // replaces the parameter 100: 8 * 0.25 + 4 * 0.75 = 5. Missing inputs count as 1 and a missing
  // Percent as one half.
  const Row rows[] = {
      {"NoConnectionsNoParameters", "{}", k_NaN, 1},
      {"Percent100GivesInput1", R"({"Input1": 8, "Input2": 2, "Percent": 100})", k_NaN, 8},
      {"Percent0GivesInput2", R"({"Input1": 8, "Input2": 2, "Percent": 0})", k_NaN, 2},
      {"DefaultHalf", R"({"Input1": 8, "Input2": 2})", k_NaN, 5},
      {"PercentPin", R"({"Input1": 8, "Input2": 4, "Percent": 100})", 25, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(711, row.constant);
    if (!std::isnan(row.percentPin)) ConnectDec(b, "Percent", row.percentPin);
    Run(b, -1, 1.0);
    EXPECT_DOUBLE_EQ(OutDec(b), row.expected);
  }
}

TEST_F(MathBlocks, AveragePercentPinKeepsItsLastWeight) {
  LogicsBlock* b = Build(711, R"({"Input1": 10, "Input2": 0})");
  ConnectDec(b, "Percent", 30);
  Run(b, -1, 1.0);
  // The weight 0.3 stays in use and gives 10 * 0.3 = 3. Falling back to the default half would
  // give 5.
  Disconnect(b, "DEC", "Percent");
  Run(b, -1, 1.1);
  EXPECT_DOUBLE_EQ(OutDec(b), 3.0);
}

// --- Span -----------------------------------------------------------------------

struct SpanRow {
  const char* name;
  const char* constant;
  double input;
  double expected;
};

// Between X1 and X2 the Output is linear: in the falling row (8 - 4) / (20 - 4) = 0.25, so 100
// falls by a quarter to 75. Outside the range a clamp gives Y1 or Y2. With the clamp off the input
// itself is passed on, so 12 stays 12 and is not extended along the line to 120. With X1 equal to
// X2 the lower branch is taken, which avoids a division by zero. A clamp flag given as text is
// ignored and the clamp stays on.
const SpanRow k_SpanRows[] = {
    {"Middle", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})", 5, 50},
    {"AboveClamped", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})", 12, 100},
    {"AboveUnclampedPassesThrough", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y2Clamp": false})", 12, 12},
    {"BelowClamped", R"({"X1": 0, "X2": 10, "Y1": 20, "Y2": 100})", -3, 20},
    {"BelowUnclamped", R"({"X1": 0, "X2": 10, "Y1": 20, "Y2": 100, "Y1Clamp": 0})", -3, -3},
    {"AtX2", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})", 10, 100},
    {"Falling", R"({"X1": 4, "X2": 20, "Y1": 100, "Y2": 0})", 8, 75},
    {"ClampOfAnotherTypeStaysOn", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y2Clamp": "no"})", 12, 100},
    {"ZeroWidthActsAsBelow", R"({"X1": 5, "X2": 5, "Y1": 7, "Y2": 9})", 5, 7},
    {"ZeroWidthUnclamped", R"({"X1": 5, "X2": 5, "Y1": 7, "Y2": 9, "Y1Clamp": false})", 5, 5},
    {"NaNTakesTheLinearBranch", R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})", k_NaN, k_NaN},
    {"DefaultsAreZeroWidth", "{}", 0, 0},
};

TEST_F(MathBlocks, SpanTable) {
  for (const SpanRow& row : k_SpanRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(703, row.constant);
    ASSERT_NE(b, nullptr);
    ConnectDec(b, "Input", row.input);
    Run(b, -1, 1.0);
    ExpectValue(OutDec(b), row.expected);
  }
}

TEST_F(MathBlocks, SpanPinsReplaceParametersAndUnconnectedInputDoesNothing) {
  LogicsBlock* b = Build(703, R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})");
  // The Y2 pin replaces the parameter 100. Input 5 lies halfway, so the Output is 100 for Y2 = 200
  // and 25 for Y2 = 50.
  double* y2 = ConnectDec(b, "Y2", 200);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b), 0.0) << "no Input: nothing happens";
  ConnectDec(b, "Input", 5);
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b), 100.0);
  *y2 = 50;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutDec(b), 25.0);
}

// --- AnalogScaler ---------------------------------------------------------------

TEST(AnalogScalerCurve, ParseRules) {
  struct Row {
    const char* text;
    bool valid;
    std::vector<Logics_CurvePoint> points;
  };
  // The result and the list are separate: an invalid text still delivers the points that could be
  // read, sorted by x. Empty pieces between separators are skipped, so ";;" is valid with no
  // points, while an empty text is invalid. A space before ">" and values that are not finite
  // spoil only their own piece.
  const Row rows[] = {
      {"0>0;10>100", true, {{0, 0}, {10, 100}}},
      {"10>100;0>0;5>20", true, {{0, 0}, {5, 20}, {10, 100}}},
      {"-1.5>2e1;", true, {{-1.5, 20}}},
      {";;", true, {}},
      {";0>1;;2>3;", true, {{0, 1}, {2, 3}}},
      {"", false, {}},
      {"0>0;0>5", false, {{0, 0}}},                    // duplicate x: dropped, invalid
      {"5>1;3>0;5>9", false, {{3, 0}, {5, 1}}},        // of the same x the first in the text stays
      {"0>0;abc;10>100", false, {{0, 0}, {10, 100}}},  // reading goes on after a bad piece
      {"0>0;5", false, {{0, 0}}},
      {"0 >1", false, {}},
      {"nan>1;1>2", false, {{1, 2}}},
      {"0>inf", false, {}},
      {"1>2xyz", true, {{1, 2}}},  // trailing characters after the scan are ignored
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<Logics_CurvePoint> points;
    EXPECT_EQ(Logics_AnalogScaler_ParseCurve(row.text, &points), row.valid);
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(points.size(), row.points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].x, row.points[i].x);
      EXPECT_EQ(points[i].y, row.points[i].y);
    }
  }
}

// A document may hold a long curve: points in falling order with every
// hundredth x twice (the second with another y) load as the rising curve of
// the first ones. Inserting each point in place held the controller's one
// thread for seconds on a curve of this size.
TEST(AnalogScalerCurve, LongCurveInFallingOrder) {
  constexpr int k_Points = 200000;
  std::string text;
  for (int x = k_Points; x >= 1; --x) {
    text += std::to_string(x) + ">" + std::to_string(2 * x) + ";";
    // For x = 200 the text holds "200>400;200>-1;". The y of -1 fits no expected point, so keeping
    // the wrong one of the two would be noticed.
    if (x % 100 == 0) text += std::to_string(x) + ">-1;";
  }
  std::vector<Logics_CurvePoint> points;
  EXPECT_FALSE(Logics_AnalogScaler_ParseCurve(text.c_str(), &points)) << "the repeated x make it invalid";
  ASSERT_EQ(points.size(), static_cast<size_t>(k_Points));
  for (int i = 0; i < k_Points; ++i) {
    // An assertion stops at the first wrong point, where an expectation could print up to 200000
    // failures.
    ASSERT_EQ(points[i].x, i + 1) << i;
    ASSERT_EQ(points[i].y, 2.0 * (i + 1)) << i;
  }
}

struct ScalerRow {
  const char* name;
  const char* curve;
  double input;
  double expected;  // Output after the run (0 when it never changed)
  uint8_t error, high, low;
};

// Saturation needs an input strictly outside the curve, so the end points themselves set no flag.
// Input 15 lies halfway between 10>100 and 20>0 and gives 50. The curve "0>0;0>5" leaves one
// parsed point, yet input 3 reports Error and not SaturatedHigh, so the block does not use the
// points of an invalid curve. The text ";" parses as valid but has no points, and the block
// reports that as an error too.
const ScalerRow k_ScalerRows[] = {
    {"Interpolates", "0>0;10>100", 5, 50, 0, 0, 0},
    {"BelowFirstSaturatesLow", "0>0;10>100", -3, 0, 0, 0, 1},
    {"AboveLastSaturatesHigh", "0>0;10>100", 11, 100, 0, 1, 0},
    {"ExactlyFirstIsNotSaturated", "0>0;10>100", 0, 0, 0, 0, 0},
    {"ExactlyLastIsNotSaturated", "0>0;10>100", 10, 100, 0, 0, 0},
    {"ThreePointsSecondSegment", "0>0;10>100;20>0", 15, 50, 0, 0, 0},
    {"OnePointBelow", "4>7", 1, 7, 0, 0, 1},
    {"OnePointAbove", "4>7", 9, 7, 0, 1, 0},
    {"DuplicateXInvalid", "0>0;0>5", 3, 0, 1, 0, 0},
    {"EmptyCurveInvalid", "", 3, 0, 1, 0, 0},
    {"SeparatorsOnlyHasNoPoints", ";", 3, 0, 1, 0, 0},
    {"NaNInputIsAnError", "0>0;10>100", k_NaN, 0, 1, 0, 0},
};

TEST_F(MathBlocks, AnalogScalerTable) {
  for (const ScalerRow& row : k_ScalerRows) {
    SCOPED_TRACE(row.name);
    // The curve is pasted into the JSON text unescaped, so rows must not contain quotes or
    // backslashes.
    LogicsBlock* b = Build(710, std::string("{\"Curve\": \"") + row.curve + "\"}");
    ASSERT_NE(b, nullptr);
    ConnectDec(b, "Input", row.input);
    Run(b, -1, 1.0);
    EXPECT_DOUBLE_EQ(OutDec(b), row.expected);
    EXPECT_EQ(OutBool(b, "Error"), row.error);
    EXPECT_EQ(OutBool(b, "SaturatedHigh"), row.high);
    EXPECT_EQ(OutBool(b, "SaturatedLow"), row.low);
  }
}

TEST_F(MathBlocks, AnalogScalerClearsSaturationWhenBackInRange) {
  LogicsBlock* b = Build(710, R"({"Curve": "0>0;10>100"})");
  // The input 50 is far above the last x of 10, so the first run saturates. The later 2.5 gives 25
  // and has to clear the flag.
  double* in = ConnectDec(b, "Input", 50);
  Run(b, -1, 1.0);
  ASSERT_EQ(OutBool(b, "SaturatedHigh"), 1);
  *in = 2.5;
  Run(b, -1, 1.1);
  EXPECT_DOUBLE_EQ(OutDec(b), 25);
  EXPECT_EQ(OutBool(b, "SaturatedHigh"), 0);
  // The source can still be written after this, but its new value 50 must no longer reach the
  // block: it would give 100 and set SaturatedHigh again.
  Disconnect(b, "DEC", "Input");
  *in = 50;
  Run(b, -1, 1.2);
  EXPECT_DOUBLE_EQ(OutDec(b), 25) << "unconnected: nothing happens";
}

// --- Dewpoint -------------------------------------------------------------------

// References from the Magnus formula (b = 17.625, c = 243.04 at single
// precision) evaluated with Python's math module.
struct DewRow {
  double t, rh, expected;
};

// At 100 % humidity the dew point equals the temperature. For a humidity of zero or less the
// logarithm in the formula has no finite value, and the Output is 0.
const DewRow k_DewRows[] = {
    {20, 50, 9.261106882999986},
    {0, 100, 0.0},
    {25, 80, 21.308910444317195},
    {-10, 60, -16.30118347707625},
    {35, 20, 8.701584842001758},
    {20, 100, 20.0},
    {5, 1, -47.218166891712265},
    {20, 0, 0.0},
    {20, -5, 0.0},
};

TEST_F(MathBlocks, DewpointAgainstTheMagnusFormula) {
  for (const DewRow& row : k_DewRows) {
    SCOPED_TRACE(std::to_string(row.t) + " C " + std::to_string(row.rh) + " %");
    LogicsBlock* b = Build(707);
    ConnectDec(b, "Temperature", row.t);
    ConnectDec(b, "Humidity", row.rh);
    Run(b, -1, 1.0);
    // The tolerance is tight enough to notice the precision of the constants. With 243.04 in
    // double precision, the result at 20 C and 50 % would move by roughly 2.5e-7 and fail.
    EXPECT_NEAR(OutDec(b), row.expected, 1e-9);
  }
  EXPECT_NEAR(Logics_Dewpoint_Compute(20, 50), 9.26, 0.005);
}

TEST_F(MathBlocks, DewpointRunsOnlyWithBothInputs) {
  LogicsBlock* b = Build(707);
  ConnectDec(b, "Temperature", 20);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b), 0.0);
  void* out = nullptr;
  // Temperature is an input, so asking for it as an output must be refused even though kind and
  // name are right.
  EXPECT_EQ(b->ops.GetOutputPtr(b->data, "DEC", "Temperature", &out), 0);
}

}  // namespace
