/*
 * Exercises a growable text record from C++: how its buffer grows, what setting, appending and
 * formatting do to the text, JSON escaping, saving and loading files, and two small character
 * functions. Tables of cases drive the growth and escaping tests, which look at the record's
 * fields as well as its text. Escaping is also judged from outside: Escaped and Quoted turn a
 * sample into a JSON document that Jansson and Python must read back as the original bytes. The
 * file tests share a fixture with its own folder and one initialized record. A zeroed record may
 * be used without initializing, but it has to be disposed afterwards.
 */
#include "core/foundation/wString.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// Builds the string from pointer and length instead of stopping at a terminator, so a text with a
// NUL inside is compared in full.
std::string Text(const wString& s) { return std::string(s.text, s.length); }

// --- growth -----------------------------------------------------------------

struct GrowthCase {
  // Becomes the suffix of the generated test name, which GoogleTest requires to be unique and made
  // of plain letters and digits.
  const char* name;
  uint32_t capacity;    // also the step
  const char* initial;  // appended first
  uint32_t append;      // bytes appended next
  uint32_t expected_capacity;
};

// By the arithmetic in the row notes, the buffer grows when the room left is smaller than the
// bytes to append plus two, and then by step * (append / step + 1). In BelowStepGrowsOneStep the
// first 7 bytes already need 9, so 8 becomes 16; the next 3 bytes need 5 and find 16 - 7 = 9, so
// nothing grows again.
const GrowthCase k_GrowthCases[] = {
    {"FitsWithTwoSpare", 4, "", 1, 4},
    {"NeedsTwoSpareBytes", 4, "ab", 1, 8},  // room 2 < 1 + 2
    {"BelowStepGrowsOneStep", 8, "abcdefg", 3, 16},
    {"LargeAppendGrowsWholeSteps", 4, "", 10, 16},  // 4 * (10 / 4 + 1)
    {"ExactMultipleOfStep", 4, "", 8, 16},          // 4 * (8 / 4 + 1)
    {"CapacityZeroTakesStepOne", 0, "", 5, 7},      // room for 5 and two spare
};

// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails;
// without it the struct would be shown as raw bytes.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class wStringGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(wStringGrowth, ExtendsByTheStepRule) {
  const GrowthCase& c = GetParam();
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, c.capacity), wString_OK);
  // A count of 0 stands for the whole C string, so an empty initial text adds nothing here.
  wString_Append(&s, c.initial, 0);
  std::string extra(c.append, 'x');
  wString_Append(&s, extra.c_str(), c.append);
  EXPECT_EQ(s.capacity, c.expected_capacity);
  EXPECT_EQ(Text(s), std::string(c.initial) + extra);
  // Growth may move the buffer, so text and cursor must follow data to its new address; one left
  // behind would point into released memory.
  EXPECT_EQ(s.size, s.length);
  EXPECT_EQ(s.text, s.data);
  EXPECT_EQ(s.cursor, s.data);
  EXPECT_EQ(s.data[s.length], '\0');
  wString_Dispose(&s);
}

// The lambda names the cases, so a failure ends in a word such as NeedsTwoSpareBytes and not in an
// index.
INSTANTIATE_TEST_SUITE_P(Cases, wStringGrowth, testing::ValuesIn(k_GrowthCases),
                         [](const testing::TestParamInfo<GrowthCase>& i) { return std::string(i.param.name); });

TEST(wString, InitializeGivesZeroedBufferAndStep) {
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 16), wString_OK);
  EXPECT_EQ(s.capacity, 16u);
  EXPECT_EQ(s.step, 16u);
  EXPECT_EQ(s.length, 0u);
  // The loop includes index 16 on purpose: the buffer has one byte more than its capacity, kept
  // for the terminator.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(s.data[i], '\0');
  wString_Dispose(&s);
  // Dispose clears the pointers and the capacity as well as giving up the buffer, which leaves no
  // stale address in the record.
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.text, nullptr);
  EXPECT_EQ(s.capacity, 0u);
}

