// The remote editing methods of the logic engine, sent by a peer over the
// real message stack (link framing, network layer, main bus, transport,
// device, session) on virtual time: the common checks and their codes, each
// method's own answers and the files on disk after each step, and a full
// edit cycle whose application runs the new document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogicsStack.h"
#include "core/DorvCore.h"
#include "core/foundation/JSON.h"

namespace {

namespace fs = std::filesystem;
using namespace logics_test;

constexpr uint32_t k_Every = 201;
constexpr uint32_t k_Now = 1700000000;  // the virtual wall clock's seconds at the start

struct Editing : LogicsStackFixture {
  std::string u = Uuid(1);
  std::string live = AppPath(u);

  void SetUp() override {
    LogicsStackFixture::SetUp();
    ASSERT_TRUE(fs::create_directories("Logics/apps"));
  }
  // An application stored before the engine starts.
  void Store(const std::string& uuid, const std::string& doc) { ASSERT_TRUE(WriteFileText(AppPath(uuid), doc)); }
  LogicsApp* App(const std::string& uuid) { return Logics_FindApplication(engine, uuid.c_str()); }
  // Runs of the probe block with this block number since the last call.
  int RunsOf(uint32_t blockId) {
    int n = 0;
    for (const TestProbeRun& r : runs) n += r.blockId == blockId ? 1 : 0;
    runs.clear();
    return n;
  }
  static std::string Kept(const std::string& path, const char* what, uint32_t t = k_Now) {
    return path + "." + std::to_string(t) + "." + what;
  }
  std::vector<std::string> FilesIn(const char* folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// --- common checks ------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  const char* method;
  std::string body;
  int code;
  const char* text;
};

TEST_F(Editing, CommonChecksAnswerInOrderWithTheirTexts) {
  Store(u, Doc(u, {Block(1, k_Every, Uuid(101))}));
  ASSERT_EQ(StartEngine(), 0);
  const std::string other = Uuid(2);  // no such application
  const std::string uuid = "\"uuid\": \"" + u + "\"";
  const std::vector<CheckCase> cases = {
      {"version 2", "Commit", "{\"version\": 2, " + uuid + "}", -1, "Unknown request version!"},
      {"version missing", "GetFileData", "{" + uuid + "}", -1, "Unknown request version!"},
      {"version as text", "Delete", "{\"version\": \"1\", " + uuid + "}", -1, "Unknown request version!"},
      {"version 2 before a missing uuid", "RPD", "{\"version\": 2}", -1, "Unknown request version!"},
      {"request not an object", "WPD", "[1]", -1, "Unknown request version!"},
      {"version 1 truncated from 1.9, no uuid", "RPD", "{\"version\": 1.9}", -2, "No uuid in request!"},
      {"uuid not a text", "GetFileData", "{\"version\": 1, \"uuid\": 7}", -2, "No uuid in request!"},
      {"uuid null", "SetFileData", "{\"version\": 1, \"uuid\": null, \"file\": {}}", -2, "No uuid in request!"},
      {"no such application", "Commit", "{\"version\": 1, \"uuid\": \"" + other + "\"}", -3, "Failed to find app!"},
      {"no such application (GetFileData)", "GetFileData", "{\"version\": 1, \"uuid\": \"" + other + "\"}", -3,
       "Failed to find app!"},
      {"upper-case text is not the application's text", "Commit",
       "{\"version\": 1, \"uuid\": \"5A5A5A5A-0000-4000-8000-000000000001\"}", -3, "Failed to find app!"},
      {"SetFileData: uuid not a uuid", "SetFileData", "{\"version\": 1, \"uuid\": \"../../etc\", \"file\": {}}", -3,
       "Failed to parse appUUID!"},
      {"SetFileData: uuid with a path behind it", "SetFileData",
       "{\"version\": 1, \"uuid\": \"" + other + "/../../x\", \"file\": {}}", -3, "Failed to parse appUUID!"},
      {"SetFileData: uuid check before file check", "SetFileData", "{\"version\": 1, \"uuid\": \"x\"}", -3,
       "Failed to parse appUUID!"},
      {"SetFileData: no file", "SetFileData", "{\"version\": 1, \"uuid\": \"" + other + "\"}", -4,
       "Failed to read file node from json request!"},
      {"SetFileData: file a text", "SetFileData", "{\"version\": 1, \"uuid\": \"" + other + "\", \"file\": \"{}\"}", -4,
       "Failed to read file node from json request!"},
      {"WPD: data missing", "WPD", "{\"version\": 1, " + uuid + "}", -4, "No data node in request!"},
      {"WPD: data an array", "WPD", "{\"version\": 1, " + uuid + ", \"data\": []}", -4, "No data node in request!"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EditReply r = Call(c.method, c.body);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text(), c.text);
  }
  // None of them changed anything.
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{u + ".wlogic"}));
  EXPECT_EQ(engine->applications.count, 1);
  EXPECT_NE(log.find("SetFileData refused, \"uuid\" is not a uuid: \"../../etc\""), std::string::npos) << log;
}

