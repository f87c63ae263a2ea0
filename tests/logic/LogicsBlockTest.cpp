// The block record: the factory's common steps and refusals, the parameter
// lookup with its three sources and typed readers, pins, and block storage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "LogicsTestFamily.h"
#include "core/foundation/ComID.h"
#include "core/foundation/JSON.h"
#include "logic/LogicsBlockFactory.h"
#include "support/TestSupport.h"

namespace {

// Shared by ProbeBlock, the settings entries and the storage file names, so a lookup by uuid meets
// the block just built. It is written in lower case because the canonical-form test compares an
// upper-case input against it.
constexpr char k_BlockUuid[] = "0a1b2c3d-0000-4000-8000-00000000b10c";

// The check is non-fatal: text that does not parse records a failure with the parser's message and
// returns a null pointer, and the test goes on with that. With flags 0 jansson takes an object or
// an array at the top level, so "[1, 2]" parses here and can be passed on to the factory.
JanssonPtr Parse(const std::string& text) {
  json_error_t error;
  JanssonPtr v(json_loads(text.c_str(), 0, &error));
  EXPECT_NE(v, nullptr) << text << ": " << error.text;
  return v;
}

// An engine over "Logics" in a working folder, and an application record with
// just what the factory reads: engine, settings and the template flag.
struct BlockFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse, so the working folder is there
  // before the engine starts and is still there when the engine goes.
  TempDir dir{true};
  TestEngine engine;
  // Tests that expect a successful build use one of these two types; another type needs adding
  // here first.
  TestProbeTypes probe{{201, 501}};
  LogicsApp app{};
  // Owns the settings tree; app.settings is a plain pointer into it and must be changed whenever
  // this is.
  JanssonPtr settings;

  BlockFixture() { app.engine = engine.get(); }

  // Builds a block from JSON text; the object stays alive in `object`.
  JanssonPtr object;
  int Build(const std::string& text, LogicsBlock** out) {
    // Replacing the object releases the previous document. A test that keeps an earlier block
    // alive has to move its document out of this member first.
    object = Parse(text);
    return LogicsBlock_Initialize(&app, object.get(), out);
  }
  // Call this before Build, since the tests expect the block to have found its settings entry by
  // the time Build returns. Owner and plain pointer change together, so app.settings does not stay
  // on a released tree.
  void UseSettings(const std::string& text) {
    settings = Parse(text);
    app.settings = settings.get();
  }
};

// Makes a type 201 block with id 3 and the shared uuid. The extra members are bare JSON pairs
// without braces: "input": [] gives an object ending in , "input": []}, and an empty string adds
// no comma, which would break the JSON.
std::string ProbeBlock(const std::string& members) {
  return std::string(R"({"id": 3, "type": 201, "uuid": ")") + k_BlockUuid + "\"" +
         (members.empty() ? "" : ", " + members) + "}";
}

TEST_F(BlockFixture, BuildsAProbeAndPrintsTheLoadLine) {
  CaptureStdout cap;
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(R"("input": [], "constant": {"Step": 2})"), &block), LogicsBlock_Init_OK);
  std::string out = cap.Take();
  // The line holds the record's address, so the expected text can only be made after the build. It
  // is searched for rather than compared whole, which lets other output appear around it.
  char line[128];
  snprintf(line, sizeof line, "Loaded block type #201 as blockID #3 into %p\r\n", static_cast<void*>(block));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(block->blockId, 3u);
  EXPECT_EQ(block->type, 201u);
  EXPECT_STREQ(block->uuidText, k_BlockUuid);
  EXPECT_EQ(block->pulseDivisor, 0);
  EXPECT_TRUE(json_is_array(block->input));
  // The integer 2 from "constant" arrives as a double in the family's own record, which shows that
  // the family's initializer ran and could already read parameters.
  EXPECT_EQ(static_cast<TestProbe*>(block->data)->step, 2.0);
  EXPECT_EQ(static_cast<TestProbe*>(block->data)->block, block);
  LogicsBlock_Dispose(block);
}

TEST_F(BlockFixture, PulseDivisorComesFromTheFactoryTable) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(R"({"id": 1, "type": 501, "uuid": "0a1b2c3d-0000-4000-8000-000000000501"})", &block),
            LogicsBlock_Init_OK);
  EXPECT_EQ(block->pulseDivisor, 1);  // SecondsToString runs on pulses only
  LogicsBlock_Dispose(block);
}

