// The cloud road of the built controller, end to end: the real program in a
// network namespace of its own (an "eth0" of 02:00:00:00:00:01, the loopback
// port 8080 free) against the Python cloud peer, written from the wire
// formats. cloud_road_check.py drives both and reports one "ok" line per step.
// It takes real seconds: the first heartbeat comes 10 s after start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const std::string kBinary = DORV_BINARY_DIR "/DorvController";
const std::string kNetns = DORV_SOURCE_DIR "/tests/core/netns-run.sh";
const std::string kCheck = DORV_TEST_DATA "/cloud_road_check.py";

bool NamespacesPossible() {
  static const int status = RunCommand("/bin/sh " + kNetns + " probe >/dev/null 2>&1");
  return status == 0;
}

}  // namespace

TEST(CloudRoad, TheControllerAgainstThePythonPeer) {
  if (access(kBinary.c_str(), X_OK) != 0) FAIL() << "the controller is not built: " << kBinary;
  if (!NamespacesPossible()) GTEST_SKIP() << "network namespaces cannot be made here";
  TempDir dir;
  std::string out;
  const int status = RunCommand("/bin/sh " + kNetns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + kCheck + " " +
                                    kBinary + " " + dir.path() + " 2>&1",
                                &out);
  // Each row is a step of the check; a missing one names what broke.
  for (const char* step : {
           "ok link accepted and network ids assigned",
           "ok messages come from the device id",
           "ok first Encrypt answered [1]",
           "ok SetPublicKey carries the controller's own key id",
           "ok SetPublicKey carries the key of certs/<id>.public",
           "ok signed Encrypt accepted once the key is known",
           "ok the public key is uploaded once (its Ack confirmed)",
           "ok GetKey for the controller's own key arrives encrypted",
           "ok GetKey body [2][id][1][0][0][MD5 private][MD5 public]",
           "ok GetKey for the key server's key: [2][id][0]",
           "ok an answer with code 2 for the own key brings SetKey",
           "ok SetKey: version 1, the own id, a locked private image",
           "ok SetKey carries the two key files' images",
           "ok Discover on the configured network",
           "ok Discover on UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88) lists STRING(Central)",
           "ok Discover on UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4) lists STRING(Auth)",
           "ok the first Heartbeat about 10 s after start",
           "ok the Heartbeat carries [1][1][MD5]",
           "ok a Heartbeat answered [1][1] brings Data",
           "ok the MD5 of Data's text is the heartbeat's",
           "ok Data is the status document in jansson's dump",
           "ok reconnected after a drop",
           "ok Discover over the new connection",
           "ok the controller quits with status 0",
           "ok shutdown in order: key server, networks, layer, TCP, bus",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(status, 0) << out;
}
