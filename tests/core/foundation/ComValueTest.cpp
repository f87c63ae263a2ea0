/*
 * Checks a typed value, ComValue, in each form it takes: printed text, a message form that opens
 * with a type byte, and a fixed-width slot that holds the payload alone. Most tests walk a table
 * of cases, and many build their inputs with Parsed, so a broken parser also fails tests of
 * comparison, conversion and size. Byte-exact expectations fix the message and slot layouts, while
 * filled or guarded memory shows what a failing call leaves behind. Two seeded random tests at the
 * end feed the message reader and the text parser with arbitrary input.
 */
#include "core/foundation/ComValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Takes two digits at a time, so "01c8" gives the bytes 0x01 and 0xc8. Writing the bound as i + 1
// < size keeps it valid for an empty string, where size - 1 would wrap, and leaves a last odd
// digit out. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Parse prints its diagnostics; the tests that do not look at them keep them quiet.
int ParseQuiet(const char* text, ComValue* v) {
  CaptureStdout out;
  int r = ComValue_Parse(text, v);
  out.Take();
  return r;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After a failed parse the test therefore goes on with the zeroed value, which has type NONE, and
// later mismatches in the same test may just follow from that.
ComValue Parsed(const char* text) {
  ComValue v{};
  EXPECT_GT(ParseQuiet(text, &v), 0) << text;
  return v;
}

// Copies the characters into a std::string within the same statement, so callers can keep the text
// whatever the lifetime of the object that ComValue_ToString returns.
std::string Text(const ComValue& v) { return ComValue_ToString(&v).c_str(); }

struct Form {
  const char* text;          // parsed
  const char* printed;       // ComValue_ToString of the parsed value
  const char* wire;          // message form, hex
  const char* wire_printed;  // the value read back from the message form
  const char* slot;          // fixed-slot form, hex
  const char* slot_printed;  // the value read back from the slot
};

// Generated once by gen_comvalue_forms.py (struct.pack('>...') and uuid of
// Python's standard library); rerun it and paste its output to change rows.
const Form k_Forms[] = {
    {"NONE()", "NONE()", "00", "NONE()", "", "NONE()"},
    {"UI8(200)", "UI8(200)", "01c8", "UI8(200)", "c8", "UI8(200)"},
    {"UI16(4660)", "UI16(4660)", "021234", "UI16(4660)", "1234", "UI16(4660)"},
    {"UI32(3735928559)", "UI32(3735928559)", "03deadbeef", "UI32(3735928559)", "deadbeef", "UI32(3735928559)"},
    {"UI64(81985529216486895)", "UI64(81985529216486895)", "040123456789abcdef", "UI64(81985529216486895)",
     "0123456789abcdef", "UI64(81985529216486895)"},
    {"I8(-2)", "I8(-2)", "05fe", "I8(-2)", "fe", "I8(-2)"},
    {"I16(-300)", "I16(-300)", "06fed4", "I16(-300)", "fed4", "I16(-300)"},
    {"I32(-100000)", "I32(-100000)", "07fffe7960", "I32(-100000)", "fffe7960", "I32(-100000)"},
    {"I64(-5000000000)", "I64(-5000000000)", "08fffffffed5fa0e00", "I64(-5000000000)", "fffffffed5fa0e00",
     "I64(-5000000000)"},
    {"BOOL(True)", "BOOL(True)", "0901", "BOOL(True)", "01", "BOOL(True)"},
    {"BOOL(false)", "BOOL(False)", "0900", "BOOL(False)", "00", "BOOL(False)"},
    {"FLOAT(-1.5)", "FLOAT(-1.50)", "0abfc00000", "FLOAT(-1.50)", "bfc00000", "FLOAT(-1.50)"},
    {"DOUBLE(3.14159)", "DOUBLE(3.1416)", "0b400921f9f01b866e", "DOUBLE(3.1416)", "400921f9f01b866e", "DOUBLE(3.1416)"},
    {"STRING(Services)", "STRING(Services)", "0c536572766963657300", "STRING(Services)",
     "53657276696365730000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000",
     "STRING(Services)"},
    {"STRING("
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)",
     "STRING("
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxx)",
     "0c787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787"
     "87878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878"
     "78787878787878787878787878787800",
     "STRING("
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxx)",
     "78787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787"
     "87878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878"
     "787878787878787878787878787878",
     "STRING("
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxx)"},
    {"BUFFER(0001fe)", "BUFFER(0001fe)", "0d030001fe", "BUFFER(0001fe)", "0001fe0000000000000000000000000000",
     "BUFFER(0001fe0000000000000000000000000000)"},
    {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)",
     "0e420e25aab2ae4ea89db05487dc11fb35", "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)",
     "420e25aab2ae4ea89db05487dc11fb35", "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)"},
    {"E48ID(01:02:03:04:05:06)", "E48ID(010203040506)", "0f010203040506", "E48ID(010203040506)", "010203040506",
     "E48ID(010203040506)"},
    {"MAC(aabbccddeeff)", "MAC(aabbccddeeff)", "10aabbccddeeff", "MAC(aabbccddeeff)", "aabbccddeeff",
     "MAC(aabbccddeeff)"},
    {"IP(192.168.1.10)", "IP(192.168.1.10)", "11", "IP(0.0.0.0)", "c0a8010a", "IP(192.168.1.10)"},
};