TEST_F(BlockFixture, UpperCaseUuidIsKeptInCanonicalForm) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(R"({"id": 1, "type": 201, "uuid": "0A1B2C3D-0000-4000-8000-00000000B10C"})", &block),
            LogicsBlock_Init_OK);
  EXPECT_STREQ(block->uuidText, k_BlockUuid);
  LogicsBlock_Dispose(block);
}

// The name is more than a label: the loop below compares it by text to pick the row with the extra
// dispose check, so a renamed row needs the same change there.
struct RefusedCase {
  const char* name;
  const char* text;
  bool failureLine;  // the "Failed to load" line is printed
};

TEST_F(BlockFixture, RefusesBadBlocks) {
  // The first five rows fail on the members themselves and print no failure line; the others have
  // well-formed members and fail on the type or in the family, so the line is expected. 4294967497
  // is 4294967296 + 201: cut to 32 bits it would become 201 and be accepted, so the range has to
  // be checked before narrowing.
  const RefusedCase cases[] = {
      {"id as text", R"({"id": "7", "type": 201, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", false},
      {"no type", R"({"id": 7, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", false},
      {"uuid not a text", R"({"id": 7, "type": 201, "uuid": 5})", false},
      {"no uuid", R"({"id": 7, "type": 201})", false},
      {"not an object", R"([1, 2])", false},
      {"type 1", R"({"id": 7, "type": 1, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", true},
      {"type 605", R"({"id": 7, "type": 605, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", true},
      {"type 2000", R"({"id": 7, "type": 2000, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", true},
      {"type -1 (not InlinePage)", R"({"id": 7, "type": -1, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", true},
      {"type 2^32 + 201 (not AND)", R"({"id": 7, "type": 4294967497, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})",
       true},
      {"family fails without record", R"({"id": 7, "type": 201, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c",
          "constant": {"Fail": 1}})",
       true},
      {"family fails leaving record", R"({"id": 7, "type": 201, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c",
          "constant": {"Fail": 2}})",
       true},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is global and carries over from other builds, so only the difference across this
    // one build means anything.
    int disposedBefore = g_TestProbeDisposed;
    CaptureStdout cap;
    LogicsBlock* block = nullptr;
    EXPECT_EQ(Build(c.text, &block), LogicsBlock_Init_Refused);
    std::string out = cap.Take();
    EXPECT_EQ(block, nullptr);
    // Compares both ways: a missing line fails the later rows, and an unexpected line fails the
    // early ones.
    EXPECT_EQ(out.find("Failed to load block type #") != std::string::npos, c.failureLine) << out;
    if (std::string(c.name) == "family fails leaving record") {
      // When the family fails but has already left a record, the factory must dispose of that
      // record exactly once before it refuses.
      EXPECT_EQ(g_TestProbeDisposed, disposedBefore + 1);
    }
  }
}

TEST_F(BlockFixture, TypeWithoutBuiltFamilyIsRefusedLikeAnUnknownOne) {
  // A row of the table whose family is not part of this build (and not the probe).
  const LogicsBlockType* unbuilt = nullptr;
  for (const LogicsBlockType& row : LogicsBlockFactory_Types()) {
    // Keeps the last matching row, though any would do. The pointer is used after the loop, so the
    // table must be lasting storage and not a temporary copy.
    if (LogicsBlockFactory_GetInitializer(row.type) == nullptr) unbuilt = &row;
  }
  if (unbuilt == nullptr) GTEST_SKIP() << "every family is built";
  CaptureStdout cap;
  LogicsBlock* block = nullptr;
  std::string text = R"({"id": 4, "type": )" + std::to_string(unbuilt->type) + R"(, "uuid": ")" + k_BlockUuid + "\"}";
  EXPECT_EQ(Build(text, &block), LogicsBlock_Init_Refused);
  std::string out = cap.Take();
  // The expected text stops before the address, which the test does not pin down for a refused
  // block.
  EXPECT_NE(out.find("Failed to load block type #" + std::to_string(unbuilt->type) + " as blockID #4 into "),
            std::string::npos)
      << out;
}

