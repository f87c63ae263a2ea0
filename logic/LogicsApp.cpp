#include "logic/LogicsApp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/foundation/ComID.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "core/foundation/MD5.h"
#include "core/foundation/Saturate.h"
#include "devices/VirtualManager.h"
#include "logic/Logics.h"
#include "logic/LogicsBlockFactory.h"
#include "logic/blocks/Logics_InlinePage.h"

// Blocks by block number, in list order within one number, so that a lookup
// finds the first block of that number as a walk of the list would.
struct LogicsAppIndex {
  std::vector<std::pair<uint32_t, LogicsBlock*>> byId;
};

namespace {

constexpr char k_ZeroUuidText[] = "00000000-0000-0000-0000-000000000000";
constexpr char k_NoName[] = "NoName!";
constexpr double k_DefaultPulseInterval = 1.0;     // s
constexpr double k_DefaultStorageInterval = 60.0;  // s
constexpr int k_MaxNameSuffix = 100;               // kept versions with the same time stamp
constexpr size_t k_MaxNamedUuids = 16;             // shared block uuids named in one warning line

const char* PathText(const LogicsApp* app) { return app->path.text != nullptr ? app->path.text : ""; }

std::string Companion(const LogicsApp* app, const char* suffix) { return std::string(PathText(app)) + suffix; }

void PrintLoadError(const char* format, const char* path, const json_error_t& error) {
  printf(format, path, static_cast<int>(json_error_code(&error)), error.line, error.text);
}

// The parsed file, or none after printing format with shown and the parser's
// code, line and text.
JanssonPtr LoadPrinting(const std::string& path, const char* format, const std::string& shown) {
  json_error_t error;
  error.text[0] = '\0';
  JanssonPtr document(jansson_load_file(path.c_str(), &error));
  if (document == nullptr) PrintLoadError(format, shown.c_str(), error);
  return document;
}

// An interval from the document: a finite, non-negative number, else the default.
double ReadInterval(const json_t* file, const char* key, double def) {
  double v = JSON_getDouble(file, key, def);
  return std::isfinite(v) && v >= 0 ? v : def;
}

bool VersionAccepted(const json_t* document) {
  int32_t version = JSON_getInt(document, "version", 0);
  return version == 3 || version == 4;
}

// The object that carries "enabled", "name" and "block": "file" when present, else the document.
json_t* ContentNode(json_t* document) {
  json_t* file = json_object_get(document, "file");
  return file != nullptr ? file : document;
}

// A kept version's name: "%s.%u.<what>", or "%s.%u-%u.<what>" when that name is
// taken, so that two versions kept in the same second both stay. Empty when no
// free name is found.
std::string KeepName(const char* path, uint32_t time, const char* what) {
  char name[FolderBuffer_Size + 64];
  for (int n = 0; n <= k_MaxNameSuffix; ++n) {
    int length = n == 0 ? snprintf(name, sizeof name, "%s.%u.%s", path, time, what)
                        : snprintf(name, sizeof name, "%s.%u-%d.%s", path, time, n, what);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return {};  // never a cut name
    struct stat st;
    if (lstat(name, &st) != 0) return name;
  }
  return {};
}

void FreeIndex(LogicsApp* app) {
  delete app->index;
  app->index = nullptr;
}

void BuildIndex(LogicsApp* app) {
  FreeIndex(app);
  auto* index = new (std::nothrow) LogicsAppIndex();
  if (index == nullptr) return;  // connecting falls back to walking the list
  index->byId.reserve(static_cast<size_t>(app->blocks.count));
  LinkedList_ForEach<LogicsBlock>(&app->blocks, [&](LogicsBlock* b) { index->byId.emplace_back(b->blockId, b); });
  std::stable_sort(index->byId.begin(), index->byId.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  app->index = index;
}

LogicsBlock* FindBlock(const LogicsApp* app, uint32_t blockId) {
  if (app->index != nullptr) {
    const auto& v = app->index->byId;
    auto it = std::lower_bound(v.begin(), v.end(), blockId, [](const auto& e, uint32_t id) { return e.first < id; });
    return it != v.end() && it->first == blockId ? it->second : nullptr;
  }
  for (LinkedList_Node* n = app->blocks.head; n != nullptr; n = n->next) {
    auto* b = static_cast<LogicsBlock*>(n->data);
    if (b->blockId == blockId) return b;
  }
  return nullptr;
}

// The one warning line of a stored application whose blocks share uuids with
// running ones: the first 16 uuid texts (in block order) and how many more.
void WarnShared(const LogicsApp* app, const std::vector<const char*>& shared) {
  if (shared.empty()) return;
  std::string named;
  for (size_t i = 0; i < shared.size() && i < k_MaxNamedUuids; ++i)
    named += (i == 0 ? "" : ", ") + std::string(shared[i]);
  const std::string more =
      shared.size() > k_MaxNamedUuids ? " and " + std::to_string(shared.size() - k_MaxNamedUuids) + " more" : "";
  wrintf("LogicsApp \"%s\": blocks %s%s share their uuids with running applications (loaded as stored)", PathText(app),
         named.c_str(), more.c_str());
}

// The block uuids of a block list and of the inline pages inside it (their
// "pageData" documents, down to the nesting cap), in document order.
void CollectUuids(const json_t* list, int depth, std::vector<wUUID>* out) {
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* object = json_array_get(list, i);
    const char* text = json_string_value(json_object_get(object, "uuid"));
    wUUID uuid;
    if (text != nullptr && uuid_Parse(&uuid, text) == 0) out->push_back(uuid);
    json_t* page = Logics_InlinePage_Document(object);
    if (page != nullptr && depth < Logics_InlinePage_MaxDepth) {
      CollectUuids(json_object_get(ContentNode(page), "block"), depth + 1, out);
    }
  }
}

// Another top-level application of the engine that already runs this uuid or
// one of the document's block uuids, or a block uuid the document holds twice
// (inline pages included, on both sides: a page's blocks are built whenever
// it is enabled). Two applications with one uuid would share a virtual
// device; blocks with one uuid share their storage file and their IO point.
// Logs the clash. A stored document (origin from disk) may share block uuids:
// documents imported before imports renewed them do, and refusing them would
// drop an installed application at start; it loads with one warning line
// naming them. A second application uuid is always refused.
bool ClashesWithRunning(const LogicsApp* app, const char* appUuid, json_t* document, bool renewsBlocks,
                        LogicsApp_Origin origin) {
  if (app->engine == nullptr || app->parent != nullptr) return false;
  for (LinkedList_Node* n = app->engine->applications.head; n != nullptr; n = n->next) {
    auto* other = static_cast<LogicsApp*>(n->data);
    if (other == app) continue;
    if (std::strcmp(other->uuidText, appUuid) == 0) {
      wrintf("LogicsApp \"%s\" refused: application %s runs already as \"%s\"", PathText(app), appUuid,
             PathText(other));
      return true;
    }
  }
  if (renewsBlocks) return false;
  // The document's block uuids, sorted, then one look-up per running block:
  // no allocation per running block, so an engine start stays close to the
  // cost of reading its documents.
  std::vector<wUUID> mine;  // in document order
  mine.reserve(json_array_size(json_object_get(ContentNode(document), "block")));
  CollectUuids(json_object_get(ContentNode(document), "block"), 0, &mine);
  auto less = [](const wUUID& a, const wUUID& b) { return std::memcmp(a.bytes, b.bytes, UUID_Size) < 0; };
  auto same = [](const wUUID& a, const wUUID& b) { return std::memcmp(a.bytes, b.bytes, UUID_Size) == 0; };
  std::vector<wUUID> sorted = mine;
  std::sort(sorted.begin(), sorted.end(), less);
  // By position in sorted: 1 the uuid runs in another application, 2 the document holds it twice.
  std::vector<uint8_t> clash(sorted.size(), 0);
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (same(sorted[i - 1], sorted[i])) clash[i - 1] = clash[i] = clash[i - 1] | 2;
  }
  auto first = [&](const wUUID& key) {  // the position of key's first copy in sorted, or its end
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key, less);
    return it != sorted.end() && same(*it, key) ? static_cast<size_t>(it - sorted.begin()) : sorted.size();
  };
  auto mark = [&](const wUUID& key) {
    for (size_t at = first(key); at < sorted.size() && same(sorted[at], key); ++at) clash[at] |= 1;
  };
  std::vector<wUUID> paged;  // scratch: the uuids inside one running page
  // At the engine's start the running side is looked at once, after every
  // document has loaded (LogicsApp_WarnSharedBlocks).
  for (LinkedList_Node* n = app->engine->applications.head; n != nullptr && origin != LogicsApp_FromDiskBatch;
       n = n->next) {
    auto* other = static_cast<LogicsApp*>(n->data);
    if (other == app) continue;
    LinkedList_ForEach<LogicsBlock>(&other->blocks, [&](LogicsBlock* b) {
      wUUID key;
      std::memcpy(key.bytes, b->uuid, UUID_Size);
      mark(key);
      json_t* page = Logics_InlinePage_Document(b->object);
      if (page == nullptr) return;
      paged.clear();
      CollectUuids(json_object_get(ContentNode(page), "block"), 1, &paged);
      for (const wUUID& inner : paged) mark(inner);
    });
  }
  std::vector<uint8_t> told(sorted.size(), 0);
  std::vector<const char*> shared;
  for (const wUUID& uuid : mine) {
    const size_t at = first(uuid);
    if (clash[at] == 0 || told[at] != 0) continue;  // each uuid once, in document order
    told[at] = 1;
    if (origin == LogicsApp_FromRequest) {
      if (clash[at] & 1) {
        wrintf("LogicsApp \"%s\" refused: block %s runs already in another application", PathText(app), uuid.text);
      } else {
        wrintf("LogicsApp \"%s\" refused: block %s is in the document twice", PathText(app), uuid.text);
      }
      return true;
    }
    shared.push_back(uuid.text);
  }
  WarnShared(app, shared);
  return false;
}

