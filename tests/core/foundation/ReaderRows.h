// Table runner shared by the JSON reader tests (jansson and json-parser sides
// are separate files because the two libraries' headers clash).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

// One reader call: what it is given (key), the result code and, on 0, the value.
template <typename Key, typename T>
struct ReaderRow {
  Key key;
  int code;
  T value;
};

// What out holds before the call, so that a missed or stray write shows.
template <typename T>
T ReaderRow_Untouched(T expected) {
  if constexpr (std::is_same_v<T, bool>) {
    return !expected;
  } else {
    return T(12345);
  }
}

// read(key, &out) must give each row's code; out must then hold the row's
// value on 0 and stay untouched otherwise.
template <typename Key, typename T, size_t N, typename Read>
void ExpectReaderRows(const ReaderRow<Key, T> (&rows)[N], Read read) {
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    const ReaderRow<Key, T>& row = rows[i];
    T out = ReaderRow_Untouched(row.value);
    EXPECT_EQ(read(row.key, &out), row.code);
    EXPECT_EQ(out, row.code == 0 ? row.value : ReaderRow_Untouched(row.value));
  }
}
