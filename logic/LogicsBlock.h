// One block of a logic application: the record every block family shares, its
// pins, its parameters and its storage file. A family is a record of its own
// (first member: the pointer back to its LogicsBlock) with its output values
// and its input slots, plus four operations; the factory (LogicsBlockFactory.h)
// builds the record and selects the family by type number.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "core/foundation/wString.h"

struct Logics;
struct LogicsApp;
struct LogicsBlock;

// --- pins ---------------------------------------------------------------------

// Pin kinds: a pin matches only when both its name and its kind text are equal
// (case-sensitive).
inline constexpr char LogicsPin_BOOL[] = "BOOL";                  // one byte, 0 or 1
inline constexpr char LogicsPin_DEC[] = "DEC";                    // double
inline constexpr char LogicsPin_STRING[] = "STRING";              // wString; readers take its text
inline constexpr char LogicsPin_NETWORK_LINE[] = "NETWORK_LINE";  // NetworkLine record
inline constexpr char LogicsPin_CARRIER_LINE[] = "CARRIER_LINE";  // CarrierLine record

// An input slot: the address of the connected output's value, none while the
// input is unconnected. Connections are never copied; a block reads through
// the slot on every run.
using LogicsSlot = void*;

// One row of a family's pin table; offset is offsetof(family record, field) of
// the output value or of the input slot.
struct LogicsPin {
  const char* name;  // pin name
  const char* kind;  // one of the kinds above
  size_t offset;     // byte offset inside the family record
};

// The address inside record of the first row whose name and kind equal pin and
// kind; none when no row matches (or an argument is none). Tables are short
// and searched only while connecting, never during a work pass.
void* LogicsPin_Find(std::span<const LogicsPin> pins, void* record, const char* kind, const char* pin);

// GetOutputPtr and GetInputPtr of a family are these two over its tables:
// 1 with the value's (or the slot's) address in out, else 0 with out untouched.
inline int LogicsPin_GetOutput(std::span<const LogicsPin> pins, void* record, const char* kind, const char* pin,
                               void** out) {
  void* at = LogicsPin_Find(pins, record, kind, pin);
  if (at == nullptr) return 0;
  *out = at;
  return 1;
}
inline int LogicsPin_GetInput(std::span<const LogicsPin> pins, void* record, const char* kind, const char* pin,
                              LogicsSlot** out) {
  void* at = LogicsPin_Find(pins, record, kind, pin);
  if (at == nullptr) return 0;
  *out = static_cast<LogicsSlot*>(at);
  return 1;
}

// --- input readers (every family reads its slots through these) ---------------
// An unconnected input reads as false, 0 or the empty text.

inline bool LogicsSlot_Connected(LogicsSlot slot) { return slot != nullptr; }
// The "BOOL" byte as it is (0 when unconnected).
inline uint8_t LogicsSlot_Bool(LogicsSlot slot) { return slot != nullptr ? *static_cast<const uint8_t*>(slot) : 0; }
// True only when connected and the byte is exactly 1 (the usual Boolean rule).
inline bool LogicsSlot_IsTrue(LogicsSlot slot) { return slot != nullptr && *static_cast<const uint8_t*>(slot) == 1; }
// The "DEC" value (0 when unconnected).
inline double LogicsSlot_Dec(LogicsSlot slot) { return slot != nullptr ? *static_cast<const double*>(slot) : 0.0; }
// The "STRING" text ("" when unconnected or the text is not set up).
inline const char* LogicsSlot_String(LogicsSlot slot) {
  if (slot == nullptr) return "";
  const char* text = static_cast<const wString*>(slot)->text;
  return text != nullptr ? text : "";
}
// A connected input replaces the parameter of the same name: copies the value
// into *param and answers true when connected; false leaves *param as it is.
inline bool LogicsSlot_TakeBool(LogicsSlot slot, uint8_t* param) {
  if (slot == nullptr) return false;
  *param = *static_cast<const uint8_t*>(slot);
  return true;
}
inline bool LogicsSlot_TakeDec(LogicsSlot slot, double* param) {
  if (slot == nullptr) return false;
  *param = *static_cast<const double*>(slot);
  return true;
}

// --- the block record ---------------------------------------------------------

// The four operations a family fills (all four; Work may be none, the block is
// then never run). They receive the family record, not the block record.
struct LogicsBlockOps {
  // 1 with the address of the output value named pin of that kind, else 0.
  int (*GetOutputPtr)(void* data, const char* kind, const char* pin, void** out);
  // 1 with the address of the input slot named pin of that kind, else 0.
  int (*GetInputPtr)(void* data, const char* kind, const char* pin, LogicsSlot** out);
  // One run: pulse is the pulse number, or -1 on a turn without a pulse; now is
  // the application's monotonic clock in seconds.
  void (*Work)(void* data, int32_t pulse, double now);
  // Releases everything the family record holds, and the record.
  void (*Dispose)(void* data);
};

