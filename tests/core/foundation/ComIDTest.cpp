/*
 * Tests two 16-byte identifiers and their 36-character dashed text forms. A ComID is parsed into
 * separate fields, checked against layout rules, packed to 16 bytes and carried through a Buffer;
 * a wUUID keeps its bytes and text side by side and accepts values without those rules. The return
 * conventions differ: ComID_Parse, uuid_tryParse and uuid_Validate give 1 for success, whereas
 * uuid_Parse gives 0.
 */
#include "core/foundation/ComID.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/foundation/Buffer.h"
#include "support/TestSupport.h"

namespace {

TEST(ComIDParse, LayoutRules) {
  // The text maps to bytes in order: four of prefix, two of number, one of class, one of subclass,
  // one reserved, one of index and six of address. In "0911" the class is 0x09 = 9 and the
  // subclass 0x11 = 17. The pairs of neighbouring cases mark the limits, such as subclass 17
  // against 18 and index 7 against 8.
  struct Case {
    const char* name;
    const char* text;
    int result;
  } cases[] = {
      {"device id: prefix, zeros, MAC", "50469327-0000-0000-0000-020000000001", 1},
      {"product-type id: class 0x45", "50469327-b707-45bf-b54c-c5d8fd31c66c", 0},
      {"subclass without class", "50469327-0000-0001-0000-020000000001", 0},
      {"class 9, subclass 17", "50469327-0000-0911-0000-020000000001", 1},
      {"class 9, subclass 18", "50469327-0000-0912-0000-020000000001", 0},
      {"class 10", "50469327-0000-0a00-0000-020000000001", 0},
      {"class 1, subclass 0", "50469327-0000-0100-0000-020000000001", 1},
      {"reserved byte set", "50469327-0000-0000-0100-020000000001", 0},
      {"index 7", "50469327-0000-0000-0007-020000000001", 1},
      {"index 8", "50469327-0000-0000-0008-020000000001", 0},
      {"number 0xffff", "50469327-ffff-0000-0000-020000000001", 1},
      {"upper case", "50469327-0000-0000-0000-0200000000AB", 1},
      {"37 characters", "50469327-0000-0000-0000-0200000000011", 0},
      {"35 characters", "50469327-0000-0000-0000-02000000000", 0},
      {"dash misplaced", "5046932-70000-0000-0000-020000000001", 0},
      {"no dashes", "504693270000000000000200000000010000", 0},
      {"sign in a pair", "50469327-0000-0000-0000-02000000+001", 0},
      {"space in a pair", "50469327-0000-0000-0000-02000000 001", 0},
      {"not hex", "50469327-0000-0000-0000-02000000000g", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    ComID id{};
    EXPECT_EQ(ComID_Parse(c.text, &id), c.result) << c.name;
    // Accepted texts are also turned back into text, which proves that no field was lost in
    // parsing. The expected text is lowered first because ComID_ToString writes lower-case digits.
    if (c.result == 1) {
      std::string lower(c.text);
      for (char& ch : lower) ch = static_cast<char>(tolower(ch));
      EXPECT_EQ(std::string(ComID_ToString(&id).c_str()), lower) << c.name;
    }
  }
  ComID id{};
  EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
}

TEST(ComIDPack, FieldsAndRoundTrip) {
  ComID id{};
  ASSERT_EQ(ComID_Parse("50469327-1234-0911-0005-a1b2c3d4e5f6", &id), 1);
  EXPECT_EQ(memcmp(id.prefix, "\x50\x46\x93\x27", 4), 0);
  EXPECT_EQ(id.number, 0x1234);
  EXPECT_EQ(id.deviceClass, 9u);
  EXPECT_EQ(id.subClass, 17u);
  EXPECT_EQ(id.index, 5);
  EXPECT_EQ(memcmp(id.address, "\xa1\xb2\xc3\xd4\xe5\xf6", 6), 0);
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  // The number 0x1234 is stored high byte first, so the packed bytes follow the order of the
  // digits in the text.
  const uint8_t expect[16] = {0x50, 0x46, 0x93, 0x27, 0x12, 0x34, 0x09, 0x11,
                              0x00, 0x05, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  EXPECT_EQ(memcmp(packed, expect, 16), 0);
  ComID back{};
  EXPECT_EQ(ComID_Unpack(packed, &back), 1);
  EXPECT_EQ(ComID_Equals(&id, &back), 1);
  // 13 is 1101 in binary and its low three bits are 101. Equality therefore has to look at the
  // packed form, since the index fields themselves differ.
  back.index = 13;  // packed cut to 3 bits: 5
  EXPECT_EQ(ComID_Equals(&id, &back), 1);
  back.number = 1;
  EXPECT_EQ(ComID_Equals(&id, &back), 0);
  // Clearing gives all zeros, prefix included.
  ComID_Clear(&back);
  EXPECT_STREQ(ComID_ToString(&back).c_str(), "00000000-0000-0000-0000-000000000000");
  // Two texts in one line.
  char line[80];
  // Both texts must exist at once. If the two calls shared one storage area, both halves of the
  // line would show the same identifier.
  snprintf(line, sizeof line, "%s %s", ComID_ToString(&id).c_str(), ComID_ToString(&back).c_str());
  EXPECT_STREQ(line, "50469327-1234-0911-0005-a1b2c3d4e5f6 00000000-0000-0000-0000-000000000000");
}

TEST(ComIDBuffer, AddAndRead) {
  ComID id{};
  ASSERT_EQ(ComID_Parse("50469327-0000-0000-0000-020000000001", &id), 1);
  ScopedBuffer sb(-1);
  ASSERT_EQ(Buffer_AddComID(sb.get(), &id), 0);
  // The buffer receives the 16 packed bytes, not the 36 characters.
  ASSERT_EQ(sb->m_DataSize, 16u);
  ComID back{};
  EXPECT_EQ(Buffer_ReadComID(sb.get(), &back), Buffer_Read_OK);
  EXPECT_EQ(ComID_Equals(&id, &back), 1);
  EXPECT_EQ(sb->m_BytesLeft, 0u);

  uint8_t bad[17] = {0x50, 0x46, 0x93, 0x27, 0, 0, 0x00, 0x01};  // subclass without class
  Buffer b;
  Buffer_SetBorrowed(&b, bad, 17, 17);
  CaptureStdout out;
  // There are enough bytes here, but their content breaks a layout rule. The identifier is not
  // consumed, so the unread count stays at 17.
  EXPECT_EQ(Buffer_ReadComID(&b, &back), Buffer_Read_BadComID);
  EXPECT_EQ(out.Take(), "Buffer_ReadComID: Failed to unpack ComID from buffer!\r");
  EXPECT_EQ(b.m_BytesLeft, 17u);
  // Same bad bytes with 15 counted as data: the length is checked first, so the result is Short
  // and not BadComID.
  Buffer_SetBorrowed(&b, bad, 17, 15);
  EXPECT_EQ(Buffer_ReadComID(&b, &back), Buffer_Read_Short);
  EXPECT_EQ(b.m_BytesLeft, 15u);
}

TEST(Uuid, Parse) {
  struct Case {
    const char* name;
    const char* text;
    int result;
    const char* canonical;
  } cases[] = {
      {"lower case", "420e25aa-b2ae-4ea8-9db0-5487dc11fb35", 0, "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"},
      {"upper case", "420E25AA-B2AE-4EA8-9DB0-5487DC11FB35", 0, "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"},
      {"followed by )", "420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 0, "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"},
      {"followed by text", "420e25aa-b2ae-4ea8-9db0-5487dc11fb35/x.json", 0, "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"},
      {"32 digits without dashes", "420e25aab2ae4ea89db05487dc11fb35", 1, nullptr},
      {"35 characters", "420e25aa-b2ae-4ea8-9db0-5487dc11fb3", 1, nullptr},
      {"dash in the last group", "420e25aa-b2ae-4ea8-9db0-5487dc11-b35", 1, nullptr},
      {"extra dash", "420e25aa-b2ae-4ea8-9db0--487dc11fb35", 1, nullptr},
      {"sign in a pair", "420e25aa-b2ae-4ea8-9db0-+487dc11fb35", 1, nullptr},
      {"space in a pair", "420e25aa-b2ae-4ea8-9db0- 487dc11fb35", 1, nullptr},
      {"not hex", "420e25aa-b2ae-4ea8-9db0-5487dc11fbzz", 1, nullptr},
      {"empty", "", 1, nullptr},
  };
  for (const Case& c : cases) {
    wUUID u{};
    // uuid_Parse reads the first 36 characters and ignores what follows, so an identifier can be
    // taken from the start of a longer text. Digits are checked one by one: a sign or space within
    // a pair is refused.
    EXPECT_EQ(uuid_Parse(&u, c.text), c.result) << c.name;
    EXPECT_EQ(uuid_tryParse(&u, c.text), c.result == 0 ? 1 : 0) << c.name;
    if (c.canonical) {
      EXPECT_STREQ(u.text, c.canonical) << c.name;
    }
  }
  wUUID u{};
  EXPECT_EQ(uuid_Parse(&u, nullptr), 1);
  EXPECT_EQ(uuid_tryParse(&u, nullptr), 0);
  // The bytes of the Services id (checked against Python's uuid module).
  ASSERT_EQ(uuid_Parse(&u, "50469327-b707-45bf-b54c-c5d8fd31c66c"), 0);
  const uint8_t expect[16] = {0x50, 0x46, 0x93, 0x27, 0xb7, 0x07, 0x45, 0xbf,
                              0xb5, 0x4c, 0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c};
  EXPECT_EQ(memcmp(u.bytes, expect, 16), 0);
}

// Unlike uuid_Parse, this check covers the whole string: a character after the 36th makes it
// invalid, and dashes must be in their places.
TEST(Uuid, Validate) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"420e25aa-b2ae-4ea8-9db0-5487dc11fb35", 1},  {"420E25AA-B2AE-4EA8-9DB0-5487DC11FB35", 1},
      {"420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 0},  // 37 characters
      {"420e25aa-b2ae-4ea8-9db0-5487dc11fb3", 0},   {"420e25aab2ae4ea89db05487dc11fb35", 0},
      {"420e25aa-b2ae-4ea8-9db0_5487dc11fb35", 0},  {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(uuid_Validate(c.text), c.result) << c.text;
  EXPECT_EQ(uuid_Validate(nullptr), 0);
}

TEST(Uuid, GenerateAndText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    wUUID u{};
    uuid_Generate(&u);
    ASSERT_EQ(uuid_Validate(u.text), 1) << u.text;
    // Index 14 is the first digit of the third group: 8 + 1 + 4 + 1. The fourth group starts five
    // further on, at 19.
    EXPECT_EQ(u.text[14], '4');                                          // random (version 4) UUIDs
    EXPECT_NE(std::string("89ab").find(u.text[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_STREQ(uuid_Text(u.bytes).c_str(), u.text);
    seen.insert(u.text);
  }
  // A set drops duplicates, so a size of 100 means that no value came twice.
  EXPECT_EQ(seen.size(), 100u);

  const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
  char out[37];
  // Filling the array first makes a missing terminator visible; 37 bytes hold the 36 characters
  // and the NUL.
  memset(out, 'x', sizeof out);
  uuid_ToString(bytes, out);
  EXPECT_STREQ(out, "00010203-0405-0607-0809-0a0b0c0d0eff");
  wUUID u{};
  // Setting the bytes must also refresh the stored text, so that the two forms agree.
  uuid_Set(&u, bytes);
  EXPECT_STREQ(u.text, out);
}

}  // namespace
