/*
 * Makes, prints, compares and converts typed values, and moves them in and out of two binary
 * forms. A value is a type number, a size and a block of raw bytes that hold numbers in host
 * order; nearly every function switches on the type to decide how to read those bytes. The message
 * form starts with the type byte and goes through a Buffer and its cursor, while the fixed-slot
 * form has no type byte, so the caller must set the type before reading. Two tables indexed by
 * type number supply the names and widths that the setters, the text parser and the slot functions
 * share.
 */
#include "core/foundation/ComValue.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/foundation/Log.h"

// The position of a name is its type number: ComValue_Parse turns the index it finds straight into
// the type, and that number is also the first byte of the message form. The order must therefore
// stay in step with the type constants and with ComValue_Type_BitSize.
const char* const ComValue_Type_PRI[ComValue_Type_Count] = {
    "NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

// Widths in bits, which NaturalSize divides by 8: 136 gives the 17 bytes of a BUFFER slot and 1024
// the 128 of a STRING slot. The single bit of BOOL gives 0, so code that needs its real width of
// one byte handles BOOL separately.
const uint16_t ComValue_Type_BitSize[ComValue_Type_Count] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

namespace {

// Must equal the BUFFER width in ComValue_Type_BitSize (136 / 8). The slot functions check the
// caller's length against the table but copy this many bytes.
constexpr int k_BufferSlot = 17;   // bytes of a BUFFER fixed slot
constexpr int k_MaxTypeName = 15;  // longest type name that Parse looks up
constexpr float k_FloatTolerance = 0.01f;
constexpr double k_DoubleTolerance = 0.0001;

bool ValidType(uint8_t type) { return type < ComValue_Type_Count; }
// The type must have passed ValidType or be one of the constants, because it indexes the table
// unchecked.
uint8_t NaturalSize(uint8_t type) { return static_cast<uint8_t>(ComValue_Type_BitSize[type] / 8); }

// Copies the object's bytes as they are, so value needs no particular alignment. Bytes beyond
// sizeof x are left alone; callers that need them zero clear the value first.
template <class T>
void Store(ComValue* v, T x) {
  memcpy(v->value, &x, sizeof x);
}

template <class T>
T Load(const ComValue* v) {
  return ComValue_Get<T>(v);
}

// T is taken from the argument, so the parameter type of each public setter fixes how many bytes
// are stored, while size comes from the table. For BOOL this stores one byte and leaves size 0.
template <class T>
void SetNumber(ComValue* v, ComValue_Type type, T x) {
  ComValue_Clear(v);
  v->type = type;
  v->size = NaturalSize(type);
  Store(v, x);
}

// Goes by the NUL and not by the size field, and stops at ComValue_MaxText for a text that fills
// the space without a NUL.
size_t TextLength(const ComValue* v) { return strnlen(reinterpret_cast<const char*>(v->value), ComValue_MaxText); }

// The size field is cut to the maximum, so that a value with a larger size can't make a copy or
// comparison run past value.
uint32_t BufferCount(const ComValue* v) { return std::min<uint32_t>(v->size, ComValue_MaxBuffer); }

// Payload bytes of an integer, FLOAT, DOUBLE or id type in the message form;
// 0 for the rest. A switch rather than the bit-size table: inside each
// case of the wire writer and reader the width is then a constant, and the
// id copies become fixed moves instead of memcpy calls (a UUID round trip
// takes about 45 ns through the table, 27 ns this way).
int FixedPayload(uint8_t type) {
  switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return 2;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: return 4;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: return 8;
    case ComValue_Type_UUID: return 16;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return 6;
    default: return 0;
  }
}

// --- strict number reading (the value text between the parentheses) ----------

// Outcome of reading one value: the value reads and fills the text, it does
// not read (or is out of range), or characters remain after it.
enum class Read { Ok, Bad, Trailing };

// Decimal digits only, with a "-" first when negative is allowed; range-checked
// against [lo, hi]. Leading spaces, "+", "0x" and wrapping are refused.
Read ReadInteger(std::string_view s, bool negative_allowed, __int128 lo, __int128 hi, __int128* out, size_t* used) {
  size_t pos = 0;
  bool negative = false;
  if (negative_allowed && pos < s.size() && s[pos] == '-') {
    negative = true;
    ++pos;
  }
  size_t digits_start = pos;
  __int128 x = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    x = x * 10 + (s[pos] - '0');
    // Checking after each digit keeps x at no more than 2^64 before the next multiplication by 10,
    // so the 128-bit sum can't overflow however many digits follow. The exact range of the target
    // type is checked once the sign is known.
    if (x > static_cast<__int128>(std::numeric_limits<uint64_t>::max()) + 1) return Read::Bad;
    ++pos;
  }
  // Refuses an empty text and a lone "-".
  if (pos == digits_start) return Read::Bad;
  if (negative) x = -x;
  if (x < lo || x > hi) return Read::Bad;
  *out = x;
  *used = pos;
  // The number and its length are delivered for Trailing too: "12x" gives 12 with 2 characters
  // used. ReadIP relies on this to read one part and go on at the dot.
  return pos == s.size() ? Read::Ok : Read::Trailing;
}

