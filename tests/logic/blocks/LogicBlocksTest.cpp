// Gates, latches, selectors, If and StringConcat, driven through the factory
// and Work on the application clock.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "BlockFixture.h"
#include "logic/LogicsBlockFactory.h"
#include "logic/blocks/Logics_Logic.h"

namespace {

constexpr double k_NaN = std::numeric_limits<double>::quiet_NaN();
// The value lies outside the byte range 0 to 255, so it cannot collide with a real input. It has
// to be tested before any cast, because casting -1 to uint8_t gives 255.
constexpr int k_Open = -1;  // input left unconnected

// The tests share one pattern. Build creates a block from a type number and a JSON text of
// parameters, the Connect helpers wire a source to a pin and return a pointer to its value, Run
// executes the block at a given time, and the Out helpers read the result. Writing through a
// returned pointer changes what the next Run sees, without connecting again. The second argument
// of Run is -1 except for StringConcat, which is given counted pulses.
class LogicBlocks : public BlockFixture {};

// --- gates ----------------------------------------------------------------------

struct GateRow {
  const char* name;
  uint32_t type;
  const char* constant;
  int in1;  // byte, or k_Open
  int in2;
  uint8_t expected;
};

// Without inversion, AND and OR accept only the exact byte 1 as true. An inverted input asks for
// zero instead, so 0 becomes 1 and 2 becomes 0, which is why byte 2 fails in AND both ways. XOR
// compares raw bytes: 2 against 1 differ and give 1, while an inverted 2 becomes 0 and equals 0.
// An open input reads as 0 and can still be inverted to 1. Invert flags may be numbers and count
// as on above zero, so 0.5 is on and -1 is off.
const GateRow k_GateRows[] = {
    {"AndOpenIsFalse", 201, "{}", k_Open, k_Open, 0},
    {"AndBothInvertedOpenIsTrue", 201, R"({"InvertInput1": 1, "InvertInput2": true})", k_Open, k_Open, 1},
    {"AndInvertOutputNegates", 201, R"({"InvertInput1": 1, "InvertInput2": 1, "InvertOutput": 1})", k_Open, k_Open, 0},
    {"AndOneOne", 201, "{}", 1, 1, 1},
    {"AndOneZero", 201, "{}", 1, 0, 0},
    {"AndByteTwoIsNotTrue", 201, "{}", 2, 1, 0},
    {"AndInvertedByteTwoIsNotTrue", 201, R"({"InvertInput1": 1})", 2, 1, 0},
    {"AndInvertFlagFromRealAboveZero", 201, R"({"InvertInput1": 0.5})", 0, 1, 1},
    {"AndInvertFlagNegativeIsOff", 201, R"({"InvertInput1": -1})", 0, 1, 0},
    {"OrOneConnectedTrue", 202, "{}", 1, k_Open, 1},
    {"OrByteTwoIsNotTrue", 202, "{}", 2, 0, 0},
    {"OrInvertOutput", 202, R"({"InvertOutput": true})", 0, 0, 1},
    {"OrInvertedZeroIsTrue", 202, R"({"InvertInput2": 1})", 0, 0, 1},
    {"XorInvertedOpenAgainstTrue", 203, R"({"InvertInput1": 1})", k_Open, 1, 0},
    {"XorDiffer", 203, "{}", 1, 0, 1},
    {"XorSame", 203, "{}", 1, 1, 0},
    {"XorTakesBytesAsRead", 203, "{}", 2, 1, 1},
    {"XorInvertedByteTwoBecomesZero", 203, R"({"InvertInput1": 1})", 2, 0, 0},
    {"XorInvertOutputIsEquality", 203, R"({"InvertOutput": 1})", 1, 1, 1},
};

// Each row gets a new block, so no state carries over between rows. SCOPED_TRACE puts the row's
// name into a failure message.
TEST_F(LogicBlocks, GateTable) {
  for (const GateRow& row : k_GateRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(row.type, row.constant);
    ASSERT_NE(b, nullptr);
    if (row.in1 != k_Open) ConnectBool(b, "Input1", static_cast<uint8_t>(row.in1));
    if (row.in2 != k_Open) ConnectBool(b, "Input2", static_cast<uint8_t>(row.in2));
    Run(b, -1, 10.0);
    EXPECT_EQ(OutBool(b), row.expected);
  }
}

// One block is run three times with changed sources, which shows that the gate holds no state: 1
// and 1 give 1, then 1 and 0, and later 0 and 1, give 0.
TEST_F(LogicBlocks, GatesFollowTheirInputsOnEveryRun) {
  LogicsBlock* b = Build(201);
  uint8_t* a = ConnectBool(b, "Input1", 1);
  uint8_t* c = ConnectBool(b, "Input2", 1);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutBool(b), 1);
  *c = 0;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutBool(b), 0);
  *a = 0;
  *c = 1;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutBool(b), 0);
}

