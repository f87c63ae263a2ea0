// Constant, converter, memory and 16-bit state blocks: Constant offers one
// configured text as a Boolean, a number and a text; Converter turns whichever
// of its inputs is connected into all three kinds; Memory holds the last
// stored number across restarts (storage key "value"); 16Bitstate shows
// sixteen Boolean inputs as a text of sixteen "0"/"1" entries.
#pragma once

#include <cstdint>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"

// Constant (708): fixed at build, no inputs and no Work.
struct Logics_Constant {
  LogicsBlock* block;
  uint8_t Boolean;  // "Boolean" BOOL: the text is "true", "True" or "TRUE"
  double Decimal;   // "Decimal" DEC: the number the text begins with, else 0
  wString String;   // "String" STRING: parameter "Value" (a JSON text; default empty)
};

// Converter (503): the first connected input of Boolean, Decimal, String
// drives all three outputs of the same names.
struct Logics_Converter {
  LogicsBlock* block;
  LogicsSlot BooleanIn;  // "Boolean" BOOL input
  LogicsSlot DecimalIn;  // "Decimal" DEC input
  LogicsSlot StringIn;   // "String" STRING input
  uint8_t Boolean;       // "Boolean" BOOL output
  double Decimal;        // "Decimal" DEC output
  wString String;        // "String" STRING output
  uint8_t valid;         // 1 once the outputs hold a converted value
};

// Memory (505): follows Value while Store allows and keeps it in storage.
struct Logics_Memory {
  LogicsBlock* block;
  LogicsSlot ValueIn;  // "Value" DEC input
  LogicsSlot Store;    // "Store" BOOL: while connected and not 1 the value holds
  double Value;        // "Value" DEC output, restored from the storage key "value"
};

// Number of 16Bitstate inputs, "Bit1" to "Bit16".
inline constexpr unsigned Logics_16Bitstate_Bits = 16;

// 16Bitstate (309): bit i of the state word is Bit<i+1> (set when its byte is
// exactly 1); Output entry i is "1" or "0" for bit i, comma-separated.
struct Logics_16Bitstate {
  LogicsBlock* block;
  LogicsSlot Bit[Logics_16Bitstate_Bits];  // "Bit1" .. "Bit16" BOOL
  wString Output;                          // "Output" STRING
  uint16_t state;                          // the word Output shows
};

// The input number a 16Bitstate pin name gives: "Bit" then a decimal number
// as a formatted scan "Bit%u" reads it (leading blanks, a "+" and trailing
// characters allowed, so "Bit07" is 7); 0 when the name does not read or the
// number is not 1 to 16.
unsigned Logics_16Bitstate_PinNumber(const char* pin);
// Writes the text form of a state word into out (which it empties first).
void Logics_16Bitstate_Format(wString* out, uint16_t state);

// Each family: Initialize (factory initialiser: 0, or -1 out of memory),
// GetOutputPtr / GetInputPtr (1 with the address on an exact name and kind
// match, else 0), Work (one evaluation; pulse and now unused), Dispose (texts,
// then the record).
int Logics_Constant_Initialize(LogicsBlock* block);
int Logics_Constant_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Constant_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);  // always 0
void Logics_Constant_Dispose(void* data);

int Logics_Converter_Initialize(LogicsBlock* block);
int Logics_Converter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Converter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Converter_Work(void* data, int32_t pulse, double now);
void Logics_Converter_Dispose(void* data);

// Restores Value from the storage key "value" (0 when there is none).
int Logics_Memory_Initialize(LogicsBlock* block);
int Logics_Memory_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Memory_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Memory_Work(void* data, int32_t pulse, double now);
void Logics_Memory_Dispose(void* data);

int Logics_16Bitstate_Initialize(LogicsBlock* block);
int Logics_16Bitstate_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_16Bitstate_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// Reads the sixteen inputs into the state word and rebuilds Output when it changed.
void Logics_16Bitstate_Work(void* data, int32_t pulse, double now);
void Logics_16Bitstate_Dispose(void* data);
