/*
 * Keeps the registry of modules: registration gives each one a folder, a settings document and a
 * network session, and a worker task then drives it through start, work and stop. Messages don't
 * start or stop a module; "enable" and "disable" only change and save a flag, which the task
 * compares with the started flag on its next visit. Settings pass through the module's own
 * configure callback, and what that returns is what gets kept and written. Teardown stops the
 * modules first and frees them afterwards. Apart from null checks on the registry pointer there is
 * no locking here, so registration, messages and visits share the same unguarded state.
 */
#include "core/Apps.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "messaging/CloudClient.h"
#include "messaging/wComSession.h"

// Null until Apps_InitializeGlobal has finished and again after Apps_DisposeGlobal; the entry
// points test it to tell whether the registry exists.
Apps* g_Apps = nullptr;

namespace {

using PathText = FixedText<sizeof "apps/" + UUID_TextLength + sizeof "/config.json">;

PathText ConfigPath(const App* app) {
  PathText p{};
  // The id is the parsed form held in the module, not the text the caller gave, so one module
  // always maps to one path.
  snprintf(p.text, sizeof p.text, "%s/%s/config.json", Apps_Folder, app->uuid.text);
  return p;
}

// A value on one line, as the settings are printed ("null" for none).
std::string OneLine(const json_t* value) {
  // App_SetConfig compares two of these texts to detect a change, so "null" for absent settings
  // also differs from the "{}" of an empty object.
  if (value == nullptr) return "null";
  JanssonText text(json_dumps(value, JSON_ENCODE_ANY));
  return text ? text.get() : "";
}

const char* TrueFalse(bool flag) { return flag ? "True" : "False"; }

// --- sessions ----------------------------------------------------------------------

// A session on g_CloudNetwork with the owner's JSON handler (and the service
// id, when given); none without the network or when it cannot be made (logged).
CloudClientSession* OpenSession(const ComValue& function, const char* serviceId, void* user,
                                int (*handler)(void*, ComMessage*, json_t*, json_t**, uint64_t)) {
  if (g_CloudNetwork == nullptr) return nullptr;
  ComValue channel{};
  ComValue_SetUI8(&channel, 0);
  CloudClientSession* session = nullptr;
  const int r = CloudClientNetwork_OpenSession(g_CloudNetwork, &function, &channel, nullptr, &session);
  if (r != 0) {
    wrintf("CloudClientNetwork_OpenSession: %i", r);
    return nullptr;
  }
  // Without a service id the session keeps the id it was opened with; only the registry's own
  // session passes one.
  if (serviceId != nullptr) uuid_Parse(&session->session->sessionId, serviceId);
  session->session->m_FuncOut.user = user;
  session->session->m_FuncOut.receivedJSON = handler;
  return session;
}

// Clears the caller's pointer, so a second call does nothing. Teardown relies on this: it closes
// each module's session early and DisposeApp then calls this again.
void CloseSession(CloudClientSession** session) {
  if (*session == nullptr) return;
  CloudClientNetwork_CloseSession((*session)->network, *session);
  *session = nullptr;
}

// --- the settings file ----------------------------------------------------------------

// Reads the enabled flag, the version and the settings of a loaded document;
// false when the file must be rebuilt (logged). A missing or wrong "app" is
// replaced by an empty object (fixed is set).
bool CheckConfig(App* app, json_t* doc, bool* fixed) {
  const char* id = app->uuid.text;
  if (!json_is_object(doc)) {
    wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", id, "not a JSON object");
    return false;
  }
  const json_t* version = json_object_get(doc, "version");
  // A document without "version" is accepted as it is; only a version that is present and wrong
  // forces a rebuild.
  if (version != nullptr) {
    if (!json_is_integer(version)) {
      wrintf("App_LoadConfig(%s): \"version\" is not an integer\r\n", id);
      return false;
    }
    const json_int_t v = json_integer_value(version);
    if (v != App_ConfigVersion) {
      // JSON integers are wider than the int that %i prints, so the value is clamped for the log
      // only: 3000000000 is shown as 2147483647.
      const int shown = v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int>(v));
      wrintf("App_LoadConfig(%s): Unknown version > %i\r\n", id, shown);
      return false;
    }
  }
  bool enabled = false;
  if (jansson_extend_getBoolValueByName(doc, "enabled", &enabled) != 0) {
    wrintf("App_LoadConfig(%s): \"enabled\" is missing or not true or false\r\n", id);
    return false;
  }
  // The stored flag overrides the one given to App_Initialize. The failures above return before
  // this point, so a rebuilt file takes the caller's flag instead.
  app->enabled = enabled ? 1 : 0;
  if (!json_is_object(json_object_get(doc, "app"))) {
    wrintf("App_LoadConfig(%s): \"app\" is missing or not an object; empty settings\r\n", id);
    json_object_set_new(doc, "app", json_object());
    *fixed = true;
  }
  return true;
}

