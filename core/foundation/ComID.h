// Identifiers: the structured device id (ComID) carried in every message
// header, and plain random UUIDs that name services, sessions, modules,
// points, schedules, alarms and files. Both are written as 36-character
// lower-case text 8-4-4-4-12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A small text returned by value, so that two of them can be printed in one
// line: printf("%s %s", ComID_ToString(&a).c_str(), ComID_ToString(&b).c_str()).
// The text lives as long as the returned object (the whole statement).
template <size_t N>
struct FixedText {
  char text[N];
  const char* c_str() const { return text; }
};

constexpr size_t UUID_Size = 16;        // bytes
constexpr size_t UUID_TextLength = 36;  // characters, without the NUL
using IdText = FixedText<UUID_TextLength + 1>;

// A record's UUID: its 16 bytes followed directly by their text; the uuid_
// functions that fill the bytes also fill the text.
struct wUUID {
  uint8_t bytes[UUID_Size];        // the id
  char text[UUID_TextLength + 1];  // lower-case 8-4-4-4-12 text and NUL
};
static_assert(sizeof(wUUID) == 53 && offsetof(wUUID, text) == 16);
static_assert(std::is_trivially_copyable_v<wUUID>);

// --- device id -----------------------------------------------------------------

constexpr size_t ComID_PackedSize = 16;
constexpr uint32_t ComID_MaxClass = 9;      // class below 10
constexpr uint32_t ComID_MaxSubClass = 17;  // 0 whenever the class is 0
constexpr uint8_t ComID_MaxIndex = 7;

// Unpacked form (in memory). Packed (wire and text): prefix 0-3, number 4-5
// high byte first, class 6, subclass 7, reserved 8 (0), index 9, address 10-15.
struct ComID {
  uint8_t prefix[4];     // taken unchanged
  uint16_t number;       // host order
  uint32_t deviceClass;  // 0 to 9
  uint32_t subClass;     // 0 to 17; 0 when deviceClass is 0
  uint8_t spare;         // unused
  uint8_t index;         // 0 to 7
  uint8_t address[6];    // hardware (MAC) address
};
static_assert(std::is_trivially_copyable_v<ComID>);

// 1 when the 16 bytes obey every rule above (checked in the order class,
// subclass, subclass with class 0, reserved, index), else 0; id may then be
// partly written.
int ComID_Unpack(const uint8_t* packed, ComID* id);
// Writes the 16 bytes (reserved byte 0, index cut to 3 bits, class and
// subclass to their low byte). Can't fail.
void ComID_Pack(const ComID* id, uint8_t* packed);
// 1 when text is exactly 36 characters of 16 hex pairs in the 8-4-4-4-12
// layout that unpack as a ComID, else 0 (id may be partly written).
int ComID_Parse(const char* text, ComID* id);
// The packed bytes as "%02x" pairs with "-" after bytes 3, 5, 7 and 9.
IdText ComID_ToString(const ComID* id);
// 1 when both pack to the same 16 bytes, else 0.
int ComID_Equals(const ComID* a, const ComID* b);
// All fields zero (the id 00000000-0000-0000-0000-000000000000).
void ComID_Clear(ComID* id);

// --- UUIDs -----------------------------------------------------------------------

// 16 random bytes (libuuid's uuid_generate_random), then the text.
void uuid_Generate(wUUID* u);
// 0 on success, 1 on failure: the first 36 characters of text must be 16 hex
// pairs (either case) with "-" at positions 9, 14, 19 and 24 (from 1);
// characters after the 36th are not looked at. Writes the bytes and the
// canonical lower-case text; on failure u may be partly written.
int uuid_Parse(wUUID* u, const char* text);
// 1 when text begins with a UUID (as uuid_Parse, whose record it fills), else 0.
int uuid_tryParse(wUUID* u, const char* text);
// 1 when text is exactly 36 characters in the 8-4-4-4-12 hex layout, else 0.
int uuid_Validate(const char* text);
// Writes 16 bytes as lower-case text with "-" after bytes 3, 5, 7 and 9 and a
// NUL: 37 characters into out.
void uuid_ToString(const uint8_t* bytes, char* out);
// The same text, returned by value.
IdText uuid_Text(const uint8_t* bytes);
// Sets the record from 16 bytes and writes the text.
void uuid_Set(wUUID* u, const uint8_t* bytes);
