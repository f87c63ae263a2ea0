// Byte strings and their lower-case hex text, for tests that compare bytes
// with what an outside tool printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/Log.h"

using Bytes = std::vector<uint8_t>;

inline std::string ToHex(const uint8_t* data, size_t n) {
  std::string s(2 * n, '\0');
  hex_Write(data, n, s.data());
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Pairs of hex digits; stops at the first pair that is not one.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_DigitValue(hex[i]), lo = hex_DigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}