// A lookup returns 1 only when both kind and name match, case included. "DEC" with the right name
// "Output" is refused, as are "output" and "bool", so a wire of one kind cannot attach to a pin of
// another.
TEST_F(LogicBlocks, PinsMatchNameAndKindExactly) {
  for (uint32_t type : {201u, 202u, 203u}) {
    LogicsBlock* b = Build(type);
    void* out = nullptr;
    LogicsSlot* slot = nullptr;
    EXPECT_EQ(b->ops.GetOutputPtr(b->data, "BOOL", "Output", &out), 1);
    EXPECT_EQ(b->ops.GetOutputPtr(b->data, "DEC", "Output", &out), 0);
    EXPECT_EQ(b->ops.GetOutputPtr(b->data, "BOOL", "output", &out), 0);
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Input2", &slot), 1);
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Input3", &slot), 0);
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "bool", "Input1", &slot), 0);
  }
}

struct NotRow {
  const char* name;
  uint32_t type;
  int input;
  uint8_t expected;
};

// Here only an exact 1 gives 0, and a connected byte 2 gives 1. That differs from the InvertInput
// flags of the gates, where 2 turns into 0. An open NOT gives 0, not the inverse of a missing
// input.
const NotRow k_NotRows[] = {
    {"NotOpenIsFalse", 204, k_Open, 0},      {"NotZero", 204, 0, 1},      {"NotOne", 204, 1, 0},
    {"NotByteTwoCountsAsNotOne", 204, 2, 1}, {"InverterZero", 304, 0, 1}, {"InverterOne", 304, 1, 0},
    {"InverterByteTwo", 304, 2, 1},
};

TEST_F(LogicBlocks, NotAndInverterTable) {
  for (const NotRow& row : k_NotRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(row.type);
    ASSERT_NE(b, nullptr);
    if (row.input != k_Open) ConnectBool(b, "Input", static_cast<uint8_t>(row.input));
    Run(b, -1, 1.0);
    EXPECT_EQ(OutBool(b), row.expected);
  }
}

// Both blocks are first driven to 1, since a kept value could not be told from the initial 0
// otherwise. After the disconnect only NOT drops back to 0.
TEST_F(LogicBlocks, InverterKeepsItsLastOutputWhenDisconnectedButNotDoesNot) {
  LogicsBlock* inv = Build(304);
  LogicsBlock* no = Build(204);
  ConnectBool(inv, "Input", 0);
  ConnectBool(no, "Input", 0);
  Run(inv, -1, 1.0);
  Run(no, -1, 1.0);
  ASSERT_EQ(OutBool(inv), 1);
  ASSERT_EQ(OutBool(no), 1);
  Disconnect(inv, "BOOL", "Input");
  Disconnect(no, "BOOL", "Input");
  Run(inv, -1, 1.1);
  Run(no, -1, 1.1);
  EXPECT_EQ(OutBool(inv), 1);
  EXPECT_EQ(OutBool(no), 0);
}

// --- ToggleSwitch ---------------------------------------------------------------

struct Step {
  // Clock value passed to Run, in the same unit as MinTime; times must rise within a row.
  double now;
  uint8_t input;
  uint8_t expected;
};

struct SequenceRow {
  const char* name;
  const char* constant;
  // The steps run in order on one block, so each expected value depends on the latch and the
  // Output left by the steps before it.
  std::vector<Step> steps;
};