TEST_F(Editing, UnknownAndNonTextMethodsGetNoReply) {
  ASSERT_EQ(StartEngine(), 0);
  for (const char* method : {"Frobnicate", "discover", ""}) {
    SCOPED_TRACE(method);
    log.clear();
    EditReply r = Call(method, "{\"version\": 1}");
    EXPECT_FALSE(r.replied);
    if (method[0] != '\0') {
      EXPECT_NE(log.find(std::string("Logics_JSONMessageReceived: ") + method), std::string::npos);
    }
  }
}

TEST_F(Editing, DiscoverAnswersTheControllersIdentity) {
  ASSERT_EQ(StartEngine(), 0);
  json_t* saved = g_DorvCore.config;
  JanssonPtr config = ParseJson(R"({"id": "50469327-0000-0000-0000-020000000001", "name": "ZED01", "area": "Hall"})");
  g_DorvCore.config = config.get();
  EditReply r = Call("Discover", "{}");
  g_DorvCore.config = saved;
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.code, 0);
  JanssonPtr expect =
      ParseJson(R"({"uuid": "50469327-0000-0000-0000-020000000001", "version": 4, "name": "ZED01", "area": "Hall"})");
  EXPECT_TRUE(json_equal(r.data.get(), expect.get())) << JanssonText(json_dumps(r.data.get(), 0)).get();
}

// --- overview and file data ----------------------------------------------------------------

TEST_F(Editing, OverviewListsEachApplicationsStagedOrLiveSummary) {
  const std::string described = "\"description\": \"Boiler\"";
  Store(Uuid(1), Doc(Uuid(1), {}, described));
  Store(Uuid(2), Doc(Uuid(2), {}));  // no description: left out
  Store(Uuid(3), Doc(Uuid(3), {}, "\"description\": \"Fans\""));
  ASSERT_EQ(StartEngine(), 0);
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(3)) + ".save",
                            "{\"hash\": {\"h\": \"x\"}, \"file\": {\"name\": \"Staged\", \"description\": \"New\"}}"));
  EditReply r = Call("GetOverviewData", "{}");
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.code, 0);
  json_t* list = json_object_get(r.data.get(), "apps");
  ASSERT_EQ(json_array_size(list), 2u) << JanssonText(json_dumps(r.data.get(), 0)).get();
  std::vector<std::string> seen;
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* e = json_array_get(list, i);
    seen.push_back(std::string(JSON_getString(e, "uuid", "")) + " " + JSON_getString(e, "name", "") + " " +
                   JSON_getString(e, "description", "") + " " +
                   (json_is_object(json_object_get(e, "hash")) ? "#" : ""));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{Uuid(1) + " Test Boiler #", Uuid(3) + " Staged New #"}));
}

TEST_F(Editing, GetFileDataPrefersTheStagedDocumentAndReportsNone) {
  Store(u, Doc(u, {}));
  ASSERT_EQ(StartEngine(), 0);
  EditReply r = CallFor("GetFileData", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_STREQ(JSON_getString(r.data.get(), "file/uuid", ""), u.c_str());
  ASSERT_TRUE(WriteFileText(live + ".save", R"({"staged": true})"));
  r = CallFor("GetFileData", u);
  EXPECT_TRUE(json_is_true(json_object_get(r.data.get(), "staged")));
  fs::remove(live + ".save");
  fs::remove(live);
  r = CallFor("GetFileData", u);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.text(), "Failed to read app from disk!");
}