// Loads the settings file, or rewrites it with defaults. 0, or -2 when it cannot be written.
int LoadConfig(App* app) {
  const PathText path = ConfigPath(app);
  json_error_t error{};
  JanssonPtr doc(jansson_load_file(path.c_str(), &error));
  bool fixed = false;
  bool usable = false;
  if (doc == nullptr) {
    wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->uuid.text, error.text);
  } else {
    usable = CheckConfig(app, doc.get(), &fixed);
  }
  int r = 0;
  // Three outcomes: a good document is kept without writing, a repaired one is kept and written
  // back, and an unusable one is replaced by defaults, which drops the settings it held.
  if (usable) {
    app->config = std::move(doc);
    if (fixed) r = App_SaveConfig(app, 0);
  } else {
    r = App_SaveConfig(app, 1);
  }
  if (r != 0) {
    wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->uuid.text, r);
    return -2;
  }
  return 0;
}

// {"id", "config"}: the reply of "read_config" and "write_config".
json_t* ConfigReply(const App* app) {
  json_t* settings = app->config ? json_object_get(app->config.get(), "app") : nullptr;
  // The "O" format takes a reference of its own, so releasing the reply leaves the module's
  // document intact. The settings are shared, not copied.
  if (settings != nullptr) return json_pack("{s:s, s:O}", "id", app->uuid.text, "config", settings);
  return json_pack("{s:s, s:{}}", "id", app->uuid.text, "config");
}

// --- the registry ------------------------------------------------------------------------

void DisposeApp(App* app) {
  // The session holds the module's pointer as its handler's user, so it has to be closed before
  // the module is deleted.
  CloseSession(&app->session);
  delete app;
}

// "enable" and "disable".
int SetEnabled(const json_t* body, bool enable, json_t** reply) {
  const char* id = nullptr;
  if (jansson_extend_getStringValueByName(body, "id", &id) != 0) return Apps_Result_NoId;
  App* app = Apps_Find(id);
  if (app == nullptr) return Apps_Result_NoModule;
  const char* verb = enable ? "Enable" : "Disable";
  // Checked before anything changes, so a refused module keeps its flag and its file. Enabling
  // such a module is still allowed.
  if (!enable && app->keepEnabled) {
    wrintf("App_Disable(%s): %s runs the parts the other modules share and cannot be disabled\r\n", app->uuid.text,
           app->name);
    return Apps_Result_Refused;
  }
  // Asking for the state the module is already in skips the file write and still gets the normal
  // reply. The start or stop itself follows in WorkApp.
  if ((app->enabled != 0) != enable) {
    app->enabled = enable ? 1 : 0;
    if (app->config) json_object_set_new(app->config.get(), "enabled", json_boolean(enable));
    const int r = App_SaveConfig(app, 0);
    if (r != 0) {
      wrintf("App_%s(%s): Failed to save config.json > Errorcode = %i\r\n", verb, app->uuid.text, r);
      wrintf("Failed to %s app %s! Errorcode: %i", enable ? "enable" : "disable", app->name, -2);
      return Apps_Result_SaveFailed;
    }
    printf("App_%s(%s): %s\r\n", verb, app->uuid.text, app->name);
  }
  *reply = json_pack("{s:s, s:b}", "id", app->uuid.text, "enabled", app->enabled);
  return 0;
}