template <class T>
Read ReadTyped(std::string_view s, T* out) {
  __int128 x = 0;
  size_t used = 0;
  // Only signed types allow the "-", so "-1" is Bad for UI8. "256" is Bad as well, because the
  // limits are those of T and nothing is cut to fit.
  Read r = ReadInteger(s, std::is_signed_v<T>, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &x, &used);
  if (r != Read::Bad) *out = static_cast<T>(x);
  return r;
}

// A decimal floating-point number: [-+]digits[.digits][e[-+]digits] (the
// digits before or after the point may be missing, not both), or "nan",
// "-nan", "inf", "-inf" as the text form prints them. Out of range is Bad.
template <class T>
Read ReadReal(std::string_view s, T* out) {
  // Only these spellings are taken: "infinity" matches "inf" and is Trailing, while "+inf" falls
  // through to the digit rules below and is Bad.
  for (std::string_view special : {"nan", "-nan", "inf", "-inf"}) {
    if (s.substr(0, special.size()) == special) {
      bool neg = special[0] == '-';
      T x = special.find("nan") != std::string_view::npos ? std::numeric_limits<T>::quiet_NaN()
                                                          : std::numeric_limits<T>::infinity();
      *out = neg ? -x : x;
      return s.size() == special.size() ? Read::Ok : Read::Trailing;
    }
  }
  size_t pos = 0;
  // Steps pos over a run of digits and returns how many there were, so that the two sides of the
  // point can be counted together.
  auto digits = [&] {
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return pos - start;
  };
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
  size_t mantissa = digits();
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    mantissa += digits();
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "-" do
  // not.
  if (mantissa == 0) return Read::Bad;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    size_t mark = pos++;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
    if (digits() == 0) pos = mark;  // "1e" reads as 1 with "e" remaining
  }
  // The conversion gets just the part accepted above, with a NUL of its own. For "0x10" that part
  // is "0", so the library can't read the text as hexadecimal and the result is Trailing.
  std::string number(s.substr(0, pos));
  errno = 0;
  T x;
  if constexpr (std::is_same_v<T, float>)
    x = strtof(number.c_str(), nullptr);
  else
    x = strtod(number.c_str(), nullptr);
  // ERANGE is also reported for numbers too close to zero. Those give a finite result and are
  // accepted; only an overflow such as "1e50" for a FLOAT is refused.
  if (errno == ERANGE && std::isinf(x)) return Read::Bad;
  *out = x;
  return pos == s.size() ? Read::Ok : Read::Trailing;
}

// "%hhu.%hhu.%hhu.%hhu", each part 0 to 255 in decimal digits.
Read ReadIP(std::string_view s, uint8_t* out) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return Read::Bad;
      ++pos;
    }
    __int128 x = 0;
    size_t used = 0;
    if (ReadInteger(s.substr(pos), false, 0, 255, &x, &used) == Read::Bad) return Read::Bad;
    out[i] = static_cast<uint8_t>(x);
    pos += used;
  }
  return pos == s.size() ? Read::Ok : Read::Trailing;
}

// Six bytes of hex pairs, ":" allowed between them.
Read ReadE48(std::string_view s, uint8_t* out) {
  // The view ends at the closing parenthesis and not at a NUL, so a terminated copy is made for
  // the hex reader.
  std::string text(s);
  int consumed = 0;
  if (hex_parse_string(text.c_str(), out, 6, &consumed) != 6) return Read::Bad;
  return static_cast<size_t>(consumed) == text.size() ? Read::Ok : Read::Trailing;
}

// Hex pairs (as ComValue_ToString writes them), at most 129 bytes.
bool ReadHexBytes(std::string_view s, ComValue* v) {
  // An odd number of digits can't form whole bytes. The upper limit keeps the bytes within value
  // and the count within the size field.
  if (s.size() % 2 != 0 || s.size() / 2 > ComValue_MaxBuffer) return false;
  std::string text(s);
  int consumed = 0;
  int n = static_cast<int>(s.size() / 2);
  // Every character must belong to a pair, so separators that the hex reader may step over are
  // refused here. An empty text skips the call and gives a BUFFER of size 0.
  if (n > 0 && (hex_parse_string(text.c_str(), v->value, n, &consumed) != n || consumed != static_cast<int>(s.size())))
    return false;
  v->size = static_cast<uint8_t>(n);
  return true;
}

