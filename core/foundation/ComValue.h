// The typed scalar of the system. It names networks, sessions, functions and
// channels in every message header, carries message ids and sequence numbers,
// and holds every IO value. Three outside forms:
//  - text TYPE(value), as "UI8(0)", "STRING(Services)", "UUID(%s)";
//  - message form: the type byte and a big-endian payload, through Buffer
//    (Buffer_AddComValue, Buffer_ReadComValue in Buffer.h);
//  - fixed slots of the type's bits / 8 bytes, for the time-series files.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/foundation/Buffer.h"
#include "core/foundation/ComID.h"

enum ComValue_Type : uint8_t {
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
};
constexpr int ComValue_Type_Count = 18;

// Names ("NONE", "UI8", ...) and sizes in bits (BOOL 1, STRING 1024, BUFFER 136).
extern const char* const ComValue_Type_PRI[ComValue_Type_Count];
extern const uint16_t ComValue_Type_BitSize[ComValue_Type_Count];
// The name of a type number; "NONE" for numbers above 17.
const char* ComValue_TypeName(uint8_t type);

constexpr int ComValue_ValueSize = 136;    // payload bytes
constexpr int ComValue_MaxText = 128;      // characters of a STRING in memory
constexpr int ComValue_MaxWireText = 127;  // characters of a STRING in the message form
constexpr int ComValue_MaxBuffer = 129;    // bytes of a BUFFER
constexpr int ComValue_SlotMax = 128;      // widest fixed slot (STRING)

struct ComValue {
  uint8_t type;                       // a ComValue_Type
  uint8_t size;                       // payload bytes (STRING: length + 1, BUFFER: count)
  uint8_t value[ComValue_ValueSize];  // numbers in host order; text NUL-terminated
};
static_assert(std::is_trivially_copyable_v<ComValue>);
static_assert(sizeof(ComValue) == 138);

using ComValueText = FixedText<1024>;

// Result codes of ComValue_SetString and ComValue_SetBuffer.
enum ComValue_Set_Result : int {
  ComValue_Set_OK = 0,
  ComValue_Set_TooLong = -1,  // a text above 128 characters (not cut), or more than 129 bytes
};

// Failures of ComValue_Parse (which otherwise returns the characters
// consumed). Per type: Bad<type> the value does not read or is out of range,
// <type>Trailing characters remain after it.
enum ComValue_Parse_Result : int {
  ComValue_Parse_NoText = -1,
  ComValue_Parse_NoOpen = -2,      // no "("
  ComValue_Parse_TypeLength = -3,  // type name not 1 to 15 characters
  ComValue_Parse_UnknownType = -4,
  ComValue_Parse_NoClose = -5,  // no ")"
  ComValue_Parse_BadUI8 = -6,
  ComValue_Parse_UI8Trailing = -7,
  ComValue_Parse_BadUI16 = -8,
  ComValue_Parse_UI16Trailing = -9,
  ComValue_Parse_BadUI32 = -10,
  ComValue_Parse_UI32Trailing = -11,
  ComValue_Parse_BadUI64 = -12,
  ComValue_Parse_UI64Trailing = -13,
  ComValue_Parse_BadI8 = -14,
  ComValue_Parse_I8Trailing = -15,
  ComValue_Parse_BadI16 = -16,
  ComValue_Parse_I16Trailing = -17,
  ComValue_Parse_BadI32 = -18,
  ComValue_Parse_I32Trailing = -19,
  ComValue_Parse_BadI64 = -20,
  ComValue_Parse_I64Trailing = -21,
  ComValue_Parse_NotTrue = -22,   // 4 characters, not "true"/"True"
  ComValue_Parse_NotFalse = -23,  // 5 characters, not "false"/"False"
  ComValue_Parse_BoolLength = -24,
  ComValue_Parse_BadFLOAT = -25,
  ComValue_Parse_FLOATTrailing = -26,
  ComValue_Parse_BadDOUBLE = -27,
  ComValue_Parse_DOUBLETrailing = -28,
  ComValue_Parse_BadBUFFER = -29,  // not hex pairs of at most 129 bytes
  ComValue_Parse_BadUUID = -30,
  ComValue_Parse_BadE48ID = -31,
  ComValue_Parse_E48IDTrailing = -32,
  ComValue_Parse_BadMAC = -33,
  ComValue_Parse_MACTrailing = -34,
  ComValue_Parse_BadIP = -35,
  ComValue_Parse_IPTrailing = -36,
};

// Results of ComValue_Compare.
enum ComValue_Compare_Result : int {
  ComValue_Equal = 0,
  ComValue_Different = 1,
};

// Failures of ComValue_SlotSize (-1), ComValue_ReadFromBuffer and
// ComValue_WriteToBuffer (which otherwise return the slot width).
enum ComValue_Slot_Result : int {
  ComValue_Slot_BadType = -1,  // type above 17
  ComValue_Slot_Short = -2,    // n smaller than the slot
};

// --- making values ------------------------------------------------------------

