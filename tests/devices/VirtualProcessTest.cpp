// The virtual device registry of the built controller, end to end: the real
// program in a network namespace of its own (an "eth0" of 02:00:00:00:00:01,
// the loopback port 8080 free) against the Python cloud peer, which speaks
// the wire formats. virtual_check.py drives both and reports one "ok" line per
// step.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

TEST(VirtualProcess, TheSessionVirtualOverTheCloudLink) {
  TempDir dir;
  std::string out;
  const int status = RunControllerCheck(DORV_TEST_DATA "/virtual_check.py", dir.path(), &out);
  if (status == -3) FAIL() << "the controller is not built";
  if (status == -2) GTEST_SKIP() << "network namespaces cannot be made here";
  for (const char* step : {
           "ok the controller connects to the cloud peer",
           "ok list answers no devices",
           "ok the controller's start made the registry",
           "ok virtual/config.json holds version 1",
           "ok the device lists the session Virtual with its service id",
           "ok create without model answers -1",
           "ok create of an unknown model answers -2",
           "ok get of an unknown model answers -2",
           "ok connect from a point of no device answers nothing",
           "ok connect of a text that is no wire answers nothing",
           "ok an unknown method answers nothing",
           "ok the unknown source device is logged",
           "ok no request made a file in virtual",
           "ok the controller quits with status 0",
           "ok the session Virtual is closed with the controller, before the networks",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(status, 0) << out;
}
