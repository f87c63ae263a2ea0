// Conversions of outside numbers to integers: saturating, NaN gives 0. Every
// double from a document, a peer or a request that becomes an integer type,
// count or time goes through here.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

template <std::integral T>
constexpr T Saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The max of 64-bit types is not exact as a double; compare with >= 2^bits.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

inline int32_t Saturate_ToInt32(double v) { return Saturate<int32_t>(v); }
inline uint32_t Saturate_ToUInt32(double v) { return Saturate<uint32_t>(v); }
inline int64_t Saturate_ToInt64(double v) { return Saturate<int64_t>(v); }
inline uint64_t Saturate_ToUInt64(double v) { return Saturate<uint64_t>(v); }

// Checked size arithmetic: false when a + b wraps or exceeds the 32-bit range.
inline bool Checked_AddU32(uint64_t a, uint64_t b, uint32_t* out) {
  uint64_t s = a + b;
  if (s < a || s > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(s);
  return true;
}