TEST(ComValueForms, EveryTypeInTextWireAndSlotForm) {
  // Eighteen types, plus a second BOOL row and a second STRING row, make 20. The fixed number
  // catches rows lost when the generated table is pasted in again.
  ASSERT_EQ(std::size(k_Forms), 20u);
  for (const Form& f : k_Forms) {
    // The assertions in this loop carry no row name of their own; the trace adds the row's text to
    // each failure message.
    SCOPED_TRACE(f.text);
    ComValue v = Parsed(f.text);
    EXPECT_EQ(Text(v), f.printed);

    // Message form: the exact bytes, then read back.
    ScopedBuffer sb(-1);
    ASSERT_EQ(Buffer_AddComValue(sb.get(), &v), Buffer_Write_OK);
    // Compares everything written so far, type byte included. UI16(4660) must give 02 12 34: type
    // 2, then 0x1234 with the high byte first.
    EXPECT_EQ(std::vector<uint8_t>(sb->m_Buffer, sb->m_Buffer + sb->m_DataSize), FromHex(f.wire));
    ComValue back{};
    ASSERT_EQ(Buffer_ReadComValue(sb.get(), &back), Buffer_ReadValue_OK);
    // Nothing may be left over: a reader that took fewer bytes than the writer produced would
    // start the next value of a message in the wrong place.
    EXPECT_EQ(sb->m_BytesLeft, 0u);
    EXPECT_EQ(back.type, v.type);
    EXPECT_EQ(Text(back), f.wire_printed);
    // Values are compared only where the message form keeps them whole. The IP row skips this
    // step, since its address is not sent.
    if (std::string(f.printed) == f.wire_printed) {
      EXPECT_EQ(ComValue_Compare(&v, &back), ComValue_Equal);
    }

    // Fixed slot: the exact bytes, then read back; never beyond the slot.
    std::vector<uint8_t> expect = FromHex(f.slot);
    // Four guard bytes of 0xCC follow the slot. They also keep slot[expect.size()] a valid element
    // for NONE, whose slot has no bytes.
    std::vector<uint8_t> slot(expect.size() + 4, 0xCC);
    // The capacity passed is exactly the slot width, and the return value is the number of bytes
    // written, which is 0 for NONE.
    ASSERT_EQ(ComValue_WriteToBuffer(&v, slot.data(), static_cast<uint32_t>(expect.size())),
              static_cast<int>(expect.size()));
    EXPECT_EQ(std::vector<uint8_t>(slot.begin(), slot.begin() + static_cast<long>(expect.size())), expect);
    EXPECT_EQ(slot[expect.size()], 0xCC);
    EXPECT_EQ(ComValue_SlotSize(v.type), static_cast<int>(expect.size()));
    ComValue from_slot{};
    // A slot carries no type byte, so the caller has to set the type before reading;
    // ComValue_ReadFromBuffer depends on it to know the layout.
    from_slot.type = v.type;
    std::vector<uint8_t> exact(expect);  // exactly the slot's bytes: ASan catches a read beyond
    ASSERT_EQ(ComValue_ReadFromBuffer(&from_slot, exact.data(), static_cast<uint32_t>(exact.size())),
              static_cast<int>(exact.size()));
    EXPECT_EQ(Text(from_slot), f.slot_printed);
  }
}

// The same message bytes are read with the other byte order. 02 12 34 now means 0x3412, which is
// 13330, where the default order gives 4660. DOUBLE keeps its high byte first in both orders, so
// its row repeats the bytes and the result of the table above.
TEST(ComValueForms, LittleEndianReadOrderExceptDouble) {
  struct Case {
    const char* wire;
    const char* printed;
  } cases[] = {
      {"021234", "UI16(13330)"},                 // 0x3412
      {"03deadbeef", "UI32(4022250974)"},        // 0xEFBEADDE
      {"06fed4", "I16(-11010)"},                 // 0xD4FE
      {"0a0000c03f", "FLOAT(1.50)"},             // bits 0x3FC00000
      {"0b400921f9f01b866e", "DOUBLE(3.1416)"},  // always high byte first
      {"01c8", "UI8(200)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = FromHex(c.wire);
    Buffer b;
    // The buffer works directly on the vector's memory, which must outlive it. The last two
    // arguments are the capacity and the number of bytes already present; they are equal here
    // because the data is complete.
    Buffer_SetBorrowed(&b, bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()));
    b.m_ReadByteOrder = 1;
    ComValue v{};
    ASSERT_EQ(Buffer_ReadComValue(&b, &v), Buffer_ReadValue_OK) << c.wire;
    EXPECT_EQ(Text(v), c.printed) << c.wire;
  }
}

// Two limits apply to a long text. In memory it keeps 128 characters plus a NUL, hence size 129,
// but the message form carries 127 plus a NUL, so one more character is lost on the way and the
// value read back has size 128.
TEST(ComValueForms, StringOf200CharactersKeeps127OnTheWire) {
  std::string text(200, 'k');
  ComValue v{};
  // With 0 as the last argument a text that is too long is refused; with 1, as in the next call,
  // it is cut to fit.
  EXPECT_EQ(ComValue_SetString(&v, text.c_str(), 0), ComValue_Set_TooLong);
  ASSERT_EQ(ComValue_SetString(&v, text.c_str(), 1), ComValue_Set_OK);
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(ComValue_GetSize(&v), 129);
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v).c_str()), text.substr(0, 128));
  ScopedBuffer sb(-1);
  ASSERT_EQ(Buffer_AddComValue(sb.get(), &v), Buffer_Write_OK);
  EXPECT_EQ(sb->m_DataSize, 1u + 127 + 1);
  ComValue back{};
  ASSERT_EQ(Buffer_ReadComValue(sb.get(), &back), Buffer_ReadValue_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.value)), text.substr(0, 127));
  EXPECT_EQ(back.size, 128);
}

// The largest text accepted without permission to cut. Its NUL lands at index 128, so the payload
// array must hold at least 129 bytes.
TEST(ComValueForms, StringOfExactly128) {
  std::string text(128, 'm');
  ComValue v{};
  ASSERT_EQ(ComValue_SetString(&v, text.c_str(), 0), ComValue_Set_OK);
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(v.value[128], 0);
}

// Incoming STRING forms that are not written by us: 128 characters without a
// NUL take the next byte as their end; without that byte, or without a NUL
// before the end, the read fails without reading beyond the data.
TEST(ComValueForms, IncomingStringWithoutNul) {
  struct Case {
    size_t chars;
    bool extra;  // one more byte after the characters
    int code;
    // Counts the type byte too: 1 + 128 characters + the one byte taken as the end = 130. In the
    // row with 200 characters that end byte is itself a 'z', and the remaining 71 of the 201 bytes
    // stay unread.
    size_t consumed;
  } cases[] = {
      {0, false, Buffer_ReadValue_ShortVariable, 0},   {5, false, Buffer_ReadValue_ShortVariable, 0},
      {127, false, Buffer_ReadValue_ShortVariable, 0}, {128, false, Buffer_ReadValue_ShortVariable, 0},
      {128, true, Buffer_ReadValue_OK, 130},           {200, false, Buffer_ReadValue_OK, 130},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes{ComValue_Type_STRING};
    bytes.insert(bytes.end(), c.chars, 'z');
    if (c.extra) bytes.push_back('!');
    Buffer b;
    Buffer_SetBorrowed(&b, bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()));
    ComValue v;
    // Filling the struct with a pattern first makes the later memcmp meaningful: a failed read
    // must have zeroed the whole value, not merely left it alone.
    memset(&v, 0x11, sizeof v);
    EXPECT_EQ(Buffer_ReadComValue(&b, &v), c.code) << c.chars;
    uint32_t consumed = static_cast<uint32_t>(b.m_ReadPtr - b.m_Buffer);
    EXPECT_EQ(consumed, c.consumed) << c.chars;
    if (c.code == Buffer_ReadValue_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(v.value)), std::string(128, 'z'));
      EXPECT_EQ(v.size, 129);
    } else {
      ComValue cleared{};
      EXPECT_EQ(memcmp(&v, &cleared, sizeof v), 0);
    }
  }
}

