#include "core/DorvController.h"

#include <span>

#include "core/foundation/Log.h"
#include "devices/VirtualManager.h"
#include "logic/LogicsDAPP.h"
#include "services/G2IODevice.h"

DorvController g_DorvController;

namespace {

// The built-in modules in registration order: the order of "list", of
// starting and of stopping at shutdown. The IO-point service ("G2IO") comes
// before "Hardware" and "Logics": the board link opens its endpoint on the
// IO-point service's device and the IO blocks register their points with it.
// Modules 2 to 7 take their rows here in this order: Updater, G2IO,
// Displays, Alarms, Hardware, Logics (a module that is not built yet has no row).
constexpr DorvController_Module k_Modules[] = {
    {.uuid = DorvController_Uuid,
     .name = DorvController_Name,
     .icon = DorvController_Icon,
     .logName = nullptr,  // registered by DorvController_Init
     .record = {},
     .operations = {.start = [](void*) { return DorvController_Start(); },
                    .work = [](void*, uint64_t now) { return DorvController_Work(now); },
                    .stop = [](void*) { return DorvController_Stop(); }}},
    {.uuid = G2IODevice_ModuleId,
     .name = G2IODAPP_Name,
     .icon = G2IODAPP_Icon,
     .logName = "G2IODAPP_Initialize",
     .record = DorvController_RecordOf<G2IODAPP, &g_G2IODAPP>(),
     .operations = {.start = G2IODAPP_Start, .stop = G2IODAPP_Stop}},
    {.uuid = LogicsDAPP_Uuid,
     .name = LogicsDAPP_Name,
     .icon = LogicsDAPP_Icon,
     .logName = "LogicsDAPP_Initialize",
     .record = DorvController_RecordOf<LogicsDAPP, &g_LogicsDAPP>(),
     .operations = {.start = LogicsDAPP_Start, .stop = LogicsDAPP_Stop}},
};

// Registers one row: 0; 1 already registered (left as it is); -1 no record;
// -2 not registered (the record is freed again).
int Register(const DorvController_Module& row) {
  if (Apps_Find(row.uuid) != nullptr) return 1;
  void* record = row.record.create();
  if (record == nullptr) return -1;
  App* app = nullptr;
  const int r = Apps_Register(row.uuid, row.name, row.icon, &app);
  if (r != 0) {
    wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", row.name, r);
    row.record.destroy(record);
    return -2;
  }
  *static_cast<App**>(record) = app;
  app->user = record;
  app->operations = row.operations;
  return 0;
}

}  // namespace

int DorvController_Init() {
  wrintf("DorvController_Init\r\n");
  const DorvController_Module& self = k_Modules[0];
  App* app = nullptr;
  const int r = Apps_Register(self.uuid, self.name, self.icon, &app);
  if (r != 0) {
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", r);
    return -1;
  }
  g_DorvController.app = app;
  app->user = &g_DorvController;
  app->operations = self.operations;
  app->keepEnabled = 1;
  return 0;
}

int DorvController_Start() {
  // The virtual-device registry exists before any module that registers devices in it.
  wrintf("VirtualManager_InitializeGlobal: %i\r\n", VirtualManager_InitializeGlobal());
  for (const DorvController_Module& row : std::span(k_Modules).subspan(1)) {
    wrintf("%s: %i\r\n", row.logName, Register(row));
  }
  // The Shelly push server starts here ("Shelly2Server_InitializeGlobal: %i\r\n").
  // The Fennik module registers here, after the Shelly server ("FennikDAPP_Initialize: %i\r\n").
  return 0;
}

int DorvController_Work(uint64_t) { return 0; }

int DorvController_Stop() {
  // 1. The Shelly push server is disposed here, with its connections, devices and task.
  // 2. The logic engine ("LogicsDAPP_Stop();\r"), and its module record freed.
  LogicsDAPP_Dispose();
  // 3. The IO-point service; its own stop then finds no record.
  if (g_G2IODAPP != nullptr) {
    G2IODAPP_Stop(g_G2IODAPP);
    DorvController_RecordOf<G2IODAPP, &g_G2IODAPP>().destroy(g_G2IODAPP);
  }
  // 4. The virtual-device registry: its models, its session and its task; devices
  //    still held (by modules that stop later) stay alive until they release them.
  VirtualManager_DisposeGlobal();
  return 0;
}

void DorvController_Dispose() { wrintf("DorvController_Dispose\r\n"); }
