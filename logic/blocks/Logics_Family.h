// Pieces the block families of this folder share: the Dispose of a record
// that holds only values and slots, and storage writes that skip a value the
// block's storage already holds.
#pragma once

#include <jansson.h>

#include <cmath>
#include <cstdint>

#include "logic/LogicsBlock.h"

// Dispose of a family record that owns nothing but its values and slots.
template <class T>
void LogicsFamily_Dispose(void* data) {
  LogicsBlock_DeleteFamily(static_cast<T*>(data));
}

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

// Storage write modes of LogicsBlock_SetStorageValue.
inline constexpr uint8_t LogicsStore_Deferred = 0;
inline constexpr uint8_t LogicsStore_Now = 1;