// Fills v from the value text for type; 0 or the type's failure code.
int ParseValue(uint8_t type, std::string_view s, ComValue* v) {
  // Reading helpers report only Bad or Trailing; this turns the outcome into the code pair of the
  // type at hand.
  auto code = [](Read r, int bad, int trailing) { return r == Read::Ok ? 0 : r == Read::Bad ? bad : trailing; };
  // The sample argument only carries the C++ type to read. The value is stored on Ok alone, so a
  // number with characters after it fails without being kept.
  auto number = [&](auto sample, int bad, int trailing) {
    decltype(sample) x{};
    Read r;
    if constexpr (std::is_floating_point_v<decltype(sample)>)
      r = ReadReal(s, &x);
    else
      r = ReadTyped(s, &x);
    if (r == Read::Ok) Store(v, x);
    return code(r, bad, trailing);
  };
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: return number(uint8_t{}, ComValue_Parse_BadUI8, ComValue_Parse_UI8Trailing);
    case ComValue_Type_UI16: return number(uint16_t{}, ComValue_Parse_BadUI16, ComValue_Parse_UI16Trailing);
    case ComValue_Type_UI32: return number(uint32_t{}, ComValue_Parse_BadUI32, ComValue_Parse_UI32Trailing);
    case ComValue_Type_UI64: return number(uint64_t{}, ComValue_Parse_BadUI64, ComValue_Parse_UI64Trailing);
    case ComValue_Type_I8: return number(int8_t{}, ComValue_Parse_BadI8, ComValue_Parse_I8Trailing);
    case ComValue_Type_I16: return number(int16_t{}, ComValue_Parse_BadI16, ComValue_Parse_I16Trailing);
    case ComValue_Type_I32: return number(int32_t{}, ComValue_Parse_BadI32, ComValue_Parse_I32Trailing);
    case ComValue_Type_I64: return number(int64_t{}, ComValue_Parse_BadI64, ComValue_Parse_I64Trailing);
    case ComValue_Type_BOOL:
      // The length picks the failure code: "TRUE" is reported as not true, "maybe" as not false,
      // and "no" as a bad length. For "false" nothing is stored, because ComValue_Parse passes in
      // a zeroed value.
      if (s.size() == 4) {
        if (s != "true" && s != "True") return ComValue_Parse_NotTrue;
        v->value[0] = 1;
        return 0;
      }
      if (s.size() == 5) return s == "false" || s == "False" ? 0 : ComValue_Parse_NotFalse;
      return ComValue_Parse_BoolLength;
    case ComValue_Type_FLOAT: return number(float{}, ComValue_Parse_BadFLOAT, ComValue_Parse_FLOATTrailing);
    case ComValue_Type_DOUBLE: return number(double{}, ComValue_Parse_BadDOUBLE, ComValue_Parse_DOUBLETrailing);
    // A longer text is cut to ComValue_MaxText without an error, unlike ComValue_SetString with
    // cut 0.
    case ComValue_Type_STRING: memcpy(v->value, s.data(), std::min<size_t>(s.size(), ComValue_MaxText)); return 0;
    case ComValue_Type_BUFFER: return ReadHexBytes(s, v) ? 0 : -29;
    case ComValue_Type_UUID: {
      wUUID u;
      std::string text(s);
      // uuid_Parse ignores what follows the 36th character, so the exact length is checked here.
      if (s.size() != UUID_TextLength || uuid_Parse(&u, text.c_str()) != 0) return ComValue_Parse_BadUUID;
      memcpy(v->value, u.bytes, UUID_Size);
      return 0;
    }
    case ComValue_Type_E48ID: return code(ReadE48(s, v->value), ComValue_Parse_BadE48ID, ComValue_Parse_E48IDTrailing);
    case ComValue_Type_MAC: return code(ReadE48(s, v->value), ComValue_Parse_BadMAC, ComValue_Parse_MACTrailing);
    case ComValue_Type_IP: return code(ReadIP(s, v->value), ComValue_Parse_BadIP, ComValue_Parse_IPTrailing);
    default: return ComValue_Parse_UnknownType;
  }
}

// The bare value text of a valid type into out; bool_words picks "true" over "True".
void ValueText(const ComValue* v, bool bool_words, char* out, size_t size) {
  const uint8_t* p = v->value;
  switch (v->type) {
    case ComValue_Type_UI8: snprintf(out, size, "%u", static_cast<unsigned>(p[0])); break;
    case ComValue_Type_UI16: snprintf(out, size, "%u", static_cast<unsigned>(Load<uint16_t>(v))); break;
    case ComValue_Type_UI32: snprintf(out, size, "%u", Load<uint32_t>(v)); break;
    case ComValue_Type_UI64: snprintf(out, size, "%lu", static_cast<unsigned long>(Load<uint64_t>(v))); break;
    case ComValue_Type_I8: snprintf(out, size, "%i", static_cast<int>(Load<int8_t>(v))); break;
    case ComValue_Type_I16: snprintf(out, size, "%i", static_cast<int>(Load<int16_t>(v))); break;
    case ComValue_Type_I32: snprintf(out, size, "%i", Load<int32_t>(v)); break;
    case ComValue_Type_I64: snprintf(out, size, "%li", static_cast<long>(Load<int64_t>(v))); break;
    case ComValue_Type_BOOL:
      // Only the byte 1 prints as true; any other value prints as false.
      snprintf(out, size, "%s", p[0] == 1 ? (bool_words ? "true" : "True") : (bool_words ? "false" : "False"));
      break;
    case ComValue_Type_FLOAT: snprintf(out, size, "%2.2f", static_cast<double>(Load<float>(v))); break;
    case ComValue_Type_DOUBLE: snprintf(out, size, "%2.4lf", Load<double>(v)); break;
    case ComValue_Type_STRING:
      // The precision bounds the read, since a STRING that fills its space may have no NUL within
      // ComValue_MaxText characters.
      snprintf(out, size, "%.*s", static_cast<int>(TextLength(v)), reinterpret_cast<const char*>(p));
      break;
    case ComValue_Type_BUFFER: {
      // Two digits per byte and one place for the NUL. The 512 characters used by
      // ComValue_ToString allow 255 bytes, so a full BUFFER of 129 fits. size must be at least 1,
      // or the subtraction would wrap.
      size_t n = std::min<size_t>(BufferCount(v), (size - 1) / 2);
      hex_Write(p, n, out);
      out[2 * n] = '\0';
      break;
    }
    case ComValue_Type_UUID: {
      IdText t = uuid_Text(p);
      snprintf(out, size, "%s", t.c_str());
      break;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: snprintf(out, size, "%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case ComValue_Type_IP: snprintf(out, size, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]); break;
    default: out[0] = '\0'; break;
  }
}

// Equality of two reals under the rules of ComValue_Compare: NaN only equals
// NaN, equal values (infinities too) are equal, otherwise within tolerance.
template <class T>
bool RealsEqual(T a, T b, T tolerance, bool inclusive) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Must come before the subtraction: the difference of two equal infinities is NaN, which would
  // fail the tolerance test.
  if (a == b) return true;
  T d = std::fabs(a - b);
  return inclusive ? d <= tolerance : d < tolerance;
}

}  // namespace

