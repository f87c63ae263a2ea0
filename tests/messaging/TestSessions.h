// Sessions that a test makes on a device and disposes at its end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/wComDevice.h"
#include "support/TestSupport.h"

// A session on a device, recorded in owned for the test to dispose at its end.
inline wComSession* TestDevice_AddSession(wComDevice* device, const ComValue& function, const ComValue& channel,
                                          const ComValue* remote, std::vector<wComSession*>* owned,
                                          const char* serviceId = nullptr) {
  CaptureStdout quiet;
  wComSession* s = nullptr;
  EXPECT_EQ(wComDevice_CreateSession(device, serviceId, &function, &channel, remote, &s), wComDevice_Session_OK);
  quiet.Take();
  owned->push_back(s);
  return s;
}

// An "Encrypt" request whose plaintext the device already decrypted, handed to
// the server session as the device's dispatch does; returns what it printed.
inline std::string TestSession_DecryptedEncrypt(wComSession* server, const ComValue& src, const ComValue& dst,
                                                std::vector<uint8_t> plain, uint64_t now) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 0);
  m.src = src;
  m.dst = dst;
  ComMessage_SetMethodString(&m, "Encrypt");
  m.cryptography.RSA_Decrypted = 1;
  ComMessage_SetBody(&m, plain.data(), static_cast<uint32_t>(plain.size()), static_cast<uint32_t>(plain.size()));
  CaptureStdout quiet;
  wComSession_ServiceReceived(server, &m, now);
  return quiet.Take();
}