// Fractions are cut toward zero, so 7.9 gives 7 and 201.7 gives 201. An id outside the unsigned
// 32-bit range goes to the nearest end: -3.5 becomes 0 and 1e300 becomes 4294967295.
TEST_F(BlockFixture, RealIdsAndTypesAreTruncated) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(R"({"id": 7.9, "type": 201.7, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", &block),
            LogicsBlock_Init_OK);
  EXPECT_EQ(block->blockId, 7u);
  EXPECT_EQ(block->type, 201u);
  // Disposed before the next Build, because that call releases the document this block was built
  // from.
  LogicsBlock_Dispose(block);
  ASSERT_EQ(Build(R"({"id": -3.5, "type": 201, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", &block),
            LogicsBlock_Init_OK);
  EXPECT_EQ(block->blockId, 0u);  // saturated, not wrapped
  LogicsBlock_Dispose(block);
  ASSERT_EQ(Build(R"({"id": 1e300, "type": 201, "uuid": "0a1b2c3d-0000-4000-8000-00000000b10c"})", &block),
            LogicsBlock_Init_OK);
  EXPECT_EQ(block->blockId, 4294967295u);
  LogicsBlock_Dispose(block);
}

// Storage files are named after the uuid, so a block must carry a well-formed one even if its
// document does not. Two blocks with the same bad text must also get different uuids, or they
// would share one file.
TEST_F(BlockFixture, MalformedUuidGetsAFreshOneForThisLoad) {
  CaptureStdout cap;
  LogicsBlock* a = nullptr;
  LogicsBlock* b = nullptr;
  ASSERT_EQ(Build(R"({"id": 1, "type": 201, "uuid": "../../etc/passwd"})", &a), LogicsBlock_Init_OK);
  // Keeps the first block's document alive while the second Build overwrites the fixture's object.
  JanssonPtr keepA = std::move(object);
  ASSERT_EQ(Build(R"({"id": 2, "type": 201, "uuid": "../../etc/passwd"})", &b), LogicsBlock_Init_OK);
  std::string out = cap.Take();
  EXPECT_NE(out.find("has no valid uuid"), std::string::npos) << out;
  EXPECT_EQ(uuid_Validate(a->uuidText), 1);
  EXPECT_STRNE(a->uuidText, b->uuidText);
  // The document keeps its text; only this load uses the new uuid.
  EXPECT_STREQ(json_string_value(json_object_get(object.get(), "uuid")), "../../etc/passwd");
  LogicsBlock_Dispose(a);
  LogicsBlock_Dispose(b);
}

TEST_F(BlockFixture, TemplateImportRenewsTheUuidInTheDocument) {
  // With the flag set even a valid uuid is replaced, and unlike the malformed case the new text is
  // also written into the document, so block and document agree.
  app.templateImport = 1;
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  EXPECT_STRNE(block->uuidText, k_BlockUuid);
  EXPECT_EQ(uuid_Validate(block->uuidText), 1);
  EXPECT_STREQ(json_string_value(json_object_get(object.get(), "uuid")), block->uuidText);
  LogicsBlock_Dispose(block);
  // Outside an import a block object without "uuid" is refused.
  app.templateImport = 0;
  EXPECT_EQ(Build(R"({"id": 1, "type": 201})", &block), LogicsBlock_Init_Refused);
}

// The search passes over the 5, which is no object, and the entry with another uuid. Two entries
// then match, and the earlier one with n = 1 wins.
TEST_F(BlockFixture, SettingsEntryIsTheFirstObjectWithTheUuid) {
  UseSettings(std::string(R"({"block": [5, {"uuid": "other"}, {"uuid": ")") + k_BlockUuid +
              R"(", "data": {"n": 1}}, {"uuid": ")" + k_BlockUuid + R"(", "data": {"n": 2}}]})");
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  ASSERT_NE(block->settings, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(block->settings, "data"), "n")), 1);
  LogicsBlock_Dispose(block);
}

// --- parameters -----------------------------------------------------------------

struct SourceCase {
  const char* name;
  const char* members;  // block object members
  const char* data;     // settings entry "data" (JSON), or none for no entry
  // The lookup's return value: 0 for absent, 1 for "constant", 2 for "persistent" in the block
  // object, 3 for the settings entry's data.
  int source;
  // Compared only when the source is not 0; the absent rows hold 0 as a filler.
  json_int_t value;
};

