// The sample application of the repository's sample working folder, loaded
// and run through its task on a virtual clock: seconds since start (block 1)
// compared with a limit of 30 (blocks 2, 3), an on-delay of 5 s (block 4),
// a memory that follows the time while the delay is active and keeps it in
// block storage (block 5), and that memory as a duration text on pulses
// (block 6); its published points (blocks 7 to 10): the seconds, a setpoint
// written remotely and whether the seconds are over it, run against the
// IO-point service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LogicsTestFamily.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "logic/blocks/IOBlockFixture.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_SampleUuid[] = "775629b9-405c-4185-adac-92a50f73d81c";
constexpr char k_MemoryUuid[] = "886e7923-d86a-40dc-b917-190e78e33cd8";
constexpr uint64_t k_VisitMs = 100;  // the task is visited every 100 ms

void NoSleep(uint32_t) {}

class SampleApp : public ::testing::Test {
 protected:
  SampleApp() {
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
    fs::copy_file(fs::path(DORV_SOURCE_DIR) / "sample/Logics/apps" / (std::string(k_SampleUuid) + ".wlogic"), path_);
  }
  ~SampleApp() override {
    engine_.reset();  // disposes the applications before the worker goes
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }

  LogicsApp* Load() {
    LogicsApp* app = nullptr;
    EXPECT_EQ(engine_->Load(path_.c_str(), &app), 0);
    start_ = clock_.monotonic();
    return app;
  }
  void Unload(LogicsApp* app) {
    LinkedList_Remove(&engine_->get()->applications, app);
    LogicsApp_Dispose(app);
  }

  // Visits the task every 100 ms until t seconds after the load.
  void RunUntil(LogicsApp* app, double t) {
    while (clock_.monotonic() + k_VisitMs <= start_ + static_cast<uint64_t>(t * 1000 + 0.5)) {
      clock_.Advance(k_VisitMs);
      LogicsApp_TaskWork(app->task, clock_.monotonic());
    }
  }

  static LogicsBlock* BlockById(LogicsApp* app, uint32_t id) {
    for (LinkedList_Node* n = app->blocks.head; n != nullptr; n = n->next) {
      auto* b = static_cast<LogicsBlock*>(n->data);
      if (b->blockId == id) return b;
    }
    return nullptr;
  }
  static void* OutPtr(LogicsApp* app, uint32_t id, const char* kind, const char* pin) {
    LogicsBlock* b = BlockById(app, id);
    void* at = nullptr;
    if (b == nullptr || b->ops.GetOutputPtr(b->data, kind, pin, &at) != 1) {
      ADD_FAILURE() << "no output " << pin << " on block " << id;
      return nullptr;
    }
    return at;
  }
  template <class T>
  static T Out(LogicsApp* app, uint32_t id, const char* kind, const char* pin) {
    void* at = OutPtr(app, id, kind, pin);
    return at != nullptr ? *static_cast<T*>(at) : T{};
  }
  static bool Over(LogicsApp* app) { return Out<uint8_t>(app, 3, "BOOL", "Output") == 1; }
  static bool Active(LogicsApp* app) { return Out<uint8_t>(app, 4, "BOOL", "Active") == 1; }
  static double Memory(LogicsApp* app) { return Out<double>(app, 5, "DEC", "Value"); }
  static std::string Text(LogicsApp* app) { return LogicsSlot_String(OutPtr(app, 6, "STRING", "Output")); }

  VirtualClock clock_;
  TempDir dir_{true};
  std::unique_ptr<TestEngine> engine_ = std::make_unique<TestEngine>();
  std::string path_ = std::string("Logics/apps/") + k_SampleUuid + ".wlogic";
  uint64_t start_ = 0;
};

