/*
 * Parses JSON text into an owned json-parser document and reads typed members from it, reporting
 * failures as result codes. The json_extend readers go through ReadEntry, which has FindEntry
 * locate the member and then hands the value to a lambda that converts it by its node type.
 * Parsing and freeing share g_ParserSettings, so blocks are released by the allocator that made
 * them. Nodes and texts handed out point into the document, so they last only as long as the
 * JsonParserPtr that owns it.
 */
#include "core/foundation/JSONParser.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/foundation/JSONNumber.h"
#include "core/foundation/Saturate.h"

namespace {

// The process allocator, named in the settings so that json_value_free_ex
// (which does not fill in defaults the way json_parse_ex does) frees with it.
void* ParserAlloc(size_t size, int zero, void*) { return zero ? calloc(1, size) : malloc(size); }
void ParserFree(void* block, void*) { free(block); }

// No memory cap beyond what the text's size implies.
json_settings g_ParserSettings{.max_memory = 0,
                               .settings = 0,
                               .mem_alloc = ParserAlloc,
                               .mem_free = ParserFree,
                               .user_data = nullptr,
                               .value_extra = 0};

// The first entry named name: 0 with its value, else the result code.
int FindEntry(const json_value* object, const char* name, json_value** value) {
  // The order matters: the null test guards the type read, and the type test guards the use of the
  // object member of the union u.
  if (object == nullptr) return JsonParser_Read_Unreadable;
  if (object->type != json_object) return JsonParser_Read_NotObject;
  if (object->u.object.length == 0 || name == nullptr) return JsonParser_Read_NoEntry;
  const std::string_view wanted(name);
  for (const json_object_entry& entry : object->u.object) {
    // Compared by length, so a document name with an embedded NUL cannot match: wanted ends at its
    // first NUL.
    if (std::string_view(entry.name, entry.name_length) == wanted) {
      *value = entry.value;
      return JsonParser_Read_OK;
    }
  }
  return JsonParser_Read_NoEntry;
}

// Looks the entry up and hands its value to read, which returns the result.
template <typename Read>
int ReadEntry(const json_value* object, const char* name, Read read) {
  json_value* value = nullptr;
  const int code = FindEntry(object, name, &value);
  // The dereference relies on FindEntry setting value whenever it returns 0; on other codes read
  // is not called.
  return code != JsonParser_Read_OK ? code : read(*value);
}

template <typename T, typename Parse>
int ReadString(const json_value& v, Parse parse, T* out) {
  // An empty string or trailing text such as "12 " gives -4, while " 12" reads as 12 because the
  // strto functions skip leading blanks.
  return JSONNumber_ReadWhole(v.u.string.ptr, v.u.string.length, parse, out) ? JsonParser_Read_OK
                                                                             : JsonParser_Read_NotWhole;
}

// An integer (low bits), a double (saturated) or a string read whole by parse.
template <typename T, typename Parse>
int ReadInteger(const json_value& v, Parse parse, T* out) {
  switch (v.type) {
    // Integers wrap where doubles clamp: for int32_t, 3000000000 becomes -1294967296, but
    // 3000000000.0 becomes 2147483647.
    case json_integer: *out = JSONNumber_LowBits<T>(v.u.integer); return JsonParser_Read_OK;
    case json_double: *out = Saturate<T>(v.u.dbl); return JsonParser_Read_OK;
    case json_string: {
      // Holds the parser's own return type, long or unsigned long, so narrowing to T happens only
      // after the whole text is accepted. Through strtoul, "-1" wraps and its low 32 bits give
      // 4294967295.
      decltype(parse(nullptr, nullptr)) value = 0;
      const int code = ReadString(v, parse, &value);
      if (code == 0) *out = JSONNumber_LowBits<T>(static_cast<int64_t>(value));
      return code;
    }
    default: return JsonParser_Read_Unreadable;
  }
}

struct BoolText {
  std::string_view text;
  bool value;
};
// Matched exactly and case-sensitively, so "TRUE" or "1" is answered with -4.
constexpr std::array<BoolText, 4> k_BoolTexts{{{"True", true}, {"true", true}, {"False", false}, {"false", false}}};

}  // namespace

void JsonParserFree::operator()(json_value* document) const { json_value_free_ex(&g_ParserSettings, document); }

JsonParserPtr JsonParser_Parse(const char* text, size_t length, char (&error)[JsonParser_ErrorSize]) {
  // Cleared before any parsing, so the caller never sees an older message left in the buffer.
  error[0] = '\0';
  if (text == nullptr) {
    snprintf(error, JsonParser_ErrorSize, "No text to parse");
    return nullptr;
  }
  JsonParserPtr document(json_parse_ex(&g_ParserSettings, text, length, error));
  error[JsonParser_ErrorSize - 1] = '\0';
  return document;
}

int json_extend_getNodeByName(const json_value* object, const char* name, json_value** out) {
  *out = nullptr;
  return ReadEntry(object, name, [&](json_value& v) -> int {
    *out = &v;
    return JsonParser_Read_OK;
  });
}

int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out) {
  return ReadEntry(object, name, [&](const json_value& v) { return ReadInteger(v, JSONNumber_Strtol, out); });
}

int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out) {
  return ReadEntry(object, name, [&](const json_value& v) { return ReadInteger(v, JSONNumber_Strtoul, out); });
}

int json_extend_getDblValueByName(const json_value* object, const char* name, double* out) {
  return ReadEntry(object, name, [&](const json_value& v) -> int {
    switch (v.type) {
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      case json_integer: *out = static_cast<double>(v.u.integer); return JsonParser_Read_OK;
      case json_double: *out = v.u.dbl; return JsonParser_Read_OK;
      case json_string: return ReadString(v, JSONNumber_Strtod, out);
      default: return JsonParser_Read_Unreadable;
    }
  });
}

int json_extend_getBoolValueByName(const json_value* object, const char* name, bool* out) {
  return ReadEntry(object, name, [&](const json_value& v) -> int {
    switch (v.type) {
      case json_boolean: *out = v.u.boolean != 0; return JsonParser_Read_OK;
      case json_integer: *out = v.u.integer > 0; return JsonParser_Read_OK;
      case json_double: *out = v.u.dbl > 0; return JsonParser_Read_OK;
      case json_string: {
        const std::string_view text(v.u.string.ptr, v.u.string.length);
        for (const BoolText& row : k_BoolTexts) {
          if (row.text == text) {
            *out = row.value;
            return JsonParser_Read_OK;
          }
        }
        return JsonParser_Read_NotWhole;
      }
      default: return JsonParser_Read_Unreadable;
    }
  });
}

// The length is not passed on, so a caller treating the result as a C string sees a text with an
// embedded NUL only up to that NUL.
int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out) {
  *out = nullptr;
  return ReadEntry(object, name, [&](const json_value& v) -> int {
    if (v.type != json_string) return JsonParser_Read_Unreadable;
    *out = v.u.string.ptr;
    return JsonParser_Read_OK;
  });
}

// Unlike the node and string readers, this leaves out untouched on failure, so callers must check
// the code or initialise the pointer. An empty array still counts as found.
int json_extend_getArrayByName(const json_value* object, const char* name, json_value** out) {
  return ReadEntry(object, name, [&](json_value& v) -> int {
    if (v.type != json_array) return JsonParser_Read_Unreadable;
    *out = &v;
    return JsonParser_Read_OK;
  });
}
