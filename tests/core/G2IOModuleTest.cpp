// The IO-point service as the module "G2IO": registered by the controller's
// start right after it, started in the same visit of "Apps" on the device of
// g_CloudNetwork, reachable there, stopped by a remote "disable" (its points
// stay with their blocks, unpublished) and started again by "enable", and
// torn down by the controller's stop at shutdown.
#include <gtest/gtest.h>

#include <string>

#include "AppsFixture.h"
#include "core/DorvController.h"
#include "core/DorvCore.h"
#include "services/G2IO.h"
#include "services/G2IODevice.h"

namespace {

const std::string k_Module = G2IODevice_ModuleId;

// The controller is initialised on a two-field configuration that the fixture owns.
// g_DorvCore.config only borrows the pointer, so TearDown clears it before the member is released
// with the fixture.
struct G2IOModule : AppsFixture {
  JanssonPtr config;
  void SetUp() override {
    AppsFixture::SetUp();
    config.reset(json_pack("{s:s, s:s}", "name", "Plant", "rights", G2IODevice_DefaultRights));
    g_DorvCore.config = config.get();
    CaptureStdout q;
    ASSERT_EQ(DorvController_Init(), 0);
    q.Take();
  }
  // The order counts: the controller goes first, then the module registry, and both records are
  // blank before the base fixture's teardown, so the next test starts from a value-initialised
  // g_DorvController.
  void TearDown() override {
    CaptureStdout q;
    DorvController_Dispose();
    Apps_DisposeGlobal();
    q.Take();
    g_DorvController = DorvController{};
    g_DorvCore.config = nullptr;
    AppsFixture::TearDown();
  }
  // Walks the device's session list and counts the entries whose function equals the given text;
  // ComValue_Compare returns 0 for equal values. Each match must also carry the service's id. That
  // check does not end the walk, so the count stays complete after a mismatch.
  int Sessions(const char* function) {
    int n = 0;
    const ComValue f = StringValue(function);
    for (LinkedList_Node* node = device->sessions.head; node != nullptr; node = node->next) {
      auto* s = static_cast<wComSession*>(node->data);
      if (ComValue_Compare(&s->function, &f) == 0) {
        EXPECT_STREQ(s->sessionId.text, G2IODevice_ServiceId);
        n++;
      }
    }
    return n;
  }
  // "Discover" of the IO-point service on its channel 1.
  Answer Discover() {
    // The body is an empty JSON object followed by its terminating zero.
    Bytes text = {'{', '}', 0};
    DeviceFixture::Incoming in(ComMessage_Type_Request, peer, self, text);
    in.m.network = network;
    in.m.function = StringValue(G2IODevice_Function);
    in.m.channel = UI8Value(G2IODevice_ServiceChannel);
    in.m.content = ComMessage_Content_JSON;
    ComMessage_SetMethodString(&in.m, "Discover");
    Answer a;
    a.taken = Receive(&in.m);
    std::vector<Bytes> replies = Answers(ComMessage_Type_Response);
    // Exactly one response counts as an answer. With none, or with two, answered stays at its
    // initial value, so a doubled reply also fails the tests that expect an answer.
    if (replies.size() != 1) return a;
    a.answered = true;
    JanssonPtr reply(json_loads(reinterpret_cast<const char*>(replies[0].data()), 0, nullptr));
    a.code = static_cast<int>(json_integer_value(json_object_get(reply.get(), "code")));
    // json_object_get lends its result, so the extra reference keeps data alive after reply
    // releases the whole document at the end of this function.
    if (json_t* data = json_object_get(reply.get(), "data")) a.data.reset(json_incref(data));
    return a;
  }
};

TEST_F(G2IOModule, TheControllersStartRegistersAndStartsItOnTheCloudNetwork) {
  Visit();
  EXPECT_NE(log.find("G2IODAPP_Initialize: 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("G2IODAPP_Start();\r"), std::string::npos);
  App* app = Apps_Find(k_Module.c_str());
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(app->name, "G2IO");
  EXPECT_STREQ(app->icon, "00000003");
  EXPECT_EQ(app->started, 1);
  // Right after the controller in the registry.
  ASSERT_GE(g_Apps->apps.count, 2);
  EXPECT_EQ(g_Apps->apps.head->next->data, app);
  ASSERT_NE(g_G2IODevice, nullptr);
  EXPECT_EQ(g_G2IODevice->device, g_CloudNetwork->device);
  // Two sessions on the device share this function, which is why Discover also has to set the
  // channel.
  EXPECT_EQ(Sessions(G2IODevice_Function), 2);
  Answer d = Discover();
  ASSERT_TRUE(d.answered) << log;
  EXPECT_EQ(d.dataText(), R"J({"name":"Plant","version":1})J");
}

TEST_F(G2IOModule, ADisableStopsItAndAnEnableStartsItAgain) {
  Visit();
  ASSERT_NE(g_G2IODevice, nullptr);
  // The point is made while the service is running, so that the later stop has something to
  // unpublish.
  G2IO point{};
  const ComValue id = UuidValue("6da10000-0000-4000-8000-000000000001");
  JanssonPtr conf(json_object());
  CaptureStdout q;
  ASSERT_EQ(G2IO_Initialize(&point, &id, G2IO_Direction_Input, ComValue_Type_BOOL, 4, conf.get()), 0);
  q.Take();
  Answer off = Services("disable", "{\"id\": \"" + k_Module + "\"}");
  EXPECT_EQ(off.code, 0);
  // The reply to "disable" comes before the stop is checked: the effects are looked for after the
  // clock has moved on and "Apps" has been visited once more. The "enable" below follows the same
  // pattern.
  clock.Advance(10);
  Visit();
  EXPECT_NE(log.find("G2IODAPP_Stop();\r"), std::string::npos);
  EXPECT_EQ(g_G2IODevice, nullptr);
  EXPECT_EQ(Sessions(G2IODevice_Function), 0);
  EXPECT_FALSE(Discover().answered);
  // The block's point is unpublished but intact.
  EXPECT_EQ(point.registered, 0);
  EXPECT_NE(point.settings, nullptr);

  EXPECT_EQ(Services("enable", "{\"id\": \"" + k_Module + "\"}").code, 0);
  clock.Advance(10);
  Visit();
  ASSERT_NE(g_G2IODevice, nullptr);
  EXPECT_TRUE(Discover().answered);
  CaptureStdout q2;
  G2IO_Dispose(&point);  // after the service it was in has gone: harmless
  q2.Take();
}

TEST_F(G2IOModule, WithoutTheCloudNetworkTheStartFailsAndIsTriedAgain) {
  // The network is withheld for a single visit and put back before the checks, so that the retry
  // and TearDown find the global as it was.
  CloudClientNetwork* network = g_CloudNetwork;
  g_CloudNetwork = nullptr;
  Visit();
  g_CloudNetwork = network;
  // One failure passes through three layers, each with its own code: -4 from the device's
  // initialisation, 254 from the global one around it, and -2 in the line App_Work prints for the
  // module.
  EXPECT_NE(log.find("G2IODevice_Initialize: -4\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("G2IODevice_InitializeGlobal: 254\r\n"), std::string::npos);
  EXPECT_NE(log.find("App_Work(" + k_Module + "): Failed to start > Errorcode = -2\r\n"), std::string::npos);
  EXPECT_EQ(g_G2IODevice, nullptr);
  // The clock moves by the full retry delay, after which a plain visit has to start the module
  // without a new request.
  clock.Advance(App_RetryMS);
  Visit();
  EXPECT_NE(g_G2IODevice, nullptr);
}

TEST_F(G2IOModule, TheControllersStopTearsItDownAndItsOwnStopFindsNoRecord) {
  Visit();
  ASSERT_NE(g_G2IODevice, nullptr);
  CaptureStdout q;
  EXPECT_EQ(DorvController_Stop(), 0);
  // Both operations run after the controller's stop, which leaves g_G2IODAPP null, and must report
  // -1 instead of touching a record.
  EXPECT_EQ(G2IODAPP_Stop(nullptr), -1);
  EXPECT_EQ(G2IODAPP_Start(nullptr), -1);
  q.Take();
  EXPECT_EQ(g_G2IODevice, nullptr);
  EXPECT_EQ(g_G2IODAPP, nullptr);
  EXPECT_EQ(Sessions(G2IODevice_Function), 0);
}

}  // namespace