// Two codes report data that ends too early. The fixed-width numbers give Short, while BOOL,
// BUFFER, UUID, E48ID and MAC give ShortVariable. A BUFFER count of 130 exceeds the limit of 129
// and gives Short, whereas an allowed count with too few bytes behind it gives ShortVariable.
TEST(ComValueForms, ReadCodes) {
  struct Case {
    const char* name;
    const char* hex;
    int code;
  } cases[] = {
      {"empty", "", Buffer_ReadValue_Empty},
      {"type 18", "12", Buffer_ReadValue_BadType},
      {"type 255", "ff", Buffer_ReadValue_BadType},
      {"UI8 without byte", "01", Buffer_ReadValue_Short},
      {"UI16 one byte", "0212", Buffer_ReadValue_Short},
      {"UI32 type byte only", "03", Buffer_ReadValue_Short},
      {"UI64 seven bytes", "0401020304050607", Buffer_ReadValue_Short},
      {"I32 three bytes", "07010203", Buffer_ReadValue_Short},
      {"FLOAT three bytes", "0a010203", Buffer_ReadValue_Short},
      {"DOUBLE seven bytes", "0b01020304050607", Buffer_ReadValue_Short},
      {"BOOL without byte", "09", Buffer_ReadValue_ShortVariable},
      {"BUFFER without count", "0d", Buffer_ReadValue_ShortVariable},
      {"BUFFER count 130", "0d82", Buffer_ReadValue_Short},
      {"BUFFER count 3, two bytes", "0d030102", Buffer_ReadValue_ShortVariable},
      {"UUID 15 bytes", "0e0102030405060708090a0b0c0d0e0f", Buffer_ReadValue_ShortVariable},
      {"E48ID 5 bytes", "0f0102030405", Buffer_ReadValue_ShortVariable},
      {"MAC 5 bytes", "100102030405", Buffer_ReadValue_ShortVariable},
      {"NONE", "00", Buffer_ReadValue_OK},
      {"IP", "11", Buffer_ReadValue_OK},
      {"BUFFER count 0", "0d00", Buffer_ReadValue_OK},
      {"BOOL 7 reads as true", "0907", Buffer_ReadValue_OK},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = FromHex(c.hex);
    Buffer b;
    Buffer_SetBorrowed(&b, bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()));
    ComValue v;
    memset(&v, 0x11, sizeof v);
    EXPECT_EQ(Buffer_ReadComValue(&b, &v), c.code) << c.name;
    // On failure the output value is zeroed but the read position stays where it was, so the type
    // byte is not consumed either. Callers can rely on both.
    if (c.code != Buffer_ReadValue_OK) {
      ComValue cleared{};
      EXPECT_EQ(memcmp(&v, &cleared, sizeof v), 0) << c.name;
      EXPECT_EQ(b.m_ReadPtr, bytes.data()) << c.name;  // read side unchanged
      EXPECT_EQ(b.m_BytesLeft, bytes.size()) << c.name;
    }
  }
  // The table above checks just the return code for a BOOL byte of 7; this part checks the stored
  // byte. A message read turns 7 into 1, so later code that tests for exactly 1 sees true.
  uint8_t bool_wire[] = {ComValue_Type_BOOL, 7};
  Buffer b;
  Buffer_SetBorrowed(&b, bool_wire, 2, 2);
  ComValue v{};
  ASSERT_EQ(Buffer_ReadComValue(&b, &v), Buffer_ReadValue_OK);
  EXPECT_EQ(v.value[0], 1);
}

// 129 bytes is the most a BUFFER can hold. Its message form is then 1 type byte + 1 count byte +
// 129 data bytes = 131.
TEST(ComValueForms, BufferCountLimit) {
  std::vector<uint8_t> bytes(129, 0xB0);
  ComValue v{};
  ASSERT_EQ(ComValue_SetBuffer(&v, bytes.data(), 129), ComValue_Set_OK);
  // This refused call sits between the good one and the write, so the size and comparison checks
  // below also show that v still holds its 129 bytes.
  EXPECT_EQ(ComValue_SetBuffer(&v, bytes.data(), 130), ComValue_Set_TooLong);
  ScopedBuffer sb(-1);
  ASSERT_EQ(Buffer_AddComValue(sb.get(), &v), Buffer_Write_OK);
  EXPECT_EQ(sb->m_DataSize, 131u);
  EXPECT_EQ(sb->m_Buffer[1], 129);
  ComValue back{};
  ASSERT_EQ(Buffer_ReadComValue(sb.get(), &back), Buffer_ReadValue_OK);
  EXPECT_EQ(back.size, 129);
  EXPECT_EQ(ComValue_Compare(&v, &back), ComValue_Equal);
}

// An add must be all or nothing. If the type byte stayed behind after the payload failed to fit, a
// reader would take the bytes that follow for that value's payload.
TEST(ComValueForms, FailedAddLeavesNoTypeByte) {
  ComValue v{};
  ASSERT_EQ(ComValue_SetString(&v, "Services", 0), ComValue_Set_OK);
  uint8_t mem[6];
  Buffer b;
  // Six bytes of capacity with none in use. After the single byte 0x42 five are free, too few for
  // the STRING, which needs 1 + 8 + 1 = 10.
  Buffer_SetBorrowed(&b, mem, sizeof mem, 0);
  ASSERT_EQ(Buffer_AddUInt8(&b, 0x42), 0);
  EXPECT_EQ(Buffer_AddComValue(&b, &v), Buffer_Write_NoRoom);
  EXPECT_EQ(b.m_DataSize, 1u);
  EXPECT_EQ(b.m_BytesLeft, 1u);
  ComValue u{};
  ComValue_SetUI32(&u, 7);
  // This is the real proof of the rollback: type byte plus four data bytes need all five free
  // places, so a leftover type byte would make the add fail.
  EXPECT_EQ(Buffer_AddComValue(&b, &u), Buffer_Write_OK);  // five bytes still fit
  EXPECT_EQ(Buffer_AddComValue(&b, &u), Buffer_Write_NoRoom);
  EXPECT_EQ(b.m_DataSize, 6u);
}

