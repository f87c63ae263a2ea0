/*
 * Tests the log printer, the hex helpers and the base64 encoder, mostly by comparing exact output
 * text. The log tests run under a fixture that fixes the time zone and a virtual clock, so the
 * stamp is known in advance. Printed text is caught by CaptureStdout around the call and compared
 * with a string that includes its line end. Parsing, dumping and encoding use tables of rows, and
 * guard bytes around the results show writes that should not happen.
 */
#include "core/foundation/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// 2024-03-31 01:30:00 UTC, 03:30 in Stockholm: a local stamp would show.
constexpr uint64_t k_LogTimeMS = 1711848600000ULL;
// 21 characters, which count towards the 2047-character limit tested below.
constexpr char k_Stamp[] = "2024-03-31 01:30:00: ";

class LogTest : public testing::Test {
 protected:
  ScopedTimeZone zone_{"Europe/Stockholm"};
  VirtualClock clock_{5000, k_LogTimeMS};
};

struct LineCase {
  const char* name;
  // A function rather than a finished string, so the printing happens inside the test body, after
  // the fixture has set zone and clock, and not while the table is built.
  std::string (*write)();
  std::string expected;  // after the stamp
};

std::string Capture(void (*fn)()) {
  CaptureStdout out;
  fn();
  return out.Take();
}

// The choice rests on the format string. "%s" ends in 's', so a line end is added even though the
// text "ab\r\n" brings its own, while the one-character format "x" gets none.
const LineCase k_LineCases[] = {
    {"FormatWithLineEnd", [] { return Capture([] { wrintf("Scheduler_Initialize: %i\r\n", 0); }); },
     "Scheduler_Initialize: 0\r\n"},
    {"FormatWithoutLineEndGetsOne", [] { return Capture([] { wrintf("CloudClient_NewNetwork: %i", 3); }); },
     "CloudClient_NewNetwork: 3\r\n"},
    {"CarriageReturnOnlyGetsLineEnd", [] { return Capture([] { wrintf("Status\r"); }); }, "Status\r\r\n"},
    {"OneCharacterFormatGetsNone", [] { return Capture([] { wrintf("x"); }); }, "x"},
    {"RuleLooksAtFormatNotText", [] { return Capture([] { wrintf("%s", "ab\r\n"); }); }, "ab\r\n\r\n"},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter interface alone, because TestWithParam would bring in a second testing::Test
// base beside the one from LogTest.
class LogLine : public LogTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LogLine, StampAndLineEnd) { EXPECT_EQ(GetParam().write(), k_Stamp + GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, LogLine, testing::ValuesIn(k_LineCases),
                         [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

TEST_F(LogTest, LongMessageIsCutAt2047Characters) {
  const std::string body(3000, 'm');
  // 2047 - 21 leaves 2026 of the 3000 letters. The added line end comes on top of the limit, so
  // 2049 characters are printed.
  const std::string cut = k_Stamp + body.substr(0, 2047 - strlen(k_Stamp));
  ASSERT_EQ(cut.size(), 2047u);
  {
    CaptureStdout out;
    wrintf("%s", body.c_str());
    EXPECT_EQ(out.Take(), cut + "\r\n");
  }
  {
    // The format's own line end was cut away; the line still ends.
    CaptureStdout out;
    wrintf("%s\r\n", body.c_str());
    EXPECT_EQ(out.Take(), cut + "\r\n");
  }
  {
    // Just fitting: exactly 2047 characters with the line end of the format.
    const std::string fits(2047 - strlen(k_Stamp) - 2, 'f');
    CaptureStdout out;
    wrintf("%s\r\n", fits.c_str());
    EXPECT_EQ(out.Take(), k_Stamp + fits + "\r\n");
  }
}

TEST_F(LogTest, StampFollowsTheClockAndWarnsWhenItGoesBack) {
  // 61000 ms is one minute and one second, hence 01:31:01.
  clock_.Advance(61000);
  {
    CaptureStdout out;
    wrintf("a\r\n");
    EXPECT_EQ(out.Take(), "2024-03-31 01:31:01: a\r\n");
  }
  // An hour before the start time, not before the advanced one. Both warnings end in a bare \r and
  // come ahead of the stamped line.
  clock_.SetRealtime(k_LogTimeMS - 3600000);
  {
    CaptureStdout out;
    wrintf("b\r\n");
    EXPECT_EQ(out.Take(),
              "Warning! SystemTime har been reversed!\r"
              "Warning! SystemTimeMS har been reversed!\r"
              "2024-03-31 00:30:00: b\r\n");
  }
  {
    CaptureStdout out;
    wrintf("c\r\n");
    EXPECT_EQ(out.Take(), "2024-03-31 00:30:00: c\r\n") << "the warning comes once";
  }
}

// --- hex ----------------------------------------------------------------------

struct HexParseCase {
  const char* name;
  const char* text;
  // Counts bytes, not characters: "0a:1B:ff" with max 2 stops after 5 characters.
  int max;
  int result;
  std::vector<uint8_t> bytes;  // stored before the result
  // Characters passed over, also on failure. For "0a:1g" it is 3: the good pair and the colon
  // count, the bad pair does not.
  int consumed;
};

// A bad digit gives -1 but keeps the bytes stored before it, whereas a lone last character is no
// error: "abc" stores 0xAB and leaves 'c' unread.
const HexParseCase k_HexParseCases[] = {
    {"ColonSeparated", "0a:1B:ff", 6, 3, {0x0A, 0x1B, 0xFF}, 8},
    {"StopsAtMax", "0a:1B:ff", 2, 2, {0x0A, 0x1B}, 5},
    {"NoSeparators", "deadBEEF", 8, 4, {0xDE, 0xAD, 0xBE, 0xEF}, 8},
    {"OddCharacterLeftOver", "abc", 4, 1, {0xAB}, 2},
    {"LetterBeyondF", "0a:1g", 6, -1, {0x0A}, 3},
    {"BadFirstPair", "zz", 6, -1, {}, 0},
    {"Empty", "", 6, 0, {}, 0},
    {"OnlySeparators", ":::", 6, 0, {}, 3},
    {"ZeroMax", "0a", 0, 0, {}, 0},
};

void PrintTo(const HexParseCase& c, std::ostream* os) { *os << c.name; }

class HexParse : public testing::TestWithParam<HexParseCase> {};

TEST_P(HexParse, StoresPairs) {
  const HexParseCase& c = GetParam();
  uint8_t out[16];
  memset(out, 0xEE, sizeof out);
  // A value no row expects, so a count that was not written shows up.
  int consumed = -99;
  EXPECT_EQ(hex_parse_string(c.text, out, c.max, &consumed), c.result);
  EXPECT_EQ(consumed, c.consumed);
  EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
  // The longest row stores 4 bytes, so this index stays inside the 16-byte buffer.
  EXPECT_EQ(out[c.bytes.size()], 0xEE) << "nothing stored past the reported bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, HexParse, testing::ValuesIn(k_HexParseCases),
                         [](const testing::TestParamInfo<HexParseCase>& i) { return std::string(i.param.name); });

TEST(Hex, DigitValuesAndTheirNeighbours) {
  const struct {
    // The refused characters include those next to the valid ranges in ASCII, such as '/' before
    // '0' and '`' before 'a', where a range check that is off by one would show.
    char c;
    int value;
  } rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
              {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'+', -1}, {'\0', -1}};
  for (const auto& row : rows) EXPECT_EQ(hex_DigitValue(row.c), row.value) << row.c;
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  char out[9] = "xxxxxxxx";
  // Three bytes give six digits. The two x's left over show that no terminator is written; the
  // string ends at the one from the initializer.
  hex_Write(bytes, 3, out);
  EXPECT_STREQ(out, "000fa5xx") << "2 * n digits, nothing after them";
}

TEST(Hex, ToStringNeeds33Characters) {
  uint8_t zeros[16] = {};
  char buffer[40];
  // 16 bytes need 32 digits and a terminator, so 33 is the smallest size accepted.
  EXPECT_STREQ(hex_toString(zeros, buffer, 33), "00000000000000000000000000000000");
  EXPECT_EQ(hex_toString(zeros, buffer, 32), nullptr);
  EXPECT_EQ(hex_toString(zeros, buffer, 1), nullptr);
  uint8_t bytes[16] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF, 8, 9, 10, 11, 12, 13, 14, 15};
  // With a null buffer the size of 0 is not refused, and the text comes back in storage the caller
  // did not supply.
  const char* shared = hex_toString(bytes, nullptr, 0);
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared, "00017f80abcdefff08090a0b0c0d0e0f");
}

