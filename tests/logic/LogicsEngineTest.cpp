// The logic engine's start and end in a temporary working folder: its
// folders and their failure codes, "Logics/settings.json", which files of
// "Logics/apps" are loaded, and disposal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogicsTestDocs.h"
#include "LogicsTestFamily.h"
#include "core/foundation/JSON.h"
#include "logic/Logics.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace logics_test;

// Block type whose factory row the fixture hands to the probe family, so a document block of this
// type runs the tests' own code and counts in g_TestProbeDisposed.
constexpr uint32_t k_Every = 201;

// TearDown runs before the members are destroyed, so the engine ends while the worker, the clock
// and the probe's factory row still exist. Members go in reverse order of declaration, which
// leaves the temporary folder until last.
struct Engine : ::testing::Test {
  TempDir dir{true};
  VirtualClock clock;
  WorkerScope worker;
  TestProbeTypes probe{{k_Every}};
  Logics* engine = nullptr;
  std::string out;

  // Tests write their documents before Start(), so the apps folder has to exist ahead of the
  // engine.
  void SetUp() override { fs::create_directories("Logics/apps"); }

  void TearDown() override {
    CaptureStdout q;
    // Null arrives here after a failed start or when a test ended the engine itself. Such tests
    // must clear the pointer, or the same engine would be disposed twice.
    Logics_Dispose(engine);
    q.Take();
  }
  // Each call replaces the text in out, so expectations on it concern the latest start only.
  int Start() {
    CaptureStdout q;
    int rc = Logics_Initialize(&engine);
    out = q.Take();
    if (rc != 0) engine = nullptr;
    return rc;
  }
  // The paths are copied and sorted because the list follows the order in which the folder was
  // read, which a test can't predict.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> paths;
    LinkedList_ForEach<LogicsApp>(&engine->applications, [&](LogicsApp* a) { paths.push_back(a->path.text); });
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_F(Engine, FirstStartMakesItsFoldersSettingsAndTask) {
  ASSERT_EQ(Start(), 0);
  EXPECT_TRUE(fs::is_directory("Logics/apps"));
  EXPECT_TRUE(fs::is_directory("Logics/storage"));
  EXPECT_STREQ(engine->root, "Logics");
  EXPECT_STREQ(engine->path.text, "Logics/storage");
  // Compared byte for byte: another indent, a trailing newline or one more member in the written
  // file fails here.
  EXPECT_EQ(ReadFileText("Logics/settings.json"), "{\n \"version\": 4\n}");
  EXPECT_NE(out.find("Logics settings saved to \"Logics/settings.json\""), std::string::npos) << out;
  ASSERT_NE(engine->task, nullptr);
  EXPECT_STREQ(engine->task->name.text, "Logics/Logics");
  EXPECT_EQ(engine->session, nullptr) << "no session device here";
  EXPECT_EQ(engine->applications.count, 0);
}

struct SettingsCase {
  const char* name;
  const char* file;  // none: no file
  bool replaced;
  const char* line;  // printed before the standard settings are used
};

TEST_F(Engine, SettingsFileOfAnotherVersionOrUnreadableIsReplaced) {
  // The expected line for the missing file stops after "Error ", so the number that follows is
  // left open. The last row has no line, as nothing may be replaced there.
  const SettingsCase cases[] = {
      {"missing", nullptr, true, "Failed to load \"Logics/settings.json\"! Error "},
      {"version 3", "{\"version\": 3}", true, "Error -2 when reading Logics settings, standard settings is used!"},
      {"no version", "{\"x\": 1}", true, "Error -2 when reading Logics settings, standard settings is used!"},
      {"not an object", "[4]", true, "Error -2 when reading Logics settings, standard settings is used!"},
      {"not JSON", "{\"version\": 4", true, "Failed to load Logics settings, standard settings is used!"},
      {"version 4 with more", "{\"version\": 4, \"keep\": true}", false, nullptr},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, above all its settings file, which would otherwise
    // satisfy the "missing" case.
    fs::remove_all("Logics");
    fs::create_directories("Logics");
    if (c.file != nullptr) {
      ASSERT_TRUE(WriteFileText("Logics/settings.json", c.file));
    }
    ASSERT_EQ(Start(), 0);
    if (c.replaced) {
      EXPECT_EQ(ReadFileText("Logics/settings.json"), "{\n \"version\": 4\n}");
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      // The extra "keep" member would be lost if the engine rewrote the file from its own
      // settings, so equality shows that the file was left alone.
      EXPECT_EQ(ReadFileText("Logics/settings.json"), c.file);
      EXPECT_EQ(out.find("standard settings"), std::string::npos) << out;
    }
    // Holds for both outcomes; the fallback 0 keeps an absent member from passing as version 4.
    EXPECT_EQ(JSON_getInt(engine->settings, "version", 0), 4);
    CaptureStdout q;
    // The next Start() overwrites the pointer, so each case has to end its own engine before the
    // loop goes on.
    Logics_Dispose(engine);
    engine = nullptr;
    q.Take();
  }
}

TEST_F(Engine, OnlyRegularWlogicFilesAreLoaded) {
  fs::create_directories("Logics/apps/" + Uuid(9) + ".wlogic");  // a folder
  const std::string a = AppPath(Uuid(1));
  const std::string b = AppPath(Uuid(2));
  ASSERT_TRUE(WriteFileText(a, Doc(Uuid(1), {Block(1, k_Every, Uuid(101))})));
  ASSERT_TRUE(WriteFileText(b, Doc(Uuid(2), {})));
  // These names hold the extension in the wrong place, in capitals or with nothing before it. Each
  // gets a well-formed document with a third uuid, so a file picked by mistake isn't hidden by
  // unreadable content.
  for (const std::string& companion :
       {a + ".save", a + ".settings", a + ".1700000000.commit", a + ".tmp", b + ".1700000000.delete",
        std::string("Logics/apps/.wlogic"), std::string("Logics/apps/x.WLOGIC")}) {
    ASSERT_TRUE(WriteFileText(companion, Doc(Uuid(3), {})));
  }
  ASSERT_EQ(mkfifo(AppPath(Uuid(4)).c_str(), 0600), 0);  // would never end a read
  ASSERT_EQ(Start(), 0);
  // Uuid() pads its number to twelve digits, so the sorted order is a, then b.
  EXPECT_EQ(Loaded(), (std::vector<std::string>{a, b}));
  EXPECT_NE(out.find("wLogicApp \"" + a + "\" loaded from disk\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wLogicApp \"" + b + "\" loaded from disk\r\n"), std::string::npos);
}

// Stored applications that share block uuids (copies of one template made
// before imports renewed them) all load; each one after the first that has a
// shared uuid says so in one line, naming them in its block order. Which one
// is first depends on the folder's order.
TEST_F(Engine, StoredApplicationsSharingBlockUuidsLoadWithOneLineEach) {
  // Indexed by application number, hence the empty entry at 0. Applications 1 and 2 share 101 and
  // 103, 1 and 4 share 102, and 3 shares nothing.
  const std::vector<std::vector<int>> blocks = {{}, {101, 102, 103}, {103, 201, 101}, {301}, {102}};
  for (int app = 1; app <= 4; ++app) {
    std::vector<std::string> list;
    for (size_t i = 0; i < blocks[app].size(); ++i) {
      // Block ids restart at 1 in each document, so between applications only the uuids tell a
      // shared block from another.
      list.push_back(Block(static_cast<int>(i) + 1, k_Every, Uuid(blocks[app][i])));
    }
    ASSERT_TRUE(WriteFileText(AppPath(Uuid(app)), Doc(Uuid(app), list)));
  }
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(engine->applications.count, 4);
  // What each application should name: in load order, its block uuids (in
  // its own order) that an application loaded before it has.
  std::vector<int> order;
  LinkedList_ForEach<LogicsApp>(&engine->applications, [&](LogicsApp* a) {
    for (int app = 1; app <= 4; ++app) {
      if (Uuid(app) == a->uuidText) order.push_back(app);
    }
  });
  ASSERT_EQ(order.size(), 4u);
  std::vector<int> seen;
  size_t lines = 0;
  for (int app : order) {
    SCOPED_TRACE(app);
    std::string named;
    for (int b : blocks[app]) {
      // With load order 1, 2, 3, 4, application 2 names 103 then 101, and 4 names 102, giving two
      // lines. With order 4, 2, 1, 3 only application 1 names any: 101, 102, 103.
      if (std::find(seen.begin(), seen.end(), b) != seen.end()) named += (named.empty() ? "" : ", ") + Uuid(b);
    }
    // Added after the check above, so an application's own blocks don't count as shared with
    // itself.
    for (int b : blocks[app]) seen.push_back(b);
    const std::string head = "LogicsApp \"" + AppPath(Uuid(app)) + "\": blocks ";
    if (named.empty()) {
      EXPECT_EQ(out.find(head), std::string::npos) << out;
      continue;
    }
    ++lines;
    EXPECT_NE(out.find(head + named + " share their uuids with running applications (loaded as stored)"),
              std::string::npos)
        << out;
  }
  EXPECT_GE(lines, 1u) << "in any order, one application at least shares";
  // The total catches surplus lines that the searches by application would miss.
  EXPECT_EQ(CountText(out, "share their uuids"), lines) << out;
}

TEST_F(Engine, ApplicationThatFailsIsSkippedWithItsTwoLines) {
  const std::string bad = AppPath(Uuid(1));
  ASSERT_TRUE(WriteFileText(bad, "{\"version\": 5}"));
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(2)), Doc(Uuid(2), {})));
  // Either of the two files may be read first, so the checks below expect one loaded application
  // and leave the path out of the -7 line.
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(3)), Doc(Uuid(2), {})));  // the same application uuid again
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(engine->applications.count, 1);
  // The first message has no line end of its own, so both stand on one printed line: -3 from the
  // initialization, then -1 as the error code.
  EXPECT_NE(out.find("LogicsApp_Initialize: -3Failed to initiate wLogicApp \"" + bad + "\", errorcode: -1\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("LogicsApp_Initialize: -7Failed to initiate wLogicApp \""), std::string::npos);
}