// Type codes run from 0 to 17, but the field can hold more. Such a value prints as NONE and is
// sent as its bare type byte, while the slot functions refuse it because they have no width for
// it.
TEST(ComValueForms, TypesAbove17) {
  ComValue v{};
  v.type = 42;
  v.value[0] = 9;
  EXPECT_EQ(Text(v), "NONE()");
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v).c_str()), "");
  EXPECT_EQ(ComValue_GetSize(&v), 0);
  ScopedBuffer sb(-1);
  ASSERT_EQ(Buffer_AddComValue(sb.get(), &v), Buffer_Write_OK);
  EXPECT_EQ(sb->m_DataSize, 1u);  // the type byte only
  EXPECT_EQ(sb->m_Buffer[0], 42);
  uint8_t slot[200];
  EXPECT_EQ(ComValue_WriteToBuffer(&v, slot, sizeof slot), ComValue_Slot_BadType);
  EXPECT_EQ(ComValue_ReadFromBuffer(&v, slot, sizeof slot), ComValue_Slot_BadType);
  ComValue other{};
  other.type = 42;
  // The first payload byte is 9 in v and 0 in other, yet they count as equal: for an unknown type
  // the comparison goes by the type code alone.
  EXPECT_EQ(ComValue_Compare(&v, &other), ComValue_Equal);
  other.type = 43;
  EXPECT_EQ(ComValue_Compare(&v, &other), ComValue_Different);
}

TEST(ComValueSlots, ShortSlotsAndBoolByte) {
  struct Case {
    uint8_t type;
    uint32_t width;
  } cases[] = {{ComValue_Type_UI16, 2},    {ComValue_Type_DOUBLE, 8}, {ComValue_Type_STRING, 128},
               {ComValue_Type_BUFFER, 17}, {ComValue_Type_UUID, 16},  {ComValue_Type_IP, 4}};
  for (const Case& c : cases) {
    // One byte less than the slot needs. The value starts with 0x77 and the memory with 0x31, so a
    // partial copy in either direction would show in the first byte.
    std::vector<uint8_t> bytes(c.width - 1, 0x31);
    ComValue v{};
    v.type = c.type;
    v.value[0] = 0x77;
    EXPECT_EQ(ComValue_ReadFromBuffer(&v, bytes.data(), c.width - 1), ComValue_Slot_Short) << int(c.type);
    EXPECT_EQ(v.value[0], 0x77);  // unchanged
    EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes.data(), c.width - 1), ComValue_Slot_Short) << int(c.type);
    EXPECT_EQ(bytes[0], 0x31);
  }
  // BOOL: true only for the byte 1.
  const uint8_t bytes[] = {1, 2, 0};
  // Slots and messages treat odd BOOL bytes differently: a slot byte of 2 reads as false here,
  // while a message byte of 7 reads as true.
  for (int i = 0; i < 3; ++i) {
    ComValue v{};
    v.type = ComValue_Type_BOOL;
    ASSERT_EQ(ComValue_ReadFromBuffer(&v, bytes + i, 1), 1);
    EXPECT_EQ(v.value[0], i == 0 ? 1 : 0);
  }
}

