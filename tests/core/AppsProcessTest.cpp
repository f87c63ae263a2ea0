// The application modules of the built controller, end to end: the real
// program in a network namespace of its own (an "eth0" of 02:00:00:00:00:01,
// the loopback port 8080 free) against the Python cloud peer, which speaks
// the wire formats. apps_check.py drives both and reports one "ok" line per
// step: "Services" "Discover", "list", "enable", "disable" (refused for the
// controller module), the controller module's "read_config" and
// "write_config", and the files on disk after each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const std::string kBinary = DORV_BINARY_DIR "/DorvController";
const std::string kNetns = DORV_TEST_DATA "/netns-run.sh";
const std::string kCheck = DORV_TEST_DATA "/apps_check.py";

bool NamespacesPossible() {
  static const int status = RunCommand("/bin/sh " + kNetns + " probe >/dev/null 2>&1");
  return status == 0;
}

}  // namespace

TEST(AppsProcess, ServicesAndModuleSettingsOverTheCloudLink) {
  if (access(kBinary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << kBinary;
  if (!NamespacesPossible()) GTEST_SKIP() << "network namespaces cannot be made here";
  TempDir dir;
  std::string out;
  const int status = RunCommand("/bin/sh " + kNetns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + kCheck + " " +
                                    kBinary + " " + dir.path() + " 2>&1",
                                &out);
  // Each row is a step of the check; a missing one names what broke.
  for (const char* step : {
           "ok enabled: the controller connects to the cloud peer",
           "ok Services Discover answers {}",
           "ok the device lists the Services session and the controller module's",
           "ok list shows the controller module, enabled",
           "ok disable of the controller module is refused with -4",
           "ok the refusal is logged",
           "ok the refused disable leaves the module's file",
           "ok after the refusal it is still enabled",
           "ok enable without id answers -1",
           "ok enable with a number as id answers -1",
           "ok enable of no module answers -2",
           "ok enable of the enabled controller answers its id and true",
           "ok an enable that changes nothing writes nothing",
           "ok read_config answers the settings of the module's file",
           "ok write_config to the controller, which keeps no settings, answers -4",
           "ok write_config without config answers -3",
           "ok write_config with a list as config answers -3",
           "ok refused writes leave the module's file",
           "ok the settings are unchanged",
           "ok enabled: the controller quits with status 0",
           "ok shutdown in order: the controller, its module, the key-server client, the networks",
           "ok the module's session and Services are closed with the registry",
           "ok disabled: the controller connects to the cloud peer",
           "ok list shows the controller disabled by its file",
           "ok enable answers its id and true",
           "ok enable writes the module's file",
           "ok the enable is printed",
           "ok list shows it enabled",
           "ok disabled: the controller quits with status 0",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(status, 0) << out;
}
