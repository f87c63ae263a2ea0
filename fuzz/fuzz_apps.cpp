// The application registry's outside input: a module's settings file as it
// lies on disk, and the JSON bodies of "Services" and of a module's
// "read_config" and "write_config". A result for every input; a file that is
// refused is rewritten whole, and a refused request changes nothing.
//
// Input: [selector][bytes...]: selector 0 takes the bytes as the settings
// file of a module that is then registered; otherwise the bytes are a JSON
// body for the method the selector's low 3 bits pick.
#include <jansson.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Apps.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"

namespace {

constexpr const char* k_Module = "aaaaaaaa-0000-4000-8000-00000000000a";

struct Method {
  bool services;  // the "Services" handler, else the module's
  const char* name;
};
constexpr Method k_Methods[8] = {
    {true, "enable"},       {true, "disable"},       {true, "list"},   {true, "Discover"},
    {false, "read_config"}, {false, "write_config"}, {false, "other"}, {true, "enable"},
};

// Keeps what it is given, and adds a default, as a module's configure does.
json_t* Configure(void*, json_t* settings) {
  if (json_object_get(settings, "interval") == nullptr) json_object_set_new(settings, "interval", json_integer(5));
  return json_incref(settings);
}

}  // namespace

// The registry writes its files below the working folder: the target works
// in a fresh folder of its own, and the paths it was given (corpus folders,
// the artifact prefix) are made absolute first. The log goes to /dev/null.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) abort();
  auto absolute = [&here](const char* prefix, const char* path) {
    const size_t n = strlen(prefix) + strlen(here) + strlen(path) + 2;
    char* text = static_cast<char*>(malloc(n));
    if (text == nullptr) abort();
    snprintf(text, n, "%s%s/%s", prefix, here, path);
    return text;
  };
  constexpr const char* k_Prefix = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i) {
    char* arg = (*argv)[i];
    if (strncmp(arg, k_Prefix, strlen(k_Prefix)) == 0 && arg[strlen(k_Prefix)] != '/') {
      (*argv)[i] = absolute(k_Prefix, arg + strlen(k_Prefix));
    } else if (arg[0] != '-' && arg[0] != '/') {
      (*argv)[i] = absolute("", arg);
    }
  }
  static char folder[] = "/tmp/fuzz_apps.XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) abort();
  atexit([] {
    unlink("apps/aaaaaaaa-0000-4000-8000-00000000000a/config.json");
    rmdir("apps/aaaaaaaa-0000-4000-8000-00000000000a");
    rmdir("apps");
    if (chdir("/") == 0) rmdir(folder);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StateMachineWorker_Initialize();
  Apps_InitializeGlobal();
  Folder_Create("apps/aaaaaaaa-0000-4000-8000-00000000000a");
  const char* path = "apps/aaaaaaaa-0000-4000-8000-00000000000a/config.json";
  if (data[0] == 0) {
    if (File_SaveAll(path, data + 1, size - 1) != 0) abort();
  } else {
    unlink(path);
  }
  App* app = nullptr;
  if (Apps_Register(k_Module, "Fuzz", "i", &app) != 0) abort();
  app->operations.configure = Configure;
  // Whatever the file held, the document now has the layout the registry relies on.
  if (!json_is_object(json_object_get(app->config.get(), "app"))) abort();

  if (data[0] != 0) {
    const Method& method = k_Methods[data[0] & 7];
    json_t* body = json_loadb(reinterpret_cast<const char*>(data + 1), size - 1, JSON_DECODE_ANY, nullptr);
    if (body != nullptr) {
      ComMessage m;
      ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
      ComMessage_SetMethodString(&m, method.name);
      json_t* reply = nullptr;
      const int code = method.services ? Apps_JSONMessageReceived(g_Apps, &m, body, &reply, 0)
                                       : App_MessageReceived(app, &m, body, &reply, 0);
      // Errors carry no data.
      if (code < 0 && reply != nullptr) abort();
      json_decref(reply);
      json_decref(body);
      ComMessage_Dispose(&m);
    }
  }
  Apps_DisposeGlobal();
  StateMachineWorker_Dispose();
  return 0;
}