TEST_F(SampleApp, ComparisonTimerAndStoredMemoryEndToEnd) {
  LogicsApp* app = Load();
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(app->uuidText, k_SampleUuid);
  ASSERT_EQ(app->blocks.count, 10) << "every block of the sample is built";

  RunUntil(app, 30.0);
  EXPECT_FALSE(Over(app)) << "30 is not above the limit";
  EXPECT_FALSE(Active(app));
  EXPECT_EQ(Memory(app), 0.0);
  EXPECT_EQ(Text(app), "0s");

  RunUntil(app, 30.1);
  EXPECT_TRUE(Over(app));
  RunUntil(app, 35.1);
  EXPECT_FALSE(Active(app)) << "the on-delay counts 5 s from 30.1";
  RunUntil(app, 35.2);
  EXPECT_TRUE(Active(app));
  EXPECT_NEAR(Memory(app), 35.2, 1e-6) << "the memory takes the time once the delay is active";

  // The text runs on pulses only (at x.1 s): it still shows the value of the pulse at 35.1.
  RunUntil(app, 36.0);
  EXPECT_NEAR(Memory(app), 36.0, 1e-6);
  EXPECT_EQ(Text(app), "0s");
  RunUntil(app, 36.1);
  EXPECT_EQ(Text(app), "36s");

  // The first change is written on the pass after it; later ones wait one storage interval.
  const std::string storage = std::string("Logics/storage/") + k_MemoryUuid + ".json";
  JanssonPtr stored(json_load_file(storage.c_str(), 0, nullptr));
  ASSERT_TRUE(stored) << "the memory's storage file";
  EXPECT_NEAR(json_number_value(json_object_get(stored.get(), "value")), 35.2, 1e-6);

  RunUntil(app, 95.0);
  stored.reset(json_load_file(storage.c_str(), 0, nullptr));
  EXPECT_NEAR(json_number_value(json_object_get(stored.get(), "value")), 35.2, 1e-6) << "not yet 60 s after";
  // 60 s after the first write (at 35.3) the pass writes what the run before it stored.
  RunUntil(app, 96.0);
  stored.reset(json_load_file(storage.c_str(), 0, nullptr));
  const double written = json_number_value(json_object_get(stored.get(), "value"));
  EXPECT_GE(written, 95.2 - 1e-6);
  EXPECT_LE(written, 95.3 + 1e-6);

  // Unloading writes what is still pending; loaded again, the memory starts
  // from it before any input is read.
  const double last = Memory(app);
  EXPECT_NEAR(last, 96.0, 1e-6);
  Unload(app);
  app = Load();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(Memory(app), last);
  RunUntil(app, 1.0);
  EXPECT_FALSE(Active(app));
  EXPECT_EQ(Memory(app), last) << "Store is false again after the restart: the memory holds";
  EXPECT_EQ(Text(app), "1m 36s");
}

// The sample with the IO-point service running: its three points are
// published under the application's name, the seconds follow the clock, and a
// remote write of the setpoint decides the published comparison.
struct SamplePoints : io_test::IOBlockFixture {
  static constexpr char k_Seconds[] = "3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c607";
  static constexpr char k_Setpoint[] = "3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c608";
  static constexpr char k_Over[] = "3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c60a";

  // Visits of the application every 100 ms of the virtual clock, with the service's passes between them.
  void RunFor(LogicsApp* app, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
      Run(100, 50);
      CaptureStdout q;
      LogicsApp_Work(app, -1, static_cast<double>(clock.monotonic()) / 1000.0);
      log += q.Take();
    }
  }
};

TEST_F(SamplePoints, PublishesTheSecondsAndTakesTheSetpoint) {
  const std::string path = std::string("Logics/apps/") + k_SampleUuid + ".wlogic";
  fs::copy_file(fs::path(DORV_SOURCE_DIR) / "sample/Logics/apps" / (std::string(k_SampleUuid) + ".wlogic"), path);
  LogicsApp* app = nullptr;
  {
    CaptureStdout q;
    ASSERT_EQ(engine->Load(path.c_str(), &app), 0);
    log += q.Take();
  }
  ASSERT_EQ(app->blocks.count, 10);
  JanssonPtr list;
  ASSERT_EQ(JSON("GetList", "{}", &list), 0);
  std::string paths;
  for (size_t i = 0; i < json_array_size(json_object_get(list.get(), "list")); ++i) {
    paths += std::string(JSON_getString(json_array_get(json_object_get(list.get(), "list"), i), "path", "")) + ";";
  }
  EXPECT_EQ(paths, "Sample comparison/Seconds;Sample comparison/Setpoint;Sample comparison/OverSetpoint;");

  RunFor(app, 3.0);
  G2IO* seconds = Point(k_Seconds);
  G2IO* setpoint = Point(k_Setpoint);
  G2IO* over = Point(k_Over);
  ASSERT_TRUE(seconds != nullptr && setpoint != nullptr && over != nullptr);
  EXPECT_NEAR(ComValue_ToDouble(&seconds->value), 3.0, 0.11);
  EXPECT_EQ(TextOf(setpoint->value), "DOUBLE(0.0000)") << "a new point starts empty";
  EXPECT_EQ(TextOf(over->value), "BOOL(True)");
  EXPECT_EQ(setpoint->writable, 1);

  ASSERT_EQ(Write(k_Setpoint, "DOUBLE(10.0)"), 0) << log;
  RunFor(app, 1.0);
  EXPECT_EQ(TextOf(over->value), "BOOL(False)") << "4 s are not above the setpoint of 10";
  RunFor(app, 6.5);
  EXPECT_EQ(TextOf(over->value), "BOOL(True)");
  EXPECT_EQ(ComValue_ToDouble(&setpoint->value), 10.0);
  Unload(app);
  EXPECT_EQ(Point(k_Setpoint), nullptr);
}

}  // namespace