// A positive result is the number of characters used, up to and including the first ")", so
// "STRING(a)b)" gives 9 of its 11. For numbers, a Bad code means no valid value could be read and
// a Trailing code means a value was followed by something else: "256" is out of range for UI8,
// while "25a" stops after 25. For BOOL the length picks the word to match: four characters must be
// true or True, five false or False, and other lengths fail at once.
TEST(ComValueParse, Codes) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"UI8(255)", 8},
      {"UI8(25a)", ComValue_Parse_UI8Trailing},
      {"UI8()", ComValue_Parse_BadUI8},
      {"UI8(256)", ComValue_Parse_BadUI8},  // out of range, not wrapped
      {"UI8(-1)", ComValue_Parse_BadUI8},
      {"UI8( 5)", ComValue_Parse_BadUI8},  // digits only
      {"UI8(+5)", ComValue_Parse_BadUI8},
      {"UI8(0x10)", ComValue_Parse_UI8Trailing},  // decimal only: 0 then "x10"
      {"UI16(65535)", 11},
      {"UI16(65536)", ComValue_Parse_BadUI16},
      {"UI16(1.5)", ComValue_Parse_UI16Trailing},
      {"UI32(4294967295)", 16},
      {"UI32(-1)", ComValue_Parse_BadUI32},
      {"UI32(4294967296)", ComValue_Parse_BadUI32},
      {"UI32(12 )", ComValue_Parse_UI32Trailing},
      {"UI64(18446744073709551615)", 26},
      {"UI64(18446744073709551616)", ComValue_Parse_BadUI64},
      {"UI64(99999999999999999999999999)", ComValue_Parse_BadUI64},
      {"UI64(1x)", ComValue_Parse_UI64Trailing},
      {"I8(-128)", 8},
      {"I8(127)", 7},
      {"I8(128)", ComValue_Parse_BadI8},
      {"I8(-129)", ComValue_Parse_BadI8},
      {"I8(-)", ComValue_Parse_BadI8},
      {"I8(5-)", ComValue_Parse_I8Trailing},
      {"I16(-32768)", 11},
      {"I16(32768)", ComValue_Parse_BadI16},
      {"I16(1e)", ComValue_Parse_I16Trailing},
      {"I32(-2147483648)", 16},
      {"I32(2147483648)", ComValue_Parse_BadI32},
      {"I32(010)", 8},  // leading zeros are decimal
      {"I32(7;)", ComValue_Parse_I32Trailing},
      {"I64(-9223372036854775808)", 25},
      {"I64(9223372036854775808)", ComValue_Parse_BadI64},
      {"I64(1 )", ComValue_Parse_I64Trailing},
      {"BOOL(true)", 10},
      {"BOOL(True)", 10},
      {"BOOL(TRUE)", ComValue_Parse_NotTrue},
      {"BOOL(tru3)", ComValue_Parse_NotTrue},
      {"BOOL(false)", 11},
      {"BOOL(False)", 11},
      {"BOOL(FALSE)", ComValue_Parse_NotFalse},
      {"BOOL(1)", ComValue_Parse_BoolLength},
      {"BOOL()", ComValue_Parse_BoolLength},
      {"FLOAT(1.5)", 10},
      {"FLOAT(-.5e2)", 12},
      {"FLOAT(nan)", 10},
      {"FLOAT(abc)", ComValue_Parse_BadFLOAT},
      {"FLOAT(.)", ComValue_Parse_BadFLOAT},
      {"FLOAT(1e39)", ComValue_Parse_BadFLOAT},  // beyond single precision
      {"FLOAT(0x10)", ComValue_Parse_FLOATTrailing},
      {"FLOAT(1.5x)", ComValue_Parse_FLOATTrailing},
      {"DOUBLE(3.14159)", 15},
      {"DOUBLE(-inf)", 12},
      {"DOUBLE(1e400)", ComValue_Parse_BadDOUBLE},
      {"DOUBLE()", ComValue_Parse_BadDOUBLE},
      {"DOUBLE(2.5 )", ComValue_Parse_DOUBLETrailing},
      {"STRING()", 8},
      {"STRING(a)b)", 9},  // the value ends at the first ")"
      {"BUFFER()", 8},
      {"BUFFER(00ff10)", 14},
      {"BUFFER(0)", ComValue_Parse_BadBUFFER},
      {"BUFFER(zz)", ComValue_Parse_BadBUFFER},
      {"BUFFER(0:ff)", ComValue_Parse_BadBUFFER},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 42},
      {"UUID(420E25AA-B2AE-4EA8-9DB0-5487DC11FB35)", 42},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35", ComValue_Parse_NoClose},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb3)", ComValue_Parse_BadUUID},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35x)", ComValue_Parse_BadUUID},
      {"UUID(420e25aab2ae4ea89db05487dc11fb35)", ComValue_Parse_BadUUID},
      {"E48ID(010203040506)", 19},
      {"E48ID(01:02:03:04:05:06)", 24},
      {"E48ID(0102030405)", ComValue_Parse_BadE48ID},
      {"E48ID(01020304050g)", ComValue_Parse_BadE48ID},
      {"E48ID(01020304050607)", ComValue_Parse_E48IDTrailing},
      {"MAC(aabbccddeeff)", 17},
      {"MAC(aabbcc)", ComValue_Parse_BadMAC},
      {"MAC(aabbccddeeff:)", ComValue_Parse_MACTrailing},
      {"IP(192.168.1.10)", 16},
      {"IP(256.1.1.1)", ComValue_Parse_BadIP},
      {"IP(1.2.3)", ComValue_Parse_BadIP},
      {"IP(1..2.3)", ComValue_Parse_BadIP},
      {"IP(1.2.3.4.5)", ComValue_Parse_IPTrailing},
      {"IP(1.2.3.4 )", ComValue_Parse_IPTrailing},
      {"NONE()", 6},
      {"NONE(anything at all)", 21},
      {"ui8(1)", ComValue_Parse_UnknownType},
      {"UI9(1)", ComValue_Parse_UnknownType},
      {"(1)", ComValue_Parse_TypeLength},
      {"ABCDEFGHIJKLMNOP(1)", ComValue_Parse_TypeLength},
      {"UI8", ComValue_Parse_NoOpen},
      {"UI8(1", ComValue_Parse_NoClose},
  };
  for (const Case& c : cases) {
    ComValue v;
    // The pattern shows whether a failed parse touched the value. Unlike Buffer_ReadComValue,
    // which zeroes its output on failure, the parser must leave the earlier contents in place.
    memset(&v, 0x5A, sizeof v);
    ComValue untouched = v;
    int r = ParseQuiet(c.text, &v);
    EXPECT_EQ(r, c.result) << c.text;
    if (r < 0) {
      EXPECT_EQ(memcmp(&v, &untouched, sizeof v), 0) << c.text;  // written only on success
    }
  }
  ComValue v{};
  EXPECT_EQ(ComValue_Parse(nullptr, &v), ComValue_Parse_NoText);
}

TEST(ComValueParse, ValuesAndSizes) {
  struct Case {
    const char* text;
    const char* printed;
    // The size field as the parser sets it, which is not always the length of the data: BOOL
    // stores 0 and STRING(a) stores 128. ComValue_GetSize works out the length instead, giving 1
    // for a BOOL and 9 for "Services".
    uint8_t size;
  } cases[] = {
      {"UI8(255)", "UI8(255)", 1},
      {"UI64(18446744073709551615)", "UI64(18446744073709551615)", 8},
      {"I8(-128)", "I8(-128)", 1},
      {"I64(-9223372036854775808)", "I64(-9223372036854775808)", 8},
      {"I32(010)", "I32(10)", 4},
      {"BOOL(False)", "BOOL(False)", 0},
      {"BOOL(true)", "BOOL(True)", 0},
      {"STRING(a)b)", "STRING(a)", 128},
      {"BUFFER(00FF10)", "BUFFER(00ff10)", 3},
      {"BUFFER()", "BUFFER()", 0},
      {"UUID(420E25AA-B2AE-4EA8-9DB0-5487DC11FB35)", "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 16},
      {"MAC(aa:bb:cc:dd:ee:ff)", "MAC(aabbccddeeff)", 6},
      {"IP(0.0.0.0)", "IP(0.0.0.0)", 4},
      {"FLOAT(-.5e2)", "FLOAT(-50.00)", 4},
      {"DOUBLE(-inf)", "DOUBLE(-inf)", 8},
      {"NONE(x)", "NONE()", 0},
  };
  for (const Case& c : cases) {
    ComValue v = Parsed(c.text);
    EXPECT_EQ(Text(v), c.printed) << c.text;
    EXPECT_EQ(v.size, c.size) << c.text;
  }
  // A text of more than 128 characters is cut.
  std::string longer = "STRING(" + std::string(150, 'w') + ")";
  ComValue v = Parsed(longer.c_str());
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v).c_str()), std::string(128, 'w'));
}

