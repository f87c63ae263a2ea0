// InlinePage (0): one logic application nested inside another. The block
// object carries the nested document in "pageData"; while the page is
// enabled the block builds it into a nested LogicsApp and runs it inside its
// own Work with the parent's pulse and clock. Its pins are its own three and
// the IO-point blocks of the nested application (Logics_IOPoints.h), named by
// their "Name": input blocks are input pins, output blocks output pins.
//
// Disabling disposes the nested application; the parent's inputs that were
// connected to the page's outputs are emptied then (read as false, 0 or ""),
// until the page is built and connected again. Nesting is bounded: a page
// deeper than Logics_InlinePage_MaxDepth is never built.
//
// This family builds applications, so it is linked with them (dorv_logic),
// above the other families.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "logic/LogicsBlock.h"

struct LogicsApp;

// Nested applications below a top-level one; a page that would build a
// deeper one keeps "PageError" at 1 and logs once.
inline constexpr int Logics_InlinePage_MaxDepth = 8;

struct Logics_InlinePage {
  LogicsBlock* block;
  LogicsSlot enable;    // "PageEnable" BOOL input
  uint8_t enabled;      // "PageEnabled": the "Enabled" parameter (default 1), then the input while connected
  uint8_t pageError;    // "PageError": 1 while the nested application cannot be built
  LogicsApp* app;       // the nested application, while built (owned)
  uint8_t depthLogged;  // the depth refusal has been logged
};

// The "pageData" object of a block object of type 0 (the type read as the
// factory reads it), else none. Borrowed.
json_t* Logics_InlinePage_Document(const json_t* object);
// Nesting depth of an application: 0 at top level, its parent's + 1 below.
int Logics_InlinePage_Depth(const LogicsApp* app);

// Factory initialiser: reads "Enabled". While the parent imports a template,
// gives every block inside "pageData" (pages within pages too) a new uuid,
// as the parent's own blocks get, so that two imports share no storage file
// or IO point. 0, or -1 out of memory.
int Logics_InlinePage_Initialize(LogicsBlock* block);
// "PageEnable", "PageEnabled", "PageError" (BOOL) at once; any other name
// needs the nested application: the slot of its input block (BOOL 2, DEC 4,
// STRING 6) or the value of its output block (BOOL 3, DEC 5, STRING 7) of
// that "Name". 1 with the address, else 0.
int Logics_InlinePage_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
int Logics_InlinePage_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
// Follows the enable input, builds (then connects the parent again), runs or
// disposes the nested application.
void Logics_InlinePage_Work(void* data, int32_t pulse, double now);
// The nested application, then the record.
void Logics_InlinePage_Dispose(void* data);