struct DumpCase {
  const char* name;
  int kind;  // 0 hex_printf, 1 hex_printf2, 2 hex_printf_ex
  size_t n;
  std::string expected;
};

// Bytes 0, 1, 2, ... (mod 256) as the dumps print them.
std::string Pairs(size_t n, const char* separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char pair[3];
    // The mask matches the uint8_t cast that fills the test data, so both start again at 00 after
    // 255.
    snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(i & 0xFF));
    if (i > 0) out += separator;
    out += pair;
  }
  return out;
}

// The cut points: the colon dump stops once its text is longer than 4088
// (or 1016) characters, i.e. after 1364 (or 340) pairs, 4091 (1019) characters.
const DumpCase k_DumpCases[] = {
    {"ColonsShort", 0, 3, "00:01:02"},
    {"ColonsEmpty", 0, 0, ""},
    {"ColonsLongestUncut", 0, 1364, Pairs(1364, ":")},
    {"ColonsCut", 0, 2000, Pairs(1364, ":") + "..."},
    {"NamedShort", 1, 3, "Name(3): 00:01:02\r\n"},
    {"NamedCut", 1, 1000, "Name(1000): " + Pairs(340, ":") + "...\r\n"},
    {"PlainShort", 2, 3, "000102"},
    {"Plain508", 2, 508, Pairs(508, "")},
    {"PlainCut", 2, 600, Pairs(508, "") + "..."},
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class HexDump : public testing::TestWithParam<DumpCase> {};

TEST_P(HexDump, PrintsAndCuts) {
  const DumpCase& c = GetParam();
  // For n = 0 the vector's data pointer may be null, so the dump is called with a length of 0 and
  // possibly no buffer.
  std::vector<uint8_t> data(c.n);
  for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(i);
  CaptureStdout out;
  switch (c.kind) {
    case 0: hex_printf(data.data(), data.size()); break;
    case 1: hex_printf2("Name", data.data(), data.size()); break;
    default: hex_printf_ex(data.data(), data.size()); break;
  }
  EXPECT_EQ(out.Take(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexDump, testing::ValuesIn(k_DumpCases),
                         [](const testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.name); });

// --- base64 ---------------------------------------------------------------------

struct Base64Case {
  const char* name;
  // A std::string with its own length, so the ZeroBytes row keeps its four zero bytes instead of
  // ending at the first.
  std::string input;
  std::string expected;
};

// RFC 4648 section 10, then bytes at the end of the alphabet (expected values
// from Python: base64.b64encode(bytes([0xfb, 0xff, 0xbf])) and friends).
const Base64Case k_Base64Cases[] = {
    {"Rfc_Empty", "", ""},
    {"Rfc_f", "f", "Zg=="},
    {"Rfc_fo", "fo", "Zm8="},
    {"Rfc_foo", "foo", "Zm9v"},
    {"Rfc_foob", "foob", "Zm9vYg=="},
    {"Rfc_fooba", "fooba", "Zm9vYmE="},
    {"Rfc_foobar", "foobar", "Zm9vYmFy"},
    {"PlusAndSlash", "\xfb\xff\xbf", "+/+/"},
    {"ZeroBytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64 : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64, Encodes) {
  const Base64Case& c = GetParam();
  char out[64];
  memset(out, 'X', sizeof out);
  auto* data = reinterpret_cast<const uint8_t*>(c.input.data());
  // The result counts the characters without the terminator: "f" gives 4 for "Zg==".
  EXPECT_EQ(base64_encode_s(data, c.input.size(), out, sizeof out), static_cast<int>(c.expected.size()));
  EXPECT_EQ(std::string(out), c.expected);
  // Exactly 4 * ceil(n / 3) + 1 fits; one less is refused and leaves out untouched.
  const size_t need = c.expected.size() + 1;
  EXPECT_EQ(base64_encode_s(data, c.input.size(), out, need), static_cast<int>(c.expected.size()));
  memset(out, 'X', sizeof out);
  // "foo" needs 4 + 1 = 5, so 4 is refused. For empty input the size here is 0, and not even the
  // terminator may be written.
  EXPECT_EQ(base64_encode_s(data, c.input.size(), out, need - 1), -1);
  EXPECT_EQ(out[0], 'X');
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64, testing::ValuesIn(k_Base64Cases),
                         [](const testing::TestParamInfo<Base64Case>& i) { return std::string(i.param.name); });

TEST(Base64Python, AllByteValuesMatchPython) {
  uint8_t data[256];
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(255 - i);
  char out[400];
  // These lengths leave 2, 0 and 1 bytes after the last full group of three, which covers each
  // form of padding. The longest needs 4 * 86 + 1 = 345 characters, within the 400 of out.
  for (size_t n : {size_t{254}, size_t{255}, size_t{256}}) {
    ASSERT_GT(base64_encode_s(data, n, out, sizeof out), 0);
    std::string expected;
    // Python builds the same descending bytes and writes without a newline, so the texts can be
    // compared directly. The test fails where the interpreter is not at this path.
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"import base64,sys; sys.stdout.write(base64.b64encode(bytes(range(255,"
                         "-1,-1))[:" +
                             std::to_string(n) + "]).decode())\"",
                         &expected),
              0);
    EXPECT_EQ(std::string(out), expected) << n;
  }
}

TEST(Base64Refusal, RefusesWhatCannotBeCounted) {
  char out[8];
  uint8_t byte = 0;
  EXPECT_EQ(base64_encode_s(&byte, 1, nullptr, 8), -1);
  EXPECT_EQ(base64_encode_s(nullptr, 1, out, sizeof out), -1);
  // A null input is accepted when its length is 0; one line up, the same pointer with length 1 is
  // refused.
  EXPECT_EQ(base64_encode_s(nullptr, 0, out, sizeof out), 0);
  // A length whose 4 * ceil(n / 3) wraps must not pass the size check.
  EXPECT_EQ(base64_encode_s(&byte, SIZE_MAX - 1, out, sizeof out), -1);
  // Here 4 * ceil(n / 3) is about 8/9 of SIZE_MAX, so it neither wraps nor exceeds the given size,
  // but an int result could not hold it. The refusal must come before reading, as just one byte
  // exists.
  EXPECT_EQ(base64_encode_s(&byte, SIZE_MAX / 3 * 2, out, SIZE_MAX), -1);
}

}  // namespace