// Fixes the exact diagnostics, whose lines follow the parser's progress. The length appears once
// "(" is found, the name once that length is accepted, and the failure line last. A text without
// "(" prints nothing, and a name of 16 characters stops after the length line.
TEST(ComValueParse, PrintedLines) {
  ComValue v{};
  {
    // Each capture has its own block, so it is destroyed before the next one starts and no output
    // runs over from one case into another.
    CaptureStdout out;
    EXPECT_EQ(ComValue_Parse("UI8(25a)", &v), ComValue_Parse_UI8Trailing);
    EXPECT_EQ(out.Take(), "TypeLength: 3\r\nTypeStr: \"UI8\"\r\nFailed to parse ComValue(\"UI8(25a)\")! Err: -7\r\n");
  }
  {
    CaptureStdout out;
    EXPECT_EQ(ComValue_Parse("STRING(Services)", &v), 16);
    EXPECT_EQ(out.Take(), "TypeLength: 6\r\nTypeStr: \"STRING\"\r\n");
  }
  {
    CaptureStdout out;
    EXPECT_EQ(ComValue_Parse("ABCDEFGHIJKLMNOP(1)", &v), ComValue_Parse_TypeLength);
    EXPECT_EQ(out.Take(), "TypeLength: 16\r\n");
  }
  {
    CaptureStdout out;
    EXPECT_EQ(ComValue_Parse("UI8(1", &v), ComValue_Parse_NoClose);  // codes above -6 print no failure line
    EXPECT_EQ(out.Take(), "TypeLength: 3\r\nTypeStr: \"UI8\"\r\n");
  }
  {
    CaptureStdout out;
    EXPECT_EQ(ComValue_Parse("nothing", &v), ComValue_Parse_NoOpen);
    EXPECT_EQ(out.Take(), "");
  }
}

TEST(ComValueText, BareValues) {
  struct Case {
    const char* text;
    const char* bare;
  } cases[] = {
      {"BOOL(True)", "true"},
      {"BOOL(false)", "false"},
      {"NONE()", ""},
      {"DOUBLE(3.14159)", "3.1416"},
      {"FLOAT(2)", "2.00"},
      {"BUFFER(0a0b)", "0a0b"},
      {"STRING(Services)", "Services"},
      {"I16(-5)", "-5"},
      {"IP(10.0.0.1)", "10.0.0.1"},
      {"E48ID(0a0b0c0d0e0f)", "0a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    ComValue v = Parsed(c.text);
    EXPECT_EQ(std::string(ComValue_ToString_ex(&v).c_str()), c.bare) << c.text;
  }
  // A BOOL byte other than 1 prints as false.
  ComValue v{};
  // Set by hand, because a value read from a message or a slot holds just 0 or 1 in its BOOL byte.
  v.type = ComValue_Type_BOOL;
  v.value[0] = 2;
  EXPECT_EQ(Text(v), "BOOL(False)");
  // Two texts in one line.
  ComValue a = Parsed("UI8(1)");
  ComValue b = Parsed("STRING(x)");
  // C++ does not fix the order in which the two operands are evaluated, so the second call may run
  // before the first text is copied. If both results shared one static buffer, the line could show
  // the same text twice.
  std::string line = std::string(ComValue_ToString(&a).c_str()) + " " + ComValue_ToString(&b).c_str();
  EXPECT_EQ(line, "UI8(1) STRING(x)");
}

// Float and Double go through the setters rather than text, so the tests get exact bit patterns
// such as 0.01f, which the tests at the edge of a tolerance depend on.
ComValue Float(float f) {
  ComValue v{};
  ComValue_SetFloat(&v, f);
  return v;
}

ComValue Double(double d) {
  ComValue v{};
  ComValue_SetDouble(&v, d);
  return v;
}

// The first operand sets the tolerance: 0.01 for FLOAT, 0.0001 for DOUBLE. A difference equal to
// the limit still passes when the types are mixed, but not when they are the same. Swapping
// operands can therefore change the result: 1.0 and 1.001 differ with the DOUBLE first, yet lie
// within 0.01 with the FLOAT first. Outside this pair, values of different types differ even when
// the number is the same, as with UI8 1 and I8 1.
TEST(ComValueCompare, Tolerances) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  // Infinity minus infinity is NaN, and NaN fails every "less than" test, so a plain tolerance
  // check would call two equal infinities different. The rows with inf and NaN require both kinds
  // to match themselves.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ComValue a, b;
    // 0 means equal and 1 different; there is no ordering between values.
    int result;
  } cases[] = {
      {"FLOAT 1.0 ~ DOUBLE 1.005", Float(1.0f), Double(1.005), 0},
      {"FLOAT 1.0 vs DOUBLE 1.02", Float(1.0f), Double(1.02), 1},
      {"FLOAT 0 ~ DOUBLE 0.01f (inclusive)", Float(0.0f), Double(static_cast<double>(0.01f)), 0},
      {"DOUBLE 1.0 ~ FLOAT 1.00005", Double(1.0), Float(1.00005f), 0},
      {"DOUBLE 1.0 vs FLOAT 1.001", Double(1.0), Float(1.001f), 1},
      {"DOUBLE 0 ~ FLOAT 0.0001f (inclusive)", Double(0.0), Float(0.0001f), 0},
      {"FLOAT 1.0 ~ FLOAT 1.005", Float(1.0f), Float(1.005f), 0},
      {"FLOAT 0 vs FLOAT 0.01f (exclusive)", Float(0.0f), Float(0.01f), 1},
      {"FLOAT 1.0 vs FLOAT 1.02", Float(1.0f), Float(1.02f), 1},
      {"DOUBLE 2 ~ DOUBLE 2.00005", Double(2.0), Double(2.00005), 0},
      {"DOUBLE 0 vs DOUBLE 0.0001 (exclusive)", Double(0.0), Double(0.0001), 1},
      {"DOUBLE NaN == DOUBLE NaN", Double(dnan), Double(dnan), 0},
      {"DOUBLE NaN vs DOUBLE 0", Double(dnan), Double(0.0), 1},
      {"DOUBLE 0 vs DOUBLE NaN", Double(0.0), Double(dnan), 1},
      {"FLOAT NaN == FLOAT NaN", Float(fnan), Float(fnan), 0},
      {"FLOAT NaN vs FLOAT 1", Float(fnan), Float(1.0f), 1},
      {"FLOAT NaN == DOUBLE NaN", Float(fnan), Double(dnan), 0},
      {"DOUBLE NaN vs FLOAT 0", Double(dnan), Float(0.0f), 1},
      {"DOUBLE inf == DOUBLE inf", Double(inf), Double(inf), 0},
      {"DOUBLE inf vs DOUBLE -inf", Double(inf), Double(-inf), 1},
      {"FLOAT inf == DOUBLE inf", Float(static_cast<float>(inf)), Double(inf), 0},
      {"DOUBLE inf vs DOUBLE 1e308", Double(inf), Double(1e308), 1},
      {"UI8 1 vs I8 1", Parsed("UI8(1)"), Parsed("I8(1)"), 1},
      {"UI32 vs UI64 of 5", Parsed("UI32(5)"), Parsed("UI64(5)"), 1},
      {"UI16 equal", Parsed("UI16(513)"), Parsed("UI16(513)"), 0},
      {"UI16 differ", Parsed("UI16(513)"), Parsed("UI16(514)"), 1},
      {"I64 differ", Parsed("I64(-1)"), Parsed("I64(1)"), 1},
      {"BOOL equal", Parsed("BOOL(true)"), Parsed("BOOL(True)"), 0},
      {"STRING equal", Parsed("STRING(ab)"), Parsed("STRING(ab)"), 0},
      {"STRING differ", Parsed("STRING(ab)"), Parsed("STRING(abc)"), 1},
      {"BUFFER sizes differ", Parsed("BUFFER(00)"), Parsed("BUFFER(0000)"), 1},
      {"BUFFER bytes differ", Parsed("BUFFER(0001)"), Parsed("BUFFER(0002)"), 1},
      {"UUID equal across case", Parsed("UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)"),
       Parsed("UUID(420E25AA-B2AE-4EA8-9DB0-5487DC11FB35)"), 0},
      {"MAC differ", Parsed("MAC(000000000001)"), Parsed("MAC(000000000002)"), 1},
      {"MAC vs E48ID", Parsed("MAC(000000000001)"), Parsed("E48ID(000000000001)"), 1},
      {"IP differ", Parsed("IP(1.2.3.4)"), Parsed("IP(1.2.3.5)"), 1},
      {"NONE equal", Parsed("NONE()"), Parsed("NONE(z)"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ComValue_Compare(&c.a, &c.b), c.result) << c.name;
}

// Integers wrap when incremented, so UI8 goes from 255 to 0 and I8 from 127 to -128, while BOOL,
// STRING, UUID and NONE stay as they are. As a bool, a number needs more than being non-zero: -1
// and 0.5 give false, 1 and 2.5 give true. A STRING is true for "true" or "True", but not "TRUE".
TEST(ComValueConvert, ToDoubleToBoolIncrement) {
  struct Case {
    const char* text;
    // The largest UI64 and I64 values have no exact double. 18446744073709551615 rounds to
    // 18446744073709551616, and the literal in the table rounds the same way, so an exact
    // comparison still works.
    double as_double;
    bool as_bool;
    const char* incremented;
  } cases[] = {
      {"UI8(255)", 255, true, "UI8(0)"},
      {"UI8(0)", 0, false, "UI8(1)"},
      {"UI16(65535)", 65535, true, "UI16(0)"},
      {"UI32(4294967295)", 4294967295.0, true, "UI32(0)"},
      {"UI64(18446744073709551615)", 18446744073709551615.0, true, "UI64(0)"},
      {"I8(127)", 127, true, "I8(-128)"},
      {"I8(-1)", -1, false, "I8(0)"},
      {"I16(32767)", 32767, true, "I16(-32768)"},
      {"I32(2147483647)", 2147483647, true, "I32(-2147483648)"},
      {"I64(9223372036854775807)", 9223372036854775807.0, true, "I64(-9223372036854775808)"},
      {"I64(0)", 0, false, "I64(1)"},
      {"BOOL(true)", 1, true, "BOOL(True)"},
      {"FLOAT(0.5)", 0.5, false, "FLOAT(1.50)"},
      {"FLOAT(1)", 1, true, "FLOAT(2.00)"},
      {"DOUBLE(2.5)", 2.5, true, "DOUBLE(3.5000)"},
      {"DOUBLE(nan)", std::nan(""), false, "DOUBLE(nan)"},
      {"STRING(true)", 0, true, "STRING(true)"},
      {"STRING(True)", 0, true, "STRING(True)"},
      {"STRING(TRUE)", 0, false, "STRING(TRUE)"},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 0, false, "UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)"},
      {"NONE()", 0, false, "NONE()"},
  };
  for (const Case& c : cases) {
    ComValue v = Parsed(c.text);
    double d = ComValue_ToDouble(&v);
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.as_double))
      EXPECT_TRUE(std::isnan(d)) << c.text;
    else
      EXPECT_EQ(d, c.as_double) << c.text;
    EXPECT_EQ(ComValue_ToBool(&v), c.as_bool) << c.text;
    // Runs last because it changes v in place; both conversions above need the parsed value.
    ComValue_Increment(&v);
    EXPECT_EQ(Text(v), c.incremented) << c.text;
  }
  ComValue b{};
  b.type = ComValue_Type_BOOL;
  b.value[0] = 2;
  EXPECT_EQ(ComValue_ToDouble(&b), 0.0);  // only the byte 1 counts as 1.0
  EXPECT_TRUE(ComValue_ToBool(&b));       // any non-zero byte is true
}