// Every field zero: type NONE, size 0, payload zero.
void ComValue_Clear(ComValue* v);
// 0, or -1 when text is longer than 128 characters and cut is 0 (v unchanged).
// Clears v and stores a STRING of size length + 1; with cut set a longer text
// keeps its first 128 characters (size 129).
int ComValue_SetString(ComValue* v, const char* text, int cut);
// Characters consumed up to and including the ")" (> 0), or a negative code;
// v is written only on success. -1 no text; -2 no "("; -3 type name not 1 to
// 15 characters; -4 unknown type name; -5 no ")"; then by type (first code:
// the value does not read or is out of range; second: characters remain):
// UI8 -6/-7, UI16 -8/-9, UI32 -10/-11, UI64 -12/-13, I8 -14/-15, I16 -16/-17,
// I32 -18/-19, I64 -20/-21, BOOL -22 (4 characters, not "true"/"True"), -23
// (5, not "false"/"False"), -24 (other length), FLOAT -25/-26, DOUBLE -27/-28,
// BUFFER -29 (not hex pairs of at most 129 bytes), UUID -30 (not exactly a
// UUID text), E48ID -31/-32, MAC -33/-34, IP -35/-36. Integers are decimal
// digits only (a "-" first for the signed types). Prints "TypeLength: %i\r\n",
// "TypeStr: \"%s\"\r\n" and, for codes -6 and below,
// "Failed to parse ComValue(\"%s\")! Err: %i\r\n".
int ComValue_Parse(const char* text, ComValue* v);

// Typed setters: clear v, then type, size (bits / 8, so BOOL 0) and value.
void ComValue_SetUI8(ComValue* v, uint8_t x);
void ComValue_SetUI16(ComValue* v, uint16_t x);
void ComValue_SetUI32(ComValue* v, uint32_t x);
void ComValue_SetUI64(ComValue* v, uint64_t x);
void ComValue_SetI8(ComValue* v, int8_t x);
void ComValue_SetI16(ComValue* v, int16_t x);
void ComValue_SetI32(ComValue* v, int32_t x);
void ComValue_SetI64(ComValue* v, int64_t x);
void ComValue_SetBool(ComValue* v, bool x);  // the byte 1 or 0
void ComValue_SetFloat(ComValue* v, float x);
void ComValue_SetDouble(ComValue* v, double x);
// 0, or -1 when n is above 129 (v unchanged).
int ComValue_SetBuffer(ComValue* v, const void* bytes, uint32_t n);
void ComValue_SetUUID(ComValue* v, const uint8_t* bytes16);
void ComValue_SetE48ID(ComValue* v, const uint8_t* bytes6);
void ComValue_SetMAC(ComValue* v, const uint8_t* bytes6);
void ComValue_SetIP(ComValue* v, const uint8_t* octets4);  // first octet first

// The payload as T (host order; T no wider than the payload).
template <class T>
T ComValue_Get(const ComValue* v) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= ComValue_ValueSize);
  T x;
  memcpy(&x, v->value, sizeof x);
  return x;
}

// --- text ------------------------------------------------------------------------

// TYPE(value): UI "%u"/"%lu", I "%i"/"%li", BOOL "True"/"False", FLOAT "%2.2f",
// DOUBLE "%2.4lf", STRING the text (cut at 128), BUFFER lower-case hex pairs,
// UUID 8-4-4-4-12, E48ID and MAC 12 hex digits, IP "%u.%u.%u.%u"; a type above
// 17 gives "NONE()".
ComValueText ComValue_ToString(const ComValue* v);
// The bare value text; BOOL "true"/"false"; NONE and types above 17 "".
ComValueText ComValue_ToString_ex(const ComValue* v);

// --- comparing and converting ------------------------------------------------

// 0 equal, 1 different. FLOAT a against DOUBLE b equal when |a - b| <= 0.01
// (single precision); DOUBLE a against FLOAT b when |a - b| <= 0.0001; other
// different types differ. Same type: FLOAT differ when |a - b| >= 0.01, DOUBLE
// when >= 0.0001; NaN equals NaN and differs from every number, equal
// infinities are equal; STRING by text, BUFFER by size and bytes; NONE and
// types above 17 are equal.
int ComValue_Compare(const ComValue* a, const ComValue* b);
// Integers as their value, BOOL 1.0 when its byte is 1, FLOAT and DOUBLE as
// they are; other types 0.
double ComValue_ToDouble(const ComValue* v);
// Unsigned non-zero; signed > 0; BOOL its byte; FLOAT and DOUBLE >= 1 (NaN
// false); STRING "true" or "True"; other types false.
bool ComValue_ToBool(const ComValue* v);
// Payload bytes: 0 NONE and above 17, 1 BOOL, STRING length + 1 (the text is
// first cut at 128), BUFFER the size field (at most 129), else bits / 8, which
// is also stored in the size field.
int ComValue_GetSize(ComValue* v);
// Integers add one and wrap to their smallest value; FLOAT and DOUBLE add 1.0;
// other types unchanged.
void ComValue_Increment(ComValue* v);

// --- fixed slots ------------------------------------------------------------------

// The slot width of a type: bits / 8, BOOL 1, NONE 0; -1 for a type above 17.
int ComValue_SlotSize(uint8_t type);
// Reads the slot of the type already set in v (high byte first; STRING the
// text up to its first NUL, at most 128; BUFFER 17 bytes, size 17; BOOL true
// when the byte is 1). The bytes consumed, or -1 type above 17, -2 n smaller
// than the slot (v unchanged). Never reads beyond the slot.
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* bytes, uint32_t n);
// Writes v's slot into bytes (high byte first; BOOL 1 or 0; STRING its text
// NUL-padded to 128 bytes; BUFFER its first 17 bytes zero-padded). The bytes
// written, or -1 type above 17, -2 n smaller than the slot (nothing written).
int ComValue_WriteToBuffer(const ComValue* v, uint8_t* bytes, uint32_t n);
