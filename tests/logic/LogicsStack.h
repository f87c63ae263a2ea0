// The logic engine behind the real message stack: side A of two stacks
// joined over a socket pair and the main bus (tests/messaging/BusStack.h)
// carries the engine's "WLOG"/"HNDL" session, side B a peer session that
// sends JSON requests to it. Links, the bus handler and the task worker (the
// applications' tasks) are stepped on virtual time.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <string>

#include "LogicsTestDocs.h"
#include "LogicsTestFamily.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "devices/VirtualManager.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "messaging/BusStack.h"
#include "support/ComValues.h"

namespace logics_test {

// What a request got back: no reply at all, or {"code", "data"}.
struct EditReply {
  bool replied = false;
  int code = 0;
  JanssonPtr data;  // none when the reply had no "data"
  std::string text() const { return json_is_string(data.get()) ? json_string_value(data.get()) : ""; }
};

struct LogicsStackFixture : BusStackFixture {
  WorkerScope worker;
  TestProbeTypes probe{{201, 501}};  // probe blocks: 201 every pass, 501 on pulses
  std::vector<TestProbeRun> runs;
  Logics* engine = nullptr;
  wComSession* peer = nullptr;          // on B, talking to A's editing session
  wComSession* registryPeer = nullptr;  // on B, talking to A's registry session "Virtual"

  void SetUp() override {
    BusStackFixture::SetUp();
    g_TestProbeLog = &runs;
    peer = b.Session(Logics_ServiceId, StringValue(Logics_SessionFunction), StringValue(Logics_SessionChannel), &idA);
  }
  void TearDown() override {
    StopEngine();
    CaptureStdout q;
    VirtualManager_DisposeGlobal();
    q.Take();
    g_TestProbeLog = nullptr;
    BusStackFixture::TearDown();
  }

  // The engine with its session on side A's device: the Logics_Initialize code.
  int StartEngine(bool withSession = true) {
    Logics_SetSessionDevice(withSession ? a.device : nullptr);
    CaptureStdout q;
    const int rc = Logics_Initialize(&engine);
    log += q.Take();
    if (rc != 0) engine = nullptr;
    return rc;
  }
  void StopEngine() {
    CaptureStdout q;
    Logics_Dispose(engine);
    engine = nullptr;
    Logics_SetSessionDevice(nullptr);
    log += q.Take();
  }

  // Steps the links, the bus and the worker for ms of virtual time, or until done().
  bool Work(uint64_t ms, const std::function<bool()>& done = nullptr) {
    CaptureStdout q;
    bool ok = false;
    for (uint64_t t = 0; t < ms && !ok; t += 10) {
      Step();
      StateMachineWorker_Work();
      ok = done && done();
    }
    log += q.Take();
    return ok;
  }

  // The virtual device registry on side A's device, with a peer session to it
  // (made before the engine, which registers its model there).
  void StartRegistry() {
    g_VirtualManager = new VirtualManager{};
    CaptureStdout q;
    ASSERT_EQ(VirtualManager_InitializeOnDevice(g_VirtualManager, a.device), 0);
    q.Take();
    ComValue channel{};
    ComValue_SetUI8(&channel, VirtualManager_Channel);
    registryPeer = b.Session(VirtualManager_ServiceId, StringValue(VirtualManager_Function), channel, &idA);
  }
  // Sends a JSON request from the peer on the registry's session.
  EditReply CallRegistry(const char* method, const std::string& body) { return Call(method, body, registryPeer); }

  // Sends a JSON request with the method and body text from the peer (on the
  // editing session unless another is given) and waits for its end
  // (answered, or timed out without an answer).
  EditReply Call(const char* method, const std::string& body, wComSession* from = nullptr) {
    ComMessage* m = nullptr;
    EditReply reply;
    if (from == nullptr) from = peer;
    EXPECT_EQ(wComSession_CreateMessage(from, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
    if (m == nullptr) return reply;
    Buffer_AddBuffer(&m->buffer, reinterpret_cast<const uint8_t*>(body.c_str()),
                     static_cast<uint32_t>(body.size() + 1));
    m->content = ComMessage_Content_JSON;
    Watch w;
    EXPECT_EQ(wComSession_SendMessage(from, m, 3000, 1, Watch::Callback, &w), 0);
    Work(20000, [&] { return w.Has(ComMessage_Event_REMOVED); });
    EXPECT_TRUE(w.Has(ComMessage_Event_REMOVED)) << method;
    if (w.replies.empty()) return reply;
    const Bytes& r = w.replies.front();
    JanssonPtr answer = ParseJson(std::string(r.begin(), r.end()).c_str());
    EXPECT_NE(answer, nullptr) << std::string(r.begin(), r.end());
    if (answer == nullptr) return reply;
    reply.replied = true;
    reply.code = static_cast<int>(json_integer_value(json_object_get(answer.get(), "code")));
    json_t* data = json_object_get(answer.get(), "data");
    reply.data.reset(json_incref(data));
    return reply;
  }
  // A request of version 1 for the uuid, with more members (JSON text without braces).
  EditReply CallFor(const char* method, const std::string& uuid, const std::string& more = "") {
    return Call(method, "{\"version\": 1, \"uuid\": \"" + uuid + "\"" + (more.empty() ? "" : ", " + more) + "}");
  }
};

}  // namespace logics_test