struct LogicsBlock {
  uint8_t storageDirty;     // 1: the storage object has changes not yet written
  uint8_t storageWriteNow;  // 1: write them on the next pass, whatever the storage interval
  LogicsApp* app;           // owning application (borrowed)
  json_t* object;           // the block's object in the application document (borrowed)
  json_t* input;            // its "input" array of connections, or none (borrowed)
  json_t* constant;         // its "constant" object, or none (borrowed)
  json_t* persistent;       // its "persistent" object, or none (borrowed)
  json_t* settings;         // its entry in the application's settings "block" array, or none (borrowed)
  json_t* storage;          // storage object, loaded on first use, or none (owned)
  double nextStorageWrite;  // application clock, s: a deferred write waits until then
  uint8_t uuid[16];         // the block's uuid ...
  char uuidText[37];        // ... and its lower-case text (names the storage file)
  uint32_t blockId;         // the block object's "id"
  uint32_t type;            // the block object's "type"
  int32_t pulseDivisor;     // 0: run on every pass; 1: on pulse passes only (from the factory table)
  void* data;               // the family record; its first member points back here (owned)
  LogicsBlockOps ops;       // filled by the family
};

// --- lifecycle ----------------------------------------------------------------
// Blocks are built by the factory (LogicsBlockFactory.h), which fills the record
// and calls the family's initialiser.

// Family dispose, storage release and the record; none is allowed. Does not
// write the storage (the application does that before, see LogicsApp_Unload).
void LogicsBlock_Dispose(LogicsBlock* block);

// Allocates a zeroed family record (slots empty, outputs false/0), sets its
// back pointer, block->data and block->ops. None when out of memory. T is
// standard-layout with `LogicsBlock* block` first; free it with
// LogicsBlock_DeleteFamily from the family's Dispose.
template <class T>
T* LogicsBlock_NewFamily(LogicsBlock* block, const LogicsBlockOps& ops) {
  T* record = new (std::nothrow) T();
  if (record == nullptr) return nullptr;
  record->block = block;
  block->data = record;
  block->ops = ops;
  return record;
}
template <class T>
void LogicsBlock_DeleteFamily(T* record) {
  delete record;
}

// --- parameters ---------------------------------------------------------------

enum LogicsSource : int {
  LogicsSource_Absent = 0,
  LogicsSource_Constant = 1,    // "constant"
  LogicsSource_Persistent = 2,  // "persistent" (no settings entry with a "data" object)
  LogicsSource_Settings = 3,    // the settings entry's "data" (which replaces "persistent")
};

// The parameter key: from the settings entry's "data" (3) when "persistent"
// holds key and the entry has a "data" object (a "data" without key: absent),
// else from "persistent" (2), else from "constant" (1), else absent (0). On a
// non-zero result out holds the value (borrowed from the documents).
int LogicsBlock_GetConstant(const LogicsBlock* block, const char* key, json_t** out);

// The same lookup and result, converted; a value of another JSON type counts as
// absent (0) and leaves out untouched, so callers preset out with the default.
// BOOL: integer or real above 0, or true, gives 1; 0, negatives and false give 0.
int LogicsBlock_GetConstant_BOOL(const LogicsBlock* block, const char* key, uint8_t* out);
// ENUM: an integer's low 32 bits; a real truncated toward zero (saturated).
int LogicsBlock_GetConstant_ENUM(const LogicsBlock* block, const char* key, int32_t* out);
// WLDEC: integer, real, or a text that is a number in full (the empty text is 0).
int LogicsBlock_GetConstant_WLDEC(const LogicsBlock* block, const char* key, double* out);
// STRING: the text, valid while the document or settings document holding it is loaded.
int LogicsBlock_GetConstant_STRING(const LogicsBlock* block, const char* key, const char** out);

// --- storage ------------------------------------------------------------------
// One JSON object per block in "%s/%s.json" of the engine's storage folder,
// keyed by the block's uuid text; loaded on first use, written by the
// application's work pass (deferred by the storage interval, or at once).

// The storage object, loaded from the file on first use; none when there is no
// readable file yet.
json_t* LogicsBlock_GetStorage(LogicsBlock* block);
// Sets key (taking over the value's reference) and marks the storage dirty; the
// write-now flag becomes writeNow. Starts from an empty object when there is no
// file. A none value, or a key that is not valid UTF-8, changes nothing (the
// value is released).
void LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t writeNow);
// Result codes of LogicsBlock_GetStorageValue.
enum : int {
  LogicsBlock_Storage_OK = 0,
  LogicsBlock_Storage_NotLoaded = -1,  // no storage can be loaded
  LogicsBlock_Storage_NoKey = -2,      // the storage is not an object or lacks key
};

// 0 with the stored value (borrowed) in out; -1 no storage can be loaded; -2 the
// storage is not an object or lacks key. Logs "LogicsBlock_GetStorageValue: %i"
// on failure.
int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out);
// Stored number (integer, real or numeric text) into out; out untouched when
// the storage, the key or the conversion fails (logged as above).
void LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out);
// Stored Boolean (integer or real above 0, true, false) into out; untouched otherwise.
void LogicsBlock_GetStorage_BOOL(LogicsBlock* block, const char* key, uint8_t* out);

// --- JSON value conversions shared by parameters and storage ------------------
// 1 with the converted value in out, 0 (out untouched) for another JSON type.
int LogicsValue_ToBool(const json_t* value, uint8_t* out);
int LogicsValue_ToDec(const json_t* value, double* out);

// --- block storage files ------------------------------------------------------

// The parsed "%s/%s.json" of the engine's storage folder, or none when it is
// missing or unreadable (a new reference).
json_t* LogicsApp_GetBlockStorage(Logics* engine, const char* uuidText);
// Writes the object there with one-space indentation (temporary file and
// rename): 0, or -1 after "jansson_dump_file(%s): %i".
int LogicsApp_SetBlockStorage(Logics* engine, const char* uuidText, json_t* object);