// A record that was never initialized, or was disposed, has no buffer and a
// zero step: every operation must grow it without dividing by zero or
// writing through the null pointer.
TEST(wString, RecordWithoutBufferGrowsOnUse) {
  wString s{};
  wString_Append(&s, "hello", 0);
  EXPECT_EQ(Text(s), "hello");
  EXPECT_EQ(wString_sprintf(&s, " %d", 42), wString_OK);
  EXPECT_EQ(Text(s), "hello 42");
  wString_Dispose(&s);

  // The formatted text is empty, yet the record must end up with a buffer: callers read t.text as
  // a C string, so it may not stay null.
  wString t{};
  EXPECT_EQ(wString_sprintf(&t, "%s", ""), wString_OK);
  EXPECT_STREQ(t.text, "");
  wString_Dispose(&t);

  wString u{};
  wString_Set(&u, "a/b");
  wString_ToJSONSafe(&u);
  EXPECT_EQ(Text(u), "a\\/b");
  wString_Dispose(&u);

  wString v{};
  wString_ToJSONSafe(&v);  // nothing to escape, nothing allocated
  EXPECT_EQ(v.data, nullptr);
  // A request for zero more bytes still allocates, because two spare bytes are added to what is
  // asked; hence a capacity of at least 2.
  EXPECT_EQ(wString_ExtendBuffer(&v, 0), wString_OK);
  EXPECT_GE(v.capacity, 2u);
  wString_Dispose(&v);
}

TEST(wString, SprintfAppendsAndGrowsOnce) {
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 8), wString_OK);
  ASSERT_EQ(wString_sprintf(&s, "%s=%d", "a", 1), wString_OK);
  std::string big(5000, 'z');
  // This call adds 5003 bytes to the 3 bytes of "a=1" in a record that began with capacity 8. It
  // has to enlarge the buffer and carry the earlier text over, giving 5006 bytes.
  ASSERT_EQ(wString_sprintf(&s, ";%s;%u", big.c_str(), 7u), wString_OK);
  EXPECT_EQ(Text(s), "a=1;" + big + ";7");
  EXPECT_EQ(strlen(s.text), s.length) << "the text must be NUL-terminated right after the last byte";
  wString_Dispose(&s);
}

// Relies on the process still being in the "C" locale it starts with; after a switch to a UTF-8
// locale the character would convert and the call would succeed.
TEST(wString, SprintfFormattingFailureKeepsText) {
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 64), wString_OK);
  wString_Set(&s, "keep");
  // A wide character that the "C" locale cannot convert makes vsnprintf fail.
  const wchar_t wide[] = {0x20AC, 0};
  EXPECT_EQ(wString_sprintf(&s, "%ls", wide), wString_FormatFailed);
  // Formatting may have written bytes behind the old text before it failed, so the terminator and
  // the length are both checked.
  EXPECT_STREQ(s.text, "keep");
  EXPECT_EQ(s.length, 4u);
  wString_Dispose(&s);
}

TEST(wString, SetAndAppendRules) {
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 4), wString_OK);
  // A longer text goes in first, so that remains of it would show up behind the shorter one that
  // replaces it.
  wString_Set(&s, "first text");
  wString_Set(&s, "ab");
  EXPECT_EQ(Text(s), "ab");
  for (uint32_t i = s.length; i <= s.capacity; ++i) EXPECT_EQ(s.data[i], '\0') << "Set zeroes the whole buffer";
  wString_Set(&s, nullptr);  // nothing changes
  EXPECT_EQ(Text(s), "ab");
  // A null source is ignored even with a count of 3; the text checked below holds only the bytes
  // of the next append.
  wString_Append(&s, nullptr, 3);
  wString_Append(&s, "xyz", 2);  // n bytes only
  EXPECT_EQ(Text(s), "abxy");
  // Appending the record's own text while the buffer moves.
  wString_Append(&s, s.text, s.length);
  EXPECT_EQ(Text(s), "abxyabxy");
  // The source lies inside the buffer that Set zeroes, so its bytes have to be saved before the
  // clearing. From offset 4 of "abxyabxy" that leaves "abxy".
  wString_Set(&s, s.text + 4);
  EXPECT_EQ(Text(s), "abxy");
  wString_Dispose(&s);
}

// --- JSON escaping -------------------------------------------------------------

struct EscapeCase {
  const char* name;
  // A std::string instead of a C string, so that a row can hold a NUL byte and still pass on its
  // true length.
  std::string input;
  std::string expected;
};