TEST_F(BlockFixture, ParameterSourcesAndPrecedence) {
  // For a persistent parameter, an entry whose data is an object decides alone: with {} the lookup
  // reports absent and does not fall back to the 5 in the block. Data that is not an object, such
  // as [1], counts as no entry, so the 5 is used with source 2. A parameter found only under
  // "constant" keeps its value whatever the settings say.
  const SourceCase cases[] = {
      {"persistent, no settings entry", R"("persistent": {"P": 5})", nullptr, 2, 5},
      {"persistent, entry with data holding P", R"("persistent": {"P": 5})", R"({"P": 9})", 3, 9},
      {"persistent, entry with empty data: absent", R"("persistent": {"P": 5})", "{}", 0, 0},
      {"persistent, entry whose data is not an object", R"("persistent": {"P": 5})", "[1]", 2, 5},
      {"constant only", R"("constant": {"P": 4})", nullptr, 1, 4},
      {"constant only, settings data ignored", R"("constant": {"P": 4})", R"({"P": 9})", 1, 4},
      {"both: persistent wins", R"("constant": {"P": 4}, "persistent": {"P": 5})", nullptr, 2, 5},
      {"neither", R"("constant": {"Q": 4})", nullptr, 0, 0},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data != nullptr) {
      UseSettings(std::string(R"({"block": [{"uuid": ")") + k_BlockUuid + R"(", "data": )" + c.data + "}]}");
    } else {
      // Clears what an earlier row set, so that rows without an entry do not see its data.
      settings.reset();
      app.settings = nullptr;
    }
    LogicsBlock* block = nullptr;
    ASSERT_EQ(Build(ProbeBlock(c.members), &block), LogicsBlock_Init_OK);
    json_t* value = nullptr;
    EXPECT_EQ(LogicsBlock_GetConstant(block, "P", &value), c.source);
    if (c.source != 0) {
      EXPECT_EQ(json_integer_value(value), c.value);
    }
    LogicsBlock_Dispose(block);
  }
}

struct TypedCase {
  const char* json;  // the parameter's JSON value
  // In each pair the source doubles as the success flag: 0 means the value could not be converted
  // and the output was left alone.
  int boolSource;
  uint8_t boolValue;
  int enumSource;
  int32_t enumValue;
  int decSource;
  double decValue;
  int stringSource;
};

TEST_F(BlockFixture, TypedReadersConvertOrReportAbsent) {
  // 7 and 99 are the outputs' starting values, so they mark a reader that wrote nothing. A number
  // is true when above zero: 0.5 gives 1 and -1 gives 0. The enum reader cuts a real toward zero
  // and limits it, so -7.9 gives -7 and 1e20 gives 2147483647. The decimal reader accepts a text
  // only if all of it is a number, so "12.5" converts and "12.5 °C" does not, while an empty text
  // reads as 0.
  const TypedCase cases[] = {
      {"0.5", 1, 1, 1, 0, 1, 0.5, 0},
      {"-1", 1, 0, 1, -1, 1, -1, 0},
      {"3", 1, 1, 1, 3, 1, 3, 0},
      {"true", 1, 1, 0, 99, 0, 99, 0},
      {"false", 1, 0, 0, 99, 0, 99, 0},
      {"\"true\"", 0, 7, 0, 99, 0, 99, 1},
      {"\"12.5\"", 0, 7, 0, 99, 1, 12.5, 1},
      {"\"12.5 \u00b0C\"", 0, 7, 0, 99, 0, 99, 1},
      {"\"\"", 0, 7, 0, 99, 1, 0, 1},
      // Texts that read as no finite number would hold timers and regulators for ever.
      {"\"nan\"", 0, 7, 0, 99, 0, 99, 1},
      {"\"inf\"", 0, 7, 0, 99, 0, 99, 1},
      {"\"1e400\"", 0, 7, 0, 99, 0, 99, 1},
      {"7.9", 1, 1, 1, 7, 1, 7.9, 0},
      {"-7.9", 1, 0, 1, -7, 1, -7.9, 0},
      {"1e20", 1, 1, 1, 2147483647, 1, 1e20, 0},
      {"4294967297", 1, 1, 1, 1, 1, 4294967297.0, 0},  // an integer's low 32 bits
      {"null", 0, 7, 0, 99, 0, 99, 0},
      {"[1]", 0, 7, 0, 99, 0, 99, 0},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.json);
    LogicsBlock* block = nullptr;
    ASSERT_EQ(Build(ProbeBlock(std::string(R"("constant": {"P": )") + c.json + "}"), &block), LogicsBlock_Init_OK);
    // Set afresh for each row; a value left from the row before would hide a reader that wrongly
    // writes on failure.
    uint8_t b = 7;
    int32_t e = 99;
    double d = 99;
    const char* s = nullptr;
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(block, "P", &b), c.boolSource);
    EXPECT_EQ(b, c.boolValue);
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(block, "P", &e), c.enumSource);
    EXPECT_EQ(e, c.enumValue);
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(block, "P", &d), c.decSource);
    EXPECT_DOUBLE_EQ(d, c.decValue);
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(block, "P", &s), c.stringSource);
    // An empty text is still present: it gives a non-null pointer and source 1, unlike a value of
    // another kind.
    EXPECT_EQ(s != nullptr, c.stringSource != 0);
    LogicsBlock_Dispose(block);
  }
}

