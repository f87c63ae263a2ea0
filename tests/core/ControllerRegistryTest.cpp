// The controller module and the virtual device registry: its start makes the
// registry on the configured cloud network's device before any module (0,
// then 1 on a second start, -1 without a cloud network), remote users reach
// its session "Virtual" through the device's dispatch, and its stop disposes
// it.
#include <gtest/gtest.h>

#include <string>

#include "AppsFixture.h"
#include "core/DorvController.h"
#include "devices/VirtualManager.h"

namespace {

struct ControllerRegistry : AppsFixture {
  void TearDown() override {
    AppsFixture::TearDown();
    g_DorvController = DorvController{};  // its App went with the registry
    VirtualManager_DisposeGlobal();       // when a test left one behind
  }
  std::string Start() {
    CaptureStdout q;
    DorvController_Start();
    return q.Take();
  }
};

TEST_F(ControllerRegistry, TheStartMakesTheRegistryOnTheCloudNetworkOnce) {
  {
    CaptureStdout q;
    ASSERT_EQ(DorvController_Init(), 0);
  }
  Visit();  // starts the controller
  EXPECT_NE(log.find("VirtualManager_InitializeGlobal: 0\r\n"), std::string::npos) << log;
  ASSERT_NE(g_VirtualManager, nullptr);
  ASSERT_NE(g_VirtualManager->session, nullptr);
  EXPECT_EQ(g_VirtualManager->session->device, g_CloudNetwork->device);
  EXPECT_EQ(ReadFileText("virtual/config.json"), "{\n \"version\": 1\n}");

  VirtualManager* first = g_VirtualManager;
  EXPECT_NE(Start().find("VirtualManager_InitializeGlobal: 1\r\n"), std::string::npos);
  EXPECT_EQ(g_VirtualManager, first);

  const Answer list = Request(StringValue(VirtualManager_Function), "list", "{}");
  EXPECT_TRUE(list.answered) << log;
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.dataText(), "[]");

  // The controller's stop (the first at shutdown) disposes the registry with its session.
  const int sessions = g_CloudNetwork->device->sessions.count;
  CaptureStdout q;
  Apps_DisposeGlobal();
  const std::string out = q.Take();
  EXPECT_EQ(g_VirtualManager, nullptr);
  EXPECT_NE(out.find("wComDevice_DestroySession("), std::string::npos) << out;
  EXPECT_LE(g_CloudNetwork->device->sessions.count, sessions - 1);
  ASSERT_EQ(Apps_InitializeGlobal(), 0) << "for TearDown";
}

TEST_F(ControllerRegistry, WithoutACloudNetworkThereIsNoRegistry) {
  CloudClientNetwork* network = g_CloudNetwork;
  g_CloudNetwork = nullptr;
  const std::string out = Start();
  g_CloudNetwork = network;
  EXPECT_NE(out.find("VirtualManager_InitializeGlobal: -1\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_VirtualManager, nullptr);
}

}  // namespace
