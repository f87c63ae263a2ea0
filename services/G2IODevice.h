// The IO-point service: the application module "G2IO", the table of every IO
// point of the controller (G2IO.h), two sessions on the device of the
// configured cloud network, and the task "G2IODevice" that works every point,
// announces the service and reports the points' values. Remote users list,
// read, write, bind and configure points and fetch their change logs and
// time series through its methods; other devices reach it with the binding
// messages of G2IO.h.
//
// Sessions (service id G2IODevice_ServiceId, function STRING(G2IO), no remote):
//   channel UI8(1), the service session: the service report and every reply
//   channel UI8(2), the binding session: point reports and binding requests
// Reports (UnAck, no destination, 1000 ms, 1 retry):
//   service "Events"  [name NUL][flags: 1 started, 2 point added, 4 periodic, 8 point removed]
//   point "Events"    [1][point id][event bits, 4 when none][value]
// JSON methods, replies {"code","data"}:
//   "Discover" "Highspeed" "GetList" "GetBindings" "SetBindings" "write"
//   "GetPoint" "SetPoint" "GetChangeLog" (the change log handed to the
//   file-transfer client; asked again until it answers 0 with the "url")
// Binary methods (replies Responses: [1][code i8]...):
//   "Search" "Events"                      (G2IO.h)
//   "GetValue"  [1][id][time u64]          -> [1][0][slot time u64][value]
//   "GetCDB"    [1][id][mode u8]           -> [1][0][size u16: low 16 bits][time-series file] | [1][code]
//               mode 1: [start u64][end u64][interval u64]
//   "LoadList"  [1]                        -> [1][0][id of every point of level 4 or 5]
//   "Test"      any bytes                  -> the same bytes
//
// Remote "write" is honoured only for a message whose signature was checked
// good; the sender is the signer's key id, looked up in the access list
// "rights" of the core configuration (G2IODevice_CheckRights).
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"
#include "messaging/ComMessage.h"

struct App;
struct G2IO;
struct StateMachineTask;
struct wComDevice;
struct wComSession;

constexpr const char* G2IODevice_ModuleId = "ff302c25-6989-428a-8e10-e1052796185b";  // the module "G2IO"
constexpr const char* G2IODAPP_Name = "G2IO";
constexpr const char* G2IODAPP_Icon = "00000003";
constexpr const char* G2IODevice_ServiceId = "cf89b2ca-ff35-48d4-a846-21c34d292171";
constexpr const char* G2IODevice_Function = "G2IO";
constexpr uint8_t G2IODevice_ServiceChannel = 1;
constexpr uint8_t G2IODevice_BindingChannel = 2;
constexpr const char* G2IODevice_Folder = "G2IO";       // point files; change logs in "G2IO/write"
constexpr const char* G2IODevice_DefaultName = "G2IO";  // without a configured "name"
constexpr const char* G2IODevice_DefaultRights = "00000000-0000-0000-0000-000000000000#LRWCD;";
constexpr const char* G2IODevice_TaskName = "G2IODevice";
constexpr int G2IODevice_TableSize = 1024;

// Timing (ms).
constexpr uint64_t G2IODevice_HighspeedMS = 20000;        // after the last "Highspeed"
constexpr uint64_t G2IODevice_FlagReportMS = 1000;        // a service report with flags set, at most this often
constexpr uint64_t G2IODevice_PeriodicReportMS = 300000;  // a service report at least this often
constexpr uint64_t G2IODevice_FirstCycleMS = 2000;        // the first point-report cycle after the first pass
constexpr uint64_t G2IODevice_CycleMS = 50;               // point-report cycles
constexpr int G2IODevice_MaxReportsInFlight = 10;
constexpr uint64_t G2IODevice_ChangedReportMS = 240000;  // a point with events (highspeed: 500)
constexpr uint64_t G2IODevice_ChangedReportFastMS = 500;
constexpr uint64_t G2IODevice_IdleReportMS = 1200000;  // a point without events (highspeed: 60000)
constexpr uint64_t G2IODevice_IdleReportFastMS = 60000;
constexpr uint64_t G2IODevice_ReplyTimeoutMS = 1000;

// Bounds on remote requests.
constexpr uint64_t G2IODevice_MaxOverrideMS = 366ULL * 24 * 3600 * 1000;  // "time" of a timed write
constexpr uint64_t G2IODevice_MaxExportSlots = 131072;                    // steps of one "GetCDB" walk
constexpr uint64_t G2IODevice_MaxExportBytes = 4u << 20;                  // size of one exported file
constexpr const char* G2IODevice_ExportFolder = "/tmp";

enum G2IODevice_Flag : uint8_t {
  G2IODevice_Flag_Started = 1,
  G2IODevice_Flag_PointAdded = 2,
  G2IODevice_Flag_Periodic = 4,
  G2IODevice_Flag_PointRemoved = 8,
};

// Codes of "write" besides the generic ones.
enum G2IODevice_Write : int {
  G2IODevice_Write_BadRequest = -1,  // not an object, or "id" or "value" not texts
  G2IODevice_Write_BadId = -2,       // the id does not parse
  G2IODevice_Write_BadValue = -3,    // the value does not parse as a value of the point's type
  G2IODevice_Write_NoPoint = -4,
  G2IODevice_Write_Level = -5,     // the point is not of level 4 or 5
  G2IODevice_Write_Refused = -6,   // not writable, the current value, or the change log failed
  G2IODevice_Write_BadTime = -7,   // "time" is NaN, negative or beyond G2IODevice_MaxOverrideMS
  G2IODevice_Write_Denied = -123,  // the access list denies the sender
};