// For STRING the result counts the characters up to the NUL plus the NUL itself, so "Services"
// gives 9 and an empty text 1. BUFFER gives its stored byte count.
TEST(ComValueSize, GetSize) {
  struct Case {
    const char* text;
    int size;
  } cases[] = {
      {"NONE()", 0},
      {"UI8(1)", 1},
      {"UI16(1)", 2},
      {"UI32(1)", 4},
      {"UI64(1)", 8},
      {"I8(1)", 1},
      {"I16(1)", 2},
      {"I32(1)", 4},
      {"I64(1)", 8},
      {"BOOL(true)", 1},
      {"FLOAT(1)", 4},
      {"DOUBLE(1)", 8},
      {"STRING(Services)", 9},
      {"STRING()", 1},
      {"BUFFER(010203)", 3},
      {"UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)", 16},
      {"E48ID(010203040506)", 6},
      {"MAC(010203040506)", 6},
      {"IP(1.2.3.4)", 4},
  };
  for (const Case& c : cases) {
    ComValue v = Parsed(c.text);
    EXPECT_EQ(ComValue_GetSize(&v), c.size) << c.text;
  }
  // A text filling the whole payload is cut at 128 characters.
  ComValue v{};
  v.type = ComValue_Type_STRING;
  memset(v.value, 'a', sizeof v.value);
  // Asking for the size can modify the value: with no NUL in the payload, the call writes one at
  // index 128, which the next line checks. Code that shares a ComValue must not treat this call as
  // read-only.
  EXPECT_EQ(ComValue_GetSize(&v), 129);
  EXPECT_EQ(v.value[128], 0);
  // A BUFFER size field beyond 129 is never trusted.
  v.type = ComValue_Type_BUFFER;
  v.size = 200;
  EXPECT_EQ(ComValue_GetSize(&v), 129);
}