// --- the edit cycle ------------------------------------------------------------------------

// SetFileData (new) -> GetFileData -> SetFileData (existing) -> GetFileData
// (staged) -> Commit -> the new document runs -> RPD / WPD -> Delete, with the
// files of "Logics/apps" after each step.
TEST_F(Editing, FullEditCycle) {
  ASSERT_EQ(StartEngine(), 0);
  const std::string one = Doc(u, {Block(1, k_Every, Uuid(101))});
  EditReply r = CallFor("SetFileData", u, "\"file\": " + one);
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.text(), "App created on disk");
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{u + ".wlogic"}));
  JanssonPtr stored = LoadJson(live);
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(json_is_false(JSON_getObject(stored.get(), "hash/s")));
  ASSERT_NE(App(u), nullptr);
  runs.clear();
  Work(200);
  EXPECT_GT(RunsOf(1), 0) << "the new application runs";

  r = CallFor("GetFileData", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(json_equal(r.data.get(), stored.get()));

  // Stage a second version with a second block; the live one runs on.
  const std::string two =
      Doc(u, {Block(1, k_Every, Uuid(101)), Block(2, k_Every, Uuid(102), R"("persistent": {"Step": 2})")});
  r = CallFor("SetFileData", u, "\"file\": " + two);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text(), "App saved to disk");
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{u + ".wlogic", u + ".wlogic.save"}));
  EXPECT_TRUE(json_equal(LoadJson(live).get(), stored.get())) << "the live document is unchanged";
  runs.clear();
  Work(200);
  EXPECT_EQ(RunsOf(2), 0);
  r = CallFor("GetFileData", u);
  EXPECT_EQ(json_array_size(JSON_getObject(r.data.get(), "file/block")), 2u) << "the staged document is read";

  clock.SetRealtime(static_cast<uint64_t>(k_Now + 10) * 1000);
  r = CallFor("Commit", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text(), "OK");
  EXPECT_EQ(FilesIn("Logics/apps"),
            (std::vector<std::string>{u + ".wlogic", u + ".wlogic." + std::to_string(k_Now + 10) + ".commit"}));
  EXPECT_TRUE(json_equal(LoadJson(Kept(live, "commit", k_Now + 10)).get(), stored.get()));
  EXPECT_EQ(json_array_size(JSON_getObject(LoadJson(live).get(), "file/block")), 2u);
  runs.clear();
  Work(200);
  EXPECT_GT(RunsOf(2), 0) << "the committed document runs";
  LogicsApp* app = App(u);
  ASSERT_NE(app, nullptr);
  auto* second = static_cast<TestProbe*>(static_cast<LogicsBlock*>(app->blocks.tail->data)->data);
  EXPECT_EQ(second->step, 2);

  // Settings: none yet, then written and read back; the block takes them.
  r = CallFor("RPD", u);
  EXPECT_EQ(r.code, -5);
  EXPECT_EQ(r.text(), "Failed to load file from disk!");
  const std::string settings = "{\"block\": [{\"uuid\": \"" + Uuid(102) + "\", \"data\": {\"Step\": 7}}]}";
  r = CallFor("WPD", u, "\"data\": " + settings);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text(), "OK");
  EXPECT_TRUE(json_equal(LoadJson(live + ".settings").get(), ParseJson(settings).get()));
  EXPECT_FALSE(fs::exists(live + ".settings.tmp"));
  EXPECT_EQ(App(u), app) << "the same record is rebuilt";
  Work(200);
  second = static_cast<TestProbe*>(static_cast<LogicsBlock*>(app->blocks.tail->data)->data);
  EXPECT_EQ(second->step, 7);
  EXPECT_EQ(second->out, 7) << "the rebuilt block has run with the new settings";
  r = CallFor("RPD", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(json_equal(r.data.get(), ParseJson(settings).get()));

  clock.SetRealtime(static_cast<uint64_t>(k_Now + 20) * 1000);
  r = CallFor("Delete", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text(), "OK");
  EXPECT_EQ(App(u), nullptr);
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{u + ".wlogic." + std::to_string(k_Now + 10) + ".commit",
                                                              u + ".wlogic." + std::to_string(k_Now + 20) + ".delete",
                                                              u + ".wlogic.settings"}));
  runs.clear();
  Work(200);
  EXPECT_EQ(runs.size(), 0u) << "nothing of it runs any more";
  r = CallFor("Commit", u);
  EXPECT_EQ(r.code, -3);
}