json_t* List() {
  json_t* list = json_array();
  if (list == nullptr) return nullptr;
  LinkedList_ForEach<App>(&g_Apps->apps, [list](const App* app) {
    json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b}", "id", app->uuid.text, "name", app->name, "icon",
                                          app->icon, "enabled", app->enabled));
  });
  return list;
}

// One module's turn of a visit.
void WorkApp(App* app, uint64_t now) {
  // Moves one module towards its enabled flag. Enabled and not started: configure, start, then
  // work in the same visit. Enabled and started: work. Disabled and started: stop. A disabled
  // module without a stop callback stays marked as started and merely gets no work, so enabling it
  // again resumes work without another start.
  void* user = app->user;
  const App_Operations& op = app->operations;
  if (app->enabled) {
    if (!app->started) {
      // One retry time serves both failed starts and failed stops. After a failure at 5000 the
      // next attempt waits until 5000 + App_RetryMS, so a broken module doesn't repeat its attempt
      // and log line on every visit.
      if (now < app->nextTry) return;
      // The saved settings are handed over before each start attempt, retries included. The result
      // is not checked, so a module without a configure callback starts all the same.
      App_SetConfig(app, app->config ? json_object_get(app->config.get(), "app") : nullptr);
      const int r = op.start != nullptr ? op.start(user) : 0;
      if (r != 0) {
        wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->uuid.text, r);
        app->nextTry = now + App_RetryMS;
        return;
      }
      app->started = 1;
    }
    if (op.work != nullptr) op.work(user, now);
    return;
  }
  if (!app->started || op.stop == nullptr || now < app->nextTry) return;
  const int r = op.stop(user);
  if (r == 0) {
    app->started = 0;
  } else {
    wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->uuid.text, r);
    // The module still counts as started after a failed stop, so the stop is tried again later; if
    // it is enabled meanwhile, work simply continues.
    app->nextTry = now + App_RetryMS;
  }
}

}  // namespace

// --- lifecycle ------------------------------------------------------------------------------

int Apps_InitializeGlobal() {
  // Returns 0 when the registry was made, 1 when it already existed and -1 when it or its task
  // could not be made.
  if (g_Apps != nullptr) return 1;
  auto* registry = new (std::nothrow) Apps{};
  if (registry == nullptr) return -1;
  Folder_Create(Apps_Folder);
  registry->task = StateMachineWorker_CreateTask(registry, &Apps_Work, Apps_TaskName, nullptr);
  if (registry->task == nullptr) {
    delete registry;
    return -1;
  }
  ComValue function{};
  ComValue_SetString(&function, Apps_ServicesFunction, 0);
  // May be null when there is no network. That is no failure: the modules still run, but the
  // registry can't be reached by messages.
  registry->services = OpenSession(function, Apps_ServicesId, registry, &Apps_JSONMessageReceived);
  // Published last, so a failure above leaves no half-built registry behind; until then Apps_Work
  // and Apps_JSONMessageReceived do nothing.
  g_Apps = registry;
  return 0;
}

// Returns -1 for a bad id and -2 when the settings file can't be written; a missing session is
// tolerated. The enabled argument is only the default for a file that has to be built.
int App_Initialize(App* app, const char* uuid, const char* name, const char* icon, uint8_t enabled) {
  if (uuid == nullptr || uuid_Validate(uuid) != 1 || uuid_Parse(&app->uuid, uuid) != 0) return -1;
  snprintf(app->name, sizeof app->name, "%s", name != nullptr ? name : "");
  snprintf(app->icon, sizeof app->icon, "%s", icon != nullptr ? icon : "");
  const std::string folder = std::string(Apps_Folder) + "/" + app->uuid.text;
  // Must come before LoadConfig, which may write the settings file into this folder.
  Folder_Create(folder.c_str());
  app->enabled = enabled;
  app->config.reset();
  app->started = 0;
  app->user = nullptr;
  // Callbacks and user are cleared here, so they have to be set after registration; a visit before
  // that would mark an enabled module as started without calling anything.
  app->operations = App_Operations{};
  app->nextTry = 0;
  if (LoadConfig(app) != 0) return -2;

  ComValue function{};
  ComValue_SetUUID(&function, app->uuid.bytes);
  app->session = OpenSession(function, nullptr, app, &App_MessageReceived);
  wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->uuid.text, app->name, TrueFalse(app->enabled));
  return 0;
}

