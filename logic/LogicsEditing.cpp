// The remote editing methods of the engine's session and the virtual device
// model's handlers. Requests come from the network: every key is type-checked
// before use, and no path is ever built from request text; an application's
// files are named by the canonical text of its parsed uuid.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "core/DorvCore.h"
#include "core/foundation/ComID.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "messaging/ComMessage.h"

namespace {

// A reply: the code and the text sent as "data".
struct Reply {
  int code;
  const char* text;
};

constexpr Reply k_UnknownVersion{-1, "Unknown request version!"};
constexpr Reply k_NoUuid{-2, "No uuid in request!"};
constexpr Reply k_BadUuid{-3, "Failed to parse appUUID!"};
constexpr Reply k_NoFile{-4, "Failed to read file node from json request!"};
constexpr Reply k_NoApp{-3, "Failed to find app!"};
constexpr Reply k_Unreadable{-4, "Failed to read app from disk!"};
constexpr Reply k_SaveFailed{-5, "Failed to save file to disk!"};
constexpr Reply k_CreateFailed{-5, "Failed to create app!"};
constexpr Reply k_CommitFailed{-4, "Failed to commit .save file!"};
constexpr Reply k_UuidMismatch{-6, "App uuid in file does not match the request!"};
constexpr Reply k_DeleteFailed{-4, "Failed to delete app!"};
constexpr Reply k_NoSettings{-5, "Failed to load file from disk!"};
constexpr Reply k_NoData{-4, "No data node in request!"};
constexpr Reply k_WriteFailed{-7, "Failed to write data to disk!"};
constexpr Reply k_Saved{0, "App saved to disk"};
constexpr Reply k_Created{1, "App created on disk"};
constexpr Reply k_OK{0, "OK"};

int Answer(const Reply& reply, json_t** data) {
  *data = json_string(reply.text);
  return reply.code;
}

// Text from a peer as it may stand in a log line: at most 64 printable
// characters, anything else shown as '?'.
std::string Printable(const char* text) {
  constexpr size_t k_Max = 64;
  std::string out;
  for (size_t i = 0; text != nullptr && text[i] != '\0'; ++i) {
    if (i == k_Max) return out + "...";
    const auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return out;
}

// Exactly a uuid text (36 characters, either case), parsed into u.
bool ParseUuid(const char* text, wUUID* u) {
  return text != nullptr && uuid_Validate(text) == 1 && uuid_Parse(u, text) == 0;
}

bool IsTemplate(const json_t* document) { return json_is_true(JSON_getObject(document, "template/active")); }

// "%s.save" of an application with a path: the staged document, written with
// one-space indentation through a temporary file, so a failed write leaves
// the earlier staged file as it was. 0, or -1.
int Stage(LogicsApp* app, const json_t* document) {
  if (app->path.length == 0) return 1;
  const std::string staged = std::string(app->path.text) + ".save";
  return jansson_dump_file(document, staged.c_str(), JSON_INDENT(1)) == 0 ? 0 : -1;
}

enum class Created { OK, InitFailed, StageFailed, CommitFailed };

// A new top-level application from a document sent by a peer (a copy is
// kept): built, appended, placed under its own canonical uuid, staged and
// committed. An application whose staging or commit failed stays in the
// list, placed, so that a later "SetFileData" and "Commit" can finish it.
Created CreateApplication(Logics* engine, const json_t* document, LogicsApp** out) {
  JanssonPtr copy(json_deep_copy(document));
  LogicsApp* app = nullptr;
  int rc = LogicsApp_Init_NoMemory;
  if (copy != nullptr) rc = LogicsApp_Initialize(engine, nullptr, copy.get(), nullptr, nullptr, nullptr, &app);
  if (rc == 0 && LinkedList_AddLast(&engine->applications, app) != 0) {
    LogicsApp_Dispose(app);
    rc = LogicsApp_Init_NoMemory;
  }
  if (rc != 0) {
    printf("LogicsApp_Initialize: %i", rc);
    return Created::InitFailed;
  }
  *out = app;
  // app->uuidText is the parsed "file"/"uuid" (checked by the caller), or the
  // new uuid of a template import.
  wString_Set(&app->path, Logics_AppPath(engine, app->uuidText).c_str());
  if (Stage(app, app->document) != 0) {
    printf("LogicsApp_SetFileData: %i", -1);
    return Created::StageFailed;
  }
  rc = LogicsApp_Commit(app);
  if (rc != 0) {
    printf("LogicsApp_Commit: %i", rc);
    return Created::CommitFailed;
  }
  return Created::OK;
}

// --- requests -----------------------------------------------------------------------

struct Request {
  Logics* engine;
  json_t* body;      // the request (borrowed)
  const char* uuid;  // its "uuid" text, after the common checks
  wUUID parsed;      // "SetFileData": the parsed uuid
  LogicsApp* app;    // the other methods: the application named by "uuid"
};

// The common checks a method runs before its own work.
enum class Checks {
  None,     // "Discover", "GetOverviewData"
  Parse,    // "SetFileData": version, uuid text that parses, "file" object
  FindApp,  // the others: version, uuid text of a running application
};

bool VersionIsOne(const json_t* body) {
  const json_t* version = json_object_get(body, "version");
  if (json_is_integer(version)) return json_integer_value(version) == Logics_RequestVersion;
  if (json_is_real(version)) return Saturate<int64_t>(json_real_value(version)) == Logics_RequestVersion;
  return false;
}

// True when the request passed; else the refusal is in *code and *data.
bool PassesChecks(Request& r, Checks checks, const char* method, int* code, json_t** data) {
  if (checks == Checks::None) return true;
  const Reply* refusal = nullptr;
  r.uuid = json_string_value(json_object_get(r.body, "uuid"));
  if (!VersionIsOne(r.body)) {
    refusal = &k_UnknownVersion;
  } else if (!json_is_object(r.body) || r.uuid == nullptr) {
    refusal = &k_NoUuid;
  } else if (checks == Checks::Parse) {
    if (!ParseUuid(r.uuid, &r.parsed)) {
      wrintf("Logics_JSONMessageReceived: %s refused, \"uuid\" is not a uuid: \"%s\"", method,
             Printable(r.uuid).c_str());
      refusal = &k_BadUuid;
    } else if (!json_is_object(json_object_get(r.body, "file"))) {
      refusal = &k_NoFile;
    }
  } else {
    r.app = Logics_FindApplication(r.engine, r.uuid);
    if (r.app == nullptr) refusal = &k_NoApp;
  }
  if (refusal == nullptr) return true;
  *code = Answer(*refusal, data);
  return false;
}

int Discover(Request&, json_t** data) {
  const json_t* config = g_DorvCore.config;
  const char* id = js_getString(config, "id");
  const IdText own = ComID_ToString(&g_DorvCore.id);
  const char* name = js_getString(config, "name");
  const char* area = js_getString(config, "area");
  *data = json_pack("{s:s, s:i, s:s, s:s}", "uuid", id != nullptr ? id : own.c_str(), "version", Logics_SettingsVersion,
                    "name", name != nullptr ? name : "", "area", area != nullptr ? area : "");
  return 0;
}

int GetOverviewData(Request& r, json_t** data) {
  json_t* list = json_array();
  for (LinkedList_Node* n = r.engine->applications.head; n != nullptr; n = n->next) {
    auto* app = static_cast<LogicsApp*>(n->data);
    JanssonPtr document(LogicsApp_GetFileData(app));
    if (document == nullptr) continue;
    const json_t* file = json_object_get(document.get(), "file");
    const char* name = json_string_value(json_object_get(file, "name"));
    const char* description = json_string_value(json_object_get(file, "description"));
    json_t* hash = json_object_get(document.get(), "hash");
    if (name == nullptr || description == nullptr || !json_is_object(hash)) continue;
    json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:O}", "uuid", app->uuidText, "name", name, "description",
                                          description, "hash", hash));
  }
  *data = json_pack("{s:o}", "apps", list);
  return 0;
}

