// JSON access over jansson values: typed readers with defaults or result
// codes, a slash-separated path lookup through nested objects, whole-file load
// and write, and the allocator the core installs. The readers never print and
// never allocate; texts they return belong to the document. The json-parser
// side lives in JSONParser.h (the two libraries' headers clash).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/foundation/Buffer.h"

// Longest name of one path component of JSON_getObject.
constexpr size_t JSON_PathComponentMax = 1023;

// Owns one reference to a jansson value.
struct JanssonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JanssonPtr = std::unique_ptr<json_t, JanssonDecref>;

// Owns a text from json_dumps, freed with jansson's current free function.
struct JanssonFree {
  void operator()(char* text) const;
};
using JanssonText = std::unique_ptr<char, JanssonFree>;

// --- path lookup and readers with defaults ---------------------------------

// The value at a path of names separated by "/" (one leading "/" per
// component is skipped): none when value or path is none, a step is missing or
// not an object, or a component is empty or longer than 1023 characters.
json_t* JSON_getObject(const json_t* value, const char* path);
// The text of a string at the path, else def.
const char* JSON_getString(const json_t* value, const char* path, const char* def);
// An integer (low 32 bits), a real truncated toward zero (saturated to i32),
// a string read by strtol base 10 (trailing characters ignored); else def.
int32_t JSON_getInt(const json_t* value, const char* path, int32_t def);
// A real, an integer converted, a string read by strtod (trailing
// characters ignored); else def.
double JSON_getDouble(const json_t* value, const char* path, double def);

// --- readers with result codes ---------------------------------------------
// Each writes out only when it returns 0.

// Result codes of the jansson_extend_get*ValueByName readers.
enum JSON_Read_Result : int {
  JSON_Read_OK = 0,
  JSON_Read_NotString = -1,  // getStringValueByName: not a string (or no value when name is none)
  JSON_Read_NoMember = -2,   // not an object, or no such member
  JSON_Read_WrongType = -3,  // other type (or no value when name is none)
  JSON_Read_NotWhole = -4,   // getDblValueByName: a string that does not read as a whole
};

// 0 with an integer (low 32 bits) or a real truncated (saturated to i32);
// -2 object not an object or no member name; -3 other type.
int jansson_extend_getIntValueByName(const json_t* object, const char* name, int32_t* out);
// 0 with an integer, a real, or a string whose whole text reads by strtod;
// -4 a string that does not read as a whole; -3 other type (or no value when
// name is none); -2 not an object or no such member. Name none reads object itself.
int jansson_extend_getDblValueByName(const json_t* object, const char* name, double* out);
// 0 with true or false, or an integer or real (true when above 0); -3 other
// type (or no value when name is none); -2 as above. Name none reads object itself.
int jansson_extend_getBoolValueByName(const json_t* object, const char* name, bool* out);
// 0 with the member's text (not copied); -1 not a string (or no value when
// name is none); -2 as above. Name none reads object itself.
int jansson_extend_getStringValueByName(const json_t* object, const char* name, const char** out);
// The member's text, or "" when the object, the member or a string is missing.
const char* jansson_readString(const json_t* object, const char* name);
// The member's text, or none.
const char* js_getString(const json_t* object, const char* name);

// --- files -----------------------------------------------------------------

// Largest JSON file jansson_load_file reads (16 MiB, as Buffer_ReadFromFile).
constexpr uint32_t JSON_FileMax = Buffer_FileMax;

// Prints "Loading JSON file: %s\n", then parses the file (no flags). Only a
// regular file of at most JSON_FileMax bytes is read, opened without blocking.
// None when it cannot be opened or read (error, when given, receives "unable
// to open %s: %s" with the code json_error_cannot_open_file; a path of 1024
// characters or more is refused that way), when it is not a regular file or
// is larger than the cap (the same record with "not a regular file" or
// "larger than %u bytes", and the log line "jansson_load_file: %s refused:
// %s"), or on a parse error (the error record says where). Nothing at the
// path is changed. The caller owns the result.
json_t* jansson_load_file(const char* path, json_error_t* error);
// Result codes of jansson_dump_file.
enum JSON_Dump_Result : int {
  JSON_Dump_OK = 0,
  JSON_Dump_Failed = -1,        // path refused, temporary file not created or written, or no dump
  JSON_Dump_RenameFailed = -2,  // the old file stays
};

// Replaces the file with json_dumps(value, flags) (callers pass JSON_INDENT(1)
// for the usual one-space files) through a temporary file in the same folder
// and a rename, so the old or the new file survives a crash. 0; -1 the path
// is refused, the temporary file cannot be created or written, or the value
// cannot be dumped; -2 the rename over the target failed (the old file stays).
int jansson_dump_file(const json_t* value, const char* path, size_t flags);

// --- allocator -------------------------------------------------------------

// Plain process allocation; the core installs these with json_set_alloc_funcs
// before any document is built.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* block);
