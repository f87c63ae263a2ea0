// Numbers written as JSON strings, read the same way by the jansson readers
// (JSON.h) and the json-parser readers (JSONParser.h). Kept apart from both
// because the two libraries' headers cannot meet in one source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline double JSONNumber_Strtod(const char* text, char** end) { return strtod(text, end); }
inline long JSONNumber_Strtol(const char* text, char** end) { return strtol(text, end, 10); }
inline unsigned long JSONNumber_Strtoul(const char* text, char** end) { return strtoul(text, end, 10); }

// Reads the whole text of length bytes with parse (one of the three above):
// true with the value in out; false (out untouched) when no number starts the
// text or anything follows it (an embedded NUL included).
template <typename T, typename Parse>
bool JSONNumber_ReadWhole(const char* text, size_t length, Parse parse, T* out) {
  char* end = nullptr;
  const T value = parse(text, &end);
  if (end == text || end != text + length) return false;
  *out = value;
  return true;
}

// An integer as its low bits, the way a narrower field (int32_t, uint32_t) stores it.
template <typename T>
constexpr T JSONNumber_LowBits(int64_t value) {
  return static_cast<T>(value);
}
