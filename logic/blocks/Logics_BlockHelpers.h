// Small pieces the logic, math, value and time families share beside
// Logics_Family.h (Dispose of a plain record, storage writes that skip a held
// value): building a plain record, text parameters and text outputs, and
// Boolean storage.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstring>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Family.h"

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

// Replaces the text when it differs from value (plain byte comparison):
// true when it was rewritten.
inline bool Logics_TextReplace(wString* text, const char* value) {
  if (std::strcmp(Logics_Text(text), value) == 0) return false;
  wString_Set(text, value);
  return true;
}

// Initialisation of a family whose record needs nothing beyond zeros: 0, or
// -1 out of memory.
template <class T>
int Logics_NewPlain(LogicsBlock* block, const LogicsBlockOps& ops) {
  return LogicsBlock_NewFamily<T>(block, ops) != nullptr ? 0 : -1;
}

// Stores a Boolean under key for the deferred storage write.
inline void Logics_StoreBool(LogicsBlock* block, const char* key, uint8_t value) {
  LogicsBlock_SetStorageValue(block, key, json_boolean(value != 0), LogicsStore_Deferred);
}
