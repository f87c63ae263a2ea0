// Sessions that a test makes on a device and disposes at its end.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "messaging/wComDevice.h"
#include "support/TestSupport.h"

// A session on a device, recorded in owned for the test to dispose at its end.
inline wComSession* TestDevice_AddSession(wComDevice* device, const ComValue& function, const ComValue& channel,
                                          const ComValue* remote, std::vector<wComSession*>* owned,
                                          const char* serviceId = nullptr) {
  CaptureStdout quiet;
  wComSession* s = nullptr;
  EXPECT_EQ(wComDevice_CreateSession(device, serviceId, &function, &channel, remote, &s), 0);
  quiet.Take();
  owned->push_back(s);
  return s;
}
