// IO-point blocks: an application's named inputs and outputs, one family per
// value kind and direction. By their "Scope" they are
//   0, 2  plain pins: the inline page (Logics_InlinePage.h) shows the input
//         blocks of its nested application as its inputs and the output
//         blocks as its outputs, matched by "Name";
//   1     a link (inputs only): the input follows the output block of the
//         same kind whose uuid its block object's "link" names;
//   3-5   published: the block owns an IO point (services/G2IO.h) at that
//         scope level, path "<application full name>/<Name>", and in a
//         top-level application a virtual point of the same "Name" on the
//         application's virtual device.
// An input produces "Value" from whatever drives it (its slot, a remote write
// of its point, or a wired virtual point); an output pushes its "Value" input
// to its point and virtual point.
#pragma once

#include <cstdint>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"
#include "services/G2IO.h"

struct VirtualPoint;

inline constexpr uint32_t Logics_IOScope_Link = 1;        // inputs follow a linked output block
inline constexpr uint32_t Logics_IOScope_FirstPoint = 3;  // 3 to 5 publish an IO point
inline constexpr uint32_t Logics_IOScope_Max = 5;         // above (or below 0): read as 0

// Type numbers of the six families (the inline page finds its pins by them).
enum Logics_IOType : uint32_t {
  Logics_IOType_BooleanInput = 2,
  Logics_IOType_BooleanOutput = 3,
  Logics_IOType_DecimalInput = 4,
  Logics_IOType_DecimalOutput = 5,
  Logics_IOType_StringInput = 6,
  Logics_IOType_StringOutput = 7,
};

// BooleanInput (2): "Value" BOOL and "Error" BOOL outputs, no input pins.
struct Logics_BooleanInput {
  LogicsBlock* block;
  LogicsSlot input;            // filled only by the inline page or the link
  uint8_t value;               // "Value"
  uint8_t error;               // "Error": a failed link (stays set; the block then does nothing)
  uint8_t initial;             // "Value" parameter: the point's initial "value"
  uint32_t scope;              // "Scope", 0 to 5
  LogicsBlock* linked;         // the linked output block, found on first use (same application)
  uint8_t linkUuid[16];        // "link" ...
  char linkUuidText[37];       // ... and its canonical text; empty when "link" is no uuid
  G2IO point;                  // the IO point, while published
  uint8_t published;           // 1 while point holds a registered IO point
  VirtualPoint* virtualPoint;  // on the application's virtual device (owned by this block), or none
};

// DecimalInput (4): "Value" DEC and "Error" BOOL outputs.
struct Logics_DecimalInput {
  LogicsBlock* block;
  LogicsSlot input;
  double value;
  uint8_t error;
  double initial;
  uint32_t scope;
  LogicsBlock* linked;
  uint8_t linkUuid[16];
  char linkUuidText[37];
  G2IO point;
  uint8_t published;
  VirtualPoint* virtualPoint;
};

// StringInput (6): "Value" STRING and "Error" BOOL outputs.
struct Logics_StringInput {
  LogicsBlock* block;
  LogicsSlot input;
  wString value;
  uint8_t error;
  wString initial;
  uint32_t scope;
  LogicsBlock* linked;
  uint8_t linkUuid[16];
  char linkUuidText[37];
  G2IO point;
  uint8_t published;
  VirtualPoint* virtualPoint;
};

// BooleanOutput (3): "Value" BOOL input; "Online", "Value", "Error" BOOL outputs.
struct Logics_BooleanOutput {
  LogicsBlock* block;
  LogicsSlot input;  // "Value" input
  uint8_t online;    // "Online": stays 0
  uint8_t value;     // "Value" output: the last value of the input (kept while it is unconnected)
  uint8_t error;     // "Error": stays 0
  uint32_t scope;
  G2IO point;
  uint8_t published;
  VirtualPoint* virtualPoint;
};

// DecimalOutput (5): "Value" DEC input; "Online", "Error" BOOL and "Value" DEC outputs.
struct Logics_DecimalOutput {
  LogicsBlock* block;
  LogicsSlot input;
  uint8_t online;
  double value;
  uint8_t error;
  uint32_t scope;
  G2IO point;
  uint8_t published;
  VirtualPoint* virtualPoint;
};

// StringOutput (7): "Value" STRING input; "Online", "Error" BOOL and "Value" STRING outputs.
struct Logics_StringOutput {
  LogicsBlock* block;
  LogicsSlot input;
  uint8_t online;
  wString value;  // the whole text, even when the point carries it shortened
  uint8_t error;
  uint32_t scope;
  G2IO point;
  uint8_t published;
  VirtualPoint* virtualPoint;
};

// The "Scope" a JSON value gives: an integer, or a real truncated toward
// zero; anything outside 0 to 5 (or of another type) is 0.
uint32_t Logics_IOScope(const json_t* value);

// Each family: Initialize (factory initialiser: 0; -1 out of memory; -2 the
// IO point cannot be made, after "G2IO_Initialize(%s): %i"; without the
// IO-point service or a free slot in its table the block is built
// unpublished, with the same line), GetOutputPtr / GetInputPtr (1 with the
// address, else 0; an input's "Value" of Scope 1 resolves the link), Work
// (one pass), Dispose (point, virtual point, texts, record).
int Logics_BooleanInput_Initialize(LogicsBlock* block);
int Logics_BooleanInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_BooleanInput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);  // always 0
void Logics_BooleanInput_Work(void* data, int32_t pulse, double now);
void Logics_BooleanInput_Dispose(void* data);

int Logics_DecimalInput_Initialize(LogicsBlock* block);
int Logics_DecimalInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_DecimalInput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);  // always 0
void Logics_DecimalInput_Work(void* data, int32_t pulse, double now);
void Logics_DecimalInput_Dispose(void* data);

int Logics_StringInput_Initialize(LogicsBlock* block);
int Logics_StringInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_StringInput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);  // always 0
void Logics_StringInput_Work(void* data, int32_t pulse, double now);
void Logics_StringInput_Dispose(void* data);

int Logics_BooleanOutput_Initialize(LogicsBlock* block);
int Logics_BooleanOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_BooleanOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_BooleanOutput_Work(void* data, int32_t pulse, double now);
void Logics_BooleanOutput_Dispose(void* data);

int Logics_DecimalOutput_Initialize(LogicsBlock* block);
int Logics_DecimalOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_DecimalOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_DecimalOutput_Work(void* data, int32_t pulse, double now);
void Logics_DecimalOutput_Dispose(void* data);

int Logics_StringOutput_Initialize(LogicsBlock* block);
int Logics_StringOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_StringOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_StringOutput_Work(void* data, int32_t pulse, double now);
void Logics_StringOutput_Dispose(void* data);