// The readable checks of LogicsApp_Read, on a document that is not loaded:
// 0 when it would read, else Read's code. Sets the uuid the document would run under.
int CheckDocument(const LogicsApp* app, json_t* document, char uuidText[37], bool* importsTemplate) {
  if (!json_is_object(document)) return LogicsApp_Read_NoDocument;
  if (!VersionAccepted(document)) return LogicsApp_Read_BadVersion;
  json_t* file = json_object_get(document, "file");
  if (file == nullptr && app->parent == nullptr) return LogicsApp_Read_NoFile;
  json_t* active = json_object_get(json_object_get(document, "template"), "active");
  *importsTemplate = json_is_true(active);
  std::memcpy(uuidText, k_ZeroUuidText, sizeof k_ZeroUuidText);
  wUUID uuid;
  if (!*importsTemplate && file != nullptr && uuid_Parse(&uuid, JSON_getString(file, "uuid", "")) == 0) {
    std::memcpy(uuidText, uuid.text, sizeof uuid.text);
  }
  json_t* node = ContentNode(document);
  bool enabled = !json_is_false(json_object_get(node, "enabled"));
  if (enabled && !json_is_array(json_object_get(node, "block"))) return LogicsApp_Read_NoBlocks;
  return LogicsApp_Read_OK;
}

