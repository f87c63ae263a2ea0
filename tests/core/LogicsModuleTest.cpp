// The logic engine as the built-in module "Logics": registered by the
// controller's start, started by the same visit of "Apps" with the engine's
// session on g_CloudNetwork, answering there, stopped with the controller;
// its start and stop operations on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AppsFixture.h"
#include "core/DorvController.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsDAPP.h"

namespace {

namespace fs = std::filesystem;

// Serves both as the name of the application file and as the uuid inside it, so the two agree.
constexpr char k_App[] = "5a5a5a5a-0000-4000-8000-0000000000a1";

// There is no SetUp here: each test decides whether the controller registers the module, the
// record is made by hand, or none exists. TearDown disposes of the module in all three cases,
// while the base fixture's parts are still there.
struct LogicsModule : AppsFixture {
  void TearDown() override {
    CaptureStdout q;
    LogicsDAPP_Dispose();
    q.Take();
    AppsFixture::TearDown();
    g_DorvController = DorvController{};
  }
  // A request on the engine's session (STRING(WLOG), STRING(HNDL)) from the peer.
  Answer Editing(const char* method, const std::string& body) {
    // The body is copied so that a terminating zero can follow it; the message then refers to
    // bytes that live until the function returns.
    Bytes text(body.begin(), body.end());
    text.push_back(0);
    DeviceFixture::Incoming in(ComMessage_Type_Request, peer, self, text);
    in.m.network = network;
    in.m.function = StringValue(Logics_SessionFunction);
    in.m.channel = StringValue(Logics_SessionChannel);
    in.m.content = ComMessage_Content_JSON;
    ComMessage_SetMethodString(&in.m, method);
    Answer a;
    a.taken = Receive(&in.m);
    std::vector<Bytes> replies = Answers(ComMessage_Type_Response);
    // No response leaves answered unset, which is how the test below recognises a stopped engine.
    // With several responses the first is the one read.
    if (replies.empty()) return a;
    a.answered = true;
    JanssonPtr reply(json_loads(reinterpret_cast<const char*>(replies[0].data()), 0, nullptr));
    a.code = static_cast<int>(json_integer_value(json_object_get(reply.get(), "code")));
    // The added reference lets data outlive the reply document it was found in.
    if (json_t* data = json_object_get(reply.get(), "data")) a.data.reset(json_incref(data));
    return a;
  }
};

TEST_F(LogicsModule, ControllerRegistersAndStartsItOnTheCloudNetwork) {
  // The application has to be on disk before the visit that starts the engine, because the test
  // expects it to be loaded during that start.
  fs::create_directories("Logics/apps");
  ASSERT_TRUE(WriteFileText(std::string("Logics/apps/") + k_App + ".wlogic",
                            std::string(R"({"version": 4, "hash": {"s": false}, "file": {"uuid": ")") + k_App +
                                R"(", "name": "Plant", "description": "One", "block": []}})"));
  CaptureStdout q;
  ASSERT_EQ(DorvController_Init(), 0);
  q.Take();
  Visit();
  EXPECT_NE(log.find("LogicsDAPP_Initialize: 0\r\n"), std::string::npos) << log;
  ASSERT_NE(g_LogicsDAPP, nullptr);
  App* app = Apps_Find(LogicsDAPP_Uuid);
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(app->name, "Logics");
  EXPECT_STREQ(app->icon, "3132438");
  EXPECT_EQ(g_LogicsDAPP->app, app);
  EXPECT_EQ(app->started, 1) << log;
  ASSERT_NE(g_LogicsDAPP->engine, nullptr);
  EXPECT_NE(log.find("LogicsDAPP_Start();\r"), std::string::npos);
  EXPECT_NE(log.find(std::string("wLogicApp \"Logics/apps/") + k_App + ".wlogic\" loaded from disk"),
            std::string::npos);
  // The session is checked for its device as well as its id: an engine opened on another device
  // would still have a session, but requests arriving on g_CloudNetwork would not reach it.
  wComSession* session = g_LogicsDAPP->engine->session;
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->device, device) << "opened on g_CloudNetwork's device";
  EXPECT_STREQ(session->sessionId.text, Logics_ServiceId);

  Answer overview = Editing("GetOverviewData", "{}");
  ASSERT_TRUE(overview.answered) << log;
  EXPECT_EQ(overview.code, 0);
  // The single entry is the application written above, so the answer reflects the files loaded at
  // start and not just a working session.
  EXPECT_EQ(json_array_size(json_object_get(overview.data.get(), "apps")), 1u) << overview.dataText();

  // A remote disable stops the module: the engine and its session go.
  Answer off = Services("disable", std::string("{\"id\": \"") + LogicsDAPP_Uuid + "\"}");
  EXPECT_EQ(off.code, 0);
  // The visit after the request performs the stop. The engine goes, but the module's record and
  // its registry entry stay, which is why app and g_LogicsDAPP can still be read here and the
  // later "enable" has something to start.
  Visit();
  EXPECT_EQ(app->started, 0) << log;
  EXPECT_EQ(g_LogicsDAPP->engine, nullptr);
  EXPECT_FALSE(Editing("GetOverviewData", "{}").answered);
  Answer on = Services("enable", std::string("{\"id\": \"") + LogicsDAPP_Uuid + "\"}");
  EXPECT_EQ(on.code, 0);
  Visit();
  EXPECT_EQ(app->started, 1) << log;
  EXPECT_TRUE(Editing("GetOverviewData", "{}").answered);
}

