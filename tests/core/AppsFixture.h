// The application registry on a transport of its own: module sessions are
// opened on the fixture's device, and requests from a peer go through the
// real device dispatch; answers are read back from the transport's queue.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "core/Apps.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "tests/messaging/DeviceFixture.h"

struct AppsFixture : DeviceFixture {
  void SetUp() override {
    DeviceFixture::SetUp();
    CaptureStdout q;
    StateMachineWorker_Initialize();
    Apps_SetNetworkDevice(device);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    Apps_DisposeGlobal();
    Apps_SetNetworkDevice(nullptr);
    StateMachineWorker_Dispose();
    q.Take();
    DeviceFixture::TearDown();
  }

  // One visit of "Apps" at the virtual time; what it printed is in log.
  void Visit() {
    CaptureStdout q;
    Apps_Work(g_Apps->task, Now());
    log = q.Take();
  }

  struct Answer {
    int taken = 0;  // what the transport made of the request
    bool answered = false;
    int code = 0;
    JanssonPtr data;  // none when the answer has no "data"
    std::string dataText() const {
      if (!data) return "";
      JanssonText t(json_dumps(data.get(), JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS));
      return t ? t.get() : "";
    }
  };

  // A JSON message from the peer to the session of function and channel UI8(0).
  Answer Request(const ComValue& function, const char* method, const std::string& body,
                 uint32_t type = ComMessage_Type_Request) {
    Bytes text(body.begin(), body.end());
    text.push_back(0);
    Incoming in(type, peer, self, text);
    in.m.function = function;
    in.m.channel = UI8Value(0);
    in.m.content = ComMessage_Content_JSON;
    if (method != nullptr) ComMessage_SetMethodString(&in.m, method);
    Answer a;
    a.taken = Receive(&in.m);
    std::vector<Bytes> replies = Answers(ComMessage_Type_Response);
    EXPECT_LE(replies.size(), 1u) << method;
    if (replies.empty()) return a;
    a.answered = true;
    JanssonPtr reply(json_loads(reinterpret_cast<const char*>(replies[0].data()), 0, nullptr));
    EXPECT_TRUE(json_is_object(reply.get())) << std::string(replies[0].begin(), replies[0].end());
    if (!reply) return a;
    a.code = static_cast<int>(json_integer_value(json_object_get(reply.get(), "code")));
    json_t* data = json_object_get(reply.get(), "data");
    if (data != nullptr) a.data.reset(json_incref(data));
    return a;
  }
  Answer Services(const char* method, const std::string& body = "{}") {
    return Request(StringValue(Apps_ServicesFunction), method, body);
  }
  Answer Module(const char* uuid, const char* method, const std::string& body = "{}",
                uint32_t type = ComMessage_Type_Request) {
    return Request(UuidValue(uuid), method, body, type);
  }

  static std::string ConfigPath(const char* uuid) { return std::string("apps/") + uuid + "/config.json"; }
  static std::string ConfigText(const char* uuid) { return ReadFileText(ConfigPath(uuid)); }
  // The file as it is written: indentation 1, keys version, enabled, app.
  static std::string FileOf(bool enabled, const std::string& app = "{}") {
    return std::string("{\n \"version\": 1,\n \"enabled\": ") + (enabled ? "true" : "false") + ",\n \"app\": " + app +
           "\n}";
  }
};
