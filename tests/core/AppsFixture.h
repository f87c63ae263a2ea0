// The application registry on the real roads: the main bus, a cloud client
// without a link, and g_CloudNetwork on the bus's transport, where the
// sessions are opened. Requests from a peer go in where the main bus hands
// messages to the transport and through the real device dispatch; answers
// are read back from the transport's queue.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "core/Apps.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "messaging/CloudClient.h"
#include "messaging/wBus.h"
#include "tests/messaging/DeviceFixture.h"

// The controller's own id, a peer, and the configured network.
struct AppsFixture : ::testing::Test {
  TempDir dir{true};  // no key files of these ids
  VirtualClock clock;
  ComValue self = UuidValue("50469327-0000-0000-0000-020000000001");
  ComValue peer = UuidValue("0b0b0b0b-0000-4000-8000-00000000000b");
  ComValue network = UuidValue("0f0e0d0c-0b0a-4908-8706-050403020100");
  wComTransport* transport = nullptr;  // the main bus transport
  wComDevice* device = nullptr;        // g_CloudNetwork's
  std::string log;                     // what the last step printed

  void SetUp() override {
    CaptureStdout q;
    StateMachineWorker_Initialize();
    ASSERT_EQ(wBus_Initialize(StateMachineWorker_CreateTask), 0);
    ASSERT_EQ(CloudClient_InitializeWith(ClientInterface{}, &self), 0);
    ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&network), 0);
    transport = g_BusHandler->mainBus->transport;
    device = g_CloudNetwork->device;
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    Apps_DisposeGlobal();
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    Auth_Client_DisposeGlobal();  // made by the first key lookup
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  // Takes a message as the main bus hands it to the transport.
  int Receive(ComMessage* m) {
    CaptureStdout q;
    const int r = wComTransport_MessageReceived(transport, m, Now());
    log = q.Take();
    return r;
  }
  // The answers queued (of the given type), oldest first; they are marked
  // REMOVE so that the next call sees only new ones.
  std::vector<Bytes> Answers(uint32_t type) {
    std::vector<Bytes> out;
    for (LinkedList_Node* n = transport->queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (m->type != type || m->state == ComMessage_State_REMOVE) continue;
      out.push_back(WrittenOf(m));
      m->state = ComMessage_State_REMOVE;
    }
    return out;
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
    DeviceFixture::Incoming in(type, peer, self, text);
    in.m.network = network;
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
