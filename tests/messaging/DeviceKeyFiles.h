// Key files (private image, public image, pass-phrase file) of device ids,
// made by the device key step once per process, since 1024-bit generation
// takes a while, and copied into each test's working folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "support/TestSupport.h"

// The files of an id: path (relative to a working folder) -> content.
inline const std::map<std::string, std::string>& DeviceKeyFiles(const std::string& id) {
  static std::map<std::string, std::map<std::string, std::string>> made;
  std::map<std::string, std::string>& files = made[id];
  if (!files.empty()) return files;
  TempDir dir(true);
  mkdir("certs", 0700);  // the core makes it at start-up
  CaptureStdout q;
  StateMachineWorker_Initialize();
  ComKey_DeviceKeyStep(id.c_str());
  Auth_Client_DisposeGlobal();
  StateMachineWorker_Dispose();
  q.Take();
  for (const std::string& name :
       {std::string(ComKey_PrivatePath(id.c_str()).c_str()), std::string(ComKey_PublicPath(id.c_str()).c_str()),
        std::string(ComKey_PassphrasePath(id.c_str()).c_str())}) {
    files[name] = ReadFileText(dir / name);
  }
  return files;
}

// Writes the key files of ids into the folder (the working folder of a test);
// the pass-phrase files readable by the owner only, as the device key step
// leaves them.
inline void WriteDeviceKeyFiles(const TempDir& dir, const std::vector<std::string>& ids) {
  mkdir((dir / "certs").c_str(), 0700);
  for (const std::string& id : ids) {
    for (const auto& [name, content] : DeviceKeyFiles(id)) ASSERT_TRUE(WriteFileText(dir / name, content)) << name;
    chmod((dir / ComKey_PassphrasePath(id.c_str()).c_str()).c_str(), 0600);
  }
}