// The first run with input 1 only arms the switch, even with MinTime 0; a later run toggles once
// MinTime has passed. With MinTime 2, the release at 11.0 discards the press from 10.0, and the
// press at 11.5 starts again: 13.49 is too early and 13.5 toggles. Only an exact 0 releases the
// latch, so after a byte 2 the next 1 does nothing. The limit is inclusive, but in doubles 10.1 -
// 10.0 is slightly below 0.1, which makes the default row sensitive to how elapsed time is
// compared.
const SequenceRow k_ToggleRows[] = {
    {"MinTimeZeroArmsThenToggles",
     R"({"MinTime": 0})",
     {{10.0, 1, 0}, {10.01, 1, 1}, {20.0, 1, 1}, {500.0, 1, 1}}},  // a long hold toggles once
    {"ReleaseClearsTheLatchForTheNextToggle",
     R"({"MinTime": 0})",
     {{10.0, 1, 0}, {10.01, 1, 1}, {11.0, 0, 1}, {12.0, 1, 1}, {12.01, 1, 0}}},
    {"ByteTwoDoesNotReleaseTheLatch",
     R"({"MinTime": 0})",
     {{10.0, 1, 0}, {10.01, 1, 1}, {11.0, 2, 1}, {12.0, 1, 1}, {13.0, 1, 1}}},
    {"ReleaseBeforeMinTimeDisarms",
     R"({"MinTime": 2})",
     {{10.0, 1, 0}, {11.0, 0, 0}, {11.5, 1, 0}, {13.0, 1, 0}, {13.49, 1, 0}, {13.5, 1, 1}}},
    {"DefaultMinTimeIsATenth", "{}", {{10.0, 1, 0}, {10.05, 1, 0}, {10.1, 1, 1}}},
    {"InvertFlagsDoNotActOnTheToggle",
     R"({"MinTime": 0, "InvertInput": 1, "InvertOutput": 1})",
     {{10.0, 0, 0}, {10.1, 0, 0}, {10.2, 1, 0}, {10.3, 1, 1}}},
};

TEST_F(LogicBlocks, ToggleSwitchTable) {
  for (const SequenceRow& row : k_ToggleRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(301, row.constant);
    ASSERT_NE(b, nullptr);
    uint8_t* in = ConnectBool(b, "Input");
    for (const Step& s : row.steps) {
      *in = s.input;
      Run(b, -1, s.now);
      EXPECT_EQ(OutBool(b), s.expected) << "at " << s.now;
    }
  }
}

// With MinTime 0 a held input would toggle on the second of these four runs, so an Output of 0
// shows that an open pin is not taken as pressed.
TEST_F(LogicBlocks, ToggleSwitchUnconnectedDoesNothing) {
  LogicsBlock* b = Build(301, R"({"MinTime": 0})");
  for (double t = 1; t < 5; t += 1) Run(b, -1, t);
  EXPECT_EQ(OutBool(b), 0);
}

// The toggled Output is kept under "output" and comes back when the block is built again.
TEST_F(LogicBlocks, ToggleSwitchOutputSurvivesARebuild) {
  LogicsBlock* b = Build(301, R"({"MinTime": 0})");
  // The number identifies the block's stored state. It is kept so that the second Build can ask
  // for the same identity.
  const unsigned n = LastUuid();
  uint8_t* in = ConnectBool(b, "Input", 1);
  // Pass is used here instead of Run because the stored text is written during a pass. The first
  // pass arms the switch and the second toggles it.
  Pass(-1, 100.0);
  Pass(-1, 100.1);
  ASSERT_EQ(OutBool(b), 1);
  *in = 0;
  Pass(-1, 100.2);  // the storage change of the toggle is written on this pass
  EXPECT_EQ(StoredText(n), R"({"output":true})");
  Dispose(b);

  // No run happens between this Build and the check, so the 1 can only come from the stored text.
  LogicsBlock* again = Build(301, R"({"MinTime": 0})", n);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(OutBool(again), 1);
}

// ToggleSwitch and OnOff follow the same rules: true and the positive numbers 2 and 0.5 restore 1,
// while false, the text "true" and a missing "output" key leave 0.
TEST_F(LogicBlocks, StoredOutputRestoreRules) {
  struct Row {
    const char* stored;
    uint8_t expected;
  };
  const Row rows[] = {{R"({"output": true})", 1},  {R"({"output": 2})", 1},      {R"({"output": 0.5})", 1},
                      {R"({"output": false})", 0}, {R"({"output": "true"})", 0}, {R"({"other": true})", 0}};
  for (uint32_t type : {301u, 308u}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(type) + " " + row.stored);
      const unsigned n = LastUuid() + 1;
      // The file has to exist before Build, since the Output is checked without running the block.
      ASSERT_TRUE(WriteFileText(StoragePath(n), row.stored));
      LogicsBlock* b = Build(type, "{}", n);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(OutBool(b), row.expected);
      Dispose(b);
    }
  }
}