// True when the document would read as this application beside the running
// ones; else the refusal is logged (who, which document and Read's code) or
// the clash is.
bool Replaces(const LogicsApp* app, json_t* document, LogicsApp_Origin origin, const char* who, const char* which) {
  char uuidText[37];
  bool importsTemplate = false;
  int check = CheckDocument(app, document, uuidText, &importsTemplate);
  if (check != 0) {
    wrintf("%s(%s): %s document refused: %i", who, PathText(app), which, check);
    return false;
  }
  return !ClashesWithRunning(app, importsTemplate ? k_ZeroUuidText : uuidText, document, importsTemplate, origin);
}

// The application's device in the virtual device registry, when there is a
// registry: {"type": "process", "id": the uuid text, "model": "Logics",
// "name": "file"/"name", else the uuid text}. A device of that id that exists
// already is taken as it is; after any other failure the application runs
// without one.
void JoinRegistry(LogicsApp* app) {
  if (g_VirtualManager == nullptr) return;
  const char* name = json_string_value(JSON_getObject(app->document, "file/name"));
  json_t* descriptor = json_pack("{s:s, s:s, s:s, s:s}", "type", Logics_ModelType, "id", app->uuidText, "model",
                                 Logics_ModelName, "name", name != nullptr ? name : app->uuidText);
  const int rc = VirtualManager_CreateDevice(g_VirtualManager, descriptor, &app->virtualDevice);
  if (rc != 0) wrintf("VirtualManager_CreateDevice failed: %i", rc);
  if (rc != 0 && rc != 1) app->virtualDevice = nullptr;
}

// Teardown of a record that never reached its caller.
void Release(LogicsApp* app) {
  LogicsApp_Unload(app);
  VirtualManager_DestroyDevice(g_VirtualManager, &app->virtualDevice);  // the application's hold
  if (app->parent == nullptr) json_decref(app->settings);
  wString_Dispose(&app->path);
  wString_Dispose(&app->name);
  free(app->fullName);
  delete app;
}

json_t* LoadSettingsFile(const LogicsApp* app) {
  std::string path = Companion(app, ".settings");
  json_error_t error;
  return jansson_load_file(path.c_str(), &error);
}

void WriteStorage(LogicsApp* app, LogicsBlock* block) {
  if (LogicsApp_SetBlockStorage(app->engine, block->uuidText, block->storage) == 0) {
    block->storageDirty = 0;
    block->storageWriteNow = 0;
  }
}

