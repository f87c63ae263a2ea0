// The logic engine's record: its folders, its settings document and the list
// of top-level applications. Applications and blocks find their files through
// it. The engine module (start-up, loading the "apps" folder, its task and the
// remote editing session) fills it; until that runs, whoever builds
// applications fills root and path and creates the folders itself.
#pragma once

#include <jansson.h>

#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"

struct StateMachineTask;
struct wComSession;

// Folder and file names of the engine, relative to the working directory.
inline constexpr char Logics_Root[] = "Logics";            // engine folder
inline constexpr char Logics_AppsFormat[] = "%s/apps";     // application documents
inline constexpr char Logics_StorageFormat[] = "%s/storage";  // block storage files "%s/%s.json"
inline constexpr char Logics_SettingsFormat[] = "%s/settings.json";

struct Logics {
  const char* root;         // the engine folder, "Logics"
  wString path;             // the block storage folder "%s/storage"
  wComSession* session;     // remote editing session, or none
  json_t* settings;         // engine settings document {"version": 4} (owned), or none
  StateMachineTask* task;   // the engine's task "Logics", or none
  LinkedList applications;  // top-level LogicsApp records, load and creation order (owned)
};
