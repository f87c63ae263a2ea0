// The IO-point block tests' fixture: the IO-point service on one transport
// device (tests/services/G2IOTestSupport.h) with the virtual device registry
// on the same device, and a logic engine record in the same folder whose
// top-level applications join that registry. Applications are run pass by
// pass by the test; the service's task by Step/Run/Passes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/VirtualManager.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsTestDocs.h"
#include "logic/LogicsTestFamily.h"
#include "logic/blocks/Logics_IOPoints.h"
#include "logic/blocks/Logics_InlinePage.h"
#include "services/G2IOTestSupport.h"

namespace io_test {

using logics_test::Block;
using logics_test::Doc;
using logics_test::Input;
using logics_test::Uuid;

inline constexpr uint32_t k_Probe = 201;  // the probe family: "Out" = "In" + 1, "Flag", "Echo"

// A "constant" member of JSON text (without braces).
inline std::string Constants(const std::string& members) { return "\"constant\": {" + members + "}"; }
inline std::string Inputs(const std::vector<std::string>& inputs) {
  return "\"input\": [" + logics_test::Join(inputs) + "]";
}

struct IOBlockFixture : G2IOFixture {
  TestProbeTypes probe{{k_Probe}};
  std::unique_ptr<TestEngine> engine;
  double now = 0;  // the applications' clock, s

  void SetUp() override {
    G2IOFixture::SetUp();
    g_VirtualManager = new VirtualManager{};
    CaptureStdout q;
    ASSERT_EQ(VirtualManager_InitializeOnDevice(g_VirtualManager, device), 0);
    log += q.Take();
    engine = std::make_unique<TestEngine>();
  }
  void TearDown() override {
    {
      CaptureStdout q;
      engine.reset();  // blocks release their points before the service and the registry go
      VirtualManager_DisposeGlobal();
      log += q.Take();
    }
    G2IOFixture::TearDown();
  }

  // Writes a document and loads it as a request would, or (stored) as the
  // engine's start-up loads a stored one: the application or none (code in *rc).
  LogicsApp* Load(const std::string& uuid, const std::string& doc, int* rc = nullptr, bool stored = false) {
    EXPECT_TRUE(WriteFileText(logics_test::AppPath(uuid), doc));
    LogicsApp* app = nullptr;
    const std::string path = logics_test::AppPath(uuid);
    CaptureStdout q;
    const int r = stored ? engine->LoadStored(path.c_str(), &app) : engine->Load(path.c_str(), &app);
    log += q.Take();
    if (rc != nullptr) *rc = r;
    return r == 0 ? app : nullptr;
  }
  void Unload(LogicsApp* app) {
    CaptureStdout q;
    LinkedList_Remove(&engine->get()->applications, app);
    LogicsApp_Dispose(app);
    log += q.Take();
  }
  // Work passes of an application, 100 ms apart on its clock; what they print, kept in log.
  std::string Pass(LogicsApp* app, int passes = 1) {
    CaptureStdout q;
    for (int i = 0; i < passes; ++i) {
      now += 0.1;
      LogicsApp_Work(app, -1, now);
    }
    std::string out = q.Take();
    log += out;
    return out;
  }

  static LogicsBlock* BlockById(LogicsApp* app, uint32_t id) {
    for (LinkedList_Node* n = app->blocks.head; n != nullptr; n = n->next) {
      auto* b = static_cast<LogicsBlock*>(n->data);
      if (b->blockId == id) return b;
    }
    return nullptr;
  }
  template <class T>
  static T* Family(LogicsApp* app, uint32_t id) {
    LogicsBlock* b = BlockById(app, id);
    return b != nullptr ? static_cast<T*>(b->data) : nullptr;
  }
  // The registered point of a block uuid, or none.
  G2IO* Point(const std::string& uuid) {
    const ComValue id = UuidValue(uuid.c_str());
    G2IODevice_Item* item = G2IODevice_Find(&service, &id);
    return item != nullptr ? item->point : nullptr;
  }
  // A remote write of the point by a signed sender (default rights allow it): the method's code.
  int Write(const std::string& uuid, const char* value) {
    return JSON("write", "{\"id\": \"UUID(" + uuid + ")\", \"value\": \"" + value + "\"}");
  }
};

}  // namespace io_test
