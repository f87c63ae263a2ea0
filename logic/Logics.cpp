/*
 * Starts, keeps and shuts down the logic engine: its folders, settings document, remote editing
 * session, worker task and list of applications. Logics_Initialize builds these in a fixed order
 * and hands any failure after the first allocations to Logics_Dispose, which also serves as the
 * normal shutdown. Paths are built from engine->root through Format, so the root has to be set
 * before any other step. Remote requests come in through the session's JSON callback, and registry
 * calls through the model's handlers; both reach the engine by pointer, so both are detached
 * before it is deleted.
 */
#include "logic/Logics.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "devices/VirtualManager.h"
#include "logic/LogicsApp.h"
#include "messaging/CloudClient.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"

namespace {

wComDevice* g_SessionDevice = nullptr;  // set by tests; else the cloud network's device

// Gives an empty string when the text does not fit, never a shortened path that could name another
// file. MakeFolder and Logics_Save both take an empty path as a failure. A format with a single %s
// ignores b.
std::string Format(const char* format, const char* a, const char* b = "") {
  char text[FolderBuffer_Size];
  // snprintf returns the length the whole text needs, without the terminator, so n equal to the
  // buffer size already means that the last character was cut.
  int n = snprintf(text, sizeof text, format, a, b);
  return n < 0 || static_cast<size_t>(n) >= sizeof text ? std::string() : std::string(text);
}

void PrintLoadError(const char* path, const json_error_t& error) {
  // json_error_code reads the code from the tail of error.text, so the error must be one that
  // jansson has filled; LoadSettings checks the text first.
  printf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, static_cast<int>(json_error_code(&error)),
         error.line, error.text);
}

// The settings document of "%s/settings.json", or the standard one (written at once).
void LoadSettings(Logics* engine) {
  const std::string path = Format(Logics_SettingsFormat, engine->root);
  json_error_t error;
  error.text[0] = '\0';
  JanssonPtr loaded(jansson_load_file(path.c_str(), &error));
  if (loaded == nullptr) {
    if (error.text[0] != '\0') {
      PrintLoadError(path.c_str(), error);
    } else {
      printf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path.c_str());
    }
    printf("Failed to load Logics settings, standard settings is used!");
  } else if (JSON_getInt(loaded.get(), "version", 0) != Logics_SettingsVersion) {
    printf("Error %i when reading Logics settings, standard settings is used!", -2);
    loaded.reset();
  } else {
    // Ownership passes to the engine here; Logics_Dispose drops the reference.
    engine->settings = loaded.release();
    return;
  }
  // A new engine has no settings at this point, so Logics_Save makes the standard document and
  // writes it to the path just tried. A failed write is only logged and does not stop the start.
  int rc = Logics_Save(engine);
  if (rc != 0) printf("Failed to save Logics settings! Errorcode: %i", rc);
}

int OpenSession(Logics* engine) {
  wComDevice* device = Logics_SessionDevice();
  if (device == nullptr) return 0;  // no cloud network: the applications run without remote editing
  ComValue function{};
  ComValue channel{};
  ComValue_SetString(&function, Logics_SessionFunction, 0);
  ComValue_SetString(&channel, Logics_SessionChannel, 0);
  if (wComDevice_CreateSession(device, Logics_ServiceId, &function, &channel, nullptr, &engine->session) != 0) {
    engine->session = nullptr;
    return -1;
  }
  // The engine travels as user, which is how the JSON callback finds it again. The plain received
  // callback stays empty, as this session takes JSON only.
  engine->session->m_FuncOut = {
      .reserved = nullptr,
      .user = engine,
      .next = nullptr,
      .received = nullptr,
      .receivedJSON = Logics_JSONMessageReceived,
  };
  return 0;
}

void CloseSession(Logics* engine) {
  wComSession* session = engine->session;
  if (session == nullptr) return;
  // Cleared before the disposal, so the engine never holds a pointer to a dying session and a
  // second call returns early.
  engine->session = nullptr;
  printf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(session));
  // Unlinks it from its device (logging "wComDevice_RemoveSession") and drops
  // every queued callback that names it.
  wComSession_Dispose(session);
}

// The model "process"/"Logics" of the virtual device registry, when there is
// one; without it (or without memory for it) the engine goes on.
void AddModel(Logics* engine) {
  engine->model = VirtualManager_AddModel(engine, Logics_ModelType, Logics_ModelName, Logics_ModelDescription);
  if (engine->model == nullptr) return;
  engine->model->create = Logics_CreateHandle;
  engine->model->get = Logics_GetHandle;
  engine->model->destroy = Logics_DestroyHandle;
}

// Made now, or there already as a folder (a file of that name is no folder).
bool MakeFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && Folder_Create(path.c_str()) >= 0 && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// --- lifecycle ----------------------------------------------------------------------

LogicsApp* Logics_FindApplication(const Logics* engine, const char* uuidText) {
  // Exact, case-sensitive match on the uuid text; the first hit wins. The application stays owned
  // by the engine's list, so callers must not dispose it.
  if (engine == nullptr || uuidText == nullptr) return nullptr;
  for (LinkedList_Node* n = engine->applications.head; n != nullptr; n = n->next) {
    auto* app = static_cast<LogicsApp*>(n->data);
    if (strcmp(app->uuidText, uuidText) == 0) return app;
  }
  return nullptr;
}

std::string Logics_AppPath(const Logics* engine, const char* uuidText) {
  return Format(Logics_AppFormat, engine->root, uuidText);
}

wComDevice* Logics_SessionDevice() {
  if (g_SessionDevice != nullptr) return g_SessionDevice;
  return g_CloudNetwork != nullptr ? g_CloudNetwork->device : nullptr;
}

