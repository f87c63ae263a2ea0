/*
 * Converts device ids and UUIDs between bytes, 8-4-4-4-12 text and the message buffer. Both kinds
 * of text go through ReadLayout when read and uuid_ToString when written, so they share one
 * spelling. A device id has a further step: ComID_Unpack checks the field rules on the 16 packed
 * bytes, and ComID_Pack makes those bytes again for text, comparison and messages. The functions
 * keep no state between calls.
 */
#include "core/foundation/ComID.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

#include "core/foundation/Buffer.h"
#include "core/foundation/Log.h"

namespace {

// Offsets of the dashes in 8-4-4-4-12 text (0-based), and after which byte each comes.
constexpr size_t k_DashAt[] = {8, 13, 18, 23};
constexpr bool DashAfterByte(size_t i) { return i == 3 || i == 5 || i == 7 || i == 9; }

// Reads the first 36 characters of text as 16 hex pairs in the 8-4-4-4-12
// layout; only two hex digits make a pair (no sign, space or single digit).
// false at the first character that breaks the layout, or when text is
// shorter than 36 characters.
bool ReadLayout(const char* text, uint8_t* out) {
  if (text == nullptr) return false;
  // The dashes are checked first. The bounded length keeps text[at] from being read when the text
  // ends before that position.
  for (size_t at : k_DashAt) {
    if (strnlen(text, at + 1) <= at || text[at] != '-') return false;
  }
  size_t pos = 0;
  for (size_t i = 0; i < UUID_Size; ++i) {
    // Any dash before a pair is stepped over, not just the four checked above. An extra one pushes
    // pos beyond 36, which the final comparison refuses.
    if (text[pos] == '-') ++pos;
    int hi = hex_DigitValue(text[pos]);
    // The second digit is read only after a valid first one, so the walk never passes the NUL.
    int lo = hi < 0 ? -1 : hex_DigitValue(text[pos + 1]);
    if (lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return pos == UUID_TextLength;
}

}  // namespace

// --- device id -----------------------------------------------------------------

int ComID_Unpack(const uint8_t* packed, ComID* id) {
  // Fields are stored before they are checked. A caller that must keep its old id on failure
  // unpacks into a temporary, as Buffer_ReadComID does.
  memcpy(id->prefix, packed, 4);
  id->number = Memory_Load<uint16_t>(packed + 4, std::endian::big);
  id->deviceClass = packed[6];
  if (id->deviceClass > ComID_MaxClass) return 0;
  id->subClass = packed[7];
  if (id->subClass > ComID_MaxSubClass) return 0;
  if (id->deviceClass == 0 && id->subClass != 0) return 0;
  if (packed[8] != 0) return 0;
  id->spare = 0;
  id->index = packed[9];
  if (id->index > ComID_MaxIndex) return 0;
  memcpy(id->address, packed + 10, 6);
  return 1;
}

void ComID_Pack(const ComID* id, uint8_t* packed) {
  memcpy(packed, id->prefix, 4);
  Memory_Store(packed + 4, id->number, std::endian::big);
  packed[6] = static_cast<uint8_t>(id->deviceClass);
  packed[7] = static_cast<uint8_t>(id->subClass);
  packed[8] = 0;
  // An index above 7 is not refused but loses its high bits: 9 is packed as 1.
  packed[9] = id->index & 0x07;
  memcpy(packed + 10, id->address, 6);
}

int ComID_Parse(const char* text, ComID* id) {
  uint8_t packed[ComID_PackedSize];
  // Counting up to 37 is enough to tell a longer text from an exact one.
  if (text == nullptr || strnlen(text, UUID_TextLength + 1) != UUID_TextLength) return 0;
  if (!ReadLayout(text, packed)) return 0;
  return ComID_Unpack(packed, id);
}

IdText ComID_ToString(const ComID* id) {
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  return uuid_Text(packed);
}

// Comparing packed forms leaves spare and the struct's padding out of the result.
int ComID_Equals(const ComID* a, const ComID* b) {
  uint8_t pa[ComID_PackedSize], pb[ComID_PackedSize];
  ComID_Pack(a, pa);
  ComID_Pack(b, pb);
  return memcmp(pa, pb, sizeof pa) == 0 ? 1 : 0;
}

void ComID_Clear(ComID* id) { *id = ComID{}; }

int Buffer_AddComID(Buffer* buf, const ComID* id) {
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  return Buffer_AddBuffer(buf, packed, sizeof packed);
}

int Buffer_ReadComID(Buffer* buf, ComID* id) {
  // ComID_Unpack takes no length, so the 16 bytes must be known to be there first.
  if (buf->m_BytesLeft < ComID_PackedSize) return Buffer_Read_Short;
  ComID unpacked{};
  if (!ComID_Unpack(buf->m_ReadPtr, &unpacked)) {
    printf("Buffer_ReadComID: Failed to unpack ComID from buffer!\r");
    return Buffer_Read_BadComID;
  }
  *id = unpacked;
  Buffer_Skip(buf, ComID_PackedSize);
  return Buffer_Read_OK;
}

// --- UUIDs -----------------------------------------------------------------------

void uuid_Generate(wUUID* u) {
  uuid_generate_random(u->bytes);
  uuid_ToString(u->bytes, u->text);
}

int uuid_Parse(wUUID* u, const char* text) {
  // A walk that fails at the third pair has already replaced bytes 0 and 1; the others keep their
  // former values.
  bool ok = ReadLayout(text, u->bytes);
  // The text is written in either case once the walk has run.
  if (text != nullptr) uuid_ToString(u->bytes, u->text);
  return ok ? 0 : 1;
}

int uuid_tryParse(wUUID* u, const char* text) { return uuid_Parse(u, text) == 0 ? 1 : 0; }

int uuid_Validate(const char* text) {
  uint8_t bytes[UUID_Size];
  if (text == nullptr || strnlen(text, UUID_TextLength + 1) != UUID_TextLength) return 0;
  return ReadLayout(text, bytes) ? 1 : 0;
}

void uuid_ToString(const uint8_t* bytes, char* out) {
  size_t pos = 0;
  for (size_t i = 0; i < UUID_Size; ++i) {
    hex_Write(bytes + i, 1, out + pos);
    pos += 2;
    if (DashAfterByte(i)) out[pos++] = '-';
  }
  // 32 digits and 4 dashes put the NUL at index 36.
  out[pos] = '\0';
}

IdText uuid_Text(const uint8_t* bytes) {
  IdText t;
  uuid_ToString(bytes, t.text);
  return t;
}

void uuid_Set(wUUID* u, const uint8_t* bytes) {
  memcpy(u->bytes, bytes, UUID_Size);
  uuid_ToString(u->bytes, u->text);
}
