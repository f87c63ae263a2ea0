// Constant, Converter, Memory and 16Bitstate through the factory.
#include <cmath>
#include <limits>
#include <string>

#include "BlockFixture.h"
#include "logic/blocks/Logics_Values.h"

namespace {

constexpr double k_NaN = std::numeric_limits<double>::quiet_NaN();

class ValueBlocks : public BlockFixture {};

// --- Constant -------------------------------------------------------------------

TEST_F(ValueBlocks, ConstantTable) {
  struct Row {
    const char* name;
    const char* constant;
    uint8_t boolean;
    double decimal;
    const char* text;
  };
  const Row rows[] = {
      {"UpperTrue", R"({"Value": "TRUE"})", 1, 0, "TRUE"},
      {"CapitalTrue", R"({"Value": "True"})", 1, 0, "True"},
      {"MixedCaseIsNotTrue", R"({"Value": "tRuE"})", 0, 0, "tRuE"},
      {"NumberWithUnit", R"({"Value": " 12.5kW"})", 0, 12.5, " 12.5kW"},
      {"One", R"({"Value": "1"})", 0, 1, "1"},
      {"NumericJsonIsNotTaken", R"({"Value": 5})", 0, 0, ""},
      {"Absent", "{}", 0, 0, ""},
      {"NotANumber", R"({"Value": "kW 12"})", 0, 0, "kW 12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogicsBlock* b = Build(708, row.constant);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ops.Work, nullptr) << "a Constant is never run";
    EXPECT_EQ(OutBool(b, "Boolean"), row.boolean);
    EXPECT_EQ(OutDec(b, "Decimal"), row.decimal);
    EXPECT_EQ(OutString(b, "String"), row.text);
    LogicsSlot* slot = nullptr;
    EXPECT_EQ(b->ops.GetInputPtr(b->data, "STRING", "String", &slot), 0);
  }
}

// A persistent "Value" overridden by the installation's settings entry.
TEST_F(ValueBlocks, ConstantValueFromTheSettingsEntry) {
  JanssonPtr settings(json_loads(
      ("{\"block\": [{\"uuid\": \"" + UuidText(1) + "\", \"data\": {\"Value\": \"42\"}}]}").c_str(), 0, nullptr));
  // The application gets a plain pointer while the JanssonPtr keeps ownership. The pointer is
  // therefore cleared, after the block is disposed, before the tree goes out of scope.
  app_.settings = settings.get();
  LogicsBlock* b = Build(R"({"id": 1, "type": 708, "uuid": ")" + UuidText(1) + R"(", "persistent": {"Value": "7"}})");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(OutDec(b, "Decimal"), 42.0);
  Dispose(b);
  app_.settings = nullptr;
}

// --- Converter ------------------------------------------------------------------

TEST_F(ValueBlocks, ConverterFromDecimal) {
  struct Row {
    double x;
    uint8_t boolean;
    const char* text;
  };
  const Row rows[] = {
      {0.5, 0, "0.5000"}, {1.0, 1, "1.0000"}, {-3.25, 0, "-3.2500"}, {123.456789, 1, "123.4568"}, {0, 0, "0.0000"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    LogicsBlock* b = Build(503);
    ConnectDec(b, "Decimal", row.x);
    Run(b, -1, 1.0);
    EXPECT_EQ(OutBool(b, "Boolean"), row.boolean);
    EXPECT_EQ(OutDec(b, "Decimal"), row.x);
    EXPECT_EQ(OutString(b, "String"), row.text);
  }
}

TEST_F(ValueBlocks, ConverterFromBoolean) {
  LogicsBlock* b = Build(503);
  uint8_t* in = ConnectBool(b, "Boolean", 0);
  Run(b, -1, 1.0);
  // The first run converts even though 0 equals the initial output.
  EXPECT_EQ(OutString(b, "String"), "false");
  EXPECT_EQ(OutDec(b, "Decimal"), 0.0);
  *in = 1;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutBool(b, "Boolean"), 1);
  EXPECT_EQ(OutDec(b, "Decimal"), 1.0);
  EXPECT_EQ(OutString(b, "String"), "true");
}

// Here too Boolean follows the words and not the number, so "12abc" gives 12 and 0. A true word
// sets Decimal to 1 although it holds no digits. The String output repeats the input unchanged.
TEST_F(ValueBlocks, ConverterFromString) {
  struct Row {
    const char* text;
    uint8_t boolean;
    double decimal;
  };
  const Row rows[] = {{"True", 1, 1},   {"TRUE", 1, 1}, {"false", 0, 0}, {"12abc", 0, 12},
                      {" 2.5", 0, 2.5}, {"yes", 0, 0},  {"", 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    LogicsBlock* b = Build(503);
    ConnectString(b, "String", row.text);
    Run(b, -1, 1.0);
    EXPECT_EQ(OutBool(b, "Boolean"), row.boolean);
    EXPECT_EQ(OutDec(b, "Decimal"), row.decimal);
    EXPECT_EQ(OutString(b, "String"), row.text);
  }
}

// First means the block's own order of inputs, not the order of connecting: String is connected
// before Boolean, yet Boolean decides all the outputs.
TEST_F(ValueBlocks, ConverterUsesOnlyTheFirstConnectedInput) {
  LogicsBlock* b = Build(503);
  ConnectString(b, "String", "7.5");
  ConnectBool(b, "Boolean", 1);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutString(b, "String"), "true");
  EXPECT_EQ(OutDec(b, "Decimal"), 1.0);
  void* out = nullptr;
  EXPECT_EQ(b->ops.GetOutputPtr(b->data, "DEC", "Boolean", &out), 0) << "kind must match the name";
}

// NaN never compares equal, not even to itself, so a test for a changed input has to cope with it.
// The last run checks that the block still follows ordinary numbers afterwards.
TEST_F(ValueBlocks, ConverterFollowsAChangingDecimalAndNaN) {
  LogicsBlock* b = Build(503);
  double* x = ConnectDec(b, "Decimal", 2);
  Run(b, -1, 1.0);
  *x = k_NaN;
  Run(b, -1, 1.1);
  EXPECT_TRUE(std::isnan(OutDec(b, "Decimal")));
  EXPECT_EQ(OutBool(b, "Boolean"), 0);
  *x = 3;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutString(b, "String"), "3.0000");
}

// --- Memory ---------------------------------------------------------------------

TEST_F(ValueBlocks, MemoryFollowsValueWhileStoreAllows) {
  LogicsBlock* b = Build(505);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutDec(b, "Value"), 0.0) << "no storage yet: starts at 0";
  double* v = ConnectDec(b, "Value", 3);
  Run(b, -1, 1.1);
  EXPECT_EQ(OutDec(b, "Value"), 3.0) << "Store unconnected: follows";
  // Store is connected only after the block has followed 3, so there is a held value to tell apart
  // from the new 9.
  uint8_t* store = ConnectBool(b, "Store", 0);
  *v = 9;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutDec(b, "Value"), 3.0) << "Store false: holds";
  *store = 2;
  Run(b, -1, 1.3);
  EXPECT_EQ(OutDec(b, "Value"), 3.0) << "Store true only when exactly 1";
  *store = 1;
  Run(b, -1, 1.4);
  EXPECT_EQ(OutDec(b, "Value"), 9.0);
}