TEST(ComValueTables, NamesAndBits) {
  const char* names[] = {"NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
                         "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
  // These are slot widths in bits, so STRING is 128 * 8 = 1024 and BUFFER 17 * 8 = 136, although a
  // BUFFER in memory or in a message can hold 129 bytes. BOOL counts as 1 bit but takes a whole
  // byte in a slot.
  const int bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
  // The index is the type code, so both arrays must stay in code order. A new type needs an entry
  // in each, or this loop reads past their ends.
  for (int i = 0; i < ComValue_Type_Count; ++i) {
    EXPECT_STREQ(ComValue_Type_PRI[i], names[i]);
    EXPECT_EQ(ComValue_Type_BitSize[i], bits[i]) << names[i];
  }
  EXPECT_STREQ(ComValue_TypeName(18), "NONE");
}

// One value is reused from setter to setter on purpose, so anything a setter fails to overwrite
// stays visible to the checks that follow.
TEST(ComValueMake, SettersAndClear) {
  ComValue v;
  memset(&v, 0x33, sizeof v);
  ComValue_Clear(&v);
  ComValue zero{};
  EXPECT_EQ(memcmp(&v, &zero, sizeof v), 0);
  ComValue_SetUI16(&v, 4660);
  EXPECT_EQ(Text(v), "UI16(4660)");
  EXPECT_EQ(ComValue_Get<uint16_t>(&v), 4660);
  ComValue_SetI64(&v, -5);
  EXPECT_EQ(Text(v), "I64(-5)");
  ComValue_SetBool(&v, true);
  ComValue parsed = Parsed("BOOL(True)");
  // v held I64(-5) just before, with non-zero bytes throughout its payload. Equality with a
  // freshly parsed BOOL shows that the setter clears the old bytes as well as storing the new one.
  EXPECT_EQ(memcmp(&v, &parsed, sizeof v), 0);  // made either way, byte for byte the same
  const uint8_t ip[] = {127, 0, 0, 1};
  ComValue_SetIP(&v, ip);
  EXPECT_EQ(Text(v), "IP(127.0.0.1)");
  const uint8_t id[16] = {0x42, 0x0e, 0x25, 0xaa, 0xb2, 0xae, 0x4e, 0xa8,
                          0x9d, 0xb0, 0x54, 0x87, 0xdc, 0x11, 0xfb, 0x35};
  ComValue_SetUUID(&v, id);
  parsed = Parsed("UUID(420e25aa-b2ae-4ea8-9db0-5487dc11fb35)");
  EXPECT_EQ(memcmp(&v, &parsed, sizeof v), 0);
}

}  // namespace

// Random inputs for the two parsers of outside data: every result is one of
// the documented codes, the read side moves only on success, and nothing is
// read beyond the data (each input lives in memory of exactly its length, so
// ASan reports any overread).
TEST(ComValueRobustness, RandomWireInput) {
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 159, enough for the longest single values, a 130-byte STRING and a
    // 131-byte BUFFER, with room for another value behind them.
    std::vector<uint8_t> bytes(rng() % 160);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // In about three rounds of four the first byte becomes a code from 0 to 18. Left fully random
    // it would rarely be a known type, and most rounds would end at the type check; 18 is the
    // first invalid code and keeps that edge in play.
    if (!bytes.empty() && rng() % 4 != 0) bytes[0] = static_cast<uint8_t>(rng() % 19);  // mostly valid types
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
    Buffer b;
    Buffer_SetBorrowed(&b, exact.get(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()));
    b.m_ReadByteOrder = static_cast<int32_t>(rng() % 2);
    // Reads value after value from the same input, so later reads start at positions that earlier
    // ones chose. The loop ends because each success must shrink m_BytesLeft, as asserted below,
    // and the first other code breaks out.
    while (true) {
      uint32_t left = b.m_BytesLeft;
      ComValue v;
      int r = Buffer_ReadComValue(&b, &v);
      ASSERT_TRUE(r == 0 || r == 1 || r == -1 || r == -2 || r == -3) << r;
      if (r != 0) {
        ASSERT_EQ(b.m_BytesLeft, left);
        break;
      }
      ASSERT_LT(b.m_BytesLeft, left);
      ASSERT_LT(v.type, ComValue_Type_Count);
      ScopedBuffer again(-1);
      // Ties the reader to the writer: a count or text length that the reader accepts but the
      // writer refuses would show up here.
      ASSERT_EQ(Buffer_AddComValue(again.get(), &v), Buffer_Write_OK);  // whatever was read can be written
    }
  }
}

// The type name is always a real one and is always followed by "(", so parsing gets past the name
// lookup and the random part reaches the code for each type's value.
TEST(ComValueRobustness, RandomTextInput) {
  std::mt19937 rng(7);
  // Holds the characters that valid values are made of, such as digits, signs, separators, hex
  // letters and the letters of True and False, so that some inputs parse and others fail late. The
  // - 1 where it is indexed leaves out the closing NUL.
  const char alphabet[] = "()0123456789abcdefABCDEF-+.:xe TruFalsn";
  CaptureStdout quiet;
  for (int round = 0; round < 20000; ++round) {
    std::string text = ComValue_Type_PRI[rng() % ComValue_Type_Count];
    text += '(';
    size_t n = rng() % 48;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    // Half the texts get no closing parenthesis here, though the random part may contain one of
    // its own and so end the value early.
    if (rng() % 2) text += ')';
    ComValue v{};
    int r = ComValue_Parse(text.c_str(), &v);
    ASSERT_GE(r, -36) << text;
    // Zero would be neither a failure code nor a length. A success uses at least the type name and
    // both parentheses, so its result is always positive.
    ASSERT_NE(r, 0) << text;
    if (r > 0) {
      ASSERT_LE(static_cast<size_t>(r), text.size()) << text;
      ASSERT_EQ(text[static_cast<size_t>(r) - 1], ')') << text;
    }
    // Starts at the "(" that each text contains, so find cannot return npos. The result is not
    // checked; the call just has to get through arbitrary text.
    wUUID u;
    uuid_Parse(&u, text.c_str() + text.find('('));
  }
  quiet.Take();
}
