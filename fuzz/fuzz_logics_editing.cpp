// Remote editing requests of the logic engine, as a peer sends them: random
// JSON bodies for the eight methods (and others) into
// Logics_JSONMessageReceived, in a scratch working folder holding one stored
// application. A result for every request, nothing kept past the engine's
// disposal, and no file written outside "Logics" (block families that keep a
// store of their own, "PH", excepted).
//
// Input: up to 4 requests, each [method byte][length byte][length bytes of
// JSON text]; the method byte's low 3 bits pick the method, bit 3 sends the
// stored application's uuid in place of the text's own (so that the methods
// reach a running application), bit 4 a method that is no editing method.
#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "fuzz/FuzzQuiet.h"
#include "logic/Logics.h"
#include "messaging/ComMessage.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* k_Methods[8] = {"Discover", "GetOverviewData", "GetFileData", "SetFileData",
                                      "Commit",   "Delete",          "RPD",         "WPD"};
constexpr char k_Stored[] = "7c0ffee0-0000-4000-8000-000000000001";
constexpr char k_StoredDoc[] =
    R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": "7c0ffee0-0000-4000-8000-000000000001",)"
    R"( "name": "F", "description": "d", "block": [{"id": 1, "type": 708, "uuid": "7c0ffee0-0000-4000-8000-0000000000b1",)"
    R"( "persistent": {"Value": 3}}, {"id": 2, "type": 201, "uuid": "7c0ffee0-0000-4000-8000-0000000000b2",)"
    R"( "input": [{"type": "BOOL", "name": "Input1", "output": "Boolean", "block": 1}]}]}})";

std::string g_Scratch;

void Fail(const char* what) {
  fprintf(stderr, "fuzz_logics_editing: %s\n", what);
  abort();
}

// Everything in the scratch folder lies in "Logics" (or a block family's own store).
void CheckNothingOutside() {
  for (const auto& e : fs::directory_iterator(g_Scratch)) {
    const std::string name = e.path().filename().string();
    if (name != "Logics" && name != "PH") Fail(("a file outside Logics: " + name).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_Scratch.empty()) {
    char templ[] = "/tmp/fuzz-logics-XXXXXX";
    if (mkdtemp(templ) == nullptr) Fail("no scratch folder");
    g_Scratch = templ;
  }
  // The engine works in the scratch folder; the fuzzer's own files (corpus,
  // artifacts) are named relative to where it was started.
  const int home = open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || chdir(g_Scratch.c_str()) != 0) Fail("cannot enter the scratch folder");
  fs::remove_all("Logics");
  fs::remove_all("PH");
  fs::create_directories("Logics/apps");
  FILE* f = fopen((std::string("Logics/apps/") + k_Stored + ".wlogic").c_str(), "w");
  if (f == nullptr) Fail("cannot store the application");
  fputs(k_StoredDoc, f);
  fclose(f);

  StateMachineWorker_Initialize();
  Logics* engine = nullptr;
  if (Logics_Initialize(&engine) != 0) Fail("the engine does not start");
  size_t at = 0;
  for (int request = 0; request < 4 && at + 2 <= size; ++request) {
    const uint8_t selector = data[at];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    const char* text = reinterpret_cast<const char*>(data + at + 2);
    at += 2 + n;
    json_error_t error;
    JanssonPtr body(json_loadb(text, n, JSON_DECODE_ANY, &error));
    if (body == nullptr) continue;
    if ((selector & 8) != 0 && json_is_object(body.get())) {
      json_object_set_new(body.get(), "uuid", json_string(k_Stored));
    }
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&message, (selector & 16) != 0 ? "Frobnicate" : k_Methods[selector & 7]);
    json_t* reply = nullptr;
    Logics_JSONMessageReceived(engine, &message, body.get(), &reply, 0);
    // The reply is what the device would dump and send.
    if (reply != nullptr) {
      JanssonText dumped(json_dumps(reply, JSON_COMPACT | JSON_ENCODE_ANY));
      if (dumped == nullptr) Fail("a reply that cannot be sent");
    }
    json_decref(reply);
    StateMachineWorker_Work();  // one pass: an application's task may run
    CheckNothingOutside();
  }
  Logics_Dispose(engine);
  StateMachineWorker_Dispose();
  CheckNothingOutside();
  if (fchdir(home) != 0) Fail("cannot go back");
  close(home);
  return 0;
}