// After an unload and a new document: read it, build and connect the blocks,
// and save a completed template import. 0, or the read or save code (the
// application then runs what could be built).
int Rebuild(LogicsApp* app, const char* who) {
  int readResult = LogicsApp_Read(app);
  if (readResult < 0) {
    wrintf("%s(%s): reading the new document failed: %i", who, PathText(app), readResult);
    return readResult;
  }
  LogicsApp_ReadBlocks(app);
  LogicsApp_ConnectBlocks(app);
  if (readResult == 2) {
    int rc = LogicsApp_Save(app);
    if (rc != 0) {
      printf("LogicsApp_Save: %i", rc);
      return rc;
    }
  }
  return 0;
}

// LogicsApp_Initialize, with the origin that decides how shared block uuids are met.
int Build(Logics* engine, const char* path, json_t* document, json_t* settings, LogicsApp* parent, const char* name,
          LogicsApp_Origin origin, LogicsApp** out) {
  if (engine == nullptr) return LogicsApp_Init_NoMemory;
  auto* app = new (std::nothrow) LogicsApp();
  if (app == nullptr) return LogicsApp_Init_NoMemory;
  app->engine = engine;
  app->parent = parent;
  app->document = json_incref(document);
  app->settings = settings;
  if (parent == nullptr) json_incref(settings);  // a top-level application owns its settings reference
  if (wString_Initialize(&app->name, 16) != 0 || wString_Initialize(&app->path, 64) != 0) {
    Release(app);
    return LogicsApp_Init_NoMemory;
  }
  wString_Set(&app->name, name != nullptr ? name : "NotSetYet");
  wString_Set(&app->path, path != nullptr ? path : "");
  app->enabled = parent != nullptr ? 1 : 0;
  app->pulseInterval = k_DefaultPulseInterval;
  app->storageInterval = k_DefaultStorageInterval;
  std::memcpy(app->uuidText, k_ZeroUuidText, sizeof k_ZeroUuidText);

  if (app->path.length > 0) {
    if (parent == nullptr && app->settings == nullptr) app->settings = LoadSettingsFile(app);
    if (LogicsApp_Load(app) != LogicsApp_Load_OK) {
      wrintf("Failed to load Logics application \"%s\"!", PathText(app));
      Release(app);
      return LogicsApp_Init_LoadFailed;
    }
  }
  int readResult = LogicsApp_Read(app);
  if (readResult < 0) {
    wrintf("Failed to read Logics application \"%s\"! Errorcode: %i", PathText(app), readResult);
    Release(app);
    return LogicsApp_Init_ReadFailed;
  }
  if (ClashesWithRunning(app, app->uuidText, app->document, app->templateImport != 0, origin)) {
    Release(app);
    return LogicsApp_Init_Duplicate;
  }
  if (parent == nullptr) JoinRegistry(app);
  if (LogicsApp_ReadBlocks(app) < 0) {
    Release(app);
    return LogicsApp_Init_BlocksFailed;
  }
  LogicsApp_ConnectBlocks(app);
  // A document that has no file yet (sent in a request, placed and committed
  // by the engine afterwards) is written by that commit, not here.
  if (readResult != LogicsApp_Read_OK && app->path.length > 0) {
    int rc = LogicsApp_Save(app);
    if (rc != LogicsApp_Save_OK) {
      printf("Failed to save Logics application! Errorcode: %i", rc);
      Release(app);
      return LogicsApp_Init_SaveFailed;
    }
  }
  if (parent == nullptr) {
    app->task = StateMachineWorker_CreateTask(app, LogicsApp_TaskWork, "LogicsApp", PathText(app));
    if (app->task == nullptr) {
      Release(app);
      return LogicsApp_Init_TaskFailed;
    }
  }
  *out = app;
  return LogicsApp_Init_OK;
}

}  // namespace

// --- lifecycle ----------------------------------------------------------------

int LogicsApp_Initialize(Logics* engine, const char* path, json_t* document, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out) {
  return Build(engine, path, document, settings, parent, name, LogicsApp_FromRequest, out);
}

int LogicsApp_InitializeStored(Logics* engine, const char* path, LogicsApp** out) {
  if (path == nullptr || path[0] == '\0') return LogicsApp_Init_LoadFailed;
  return Build(engine, path, nullptr, nullptr, nullptr, nullptr, LogicsApp_FromDisk, out);
}

int LogicsApp_InitializeStoredBatch(Logics* engine, const char* path, LogicsApp** out) {
  if (path == nullptr || path[0] == '\0') return LogicsApp_Init_LoadFailed;
  return Build(engine, path, nullptr, nullptr, nullptr, nullptr, LogicsApp_FromDiskBatch, out);
}

