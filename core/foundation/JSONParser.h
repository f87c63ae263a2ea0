// JSON access over json-parser documents, the light reader of the alarm,
// schedule and booking code: parsing into an owned document and typed member
// readers with result codes. Kept apart from JSON.h because the two libraries'
// headers clash (json_type, json_object).
//
// Every member reader takes an object and a name; the first entry with that
// name counts. Results: 0 found and read; -1 the value is not an object; -2
// the object is empty or has no such entry (or name is none); -3 the object
// itself is none, or the member has a type that cannot be read; -4 a string
// that does not read as a whole. out is written only on 0 unless said otherwise.
#pragma once

#include <json-parser/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t JsonParser_ErrorSize = json_error_max;  // 128, the library's error text

// Owns a parsed document (frees it and every value under it).
struct JsonParserFree {
  void operator()(json_value* document) const;
};
using JsonParserPtr = std::unique_ptr<json_value, JsonParserFree>;

// Parses length bytes of text (NUL not needed): the document, or none with
// the library's error text in error (always NUL-terminated; empty on success).
JsonParserPtr JsonParser_Parse(const char* text, size_t length, char (&error)[JsonParser_ErrorSize]);

// Result codes of the json_extend_get*ByName readers (the first entry with
// the name counts).
enum JsonParser_Read_Result : int {
  JsonParser_Read_OK = 0,
  JsonParser_Read_NotObject = -1,   // the value given is not an object
  JsonParser_Read_NoEntry = -2,     // the object is empty or has no such entry
  JsonParser_Read_Unreadable = -3,  // the object is none, or the member's type cannot be read
  JsonParser_Read_NotWhole = -4,    // a string that does not read as a whole
};

// The member's value node; out is set to none first.
int json_extend_getNodeByName(const json_value* object, const char* name, json_value** out);
// An integer (low 32 bits), a double truncated (saturated), or a string read
// whole by strtol base 10.
int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out);
// As above, unsigned: a double saturated to 0..UINT32_MAX, a string by strtoul.
int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out);
// An integer, a double, or a string read whole by strtod.
int json_extend_getDblValueByName(const json_value* object, const char* name, double* out);
// A boolean; an integer or double (true above 0); the strings "True", "true"
// (true) and "False", "false" (false), other strings -4.
int json_extend_getBoolValueByName(const json_value* object, const char* name, bool* out);
// The string's text (owned by the document); out is set to none first.
int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out);
// The array node.
int json_extend_getArrayByName(const json_value* object, const char* name, json_value** out);