// Memory value 7, one storage interval later written; a rebuild has it before any input.
TEST_F(ValueBlocks, MemorySurvivesARebuildOnceWritten) {
  LogicsBlock* b = Build(505);
  const unsigned n = LastUuid();
  double* v = ConnectDec(b, "Value", 7);
  Pass(-1, 100.0);  // takes 7; the storage change waits
  Pass(-1, 100.1);  // first write of the pass after the change
  EXPECT_EQ(StoredText(n), R"({"value":7.0})");
  *v = 8;
  Pass(-1, 101.0);  // 8 is taken; the next write waits for the interval
  Pass(-1, 150.0);
  EXPECT_EQ(StoredText(n), R"({"value":7.0})");
  Pass(-1, 160.2);
  EXPECT_EQ(StoredText(n), R"({"value":8.0})");
  Dispose(b);

  LogicsBlock* again = Build(505, "{}", n);
  // No run comes before this check, so the value can only have come from the file.
  EXPECT_EQ(OutDec(again, "Value"), 8.0);
}

// A block disposed before its deferred write leaves the file as it was.
TEST_F(ValueBlocks, MemoryChangeNotYetWrittenIsNotInTheFile) {
  LogicsBlock* b = Build(505);
  const unsigned n = LastUuid();
  double* v = ConnectDec(b, "Value", 1);
  Pass(-1, 10.0);
  Pass(-1, 10.1);
  *v = 2;
  Pass(-1, 11.0);
  Dispose(b);
  LogicsBlock* again = Build(505, "{}", n);
  EXPECT_EQ(OutDec(again, "Value"), 1.0);
}

