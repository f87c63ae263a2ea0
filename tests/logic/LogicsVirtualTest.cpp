// Logic applications as devices of the virtual device registry: each
// top-level application holds its device, and the engine's model
// "process"/"Logics" creates, reads and deletes applications through the
// registry's own session "Virtual", on the real message stack on virtual
// time; once the engine is disposed, nothing of the registry reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogicsStack.h"

namespace {

namespace fs = std::filesystem;
using namespace logics_test;

constexpr uint32_t k_Every = 201;
// Bare members without braces, so each request can wrap them in its own object next to "data" or
// "id".
constexpr char k_Model[] = R"("type": "process", "model": "Logics")";

// Fixture for the tests below. SetUp leaves a running registry but no engine, so a test can first
// place application files, or take the registry away, and then call StartEngine. The helpers speak
// to the engine's model only through registry calls, so they also work as probes once the engine
// is gone.
struct VirtualApps : LogicsStackFixture {
  std::string u = Uuid(1);
  std::string live = AppPath(u);

  void SetUp() override {
    LogicsStackFixture::SetUp();
    fs::create_directories("Logics/apps");
    StartRegistry();
  }
  // The registry's device list: "id type model name" per device.
  std::vector<std::string> Listed() {
    // Jansson gives size 0 for a null or non-array value, so a reply without a list also comes out
    // as an empty vector.
    EditReply r = CallRegistry("list", "{}");
    std::vector<std::string> out;
    for (size_t i = 0; i < json_array_size(r.data.get()); ++i) {
      json_t* d = json_array_get(r.data.get(), i);
      out.push_back(std::string(JSON_getString(d, "id", "")) + " " + JSON_getString(d, "type", "") + " " +
                    JSON_getString(d, "model", "") + " " + JSON_getString(d, "name", ""));
    }
    return out;
  }
  // The document is spliced in as raw JSON, not as a quoted string, so it has to be valid JSON
  // itself.
  EditReply Create(const std::string& doc) {
    return CallRegistry("create", std::string("{") + k_Model + ", \"data\": " + doc + "}");
  }
  EditReply Get(const std::string& id) {
    return CallRegistry("get", std::string("{") + k_Model + ", \"id\": \"" + id + "\"}");
  }
  EditReply Delete(const std::string& id) {
    return CallRegistry("delete", std::string("{") + k_Model + ", \"id\": \"" + id + "\"}");
  }
};

TEST_F(VirtualApps, EveryStoredApplicationHoldsItsDevice) {
  ASSERT_TRUE(WriteFileText(live, Doc(u, {})));
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(2)), Doc(Uuid(2), {}, R"("name": "Second")")));
  ASSERT_EQ(StartEngine(), 0);
  std::vector<std::string> listed = Listed();
  // The order in which the registry lists devices is not part of the expectation; sorting puts
  // Uuid(1) before Uuid(2).
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{u + " process Logics Test", Uuid(2) + " process Logics Second"}));
  LogicsApp* app = Logics_FindApplication(engine, u.c_str());
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->virtualDevice, nullptr);
  EXPECT_EQ(app->virtualDevice->holders, 1u);
  // The registry outlives the engine here, so the list can still be asked for afterwards.
  StopEngine();
  EXPECT_TRUE(Listed().empty()) << "the applications released their devices";
}

TEST_F(VirtualApps, CreateGetAndDeleteThroughTheRegistry) {
  ASSERT_EQ(StartEngine(), 0);
  EditReply r = Create(Doc(u, {Block(1, k_Every, Uuid(101))}));
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.code, 0) << log;
  EXPECT_STREQ(JSON_getString(r.data.get(), "id", ""), u.c_str()) << "the new device's description";
  EXPECT_STREQ(JSON_getString(r.data.get(), "model", ""), "Logics");
  LogicsApp* app = Logics_FindApplication(engine, u.c_str());
  ASSERT_NE(app, nullptr);
  // Parsed now and kept, because the Get further down must return exactly this document.
  JanssonPtr stored = LoadJson(live);
  ASSERT_NE(stored, nullptr) << "placed and committed";
  EXPECT_TRUE(json_is_false(JSON_getObject(stored.get(), "hash/s")));
  EXPECT_FALSE(fs::exists(live + ".save"));
  // Drops what was recorded up to here, so that only runs caused by the next Work count.
  runs.clear();
  Work(100);
  EXPECT_FALSE(runs.empty()) << "the created application runs";

  // A second create of the same uuid is refused by the model (1).
  r = Create(Doc(u, {}));
  // The registry answers -5 whenever the model refuses; the model's own code, here 1, shows up
  // only in the log.
  EXPECT_EQ(r.code, -5);
  EXPECT_NE(log.find("model->create failed: 1"), std::string::npos);
  EXPECT_EQ(engine->applications.count, 1);

  r = Get(u);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(json_equal(r.data.get(), stored.get()));
  EXPECT_EQ(Get(Uuid(9)).code, -5);

  EXPECT_EQ(Delete(Uuid(9)).code, -5);
  EXPECT_NE(log.find("model->destroy failed: 1"), std::string::npos);
  r = Delete(u);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Logics_FindApplication(engine, u.c_str()), nullptr);
  // The deleted file stays under a name holding the wall clock in whole seconds: 1700000000123 ms
  // would give 1700000000. The match needs the virtual clock to be still in the second of the
  // delete.
  const std::string kept = live + "." + std::to_string(clock.realtime() / 1000) + ".delete";
  EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(Listed().empty());
}