// The slash is escaped although JSON does not demand it. Controls with a short form use it, the
// others become a backslash, u and four lower-case hex digits, as 0x1f becomes 001f. DEL and the
// UTF-8 bytes stay as they are.
const EscapeCase k_EscapeCases[] = {
    {"SlashAndQuote", "a/b\"c", "a\\/b\\\"c"},
    {"Backslash", "back\\slash", "back\\\\slash"},
    {"NamedControls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    {"OtherControlsAsUnicode", "\x01\x1f\x0b", "\\u0001\\u001f\\u000b"},
    {"EmbeddedNul", std::string("a\0b", 3), "a\\u0000b"},
    {"DeleteAndUtf8Unchanged", "\x7f\xc3\xa5", "\x7f\xc3\xa5"},
    {"Plain", "plain text 123", "plain text 123"},
    {"Empty", "", ""},
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class wStringJSONSafe : public testing::TestWithParam<EscapeCase> {};

// Capacity 4 is deliberately small. Escaping can lengthen the text, as the five bytes of
// NamedControls become ten, so the escaping has to find room by itself and still put a terminator
// after the last byte.
TEST_P(wStringJSONSafe, Escapes) {
  const EscapeCase& c = GetParam();
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 4), wString_OK);
  // For the Empty row the count is 0, which means "up to the terminator"; data() points straight
  // at one, so nothing is added.
  wString_Append(&s, c.input.data(), static_cast<uint32_t>(c.input.size()));
  wString_ToJSONSafe(&s);
  EXPECT_EQ(Text(s), c.expected);
  EXPECT_EQ(s.data[s.length], '\0');
  wString_Dispose(&s);
}

INSTANTIATE_TEST_SUITE_P(Cases, wStringJSONSafe, testing::ValuesIn(k_EscapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& i) { return std::string(i.param.name); });

// Works on a zeroed record that gets its buffer on the first append. The result is copied out
// before Dispose, because the text lives in that buffer.
std::string Escaped(const std::string& original) {
  wString s{};
  wString_Append(&s, original.data(), static_cast<uint32_t>(original.size()));
  wString_ToJSONSafe(&s);
  std::string out = Text(s);
  wString_Dispose(&s);
  return out;
}

// Text in double quotes, built by appending: GCC 12 at -O3 takes "literal" +
// std::string&& for an overlapping copy.
std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// Every single byte 0x01..0x7F and a mixed text, escaped and quoted.
std::vector<std::string> JsonSafeSamples() {
  std::vector<std::string> samples;
  // Byte 0 is left out because Jansson refuses an escaped NUL unless told otherwise. The loop ends
  // at 0x7F because a single higher byte is not valid UTF-8, which both parsers need.
  for (int b = 1; b <= 0x7F; ++b) samples.emplace_back(1, static_cast<char>(b));
  samples.emplace_back(
      "Tab\there \"quoted\" a/b back\\slash \x01\x02\x1e\x1f\x7f bell\a end\r\n \xc3\xa5\xc3\xa4\xc3\xb6");
  return samples;
}

TEST(wStringJSONSafeParsers, JanssonReadsBackEveryByte) {
  for (const std::string& original : JsonSafeSamples()) {
    std::string doc = Quoted(Escaped(original));
    json_error_t error;
    // JSON_DECODE_ANY allows a bare string as the whole document; by default Jansson accepts just
    // an array or an object at the top.
    json_t* value = json_loads(doc.c_str(), JSON_DECODE_ANY, &error);
    ASSERT_NE(value, nullptr) << "jansson rejects " << doc << ": " << error.text;
    ASSERT_TRUE(json_is_string(value));
    EXPECT_EQ(std::string(json_string_value(value), json_string_length(value)), original) << doc;
    json_decref(value);
  }
}

TEST(wStringJSONSafeParsers, PythonReadsBackEveryByte) {
  // One line per sample: the original as hex, a tab, the escaped JSON string.
  TempDir dir;
  std::string lines;
  for (const std::string& original : JsonSafeSamples()) {
    // unsigned char keeps bytes from 0x80 up positive; a sign-extended value would print as more
    // than two hex digits.
    for (unsigned char c : original) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      lines += hex;
    }
    // Tabs and newlines inside a sample are escaped by now, so one raw tab can part the two fields
    // and one raw newline can end the line.
    lines += "\t\"" + Escaped(original) + "\"\n";
  }
  ASSERT_TRUE(WriteFileText(dir / "samples.txt", lines));
  // The script reads bytes and splits at newlines itself, dropping the empty piece after the last
  // one. Rejected and differing samples are printed and counted, so the test output names the text
  // that broke.
  const std::string script =
      "import json, sys\n"
      "bad = 0\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "    hexed, doc = line.split('\\t', 1)\n"
      "    try:\n"
      "        got = json.loads(doc).encode('utf-8')\n"
      "    except ValueError as e:\n"
      "        print('rejects', repr(doc), e); bad += 1; continue\n"
      "    if got != bytes.fromhex(hexed):\n"
      "        print('differs', repr(doc), got); bad += 1\n"
      "print('checked', bad)\n"
      "sys.exit(1 if bad else 0)\n";
  ASSERT_TRUE(WriteFileText(dir / "check.py", script));
  std::string output;
  EXPECT_EQ(RunCommand("/usr/bin/python3 " + (dir / "check.py") + " " + (dir / "samples.txt"), &output), 0) << output;
  // Also proves that the script got to its final print and was not cut short.
  EXPECT_EQ(output, "checked 0\n");
}

