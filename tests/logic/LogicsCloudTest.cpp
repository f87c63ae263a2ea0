// Remote editing end to end: the built controller in a network namespace of
// its own (an "eth0" of 02:00:00:00:00:01, the loopback port 8080 free)
// against the Python cloud peer over the real cloud link. logics_cloud_check.py
// drives both through the edit cycle and a restart, and reports one "ok" line
// per step; it takes real seconds. io_points_check.py does the same for the
// sample application's published IO points: listed, read and written by the
// peer through the IO-point service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const std::string k_Binary = DORV_BINARY_DIR "/DorvController";
const std::string k_Netns = DORV_SOURCE_DIR "/tests/core/netns-run.sh";
const std::string k_Check = DORV_TEST_DATA "/logics_cloud_check.py";
const std::string k_PointsCheck = DORV_TEST_DATA "/io_points_check.py";

bool NamespacesPossible() {
  static const int status = RunCommand("/bin/sh " + k_Netns + " probe >/dev/null 2>&1");
  return status == 0;
}

// Runs a check script against the built controller in its namespace: its exit status, its output in *out.
int RunCheck(const std::string& script, std::string* out) {
  TempDir dir;
  return RunCommand("/bin/sh " + k_Netns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + script + " " + k_Binary + " " +
                        dir.path() + " 2>&1",
                    out);
}

}  // namespace

TEST(LogicsCloud, TheEditCycleOverTheCloudLinkAndARestart) {
  if (access(k_Binary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << k_Binary;
  if (!NamespacesPossible()) GTEST_SKIP() << "network namespaces cannot be made here";
  std::string out;
  const int status = RunCheck(k_Check, &out);
  // Each row is a step of the check; a missing one names what broke.
  for (const char* step : {
           "ok Logics/settings.json is {version: 4}",
           "ok Discover names the controller",
           "ok a uuid with a path is refused",
           "ok nothing written for it",
           "ok SetFileData creates the application",
           "ok Logics/apps/<uuid>.wlogic is committed (hash.s false)",
           "ok the new application runs: its memory keeps 3",
           "ok GetFileData gives the live document (in segments)",
           "ok SetFileData stages the second version",
           "ok GetFileData gives the staged document",
           "ok the previous version is kept as .commit",
           "ok the committed document runs: its memory keeps 5",
           "ok RPD before any settings",
           "ok <document>.settings holds them",
           "ok the application runs on its new settings: its memory keeps 9",
           "ok RPD gives them back",
           "ok its document is kept as .delete",
           "ok GetOverviewData lists the one application",
           "ok the controller quits with status 0",
           "ok after a restart it loads from disk",
           "ok the deleted application is not loaded",
           "ok and runs on its settings: its memory keeps 9 again",
           "ok the restarted controller quits with status 0",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(out.find("FAIL "), std::string::npos) << out;
  EXPECT_EQ(status, 0) << out;
}

TEST(LogicsCloud, TheSamplesPointsListedReadAndWrittenByThePeer) {
  if (access(k_Binary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << k_Binary;
  if (!NamespacesPossible()) GTEST_SKIP() << "network namespaces cannot be made here";
  std::string out;
  const int status = RunCheck(k_PointsCheck, &out);
  for (const char* step : {
           "ok the IO-point service and the engine started",
           "ok GetList lists the sample's three points by path",
           "ok only the setpoint is writable",
           "ok the published seconds follow the application",
           "ok an unsigned write is not answered",
           "ok a signed write is taken",
           "ok the comparison follows the written setpoint",
           "ok an output point refuses writes",
           "ok the comparison is over the new setpoint",
           "ok the point file keeps the written value",
           "ok the change log names the signer",
           "ok after a restart the setpoint is restored",
           "ok the restarted controller quits with status 0",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(out.find("FAIL "), std::string::npos) << out;
  EXPECT_EQ(status, 0) << out;
}
