// An IO point: a named, network-visible value of a logic application. Each
// IO-point block embeds one point, gives it the block's own uuid as its id and
// copies its value into it on every run (output points) or takes the value
// from it (input points). Around the value the point keeps:
//  - its settings document, one JSON file per point in the folder "G2IO"
//    ("G2IO/UUID(<uuid>).json"), which also holds the last value;
//  - a timed override: a remote write with a duration that restores the
//    previous value when it has elapsed, also across a restart;
//  - optional logging of the value into a time-series file "cdb/<uuid>.cdb"
//    at the slot boundaries of a fixed interval;
//  - bindings to other points, here or on other devices of the network: an
//    output pushes its value to them ("Events"), an input accepts values from
//    them, found by "Search".
// Every point is registered in the table of the IO-point service
// (G2IODevice.h), whose task calls G2IO_Work for it on every pass.
//
// Binding messages (Requests on the service's binding session, 1000 ms, 1
// retry; ComValue fields in their binary form; replies are Responses):
//   "Search"  no destination  [1][target id]                                 -> [1][code i8: 0 level 4/5, -1 lower]
//   "Events"  remote address  [1][target id][source id][bits][mode][value]   -> [1][code i8: 0, -1 level, -2 refused]
//
// How an IO-point block uses a point: G2IO_Initialize when it is built (0 or
// it has no point), G2IO_SetValue with its value on each run (an output) or
// read `value` (an input: remote writes and bindings land there), and
// G2IO_SetWritable when its input slot or wiring changes; G2IO_Dispose when it
// is disposed. A virtual point, where the block has one, is the block's own.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "services/ChronoDB.h"

struct G2IODevice;
struct G2IODevice_Item;
struct G2IO;
struct G2IO_Connections;

constexpr const char* G2IO_LogFolder = "cdb";  // one time-series file per logged point

// Event bits, one byte, shared by points, reports and bindings.
enum G2IO_Event : uint8_t {
  G2IO_Event_Created = 1,           // initial bits of a binding
  G2IO_Event_ValueChanged = 2,      // the value changed
  G2IO_Event_Periodic = 4,          // keep-alive
  G2IO_Event_SettingsChanged = 16,  // the settings document or the writable flag changed
  G2IO_Event_RemoteWrite = 32,      // written remotely
};

enum G2IO_Direction : uint32_t {
  G2IO_Direction_Output = 0,
  G2IO_Direction_Input = 1,
};

enum G2IO_Mode : uint32_t {
  G2IO_Mode_Exclusive = 0,  // while it has not timed out, the input takes only this source and no remote write
  G2IO_Mode_Shared = 1,
};

// Results of G2IO_Initialize.
enum G2IO_Result : int {
  G2IO_Result_OK = 0,
  G2IO_Result_Memory = -1,     // out of memory
  G2IO_Result_Argument = -2,   // the id is not a UUID value, or the type is not BOOL, DOUBLE or STRING
  G2IO_Result_NoService = -3,  // the IO-point service does not exist
  G2IO_Result_TableFull = -4,  // the table has no free slot
};

// Timing of the point's work (ms).
constexpr uint64_t G2IO_ConnectionTimeoutMS = 180000;     // a binding's deadline after its last delivery
constexpr uint64_t G2IO_RemoteSourceTimeoutMS = 3600000;  // a binding fed by another device
constexpr uint64_t G2IO_SendGapMS = 500;                  // least time between two deliveries of a binding
constexpr uint64_t G2IO_KeepAliveMS = 60000;              // an idle binding delivers anyway
constexpr uint64_t G2IO_SearchPeriodMS = 1000;            // a binding that is not connected searches again
constexpr uint32_t G2IO_FastDeliveries = 9;               // internal deliveries up to this count go every 500 ms
constexpr uint64_t G2IO_WeeklySaveMS = 604800000;         // the file is written at least this often
constexpr uint64_t G2IO_ValueSaveMS = 600000;             // a value changed by the block is saved at most this often
constexpr uint64_t G2IO_SettingsSaveMS = 1000;            // after settings changes and remote writes
constexpr uint64_t G2IO_MessageTimeoutMS = 1000;          // binding requests
constexpr int32_t G2IO_MessageRetries = 1;

