/*
 * Tests conversion from double to integers that clamps at the target's limits, drops the fraction
 * towards zero and turns NaN into 0, and a 32-bit addition that reports overflow.
 */
#include "core/foundation/Saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double k_Inf = std::numeric_limits<double>::infinity();

struct SatCase {
  double v;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
};

TEST(Saturate, ClampsTruncatesAndZeroesNaN) {
  // Near 2^63 doubles lie 1024 apart: 9223372036854774784 is the last one that fits int64_t. The
  // next, 2^63 itself, clamps there but still fits uint64_t.
  const SatCase cases[] = {
      {std::nan(""), 0, 0, 0, 0},
      {k_Inf, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
      {-k_Inf, INT32_MIN, 0, INT64_MIN, 0},
      {3.9, 3, 3, 3, 3},
      {-3.9, -3, 0, -3, 0},
      {2147483647.5, INT32_MAX, 2147483647u, 2147483647, 2147483647u},
      {-2147483648.5, INT32_MIN, 0, -2147483648LL, 0},
      {4294967295.5, INT32_MAX, UINT32_MAX, 4294967295LL, 4294967295u},
      {9223372036854774784.0, INT32_MAX, UINT32_MAX, 9223372036854774784LL, 9223372036854774784u},
      {9223372036854775808.0, INT32_MAX, UINT32_MAX, INT64_MAX, 9223372036854775808u},
      {1e300, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
      {-1e300, INT32_MIN, 0, INT64_MIN, 0},
  };
  for (const SatCase& c : cases) {
    EXPECT_EQ(Saturate_ToInt32(c.v), c.i32) << c.v;
    EXPECT_EQ(Saturate_ToUInt32(c.v), c.u32) << c.v;
    EXPECT_EQ(Saturate_ToInt64(c.v), c.i64) << c.v;
    EXPECT_EQ(Saturate_ToUInt64(c.v), c.u64) << c.v;
  }
  EXPECT_EQ(Saturate<int8_t>(200.0), 127);
  EXPECT_EQ(Saturate<uint16_t>(70000.0), 65535);
}

TEST(Saturate, CheckedAddU32) {
  uint32_t out = 7;
  EXPECT_TRUE(Checked_AddU32(1, 2, &out));
  EXPECT_EQ(out, 3u);
  EXPECT_TRUE(Checked_AddU32(UINT32_MAX - 1, 1, &out));
  EXPECT_EQ(out, UINT32_MAX);
  out = 7;
  EXPECT_FALSE(Checked_AddU32(UINT32_MAX, 1, &out));
  // UINT64_MAX + 2 wraps to 1, which would pass a check made on the sum alone, so the operands
  // must be checked as well.
  EXPECT_FALSE(Checked_AddU32(UINT64_MAX, 2, &out)) << "the 64-bit sum wraps";
  EXPECT_EQ(out, 7u) << "a refused sum leaves out unchanged";
}

}  // namespace
