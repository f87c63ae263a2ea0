// The controller program for the IO-point service's end-to-end check
// (g2io_check.py): the program as it is built (process, core, controller
// module, the module "G2IO"), plus what the IO-point blocks of a running
// application do with their points. Once the service is up, it publishes
// one point for each point file the check left in "G2IO" ("UUID(<uuid>).json"):
// an input of level 4 of the type its stored "value" names (BOOL, DOUBLE or
// STRING), as a block would make it. The points are disposed at shutdown
// before the controller, as the logic engine disposes its blocks.
#include <jansson.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/DorvController.h"
#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/Log.h"
#include "services/G2IO.h"
#include "services/G2IODevice.h"

namespace {

struct Host {
  StateMachineTask* task = nullptr;
  std::vector<std::unique_ptr<G2IO>> points;
};
Host g_Host;

// The type a stored value text names: "DOUBLE(21.5000)" is DOUBLE; 0 for none of the point types.
uint8_t StoredType(const std::filesystem::path& file) {
  json_error_t error{};
  json_t* document = json_load_file(file.c_str(), 0, &error);
  const char* text = json_string_value(json_object_get(document, "value"));
  const std::string value = text != nullptr ? text : "";
  json_decref(document);
  for (const auto& [name, type] : {std::pair{"BOOL(", ComValue_Type_BOOL}, std::pair{"DOUBLE(", ComValue_Type_DOUBLE},
                                   std::pair{"STRING(", ComValue_Type_STRING}}) {
    if (value.rfind(name, 0) == 0) return type;
  }
  return 0;
}

void Publish() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(G2IODevice_Folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 5 + 36 + 1 + 5 || name.rfind("UUID(", 0) != 0 || name.substr(41) != ").json") continue;
    ComValue id{};
    if (ComValue_Parse(name.substr(0, 42).c_str(), &id) < 0 || id.type != ComValue_Type_UUID) continue;
    const uint8_t type = StoredType(entry.path());
    if (type == 0) continue;
    auto point = std::make_unique<G2IO>();
    json_t* config = json_object();
    const int r = G2IO_Initialize(point.get(), &id, G2IO_Direction_Input, type, 4, config);
    json_decref(config);
    wrintf("G2IOHost: %s published: %i", name.c_str(), r);
    if (r == 0) g_Host.points.push_back(std::move(point));
  }
}

void Work(StateMachineTask* task, uint64_t) {
  if (g_G2IODevice == nullptr) return;
  Publish();
  task->removed = 1;
  g_Host.task = nullptr;
}

int Start() {
  const int r = DorvController_Init();
  g_Host.task = StateMachineWorker_CreateTask(&g_Host, Work, "G2IOHost", nullptr);
  return r;
}

void Dispose() {
  if (g_Host.task != nullptr) g_Host.task->removed = 1;
  g_Host.task = nullptr;
  for (auto& point : g_Host.points) G2IO_Dispose(point.get());
  g_Host.points.clear();
  DorvController_Dispose();
}

}  // namespace

int main(int argc, char** argv) {
  g_Daemon.controller_start = Start;
  g_Daemon.controller_dispose = Dispose;
  return DorvProcess_Main(argc, argv);
}
