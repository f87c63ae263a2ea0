// Typed values for tests, built the way the product builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"

// Text that does not parse fails the running test through EXPECT_EQ, which does not stop it: the
// function goes on and still returns a value built from whatever u then holds, so later failures
// in the same test may only follow from this one.
inline ComValue UuidValue(const char* text) {
  wUUID u{};
  EXPECT_EQ(uuid_Parse(&u, text), 0) << text;
  ComValue v{};
  ComValue_SetUUID(&v, u.bytes);
  return v;
}
inline ComValue StringValue(const char* text) {
  ComValue v{};
  ComValue_SetString(&v, text, 0);
  return v;
}
inline ComValue UI8Value(uint8_t x) {
  ComValue v{};
  ComValue_SetUI8(&v, x);
  return v;
}
inline ComValue UI16Value(uint16_t x) {
  ComValue v{};
  ComValue_SetUI16(&v, x);
  return v;
}
inline ComValue BoolValue(bool b) {
  ComValue v{};
  ComValue_SetBool(&v, b);
  return v;
}
inline ComValue DoubleValue(double d) {
  ComValue v{};
  ComValue_SetDouble(&v, d);
  return v;
}