// --- OnOff ----------------------------------------------------------------------

struct OnOffStep {
  // These are ints so that k_Open fits beside the byte values.
  int on, off, trigger;  // bytes, or k_Open
  uint8_t expected;
};

struct OnOffRow {
  const char* name;
  std::vector<OnOffStep> steps;
};

// On is looked at before Off, and Off before Trigger. A toggle needs Trigger to go from another
// value to exactly 1. The earlier level starts as low, so a 1 on the first run already toggles. In
// the byte 2 row the sequence 1, 2, 1 holds two rising edges, and the Output goes 1, 1, 0.
const OnOffRow k_OnOffRows[] = {
    {"OnWinsOverOff", {{1, 1, k_Open, 1}}},
    {"OffClears", {{1, 0, k_Open, 1}, {0, 1, k_Open, 0}}},
    {"OnlyExactOneActs", {{2, 0, k_Open, 0}, {0, 2, k_Open, 0}}},
    {"TriggerEdgesToggle", {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 0}}},
    // An edge while On holds is not seen, so the first free run with Trigger 1 toggles.
    {"TriggerEdgeUnderOnIsNotRemembered", {{1, 0, 0, 1}, {1, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 0}}},
    {"TriggerByteTwoIsALowLevel", {{0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 1, 0}}},
    {"AllOpenHolds", {{k_Open, k_Open, k_Open, 0}}},
};

TEST_F(LogicBlocks, OnOffTable) {
  for (const OnOffRow& row : k_OnOffRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(308);
    ASSERT_NE(b, nullptr);
    uint8_t* on = nullptr;
    uint8_t* off = nullptr;
    uint8_t* trig = nullptr;
    double now = 10.0;
    for (const OnOffStep& s : row.steps) {
      // A pin is connected at the first step that gives it a byte and stays connected for the rest
      // of the row. A later k_Open would not disconnect it but be written as byte 255, so rows
      // keep an open pin open to the end.
      if (s.on != k_Open && on == nullptr) on = ConnectBool(b, "On");
      if (s.off != k_Open && off == nullptr) off = ConnectBool(b, "Off");
      if (s.trigger != k_Open && trig == nullptr) trig = ConnectBool(b, "Trigger");
      if (on) *on = static_cast<uint8_t>(s.on);
      if (off) *off = static_cast<uint8_t>(s.off);
      if (trig) *trig = static_cast<uint8_t>(s.trigger);
      Run(b, -1, now += 0.1);
      EXPECT_EQ(OutBool(b), s.expected) << "at " << now;
    }
  }
}

// On and Off are stored; a Trigger toggle is not, so a rebuild returns to the On/Off value.
TEST_F(LogicBlocks, OnOffRebuildReturnsToTheLastOnOrOff) {
  LogicsBlock* b = Build(308);
  const unsigned n = LastUuid();
  uint8_t* on = ConnectBool(b, "On", 1);
  uint8_t* trig = ConnectBool(b, "Trigger", 0);
  Pass(-1, 10.0);
  *on = 0;
  *trig = 1;
  Pass(-1, 10.1);  // writes the stored true, then toggles to false
  ASSERT_EQ(OutBool(b), 0);
  // Even this much later pass leaves true in storage although the Output is 0, which shows that
  // the toggle was not saved.
  Pass(-1, 200.0);
  EXPECT_EQ(StoredText(n), R"({"output":true})");
  Dispose(b);
  LogicsBlock* again = Build(308, "{}", n);
  EXPECT_EQ(OutBool(again), 1);
}

// --- selectors ------------------------------------------------------------------