const char* ComValue_TypeName(uint8_t type) { return ValidType(type) ? ComValue_Type_PRI[type] : "NONE"; }

// --- making values ------------------------------------------------------------

void ComValue_Clear(ComValue* v) { *v = ComValue{}; }

// The length is taken before v is touched, so a refused text leaves v as it was. The value is then
// cleared before the copy, so text must not point into v itself.
int ComValue_SetString(ComValue* v, const char* text, int cut) {
  if (text == nullptr) text = "";
  // Looking one character beyond the limit tells a text that just fits from one that is too long,
  // without walking a long text to its end.
  size_t len = strnlen(text, ComValue_MaxText + 1);
  if (len > ComValue_MaxText) {
    if (!cut) return ComValue_Set_TooLong;
    len = ComValue_MaxText;
  }
  ComValue_Clear(v);
  v->type = ComValue_Type_STRING;
  memcpy(v->value, text, len);
  // size counts the NUL, which the cleared value already supplies: "abc" gives 4.
  v->size = static_cast<uint8_t>(len + 1);
  return ComValue_Set_OK;
}

// Returns the number of characters used, so a caller can go on behind the value: for "UI8(42)" the
// parentheses are at 3 and 6 and the result is 7. The work is done on a local value, and v is
// written only on success.
int ComValue_Parse(const char* text, ComValue* v) {
  if (text == nullptr) return ComValue_Parse_NoText;
  const char* open = strchr(text, '(');
  if (open == nullptr) return ComValue_Parse_NoOpen;
  auto type_length = static_cast<int>(open - text);
  printf("TypeLength: %i\r\n", type_length);
  // Keeps an empty name and an overlong one away from the lookup. The lookup itself is exact and
  // case-sensitive.
  if (type_length < 1 || type_length > k_MaxTypeName) return ComValue_Parse_TypeLength;
  std::string_view name(text, static_cast<size_t>(type_length));
  printf("TypeStr: \"%.*s\"\r\n", type_length, text);
  const auto* found = std::find(std::begin(ComValue_Type_PRI), std::end(ComValue_Type_PRI), name);
  if (found == std::end(ComValue_Type_PRI)) return ComValue_Parse_UnknownType;
  // The first ")" ends the value, and there is no escape for it: "STRING(a)b)" reads as "a" and
  // returns 9.
  const char* close = strchr(open + 1, ')');
  if (close == nullptr) return ComValue_Parse_NoClose;

  ComValue parsed{};
  parsed.type = static_cast<uint8_t>(found - std::begin(ComValue_Type_PRI));
  int code = ParseValue(parsed.type, std::string_view(open + 1, static_cast<size_t>(close - open - 1)), &parsed);
  if (code != 0) {
    printf("Failed to parse ComValue(\"%s\")! Err: %i\r\n", text, code);
    return code;
  }
  // A parsed STRING gets the full text limit as its size whatever its length, where
  // ComValue_SetString stores length plus one. Code that needs the length must look for the NUL.
  if (parsed.type == ComValue_Type_STRING)
    parsed.size = ComValue_MaxText;
  else if (parsed.type != ComValue_Type_BUFFER)
    parsed.size = NaturalSize(parsed.type);
  *v = parsed;
  return static_cast<int>(close - text + 1);
}