// Bounds on what outside input may build.
constexpr int32_t G2IO_MaxConnections = 64;       // bindings per point, configured and dynamic together
constexpr uint32_t G2IO_MinLogIntervalMS = 1000;  // a shorter logging interval (other than 0) is refused
// Wall-clock rules of logging. A clock before the floor has not been set yet
// (a board clock after a power loss): nothing is logged and no file is
// started. A clock behind a file's start, or so far ahead that the next slot
// would grow the file by more than G2IO_MaxLogGrowth, may be wrong only for a
// while (at boot, before the time is synchronised): logging pauses, and only
// when it stays so for G2IO_ClockSettleMS is the file started anew there.
constexpr uint64_t G2IO_ClockFloorMS = 1577836800000ULL;  // 2020-01-01 00:00:00 UTC
constexpr uint64_t G2IO_ClockSettleMS = 600000;
constexpr uint64_t G2IO_MaxLogGrowth = 64ULL << 20;  // bytes

// One binding.
struct G2IO_Connection {
  uint8_t timedOut;               // the deadline has passed
  uint8_t dynamic;                // created by a remote event, not configured
  uint8_t sending;                // a "Search" or "Events" request of this binding is outstanding
  uint8_t marked;                 // scratch mark while the list is replaced
  uint8_t cleared;                // a binding list of the service was replaced (dynamic bindings go)
  uint8_t releasePending;         // removed while its request is outstanding: freed when the request goes
  uint32_t deliveries;            // deliveries to an internal target since the last time-out or clear
  G2IO_Connections* owner;        // the list it is in; none once released
  ComValue target;                // id of the bound point (for an input: the source it accepts)
  uint32_t mode;                  // G2IO_Mode
  uint8_t eventBits;              // bits to send with the next delivery; 1 at creation
  G2IODevice_Item* internalSlot;  // the table slot of the target while it is a point of this controller
  ComValue remoteAddress;         // the device that holds the target (answered "Search" or sent its "Events"); NONE
  uint64_t lastSend;              // ms: last delivery or, while searching, the time of the next search
  uint64_t deadline;              // ms; 0 until the first pass
  G2IODevice* service;            // the service it was made in (borrowed)
};

// A point's binding list; outlives the point while its report is outstanding.
struct G2IO_Connections {
  uint8_t reporting;       // a point report "Events" is outstanding
  uint8_t reported;        // that report has been removed by the transport since the last cycle
  uint8_t releasePending;  // the point was disposed while a report was outstanding
  G2IO* point;             // the owner; none once released
  LinkedList entries;      // of G2IO_Connection (owned), in the order added
  uint8_t reportEvents;    // event bits not yet reported
  uint64_t lastReport;     // ms of the last point report; 0 = never
  G2IODevice* service;     // the service it was made in (borrowed)
};

struct G2IO {
  uint8_t registered;             // 1 while the point occupies a slot of the service table
  uint8_t writable;               // remote writes allowed (see G2IO_GetWritable)
  ComValue id;                    // the owning block's uuid as a UUID value; its text names the point
  uint32_t direction;             // G2IO_Direction
  uint32_t scopeLevel;            // 3 to 5: 4 and 5 are listed, written and take binding events
  json_t* settings;               // the document of the point file (owned)
  uint8_t pendingEvents;          // event bits raised since the file was last saved
  ComValue value;                 // the current value, of the type fixed at creation
  uint64_t lastSave;              // ms of the last successful save; 0 until the first pass
  G2IO_Connections* connections;  // the binding list (owned)
  ChronoDB* log;                  // open while logging is on (owned)
  uint64_t nextLog;               // ms: when the next value is logged
  ComValue timerValue;            // the value to restore when the override ends; NONE when there is none
  uint64_t timerEnd;              // epoch ms of the end of the override; 0 when there is none
  G2IODevice* service;            // the service whose table holds the point (borrowed); none when not registered
  uint8_t valueType;              // BOOL, DOUBLE or STRING
  uint8_t logWaiting;             // logging is wanted but waits for a wall clock past the floor
  uint64_t clockSuspectSince;     // ms since the wall clock has looked wrong for the log file; 0 = it looks right
};

// --- lifecycle -----------------------------------------------------------------

// Makes the point in place (any earlier content is forgotten): the value is
// the empty value of valueType (BOOL 9, DOUBLE 11, STRING 12); the point file
// is loaded (missing: the created document; unreadable: kept as
// "<file>.bad", numbered, and the created document), the configuration
// {"path", "description", "unit", "writable"} merged into it, logging set up
// and the first free table slot taken. The G2IO_Result codes; on failure the
// point holds nothing (G2IO_Dispose is harmless) and no slot.
int G2IO_Initialize(G2IO* point, const ComValue* id, uint32_t direction, uint8_t valueType, uint32_t scopeLevel,
                    const json_t* config);
