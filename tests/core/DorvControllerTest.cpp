// The controller module: registered first, started by the first visit of
// "Apps", never disabled remotely, started once however often it is enabled;
// and the core building and releasing the registry around it.
#include "core/DorvController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "AppsFixture.h"
#include "core/DorvCore.h"
#include "core/DorvProcess.h"
#include "core/foundation/File.h"
#include "logic/LogicsDAPP.h"
#include "services/G2IODevice.h"

namespace {

// A std::string, so that the bodies and log lines below can be built with +.
const std::string k_Id = DorvController_Uuid;
constexpr size_t k_Modules = 3;  // the controller and the built-in modules of its table: G2IO, Logics

struct ControllerTest : AppsFixture {
  void TearDown() override {
    AppsFixture::TearDown();
    // Only after the base TearDown: App::user points at this global, and the stop of the
    // controller still needs its content. Left as it was, the app pointer would dangle into the
    // next test.
    g_DorvController = DorvController{};  // its App went with the registry
  }
  // Returns the result of the registration and keeps its output in log, replacing what an earlier
  // step left there.
  int Init() {
    CaptureStdout q;
    const int r = DorvController_Init();
    log = q.Take();
    return r;
  }
  std::string IdBody() const { return "{\"id\": \"" + k_Id + "\"}"; }
};

TEST_F(ControllerTest, InitRegistersTheControllerAsTheFirstModule) {
  ASSERT_EQ(Init(), 0);
  EXPECT_NE(log.find("DorvController_Init\r\n"), std::string::npos) << log;
  ASSERT_NE(g_DorvController.app, nullptr);
  EXPECT_EQ(g_DorvController.app->user, &g_DorvController);
  EXPECT_EQ(ConfigText(k_Id.c_str()), FileOf(true));
  // Only the controller is listed at this point, because the built-in modules are registered by
  // its start and not by its registration.
  Answer list = Services("list");
  EXPECT_EQ(list.dataText(),
            "[{\"enabled\":true,\"icon\":\"5881095\",\"id\":\"" + k_Id + "\",\"name\":\"DorvController\"}]");
  EXPECT_EQ(g_DorvController.app->started, 0);
  Visit();
  EXPECT_EQ(g_DorvController.app->started, 1) << log;
  EXPECT_EQ(ConfigText(k_Id.c_str()), FileOf(true)) << "the controller has no settings of its own";
  // Its start registered the built-in modules of the table, each logged.
  EXPECT_NE(log.find("G2IODAPP_Initialize: 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("LogicsDAPP_Initialize: 0\r\n"), std::string::npos) << log;
  // One visit was enough: the start of the controller appended the others to the list while the
  // task was walking it.
  ASSERT_EQ(g_Apps->apps.count, k_Modules);
  EXPECT_STREQ(static_cast<App*>(g_Apps->apps.tail->data)->name, "Logics");
  // A second registration of the controller is refused.
  EXPECT_EQ(Init(), -1);
  EXPECT_NE(log.find("Apps_Register: Failed to initialize App. Errorocode: -3\r\n"), std::string::npos) << log;
  EXPECT_EQ(g_Apps->apps.count, k_Modules);
}

TEST_F(ControllerTest, ARemoteDisableIsRefusedAndChangesNothing) {
  ASSERT_EQ(Init(), 0);
  Visit();
  Answer r = Services("disable", IdBody());
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.code, Apps_Result_Refused);
  EXPECT_NE(log.find("App_Disable(" + k_Id + "): DorvController runs the parts the other modules share"),
            std::string::npos)
      << log;
  EXPECT_EQ(ConfigText(k_Id.c_str()), FileOf(true));
  // Three visits one second apart leave room for a delayed or repeated stop, which would clear the
  // started flag.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1000);
    Visit();
  }
  EXPECT_EQ(g_DorvController.app->started, 1);
  EXPECT_EQ(g_DorvController.app->enabled, 1);
  Answer on = Services("enable", IdBody());
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.dataText(), "{\"enabled\":true,\"id\":\"" + k_Id + "\"}");
}