// --- SetFileData --------------------------------------------------------------------------

TEST_F(Editing, UpperCaseUuidFindsTheApplicationForSetFileDataOnly) {
  Store(u, Doc(u, {}));
  ASSERT_EQ(StartEngine(), 0);
  const std::string upper = "5A5A5A5A-0000-4000-8000-000000000001";
  EditReply r = CallFor("SetFileData", upper, "\"file\": " + Doc(u, {}));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(live + ".save"));
  EXPECT_EQ(engine->applications.count, 1);
  r = CallFor("Commit", upper);
  EXPECT_EQ(r.code, -3);
  EXPECT_TRUE(fs::exists(live + ".save"));
}

TEST_F(Editing, NewApplicationMustCarryTheRequestsUuid) {
  ASSERT_EQ(StartEngine(), 0);
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"another uuid", Doc(Uuid(9), {})},
      {"no uuid", R"({"version": 4, "hash": {}, "file": {"block": []}})"},
      {"uuid not a uuid", Doc("nope", {})},
      {"uuid as a number", R"({"version": 4, "hash": {}, "file": {"uuid": 5, "block": []}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditReply r = CallFor("SetFileData", u, "\"file\": " + c.file);
    EXPECT_EQ(r.code, -6);
    EXPECT_EQ(r.text(), "App uuid in file does not match the request!");
  }
  EXPECT_EQ(engine->applications.count, 0);
  EXPECT_TRUE(FilesIn("Logics/apps").empty());
  EXPECT_NE(log.find("SetFileData refused, \"file\"/\"uuid\" is not " + u), std::string::npos);
}

TEST_F(Editing, NewApplicationThatDoesNotBuildIsRefused) {
  ASSERT_EQ(StartEngine(), 0);
  std::string bad = Doc(u, {});
  bad.replace(bad.find("\"version\": 4"), 12, "\"version\": 5");
  EditReply r = CallFor("SetFileData", u, "\"file\": " + bad);
  EXPECT_EQ(r.code, -5);
  EXPECT_EQ(r.text(), "Failed to create app!");
  EXPECT_NE(log.find("LogicsApp_Initialize: -3"), std::string::npos);
  EXPECT_EQ(engine->applications.count, 0);
  EXPECT_TRUE(FilesIn("Logics/apps").empty());
}

TEST_F(Editing, NewApplicationWithABlockOfARunningOneIsRefused) {
  Store(Uuid(2), Doc(Uuid(2), {Block(1, k_Every, Uuid(201))}));
  ASSERT_EQ(StartEngine(), 0);
  EditReply r = CallFor("SetFileData", u, "\"file\": " + Doc(u, {Block(1, k_Every, Uuid(201))}));
  EXPECT_EQ(r.code, -5);
  EXPECT_EQ(engine->applications.count, 1);
  EXPECT_FALSE(fs::exists(live));
}

// The staged file is written but cannot be committed (no "hash"): -4, and the
// application stays, placed, so that a later stage and commit finish it.
TEST_F(Editing, NewApplicationWhoseCommitFailsStaysToBeFinished) {
  ASSERT_EQ(StartEngine(), 0);
  const std::string noHash = "{\"version\": 4, \"file\": {\"uuid\": \"" + u + "\", \"name\": \"N\", \"block\": []}}";
  EditReply r = CallFor("SetFileData", u, "\"file\": " + noHash);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.text(), "Failed to commit .save file!");
  ASSERT_NE(App(u), nullptr);
  EXPECT_STREQ(App(u)->path.text, live.c_str());
  EXPECT_FALSE(fs::exists(live));
  r = CallFor("SetFileData", u, "\"file\": " + Doc(u, {}));
  EXPECT_EQ(r.code, 0);
  r = CallFor("Commit", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(live));
}