// Codes of "GetCDB" answers.
enum G2IODevice_Export : int {
  G2IODevice_Export_Mode = -1,      // mode 0
  G2IODevice_Export_Range = -2,     // start, end or interval missing, or interval 0
  G2IODevice_Export_TempFile = -3,  // the temporary file could not be made
  G2IODevice_Export_Reply = -4,     // the reply could not be built
  G2IODevice_Export_Open = -5,      // the temporary file could not be read back
  G2IODevice_Export_TooLarge = -6,  // more than G2IODevice_MaxExportSlots steps or G2IODevice_MaxExportBytes bytes
};

// One slot of the point table.
struct G2IODevice_Item {
  int32_t count;  // the owning point counts 1, every binding that found the point internally 1 more
  G2IO* point;    // none when the point has gone
};

struct G2IODevice {
  wString folder;               // "G2IO"
  wString name;                 // the controller's "name", else "G2IO"
  wString rights;               // the access list
  StateMachineTask* task;       // "G2IODevice" (owned by the worker)
  wComDevice* device;           // the device of the configured cloud network (borrowed)
  wComSession* serviceSession;  // channel 1 (owned)
  wComSession* bindingSession;  // channel 2 (owned)
  G2IODevice_Item table[G2IODevice_TableSize];
  LinkedList reportOrder;        // of G2IODevice_Item: every taken slot, new ones first
  uint64_t nextCycle;            // ms of the next point-report cycle; 0 before the first
  uint8_t flags;                 // G2IODevice_Flag bits since the last accepted service report
  uint64_t lastServiceReport;    // ms; 0 before the first
  uint64_t highspeedStart;       // ms; 0 = highspeed off
  LinkedList releasingLists;     // of G2IO_Connections whose point has gone: freed when their report goes
  LinkedList releasingBindings;  // of G2IO_Connection removed while a request is out: freed when it goes
};

extern G2IODevice* g_G2IODevice;  // the service of the module; none while it is stopped

// The module record of "G2IO", made by the controller module.
struct G2IODAPP {
  App* app;  // the module's App (filled when it is registered)
};
extern G2IODAPP* g_G2IODAPP;

// --- lifecycle --------------------------------------------------------------------

// Builds the service on device (a fresh record): the folders "G2IO" and
// "G2IO/write", the two sessions, an empty table, the rights of the core
// configuration (G2IODevice_DefaultRights when it has none), the task
// "G2IODevice" and flag 1. 0; -1 "G2IO" cannot be made; -3 "G2IO/write"
// cannot be made; -4 the service session, -5 the binding session is refused;
// -6 no task. A failure leaves nothing behind.
int G2IODevice_Initialize(G2IODevice* service, const char* name, wComDevice* device);
// Unregisters every point still in the table (it stays with its block, with
// no bindings and unpublished), drops every message of the service's
// records, ends the task and disposes the sessions and texts. Harmless on a
// record that holds nothing.
void G2IODevice_Dispose(G2IODevice* service);

// The module's hooks (the module record is g_G2IODAPP, whatever user is).
// Start: prints "G2IODAPP_Start();\r" and builds g_G2IODevice on the device of
// the configured cloud network, named by the core configuration's "name"
// ("G2IO" without one): 0 started (also when it runs already); -1 no module
// record; -2 the service could not be built (logged; the framework tries
// again). Stop: prints "G2IODAPP_Stop();\r" and disposes the service, whose
// points stay with their blocks unpublished: 0; -1 no module record.
int G2IODAPP_Start(void* user);
int G2IODAPP_Stop(void* user);

// --- work ----------------------------------------------------------------------------

// The task: highspeed, the service report, G2IO_Work for every point, the
// point-report cycle.
void G2IODevice_TaskWork(StateMachineTask* task, uint64_t now);

// The JSON handler of both sessions: the method's code, with *data set when
// there is data.
int G2IODevice_JSONMessageReceived(void* service, ComMessage* message, json_t* request, json_t** data, uint64_t now);
// The binary handler of both sessions: 1 consumed, 0 not.
int G2IODevice_MessageReceived(void* service, ComMessage* message, uint64_t now);

// --- table ---------------------------------------------------------------------------

// Takes the first free slot for point (count 1), first in the report order,
// and raises the flag "point added": the slot, or none when no slot is free
// or memory runs out. Taken slots that look wrong are logged and skipped.
G2IODevice_Item* G2IODevice_Add(G2IODevice* service, G2IO* point);
// Frees the point's slot (its count - 1; bindings that found it let go of it
// later), takes it out of the report order and raises "point removed": 0, or
// 1 when the point is in no slot.
int G2IODevice_Remove(G2IODevice* service, G2IO* point);
// The slot that holds a registered point with id, or none (a walk of the table).
G2IODevice_Item* G2IODevice_Find(G2IODevice* service, const ComValue* id);

// --- access list ---------------------------------------------------------------------

// Whether the access list allows sender (a uuid text) to write: 0 allowed,
// -123 denied. Entries are "<id>#<five letters>;"; an id may carry one of
// the prefixes "A-", "G-", "N-", "U-"; the all-zero id names every sender.
// An entry that names the sender or every sender denies when its third
// letter is "X", or when it is malformed (not five letters, or not closed by
// ";"), whatever any other entry says; one whose third letter is "W" allows.
// An id too long to read makes the whole list deny.
int G2IODevice_CheckRights(const char* rights, const char* sender);