// 0 with the document (a new reference) as the reply, else the refusal.
int AnswerDocument(json_t* document, const Reply& none, json_t** data) {
  if (document == nullptr) return Answer(none, data);
  *data = document;
  return 0;
}

int GetFileData(Request& r, json_t** data) { return AnswerDocument(LogicsApp_GetFileData(r.app), k_Unreadable, data); }

int SetFileData(Request& r, json_t** data) {
  json_t* file = json_object_get(r.body, "file");
  if (LogicsApp* app = Logics_FindApplication(r.engine, r.parsed.text)) {
    // The live application is not changed until a "Commit".
    const int rc = Stage(app, file);
    if (rc != 0) {
      printf("LogicsApp_SetFileData: %i", rc);
      return Answer(k_SaveFailed, data);
    }
    return Answer(k_Saved, data);
  }
  // A new application is filed under the request's uuid, so its document must
  // carry that uuid (a template import gets a new one of its own).
  wUUID inFile;
  if (!IsTemplate(file) &&
      (!ParseUuid(JSON_getString(file, "file/uuid", nullptr), &inFile) || strcmp(inFile.text, r.parsed.text) != 0)) {
    wrintf("Logics_JSONMessageReceived: SetFileData refused, \"file\"/\"uuid\" is not %s", r.parsed.text);
    return Answer(k_UuidMismatch, data);
  }
  LogicsApp* app = nullptr;
  switch (CreateApplication(r.engine, file, &app)) {
    case Created::InitFailed: return Answer(k_CreateFailed, data);
    case Created::StageFailed: return Answer(k_SaveFailed, data);
    case Created::CommitFailed: return Answer(k_CommitFailed, data);
    case Created::OK: break;
  }
  return Answer(k_Created, data);
}