TEST_F(BlockFixture, TypedReaderKeepsTheSourceNumber) {
  UseSettings(std::string(R"({"block": [{"uuid": ")") + k_BlockUuid + R"(", "data": {"P": "x"}}]})");
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(R"("persistent": {"P": "d"})"), &block), LogicsBlock_Init_OK);
  const char* s = nullptr;
  // The typed readers pass on the lookup's own number rather than a plain 1 for success; here the
  // settings entry's "x" stands over the block's "d".
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(block, "P", &s), 3);
  EXPECT_STREQ(s, "x");
  LogicsBlock_Dispose(block);
}

// --- pins -----------------------------------------------------------------------

TEST(LogicsPin, FindsByExactNameAndKind) {
  TestProbe record{};
  void* out = nullptr;
  // The lookup yields an address inside the given record, so one pin table serves every record of
  // the type.
  EXPECT_EQ(LogicsPin_GetOutput(k_TestProbeOutputs, &record, "DEC", "Out", &out), 1);
  EXPECT_EQ(out, &record.out);
  LogicsSlot* slot = nullptr;
  EXPECT_EQ(LogicsPin_GetInput(k_TestProbeInputs, &record, "BOOL", "Enable", &slot), 1);
  // For an input the result is the slot itself, not the value it points to, which is still null in
  // this empty record.
  EXPECT_EQ(slot, &record.enable);
  // Remembered because a failed lookup must return 0 and also leave the caller's pointer
  // unchanged.
  void* before = out;
  EXPECT_EQ(LogicsPin_GetOutput(k_TestProbeOutputs, &record, "BOOL", "Out", &out), 0);  // wrong kind
  EXPECT_EQ(LogicsPin_GetOutput(k_TestProbeOutputs, &record, "DEC", "out", &out), 0);   // case matters
  EXPECT_EQ(LogicsPin_GetOutput(k_TestProbeOutputs, &record, "dec", "Out", &out), 0);
  EXPECT_EQ(out, before);
}

// Bool hands back the stored byte as it is, while IsTrue accepts exactly 1. For a byte of 2 the
// first gives 2 and the second false, so the two cannot be swapped for each other.
TEST(LogicsSlot, UnconnectedReadsFalseZeroEmptyAndTrueIsExactlyOne) {
  EXPECT_EQ(LogicsSlot_Bool(nullptr), 0);
  EXPECT_FALSE(LogicsSlot_IsTrue(nullptr));
  EXPECT_EQ(LogicsSlot_Dec(nullptr), 0.0);
  EXPECT_STREQ(LogicsSlot_String(nullptr), "");
  uint8_t two = 2;
  uint8_t one = 1;
  EXPECT_FALSE(LogicsSlot_IsTrue(&two));
  EXPECT_EQ(LogicsSlot_Bool(&two), 2);
  EXPECT_TRUE(LogicsSlot_IsTrue(&one));
  double param = 5;
  // An unconnected slot leaves the parameter at 5 and reports false, so a configured default
  // survives; a connected one overwrites it with 8.
  EXPECT_FALSE(LogicsSlot_TakeDec(nullptr, &param));
  EXPECT_EQ(param, 5);
  double value = 8;
  EXPECT_TRUE(LogicsSlot_TakeDec(&value, &param));
  EXPECT_EQ(param, 8);
  wString s{};
  EXPECT_STREQ(LogicsSlot_String(&s), "");  // a text not set up reads empty
}

// --- storage --------------------------------------------------------------------

TEST_F(BlockFixture, StorageStartsEmptyAndLogsMissingValues) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  CaptureStdout cap;
  double d = 3;
  LogicsBlock_GetStorage_WLDEC(block, "value", &d);
  EXPECT_EQ(d, 3);
  // The logged number tells two cases apart: -1 when the block has no storage at all, -2 further
  // down when storage exists but lacks the key. In both the caller's value stays as it was.
  EXPECT_NE(cap.Take().find("LogicsBlock_GetStorageValue: -1"), std::string::npos);

  // The first accepted set creates the storage. A last argument of 0 marks it dirty without asking
  // for an immediate write.
  LogicsBlock_SetStorageValue(block, "value", json_real(4.5), 0);
  EXPECT_EQ(block->storageDirty, 1);
  EXPECT_EQ(block->storageWriteNow, 0);
  LogicsBlock_GetStorage_WLDEC(block, "value", &d);
  EXPECT_EQ(d, 4.5);
  CaptureStdout cap2;
  LogicsBlock_GetStorage_WLDEC(block, "other", &d);
  EXPECT_NE(cap2.Take().find("LogicsBlock_GetStorageValue: -2"), std::string::npos);
  EXPECT_EQ(d, 4.5);
  LogicsBlock_Dispose(block);
}