TEST_F(LogicBlocks, DecimalSelector) {
  // The parameters differ from the pin values so that each result reveals its source: 3 and 4.5
  // are parameters, the second given as numeric text, and 10 and 11 come from the pin.
  LogicsBlock* b = Build(302, R"({"Input1": 3, "Input2": "4.5"})");
  double* in1 = ConnectDec(b, "Input1", 10);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b), 0.0) << "Select unconnected: nothing happens";
  *in1 = 11;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b), 0.0);

  uint8_t* sel = ConnectBool(b, "Select", 0);
  Run(b, -1, 1.2);
  EXPECT_EQ(OutDec(b), 11.0);
  *sel = 1;
  Run(b, -1, 1.3);
  EXPECT_EQ(OutDec(b), 4.5) << "unconnected Input2 uses its parameter";
  *sel = 2;
  Run(b, -1, 1.4);
  EXPECT_EQ(OutDec(b), 4.5) << "any non-zero Select picks Input2";
  // A disconnected input keeps the last value it gave.
  Disconnect(b, "DEC", "Input1");
  *sel = 0;
  // The result is 11, the last value from the pin, and not the parameter 3.
  Run(b, -1, 1.5);
  EXPECT_EQ(OutDec(b), 11.0);
}

TEST_F(LogicBlocks, StringSelector) {
  LogicsBlock* b = Build(303, R"({"Input1": "one", "Input2": "two"})");
  Run(b, -1, 1.0);
  EXPECT_EQ(OutString(b), "");
  uint8_t* sel = ConnectBool(b, "Select", 0);
  Run(b, -1, 1.1);
  EXPECT_EQ(OutString(b), "one");
  *sel = 1;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutString(b), "two");
  *sel = 2;
  Run(b, -1, 1.3);
  EXPECT_EQ(OutString(b), "one") << "only exactly 1 selects Input2";
  wString* pin = ConnectString(b, "Input1", "pin text");
  Run(b, -1, 1.4);
  EXPECT_EQ(OutString(b), "pin text");
  // The source text is changed in place, and the next run has to pick it up without a new
  // connection.
  wString_Set(pin, "changed");
  Run(b, -1, 1.5);
  EXPECT_EQ(OutString(b), "changed");
}

// A number is not converted to text, so 5 gives an empty string and not "5". Both Select values
// are run to cover the number and the null.
TEST_F(LogicBlocks, StringParametersOfOtherTypesAreEmpty) {
  LogicsBlock* b = Build(303, R"({"Input1": 5, "Input2": null})");
  uint8_t* sel = ConnectBool(b, "Select", 0);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutString(b), "");
  *sel = 1;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutString(b), "");
}

TEST_F(LogicBlocks, StringConcatJoinsOnEveryPulse) {
  LogicsBlock* b = Build(506, R"({"Input1": "Temp: ", "Input2": "?"})");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pulseDivisor, 1) << "runs on pulses only";
  Run(b, 1, 1.0);
  EXPECT_EQ(OutString(b), "Temp: ?");
  wString* v = ConnectString(b, "Input2", "21.5");
  Run(b, 2, 2.0);
  EXPECT_EQ(OutString(b), "Temp: 21.5");
  // An empty text on a connected pin counts as a value, so the parameter "?" does not return.
  wString_Set(v, "");
  Run(b, 3, 3.0);
  EXPECT_EQ(OutString(b), "Temp: ");
}

// Wired to its own Output, the join must read the old text before replacing it.
TEST_F(LogicBlocks, StringConcatFedByItsOwnOutput) {
  LogicsBlock* b = Build(506, R"({"Input1": "ab"})");
  // Input2 has no parameter and the Output starts empty, so the first pulse gives "ab" and each
  // further pulse puts another "ab" in front: two characters per pulse until the cap.
  Connect(b, "STRING", "Input2", b, "Output");
  Run(b, 1, 1.0);
  EXPECT_EQ(OutString(b), "ab");
  Run(b, 2, 2.0);
  EXPECT_EQ(OutString(b), "abab");
  // Pulses 3 to 11 bring the total to 11, hence 22 characters.
  for (int i = 3; i < 12; ++i) Run(b, i, i);
  EXPECT_EQ(OutString(b).size(), 2u * 11u);
  // The loop grows on every pulse; the join stops at its cap instead of eating memory.
  for (int i = 12; i < 3000; ++i) Run(b, i, i);
  EXPECT_EQ(OutString(b).size(), Logics_StringConcat_MaxLength);
  EXPECT_EQ(OutString(b).substr(0, 4), "abab");
}

// --- If -------------------------------------------------------------------------

