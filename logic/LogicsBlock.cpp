/*
 * Finds a block's pins and reads its parameters, keeps its stored values, and builds an
 * application's full name. Parameter reads go through LogicsBlock_GetConstant, which picks the
 * source document; the typed getters then convert the value and report a value of an unusable type
 * as absent. Stored values live in a JSON object that is loaded from the block's file on first use
 * and changed in memory. A change only sets flags here, and LogicsApp_SetBlockStorage does the
 * actual writing. Values and texts handed out by the getters are borrowed from those documents.
 */
#include "logic/LogicsBlock.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/Logics.h"
#include "logic/LogicsAppRecord.h"

namespace {

// The file name depends on the block uuid alone, so blocks with the same uuid under one engine
// share one storage file.
std::string StoragePath(const Logics* engine, const char* uuidText) {
  const char* folder = engine->path.text != nullptr ? engine->path.text : "";
  return std::string(folder) + "/" + uuidText + ".json";
}

}  // namespace

// --- pins ---------------------------------------------------------------------

void* LogicsPin_Find(std::span<const LogicsPin> pins, void* record, const char* kind, const char* pin) {
  if (record == nullptr || kind == nullptr || pin == nullptr) return nullptr;
  // Name and kind must both match, and the first such row wins. The offset is in bytes from the
  // start of the record, so the record must be of the type the pin table was written for.
  for (const LogicsPin& row : pins) {
    if (std::strcmp(row.name, pin) == 0 && std::strcmp(row.kind, kind) == 0) {
      return static_cast<char*>(record) + row.offset;
    }
  }
  return nullptr;
}

// --- lifecycle ----------------------------------------------------------------

void LogicsBlock_Dispose(LogicsBlock* block) {
  if (block == nullptr) return;
  // The family data goes first, then the storage. Changes still marked dirty are dropped here, so
  // they must be written before this call.
  if (block->data != nullptr && block->ops.Dispose != nullptr) block->ops.Dispose(block->data);
  json_decref(block->storage);
  delete block;
}

// --- parameters ---------------------------------------------------------------

int LogicsBlock_GetConstant(const LogicsBlock* block, const char* key, json_t** out) {
  if (block == nullptr || key == nullptr) return LogicsSource_Absent;
  // The persistent object decides which keys an installation may override: a key found only in the
  // constants never looks at the settings.
  json_t* value = json_object_get(block->persistent, key);
  if (value != nullptr) {
    json_t* data = json_object_get(block->settings, "data");
    if (json_is_object(data)) {
      // An installation's entry carries every persistent parameter it keeps.
      value = json_object_get(data, key);
      // There is no fallback to the document's own value. With persistent {"a":1,"b":2} and data
      // {"a":5}, "a" reads 5 from the settings and "b" is absent.
      if (value == nullptr) return LogicsSource_Absent;
      *out = value;
      return LogicsSource_Settings;
    }
    *out = value;
    return LogicsSource_Persistent;
  }
  value = json_object_get(block->constant, key);
  if (value == nullptr) return LogicsSource_Absent;
  *out = value;
  return LogicsSource_Constant;
}

// Numbers above zero are true, so 0.5 gives 1 and -1 gives 0. Texts and other types return 0 and
// leave out untouched.
int LogicsValue_ToBool(const json_t* value, uint8_t* out) {
  if (json_is_integer(value)) {
    *out = json_integer_value(value) > 0 ? 1 : 0;
  } else if (json_is_real(value)) {
    *out = json_real_value(value) > 0 ? 1 : 0;
  } else if (json_is_boolean(value)) {
    *out = json_is_true(value) ? 1 : 0;
  } else {
    return 0;
  }
  return 1;
}

int LogicsValue_ToDec(const json_t* value, double* out) {
  if (json_is_integer(value)) {
    *out = static_cast<double>(json_integer_value(value));
    return 1;
  }
  if (json_is_real(value)) {
    *out = json_real_value(value);
    return 1;
  }
  const char* text = json_string_value(value);
  if (text == nullptr) return 0;
  char* end = nullptr;
  // The whole text must be a number: "2.5" gives 2.5, while "2.5s" stops at the "s" and is
  // refused, leaving out as it was.
  double v = std::strtod(text, &end);
  // "nan", "inf" and out-of-range texts are no usable parameter: a NaN time or
  // limit would hold a block for ever. JSON numbers are always finite.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return 0;
  *out = v;
  return 1;
}

int LogicsBlock_GetConstant_BOOL(const LogicsBlock* block, const char* key, uint8_t* out) {
  json_t* value = nullptr;
  int source = LogicsBlock_GetConstant(block, key, &value);
  if (source == LogicsSource_Absent || !LogicsValue_ToBool(value, out)) return LogicsSource_Absent;
  return source;
}

int LogicsBlock_GetConstant_ENUM(const LogicsBlock* block, const char* key, int32_t* out) {
  json_t* value = nullptr;
  int source = LogicsBlock_GetConstant(block, key, &value);
  if (source == LogicsSource_Absent) return LogicsSource_Absent;
  // An integer keeps its low 32 bits, so 4294967295 becomes -1, whereas a real is saturated to the
  // range instead. Booleans and texts count as absent.
  if (json_is_integer(value)) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(json_integer_value(value)));
  } else if (json_is_real(value)) {
    *out = Saturate_ToInt32(json_real_value(value));
  } else {
    return LogicsSource_Absent;
  }
  return source;
}