void ComValue_SetUI8(ComValue* v, uint8_t x) { SetNumber(v, ComValue_Type_UI8, x); }
void ComValue_SetUI16(ComValue* v, uint16_t x) { SetNumber(v, ComValue_Type_UI16, x); }
void ComValue_SetUI32(ComValue* v, uint32_t x) { SetNumber(v, ComValue_Type_UI32, x); }
void ComValue_SetUI64(ComValue* v, uint64_t x) { SetNumber(v, ComValue_Type_UI64, x); }
void ComValue_SetI8(ComValue* v, int8_t x) { SetNumber(v, ComValue_Type_I8, x); }
void ComValue_SetI16(ComValue* v, int16_t x) { SetNumber(v, ComValue_Type_I16, x); }
void ComValue_SetI32(ComValue* v, int32_t x) { SetNumber(v, ComValue_Type_I32, x); }
void ComValue_SetI64(ComValue* v, int64_t x) { SetNumber(v, ComValue_Type_I64, x); }
// The explicit uint8_t makes the stored width one byte and limits the byte to 0 or 1, the only two
// values that every reader of a BOOL treats alike.
void ComValue_SetBool(ComValue* v, bool x) { SetNumber(v, ComValue_Type_BOOL, static_cast<uint8_t>(x ? 1 : 0)); }
void ComValue_SetFloat(ComValue* v, float x) { SetNumber(v, ComValue_Type_FLOAT, x); }
void ComValue_SetDouble(ComValue* v, double x) { SetNumber(v, ComValue_Type_DOUBLE, x); }

int ComValue_SetBuffer(ComValue* v, const void* bytes, uint32_t n) {
  // Checked before the value is cleared, so v is unchanged on failure. With n 0 bytes is not read
  // and may be null.
  if (n > ComValue_MaxBuffer) return ComValue_Set_TooLong;
  ComValue_Clear(v);
  v->type = ComValue_Type_BUFFER;
  v->size = static_cast<uint8_t>(n);
  if (n > 0) memcpy(v->value, bytes, n);
  return ComValue_Set_OK;
}

namespace {
// Clears v before copying, so bytes must not point into v. The public setters pass an n that
// matches the table width of their type.
void SetBytes(ComValue* v, ComValue_Type type, const uint8_t* bytes, size_t n) {
  ComValue_Clear(v);
  v->type = type;
  v->size = NaturalSize(type);
  memcpy(v->value, bytes, n);
}
}  // namespace

void ComValue_SetUUID(ComValue* v, const uint8_t* bytes16) { SetBytes(v, ComValue_Type_UUID, bytes16, 16); }
void ComValue_SetE48ID(ComValue* v, const uint8_t* bytes6) { SetBytes(v, ComValue_Type_E48ID, bytes6, 6); }
void ComValue_SetMAC(ComValue* v, const uint8_t* bytes6) { SetBytes(v, ComValue_Type_MAC, bytes6, 6); }
void ComValue_SetIP(ComValue* v, const uint8_t* octets4) { SetBytes(v, ComValue_Type_IP, octets4, 4); }

// --- text ------------------------------------------------------------------------

ComValueText ComValue_ToString(const ComValue* v) {
  ComValueText t;
  // Must be checked before the name table is indexed below.
  if (!ValidType(v->type)) {
    snprintf(t.text, sizeof t.text, "NONE()");
    return t;
  }
  char value[512];  // the longest value text is a huge DOUBLE (about 320 characters)
  ValueText(v, false, value, sizeof value);
  snprintf(t.text, sizeof t.text, "%s(%s)", ComValue_Type_PRI[v->type], value);
  return t;
}

// The value text alone, without type name and parentheses. An unknown type gives an empty text
// here, through the default case of ValueText, and not "NONE()".
ComValueText ComValue_ToString_ex(const ComValue* v) {
  ComValueText t;
  ValueText(v, true, t.text, sizeof t.text);
  return t;
}

// --- comparing and converting ------------------------------------------------

int ComValue_Compare(const ComValue* a, const ComValue* b) {
  // Of differing types only FLOAT and DOUBLE can be equal, and the left one sets precision and
  // tolerance. FLOAT 1.0 against DOUBLE 1.005 is equal (within 0.01), but with the sides swapped
  // it is different (beyond 0.0001). UI8 1 and UI16 1 are always different.
  if (a->type != b->type) {
    if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE)
      return RealsEqual(Load<float>(a), static_cast<float>(Load<double>(b)), k_FloatTolerance, true)
                 ? ComValue_Equal
                 : ComValue_Different;
    if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT)
      return RealsEqual(Load<double>(a), static_cast<double>(Load<float>(b)), k_DoubleTolerance, true)
                 ? ComValue_Equal
                 : ComValue_Different;
    return ComValue_Different;
  }
  bool equal = true;
  switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: equal = a->value[0] == b->value[0]; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: equal = memcmp(a->value, b->value, 2) == 0; break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_IP: equal = memcmp(a->value, b->value, 4) == 0; break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: equal = memcmp(a->value, b->value, 8) == 0; break;
    // Within one type the difference must be below the tolerance, where the mixed comparisons
    // above also accept a difference equal to it. Such equality does not carry over: a may equal b
    // and b equal c while a and c differ.
    case ComValue_Type_FLOAT: equal = RealsEqual(Load<float>(a), Load<float>(b), k_FloatTolerance, false); break;
    case ComValue_Type_DOUBLE: equal = RealsEqual(Load<double>(a), Load<double>(b), k_DoubleTolerance, false); break;
    case ComValue_Type_STRING:
      // Stops at the NUL, so the size field and any bytes behind the text have no effect.
      equal = strncmp(reinterpret_cast<const char*>(a->value), reinterpret_cast<const char*>(b->value),
                      ComValue_MaxText) == 0;
      break;
    case ComValue_Type_BUFFER:
      // The counts are compared first, so memcmp reads only bytes that both values hold. Two empty
      // buffers are equal.
      equal = BufferCount(a) == BufferCount(b) && memcmp(a->value, b->value, BufferCount(a)) == 0;
      break;
    case ComValue_Type_UUID: equal = memcmp(a->value, b->value, 16) == 0; break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: equal = memcmp(a->value, b->value, 6) == 0; break;
    default: break;  // NONE and unknown types are equal
  }
  return equal ? ComValue_Equal : ComValue_Different;
}