// --- files -------------------------------------------------------------------------

class wStringFile : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so neither the folder nor the record carries
  // anything over from the test before.
  TempDir dir_;
  wString s_{};
  void SetUp() override { ASSERT_EQ(wString_Initialize(&s_, 16), wString_OK); }
  void TearDown() override { wString_Dispose(&s_); }
  // Files in the folder other than the given one (a left-over temporary file).
  int OtherFiles(const std::string& keep) {
    // ls -A lists hidden names too, so a temporary file that starts with a dot is counted; grep
    // leaves out the line that matches keep as a whole.
    std::string out;
    RunCommand("ls -A " + dir_.path() + " | grep -vx '" + keep + "' | wc -l", &out);
    return atoi(out.c_str());
  }
};

TEST_F(wStringFile, ReplaceWritesWholeFileThroughRename) {
  std::string path = dir_ / "a.json";
  // The old content is longer than the new one, so writing over it in place without cutting would
  // leave a tail behind.
  ASSERT_TRUE(WriteFileText(path, "old content that is longer"));
  // 0640 is not what the common umask 022 gives a new file, which would be 0644, so finding it
  // afterwards shows that the bits were carried over.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  wString_Set(&s_, "new");
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 2, "w+b"), wString_Save_OK);
  EXPECT_EQ(ReadFileText(path), "new");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a replacement is a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "the replaced file keeps its permission bits";
  EXPECT_EQ(OtherFiles("a.json"), 0);
}

TEST_F(wStringFile, AppendAppends) {
  std::string path = dir_ / "log.txt";
  wString_Set(&s_, "one\n");
  // The file does not exist yet, so appending has to create it. The second text goes through the
  // shorter call, which takes neither a limit nor a mode.
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 4, "a+b"), wString_Save_OK);
  wString_Set(&s_, "two\n");
  EXPECT_EQ(wString_AppendToFile(&s_, path.c_str()), wString_Save_OK);
  EXPECT_EQ(ReadFileText(path), "one\ntwo\n");
}

TEST_F(wStringFile, SavingEmptyTextCreatesOrTruncates) {
  std::string path = dir_ / "empty.txt";
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 2, "w+b"), wString_Save_OK);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  ASSERT_TRUE(WriteFileText(path, "something"));
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 2, "w+b"), wString_Save_OK);
  EXPECT_EQ(ReadFileText(path), "");
  wString none{};
  EXPECT_EQ(wString_Internal_SaveToFile(&none, path.c_str(), 2, "w+b"), wString_Save_OK)
      << "a record without a buffer saves nothing";
}

TEST_F(wStringFile, TimeOutLeavesOldFile) {
  VirtualClock clock;
  std::string path = dir_ / "state.json";
  ASSERT_TRUE(WriteFileText(path, "old"));
  wString_Set(&s_, "new text");
  // A limit of 0 leaves no time to write. Replacing and appending must both give up with the old
  // content untouched.
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 0, "w+b"), wString_Save_TimedOut);
  EXPECT_EQ(ReadFileText(path), "old");
  EXPECT_EQ(OtherFiles("state.json"), 0) << "the temporary file is removed";
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, path.c_str(), 0, "a+b"), wString_Save_TimedOut);
  EXPECT_EQ(ReadFileText(path), "old");
}

TEST_F(wStringFile, UnopenableTargets) {
  wString_Set(&s_, "x");
  // The parent folder does not exist and saving does not create it, so both modes fail at opening.
  std::string in_missing = dir_ / "missing/a.txt";
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, in_missing.c_str(), 2, "w+b"), wString_Save_CannotOpen);
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, in_missing.c_str(), 2, "a+b"), wString_Save_CannotOpen);
  EXPECT_EQ(wString_Internal_SaveToFile(&s_, dir_.path().c_str(), 2, "a+b"), wString_Save_CannotOpen) << "a folder";
}