void LogicsApp_WarnSharedBlocks(Logics* engine) {
  if (engine == nullptr) return;
  // Every block of every application once, sorted by uuid, then by the
  // application's place in the list and the block's: in a run of one uuid,
  // the blocks of every application after the first share it.
  struct Entry {
    const LogicsBlock* block;
    uint32_t app;
    uint32_t order;
  };
  std::vector<const LogicsApp*> apps;
  std::vector<Entry> all;
  for (LinkedList_Node* n = engine->applications.head; n != nullptr; n = n->next) {
    const auto* app = static_cast<const LogicsApp*>(n->data);
    uint32_t order = 0;
    for (LinkedList_Node* b = app->blocks.head; b != nullptr; b = b->next) {
      all.push_back({static_cast<const LogicsBlock*>(b->data), static_cast<uint32_t>(apps.size()), order++});
    }
    apps.push_back(app);
  }
  auto byUuid = [](const Entry& a, const Entry& b) {
    const int c = std::memcmp(a.block->uuid, b.block->uuid, UUID_Size);
    return c != 0 ? c < 0 : a.app != b.app ? a.app < b.app : a.order < b.order;
  };
  std::sort(all.begin(), all.end(), byUuid);
  std::vector<Entry> shared;
  for (size_t first = 0, end = 0; first < all.size(); first = end) {
    for (end = first + 1; end < all.size() && std::memcmp(all[end].block->uuid, all[first].block->uuid, UUID_Size) == 0;
         ++end) {
      if (all[end].app != all[first].app) shared.push_back(all[end]);
    }
  }
  std::sort(shared.begin(), shared.end(),
            [](const Entry& a, const Entry& b) { return a.app != b.app ? a.app < b.app : a.order < b.order; });
  for (size_t i = 0; i < shared.size();) {
    std::vector<const char*> texts;
    const uint32_t app = shared[i].app;
    for (; i < shared.size() && shared[i].app == app; ++i) texts.push_back(shared[i].block->uuidText);
    WarnShared(apps[app], texts);
  }
}

int LogicsApp_Load(LogicsApp* app) {
  printf("LogicsApp_Load(%s)\r\n", PathText(app));
  json_decref(app->document);
  app->document = nullptr;
  app->hash = nullptr;
  json_error_t error;
  error.text[0] = '\0';
  app->document = jansson_load_file(PathText(app), &error);
  if (app->document != nullptr) return LogicsApp_Load_OK;
  if (error.text[0] != '\0') {
    PrintLoadError("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", PathText(app), error);
    return LogicsApp_Load_ParseError;
  }
  printf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", PathText(app));
  return LogicsApp_Load_Nothing;
}

int LogicsApp_Read(LogicsApp* app) {
  json_t* doc = app->document;
  if (doc == nullptr) return LogicsApp_Read_NoDocument;
  if (!VersionAccepted(doc)) return LogicsApp_Read_BadVersion;
  app->hash = json_object_get(doc, "hash");
  if (app->parent != nullptr) app->templateImport = app->parent->templateImport;

  json_t* tmpl = json_object_get(doc, "template");
  if (json_is_true(json_object_get(tmpl, "active"))) {
    printf("Found logic template. Importing from \"%s\"...", JSON_getString(tmpl, "uuid", ""));
    app->templateImport = 1;
  }
  json_t* file = json_object_get(doc, "file");
  if (file != nullptr) {
    wUUID u;
    if (app->templateImport) {
      uuid_Generate(&u);
      json_object_set_new(file, "uuid", json_string(u.text));
    } else if (uuid_Parse(&u, JSON_getString(file, "uuid", "")) != 0) {
      uuid_Generate(&u);  // for this load only; the document keeps its text
    }
    std::memcpy(app->uuid, u.bytes, sizeof app->uuid);
    std::memcpy(app->uuidText, u.text, sizeof app->uuidText);
    app->pulseInterval = ReadInterval(file, "pulseInterval", k_DefaultPulseInterval);
    app->storageInterval = ReadInterval(file, "storageInterval", k_DefaultStorageInterval);
  } else {
    if (app->parent == nullptr) return LogicsApp_Read_NoFile;
    app->pulseInterval = app->parent->pulseInterval;
    app->storageInterval = app->parent->storageInterval;
  }
  json_t* node = file != nullptr ? file : doc;
  app->enabled = json_is_false(json_object_get(node, "enabled")) ? 0 : 1;
  const char* name = json_string_value(json_object_get(node, "name"));
  wString_Set(&app->name, name != nullptr ? name : k_NoName);
  free(app->fullName);  // a re-read may rename the application
  app->fullName = nullptr;

  // A template import is completed whether or not the application is enabled,
  // so that its new uuid is saved rather than drawn anew on every load.
  int needSave = LogicsApp_Read_OK;
  if (app->templateImport && tmpl != nullptr) {
    json_object_set_new(tmpl, "active", json_false());
    needSave = LogicsApp_Read_Template;
    printf("needSave: %i", needSave);
  }
  if (!app->enabled) return needSave;
  if (!json_is_array(json_object_get(node, "block"))) return LogicsApp_Read_NoBlocks;
  // The template flag stays set until the blocks have their new uuids
  // (LogicsApp_ReadBlocks clears it): a completed import's own, or the one a
  // page copied from its importing parent.
  return needSave;
}

