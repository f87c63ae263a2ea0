// The built controller end to end: a Python check script runs it in a network
// namespace of its own (an "eth0" of 02:00:00:00:00:01, the loopback port
// 8080 free) in a fresh working folder, drives it through its peers and
// prints one "ok ..." line per step that held. Header only: the paths come
// from the test target's DORV_SOURCE_DIR and DORV_BINARY_DIR.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "support/TestSupport.h"

namespace controllercheck {

inline const std::string k_Binary = DORV_BINARY_DIR "/DorvController";
inline const std::string k_Netns = DORV_SOURCE_DIR "/tests/core/netns-run.sh";

// What the check printed and its exit status; skip says why it did not run.
struct Outcome {
  bool built = false;  // the controller's program is there
  int status = -1;
  std::string out;
  std::string skip;
};

inline bool NamespacesPossible() {
  static const int status = RunCommand("/bin/sh " + k_Netns + " probe >/dev/null 2>&1");
  return status == 0;
}

// Runs the check script against the built controller.
inline Outcome Run(const std::string& script) {
  Outcome o;
  o.built = access(k_Binary.c_str(), X_OK) == 0;
  if (!o.built) return o;
  if (!NamespacesPossible()) {
    o.skip = "network namespaces cannot be made here";
    return o;
  }
  TempDir dir;
  o.status = RunCommand("/bin/sh " + k_Netns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + script + " " + k_Binary +
                            " " + dir.path() + " 2>&1",
                        &o.out);
  return o;
}

// Each row is a step of the check; a missing one names what broke. A
// missing build is a failure, not a skip.
inline void ExpectSteps(const Outcome& o, std::initializer_list<const char*> steps) {
  ASSERT_TRUE(o.built) << "the controller is not built: " << k_Binary;
  for (const char* step : steps) EXPECT_NE(o.out.find(std::string(step) + "\n"), std::string::npos) << step;
  EXPECT_EQ(o.status, 0) << o.out;
}

}  // namespace controllercheck
