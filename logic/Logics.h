// The logic engine: its folders, its settings document, the list of top-level
// applications it loads at start and runs, the remote editing session through
// which peers read, stage, commit and delete applications and read and write
// their settings, and the virtual device model through which applications are
// also created, read and deleted as devices. Applications and blocks find
// their files through the engine record.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"

struct ComMessage;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComDevice;
struct wComSession;

// Folder and file names of the engine, relative to the working directory.
inline constexpr char Logics_Root[] = "Logics";               // engine folder
inline constexpr char Logics_AppsFormat[] = "%s/apps";        // application documents
inline constexpr char Logics_StorageFormat[] = "%s/storage";  // block storage files "%s/%s.json"
inline constexpr char Logics_SettingsFormat[] = "%s/settings.json";
inline constexpr char Logics_AppFormat[] = "%s/apps/%s.wlogic";  // engine folder, canonical uuid text
inline constexpr int Logics_SettingsVersion = 4;                 // {"version": 4}
inline constexpr int Logics_RequestVersion = 1;                  // "version" of every editing request

// The remote editing session: service id, function STRING(WLOG), channel STRING(HNDL).
inline constexpr char Logics_ServiceId[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
inline constexpr char Logics_SessionFunction[] = "WLOG";
inline constexpr char Logics_SessionChannel[] = "HNDL";

// The virtual device model of applications.
inline constexpr char Logics_ModelType[] = "process";
inline constexpr char Logics_ModelName[] = "Logics";
inline constexpr char Logics_ModelDescription[] = "Logic";

struct Logics {
  const char* root;         // the engine folder, "Logics"
  wString path;             // the block storage folder "%s/storage"
  wComSession* session;     // remote editing session, or none (owned)
  json_t* settings;         // engine settings document {"version": 4} (owned), or none
  StateMachineTask* task;   // the engine's task "Logics/Logics", or none (the worker frees it)
  LinkedList applications;  // top-level LogicsApp records, load and creation order (owned)
  VirtualModel* model;      // "process"/"Logics" in the virtual device registry, or none (the registry's)
};

// Result codes of Logics_Initialize.
enum : int {
  Logics_Init_OK = 0,
  Logics_Init_NoMemory = -1,
  Logics_Init_NoRoot = -2,      // folder "Logics" cannot be made
  Logics_Init_NoApps = -3,      // "%s/apps" cannot be made
  Logics_Init_NoStorage = -4,   // "%s/storage" cannot be made
  Logics_Init_NoSession = -5,   // the remote editing session cannot be created
  Logics_Init_NoTask = -6,      // the task "Logics" cannot be created
  Logics_Init_LoadFailed = -7,  // the applications cannot be loaded
};

// Result codes of Logics_CreateHandle.
enum : int {
  Logics_Create_OK = 0,
  Logics_Create_Exists = 1,  // an application with the document's "file"/"uuid" runs already
  Logics_Create_CommitFailed = -1,
  Logics_Create_StageFailed = -2,  // "%s.save" not written
  Logics_Create_InitFailed = -3,   // the application cannot be built from the document
  Logics_Create_NoUuid = -4,       // "file"/"uuid" is missing or not exactly a uuid text
};

// --- lifecycle ----------------------------------------------------------------------

// Builds the engine in seven steps: the folder "Logics"; the virtual device
// model (when the registry exists; without it the engine goes on); the folders
// "apps" and "storage"; "settings.json" (a missing, unreadable or not version 4
// file is replaced by {"version": 4}, written at once); the session, when the
// session device exists; the task "Logics/Logics"; the applications of
// "apps". A code above; on 0 *out holds the engine, on failure nothing is left.
int Logics_Initialize(Logics** out);
// Writes the settings document (building {"version": 4} when none is held) to
// "%s/settings.json": 0; -1 the default cannot be built; 1 the file cannot be written.
int Logics_Save(Logics* engine);
// Loads every regular file of "%s/apps" whose name ends in ".wlogic" (longer
// than 7 characters), in directory order, as a stored application; one that
// fails is skipped with its two lines. 0; -2 "%s/apps" cannot be made.
int Logics_LoadApplications(Logics* engine);
// Ends the task, disposes every application (and its virtual device), closes
// the session, takes the engine's model out of the registry and frees the
// record. None is allowed.
void Logics_Dispose(Logics* engine);
// The engine task's function: nothing to do.
void Logics_Work(StateMachineTask* task, uint64_t now_ms);

// The first application of the list whose uuid text equals uuidText, or none.
struct LogicsApp;
LogicsApp* Logics_FindApplication(const Logics* engine, const char* uuidText);
// The live document path of an application: "%s/apps/%s.wlogic" with the engine
// folder and a canonical uuid text ("" when it does not fit a path).
std::string Logics_AppPath(const Logics* engine, const char* uuidText);

// Where the session is opened: the device of the configured cloud network, or
// the device set here (none restores that). Tests open it on a device of
// their own transport.
wComDevice* Logics_SessionDevice();
void Logics_SetSessionDevice(wComDevice* device);

// --- remote editing ---------------------------------------------------------------

// The session's JSON handler (user is the engine): the result code, with the
// reply in *data (a new reference) or none. Methods: "Discover",
// "GetOverviewData", "GetFileData", "SetFileData", "Commit", "Delete", "RPD",
// "WPD"; every other method and a method that is not text answer 0 without
// data (no reply). Codes of the methods with a "uuid": -1 "version" is not 1;
// -2 no "uuid" text; then for "SetFileData" -3 the uuid does not parse, -4 no
// "file" object, -5 the staged file or the new application failed, -4 its
// commit failed, -6 a new document's "file"/"uuid" is not the request's;
// for the others -3 no such application, then "GetFileData" -4 nothing
// readable, "Commit" and "Delete" -4 failed, "RPD" -5 no settings, "WPD" -4 no
// "data" object, -7 not written or not rebuilt.
int Logics_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** data, uint64_t now);

// --- virtual device model ------------------------------------------------------------

// Creates, places ("%s/apps/%s.wlogic" with the canonical uuid text), stages
// and commits an application from a document: a code above; on 0 *device
// holds the application's virtual device. The document is copied.
int Logics_CreateHandle(VirtualModel* model, void* engine, json_t* document, VirtualDevice** device);
// A deep copy of the loaded document of the application with that uuid text, or none.
json_t* Logics_GetHandle(void* engine, const char* uuidText);
// Deletes the application with that uuid text: 0; 1 none has it; -2 the delete failed.
int Logics_DestroyHandle(void* engine, const char* uuidText);