// A staged file that cannot be written (a folder stands in its place): -5,
// for a running application and for a new one; the new one stays, placed,
// and a later stage and commit finish it.
TEST_F(Editing, StagedFileThatCannotBeWritten) {
  const std::string other = Uuid(2);
  Store(other, Doc(other, {}));
  ASSERT_EQ(StartEngine(), 0);
  const struct {
    const char* name;
    std::string uuid;
  } cases[] = {{"running application", other}, {"new application", u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staged = AppPath(c.uuid) + ".save";
    ASSERT_TRUE(fs::create_directories(staged + "/x"));
    log.clear();
    EditReply r = CallFor("SetFileData", c.uuid, "\"file\": " + Doc(c.uuid, {}));
    EXPECT_EQ(r.code, -5);
    EXPECT_EQ(r.text(), "Failed to save file to disk!");
    EXPECT_NE(log.find("LogicsApp_SetFileData: -1"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_directory(staged));
    ASSERT_NE(App(c.uuid), nullptr);
    fs::remove_all(staged);
  }
  EXPECT_FALSE(fs::exists(live)) << "nothing committed for the new application";
  EditReply r = CallFor("SetFileData", u, "\"file\": " + Doc(u, {}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text(), "App saved to disk");
  EXPECT_EQ(CallFor("Commit", u).code, 0);
  EXPECT_TRUE(fs::exists(live));
}

// A template sent as a new application is imported under a uuid of its own,
// and filed under that uuid (not the request's).
TEST_F(Editing, TemplateDocumentIsImportedAsANewApplication) {
  ASSERT_EQ(StartEngine(), 0);
  const std::string tmpl =
      Doc(u, {Block(1, k_Every, Uuid(101))}, "", R"("template": {"active": true, "uuid": "origin"})");
  EditReply r = CallFor("SetFileData", u, "\"file\": " + tmpl);
  ASSERT_EQ(r.code, 1) << log;
  EXPECT_EQ(r.text(), "App created on disk");
  ASSERT_EQ(engine->applications.count, 1);
  auto* app = static_cast<LogicsApp*>(engine->applications.head->data);
  EXPECT_STRNE(app->uuidText, u.c_str());
  const std::string path = AppPath(app->uuidText);
  EXPECT_STREQ(app->path.text, path.c_str());
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{std::string(app->uuidText) + ".wlogic"}));
  JanssonPtr stored = LoadJson(path);
  EXPECT_TRUE(json_is_false(JSON_getObject(stored.get(), "template/active")));
  EXPECT_STREQ(JSON_getString(stored.get(), "file/uuid", ""), app->uuidText);
  EXPECT_STRNE(JSON_getString(json_array_get(JSON_getObject(stored.get(), "file/block"), 0), "uuid", ""),
               Uuid(101).c_str());
  runs.clear();
  Work(100);
  EXPECT_GT(RunsOf(1), 0);
}

// --- Commit, Delete, WPD failures ---------------------------------------------------------

TEST_F(Editing, CommitWithoutAStagedFile) {
  Store(u, Doc(u, {}));
  ASSERT_EQ(StartEngine(), 0);
  EditReply r = CallFor("Commit", u);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.text(), "Failed to commit .save file!");
  EXPECT_NE(log.find("LogicsApp_Commit: -1"), std::string::npos);
  EXPECT_EQ(FilesIn("Logics/apps"), (std::vector<std::string>{u + ".wlogic"}));
}