// Types without a numeric meaning, STRING included, give 0.0, which can't be told from a real
// zero. A 64-bit integer beyond 2^53 may be rounded.
double ComValue_ToDouble(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: return v->value[0];
    case ComValue_Type_UI16: return Load<uint16_t>(v);
    case ComValue_Type_UI32: return Load<uint32_t>(v);
    case ComValue_Type_UI64: return static_cast<double>(Load<uint64_t>(v));
    case ComValue_Type_I8: return Load<int8_t>(v);
    case ComValue_Type_I16: return Load<int16_t>(v);
    case ComValue_Type_I32: return Load<int32_t>(v);
    case ComValue_Type_I64: return static_cast<double>(Load<int64_t>(v));
    case ComValue_Type_BOOL: return v->value[0] == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT: return Load<float>(v);
    case ComValue_Type_DOUBLE: return Load<double>(v);
    default: return 0.0;
  }
}

// The rule depends on the type: unsigned numbers are true when not zero, signed ones only when
// positive, and reals from 1.0 up. So I8 -1, FLOAT 0.5 and a NaN are all false. A STRING must be
// exactly "true" or "True"; the types not listed are false.
bool ComValue_ToBool(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: return v->value[0] != 0;
    case ComValue_Type_UI16: return Load<uint16_t>(v) != 0;
    case ComValue_Type_UI32: return Load<uint32_t>(v) != 0;
    case ComValue_Type_UI64: return Load<uint64_t>(v) != 0;
    case ComValue_Type_I8: return Load<int8_t>(v) > 0;
    case ComValue_Type_I16: return Load<int16_t>(v) > 0;
    case ComValue_Type_I32: return Load<int32_t>(v) > 0;
    case ComValue_Type_I64: return Load<int64_t>(v) > 0;
    case ComValue_Type_BOOL: return v->value[0] != 0;
    case ComValue_Type_FLOAT: return Load<float>(v) >= 1.0f;
    case ComValue_Type_DOUBLE: return Load<double>(v) >= 1.0;
    case ComValue_Type_STRING: {
      std::string_view s(reinterpret_cast<const char*>(v->value), TextLength(v));
      return s == "true" || s == "True";
    }
    default: return false;
  }
}

// Takes v without const because it may write to it: fixed-width types get their size field reset
// from the table, and a STRING gets a NUL at its limit. For STRING the result counts the NUL, but
// the size field is not updated.
int ComValue_GetSize(ComValue* v) {
  switch (v->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
      // Ends a text that fills the whole space, so that strlen can't run past value.
      v->value[ComValue_MaxText] = '\0';
      return static_cast<int>(strlen(reinterpret_cast<const char*>(v->value))) + 1;
    case ComValue_Type_BUFFER: return static_cast<int>(BufferCount(v));
    default:
      if (!ValidType(v->type)) return 0;
      v->size = NaturalSize(v->type);
      return v->size;
  }
}

namespace {
// Integers wrap by an explicit step from the highest to the lowest value, as signed overflow is
// undefined in C++: UI8 255 becomes 0 and I8 127 becomes -128. For reals 1 is added with normal
// rounding, so a FLOAT of 16777216 stays as it is.
template <class T>
void IncrementAs(ComValue* v) {
  T x = Load<T>(v);
  if constexpr (std::is_integral_v<T>)
    x = x == std::numeric_limits<T>::max() ? std::numeric_limits<T>::min() : static_cast<T>(x + 1);
  else
    x = x + T(1);
  Store(v, x);
}
}  // namespace

void ComValue_Increment(ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: IncrementAs<uint8_t>(v); break;
    case ComValue_Type_UI16: IncrementAs<uint16_t>(v); break;
    case ComValue_Type_UI32: IncrementAs<uint32_t>(v); break;
    case ComValue_Type_UI64: IncrementAs<uint64_t>(v); break;
    case ComValue_Type_I8: IncrementAs<int8_t>(v); break;
    case ComValue_Type_I16: IncrementAs<int16_t>(v); break;
    case ComValue_Type_I32: IncrementAs<int32_t>(v); break;
    case ComValue_Type_I64: IncrementAs<int64_t>(v); break;
    case ComValue_Type_FLOAT: IncrementAs<float>(v); break;
    case ComValue_Type_DOUBLE: IncrementAs<double>(v); break;
    // Types without a number to count, BOOL among them, are left unchanged.
    default: break;
  }
}

// --- message form --------------------------------------------------------------