TEST_F(BlockFixture, StorageReadsTheFileByUuid) {
  // Written before the build, under the path made from the block's uuid. "value" is a number held
  // as text on purpose: the decimal reader must convert it as it does for parameters.
  ASSERT_TRUE(WriteFileText(std::string("Logics/storage/") + k_BlockUuid + ".json",
                            R"({"value": "12.5", "flag": true, "bad": "x"})"));
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  double d = 0;
  LogicsBlock_GetStorage_WLDEC(block, "value", &d);
  EXPECT_EQ(d, 12.5);
  LogicsBlock_GetStorage_WLDEC(block, "bad", &d);  // not a number: untouched
  EXPECT_EQ(d, 12.5);
  uint8_t f = 0;
  LogicsBlock_GetStorage_BOOL(block, "flag", &f);
  EXPECT_EQ(f, 1);
  LogicsBlock_Dispose(block);
}

// Whether to write at once follows the latest accepted set, so 1 and then 0 ends at 0, while the
// dirty mark stays up through both.
TEST_F(BlockFixture, StorageFlagsFollowTheLastSet) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  LogicsBlock_SetStorageValue(block, "a", json_integer(1), 1);
  EXPECT_EQ(block->storageWriteNow, 1);
  LogicsBlock_SetStorageValue(block, "a", json_integer(2), 0);  // replaces the immediate request
  EXPECT_EQ(block->storageWriteNow, 0);
  EXPECT_EQ(block->storageDirty, 1);
  // Cleared by hand so that the two refused sets below, which both ask for an immediate write,
  // would show if they raised either flag.
  block->storageDirty = 0;
  LogicsBlock_SetStorageValue(block, "\xff\xfe", json_integer(3), 1);  // not UTF-8
  LogicsBlock_SetStorageValue(block, "b", nullptr, 1);                 // no value
  EXPECT_EQ(block->storageDirty, 0);
  EXPECT_EQ(block->storageWriteNow, 0);
  // Only "a" is there: its second set replaced the value, and neither refused set added a key.
  EXPECT_EQ(json_object_size(block->storage), 1u);
  LogicsBlock_Dispose(block);
}

// A refused key changes nothing: no storage object appears where there was
// none, and a file that does not hold an object stays as it was loaded.
TEST_F(BlockFixture, RefusedStorageKeyLeavesTheStorageAsItWas) {
  LogicsBlock* block = nullptr;
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the key is invalid.
  // Storage must stay null rather than become an empty object, otherwise the read below would log
  // -2 instead of -1.
  LogicsBlock_SetStorageValue(block, "\xc3", json_integer(1), 1);
  EXPECT_EQ(block->storage, nullptr);
  EXPECT_EQ(block->storageDirty, 0);
  CaptureStdout cap;
  double d = 3;
  LogicsBlock_GetStorage_WLDEC(block, "value", &d);
  EXPECT_NE(cap.Take().find("LogicsBlock_GetStorageValue: -1"), std::string::npos) << "still no storage";
  LogicsBlock_Dispose(block);

  // Valid JSON but not an object, so it can hold no keys. The block is built anew so that it picks
  // up this file.
  ASSERT_TRUE(WriteFileText(std::string("Logics/storage/") + k_BlockUuid + ".json", "[1, 2]"));
  ASSERT_EQ(Build(ProbeBlock(""), &block), LogicsBlock_Init_OK);
  LogicsBlock_SetStorageValue(block, "\xc3", json_integer(1), 1);
  // The loaded array is given up only once a key has been accepted, so the key has to be checked
  // before the storage is replaced.
  EXPECT_TRUE(json_is_array(block->storage));
  LogicsBlock_SetStorageValue(block, "value", json_integer(2), 0);  // a good key starts afresh
  EXPECT_TRUE(json_is_object(block->storage));
  EXPECT_EQ(JSON_getInt(block->storage, "value", 0), 2);
  EXPECT_EQ(block->storageDirty, 1);
  LogicsBlock_Dispose(block);
}

}  // namespace