TEST_F(VirtualApps, CreateRefusesADocumentWithoutAUuidThatNamesAFile) {
  ASSERT_EQ(StartEngine(), 0);
  // One defect per document. The third uuid would climb out of its folder:
  // Logics/apps/<uuid>/../../x is Logics/x.
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"no file", R"({"version": 4})"},
      {"no uuid", R"({"version": 4, "hash": {}, "file": {"block": []}})"},
      {"uuid with a path", Doc(u + "/../../x", {})},
      {"uuid not a text", R"({"version": 4, "hash": {}, "file": {"uuid": [1], "block": []}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditReply r = Create(c.doc);
    EXPECT_EQ(r.code, -5);
  }
  // Searched once after the loop, so this shows that at least one case gave -4, not that each did.
  EXPECT_NE(log.find("model->create failed: -4"), std::string::npos) << log;
  EXPECT_NE(log.find("Logics_CreateHandle: refused"), std::string::npos);
  EXPECT_EQ(engine->applications.count, 0);
  // A refused create must leave no file behind, not even a temporary one.
  EXPECT_TRUE(fs::is_empty("Logics/apps"));
}

TEST_F(VirtualApps, UpperCaseUuidOfARunningApplicationIsNotCreatedTwice) {
  ASSERT_TRUE(WriteFileText(live, Doc(u, {})));
  ASSERT_EQ(StartEngine(), 0);
  // The running application's uuid in capitals. Where file names are case-sensitive the two
  // spellings would be two files, so the duplicate has to be found regardless of case.
  EditReply r = Create(Doc("5A5A5A5A-0000-4000-8000-000000000001", {}));
  EXPECT_EQ(r.code, -5);
  EXPECT_NE(log.find("model->create failed: 1"), std::string::npos);
  EXPECT_EQ(engine->applications.count, 1);
}

// After the engine is gone its model is gone too: the registry answers for
// an unknown model and never calls into the freed engine.
TEST_F(VirtualApps, DisposedEngineIsOutOfTheRegistry) {
  ASSERT_TRUE(WriteFileText(live, Doc(u, {})));
  ASSERT_EQ(StartEngine(), 0);
  ASSERT_NE(VirtualManager_GetModel(Logics_ModelType, Logics_ModelName), nullptr);
  StopEngine();
  EXPECT_EQ(VirtualManager_GetModel(Logics_ModelType, Logics_ModelName), nullptr);
  // -2 means that no such model is registered, unlike the -5 of a model that was reached and
  // refused.
  EXPECT_EQ(Create(Doc(Uuid(2), {})).code, -2);
  EXPECT_EQ(Get(u).code, -2);
  EXPECT_EQ(Delete(u).code, -2);
  EXPECT_TRUE(fs::exists(live)) << "nothing was deleted";
  // A new engine registers the model again and answers.
  ASSERT_EQ(StartEngine(), 0);
  // Nothing was created in this engine, so the application can only come from the file that
  // survived.
  EXPECT_EQ(Get(u).code, 0);
}

TEST_F(VirtualApps, WithoutARegistryApplicationsRunWithoutDevices) {
  CaptureStdout q;
  // Has to happen before StartEngine, which otherwise would find the registry from SetUp and
  // register its model there.
  VirtualManager_DisposeGlobal();
  q.Take();
  ASSERT_TRUE(WriteFileText(live, Doc(u, {Block(1, k_Every, Uuid(101))})));
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(engine->model, nullptr);
  LogicsApp* app = Logics_FindApplication(engine, u.c_str());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->virtualDevice, nullptr);
  runs.clear();
  Work(100);
  EXPECT_FALSE(runs.empty());
}

}  // namespace
