// Pieces the block families of this folder share: building and disposing a
// record that holds only values and slots, number parameters with their
// defaults, text parameters, text inputs and text outputs, and storage writes
// (a number is skipped when the block's storage already holds it).
#pragma once

#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"

// --- records ------------------------------------------------------------------

// Initialisation of a family whose record needs nothing beyond zeros: 0, or
// -1 out of memory.
template <class T>
int Logics_NewPlain(LogicsBlock* block, const LogicsBlockOps& ops) {
  return LogicsBlock_NewFamily<T>(block, ops) != nullptr ? 0 : -1;
}

// Dispose of a family record that owns nothing but its values and slots.
template <class T>
void LogicsFamily_Dispose(void* data) {
  LogicsBlock_DeleteFamily(static_cast<T*>(data));
}

// --- parameters ---------------------------------------------------------------

// The number parameter key as LogicsBlock_GetConstant_WLDEC reads it, or
// byDefault when the block has none (or one of another JSON type).
inline double Logics_ParamDec(const LogicsBlock* block, const char* key, double byDefault) {
  LogicsBlock_GetConstant_WLDEC(block, key, &byDefault);
  return byDefault;
}

// --- texts --------------------------------------------------------------------

// Initial capacity of a family's texts; they grow as needed.
inline constexpr uint32_t Logics_TextCapacity = 32;

// Sets up an empty text: 0, or -1 out of memory.
inline int Logics_TextInit(wString* text) { return wString_Initialize(text, Logics_TextCapacity); }

// Sets up a text holding the block's text parameter key (empty when absent or
// not a JSON text): 0, or -1 out of memory.
inline int Logics_TextInitParam(wString* text, const LogicsBlock* block, const char* key) {
  if (Logics_TextInit(text) != 0) return -1;
  const char* value = nullptr;
  if (LogicsBlock_GetConstant_STRING(block, key, &value) != 0 && value != nullptr) wString_Set(text, value);
  return 0;
}

// The text a wString holds ("" while it has no buffer).
inline const char* Logics_Text(const wString* text) { return text->text != nullptr ? text->text : ""; }

// A text input replaces the text parameter of the same name: the connected
// input's text, else the parameter's.
inline const char* Logics_TextOrParam(LogicsSlot slot, const wString* param) {
  return LogicsSlot_Connected(slot) ? LogicsSlot_String(slot) : Logics_Text(param);
}

// Replaces the text when it differs from value (plain byte comparison):
// true when it was rewritten.
inline bool Logics_TextReplace(wString* text, const char* value) {
  if (std::strcmp(Logics_Text(text), value) == 0) return false;
  wString_Set(text, value);
  return true;
}

// --- storage ------------------------------------------------------------------

// Storage write modes of LogicsBlock_SetStorageValue.
inline constexpr uint8_t LogicsStore_Deferred = 0;
inline constexpr uint8_t LogicsStore_Now = 1;

// True when the storage object is loaded (or loadable) and holds key as a
// number (or numeric text) equal to value.
inline bool LogicsStore_HoldsDec(LogicsBlock* block, const char* key, double value) {
  double held = 0;
  return LogicsValue_ToDec(json_object_get(LogicsBlock_GetStorage(block), key), &held) == 1 && held == value;
}

// Stores value under key as a real, unless it is not finite (the key then
// keeps what it had) or the storage already holds it.
inline void LogicsStore_PutDec(LogicsBlock* block, const char* key, double value, uint8_t writeNow) {
  if (!std::isfinite(value) || LogicsStore_HoldsDec(block, key, value)) return;
  LogicsBlock_SetStorageValue(block, key, json_real(value), writeNow);
}

// Stores a Boolean under key as true or false.
inline void LogicsStore_PutBool(LogicsBlock* block, const char* key, uint8_t value, uint8_t writeNow) {
  LogicsBlock_SetStorageValue(block, key, json_boolean(value != 0), writeNow);
}