int LogicsApp_ReadBlocks(LogicsApp* app) {
  json_t* list = json_object_get(ContentNode(app->document), "block");
  if (!json_is_array(list)) {
    printf("LogicsApp_ReadBlocks(%s) no blocks", PathText(app));
  } else {
    for (size_t i = 0; i < json_array_size(list); ++i) {
      LogicsBlock* block = nullptr;
      if (LogicsBlock_Initialize(app, json_array_get(list, i), &block) != LogicsBlock_Init_OK) continue;
      if (LinkedList_AddLast(&app->blocks, block) != 0) LogicsBlock_Dispose(block);
    }
  }
  app->templateImport = 0;
  BuildIndex(app);
  return 0;
}

void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* block) {
  json_t* inputs = block->input;
  if (!json_is_array(inputs)) return;
  for (size_t i = 0; i < json_array_size(inputs); ++i) {
    json_t* entry = json_array_get(inputs, i);
    if (!json_is_object(entry)) continue;
    const char* kind = json_string_value(json_object_get(entry, "type"));
    const char* pin = json_string_value(json_object_get(entry, "name"));
    const char* output = json_string_value(json_object_get(entry, "output"));
    json_t* from = json_object_get(entry, "block");
    if (kind == nullptr || pin == nullptr || output == nullptr || !json_is_number(from)) continue;
    // Saturated as the block numbers themselves are.
    LogicsBlock* source = FindBlock(app, Saturate_ToUInt32(json_number_value(from)));
    if (source == nullptr) continue;

    LogicsSlot* slot = nullptr;
    if (block->data == nullptr || block->ops.GetInputPtr == nullptr ||
        block->ops.GetInputPtr(block->data, kind, pin, &slot) != 1 || slot == nullptr) {
      printf(
          "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)\r\n",
          output, source->blockId, pin, block->blockId);
      continue;
    }
    void* value = nullptr;
    if (source->data == nullptr || source->ops.GetOutputPtr == nullptr ||
        source->ops.GetOutputPtr(source->data, kind, output, &value) != 1) {
      printf(
          "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)\r\n",
          output, source->blockId, pin, block->blockId);
      *slot = nullptr;
      continue;
    }
    *slot = value;
  }
}

void LogicsApp_DisconnectSource(LogicsApp* app, const LogicsBlock* source) {
  LinkedList_ForEach<LogicsBlock>(&app->blocks, [&](LogicsBlock* block) {
    json_t* inputs = block->input;
    for (size_t i = 0; i < json_array_size(inputs); ++i) {
      json_t* entry = json_array_get(inputs, i);
      const char* kind = json_string_value(json_object_get(entry, "type"));
      const char* pin = json_string_value(json_object_get(entry, "name"));
      json_t* from = json_object_get(entry, "block");
      if (kind == nullptr || pin == nullptr || !json_is_number(from)) continue;
      // The source as connecting finds it: the first block of that number.
      if (FindBlock(app, Saturate_ToUInt32(json_number_value(from))) != source) continue;
      LogicsSlot* slot = nullptr;
      if (block->data == nullptr || block->ops.GetInputPtr == nullptr ||
          block->ops.GetInputPtr(block->data, kind, pin, &slot) != 1 || slot == nullptr) {
        continue;
      }
      *slot = nullptr;
    }
  });
}

void LogicsApp_ConnectBlocks(LogicsApp* app) {
  LinkedList_ForEach<LogicsBlock>(&app->blocks, [&](LogicsBlock* b) { LogicsApp_ConnectBlock(app, b); });
}