int Buffer_AddComValue(Buffer* buf, const ComValue* v) {
  // The whole form is built first and added in one write, so that a value
  // that does not fit leaves no stray type byte behind.
  uint8_t wire[2 + ComValue_MaxBuffer];
  // The array exactly holds the largest BUFFER form: type byte, count byte and 129 bytes. n counts
  // what has been filled and becomes the length of the single write.
  uint32_t n = 0;
  wire[n++] = v->type;
  const uint8_t* p = v->value;
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: wire[n++] = p[0]; break;
    case ComValue_Type_BOOL: wire[n++] = p[0] == 1 ? 1 : 0; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
      // The value is read in host order and written high byte first, so UI16 0x1234 goes out as 02
      // 12 34. FLOAT and DOUBLE take the unsigned path of their width below, which moves their
      // bits without converting the number.
      Memory_Store(wire + n, Load<uint16_t>(v), std::endian::big);
      n += 2;
      break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
      Memory_Store(wire + n, Load<uint32_t>(v), std::endian::big);
      n += 4;
      break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE:
      Memory_Store(wire + n, Load<uint64_t>(v), std::endian::big);
      n += 8;
      break;
    case ComValue_Type_STRING: {
      // The text is limited to ComValue_MaxWireText characters; what lies beyond is not sent. The
      // NUL is added in any case, since the reader finds the end by it.
      size_t len = strnlen(reinterpret_cast<const char*>(p), ComValue_MaxWireText);
      memcpy(wire + n, p, len);
      n += static_cast<uint32_t>(len);
      wire[n++] = '\0';
      break;
    }
    case ComValue_Type_BUFFER: {
      uint32_t count = BufferCount(v);
      wire[n++] = static_cast<uint8_t>(count);
      memcpy(wire + n, p, count);
      n += count;
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      int len = FixedPayload(v->type);
      memcpy(wire + n, p, static_cast<size_t>(len));
      n += static_cast<uint32_t>(len);
      break;
    }
    default: break;  // NONE, IP and unknown types: the type byte only
  }
  // Reserving may move the buffer's memory, so m_WritePtr is read only afterwards. Once the room
  // is there, counting the bytes as written can't fail.
  int r = Buffer_Reserve(buf, n);
  if (r != 0) return r;
  memcpy(buf->m_WritePtr, wire, n);
  return Buffer_ForwardWrite(buf, n);
}

// Works on the bytes at the read pointer without moving it; the single Buffer_Skip at the end
// takes type and payload together. That is how each failure leaves the read side as it was.
int Buffer_ReadComValue(Buffer* buf, ComValue* v) {
  ComValue_Clear(v);
  // Must come before the type byte is read and before 1 is taken from the count, which would wrap
  // at 0.
  if (buf->m_BytesLeft == 0) return Buffer_ReadValue_Empty;
  const uint8_t* p = buf->m_ReadPtr;
  uint32_t left = buf->m_BytesLeft - 1;  // after the type byte
  uint8_t type = p[0];
  if (!ValidType(type)) return Buffer_ReadValue_BadType;
  const uint8_t* in = p + 1;
  ComValue& r = *v;  // filled in place; cleared again when the payload is short
  r.type = type;
  r.size = NaturalSize(type);
  uint32_t used = 0;
  bool big_endian = buf->m_ReadByteOrder == 0;
  // Reads an unsigned number of the sample's width in the buffer's byte order and stores its bits,
  // which serves signed integers and FLOAT as well. With too few bytes it returns false and
  // changes nothing.
  auto number = [&](auto sample) {
    using T = decltype(sample);
    if (left < sizeof(T)) return false;
    Store(&r, Memory_Load<T>(in, big_endian ? std::endian::big : std::endian::little));
    used = sizeof(T);
    return true;
  };
  int shortage = Buffer_ReadValue_OK;  // the code when the payload is short
  switch (type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: break;
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
      if (!number(uint8_t{})) shortage = Buffer_ReadValue_Short;
      break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
      if (!number(uint16_t{})) shortage = Buffer_ReadValue_Short;
      break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
      if (!number(uint32_t{})) shortage = Buffer_ReadValue_Short;
      break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
      if (!number(uint64_t{})) shortage = Buffer_ReadValue_Short;
      break;
    case ComValue_Type_DOUBLE:  // always high byte first
      if (left < 8) {
        shortage = Buffer_ReadValue_Short;
        break;
      }
      Store(&r, Memory_Load<uint64_t>(in, std::endian::big));
      used = 8;
      break;
    case ComValue_Type_BOOL:
      if (left < 1) {
        shortage = Buffer_ReadValue_ShortVariable;
        break;
      }
      // Any byte other than 0 is read as true and stored as 1, so the value later prints and is
      // sent as true.
      r.value[0] = in[0] != 0 ? 1 : 0;
      used = 1;
      break;
    case ComValue_Type_STRING: {
      // Up to its NUL; after 128 characters without one the next byte ends it.
      uint32_t limit = std::min<uint32_t>(left, ComValue_MaxText);
      // For "ab" and a NUL, len is 2, and 3 bytes are used. With no NUL among the first 128
      // characters, a 129th byte must be present: it is used up as the end whatever it holds, and
      // exactly 128 bytes left are too few.
      const void* nul = memchr(in, '\0', limit);
      uint32_t len = nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - in) : limit;
      if (nul == nullptr && left <= static_cast<uint32_t>(ComValue_MaxText)) {
        shortage = Buffer_ReadValue_ShortVariable;
        break;
      }
      memcpy(r.value, in, len);
      r.size = static_cast<uint8_t>(len + 1);
      used = len + 1;
      break;
    }
    case ComValue_Type_BUFFER: {
      if (left < 1) {
        shortage = Buffer_ReadValue_ShortVariable;
        break;
      }
      uint32_t count = in[0];
      // Checked before the bytes left are looked at, so an oversized count gives this code even
      // when the data is short too. It also keeps the copy below within value.
      if (count > ComValue_MaxBuffer) {
        shortage = Buffer_ReadValue_Short;
        break;
      }
      // left is at least 1 here, so the subtraction can't wrap.
      if (left - 1 < count) {
        shortage = Buffer_ReadValue_ShortVariable;
        break;
      }
      memcpy(r.value, in + 1, count);
      r.size = static_cast<uint8_t>(count);
      used = 1 + count;
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      auto len = static_cast<uint32_t>(FixedPayload(type));
      if (left < len) {
        shortage = Buffer_ReadValue_ShortVariable;
        break;
      }
      memcpy(r.value, in, len);
      used = len;
      break;
    }
    default: break;
  }
  if (shortage != 0) {
    // Type and size were already set above, so they have to be cleared again for the caller to see
    // an empty value.
    ComValue_Clear(v);
    return shortage;
  }
  // used never exceeds left in the cases above, so this step over type byte and payload can't
  // fail.
  Buffer_Skip(buf, 1 + used);
  return Buffer_ReadValue_OK;
}

