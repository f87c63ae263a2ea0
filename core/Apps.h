// The application-module framework. Every feature module of the controller is
// an App: a UUID, a name, an icon text, its settings file
// "apps/<uuid>/config.json", its own session on the controller's cloud
// network, an enabled flag that remote users change, and five operations the
// framework calls. The registry g_Apps keeps the modules in registration
// order, runs them from its task "Apps" and answers the "Services" session,
// where remote users list, enable and disable modules. Each module's own
// session answers "read_config" and "write_config" before the module's own
// methods.
//
// "apps/<uuid>/config.json" (indentation 1): {"version": 1, "enabled": bool,
// "app": {the module's settings}}.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/JSON.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"

struct StateMachineTask;
struct CloudClientSession;

constexpr const char* Apps_Folder = "apps";
constexpr const char* Apps_TaskName = "Apps";
constexpr const char* Apps_ServicesId = "d811ca06-3763-471f-8145-76581cae2e25";
constexpr const char* Apps_ServicesFunction = "Services";  // STRING; channel UI8(0)
constexpr int App_ConfigVersion = 1;
constexpr int App_NameMax = 64;         // characters; longer names are cut
constexpr int App_IconMax = 16;         // characters; longer icons are cut
constexpr uint64_t App_RetryMS = 1000;  // a failed start or stop is tried again after this

// "Services" result codes of "enable" and "disable".
enum Apps_Result : int {
  Apps_Result_NoId = -1,        // no "id" text
  Apps_Result_NoModule = -2,    // no module of that id
  Apps_Result_SaveFailed = -3,  // the flag changed in memory, the file could not be written
  Apps_Result_Refused = -4,     // "disable" of a module that keeps itself enabled (the controller)
};

// Result codes of a module's "write_config".
enum App_WriteConfig_Result : int {
  App_WriteConfig_NoConfig = -3,  // no "config" object
  App_WriteConfig_NotSet = -4,    // App_SetConfig did not return 0 (also when nothing changed)
};

// The five operations; any may be absent. user is the App's user data (the module record).
struct App_Operations {
  // 0 = started. On failure the start releases whatever it built: the start
  // is tried again (configure first) a second later.
  int (*start)(void* user) = nullptr;
  // Receives the stored settings (an object of its own, which it may change)
  // and returns the settings to keep as a new reference, or none on failure.
  json_t* (*configure)(void* user, json_t* settings) = nullptr;
  // The module's own JSON requests (every method but "read_config" and
  // "write_config"): the result code, and reply data as a new reference.
  int (*message)(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now) = nullptr;
  // Called on every visit of "Apps" while started and enabled. The result is not used.
  int (*work)(void* user, uint64_t now) = nullptr;
  // 0 = stopped.
  int (*stop)(void* user) = nullptr;
};

struct App {
  wUUID uuid;                   // the module's identity and its text
  char name[App_NameMax + 1];   // cut at 64 characters
  char icon[App_IconMax + 1];   // cut at 16 characters
  JanssonPtr config;            // the document of "apps/<uuid>/config.json"
  CloudClientSession* session;  // the module's own session on g_CloudNetwork (owned); none without it
  uint8_t enabled;              // 1 = the module should run
  uint8_t started;              // 1 = its start succeeded and its stop has not yet succeeded
  void* user;                   // handed to every operation; set by the module
  App_Operations operations;    // set by the registering module after Apps_Register
  uint8_t keepEnabled;          // 1: a remote "disable" is refused (set by the module)
  uint64_t nextTry;             // monotonic ms: a failed start or stop waits until then
};

struct Apps {
  StateMachineTask* task;        // "Apps" (owned by the worker)
  CloudClientSession* services;  // the "Services" session on g_CloudNetwork (owned); none without it
  LinkedList apps;               // of App, in registration order (owned)
};

extern Apps* g_Apps;

// --- lifecycle ------------------------------------------------------------------

// Creates g_Apps: the folder "apps", the task "Apps" and the "Services"
// session on g_CloudNetwork (none without it). 0; 1 it exists already;
// -1 out of memory or the task cannot be made (nothing is left).
int Apps_InitializeGlobal();

// Fills a new record: the UUID parsed, name and icon cut, the folder
// "apps/<uuid>" created, the settings file loaded (or rewritten with defaults
// when it is missing, unreadable, of another version or has a key of the wrong
// type), then the module's session opened on g_CloudNetwork (none without it). 0; -1 the UUID text does not
// parse; -2 the settings file cannot be written.
int App_Initialize(App* app, const char* uuid, const char* name, const char* icon, uint8_t enabled);
// A new App, enabled by default, appended to g_Apps; the caller then sets
// user data and operations. 0 with *out; -1 out of memory, no registry, or
// App_Initialize failed (logged); -3 a module of that UUID is registered
// already (logged; nothing changes). *out is none on failure.
int Apps_Register(const char* uuid, const char* name, const char* icon, App** out);
// The registered module of that UUID text, or none.
App* Apps_Find(const char* uuid);

// Writes the document to "apps/<uuid>/config.json" (temporary file and
// rename), after building the default one when rebuild is 1 or there is
// none. 0, or -2 after logging (the old file stays).
int App_SaveConfig(App* app, int rebuild);
// Passes settings (an empty object when none) through configure and stores
// what it returns as "app" when it differs. 0 changed and saved; 1 no change;
// -1 no configure operation; -2 configure returned none or not an object;
// -3 saving failed (the old settings stay, in memory and on disk).
int App_SetConfig(App* app, const json_t* settings);

// The JSON handler of each module's session: "read_config", "write_config",
// every other request to the module's message operation (0 without one).
int App_MessageReceived(void* app, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// The "Services" handler: "Discover", "list", "enable", "disable".
int Apps_JSONMessageReceived(void* registry, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

// The task of "Apps": for each module in registration order, configure and
// start it when enabled and not started (a failure is tried again after
// App_RetryMS), work it while started, stop it when disabled. Modules
// registered during the visit are reached in the same visit.
void Apps_Work(StateMachineTask* task, uint64_t now);

// Shutdown: for each module in registration order, its stop when started,
// its session closed and its record freed; then the "Services" session, the
// task and the registry. Harmless without a registry.
void Apps_DisposeGlobal();