int LogicsApp_Save(LogicsApp* app) {
  json_t* file = json_object_get(app->document, "file");
  if (!json_is_object(file)) return LogicsApp_Save_Failed;
  json_object_set_new(file, "version", json_integer(static_cast<json_int_t>(JSON_getInt(file, "version", 0)) + 1));
  json_t* hash = json_object_get(app->document, "hash");
  if (hash != nullptr) {
    JanssonText text(json_dumps(file, JSON_COMPACT));
    json_object_set_new(hash, "t", json_integer(SystemTime()));
    if (text != nullptr) json_object_set_new(hash, "h", json_string(MD5_HashToString(text.get(), strlen(text.get()))));
  }
  const char* path = PathText(app);
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return LogicsApp_Save_NoFolder;
  std::string target = std::string(path, static_cast<size_t>(slash - path)) + "/" + app->uuidText + ".wlogic";
  int rc = jansson_dump_file(app->document, target.c_str(), JSON_INDENT(1));
  if (rc != 0) {
    printf("LogicsApp_Save(%s): %i", target.c_str(), rc);
    return LogicsApp_Save_Failed;
  }
  if (target != path) {
    std::remove(path);
    wString_Set(&app->path, target.c_str());
  }
  return LogicsApp_Save_OK;
}

int LogicsApp_Commit(LogicsApp* app) {
  printf("LogicsApp_Commit(%s): \"%s\";\r\n", app->uuidText, PathText(app));
  if (app->path.length == 0) return LogicsApp_Commit_Unreadable;
  const std::string live = PathText(app);
  const std::string staged = live + ".save";
  const std::string tmp = live + ".tmp";

  JanssonPtr next = LoadPrinting(staged, "Failed to read \"%s\" for commit! Error %i in line: %i > %s\r\n", live);
  if (next == nullptr) return LogicsApp_Commit_Unreadable;
  json_t* hash = json_object_get(next.get(), "hash");
  if (!json_is_object(next.get()) || hash == nullptr) return LogicsApp_Commit_NoHash;
  // The staged document must read as an application before it replaces the
  // live one; a refused one leaves every file as it was.
  if (!Replaces(app, next.get(), LogicsApp_FromRequest, "LogicsApp_Commit", "staged")) return LogicsApp_Commit_Refused;
  if (json_object_set_new(hash, "s", json_false()) != 0) return LogicsApp_Commit_HashFailed;
  if (jansson_dump_file(next.get(), tmp.c_str(), JSON_INDENT(1)) != 0) return LogicsApp_Commit_TmpFailed;

  // Keep the live document as P.<t>.commit. Only a missing P (a new
  // application) may go on without it; a P that is not a plain file is left
  // where it is, and then P.tmp cannot take its place.
  const uint32_t now = SystemTime();
  const std::string kept = KeepName(live.c_str(), now, "commit");
  struct stat st;
  const bool exists = lstat(live.c_str(), &st) == 0;
  bool moved = false;
  if (!exists || S_ISREG(st.st_mode)) {
    if (kept.empty()) {
      wrintf("LogicsApp_Commit(%s): no free name to keep the live document", live.c_str());
      std::remove(tmp.c_str());
      return LogicsApp_Commit_KeepFailed;
    }
    moved = File_Rename(live.c_str(), kept.c_str()) == 0;
    if (!moved && exists) {
      std::remove(tmp.c_str());
      return LogicsApp_Commit_KeepFailed;
    }
  }
  if (File_Rename(tmp.c_str(), live.c_str()) != 0) {
    if (moved) File_Rename(kept.c_str(), live.c_str());
    std::remove(tmp.c_str());
    return LogicsApp_Commit_SwapFailed;
  }
  std::remove(staged.c_str());

  // The document now in P is the one in memory (written from it just now):
  // it is taken as it is rather than read and parsed a second time.
  LogicsApp_Unload(app);
  app->document = next.release();
  return Rebuild(app, "LogicsApp_Commit") == 0 ? LogicsApp_Commit_OK : LogicsApp_Commit_ReloadFailed;
}

int LogicsApp_WriteSettings(LogicsApp* app, json_t* settings) {
  if (app->parent != nullptr || app->path.length == 0 || !json_is_object(settings)) {
    return LogicsApp_Settings_NoPath;
  }
  const std::string live = PathText(app);
  // The live document is read and checked before anything changes, so that a
  // document that would not build leaves the application as it runs.
  JanssonPtr document = LoadPrinting(live, "Failed to load \"%s\"! Error %i in line: %i > %s\r\n", live);
  if (document == nullptr) return LogicsApp_Settings_Unreadable;
  if (!Replaces(app, document.get(), LogicsApp_FromDisk, "LogicsApp_WriteSettings", "live")) {
    return LogicsApp_Settings_Unreadable;
  }
  JanssonPtr copy(json_deep_copy(settings));
  if (copy == nullptr) return LogicsApp_Settings_WriteFailed;
  const std::string path = Companion(app, ".settings");
  int rc = jansson_dump_file(copy.get(), path.c_str(), JSON_INDENT(1));
  if (rc != 0) {
    printf("jansson_dump_file(%s): %i", path.c_str(), rc);
    return LogicsApp_Settings_WriteFailed;
  }
  // The blocks borrow from the settings document: they go before it does.
  LogicsApp_Unload(app);
  json_decref(app->settings);
  app->settings = copy.release();
  app->document = document.release();
  return Rebuild(app, "LogicsApp_WriteSettings") == 0 ? LogicsApp_Settings_OK : LogicsApp_Settings_SaveFailed;
}