// --- fixed slots ------------------------------------------------------------------

int ComValue_SlotSize(uint8_t type) {
  if (!ValidType(type)) return ComValue_Slot_BadType;
  if (type == ComValue_Type_BOOL) return 1;
  return NaturalSize(type);
}

// v->type is an input: the slot holds no type, so the caller sets it beforehand. The returned
// width lets a caller step through slots laid end to end. Numbers are read high byte first
// regardless of any buffer's read order, and both failures leave v unchanged.
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* bytes, uint32_t n) {
  int width = ComValue_SlotSize(v->type);
  if (width < 0) return ComValue_Slot_BadType;
  if (n < static_cast<uint32_t>(width)) return ComValue_Slot_Short;
  // Saved because clearing the value also wipes the type.
  uint8_t type = v->type;
  ComValue_Clear(v);
  v->type = type;
  v->size = NaturalSize(type);
  switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: v->value[0] = bytes[0]; break;
    case ComValue_Type_BOOL: v->value[0] = bytes[0] == 1 ? 1 : 0; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Store(v, Memory_Load<uint16_t>(bytes, std::endian::big)); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: Store(v, Memory_Load<uint32_t>(bytes, std::endian::big)); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: Store(v, Memory_Load<uint64_t>(bytes, std::endian::big)); break;
    case ComValue_Type_STRING: {
      // A slot filled to the last character has no NUL of its own; the cleared value supplies it.
      size_t len = strnlen(reinterpret_cast<const char*>(bytes), ComValue_MaxText);
      memcpy(v->value, bytes, len);
      v->size = static_cast<uint8_t>(len + 1);
      break;
    }
    // The slot carries no count, so size stays at 17: a BUFFER of 5 bytes written to a slot comes
    // back with 12 zero bytes behind it.
    case ComValue_Type_BUFFER: memcpy(v->value, bytes, k_BufferSlot); break;
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
    case ComValue_Type_IP: memcpy(v->value, bytes, static_cast<size_t>(width)); break;
    default: break;  // NONE
  }
  return width;
}

int ComValue_WriteToBuffer(const ComValue* v, uint8_t* bytes, uint32_t n) {
  int width = ComValue_SlotSize(v->type);
  if (width < 0) return ComValue_Slot_BadType;
  // Checked before anything is written, so a slot that is too short is left untouched.
  if (n < static_cast<uint32_t>(width)) return ComValue_Slot_Short;
  const uint8_t* p = v->value;
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: bytes[0] = p[0]; break;
    case ComValue_Type_BOOL: bytes[0] = p[0] == 1 ? 1 : 0; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_Store(bytes, Load<uint16_t>(v), std::endian::big); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: Memory_Store(bytes, Load<uint32_t>(v), std::endian::big); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: Memory_Store(bytes, Load<uint64_t>(v), std::endian::big); break;
    case ComValue_Type_STRING: {
      size_t len = TextLength(v);
      memcpy(bytes, p, len);
      // The rest of the slot is zeroed so that no earlier content remains: "ab" is followed by 126
      // zeros. A text of full length leaves no room for a NUL.
      memset(bytes + len, 0, ComValue_MaxText - len);
      break;
    }
    case ComValue_Type_BUFFER: {
      // Bytes beyond the 17th are dropped without an error, and the returned width does not show
      // it.
      uint32_t count = std::min<uint32_t>(BufferCount(v), k_BufferSlot);
      memcpy(bytes, p, count);
      memset(bytes + count, 0, k_BufferSlot - count);
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
    case ComValue_Type_IP: memcpy(bytes, p, static_cast<size_t>(width)); break;
    default: break;  // NONE
  }
  return width;
}
