/*
 * Checks the Jansson helpers: lookup by a path of "/"-separated keys, readers that fall back to a
 * default, readers that return a code, and loading and dumping of files. The reader tests share
 * one document, parsed for each test, and compare results with nodes fetched through Jansson's own
 * calls. The file tests work in a temporary folder and capture stdout, because a load prints
 * there. The last test swaps Jansson's process-wide allocation functions and restores them once
 * everything made with them is freed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/JSON.h"
#include "tests/core/foundation/ReaderRows.h"
#include "tests/support/TestSupport.h"

namespace {

JanssonPtr Load(const char* text) {
  json_error_t error;
  JanssonPtr doc(json_loads(text, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error));
  EXPECT_NE(doc, nullptr) << error.text;
  return doc;
}

// One document for every reader table; "1\u00002" holds an embedded NUL.
constexpr const char* k_Doc = R"({
  "app": {"enabled": true, "name": "ZED01", "list": [1, 2], "deep": {"x": 7}},
  "arr": [{"a": 1}],
  "": "empty key",
  "i": 42, "neg": -5, "big": 4294967297, "zero": 0,
  "r": 3.9, "nr": -3.9, "hr": 1e12, "half": 0.5,
  "s": "17", "sx": "12abc", "sd": "2.5", "sempty": "", "snul": "1\u00002", "sabc": "abc",
  "t": true, "f": false, "n": null, "o": {}
})";

class JanssonReaders : public ::testing::Test {
 protected:
  JanssonPtr doc_ = Load(k_Doc);
  // Looks up one key directly below the root, with no path handling, which makes it an independent
  // source for expected nodes. The reference is borrowed from doc_ and must not be released.
  const json_t* Member(const char* name) const { return json_object_get(doc_.get(), name); }
};

// --- JSON_getObject ----------------------------------------------------------

TEST_F(JanssonReaders, GetObjectPaths) {
  // The expected nodes are fetched one level at a time with Jansson's own lookup, so the path code
  // is not checked against itself.
  const json_t* app = Member("app");
  const json_t* enabled = json_object_get(app, "enabled");
  const json_t* x = json_object_get(json_object_get(app, "deep"), "x");
  struct Row {
    const char* path;
    const json_t* expected;
  } rows[] = {
      {"app", app},
      {"/app", app},
      {"app/enabled", enabled},
      {"/app/enabled", enabled},
      {"app//enabled", enabled},  // one "/" skipped at the start of each component
      {"app/deep/x", x},
      {"app///enabled", nullptr},  // an empty component
      {"app/", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"missing", nullptr},
      {"missing/x", nullptr},
      {"arr/a", nullptr},       // through an array
      {"app/list/0", nullptr},  // arrays are not indexed
      {"app/name/x", nullptr},  // through a string
      {"i/x", nullptr},
  };
  // Pointers are compared, not contents: the lookup has to return the document's own node. For
  // "app//enabled" the first "/" ends "app" and the second is skipped; a third one leaves an empty
  // component, which matches nothing.
  for (const Row& row : rows) EXPECT_EQ(JSON_getObject(doc_.get(), row.path), row.expected) << row.path;
  EXPECT_EQ(JSON_getObject(nullptr, "app"), nullptr);
  EXPECT_EQ(JSON_getObject(doc_.get(), nullptr), nullptr);
  EXPECT_EQ(JSON_getObject(enabled, "x"), nullptr);  // start value not an object
}

// The limit applies to each component and not to the whole path: two keys of 1023 characters
// joined by "/" make a path of 2047 characters that is still found.
TEST(JanssonPaths, ComponentOf1023IsFoundAnd1024IsRefused) {
  const std::string k1023(1023, 'k'), k1024(1024, 'k');
  JanssonPtr doc(json_object());
  json_t* inner = json_object();
  json_object_set_new(inner, k1023.c_str(), json_integer(1));
  // Keys of 1024 characters really exist at both levels, so a null result below comes from the
  // length limit and not from a missing key.
  json_object_set_new(inner, k1024.c_str(), json_integer(2));
  // json_object_set_new takes over the reference it is given. A copy is stored first and inner
  // itself goes in with the next call, so the document ends up owning both and nothing is released
  // by hand.
  json_object_set_new(doc.get(), k1023.c_str(), json_deep_copy(inner));
  json_object_set_new(doc.get(), k1024.c_str(), inner);

  EXPECT_EQ(JSON_getInt(doc.get(), (k1023 + "/" + k1023).c_str(), -1), 1);
  // The leading "/" is not counted toward the 1023 characters of the first component.
  EXPECT_EQ(JSON_getInt(doc.get(), ("/" + k1023 + "/" + k1023).c_str(), -1), 1);
  EXPECT_EQ(JSON_getObject(doc.get(), (k1024 + "/" + k1023).c_str()), nullptr);  // first component too long
  EXPECT_EQ(JSON_getObject(doc.get(), (k1023 + "/" + k1024).c_str()), nullptr);  // last component too long
  EXPECT_EQ(JSON_getObject(doc.get(), k1024.c_str()), nullptr);
  EXPECT_NE(JSON_getObject(doc.get(), k1023.c_str()), nullptr);
}

// --- readers with defaults ---------------------------------------------------

TEST_F(JanssonReaders, GetString) {
  EXPECT_STREQ(JSON_getString(doc_.get(), "app/name", "def"), "ZED01");
  EXPECT_STREQ(JSON_getString(doc_.get(), "s", "def"), "17");
  EXPECT_STREQ(JSON_getString(doc_.get(), "i", "def"), "def");      // not a string
  EXPECT_STREQ(JSON_getString(doc_.get(), "arr/a", "def"), "def");  // path through an array
  EXPECT_STREQ(JSON_getString(doc_.get(), "missing", "def"), "def");
  // The default is handed back as it is, null included, so a caller passing null has to check the
  // result.
  EXPECT_EQ(JSON_getString(doc_.get(), "missing", nullptr), nullptr);
  // The same address as Jansson's own string shows that the text is borrowed; it lives only as
  // long as the document.
  EXPECT_EQ(JSON_getString(doc_.get(), "app/name", nullptr), json_string_value(json_object_get(Member("app"), "name")));
}

TEST_F(JanssonReaders, GetInt) {
  struct Row {
    const char* path;
    int32_t expected;
  } rows[] = {
      {"i", 42},         {"neg", -5},   {"big", 1},  // low 32 bits of 2^32 + 1
      {"r", 3},          {"nr", -3},                 // truncated toward zero
      {"hr", INT32_MAX},                             // saturated
      {"s", 17},         {"sx", 12},                 // strtol, trailing characters ignored
      {"sabc", 0},       {"sempty", 0}, {"t", -99},       {"n", -99},
      {"o", -99},        {"arr", -99},  {"missing", -99}, {"app/deep/x", 7},
  };
  // The default -99 appears nowhere in the document, which separates "default used" from
  // "converted to 0". Strings are always converted here, so "abc" gives 0, while true, null,
  // objects and arrays give the default.
  for (const Row& row : rows) EXPECT_EQ(JSON_getInt(doc_.get(), row.path, -99), row.expected) << row.path;
  EXPECT_EQ(JSON_getInt(nullptr, "i", -99), -99);
}

// Follows the same split as the integer reader: text is converted as far as it goes, so "12abc"
// gives 12 and "abc" gives 0, and only a missing or unsuitable value gives the default.
TEST_F(JanssonReaders, GetDouble) {
  struct Row {
    const char* path;
    double expected;
  } rows[] = {
      {"r", 3.9},       {"nr", -3.9}, {"i", 42.0}, {"big", 4294967297.0},
      {"sd", 2.5},      {"sx", 12},  // strtod, trailing characters ignored
      {"sabc", 0},      {"t", -99},   {"n", -99},  {"o", -99},
      {"missing", -99},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(JSON_getDouble(doc_.get(), row.path, -99), row.expected) << row.path;
}

// --- readers with result codes -----------------------------------------------

// A reader call: which value is passed as the object (the document, a member
// of it, or none) and which name.
enum class Obj { Doc, Array, None, IntMember, RealMember, StringMember };

struct Call {
  Obj object;
  // Null is passed on as it is, and the readers differ on it: the double, bool and string readers
  // then read the object value itself, while the integer reader reports no member.
  const char* name;
};

// Extends the reader fixture, so the same document is used, with a way to pass one of its members
// or nothing as the object.
class JanssonCodes : public JanssonReaders {
 protected:
  const json_t* Object(Obj which) const {
    switch (which) {
      case Obj::Doc: return doc_.get();
      case Obj::Array: return Member("arr");
      case Obj::None: return nullptr;
      // This and the next two are plain values, not objects; they serve the rows with a null name,
      // where the value itself is read.
      case Obj::IntMember: return Member("i");
      case Obj::RealMember: return Member("r");
      case Obj::StringMember: return Member("sd");
    }
    // Reached only for a value outside the enumerators, which all return above.
    return nullptr;
  }

  template <typename T>
  using Row = ReaderRow<Call, T>;

  // Runs the rows through one of the jansson_extend_ readers.
  template <typename T, size_t N>
  void ExpectCodes(int (*reader)(const json_t*, const char*, T*), const Row<T> (&rows)[N]) const {
    // The object is resolved for each row at call time, since the tables hold only an enumerator
    // and not a pointer into the document.
    ExpectReaderRows(rows, [&](const Call& call, T* out) { return reader(Object(call.object), call.name, out); });
  }
};

// Stricter than JSON_getInt: the text "17" is a wrong type here instead of being converted. An
// array or null in the object's place gives the same code as a missing member, so callers cannot
// tell these apart.
TEST_F(JanssonCodes, IntValueByName) {
  const Row<int32_t> rows[] = {
      {{Obj::Doc, "i"}, JSON_Read_OK, 42},
      {{Obj::Doc, "big"}, JSON_Read_OK, 1},
      {{Obj::Doc, "r"}, JSON_Read_OK, 3},
      {{Obj::Doc, "nr"}, JSON_Read_OK, -3},
      {{Obj::Doc, "hr"}, JSON_Read_OK, INT32_MAX},
      {{Obj::Doc, "s"}, JSON_Read_WrongType, 0},  // strings are not read
      {{Obj::Doc, "t"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "n"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "o"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "missing"}, JSON_Read_NoMember, 0},
      {{Obj::Array, "i"}, JSON_Read_NoMember, 0},
      {{Obj::None, "i"}, JSON_Read_NoMember, 0},
      {{Obj::IntMember, nullptr}, JSON_Read_NoMember, 0},  // no reading of the value itself
  };
  ExpectCodes(jansson_extend_getIntValueByName, rows);
}

// Text is converted but must be a number to its end, so "12abc" fails here while JSON_getDouble
// gives 12 for it. A null object gives NoMember when a name is asked for, but WrongType without a
// name, because then the null itself is the value being read.
TEST_F(JanssonCodes, DblValueByName) {
  const Row<double> rows[] = {
      {{Obj::Doc, "r"}, JSON_Read_OK, 3.9},
      {{Obj::Doc, "i"}, JSON_Read_OK, 42},
      {{Obj::Doc, "sd"}, JSON_Read_OK, 2.5},
      {{Obj::Doc, "s"}, JSON_Read_OK, 17},
      {{Obj::Doc, "sx"}, JSON_Read_NotWhole, 0},  // trailing characters
      {{Obj::Doc, "sabc"}, JSON_Read_NotWhole, 0},
      {{Obj::Doc, "sempty"}, JSON_Read_NotWhole, 0},  // no number at all
      {{Obj::Doc, "snul"}, JSON_Read_NotWhole, 0},    // text goes on after an embedded NUL
      {{Obj::Doc, "t"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "n"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "o"}, JSON_Read_WrongType, 0},
      {{Obj::Doc, "missing"}, JSON_Read_NoMember, 0},
      {{Obj::Array, "r"}, JSON_Read_NoMember, 0},
      {{Obj::None, "r"}, JSON_Read_NoMember, 0},
      {{Obj::RealMember, nullptr}, JSON_Read_OK, 3.9},  // the value itself
      {{Obj::StringMember, nullptr}, JSON_Read_OK, 2.5},
      {{Obj::None, nullptr}, JSON_Read_WrongType, 0},
      {{Obj::Doc, nullptr}, JSON_Read_WrongType, 0},  // the object itself is not a number
  };
  ExpectCodes(jansson_extend_getDblValueByName, rows);
}

// Numbers are true only above zero: 42 and 0.5 are true, 0, -5 and -3.9 are false. Without a name
// the integer member 42 is read directly and gives true.
TEST_F(JanssonCodes, BoolValueByName) {
  const Row<bool> rows[] = {
      {{Obj::Doc, "t"}, JSON_Read_OK, true},
      {{Obj::Doc, "f"}, JSON_Read_OK, false},
      {{Obj::Doc, "i"}, JSON_Read_OK, true},
      {{Obj::Doc, "zero"}, JSON_Read_OK, false},
      {{Obj::Doc, "neg"}, JSON_Read_OK, false},
      {{Obj::Doc, "half"}, JSON_Read_OK, true},
      {{Obj::Doc, "nr"}, JSON_Read_OK, false},
      {{Obj::Doc, "s"}, JSON_Read_WrongType, false},  // strings are not read
      {{Obj::Doc, "n"}, JSON_Read_WrongType, false},
      {{Obj::Doc, "o"}, JSON_Read_WrongType, false},
      {{Obj::Doc, "missing"}, JSON_Read_NoMember, false},
      {{Obj::Array, "t"}, JSON_Read_NoMember, false},
      {{Obj::None, "t"}, JSON_Read_NoMember, false},
      {{Obj::IntMember, nullptr}, JSON_Read_OK, true},
      {{Obj::None, nullptr}, JSON_Read_WrongType, false},
      {{Obj::StringMember, nullptr}, JSON_Read_WrongType, false},
  };
  ExpectCodes(jansson_extend_getBoolValueByName, rows);
}

TEST_F(JanssonCodes, StringValueByName) {
  struct Row {
    Call call;
    int code;
    const char* value;
  } rows[] = {
      {{Obj::Doc, "s"}, JSON_Read_OK, "17"},
      {{Obj::Doc, "sempty"}, JSON_Read_OK, ""},
      {{Obj::Doc, "i"}, JSON_Read_NotString, nullptr},
      {{Obj::Doc, "n"}, JSON_Read_NotString, nullptr},
      {{Obj::Doc, "missing"}, JSON_Read_NoMember, nullptr},
      {{Obj::Array, "s"}, JSON_Read_NoMember, nullptr},
      {{Obj::None, "s"}, JSON_Read_NoMember, nullptr},
      {{Obj::StringMember, nullptr}, JSON_Read_OK, "2.5"},
      {{Obj::IntMember, nullptr}, JSON_Read_NotString, nullptr},
      {{Obj::None, nullptr}, JSON_Read_NotString, nullptr},
  };
  // Used as a marker and compared by address, to show that a failed read writes nothing. The
  // json_extend_ string reader behaves differently and sets its output to null.
  const char* untouched = "untouched";
  for (const Row& row : rows) {
    // Set again for each row, so a value written by an earlier row cannot hide a missing or
    // unwanted write.
    const char* out = untouched;
    EXPECT_EQ(jansson_extend_getStringValueByName(Object(row.call.object), row.call.name, &out), row.code)
        << (row.call.name ? row.call.name : "(none)");
    if (row.code == JSON_Read_OK) {
      EXPECT_STREQ(out, row.value);
    } else {
      EXPECT_EQ(out, untouched);
    }
  }
  // Not copied: the text is the document's own.
  const char* out = nullptr;
  // ASSERT, since the address is worth comparing only if the read succeeded.
  ASSERT_EQ(jansson_extend_getStringValueByName(doc_.get(), "s", &out), JSON_Read_OK);
  EXPECT_EQ(out, json_string_value(Member("s")));
}

// Both functions return the document's own text when the member is a string and differ only when
// there is none: jansson_readString gives an empty string and js_getString gives null. Swapping
// one for the other therefore changes what callers must check.
TEST_F(JanssonCodes, ReadStringAndJsGetString) {
  EXPECT_EQ(jansson_readString(doc_.get(), "s"), json_string_value(Member("s")));
  EXPECT_EQ(js_getString(doc_.get(), "s"), json_string_value(Member("s")));
  struct Row {
    Call call;
  } absent[] = {{{Obj::Doc, "i"}},  {{Obj::Doc, "missing"}}, {{Obj::Array, "s"}},
                {{Obj::None, "s"}}, {{Obj::None, nullptr}},  {{Obj::StringMember, nullptr}}};
  // The last row passes a string value with a null name. Neither function reads the value itself,
  // although jansson_extend_getStringValueByName does so for the same call.
  for (const Row& row : absent) {
    const char* read = jansson_readString(Object(row.call.object), row.call.name);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, "");
    EXPECT_EQ(js_getString(Object(row.call.object), row.call.name), nullptr);
  }
}

// --- files -------------------------------------------------------------------

class JanssonFiles : public ::testing::Test {
 protected:
  // Held by the fixture, so Path and Entries refer to the same folder throughout a test.
  TempDir dir_;
  std::string Path(const char* name) const { return dir_ / name; }
  // Lists only the top level, in whatever order the file system gives. A test expecting more than
  // one name has to sort the result first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(JanssonFiles, LoadMissingFilePrintsItsLineAndFillsTheError) {
  const std::string path = Path("missing.json");
  json_error_t error;
  CaptureStdout out;
  json_t* doc = jansson_load_file(path.c_str(), &error);
  // The line is printed even though nothing could be opened, and it is the whole output: a missing
  // file adds no log line, unlike the refusals tested further down.
  EXPECT_EQ(out.Take(), "Loading JSON file: " + path + "\n");
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(std::string(error.text), "unable to open " + path + ": No such file or directory");
  EXPECT_EQ(json_error_code(&error), json_error_cannot_open_file);
  // The error record is optional; the same failure without one just returns null.
  EXPECT_EQ(jansson_load_file(path.c_str(), nullptr), nullptr);  // no error record given
}

TEST_F(JanssonFiles, LoadReadsAndReportsParseErrors) {
  ASSERT_TRUE(WriteFileText(Path("ok.json"), "{\"app\": {\"enabled\": true}}"));
  ASSERT_TRUE(WriteFileText(Path("bad.json"), "{\n \"app\": tru\n}"));
  json_error_t error;
  CaptureStdout out;
  JanssonPtr ok(jansson_load_file(Path("ok.json").c_str(), &error));
  // Both loads share one error record, so the failing one comes last and the checks below see its
  // details.
  JanssonPtr bad(jansson_load_file(Path("bad.json").c_str(), &error));
  out.Take();
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(json_is_true(JSON_getObject(ok.get(), "app/enabled")));
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(error.line, 2);
  EXPECT_EQ(json_error_code(&error), json_error_invalid_syntax);
}

// Whatever stands in a JSON file's place, the load neither blocks nor reads
// without bound: only a regular file of at most 16 MiB is read;
// anything else is refused with jansson's cannot-open record and a log line,
// and left where it is.
TEST_F(JanssonFiles, OnlyRegularFilesUpToTheCapAreRead) {
  struct Case {
    // Doubles as the name of the file made in the test folder.
    const char* name;
    std::function<void(const std::string&)> make;  // puts the thing at the path
    const char* reason;                            // in the error text; none: the load succeeds
  };
  // 16 * 1048576 = 16777216, the number that also appears in the expected reason.
  constexpr size_t k_Cap = 16u << 20;
  // The opening [" and the closing "] take 4 characters, so k_Cap - 4 letters give a text of
  // exactly k_Cap bytes.
  const std::string atCap = "[\"" + std::string(k_Cap - 4, 'a') + "\"]";
  // The space added in the second case is valid JSON whitespace, so size alone decides that
  // refusal. Reading through the link would never reach an end, and a plain open of the fifo for
  // reading would wait for a writer.
  const Case cases[] = {
      {"at the cap", [&](const std::string& p) { ASSERT_TRUE(WriteFileText(p, atCap)); }, nullptr},
      {"one byte over the cap", [&](const std::string& p) { ASSERT_TRUE(WriteFileText(p, atCap + " ")); },
       "larger than 16777216 bytes"},
      {"link to an endless device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    // A failed ASSERT inside make leaves only the lambda, not this test, so the lstat below also
    // stops the test when nothing was put at the path.
    c.make(path);
    struct stat before {};
    // lstat looks at the link itself and not at its target, so a link replaced by something else
    // would show up in the comparison after the load.
    ASSERT_EQ(lstat(path.c_str(), &before), 0) << c.name;
    json_error_t error;
    alarm(20);  // a load that blocks ends the test run here rather than hanging it
    CaptureStdout out;
    JanssonPtr doc(jansson_load_file(path.c_str(), &error));
    const std::string text = out.Take();
    // Cancels the pending alarm; otherwise its signal could end the process during a later case or
    // test.
    alarm(0);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.name << ": left where it is";
    // st_mode holds the file type as well as the permissions, so this covers both.
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (c.reason == nullptr) {
      ASSERT_NE(doc, nullptr) << c.name << ": " << error.text;
      // The full string length shows that the file was read to its end and not cut at some smaller
      // buffer.
      EXPECT_EQ(json_string_length(json_array_get(doc.get(), 0)), k_Cap - 4);
      // Compared as a whole: a load that succeeds prints its one line and logs nothing more. The
      // checks after the continue are for refused files only.
      EXPECT_EQ(text, "Loading JSON file: " + path + "\n") << c.name;
      continue;
    }
    EXPECT_EQ(doc, nullptr) << c.name;
    EXPECT_EQ(json_error_code(&error), json_error_cannot_open_file) << c.name;
    EXPECT_EQ(std::string(error.text), "unable to open " + path + ": " + c.reason) << c.name;
    // source is an 80-byte array in json_error_t, so this exact match needs the folder path and
    // the case name together to stay below 80 characters.
    EXPECT_STREQ(error.source, path.c_str()) << c.name;
    // rfind with position 0 tests for a prefix, because a log line follows the usual one here.
    EXPECT_EQ(text.rfind("Loading JSON file: " + path + "\n", 0), 0u) << c.name;
    // Searched for instead of compared whole, which leaves open what the logger puts in front of
    // this text.
    EXPECT_NE(text.find(": jansson_load_file: " + path + " refused: " + c.reason + "\r\n"), std::string::npos)
        << c.name << ": a log line says why\n"
        << text;
  }
}

TEST_F(JanssonFiles, PathsThatWouldBeCutAreRefused) {
  // 1024 characters: one more than the shared path buffer holds. The first
  // 1023 characters name a real file, which must not be read or replaced.
  std::string cut = dir_.path() + "/";
  // Each round adds 201 characters, the folder name and its "/". From a start of 31 the size goes
  // 232, 433, 634, 835 and stops, as 1036 would pass 1023. The last name then fills the remaining
  // 188 characters; the loop condition keeps that remainder between 1 and 201.
  while (cut.size() + 201 < 1023) {  // folders of 200 characters: names are at most 255
    cut += std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(cut));
    cut += "/";
  }
  cut += std::string(1023 - cut.size(), 'a');
  ASSERT_EQ(cut.size(), 1023u);
  const std::string longer = cut + "b";
  // With valid JSON at the shortened path, a load that cut the name would return a document
  // instead of null, and a dump that cut it would overwrite this text.
  ASSERT_TRUE(WriteFileText(cut, "{\"cut\": 1}"));
  json_error_t error;
  CaptureStdout out;
  EXPECT_EQ(jansson_load_file(longer.c_str(), &error), nullptr);
  EXPECT_EQ(out.Take(), "Loading JSON file: " + longer + "\n");
  // The error text is a 160-byte array, too short for this path, so only its beginning is
  // compared.
  EXPECT_EQ(std::string(error.text).rfind("unable to open ", 0), 0u);
  EXPECT_EQ(json_error_code(&error), json_error_cannot_open_file);

  JanssonPtr doc(json_pack("{s:i}", "new", 2));
  EXPECT_EQ(jansson_dump_file(doc.get(), longer.c_str(), JSON_INDENT(1)), JSON_Dump_Failed);
  // The dump must fail before anything is written under the shortened name.
  EXPECT_EQ(ReadFileText(cut), "{\"cut\": 1}");
}

// The document of the golden file; tests/core/foundation/data/jansson_indent1.json
// was produced once from this text by Python:
//   json.dumps(json.loads(src), indent=1, ensure_ascii=False)
// (its reals are ones whose shortest form is also jansson's form; jansson
// writes 1e20 where Python writes 1e+20).
constexpr const char* k_GoldenSource =
    R"({"version": 4, "name": "ZED01 \"main\" \\ path/to", "enabled": true, "disabled": false, "nothing": null,
 "ratio": 1.5, "offset": -0.25, "big_real": 1024.5, "count": 9007199254740993, "negative": -42,
 "text": "line1\nline2\ttab\r\u00e9\u20ac", "empty_object": {}, "empty_array": [],
 "app": {"list": [1, "two", [3, {}], {"four": 4}], "nested": {"deeper": {"x": 0}}}})";

// One document is written by the helper and compared with three references: Jansson's dump to a
// string, Jansson's dump to a file, and a stored file made by another JSON writer. The last one
// would also catch a change in Jansson's own output.
TEST_F(JanssonFiles, DumpWritesJanssonsBytes) {
  // The count in the source, 9007199254740993, is 2^53 + 1 and has no exact double, so the
  // comparison fails if integers ever pass through a double on the way.
  JanssonPtr doc = Load(k_GoldenSource);
  const std::string ours = Path("ours.json"), theirs = Path("theirs.json");
  ASSERT_EQ(jansson_dump_file(doc.get(), ours.c_str(), JSON_INDENT(1)), JSON_Dump_OK);
  ASSERT_EQ(json_dump_file(doc.get(), theirs.c_str(), JSON_INDENT(1)), 0);
  JanssonText dumped(json_dumps(doc.get(), JSON_INDENT(1)));
  ASSERT_NE(dumped, nullptr);

  const std::string written = ReadFileText(ours);
  EXPECT_EQ(written, std::string(dumped.get()));
  EXPECT_EQ(written, ReadFileText(theirs));
  EXPECT_EQ(written, ReadFileText(std::string(DORV_TEST_DATA) + "/data/jansson_indent1.json"));
}

// The keys are packed as b, a, c and come out in that order unless JSON_SORT_KEYS is given. Each
// row would print differently if a flag were dropped or a fixed one added.
TEST_F(JanssonFiles, DumpPassesTheCallersFlags) {
  JanssonPtr doc(json_pack("{s:i, s:[i,i], s:s}", "b", 1, "a", 2, 3, "c", "x/y"));
  struct Row {
    size_t flags;
    const char* expected;
  } rows[] = {
      {0, "{\"b\": 1, \"a\": [2, 3], \"c\": \"x/y\"}"},
      {JSON_COMPACT, "{\"b\":1,\"a\":[2,3],\"c\":\"x/y\"}"},
      {JSON_INDENT(1) | JSON_SORT_KEYS | JSON_ESCAPE_SLASH,
       "{\n \"a\": [\n  2,\n  3\n ],\n \"b\": 1,\n \"c\": \"x\\/y\"\n}"},
  };
  // All rows write to the same path, so from the second one on the dump also has to replace an
  // existing file completely.
  for (const Row& row : rows) {
    ASSERT_EQ(jansson_dump_file(doc.get(), Path("f.json").c_str(), row.flags), JSON_Dump_OK);
    EXPECT_EQ(ReadFileText(Path("f.json")), row.expected) << row.flags;
  }
}

TEST_F(JanssonFiles, DumpReplacesTheFileThroughATemporaryOne) {
  const std::string path = Path("config.json");
  ASSERT_TRUE(WriteFileText(path, "old"));
  JanssonPtr doc(json_pack("{s:i}", "version", 5));
  ASSERT_EQ(jansson_dump_file(doc.get(), path.c_str(), JSON_INDENT(1)), JSON_Dump_OK);
  EXPECT_EQ(ReadFileText(path), "{\n \"version\": 5\n}");
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"});  // no temporary file left over
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // The result needs the permissions of an ordinarily created file: with a mask of 022 that is
  // 0666 & ~022 = 0644. A narrower mode left over from a temporary file, such as 0600, would fail
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(JanssonFiles, DumpFailuresLeaveTheOldFile) {
  const std::string path = Path("keep.json");
  ASSERT_TRUE(WriteFileText(path, "old"));

  // A bare string cannot be dumped without JSON_ENCODE_ANY.
  JanssonPtr text(json_string("x"));
  EXPECT_EQ(jansson_dump_file(text.get(), path.c_str(), JSON_INDENT(1)), JSON_Dump_Failed);
  EXPECT_EQ(jansson_dump_file(nullptr, path.c_str(), JSON_INDENT(1)), JSON_Dump_Failed);
  // Checked after both failing dumps: neither an undumpable value nor a null document may empty or
  // replace the file.
  EXPECT_EQ(ReadFileText(path), "old");

  JanssonPtr doc(json_object());
  // The folder does not exist, so no file can be created there, and the dump reports a plain
  // failure and not a rename failure.
  EXPECT_EQ(jansson_dump_file(doc.get(), Path("no/such/folder.json").c_str(), JSON_INDENT(1)), JSON_Dump_Failed);
  EXPECT_EQ(jansson_dump_file(doc.get(), nullptr, JSON_INDENT(1)), JSON_Dump_Failed);

  // The rename over a non-empty folder fails: -2, and the temporary file is gone.
  ASSERT_TRUE(std::filesystem::create_directory(Path("target")));
  // A file inside keeps the folder from being empty, so a rename cannot take its place.
  ASSERT_TRUE(WriteFileText(Path("target") + "/inside", "x"));
  EXPECT_EQ(jansson_dump_file(doc.get(), Path("target").c_str(), JSON_INDENT(1)), JSON_Dump_RenameFailed);
  std::vector<std::string> names = Entries();
  // Directory order is not specified, so the names are sorted before the comparison. A leftover
  // temporary file would appear as an extra entry.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.json", "target"}));
  EXPECT_EQ(ReadFileText(path), "old");
}

TEST(JanssonAllocator, InstalledFunctionsServeDocumentsAndDumps) {
  json_malloc_t old_malloc;
  json_free_t old_free;
  // The allocation functions are global to the process, so the current pair is saved for the tests
  // that run after this one.
  json_get_alloc_funcs(&old_malloc, &old_free);
  json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
  {
    // The block makes the document and the text go away before the old functions come back. Memory
    // has to be freed by the partner of the function that allocated it.
    JanssonPtr doc(json_pack("{s:[s,f]}", "a", "text", 1.25));
    JanssonText dumped(json_dumps(doc.get(), JSON_COMPACT));
    ASSERT_NE(dumped, nullptr);
    // 1.25 is exact in binary, so it prints without rounding digits.
    EXPECT_STREQ(dumped.get(), "{\"a\":[\"text\",1.25]}");
    json_malloc_t m;
    json_free_t f;
    // Reads the pair back, to show that the document and the dump above were made with the
    // installed functions in place.
    json_get_alloc_funcs(&m, &f);
    EXPECT_EQ(m, &Jansson_config_malloc);
    EXPECT_EQ(f, &Jansson_config_free);
  }
  json_set_alloc_funcs(old_malloc, old_free);
}

}  // namespace