TEST_F(Editing, DeleteThatCannotKeepTheDocumentLeavesTheApplication) {
  Store(u, Doc(u, {}));
  ASSERT_EQ(StartEngine(), 0);
  fs::remove(live);
  EditReply r = CallFor("Delete", u);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.text(), "Failed to delete app!");
  EXPECT_NE(log.find("LogicsApp_Delete: -1"), std::string::npos);
  EXPECT_NE(App(u), nullptr);
}

// A settings write that cannot be completed leaves the application running
// on its old settings, and nothing on disk changes.
TEST_F(Editing, FailedWPDLeavesTheOldSettingsRunning) {
  const std::string settings = "{\"block\": [{\"uuid\": \"" + Uuid(101) + "\", \"data\": {\"Step\": 3}}]}";
  Store(u, Doc(u, {Block(1, k_Every, Uuid(101), R"("persistent": {"Step": 2})")}));
  ASSERT_TRUE(WriteFileText(live + ".settings", settings));
  ASSERT_EQ(StartEngine(), 0);
  LogicsApp* app = App(u);
  ASSERT_NE(app, nullptr);
  const std::string doc = ReadFileText(live);
  const std::string newSettings = "\"data\": {\"block\": [{\"uuid\": \"" + Uuid(101) + "\", \"data\": {\"Step\": 9}}]}";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  } cases[] = {
      {"live document unreadable", [&] { WriteFileText(live, "{\"version\": 4,"); }, [&] { WriteFileText(live, doc); }},
      {"live document of another version", [&] { WriteFileText(live, "{\"version\": 5}"); },
       [&] { WriteFileText(live, doc); }},
      {"settings file cannot be replaced",
       [&] {
         fs::rename(live + ".settings", "kept");
         fs::create_directories(live + ".settings/x");
       },
       [&] {
         fs::remove_all(live + ".settings");
         fs::rename("kept", live + ".settings");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EditReply r = CallFor("WPD", u, newSettings);
    EXPECT_EQ(r.code, -7);
    EXPECT_EQ(r.text(), "Failed to write data to disk!");
    c.mend();
    EXPECT_EQ(App(u), app);
    ASSERT_EQ(app->blocks.count, 1);
    EXPECT_EQ(static_cast<TestProbe*>(static_cast<LogicsBlock*>(app->blocks.head->data)->data)->step, 3);
    EXPECT_EQ(ReadFileText(live + ".settings"), settings);
  }
  EditReply r = CallFor("WPD", u, newSettings);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(static_cast<TestProbe*>(static_cast<LogicsBlock*>(app->blocks.head->data)->data)->step, 9);
}

TEST_F(Editing, RPDLoadsTheSettingsFileOnFirstUse) {
  Store(u, Doc(u, {}));
  ASSERT_EQ(StartEngine(), 0);
  ASSERT_TRUE(WriteFileText(live + ".settings", R"({"block": [], "note": "late"})"));
  EditReply r = CallFor("RPD", u);
  EXPECT_EQ(r.code, 0);
  EXPECT_STREQ(JSON_getString(r.data.get(), "note", ""), "late");
}

// --- the session's lifetime -----------------------------------------------------------------

TEST_F(Editing, DisposedEngineNoLongerAnswers) {
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_TRUE(Call("GetOverviewData", "{}").replied);
  wComSession* session = engine->session;
  ASSERT_NE(session, nullptr);
  StopEngine();
  char line[64];
  snprintf(line, sizeof line, "wComDevice_DestroySession(%p)\r\n", static_cast<void*>(session));
  EXPECT_NE(log.find(line), std::string::npos);
  snprintf(line, sizeof line, "wComDevice_RemoveSession(%p)\r\n", static_cast<void*>(session));
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(a.device->sessions.count, 0);
  EXPECT_FALSE(Call("GetOverviewData", "{}").replied);
}

TEST_F(Editing, WithoutASessionDeviceTheApplicationsStillRun) {
  Store(u, Doc(u, {Block(1, k_Every, Uuid(101))}));
  ASSERT_EQ(StartEngine(false), 0);
  EXPECT_EQ(engine->session, nullptr);
  Work(100);
  EXPECT_GT(RunsOf(1), 0);
  EXPECT_FALSE(Call("GetOverviewData", "{}").replied);
}

}  // namespace