struct IfRow {
  const char* name;
  const char* constant;
  double a, b;  // connected values; NaN rows use them too
  // When false, both pins stay open, a and b are not read, and the parameters or defaults decide.
  bool connect;
  uint8_t expected;
};

// Types 0 to 4 are equal, greater, less, greater or equal, and less or equal. Type 1.9 has to
// become 1, because 3 > 2 is true, while rounding to 2 would test 3 < 2 and give 0. Comparisons
// with NaN are false, even NaN against itself.
const IfRow k_IfRows[] = {
    {"EqualParamsNoConnections", R"({"Type": 0, "Input1": 2, "Input2": 2})", 0, 0, false, 1},
    {"DefaultTypeIsEqual", "{}", 0, 0, false, 1},
    {"Equal", R"({"Type": 0})", 1, 2, true, 0},
    {"Greater", R"({"Type": 1})", 3, 2, true, 1},
    {"GreaterTie", R"({"Type": 1})", 2, 2, true, 0},
    {"Less", R"({"Type": 2})", 1, 2, true, 1},
    {"GreaterOrEqualTie", R"({"Type": 3})", 2, 2, true, 1},
    {"LessOrEqual", R"({"Type": 4})", 3, 2, true, 0},
    {"NaNEqualsNothing", R"({"Type": 0})", k_NaN, k_NaN, true, 0},
    {"NaNLessOrEqualIsFalse", R"({"Type": 4})", k_NaN, 1, true, 0},
    {"RealTypeTruncated", R"({"Type": 1.9})", 3, 2, true, 1},
    {"UnknownTypeKeepsFalse", R"({"Type": 7})", 2, 2, true, 0},
};

TEST_F(LogicBlocks, IfTable) {
  for (const IfRow& row : k_IfRows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(702, row.constant);
    ASSERT_NE(b, nullptr);
    if (row.connect) {
      ConnectDec(b, "Input1", row.a);
      ConnectDec(b, "Input2", row.b);
    }
    Run(b, -1, 1.0);
    EXPECT_EQ(OutBool(b), row.expected);
  }
}

TEST_F(LogicBlocks, IfWithAnUnknownTypeNeverChangesItsOutput) {
  LogicsBlock* b = Build(702, R"({"Type": 7, "Input1": 1, "Input2": 1})");
  // Input2 passes through 1, which equals Input1, so treating type 7 as the default equality would
  // show up as a 1.
  for (double v : {0.0, 1.0, k_NaN}) {
    ConnectDec(b, "Input2", v);
    Run(b, -1, 1.0);
    EXPECT_EQ(OutBool(b), 0);
  }
}

// --- factory rows ---------------------------------------------------------------

TEST(LogicFactoryRows, EveryFamilyIsBuiltWithItsPulseDivisor) {
  struct Row {
    uint32_t type;
    const char* name;
    int32_t divisor;
  };
  const Row rows[] = {
      {201, "AND", 0},
      {202, "OR", 0},
      {203, "XOR", 0},
      {204, "NOT", 0},
      {301, "ToggleSwitch", 0},
      {302, "DecimalSelector", 0},
      {303, "StringSelector", 0},
      {304, "Inverter", 0},
      {308, "OnOff", 0},
      {309, "16Bitstate", 0},
      {501, "SecondsToString", 1},
      {503, "Converter", 0},
      {504, "TimeToString", 1},
      {505, "Memory", 0},
      {506, "StringConcat", 1},
      {601, "Timer", 0},
      {603, "SystemTime", 0},
      {604, "SystemMonotonic", 0},
      {611, "TimeCounter", 0},
      {612, "TimeSinceBoot", 0},
      {613, "TimeSinceStart", 0},
      {701, "Math", 0},
      {702, "If", 0},
      {703, "Span", 0},
      {704, "Min", 0},
      {705, "MAX", 0},
      {707, "Dewpoint", 0},
      {708, "Constant", 0},
      {710, "AnalogScaler", 0},
      {711, "Average", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogicsBlockType* t = LogicsBlockFactory_Find(row.type);
    // The assertion stops the test before a null entry is dereferenced.
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, row.name);
    EXPECT_EQ(t->pulseDivisor, row.divisor);
    EXPECT_NE(t->initialize, nullptr);
  }
}

}  // namespace
