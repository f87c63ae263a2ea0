/*
 * Checks the parse function and the by-name readers over one shared document. The fixture parses
 * that document, and tables of member name, expected code and expected value are run through each
 * numeric and bool reader. A separate table varies the object handed in and expects one code from
 * all readers alike. The closing test calls the parse function directly, for its error text and
 * for its handling of the length argument.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/foundation/JSONParser.h"
#include "tests/core/foundation/ReaderRows.h"

namespace {

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The null pointer then goes back to the caller, which has to check it or pass text known
// to parse.
JsonParserPtr Parse(const std::string& text) {
  char error[JsonParser_ErrorSize];
  JsonParserPtr doc = JsonParser_Parse(text.data(), text.size(), error);
  EXPECT_NE(doc, nullptr) << error;
  return doc;
}

// One document for every reader table; "dup" appears twice (the first counts)
// and "snul" holds an embedded NUL.
const char* const k_Doc = R"({
  "i": 42, "neg": -5, "big": 4294967297, "zero": 0,
  "d": 2.75, "nd": -2.75, "hd": 1e20, "half": 0.5,
  "s": "17", "sx": "12abc", "sd": "2.5", "sneg": "-1", "sempty": "", "snul": "1\u00002", "sabc": "abc",
  "bT": "True", "bt": "true", "bF": "False", "bf": "false", "yes": "yes", "bTRUE": "TRUE",
  "t": true, "f": false, "n": null, "o": {}, "a": [1, 2],
  "dup": 1, "dup": 2
})";

// Which value the reader gets as its object.
enum class Obj { Doc, Array, Empty, None };

// gtest builds a new fixture object for each test, so the document is parsed anew and node
// pointers taken from it stay valid until that test ends.
class ParserReaders : public ::testing::Test {
 protected:
  JsonParserPtr doc_ = Parse(k_Doc);
  // Finds a node without the readers under test, so its result can serve as the expected value.
  // The entries are walked in document order and the first match wins, so "dup" gives the node
  // holding 1. A name without an entry gives null.
  const json_value* Member(const char* name) const {
    for (const json_object_entry& e : doc_->u.object)
      if (strcmp(e.name, name) == 0) return e.value;
    return nullptr;
  }
  const json_value* Object(Obj which) const {
    switch (which) {
      case Obj::Doc: return doc_.get();
      case Obj::Array: return Member("a");
      case Obj::Empty: return Member("o");
      case Obj::None: return nullptr;
    }
    // Every enumerator returns above; this covers a value outside them.
    return nullptr;
  }

  template <typename T>
  using Row = ReaderRow<const char*, T>;  // keyed by a member of the document

  // Runs the rows through one of the json_extend_ readers.
  template <typename T, size_t N>
  void ExpectCodes(int (*reader)(const json_value*, const char*, T*), const Row<T> (&rows)[N]) const {
    // The document is the object in every row. The reader's type fixes T, so
    // json_extend_getIntValueByName accepts only rows of Row<int32_t>.
    ExpectReaderRows(rows, [&](const char* name, T* out) { return reader(doc_.get(), name, out); });
  }
};

// The object-level codes every reader shares, in the order they are checked.
struct ObjectRow {
  Obj object;
  // A null name counts as a name without an entry, even when the object is a full one.
  const char* name;
  int code;
} const k_ObjectRows[] = {
    {Obj::None, "i", JsonParser_Read_Unreadable},    // the object itself is none
    {Obj::Array, "i", JsonParser_Read_NotObject},    // not an object
    {Obj::Empty, "i", JsonParser_Read_NoEntry},      // empty object
    {Obj::Doc, "missing", JsonParser_Read_NoEntry},  // no such entry
    {Obj::Doc, nullptr, JsonParser_Read_NoEntry},
};

// Each output starts with a value of its own, so the checks after the calls can tell an output
// left alone from one that was reset.
TEST_F(ParserReaders, ObjectCodesAreTheSameForEveryReader) {
  for (const ObjectRow& row : k_ObjectRows) {
    const json_value* object = Object(row.object);
    int32_t i = 7;
    uint32_t u = 7;
    double d = 7;
    bool b = true;
    const char* s = "x";
    json_value* node = doc_.get();
    json_value* array = doc_.get();
    // A std::string must not be built from a null pointer, so the row without a name gets a label.
    const std::string where = row.name ? row.name : "(none)";
    EXPECT_EQ(json_extend_getIntValueByName(object, row.name, &i), row.code) << where;
    EXPECT_EQ(json_extend_getUIntValueByName(object, row.name, &u), row.code) << where;
    EXPECT_EQ(json_extend_getDblValueByName(object, row.name, &d), row.code) << where;
    EXPECT_EQ(json_extend_getBoolValueByName(object, row.name, &b), row.code) << where;
    EXPECT_EQ(json_extend_getStringValueByName(object, row.name, &s), row.code) << where;
    EXPECT_EQ(json_extend_getNodeByName(object, row.name, &node), row.code) << where;
    EXPECT_EQ(json_extend_getArrayByName(object, row.name, &array), row.code) << where;
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(d, 7);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, nullptr);     // set to none first
    EXPECT_EQ(node, nullptr);  // set to none first
    // Unlike the string and node readers, the array reader leaves its output alone when the object
    // or name fails.
    EXPECT_EQ(array, doc_.get());
  }
}

// Integers keep their low 32 bits, so 4294967297, which is 2^32 + 1, reads as 1. Doubles are cut
// toward zero (-2.75 gives -2) and clamped, so 1e20 gives INT32_MAX. A string has to be a number
// to its very end: "17" reads, "12abc" does not.
TEST_F(ParserReaders, IntValueByName) {
  const Row<int32_t> rows[] = {
      {"i", JsonParser_Read_OK, 42},
      {"neg", JsonParser_Read_OK, -5},
      {"big", JsonParser_Read_OK, 1},  // low 32 bits
      {"d", JsonParser_Read_OK, 2},
      {"nd", JsonParser_Read_OK, -2},
      {"hd", JsonParser_Read_OK, INT32_MAX},
      {"s", JsonParser_Read_OK, 17},
      {"sneg", JsonParser_Read_OK, -1},
      {"sx", JsonParser_Read_NotWhole, 0},
      {"sempty", JsonParser_Read_NotWhole, 0},
      {"snul", JsonParser_Read_NotWhole, 0},
      {"sabc", JsonParser_Read_NotWhole, 0},
      {"t", JsonParser_Read_Unreadable, 0},
      {"n", JsonParser_Read_Unreadable, 0},
      {"o", JsonParser_Read_Unreadable, 0},
      {"a", JsonParser_Read_Unreadable, 0},
      {"dup", JsonParser_Read_OK, 1},  // the first entry counts
  };
  ExpectCodes(json_extend_getIntValueByName, rows);
}

// Negative numbers part ways here by type: the integer -5 wraps to 2^32 - 5, which is 0xFFFFFFFB,
// while the double -2.75 is clamped to 0.
TEST_F(ParserReaders, UIntValueByName) {
  const Row<uint32_t> rows[] = {
      {"i", JsonParser_Read_OK, 42},        {"neg", JsonParser_Read_OK, 0xFFFFFFFBu},  // low 32 bits
      {"big", JsonParser_Read_OK, 1},       {"d", JsonParser_Read_OK, 2},
      {"nd", JsonParser_Read_OK, 0},        {"hd", JsonParser_Read_OK, UINT32_MAX},    // doubles saturate
      {"s", JsonParser_Read_OK, 17},        {"sneg", JsonParser_Read_OK, UINT32_MAX},  // strtoul's wrap of "-1"
      {"sx", JsonParser_Read_NotWhole, 0},  {"sempty", JsonParser_Read_NotWhole, 0},
      {"t", JsonParser_Read_Unreadable, 0}, {"n", JsonParser_Read_Unreadable, 0},
  };
  ExpectCodes(json_extend_getUIntValueByName, rows);
}

// 4294967297 is below 2^53, so a double holds it exactly and nothing is cut to 32 bits as in the
// integer readers.
TEST_F(ParserReaders, DblValueByName) {
  const Row<double> rows[] = {
      {"d", JsonParser_Read_OK, 2.75},
      {"nd", JsonParser_Read_OK, -2.75},
      {"hd", JsonParser_Read_OK, 1e20},
      {"i", JsonParser_Read_OK, 42},
      {"big", JsonParser_Read_OK, 4294967297.0},
      {"sd", JsonParser_Read_OK, 2.5},
      {"s", JsonParser_Read_OK, 17},
      {"sx", JsonParser_Read_NotWhole, 0},
      {"sempty", JsonParser_Read_NotWhole, 0},
      {"snul", JsonParser_Read_NotWhole, 0},
      {"t", JsonParser_Read_Unreadable, 0},
      {"n", JsonParser_Read_Unreadable, 0},
      {"o", JsonParser_Read_Unreadable, 0},
      {"a", JsonParser_Read_Unreadable, 0},
  };
  ExpectCodes(json_extend_getDblValueByName, rows);
}

TEST_F(ParserReaders, BoolValueByName) {
  const Row<bool> rows[] = {
      {"t", JsonParser_Read_OK, true},
      {"f", JsonParser_Read_OK, false},
      {"i", JsonParser_Read_OK, true},
      {"zero", JsonParser_Read_OK, false},
      {"neg", JsonParser_Read_OK, false},
      {"half", JsonParser_Read_OK, true},
      {"nd", JsonParser_Read_OK, false},
      {"bT", JsonParser_Read_OK, true},
      {"bt", JsonParser_Read_OK, true},
      {"bF", JsonParser_Read_OK, false},
      {"bf", JsonParser_Read_OK, false},
      {"yes", JsonParser_Read_NotWhole, false},
      {"bTRUE", JsonParser_Read_NotWhole, false},
      {"s", JsonParser_Read_NotWhole, false},
      {"sempty", JsonParser_Read_NotWhole, false},
      {"n", JsonParser_Read_Unreadable, false},
      {"o", JsonParser_Read_Unreadable, false},
      {"a", JsonParser_Read_Unreadable, false},
  };
  ExpectCodes(json_extend_getBoolValueByName, rows);
}

TEST_F(ParserReaders, StringNodeAndArrayByName) {
  const char* text = "x";
  EXPECT_EQ(json_extend_getStringValueByName(doc_.get(), "s", &text), JsonParser_Read_OK);
  EXPECT_EQ(text, Member("s")->u.string.ptr);  // the document's own text
  // text still points at "17" from the call before, so the null below shows that a failed read
  // clears it.
  EXPECT_EQ(json_extend_getStringValueByName(doc_.get(), "i", &text), JsonParser_Read_Unreadable);
  EXPECT_EQ(text, nullptr);

  json_value* node = nullptr;
  // The node reader hands out an entry of whatever type, so a JSON null is a found node and not a
  // failure.
  EXPECT_EQ(json_extend_getNodeByName(doc_.get(), "n", &node), JsonParser_Read_OK);
  EXPECT_EQ(node, Member("n"));
  EXPECT_EQ(json_extend_getNodeByName(doc_.get(), "dup", &node), JsonParser_Read_OK);
  EXPECT_EQ(node->u.integer, 1);

  json_value* array = nullptr;
  EXPECT_EQ(json_extend_getArrayByName(doc_.get(), "a", &array), JsonParser_Read_OK);
  // ASSERT, because the next line reads through the pointer.
  ASSERT_EQ(array, Member("a"));
  EXPECT_EQ(array->u.array.length, 2u);
  for (const char* other : {"o", "s", "i", "n"}) {
    json_value* out = nullptr;
    EXPECT_EQ(json_extend_getArrayByName(doc_.get(), other, &out), JsonParser_Read_Unreadable) << other;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(JsonParserParse, ErrorsGiveNoneAndTheLibrarysText) {
  char error[JsonParser_ErrorSize];
  // Filling the buffer leaves no NUL in it, so the strlen calls below rely on the parse having
  // written a terminated text.
  memset(error, 'x', sizeof error);
  const std::string bad = "{\"a\": tru}";
  EXPECT_EQ(JsonParser_Parse(bad.data(), bad.size(), error), nullptr);
  EXPECT_GT(strlen(error), 0u);
  EXPECT_LT(strlen(error), JsonParser_ErrorSize);

  EXPECT_EQ(JsonParser_Parse(nullptr, 0, error), nullptr);
  EXPECT_GT(strlen(error), 0u);

  // Only length bytes are read: the text needs no NUL and may go on.
  const std::string text = "{\"a\": 1}garbage";
  // {"a": 1} is 8 characters long, so the parse has to stop right before "garbage".
  JsonParserPtr doc = JsonParser_Parse(text.data(), 8, error);
  ASSERT_NE(doc, nullptr) << error;
  // The buffer held the text of the failed call before; a successful parse empties it.
  EXPECT_STREQ(error, "");
  int32_t a = 0;
  EXPECT_EQ(json_extend_getIntValueByName(doc.get(), "a", &a), JsonParser_Read_OK);
  EXPECT_EQ(a, 1);
}

}  // namespace