// OpenSession asks for the device once, during Logics_Initialize, so a device set later does not
// move a session already open. Null brings back the cloud network's device.
void Logics_SetSessionDevice(wComDevice* device) { g_SessionDevice = device; }

// Writes *out only on full success; after an error code the caller has nothing to free.
int Logics_Initialize(Logics** out) {
  auto* engine = new (std::nothrow) Logics();
  if (engine == nullptr) return Logics_Init_NoMemory;
  engine->root = Logics_Root;
  // The engine holds nothing else yet, so a plain delete is enough here; later failures need
  // Logics_Dispose.
  if (wString_Initialize(&engine->path, 32) != 0) {
    delete engine;
    return Logics_Init_NoMemory;
  }
  if (!MakeFolder(engine->root)) {
    Logics_Dispose(engine);
    return Logics_Init_NoRoot;
  }
  AddModel(engine);

  if (!MakeFolder(Format(Logics_AppsFormat, engine->root))) {
    Logics_Dispose(engine);
    return Logics_Init_NoApps;
  }
  const std::string storage = Format(Logics_StorageFormat, engine->root);
  wString_Set(&engine->path, storage.c_str());
  if (!MakeFolder(storage)) {
    Logics_Dispose(engine);
    return Logics_Init_NoStorage;
  }
  LoadSettings(engine);
  if (OpenSession(engine) != 0) {
    printf("Failed to initialize session for Logics!\r");
    Logics_Dispose(engine);
    return Logics_Init_NoSession;
  }
  engine->task = StateMachineWorker_CreateTask(engine, Logics_Work, "Logics", "Logics");
  if (engine->task == nullptr) {
    Logics_Dispose(engine);
    return Logics_Init_NoTask;
  }
  // Fails only when the applications folder cannot be made. A single bad document is logged and
  // skipped, so it cannot keep the engine from starting.
  if (Logics_LoadApplications(engine) != 0) {
    Logics_Dispose(engine);
    return Logics_Init_LoadFailed;
  }
  *out = engine;
  return Logics_Init_OK;
}

// Returns 0 when written, -1 when the standard document cannot be made and 1 when the path or the
// write fails. After a 1 the settings still stand in memory.
int Logics_Save(Logics* engine) {
  if (engine->settings == nullptr) {
    engine->settings = json_pack("{s:i}", "version", Logics_SettingsVersion);
    if (engine->settings == nullptr) return -1;
  }
  const std::string path = Format(Logics_SettingsFormat, engine->root);
  if (path.empty() || jansson_dump_file(engine->settings, path.c_str(), JSON_INDENT(1)) != 0) return 1;
  printf("Logics settings saved to \"%s\"", path.c_str());
  return 0;
}

int Logics_LoadApplications(Logics* engine) {
  const std::string folder = Format(Logics_AppsFormat, engine->root);
  if (!MakeFolder(folder)) return -2;
  constexpr char k_Suffix[] = ".wlogic";
  // sizeof counts the terminator, so this is 8 - 1 = 7. For "a.wlogic", 8 characters long, the
  // comparison below starts at index 1. A file named just ".wlogic" is refused by the length test,
  // which also keeps the subtraction from going below zero.
  constexpr size_t k_SuffixLength = sizeof k_Suffix - 1;
  tinydir_dir dir;
  if (tinydir_open(&dir, folder.c_str()) != 0) return 0;  // made just now, yet unreadable: nothing to load
  for (; dir.has_next; tinydir_next(&dir)) {
    tinydir_file file;
    if (tinydir_readfile(&dir, &file) != 0) continue;
    const size_t length = strlen(file.name);
    // A regular file only: a folder is no document, and a pipe would never end its read.
    if (file.is_dir || !file.is_reg || length <= k_SuffixLength ||
        strcmp(file.name + length - k_SuffixLength, k_Suffix) != 0) {
      continue;
    }
    LogicsApp* app = nullptr;
    int rc = LogicsApp_InitializeStoredBatch(engine, file.path, &app);
    // Once added, the application belongs to the list. If adding fails, nobody else holds it, so
    // it is disposed here and reported like a failed load.
    if (rc == 0 && LinkedList_AddLast(&engine->applications, app) != 0) {
      LogicsApp_Dispose(app);
      rc = LogicsApp_Init_NoMemory;
    }
    if (rc == 0) {
      printf("wLogicApp \"%s\" loaded from disk\r\n", file.path);
    } else {
      printf("LogicsApp_Initialize: %i", rc);
      printf("Failed to initiate wLogicApp \"%s\", errorcode: %i\r\n", file.path, -1);
    }
  }
  tinydir_close(&dir);
  // Runs after the loop, when the list holds every application that loaded.
  LogicsApp_WarnSharedBlocks(engine);
  return 0;
}

// Also takes an engine that is only partly built, as Logics_Initialize calls it from several
// stages.
void Logics_Dispose(Logics* engine) {
  if (engine == nullptr) return;
  if (engine->task != nullptr) engine->task->removed = 1;  // the worker frees it on its next visit
  engine->task = nullptr;
  while (engine->applications.count > 0) {
    // Each application leaves the list before it is disposed, so a search of the list during its
    // disposal cannot find it. The session and the model still exist at this point.
    LogicsApp_Dispose(static_cast<LogicsApp*>(LinkedList_RemoveAt(&engine->applications, 0)));
  }
  CloseSession(engine);
  // No handler of the registry may call into the engine once it is gone.
  VirtualManager_RemoveModel(&engine->model);
  LinkedList_Dispose(&engine->applications);
  json_decref(engine->settings);
  wString_Dispose(&engine->path);
  delete engine;
}

// Uses neither argument, so a visit by the worker does not touch the engine.
void Logics_Work(StateMachineTask*, uint64_t) {}
