// A block family of the tests' own ("Probe"), put in place of chosen rows of
// the factory table through the factory's test seam, and a throw-away engine
// record in the current folder. Header-only, so that the benchmarks use the
// same family.
//
// Probe pins: "In" (DEC in), "Enable" (BOOL in), "Text" (STRING in),
// "Out" (DEC out) = In + Step on every run, "Flag" (BOOL out) = Enable is
// exactly 1, "Echo" (STRING out) = the Text input.
// Parameters: "Step" (WLDEC, default 1), "Store" (ENUM: 1 deferred, 2
// immediate storage write of "runs" on every run, 3 no writes; any of them
// restores "runs" when the block is built), "Fail" (ENUM: 1 the family
// fails without a record, 2 it fails leaving its record to Dispose).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/foundation/wString.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockFactory.h"

struct TestProbe {
  LogicsBlock* block;
  LogicsSlot in;      // "In"
  LogicsSlot enable;  // "Enable"
  LogicsSlot text;    // "Text"
  double out;         // "Out"
  uint8_t flag;       // "Flag"
  wString echo;       // "Echo"
  double step;        // "Step"
  int32_t store;      // "Store"
  double runs;        // runs so far (restored from storage "runs")
  int32_t lastPulse;  // pulse of the last run
  double lastNow;     // clock of the last run
};

// One row per run, in run order, while a log is installed.
struct TestProbeRun {
  uint32_t blockId;
  int32_t pulse;
  double now;
};
inline std::vector<TestProbeRun>* g_TestProbeLog = nullptr;
inline int g_TestProbeDisposed = 0;

inline constexpr LogicsPin k_TestProbeOutputs[] = {
    {.name = "Out", .kind = LogicsPin_DEC, .offset = offsetof(TestProbe, out)},
    {.name = "Flag", .kind = LogicsPin_BOOL, .offset = offsetof(TestProbe, flag)},
    {.name = "Echo", .kind = LogicsPin_STRING, .offset = offsetof(TestProbe, echo)},
};
inline constexpr LogicsPin k_TestProbeInputs[] = {
    {.name = "In", .kind = LogicsPin_DEC, .offset = offsetof(TestProbe, in)},
    {.name = "Enable", .kind = LogicsPin_BOOL, .offset = offsetof(TestProbe, enable)},
    {.name = "Text", .kind = LogicsPin_STRING, .offset = offsetof(TestProbe, text)},
};

inline int TestProbe_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_TestProbeOutputs, data, kind, pin, out);
}
inline int TestProbe_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_TestProbeInputs, data, kind, pin, out);
}
inline void TestProbe_Work(void* data, int32_t pulse, double now) {
  auto* p = static_cast<TestProbe*>(data);
  p->out = LogicsSlot_Dec(p->in) + p->step;
  p->flag = LogicsSlot_IsTrue(p->enable) ? 1 : 0;
  if (LogicsSlot_Connected(p->text)) wString_Set(&p->echo, LogicsSlot_String(p->text));
  p->runs += 1;
  p->lastPulse = pulse;
  p->lastNow = now;
  if (p->store == 1 || p->store == 2) {
    LogicsBlock_SetStorageValue(p->block, "runs", json_real(p->runs), p->store == 2 ? 1 : 0);
  }
  if (g_TestProbeLog != nullptr) g_TestProbeLog->push_back({p->block->blockId, pulse, now});
}
inline void TestProbe_Dispose(void* data) {
  auto* p = static_cast<TestProbe*>(data);
  wString_Dispose(&p->echo);
  ++g_TestProbeDisposed;
  LogicsBlock_DeleteFamily(p);
}

inline constexpr LogicsBlockOps k_TestProbeOps = {
    .GetOutputPtr = TestProbe_GetOutputPtr,
    .GetInputPtr = TestProbe_GetInputPtr,
    .Work = TestProbe_Work,
    .Dispose = TestProbe_Dispose,
};

inline int TestProbe_Initialize(LogicsBlock* block) {
  int32_t fail = 0;
  LogicsBlock_GetConstant_ENUM(block, "Fail", &fail);
  if (fail == 1) return -1;
  auto* p = LogicsBlock_NewFamily<TestProbe>(block, k_TestProbeOps);
  if (p == nullptr) return -1;
  if (wString_Initialize(&p->echo, 16) != 0) return -1;  // the record goes through Dispose
  if (fail == 2) return -1;
  p->step = 1;
  LogicsBlock_GetConstant_WLDEC(block, "Step", &p->step);
  LogicsBlock_GetConstant_ENUM(block, "Store", &p->store);
  // Only storing probes look for their file, as a gate or math block never would.
  if (p->store != 0 && LogicsBlock_GetStorage(block) != nullptr) LogicsBlock_GetStorage_WLDEC(block, "runs", &p->runs);
  return 0;
}

// Puts the probe in place of the given types for the object's lifetime.
class TestProbeTypes {
 public:
  explicit TestProbeTypes(std::vector<uint32_t> types) : types_(std::move(types)) {
    for (uint32_t t : types_) saved_.push_back(LogicsBlockFactory_SetInitializer(t, TestProbe_Initialize));
  }
  ~TestProbeTypes() {
    for (size_t i = 0; i < types_.size(); ++i) LogicsBlockFactory_SetInitializer(types_[i], saved_[i]);
  }
  TestProbeTypes(const TestProbeTypes&) = delete;
  TestProbeTypes& operator=(const TestProbeTypes&) = delete;

 private:
  std::vector<uint32_t> types_;
  std::vector<LogicsBlock_Initializer> saved_;
};

// An engine record over "Logics" in the current folder, with its folders.
// Disposes the applications left in its list.
class TestEngine {
 public:
  TestEngine() {
    mkdir(Logics_Root, 0777);
    mkdir("Logics/apps", 0777);
    mkdir("Logics/storage", 0777);
    engine_.root = Logics_Root;
    wString_Initialize(&engine_.path, 32);
    wString_Set(&engine_.path, "Logics/storage");
  }
  ~TestEngine() {
    while (engine_.applications.count > 0) {
      LogicsApp_Dispose(static_cast<LogicsApp*>(LinkedList_RemoveAt(&engine_.applications, 0)));
    }
    LinkedList_Dispose(&engine_.applications);
    wString_Dispose(&engine_.path);
  }
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  Logics* get() { return &engine_; }
  // Initializes an application from a path and adds it to the list: the result code.
  int Load(const char* path, LogicsApp** out = nullptr) {
    LogicsApp* app = nullptr;
    int rc = LogicsApp_Initialize(&engine_, path, nullptr, nullptr, nullptr, nullptr, &app);
    if (rc == 0) {
      LinkedList_AddLast(&engine_.applications, app);
      if (out != nullptr) *out = app;
    }
    return rc;
  }
  // The same for a document stored on disk, loaded as at engine start.
  int LoadStored(const char* path, LogicsApp** out = nullptr) {
    LogicsApp* app = nullptr;
    int rc = LogicsApp_InitializeStored(&engine_, path, &app);
    if (rc == 0) {
      LinkedList_AddLast(&engine_.applications, app);
      if (out != nullptr) *out = app;
    }
    return rc;
  }

 private:
  Logics engine_{};
};