TEST_F(ControllerTest, AControllerDisabledInItsFileStartsOnceWhenEnabled) {
  Folder_Create("apps");
  mkdir(("apps/" + k_Id).c_str(), 0777);
  // Written before Init, because the flag is read at registration. The controller then stays idle
  // until it is enabled remotely.
  ASSERT_TRUE(WriteFileText(ConfigPath(k_Id.c_str()), FileOf(false)));
  ASSERT_EQ(Init(), 0);
  Visit();
  EXPECT_EQ(g_DorvController.app->started, 0);
  EXPECT_EQ(Services("enable", IdBody()).code, 0);
  EXPECT_EQ(ConfigText(k_Id.c_str()), FileOf(true));
  Visit();
  EXPECT_EQ(g_DorvController.app->started, 1);
  // A start that runs again registers nothing a second time.
  ASSERT_EQ(g_Apps->apps.count, k_Modules);
  CaptureStdout q;
  // Called directly, past the started flag that normally prevents a second run. The modules
  // already present report 1, the count stays the same, and the start still succeeds with 0.
  EXPECT_EQ(DorvController_Start(), 0);
  const std::string again = q.Take();
  EXPECT_NE(again.find("LogicsDAPP_Initialize: 1\r\n"), std::string::npos) << again;
  EXPECT_EQ(g_Apps->apps.count, k_Modules);
}

TEST_F(ControllerTest, AtShutdownTheControllerIsStoppedFirst) {
  ASSERT_EQ(Init(), 0);
  App* other = nullptr;
  CaptureStdout q;
  ASSERT_EQ(Apps_Register("aaaaaaaa-0000-4000-8000-00000000000a", "Other", "i", &other), 0);
  q.Take();
  Visit();
  CaptureStdout q2;
  // Called while the registry still exists; its log line has to come before the one in which the
  // registry disposes the controller's App.
  DorvController_Dispose();
  Apps_DisposeGlobal();
  const std::string out = q2.Take();
  const size_t disposed = out.find("DorvController_Dispose\r\n");
  const size_t controller = out.find("App_Dispose(" + k_Id + "): DorvController\r\n");
  const size_t later = out.find("App_Dispose(aaaaaaaa-0000-4000-8000-00000000000a): Other\r\n");
  ASSERT_NE(disposed, std::string::npos) << out;
  ASSERT_NE(controller, std::string::npos) << out;
  ASSERT_NE(later, std::string::npos) << out;
  EXPECT_LT(disposed, controller);
  // find gives the position of the first match, so smaller numbers mean earlier lines. Modules go
  // in the order of registration, which puts the controller ahead of "Other".
  EXPECT_LT(controller, later);
  // The controller's stop disposed the logic engine and the IO-point service
  // with their records, so their own stops find none: those two failures are
  // logged, no other.
  const std::string logicsFailed = std::string("App_Work(") + LogicsDAPP_Uuid + "): Failed to stop > Errorcode = -1";
  const std::string g2ioFailed =
      std::string("App_Work(") + G2IODevice_ModuleId + "): Failed to stop > Errorcode = -1\r\n";
  EXPECT_EQ(CountText(out, "Failed to stop"), 2u) << out;
  EXPECT_EQ(CountText(out, logicsFailed), 1u) << out;
  EXPECT_EQ(CountText(out, g2ioFailed), 1u) << out;
  // The first call comes from the controller's stop, the second when the IO-point module is
  // disposed in its own turn and finds its record gone.
  EXPECT_EQ(CountText(out, "G2IODAPP_Stop();\r"), 2u);
  const size_t engineStopped = out.find("LogicsDAPP_Stop();\r");
  EXPECT_GT(engineStopped, controller) << "the engine goes with the controller's stop";
  // The first engine stop lies before the disposal of its own App, so it was the controller that
  // caused it.
  EXPECT_LT(engineStopped, out.find(std::string("App_Dispose(") + LogicsDAPP_Uuid));
  EXPECT_LT(engineStopped, out.find("G2IODAPP_Stop();\r")) << "the engine's points go before their service";
  EXPECT_EQ(g_LogicsDAPP, nullptr);
  EXPECT_EQ(device->sessions.count, 0);
}