// JSON has no NaN. The output follows the input, but both later passes lie more than 60 s after
// the write at 10.1, and the file must still hold the 4.
TEST_F(ValueBlocks, MemoryDoesNotStoreNaN) {
  LogicsBlock* b = Build(505);
  const unsigned n = LastUuid();
  double* v = ConnectDec(b, "Value", 4);
  Pass(-1, 10.0);
  Pass(-1, 10.1);
  *v = k_NaN;
  Pass(-1, 80.0);
  Pass(-1, 150.0);
  EXPECT_TRUE(std::isnan(OutDec(b, "Value")));
  EXPECT_EQ(StoredText(n), R"({"value":4.0})");
}

// The files are written before Build, which reads them, and the numbers 50 and 51 tie each block
// to its file. A number in text form is converted; an array counts as no stored value and gives 0.
TEST_F(ValueBlocks, MemoryRestoresANumericTextAndIgnoresOtherTypes) {
  ASSERT_TRUE(WriteFileText(StoragePath(50), R"({"value": "12.5"})"));
  ASSERT_TRUE(WriteFileText(StoragePath(51), R"({"value": [1]})"));
  EXPECT_EQ(OutDec(Build(505, "{}", 50), "Value"), 12.5);
  EXPECT_EQ(OutDec(Build(505, "{}", 51), "Value"), 0.0);
}

// --- 16Bitstate -----------------------------------------------------------------

TEST(BitstatePins, NumberFromTheName) {
  struct Row {
    const char* pin;
    unsigned n;
  };
  // A blank, a plus sign, leading zeros and trailing text are accepted, while the prefix is
  // case-sensitive. The two long numbers guard against wrapping at 32 bits: -4294967281 would
  // become 15 and 4294967297 would become 1, both valid pins.
  const Row rows[] = {
      {"Bit1", 1},  {"Bit16", 16}, {"Bit07", 7},          {"Bit 5", 5},         {"Bit+3", 3},
      {"Bit5x", 5}, {"Bit0", 0},   {"Bit17", 0},          {"Bit", 0},           {"bit3", 0},
      {"Bit-3", 0}, {"Bitx", 0},   {"Bit-4294967281", 0}, {"Bit4294967297", 0}, {"Bit000000000000000000016", 16}};
  for (const Row& row : rows) {
    EXPECT_EQ(Logics_16Bitstate_PinNumber(row.pin), row.n) << row.pin;
  }
}

// A pin needs both a number from 1 to 16 and the matching kind, so Bit5 is accepted as BOOL and
// refused as DEC. Output is a text and refuses BOOL.
TEST_F(ValueBlocks, BitstateRefusesBadPins) {
  LogicsBlock* b = Build(309);
  LogicsSlot* slot = nullptr;
  EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Bit0", &slot), 0);
  EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Bit17", &slot), 0);
  EXPECT_EQ(b->ops.GetInputPtr(b->data, "DEC", "Bit5", &slot), 0);
  EXPECT_EQ(b->ops.GetInputPtr(b->data, "BOOL", "Bit5", &slot), 1);
  void* out = nullptr;
  EXPECT_EQ(b->ops.GetOutputPtr(b->data, "BOOL", "Output", &out), 0);
}

// The state word follows Bit1..Bit16 (bit set on exactly 1) and Output follows the word.
TEST_F(ValueBlocks, BitstateOutputFollowsItsInputs) {
  LogicsBlock* b = Build(309);
  EXPECT_EQ(OutString(b), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  uint8_t* bit1 = ConnectBool(b, "Bit1", 1);
  uint8_t* bit7 = ConnectBool(b, "Bit07", 1);
  uint8_t* bit16 = ConnectBool(b, "Bit16", 2);
  Run(b, -1, 1.0);
  EXPECT_EQ(OutString(b), "1,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0");
  *bit16 = 1;
  *bit1 = 0;
  Run(b, -1, 1.1);
  EXPECT_EQ(OutString(b), "0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,1");
  *bit7 = 0;
  *bit16 = 0;
  Run(b, -1, 1.2);
  EXPECT_EQ(OutString(b), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") << "back to zero is shown too";
}

}  // namespace