TEST_F(Engine, FolderFailuresGiveTheirCodes) {
  const struct {
    const char* name;
    const char* blocker;  // a plain file where the folder must go
    int rc;
  } cases[] = {
      {"engine folder", "Logics", -2},
      {"apps folder", "Logics/apps", -3},
      {"storage folder", "Logics/storage", -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("Logics");
    // The parent must exist for a nested blocker, but for the engine folder itself the name has to
    // stay free for the plain file.
    if (std::string(c.blocker) != "Logics") fs::create_directories("Logics");
    ASSERT_TRUE(WriteFileText(c.blocker, "x"));
    EXPECT_EQ(Start(), c.rc);
    EXPECT_EQ(engine, nullptr);
  }
}

TEST_F(Engine, DisposeEndsTheTaskAndEveryApplication) {
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(1)), Doc(Uuid(1), {Block(1, k_Every, Uuid(101))})));
  ASSERT_EQ(Start(), 0);
  // Both task pointers are taken now, because the engine and application records that hold them
  // can't be read after disposal.
  StateMachineTask* engineTask = engine->task;
  auto* app = static_cast<LogicsApp*>(engine->applications.head->data);
  StateMachineTask* appTask = app->task;
  // The counter is global and runs on across tests, so only its increase is compared: one probe
  // block, one more disposal.
  const int disposed = g_TestProbeDisposed;
  CaptureStdout q;
  Logics_Dispose(engine);
  engine = nullptr;
  const std::string said = q.Take();
  EXPECT_EQ(g_TestProbeDisposed, disposed + 1);
  EXPECT_NE(said.find("LogicsApp_Dispose(" + AppPath(Uuid(1)) + ");"), std::string::npos);
  // Disposal only marks the tasks as removed and leaves freeing them to the worker, so these flags
  // must be read before the worker runs again.
  EXPECT_EQ(engineTask->removed, 1);
  EXPECT_EQ(appTask->removed, 1);
  StateMachineWorker_Work();  // the worker frees each on its visit
  StateMachineWorker_Work();
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
}

}  // namespace