// "OK", or the failed step printed as "<step>: <code>" and answered with failed.
int Outcome(int rc, const char* step, const Reply& failed, json_t** data) {
  if (rc == 0) return Answer(k_OK, data);
  printf("%s: %i", step, rc);
  return Answer(failed, data);
}

int Commit(Request& r, json_t** data) {
  return Outcome(LogicsApp_Commit(r.app), "LogicsApp_Commit", k_CommitFailed, data);
}

int Delete(Request& r, json_t** data) {
  return Outcome(LogicsApp_Delete(r.app), "LogicsApp_Delete", k_DeleteFailed, data);
}

int ReadSettings(Request& r, json_t** data) {
  return AnswerDocument(json_incref(LogicsApp_GetSettingsData(r.app)), k_NoSettings, data);
}

int WriteSettings(Request& r, json_t** data) {
  json_t* settings = json_object_get(r.body, "data");
  if (!json_is_object(settings)) return Answer(k_NoData, data);
  const int rc = LogicsApp_WriteSettings(r.app, settings);
  if (rc != 0) {
    wrintf("LogicsApp_WriteSettings(%s): %i", r.app->uuidText, rc);
    return Answer(k_WriteFailed, data);
  }
  return Answer(k_OK, data);
}

struct Method {
  const char* name;
  Checks checks;
  int (*handle)(Request& r, json_t** data);
};

constexpr Method k_Methods[] = {
    {.name = "Discover", .checks = Checks::None, .handle = Discover},
    {.name = "GetOverviewData", .checks = Checks::None, .handle = GetOverviewData},
    {.name = "GetFileData", .checks = Checks::FindApp, .handle = GetFileData},
    {.name = "SetFileData", .checks = Checks::Parse, .handle = SetFileData},
    {.name = "Commit", .checks = Checks::FindApp, .handle = Commit},
    {.name = "Delete", .checks = Checks::FindApp, .handle = Delete},
    {.name = "RPD", .checks = Checks::FindApp, .handle = ReadSettings},
    {.name = "WPD", .checks = Checks::FindApp, .handle = WriteSettings},
};

}  // namespace

int Logics_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** data, uint64_t) {
  auto* engine = static_cast<Logics*>(user);
  if (engine == nullptr || message == nullptr || data == nullptr || message->method.type != ComValue_Type_STRING) {
    return 0;
  }
  const char* method = reinterpret_cast<const char*>(message->method.value);
  for (const Method& m : k_Methods) {
    if (strcmp(m.name, method) != 0) continue;
    Request r{.engine = engine, .body = request, .uuid = nullptr, .parsed = {}, .app = nullptr};
    int code = 0;
    if (!PassesChecks(r, m.checks, m.name, &code, data)) return code;
    return m.handle(r, data);
  }
  printf("Logics_JSONMessageReceived: %s", Printable(method).c_str());
  return 0;
}

// --- virtual device model ------------------------------------------------------------

int Logics_CreateHandle(VirtualModel*, void* context, json_t* document, VirtualDevice** device) {
  auto* engine = static_cast<Logics*>(context);
  if (engine == nullptr) return Logics_Create_InitFailed;
  wUUID u;
  const char* text = JSON_getString(document, "file/uuid", nullptr);
  if (!ParseUuid(text, &u)) {
    wrintf("Logics_CreateHandle: refused, \"file\"/\"uuid\" is not a uuid: \"%s\"", Printable(text).c_str());
    return Logics_Create_NoUuid;
  }
  if (Logics_FindApplication(engine, u.text) != nullptr) return Logics_Create_Exists;
  LogicsApp* app = nullptr;
  switch (CreateApplication(engine, document, &app)) {
    case Created::InitFailed: return Logics_Create_InitFailed;
    case Created::StageFailed: return Logics_Create_StageFailed;
    case Created::CommitFailed: return Logics_Create_CommitFailed;
    case Created::OK: break;
  }
  if (device != nullptr) *device = app->virtualDevice;
  return Logics_Create_OK;
}

json_t* Logics_GetHandle(void* context, const char* uuidText) {
  LogicsApp* app = Logics_FindApplication(static_cast<Logics*>(context), uuidText);
  return app != nullptr && app->document != nullptr ? json_deep_copy(app->document) : nullptr;
}

int Logics_DestroyHandle(void* context, const char* uuidText) {
  LogicsApp* app = Logics_FindApplication(static_cast<Logics*>(context), uuidText);
  if (app == nullptr) return 1;
  const int rc = LogicsApp_Delete(app);
  if (rc != 0) {
    printf("LogicsApp_Delete: %i", rc);
    return -2;
  }
  return 0;
}