TEST_F(LogicsModule, StartAndStopNeedTheRecord) {
  CaptureStdout q;
  // The controller has not been initialised, so no record exists. Both operations print their own
  // name first and then return -1, and the missing "Logics" folder shows that start gave up before
  // building anything.
  EXPECT_EQ(LogicsDAPP_Start(nullptr), -1);
  EXPECT_EQ(LogicsDAPP_Stop(nullptr), -1);
  const std::string out = q.Take();
  EXPECT_NE(out.find("LogicsDAPP_Start();\r"), std::string::npos);
  EXPECT_NE(out.find("LogicsDAPP_Stop();\r"), std::string::npos);
  EXPECT_FALSE(fs::exists("Logics")) << "nothing is built without the record";
}

TEST_F(LogicsModule, StartBuildsOneEngineAndAFailedStartReportsIt) {
  // A zeroed record, without an app or the controller, is enough for start and stop, so the two
  // can be tested apart from the registry.
  g_LogicsDAPP = new LogicsDAPP{};
  CaptureStdout q;
  ASSERT_EQ(LogicsDAPP_Start(nullptr), 0);
  Logics* engine = g_LogicsDAPP->engine;
  ASSERT_NE(engine, nullptr);
  // Starting twice returns 0 both times and leaves the same engine pointer in place. A second
  // engine here would replace the first without disposing of it.
  EXPECT_EQ(LogicsDAPP_Start(nullptr), 0);
  EXPECT_EQ(g_LogicsDAPP->engine, engine) << "a second start keeps the running engine";
  EXPECT_EQ(LogicsDAPP_Stop(nullptr), 0);
  EXPECT_EQ(g_LogicsDAPP->engine, nullptr);
  // A plain file now occupies the name the engine needs for its folder, so initialisation fails.
  // The printed code is the engine's -2, while the start operation itself returns -1 and leaves
  // the engine pointer null.
  fs::remove_all("Logics");
  ASSERT_TRUE(WriteFileText("Logics", "not a folder"));
  EXPECT_EQ(LogicsDAPP_Start(nullptr), -1);
  const std::string out = q.Take();
  EXPECT_NE(out.find("Failed to initialize Logics! Errorcode: -2\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_LogicsDAPP->engine, nullptr);
}

}  // namespace