// A module record as the table's rows make them.
struct SampleRecord {
  App* app;
  int value;
};
SampleRecord* g_Sample = nullptr;

TEST(ControllerRecords, ARowMakesItsRecordAndFreesItAgain) {
  // The record is built at compile time from the type and the address of the global pointer, so
  // create and destroy take care of that pointer themselves.
  constexpr DorvController_Record record = DorvController_RecordOf<SampleRecord, &g_Sample>();
  void* made = record.create();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, g_Sample);
  // The new record starts zeroed; the app pointer is null until a registration fills it.
  EXPECT_EQ(g_Sample->app, nullptr);
  EXPECT_EQ(g_Sample->value, 0);
  record.destroy(made);
  // The global is cleared along with the record, so code that tests it for null sees that the
  // module is gone.
  EXPECT_EQ(g_Sample, nullptr);
}

// --- in the core ------------------------------------------------------------------------

void NoSleep(uint32_t) {}

TEST(ControllerInTheCore, TheCoreBuildsTheRegistryAndReleasesItWithEveryModule) {
  constexpr uint8_t k_Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  VirtualClock clock;
  TempDir dir(true);
  // Applies to the whole process, not just this test, and is therefore taken back at the end.
  StateMachineWorker_SetSleep(&NoSleep);
  // Roads to addresses where nothing listens: the test is about the registry.
  ASSERT_EQ(Args_AddWord("cloud_host=127.0.0.254"), 0);
  ASSERT_EQ(Args_AddWord("relay_host=127.0.0.254"), 0);
  CaptureStdout q;
  DorvCore_Init(k_Mac);
  // Follows DorvCore_Init, since the controller registers itself in the registry that the core
  // builds.
  const int init = DorvController_Init();
  // Ends as soon as the controller has started and gives up after 50 rounds, so a failure shows in
  // the checks below and not as a hang. The null test comes first, because app stays null if the
  // registration failed.
  for (int i = 0; i < 50 && (g_DorvController.app == nullptr || !g_DorvController.app->started); ++i) DorvCore_Work();
  const std::string started = q.Take();
  EXPECT_EQ(init, 0);
  ASSERT_NE(g_Apps, nullptr);
  EXPECT_EQ(std::string(g_Apps->task->name.text), "Apps");
  EXPECT_NE(started.find("Folder_Create(apps): 0\r\n"), std::string::npos) << started;
  ASSERT_NE(g_DorvController.app, nullptr);
  EXPECT_EQ(g_DorvController.app->started, 1) << started;
  ASSERT_NE(g_DorvController.app->session, nullptr) << "opened on g_CloudNetwork";
  EXPECT_EQ(g_DorvController.app->session->network, g_CloudNetwork);
  ASSERT_NE(g_Apps->services, nullptr);
  EXPECT_EQ(g_Apps->services->network, g_CloudNetwork);
  EXPECT_EQ(ReadFileText(dir / ("apps/" + k_Id + "/config.json")),
            "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");

  CaptureStdout q2;
  // The controller goes first, as in a normal shutdown; the core then releases the registry with
  // the modules in it.
  DorvController_Dispose();
  DorvCore_Dispose();
  const std::string ended = q2.Take();
  EXPECT_NE(ended.find("App_Dispose(" + k_Id + "): DorvController\r\n"), std::string::npos) << ended;
  EXPECT_EQ(g_Apps, nullptr);
  // This test has no fixture to clean up after it, so the global with its now invalid app pointer,
  // the added arguments and the sleep function are reset by hand.
  g_DorvController = DorvController{};
  Args_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}

}  // namespace