// Frees the slot (logs "G2IODevice_Remove: %i\r\n" with 1 when the point is
// in none), the settings, the binding list (once its report is removed when
// one is outstanding) and the log file handle; the files stay. Harmless twice.
void G2IO_Dispose(G2IO* point);

// --- the owning block ------------------------------------------------------------

// ORs bits into the pending events, the list's report events and the event
// bits of every binding.
void G2IO_SetEvent(G2IO* point, uint8_t bits);
// The block's value: 1 it differed and was taken (event 2); 0 equal; -1 a
// value of another type than the point's (nothing changed).
int G2IO_SetValue(G2IO* point, const ComValue* value);
// The block's writable flag: event 16 when it changes.
void G2IO_SetWritable(G2IO* point, uint8_t writable);
// 1 when writable is set and no binding of mode 0 that has not timed out
// exists, else 0.
int G2IO_GetWritable(const G2IO* point);

// --- the service's task ------------------------------------------------------------

// One pass: the override's end, saving, logging and the bindings, at wall
// clock wallMs and monotonic now.
void G2IO_Work(G2IO* point, uint64_t wallMs, uint64_t now);
// Writes the document (with indentation 1) through a temporary file and a
// rename: 0; -2 it cannot be written (logged; the old file stays).
int G2IO_Save(G2IO* point);
// 1 when the stored "value" is missing or differs from the text of the
// current value, else 0.
int G2IO_HasChanged(const G2IO* point);
// Sets logging up again from "log_enabled" and "log_interval" (after a
// settings change): opens, creates, or replaces the file as the interval says.
void G2IO_SetupLogging(G2IO* point, uint64_t wallMs, uint64_t now);

// --- remote requests ---------------------------------------------------------------

// A remote write of value (of the point's type) by sender (a uuid text),
// with an override of timeMs when hasTime: with a time, when value differs
// from the current value or from the timer value, the current value becomes
// the value to restore at wallMs + timeMs; without, the override is cleared.
// A different value is first added to the change log (its line appended and
// flushed to the disk), then taken (events 2 and 32): 0. -6 value is the
// current value (the override stays as set), or the change log could not be
// written (nothing changed).
int G2IO_Write(G2IO* point, const ComValue* value, bool hasTime, uint64_t timeMs, const char* sender, uint64_t wallMs);
// Stores "log_enabled" and "log_interval" where they differ (event 16); the
// next pass sets logging up again and saves the file.
void G2IO_SetLogging(G2IO* point, bool enabled, uint32_t intervalMs);

// --- bindings ------------------------------------------------------------------------

// A value from a bound source point of this controller (the service's own
// delivery): 0 accepted; 1 refused, another exclusive binding exists; -1 the
// point is an output or the binding list is full or memory ran out.
int G2IO_RemoteEvents(G2IO* point, const ComValue* source, uint8_t bits, uint32_t mode, const ComValue* value,
                      uint64_t now);
// The same for an "Events" message from the device `from`: a source is
// accepted only from the device its binding knows it on (the one that
// answered "Search" for it, or that first sent its events); a source that is
// a point of this controller, or whose device is not known yet, is refused.
// The codes of G2IO_RemoteEvents, and 2 refused for the sender.
int G2IO_RemoteEventsFrom(G2IO* point, const ComValue* from, const ComValue* source, uint8_t bits, uint32_t mode,
                          const ComValue* value, uint64_t now);
// 0 a binding was created (in *out); 1 one to that target exists (in *out);
// -1 out of memory or the list holds G2IO_MaxConnections bindings (*out none).
int G2IO_Connections_Add(G2IO_Connections* list, const ComValue* target, uint32_t mode, uint8_t dynamic,
                         G2IO_Connection** out);
// Replaces the configured bindings with those of array (absent or not an
// array: none), clears every dynamic binding of the service, and, when the
// list did not come from the point file and something changed, stores the
// array as "con" (event 16). 0.
int G2IO_Connections_SetList(G2IO_Connections* list, const json_t* array, int fromFile);

// --- the service's end ---------------------------------------------------------------

// The service is going: drops every message of the point's report and
// bindings, releases its bindings and leaves it registered nowhere; the
// point stays with its block (unpublished) until G2IO_Dispose.
void G2IO_Unregister(G2IO* point);
// Frees the binding lists and bindings that wait for their message's
// removal, after dropping those messages' callbacks.
void G2IO_ReleaseWaiting(G2IODevice* service);

// --- names ---------------------------------------------------------------------------

// "G2IO/<id text>.json" and "G2IO/write/<id text>.log", built from the point's
// own id.
FixedText<128> G2IO_FilePath(const G2IO* point);
FixedText<128> G2IO_ChangeLogPath(const G2IO* point);