App* Apps_Find(const char* uuid) {
  if (g_Apps == nullptr || uuid == nullptr) return nullptr;
  for (LinkedList_Node* n = g_Apps->apps.head; n != nullptr; n = n->next) {
    auto* app = static_cast<App*>(n->data);
    // An exact, case-sensitive match against the parsed text of the id.
    if (strcmp(app->uuid.text, uuid) == 0) return app;
  }
  return nullptr;
}

int Apps_Register(const char* uuid, const char* name, const char* icon, App** out) {
  *out = nullptr;
  // Parsing first lets the duplicate check compare the same form of the id that modules store. Two
  // modules with one id would share a folder and overwrite each other's settings. A malformed id
  // passes through here and is rejected by App_Initialize.
  wUUID parsed{};
  if (uuid != nullptr && uuid_Validate(uuid) == 1 && uuid_Parse(&parsed, uuid) == 0 &&
      Apps_Find(parsed.text) != nullptr) {
    wrintf("Apps_Register(%s): a module of this id is registered already\r\n", parsed.text);
    return -3;
  }
  App* app = g_Apps != nullptr ? new (std::nothrow) App{} : nullptr;
  if (app == nullptr) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
    return -1;
  }
  const int r = App_Initialize(app, uuid, name, icon, 1);
  if (r != 0) {
    wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", r);
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -2);
    DisposeApp(app);
    return -1;
  }
  // The module joins the list only once it is fully initialized, so neither a visit nor a lookup
  // meets a partly built one.
  if (LinkedList_AddLast(&g_Apps->apps, app) != 0) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
    DisposeApp(app);
    return -1;
  }
  *out = app;
  return 0;
}

int App_SaveConfig(App* app, int rebuild) {
  // A rebuild discards the whole document and writes the version, the current enabled flag and
  // empty settings. Otherwise the document is written as it stands, so callers update it first.
  if (rebuild == 1 || !app->config) {
    app->config.reset(json_pack("{s:i, s:b, s:{}}", "version", App_ConfigVersion, "enabled", app->enabled, "app"));
  }
  const int r = app->config ? jansson_dump_file(app->config.get(), ConfigPath(app).c_str(), JSON_INDENT(1)) : -1;
  if (r != 0) {
    wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->uuid.text, r);
    return -2;
  }
  return 0;
}

// Returns 0 when new settings were saved, 1 when nothing changed, -1 without a configure callback,
// -2 when the module returned no object and -3 when saving failed.
int App_SetConfig(App* app, const json_t* settings) {
  json_t* doc = app->config.get();
  json_t* current = doc != nullptr ? json_object_get(doc, "app") : nullptr;
  const std::string before = OneLine(current);
  printf("old_config: %s\r\n", before.c_str());
  if (app->operations.configure == nullptr) return -1;
  // The module gets a copy of its own, so that nothing it changes reaches the
  // document unless it is kept.
  JanssonPtr given(settings != nullptr ? json_deep_copy(settings) : json_object());
  // The returned reference is released here separately from the copy handed in, so a callback that
  // returns that same object must add a reference to it.
  JanssonPtr result(given ? app->operations.configure(app->user, given.get()) : nullptr);
  if (!json_is_object(result.get())) {
    wrintf("Failed to configure app %s!", app->name);
    return -2;
  }
  const std::string after = OneLine(result.get());
  printf("new_config: %s\r\n", after.c_str());
  if (before == after) {
    printf("no change in config!\r");
    return 1;
  }
  // Setting "app" below drops the document's reference to the old settings; this extra one keeps
  // them alive for the rollback.
  JanssonPtr old(current != nullptr ? json_incref(current) : nullptr);
  if (doc == nullptr) {
    app->config.reset(json_pack("{s:i, s:b}", "version", App_ConfigVersion, "enabled", app->enabled));
    doc = app->config.get();
  }
  json_object_set(doc, "app", result.get());
  const int r = App_SaveConfig(app, 0);
  if (r != 0) {
    // Puts the document in memory back as it was, so a later save for another reason doesn't write
    // settings whose save was reported as failed.
    if (old) {
      json_object_set(doc, "app", old.get());
    } else {
      json_object_del(doc, "app");
    }
    wrintf("Failed to save app config! Errorcode: %i", r);
    return -3;
  }
  return 0;
}

