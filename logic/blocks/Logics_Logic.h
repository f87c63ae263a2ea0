// Logic, selection and string blocks: the Boolean gates AND, OR, XOR and NOT,
// the Inverter, the ToggleSwitch and OnOff latches, the DecimalSelector and
// StringSelector, the If comparator and the StringConcat join.
//
// Boolean inputs follow the usual rule: unconnected reads 0, and a gate input
// counts as true only when its byte is exactly 1 (exactly 0 when inverted).
// ToggleSwitch and OnOff keep their Output under the storage key "output".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"

// AND (201), OR (202), XOR (203).
struct Logics_Gate {
  LogicsBlock* block;    // owning block record
  LogicsSlot Input1;     // "Input1" BOOL
  LogicsSlot Input2;     // "Input2" BOOL
  uint8_t Output;        // "Output" BOOL
  uint8_t InvertInput1;  // parameter: Input1 counts as true when it is 0
  uint8_t InvertInput2;  // parameter: Input2 counts as true when it is 0
  uint8_t InvertOutput;  // parameter: Output negated
};

// NOT (204) and Inverter (304).
struct Logics_Not {
  LogicsBlock* block;
  LogicsSlot Input;  // "Input" BOOL
  uint8_t Output;    // "Output" BOOL
};

// ToggleSwitch (301): a push button that toggles Output once it has been held
// for MinTime seconds; it must be released before the next toggle can arm.
struct Logics_ToggleSwitch {
  LogicsBlock* block;
  LogicsSlot Input;      // "Input" BOOL
  uint8_t Output;        // "Output" BOOL, stored under "output"
  double MinTime;        // parameter, s (default 0.1)
  uint8_t InvertInput;   // parameter, read but not applied
  uint8_t InvertOutput;  // parameter, read but not applied
  uint8_t latched;       // 1 after a toggle until Input returns to 0
  double deadline;       // application clock, s, when the hold toggles; 0 = not armed
};

// OnOff (308): On sets, Off clears (On wins), a rising Trigger toggles.
struct Logics_OnOff {
  LogicsBlock* block;
  LogicsSlot On;        // "On" BOOL
  LogicsSlot Off;       // "Off" BOOL
  LogicsSlot Trigger;   // "Trigger" BOOL
  uint8_t Output;       // "Output" BOOL, stored under "output" when On or Off sets it
  uint8_t lastTrigger;  // Trigger level of the last run where neither On nor Off acted
};

// DecimalSelector (302): Output = Input1 while Select is 0, else Input2.
struct Logics_DecimalSelector {
  LogicsBlock* block;
  LogicsSlot Select;   // "Select" BOOL; nothing happens while unconnected
  LogicsSlot Input1;   // "Input1" DEC
  LogicsSlot Input2;   // "Input2" DEC
  double Output;       // "Output" DEC
  double Input1Value;  // parameter "Input1", replaced by the connected pin
  double Input2Value;  // parameter "Input2", replaced by the connected pin
};

// StringSelector (303): Output = Input2 while Select is 1, else Input1.
struct Logics_StringSelector {
  LogicsBlock* block;
  LogicsSlot Select;   // "Select" BOOL; nothing happens while unconnected
  LogicsSlot Input1;   // "Input1" STRING
  LogicsSlot Input2;   // "Input2" STRING
  wString Output;      // "Output" STRING, rewritten only when the text changes
  wString Input1Text;  // parameter "Input1", used while the pin is unconnected
  wString Input2Text;  // parameter "Input2", used while the pin is unconnected
};

// StringConcat (506, pulses only): Output = Input1 followed by Input2, cut at
// Logics_StringConcat_MaxLength characters.
inline constexpr size_t Logics_StringConcat_MaxLength = 4096;
struct Logics_StringConcat {
  LogicsBlock* block;
  LogicsSlot Input1;   // "Input1" STRING
  LogicsSlot Input2;   // "Input2" STRING
  wString Output;      // "Output" STRING
  wString Input1Text;  // parameter "Input1", used while the pin is unconnected
  wString Input2Text;  // parameter "Input2", used while the pin is unconnected
};

// Comparison of If by its "Type" parameter; any other number leaves Output as it is.
enum Logics_IfType : int32_t {
  Logics_If_Equal = 0,
  Logics_If_Greater = 1,
  Logics_If_Less = 2,
  Logics_If_GreaterOrEqual = 3,
  Logics_If_LessOrEqual = 4,
};

// If (702): Output = Input1 <Type> Input2.
struct Logics_If {
  LogicsBlock* block;
  LogicsSlot Input1;   // "Input1" DEC
  LogicsSlot Input2;   // "Input2" DEC
  uint8_t Output;      // "Output" BOOL
  int32_t Type;        // parameter, Logics_IfType (default 0)
  double Input1Value;  // parameter "Input1", replaced by the connected pin
  double Input2Value;  // parameter "Input2", replaced by the connected pin
};

// Each family: Initialize (factory initialiser: 0, or -1 out of memory),
// GetOutputPtr / GetInputPtr (1 with the address on an exact name and kind
// match, else 0), Work (one evaluation), Dispose (texts, then the record).
int Logics_AND_Initialize(LogicsBlock* block);
int Logics_AND_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_AND_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_AND_Work(void* data, int32_t pulse, double now);
void Logics_AND_Dispose(void* data);

int Logics_OR_Initialize(LogicsBlock* block);
int Logics_OR_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_OR_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_OR_Work(void* data, int32_t pulse, double now);
void Logics_OR_Dispose(void* data);

int Logics_XOR_Initialize(LogicsBlock* block);
int Logics_XOR_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_XOR_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_XOR_Work(void* data, int32_t pulse, double now);
void Logics_XOR_Dispose(void* data);

int Logics_NOT_Initialize(LogicsBlock* block);
int Logics_NOT_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_NOT_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_NOT_Work(void* data, int32_t pulse, double now);
void Logics_NOT_Dispose(void* data);

int Logics_Inverter_Initialize(LogicsBlock* block);
int Logics_Inverter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Inverter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Inverter_Work(void* data, int32_t pulse, double now);
void Logics_Inverter_Dispose(void* data);

// Restores Output from the storage key "output".
int Logics_ToggleSwitch_Initialize(LogicsBlock* block);
int Logics_ToggleSwitch_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_ToggleSwitch_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_ToggleSwitch_Work(void* data, int32_t pulse, double now);
void Logics_ToggleSwitch_Dispose(void* data);

// Restores Output from the storage key "output".
int Logics_OnOff_Initialize(LogicsBlock* block);
int Logics_OnOff_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_OnOff_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_OnOff_Work(void* data, int32_t pulse, double now);
void Logics_OnOff_Dispose(void* data);

int Logics_DecimalSelector_Initialize(LogicsBlock* block);
int Logics_DecimalSelector_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_DecimalSelector_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_DecimalSelector_Work(void* data, int32_t pulse, double now);
void Logics_DecimalSelector_Dispose(void* data);

int Logics_StringSelector_Initialize(LogicsBlock* block);
int Logics_StringSelector_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_StringSelector_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_StringSelector_Work(void* data, int32_t pulse, double now);
void Logics_StringSelector_Dispose(void* data);

int Logics_StringConcat_Initialize(LogicsBlock* block);
int Logics_StringConcat_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_StringConcat_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_StringConcat_Work(void* data, int32_t pulse, double now);
void Logics_StringConcat_Dispose(void* data);

int Logics_If_Initialize(LogicsBlock* block);
int Logics_If_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_If_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_If_Work(void* data, int32_t pulse, double now);
void Logics_If_Dispose(void* data);