TEST_F(wStringFile, ReadLoadsWholeFile) {
  // The explicit length 13 keeps the embedded NUL, where a plain literal would stop after
  // "binary". With 3000 more bytes the content far exceeds the fixture's capacity of 16, so
  // reading has to enlarge the buffer.
  std::string content("binary\0data\r\n", 13);
  content += std::string(3000, 'q');
  std::string path = dir_ / "in.bin";
  ASSERT_TRUE(WriteFileText(path, content));
  EXPECT_EQ(wString_ReadFromFile(&s_, path.c_str(), 2), wString_Read_OK);
  EXPECT_EQ(Text(s_), content);
  EXPECT_EQ(s_.data[s_.length], '\0');
  EXPECT_GE(s_.capacity, s_.length);

  wString none{};
  EXPECT_EQ(wString_ReadFromFile(&none, path.c_str(), 2), wString_Read_OK) << "a record without a buffer gets one";
  EXPECT_EQ(Text(none), content);
  wString_Dispose(&none);
}

TEST_F(wStringFile, ReadFailures) {
  std::string empty = dir_ / "empty";
  ASSERT_TRUE(WriteFileText(empty, ""));
  // An empty file has a code of its own, which lets a caller tell it from a file that could not be
  // opened.
  EXPECT_EQ(wString_ReadFromFile(&s_, empty.c_str(), 2), wString_Read_Empty);
  EXPECT_EQ(s_.length, 0u);
  EXPECT_STREQ(s_.text, "");

  std::string missing = dir_ / "missing.json";
  EXPECT_EQ(wString_ReadFromFile(&s_, missing.c_str(), 2), wString_Read_CannotOpen);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "reading never creates the file";

  VirtualClock clock;
  std::string full = dir_ / "full";
  ASSERT_TRUE(WriteFileText(full, "content"));
  EXPECT_EQ(wString_ReadFromFile(&s_, full.c_str(), 0), wString_Read_TimedOut);
  EXPECT_EQ(s_.length, 0u) << "a failed read leaves the text as it was";
}

// A read-only file must be readable: the file is opened for reading only.
TEST_F(wStringFile, ReadsFileWithoutWritePermission) {
  std::string path = dir_ / "ro.json";
  ASSERT_TRUE(WriteFileText(path, "{\"a\":1}"));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // For an ordinary user mode 0444 is enforced, so opening the file for writing as well would fail
  // right here.
  if (geteuid() != 0) {
    EXPECT_EQ(wString_ReadFromFile(&s_, path.c_str(), 2), wString_Read_OK);
    EXPECT_EQ(Text(s_), "{\"a\":1}");
    return;
  }
  // Root may write anything: read as an unprivileged user in a child process,
  // from a folder under /tmp that this user can reach whatever TMPDIR is.
  char folder[] = "/tmp/dorv-ro-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string shared = std::string(folder) + "/ro.json";
  // mkdtemp creates the folder with mode 0700, which the unprivileged child could not enter.
  ASSERT_EQ(chmod(folder, 0755), 0);
  ASSERT_TRUE(WriteFileText(shared, "{\"a\":1}"));
  ASSERT_EQ(chmod(shared.c_str(), 0444), 0);
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // it could write a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once the user id is given up, the process no longer has the
    // right to change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    wString t{};
    int r = wString_ReadFromFile(&t, shared.c_str(), 2);
    // _exit ends the child without running the test program's exit handlers; the status is its
    // whole report. The JSON text is 7 bytes long.
    _exit(r == 0 && t.length == 7 ? 0 : 1);
  }
  // WIFEXITED rejects -1, so a waitpid that fails is not mistaken for a child that ended with 0.
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  // Cleans up before the assertions, because a failing ASSERT leaves the test at once.
  unlink(shared.c_str());
  rmdir(folder);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become an unprivileged user; 1: the read failed";
}

// --- small text functions --------------------------------------------------------

TEST(wStringText, StrdupCopies) {
  const char* original = "copy me";
  char* copy = strdup_(original);
  ASSERT_NE(copy, nullptr);
  // A different address shows a real copy, which the caller owns and releases with free.
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
  free(copy);
  EXPECT_EQ(strdup_(nullptr), nullptr);
}

struct LowerCase {
  std::string input;
  size_t n;
  std::string expected;
};

TEST(wStringText, ToLowerCase) {
  const LowerCase cases[] = {
      {"ABC", 2, "abC"},                            // stops after n
      {"AbZ@[", 10, "abz@["},                       // ends at the NUL; neighbours of the range stay
      {"\x8E\x8F\x99\x9A", 4, "\x84\x86\x94\x9A"},  // code page 437 Ä Å Ö; Ü stays
      {"\xC3\x84", 2, "\xC3\x84"},                  // UTF-8 is not touched
      {"X", 0, "X"},
  };
  for (const LowerCase& c : cases) {
    std::string text = c.input;
    // c.n may exceed the text, as with 5 bytes and n = 10; the NUL that std::string keeps behind
    // its last byte ends the walk.
    String_ToLowerCase(text.data(), c.n);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

}  // namespace
