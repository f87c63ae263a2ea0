// Timer and clock blocks: the Timer with seven timing functions, the
// TimeCounter (operating seconds kept in storage under "time"), the clock
// sources SystemTime, SystemMonotonic, TimeSinceBoot and TimeSinceStart, and
// the text formatters SecondsToString and TimeToString (pulses only).
//
// "now" is the application clock in seconds; every duration is in seconds.
// Outside numbers that become integers (types, second counts, time stamps)
// are saturated.
#pragma once

#include <cstdint>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"

// Timing function of the Timer by its "Type" parameter; any other number does nothing.
enum Logics_TimerType : int32_t {
  Logics_Timer_Pulse = 1,          // retriggerable pulse of T from each rising edge
  Logics_Timer_OnDelay = 2,        // Active T after Enabled rose, while it stays
  Logics_Timer_LatchOnDelay = 3,   // Active T after Enabled rose, held until Reset
  Logics_Timer_OffDelay = 4,       // Active with Enabled and T after it fell
  Logics_Timer_ExtendedPulse = 5,  // Active from the rising edge until fallen and T passed
  Logics_Timer_MinOffTime = 6,     // Active follows Enabled, off at least T
  Logics_Timer_EndedPulse = 7,     // pulse of at most T, ended when Enabled falls
};

// Timer (601).
struct Logics_Timer {
  LogicsBlock* block;
  LogicsSlot Enabled;  // "Enabled" BOOL (reads 1 while unconnected)
  LogicsSlot Reset;    // "Reset" BOOL
  LogicsSlot TimeIn;   // "Time" DEC input, replaces the parameter
  uint8_t Active;      // "Active" BOOL
  double Time;         // "Time" DEC output: remaining seconds
  int32_t Type;        // parameter, Logics_TimerType (default 1)
  double TimeValue;    // parameter "Time", s (default 1)
  uint8_t running;     // 1 while timing (not idle)
  uint8_t resetLatch;  // type 1: Reset seen; waits until Reset and Enabled are 0
  uint8_t edge;        // type 1: Enabled seen 1 since the last restart
  double start;        // application clock, s, the period began; 0 = none
};

// TimeCounter (611): adds the seconds Active is 1; Reset clears; stored on pulses.
struct Logics_TimeCounter {
  LogicsBlock* block;
  LogicsSlot Active;   // "Active" BOOL
  LogicsSlot Reset;    // "Reset" BOOL
  double Time;         // "Time" DEC output: counted seconds, restored from "time"
  uint8_t Persistent;  // parameter, read but the count is always kept
  double previous;     // application clock, s, of the previous count step; 0 = none
};

// SystemTime (603): wall clock in seconds with the fraction.
struct Logics_SystemTime {
  LogicsBlock* block;
  double Time;  // "Time" DEC
};

// SystemMonotonic (604) and TimeSinceBoot (612): the application clock.
struct Logics_Monotonic {
  LogicsBlock* block;
  double Value;  // "Monotonic" DEC (SystemMonotonic) or "Time" DEC (TimeSinceBoot)
};

// TimeSinceStart (613): seconds since the block was built.
struct Logics_TimeSinceStart {
  LogicsBlock* block;
  double Time;   // "Time" DEC
  double start;  // monotonic seconds when the block was built
};

// SecondsToString (501): a duration as "%ud %uh %um %us" (leading zero fields left out).
struct Logics_SecondsToString {
  LogicsBlock* block;
  LogicsSlot Input;  // "Input" DEC, seconds
  wString Output;    // "Output" STRING
};

// Size of the TimeToString text buffer, with its NUL.
inline constexpr size_t Logics_TimeToString_BufferSize = 1024;

// TimeToString (504): a time stamp through a strftime format.
struct Logics_TimeToString {
  LogicsBlock* block;
  LogicsSlot TimeIn;    // "Time" DEC, epoch seconds; the wall clock while unconnected
  LogicsSlot FormatIn;  // "Format" STRING, replaces the format
  LogicsSlot UTCIn;     // "UTC" BOOL, replaces the UTC flag
  wString String;       // "String" STRING output
  wString Format;       // parameter "Format" (default empty)
  uint8_t UTC;          // parameter "UTC" (default false): 1 breaks the time down in UTC
};

// Formats epoch seconds with a strftime format, in UTC when utc is 1, else in
// local time, into out (empties it first). A text that does not fit the
// 1024-byte buffer, or a time that cannot be broken down, gives "".
void Logics_TimeToString_Format(wString* out, const char* format, double epoch_s, uint8_t utc);

// Each family: Initialize (factory initialiser: 0, or -1 out of memory),
// GetOutputPtr / GetInputPtr (1 with the address on an exact name and kind
// match, else 0; the clock sources have no inputs), Work (one run), Dispose
// (texts, then the record).
int Logics_Timer_Initialize(LogicsBlock* block);
int Logics_Timer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Timer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Timer_Work(void* data, int32_t pulse, double now);
void Logics_Timer_Dispose(void* data);

// Restores the count from the storage key "time" (0 when there is none).
int Logics_TimeCounter_Initialize(LogicsBlock* block);
int Logics_TimeCounter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_TimeCounter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// Counts on every run; stores the count (deferred) on pulse runs when it changed.
void Logics_TimeCounter_Work(void* data, int32_t pulse, double now);
void Logics_TimeCounter_Dispose(void* data);

int Logics_SystemTime_Initialize(LogicsBlock* block);
int Logics_SystemTime_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_SystemTime_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_SystemTime_Work(void* data, int32_t pulse, double now);
void Logics_SystemTime_Dispose(void* data);

int Logics_SystemMonotonic_Initialize(LogicsBlock* block);
int Logics_SystemMonotonic_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_SystemMonotonic_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_SystemMonotonic_Work(void* data, int32_t pulse, double now);
void Logics_SystemMonotonic_Dispose(void* data);

// TimeSinceBoot runs with the SystemMonotonic operations; only its pin name differs.
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block);
int Logics_TimeSinceBoot_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);

int Logics_TimeSinceStart_Initialize(LogicsBlock* block);
int Logics_TimeSinceStart_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_TimeSinceStart_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_TimeSinceStart_Work(void* data, int32_t pulse, double now);
void Logics_TimeSinceStart_Dispose(void* data);

int Logics_SecondsToString_Initialize(LogicsBlock* block);
int Logics_SecondsToString_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_SecondsToString_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_SecondsToString_Work(void* data, int32_t pulse, double now);
void Logics_SecondsToString_Dispose(void* data);

int Logics_TimeToString_Initialize(LogicsBlock* block);
int Logics_TimeToString_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_TimeToString_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_TimeToString_Work(void* data, int32_t pulse, double now);
void Logics_TimeToString_Dispose(void* data);