int LogicsBlock_GetConstant_WLDEC(const LogicsBlock* block, const char* key, double* out) {
  json_t* value = nullptr;
  int source = LogicsBlock_GetConstant(block, key, &value);
  if (source == LogicsSource_Absent || !LogicsValue_ToDec(value, out)) return LogicsSource_Absent;
  return source;
}

// The text belongs to the JSON value and lasts only as long as the document holding it; copy it to
// keep it longer.
int LogicsBlock_GetConstant_STRING(const LogicsBlock* block, const char* key, const char** out) {
  json_t* value = nullptr;
  int source = LogicsBlock_GetConstant(block, key, &value);
  const char* text = source != LogicsSource_Absent ? json_string_value(value) : nullptr;
  if (text == nullptr) return LogicsSource_Absent;
  *out = text;
  return source;
}

// --- storage ------------------------------------------------------------------

json_t* LogicsBlock_GetStorage(LogicsBlock* block) {
  // A failed load leaves the storage null, so the next call tries the file again. A block without
  // an application gets no storage loaded.
  if (block->storage == nullptr && block->app != nullptr) {
    block->storage = LogicsApp_GetBlockStorage(block->app->engine, block->uuidText);
  }
  return block->storage;
}

// Takes over the caller's reference to value on every path, failures included, so the caller must
// not release it afterwards.
void LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t writeNow) {
  if (value == nullptr) return;
  if (key == nullptr) {
    json_decref(value);
    return;
  }
  json_t* storage = LogicsBlock_GetStorage(block);
  if (json_is_object(storage)) {
    if (json_object_set_new(storage, key, value) != 0) return;  // not UTF-8: value released
  } else {
    // No file yet, or a file that does not hold an object: start afresh, but
    // only once the key is taken, so that a refused key changes nothing.
    JanssonPtr fresh(json_object());
    if (fresh == nullptr) {
      json_decref(value);
      return;
    }
    // On failure jansson has already released value and the guard frees the new object, so the old
    // storage and the flags stay as they were.
    if (json_object_set_new(fresh.get(), key, value) != 0) return;
    json_decref(storage);
    block->storage = fresh.release();
  }
  // Reached only after the value is stored, so a refused key never causes a write.
  block->storageWriteNow = writeNow ? 1 : 0;
  block->storageDirty = 1;
}

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out) {
  json_t* storage = LogicsBlock_GetStorage(block);
  if (storage == nullptr) {
    wrintf("LogicsBlock_GetStorageValue: %i", LogicsBlock_Storage_NotLoaded);
    return LogicsBlock_Storage_NotLoaded;
  }
  json_t* value = json_object_get(storage, key);
  if (value == nullptr) {
    wrintf("LogicsBlock_GetStorageValue: %i", LogicsBlock_Storage_NoKey);
    return LogicsBlock_Storage_NoKey;
  }
  *out = value;
  return LogicsBlock_Storage_OK;
}

// A missing or unusable value leaves out untouched, so the caller can set its default there
// beforehand.
void LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out) {
  json_t* value = nullptr;
  if (LogicsBlock_GetStorageValue(block, key, &value) == LogicsBlock_Storage_OK) LogicsValue_ToDec(value, out);
}

void LogicsBlock_GetStorage_BOOL(LogicsBlock* block, const char* key, uint8_t* out) {
  json_t* value = nullptr;
  if (LogicsBlock_GetStorageValue(block, key, &value) == LogicsBlock_Storage_OK) LogicsValue_ToBool(value, out);
}

// --- block storage files ------------------------------------------------------

json_t* LogicsApp_GetBlockStorage(Logics* engine, const char* uuidText) {
  if (engine == nullptr || uuidText == nullptr) return nullptr;
  json_error_t error;
  return jansson_load_file(StoragePath(engine, uuidText).c_str(), &error);
}

int LogicsApp_SetBlockStorage(Logics* engine, const char* uuidText, json_t* object) {
  if (engine == nullptr || uuidText == nullptr) return -1;
  const std::string path = StoragePath(engine, uuidText);
  printf("LogicsApp_SetBlockStorage(%s)", path.c_str());
  int rc = jansson_dump_file(object, path.c_str(), JSON_INDENT(1));
  if (rc != 0) {
    printf("jansson_dump_file(%s): %i", path.c_str(), rc);
    return -1;
  }
  return 0;
}

// --- the owning application ----------------------------------------------------

const char* LogicsApp_GetFullName(LogicsApp* app) {
  // Built once and then cached, so a later change of name, here or in a parent, shows only after
  // fullName is cleared. A nested "B" inside "A" gives "A/B", and the recursion caches the
  // parents' names too.
  if (app->fullName == nullptr) {
    const char* name = app->name.text != nullptr ? app->name.text : "";
    if (app->parent == nullptr) {
      app->fullName = strdup_(name);
    } else {
      std::string full = std::string(LogicsApp_GetFullName(app->parent)) + "/" + name;
      app->fullName = strdup_(full.c_str());
    }
  }
  return app->fullName != nullptr ? app->fullName : "";
}