int LogicsApp_Delete(LogicsApp* app) {
  printf("LogicsApp_Delete(%s): \"%s\";\r\n", app->uuidText, PathText(app));
  const std::string live = PathText(app);
  const std::string kept = KeepName(live.c_str(), SystemTime(), "delete");
  if (kept.empty() || File_Rename(live.c_str(), kept.c_str()) != 0) return -1;
  // The staged file goes only once the application is really deleted.
  std::remove((live + ".save").c_str());
  if (app->engine != nullptr) LinkedList_Remove(&app->engine->applications, app);
  LogicsApp_Dispose(app);
  return 0;
}

int LogicsApp_Unload(LogicsApp* app) {
  // Display page: removed from the display catalogue here once registration
  // exists; until then nothing is ever registered.
  while (app->blocks.count > 0) {
    auto* block = static_cast<LogicsBlock*>(LinkedList_RemoveAt(&app->blocks, 0));
    if (block == nullptr) break;
    // A change still waiting for its deferred write is kept, not dropped.
    if (block->storage != nullptr && (block->storageDirty || block->storageWriteNow)) WriteStorage(app, block);
    LogicsBlock_Dispose(block);
  }
  LinkedList_Dispose(&app->blocks);
  FreeIndex(app);
  json_decref(app->document);
  app->document = nullptr;
  app->hash = nullptr;
  return 0;
}

void LogicsApp_Dispose(LogicsApp* app) {
  if (app == nullptr) return;
  printf("LogicsApp_Dispose(%s);\r\n", PathText(app));
  if (app->task != nullptr) app->task->removed = 1;  // the worker frees it on its next visit
  Release(app);
}

// --- running ------------------------------------------------------------------

void LogicsApp_TaskWork(StateMachineTask* task, uint64_t now_ms) {
  auto* app = static_cast<LogicsApp*>(task->ctx);
  const double now = static_cast<double>(now_ms) / 1000.0;
  int32_t pulse = -1;
  if (now >= app->nextPulse) {
    if (app->pulseCounter == std::numeric_limits<int32_t>::max()) app->pulseCounter = 0;
    pulse = ++app->pulseCounter;
    app->nextPulse = now + app->pulseInterval;
  }
  LogicsApp_Work(app, pulse, now);
}

void LogicsApp_Work(LogicsApp* app, int32_t pulse, double now) {
  for (LinkedList_Node* n = app->blocks.head; n != nullptr; n = n->next) {
    auto* block = static_cast<LogicsBlock*>(n->data);
    if (block->storage != nullptr &&
        (block->storageWriteNow || (block->storageDirty && now >= block->nextStorageWrite))) {
      block->nextStorageWrite = now + app->storageInterval;
      WriteStorage(app, block);
    }
    const int32_t divisor = block->pulseDivisor;
    if (divisor < 1 || (pulse >= 0 && pulse % divisor == 0)) {
      if (block->ops.Work != nullptr && block->data != nullptr) block->ops.Work(block->data, pulse, now);
    }
  }
  // Display page: registered in the display catalogue here once the catalogue
  // exists; until then displayRegistered stays 0.
}

// --- documents and names ------------------------------------------------------

json_t* LogicsApp_GetFileData(LogicsApp* app) {
  if (app->path.length == 0) return nullptr;
  json_error_t error;
  json_t* doc = jansson_load_file(Companion(app, ".save").c_str(), &error);
  if (doc == nullptr) doc = jansson_load_file(PathText(app), &error);
  return doc;
}

json_t* LogicsApp_GetSettingsData(LogicsApp* app) {
  if (app->settings == nullptr && app->parent == nullptr && app->path.length > 0) {
    app->settings = LoadSettingsFile(app);
  }
  return app->settings;
}

void* LogicsApp_GetBlockByTypeAndName(const LinkedList* blocks, uint32_t type, const char* name) {
  if (blocks == nullptr || name == nullptr) return nullptr;
  for (LinkedList_Node* n = blocks->head; n != nullptr; n = n->next) {
    auto* block = static_cast<LogicsBlock*>(n->data);
    if (block->type != type) continue;
    json_t* value = nullptr;
    if (LogicsBlock_GetConstant(block, "Name", &value) == LogicsSource_Absent) continue;
    const char* text = json_string_value(value);
    if (text != nullptr && std::strcmp(text, name) == 0) return block->data;
  }
  return nullptr;
}