int App_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now) {
  // "read_config" and "write_config" are answered here and never reach the module; everything
  // else, including messages that are not requests, goes to its message callback if it has one.
  auto* app = static_cast<App*>(user);
  const bool request = message->type == ComMessage_Type_Request;
  if (request && ComMessage_MethodIs(message, "read_config")) {
    *reply = ConfigReply(app);
    return 0;
  }
  if (request && ComMessage_MethodIs(message, "write_config")) {
    const json_t* settings = json_object_get(body, "config");
    if (!json_is_object(settings)) {
      wrintf("App_MessageReceived(%s): write_config without a \"config\" object\r\n", app->uuid.text);
      return App_WriteConfig_NoConfig;
    }
    if (App_SetConfig(app, settings) != 0) return App_WriteConfig_NotSet;
    *reply = ConfigReply(app);
    return 0;
  }
  if (app->operations.message != nullptr) return app->operations.message(app->user, message, body, reply, now);
  return 0;
}

int Apps_JSONMessageReceived(void* registry, ComMessage* message, json_t* body, json_t** reply, uint64_t) {
  ComMessage_Print("Apps_JSONMessageReceived", message);
  // Messages carrying a registry other than the current one are ignored, as are those that are not
  // requests. Unknown methods also return 0 and leave the reply untouched.
  if (registry != g_Apps || message->type != ComMessage_Type_Request) return 0;
  if (ComMessage_MethodIs(message, "Discover")) {
    *reply = json_object();
    return 0;
  }
  if (ComMessage_MethodIs(message, "list")) {
    *reply = List();
    return 0;
  }
  if (ComMessage_MethodIs(message, "enable")) return SetEnabled(body, true, reply);
  if (ComMessage_MethodIs(message, "disable")) return SetEnabled(body, false, reply);
  return 0;
}

void Apps_Work(StateMachineTask*, uint64_t now) {
  if (g_Apps == nullptr) return;
  // The follower is read after the module's turn: a start that registers
  // modules appends them, and this visit reaches them next.
  for (LinkedList_Node* n = g_Apps->apps.head; n != nullptr; n = n->next) WorkApp(static_cast<App*>(n->data), now);
}

void Apps_DisposeGlobal() {
  Apps* registry = g_Apps;
  if (registry == nullptr) return;
  // The first pass stops every started module and closes its session before any is freed, so a
  // stop callback can still find the other modules through Apps_Find. A failed stop is logged and
  // doesn't prevent disposal.
  for (LinkedList_Node* n = registry->apps.head; n != nullptr; n = n->next) {
    auto* app = static_cast<App*>(n->data);
    wrintf("App_Dispose(%s): %s\r\n", app->uuid.text, app->name);
    if (app->started && app->operations.stop != nullptr) {
      const int r = app->operations.stop(app->user);
      if (r != 0) {
        wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->uuid.text, r);
      } else {
        app->started = 0;
      }
    }
    CloseSession(&app->session);
  }
  LinkedList_ForEach<App>(&registry->apps, [](App* app) { DisposeApp(app); });
  LinkedList_Dispose(&registry->apps);
  CloseSession(&registry->services);
  // The task is only marked here, not deleted. It still holds the registry pointer, but Apps_Work
  // reads g_Apps instead and returns once that is null.
  if (registry->task != nullptr) registry->task->removed = 1;
  g_Apps = nullptr;
  delete registry;
}
