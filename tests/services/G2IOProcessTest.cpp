// The IO-point service of the built controller program, end to end: the
// program with one point published from the point file of its folder
// (g2io_host) in a network namespace of its own (an "eth0" of
// 02:00:00:00:00:01, the loopback port 8080 free) against the Python cloud
// peer, which speaks the wire formats and signs with keys of its own.
// g2io_check.py drives both and reports one "ok" line per step: list, read,
// signed and unsigned writes, the change log, a timed write, a "GetCDB"
// export read by the second implementation of the file layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const std::string k_Host = DORV_G2IO_HOST;
const std::string k_Netns = DORV_SOURCE_DIR "/tests/core/netns-run.sh";
const std::string k_Check = DORV_TEST_DATA "/g2io_check.py";

bool NamespacesPossible() {
  static const int status = RunCommand("/bin/sh " + k_Netns + " probe >/dev/null 2>&1");
  return status == 0;
}

}  // namespace

TEST(G2IOProcess, ThePeerListsReadsWritesAndExportsAPoint) {
  if (access(k_Host.c_str(), X_OK) != 0) FAIL() << "the controller program is not built: " << k_Host;
  if (!NamespacesPossible()) GTEST_SKIP() << "network namespaces cannot be made here";
  TempDir dir;
  std::string out;
  const int status = RunCommand("/bin/sh " + k_Netns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + k_Check + " " +
                                    k_Host + " " + dir.path() + " 2>&1",
                                &out);
  // Each row is a step of the check; a missing one names what broke.
  for (const char* step : {
           "ok the controller connects to the cloud peer",
           "ok Discover answers the service's name",
           "ok GetList lists the published point with its stored value",
           "ok LoadList answers its id",
           "ok GetPoint shows the point logging every second",
           "ok GetChangeLog of a point never written answers 3",
           "ok the stored value is logged",
           "ok an unsigned write gets no answer",
           "ok and changes nothing",
           "ok a sender whose entry says X is denied with -123",
           "ok a negative time is refused",
           "ok a signed write with the default rights answers 0",
           "ok GetPoint shows the written value",
           "ok writing the current value again answers -6",
           "ok the change log holds one line: time, old, new, the signer",
           "ok a timed write of 5000 ms answers 0",
           "ok the override holds the value to restore",
           "ok the override's value is logged",
           "ok about 5 s later the value is back",
           "ok the point file shows the restored value and no override",
           "ok the restored value is logged",
           "ok GetCDB answers code 0",
           "ok the size field is the export's length",
           "ok the reference reads the export's header",
           "ok the exported slots hold the values before, during and after the writes",
           "ok each slot lies on the interval inside the range asked for",
           "ok the export holds exactly the logged slots of the range",
           "ok the exported values follow the writes in order",
           "ok GetCDB in mode 0 answers -1",
           "ok the controller quits with status 0",
           "ok the service is stopped at shutdown",
       }) {
    EXPECT_NE(out.find(std::string(step) + "\n"), std::string::npos) << step;
  }
  EXPECT_EQ(status, 0) << out;
}
