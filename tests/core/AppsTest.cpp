// The application-module framework on virtual time: registration and the
// settings file, start, retry, work and stop from the task "Apps", the
// "Services" methods and each module's "read_config" and "write_config",
// all through the real device and session dispatch.
#include "core/Apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppsFixture.h"
#include "core/foundation/File.h"
#include "messaging/CloudClient.h"

namespace {

// All three ids are in lower case, and tests rely on that: the capital form of kA is a duplicate
// to Apps_Register but an unknown id to "disable".
constexpr const char* kA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kC = "cccccccc-0000-4000-8000-00000000000c";

// A module of the tests: its operations count their calls and note them in
// one shared journal, so that the order across modules shows.
struct TestModule {
  // Filled by Apps_Register and left null when the registration is refused. It must not be
  // followed after Apps_DisposeGlobal, because the App goes with the registry.
  App* app = nullptr;
  std::string tag;
  // Borrowed from the fixture. It has to be set before an operation runs, since start, stop and
  // configure append to it without a null check.
  std::vector<std::string>* journal = nullptr;
  int startResult = 0;  // what start answers
  int stopResult = 0;   // what stop answers
  int starts = 0, stops = 0, works = 0, configures = 0, messages = 0;
  // What configure does with the settings it gets.
  enum class Mode { Keep, AddInterval, Fail, NotAnObject } mode = Mode::Keep;
  // Runs after the start has been noted in the journal and before its result is returned, so
  // whatever it registers shows up behind this module's "start" entry.
  std::function<void()> onStart;  // extra work of a start

  // The registry hands back App::user untyped. The cast holds because Add stores a TestModule
  // pointer there.
  static TestModule* Of(void* user) { return static_cast<TestModule*>(user); }
  static int Start(void* user) {
    TestModule* m = Of(user);
    m->starts++;
    m->journal->push_back("start " + m->tag);
    if (m->onStart) m->onStart();
    return m->startResult;
  }
  static int Stop(void* user) {
    TestModule* m = Of(user);
    m->stops++;
    m->journal->push_back("stop " + m->tag);
    return m->stopResult;
  }
  // Counts but writes nothing to the journal. Work runs on each visit of a started module, so
  // entries here would break the exact journal comparisons.
  static int Work(void* user, uint64_t) {
    Of(user)->works++;
    return 0;
  }
  // A non-null result is a reference of its own for the caller: either the settings object it was
  // given with one more count, or a new array. Null means that the module gives up on these
  // settings.
  static json_t* Configure(void* user, json_t* settings) {
    TestModule* m = Of(user);
    m->configures++;
    m->journal->push_back("configure " + m->tag);
    switch (m->mode) {
      case Mode::Keep: return json_incref(settings);
      case Mode::AddInterval:
        // Adds the default only when the key is missing, so an interval that was sent stays as it
        // is, and configuring the result once more changes nothing.
        if (json_object_get(settings, "interval") == nullptr)
          json_object_set_new(settings, "interval", json_integer(5));
        return json_incref(settings);
      case Mode::Fail:
        json_object_set_new(settings, "half", json_true());  // changed, then given up: must not be kept
        return nullptr;
      case Mode::NotAnObject: return json_array();
    }
    // Each mode above returns by itself; only a value outside the enum would get here, and it
    // counts as giving up.
    return nullptr;
  }
  // The reply holds its own reference to the body ("O" in json_pack adds a count), so the reply
  // stays valid when the body is released.
  static int Message(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t) {
    TestModule* m = Of(user);
    m->messages++;
    *reply = json_pack("{s:O}", "echo", body);
    // Comes back as the code of the answer, which shows that a module's own result is passed on
    // unchanged.
    return 7;
  }
};

struct AppsTest : AppsFixture {
  std::vector<std::string> journal;
  // Holds pointers, not the modules themselves: App::user and the references returned by Add stay
  // valid while the vector grows, even when a module is added from within another one's start.
  std::vector<std::unique_ptr<TestModule>> modules;

  // Registers a module with the given operations; fails the test when it cannot.
  TestModule& Add(const char* uuid, const char* tag, bool start = true, bool stop = true, bool configure = true,
                  bool message = false) {
    auto m = std::make_unique<TestModule>();
    m->tag = tag;
    m->journal = &journal;
    CaptureStdout q;
    const int r = Apps_Register(uuid, tag, "icon", &m->app);
    // Replaces the earlier content of log, so right after Add it holds the output of this
    // registration alone.
    log = q.Take();
    // EXPECT and not ASSERT, because a fatal assertion cannot leave a function that returns a
    // value. After a refusal the code goes on with a null app, hence the check below.
    EXPECT_EQ(r, 0) << log;
    if (m->app != nullptr) {
      // The user pointer and the operations are set after the registration, which therefore runs
      // without them. They must be in place before the next visit, which is where configure and
      // start are called.
      m->app->user = m.get();
      m->app->operations = App_Operations{.start = start ? &TestModule::Start : nullptr,
                                          .configure = configure ? &TestModule::Configure : nullptr,
                                          .message = message ? &TestModule::Message : nullptr,
                                          .work = &TestModule::Work,
                                          .stop = stop ? &TestModule::Stop : nullptr};
    }
    modules.push_back(std::move(m));
    return *modules.back();
  }
};

// --- registration and the settings file -----------------------------------------------------

TEST_F(AppsTest, RegistrationWritesTheDefaultFileAndOpensTheModuleSession) {
  TestModule& a = Add(kA, "Alpha");
  EXPECT_EQ(ConfigText(kA), FileOf(true));
  // "started" in this line follows the enabled flag, not App::started: it says True here although
  // the module has not run yet, and False for a module disabled in its file.
  EXPECT_NE(log.find(std::string("App_Initialize(") + kA + "): Alpha (started: True)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Folder_Create(apps/") + kA + "): 0\r\n"), std::string::npos) << log;
  ASSERT_NE(a.app->session, nullptr);
  EXPECT_EQ(a.app->session->network, g_CloudNetwork);
  const wComSession* s = a.app->session->session;
  EXPECT_EQ(s->device, device);
  // The session is addressed by the module's own id as function, on channel 0, and carries no
  // remote id.
  EXPECT_EQ(ComValue_ToString(&s->function).c_str(), std::string("UUID(") + kA + ")");
  EXPECT_EQ(ComValue_ToString(&s->channel).c_str(), std::string("UI8(0)"));
  EXPECT_EQ(s->remoteId.type, ComValue_Type_NONE);
  EXPECT_EQ(a.app->enabled, 1);
  // Registration alone starts nothing; the start waits for the first visit of the task.
  EXPECT_EQ(a.app->started, 0);
  EXPECT_EQ(Apps_Find(kA), a.app);
}

TEST_F(AppsTest, RegistrationRefusals) {
  App* app = nullptr;
  CaptureStdout q;
  EXPECT_EQ(Apps_Register("not-a-uuid", "X", "i", &app), -1);
  // The first 36 characters are a valid id, so this is refused only if the whole text is checked
  // and not just its beginning.
  EXPECT_EQ(Apps_Register("aaaaaaaa-0000-4000-8000-00000000000a-and-more", "X", "i", &app), -1);
  EXPECT_EQ(Apps_Register(nullptr, "X", "i", &app), -1);
  std::string out = q.Take();
  EXPECT_EQ(app, nullptr);
  // A refusal is logged at two levels with different numbers: the inner step reports -1,
  // Apps_Register then logs -2, and the caller gets -1. Keep this in mind when matching a log line
  // to a returned code.
  EXPECT_NE(out.find("App_InitializePtr: Failed to initialize App. Errorocode: -1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Apps_Register: Failed to initialize App. Errorocode: -2\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_Apps->apps.count, 0);

  TestModule& a = Add(kA, "Alpha");
  // Switches the file to disabled behind the registry's back. If a refused duplicate wrote the
  // default file, the text would turn back to enabled, and the check further down would show it.
  ASSERT_TRUE(WriteFileText(ConfigPath(kA), FileOf(false)));
  CaptureStdout q2;
  // The same id again, also in capitals: refused, and the first one is untouched.
  EXPECT_EQ(Apps_Register(kA, "Again", "i", &app), -3);
  EXPECT_EQ(Apps_Register("AAAAAAAA-0000-4000-8000-00000000000A", "Again", "i", &app), -3);
  q2.Take();
  // The out pointer is left alone on refusal, so a caller may test it for null if it was null
  // before.
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(g_Apps->apps.count, 1);
  EXPECT_STREQ(a.app->name, "Alpha");
  EXPECT_EQ(ConfigText(kA), FileOf(false));
  EXPECT_EQ(device->sessions.count, 2) << "Services and Alpha only";
}

TEST_F(AppsTest, NameAndIconAreCut) {
  // 80 characters are cut to 64, and the 19 characters of the icon to 16, so "XYZ" is lost. Too
  // long a text is shortened without failing the registration.
  const std::string longName(80, 'n');
  App* app = nullptr;
  CaptureStdout q;
  ASSERT_EQ(Apps_Register(kA, longName.c_str(), "0123456789abcdefXYZ", &app), 0);
  q.Take();
  EXPECT_EQ(std::string(app->name), longName.substr(0, 64));
  EXPECT_STREQ(app->icon, "0123456789abcdef");
}

TEST_F(AppsTest, TheSettingsFileIsCheckedKeyByKey) {
  struct Case {
    const char* name;
    const char* file;    // none: no file
    int enabled;         // the flag after registration
    std::string after;   // the file afterwards ("=" for unchanged)
    const char* logged;  // a line that says why, or none
  };
  // Kept in a variable because Case::file stores a bare pointer, which must stay valid through the
  // loop. Its spacing differs from what the writer produces, so a needless rewrite would change
  // the text.
  const std::string asWritten = "{\"version\": 1, \"enabled\": false, \"app\": {\"a\": 1}, \"extra\": 2}";
  // Three outcomes: a valid file stays as it is; a bad "app" alone is replaced by an empty one;
  // any other fault brings back the whole default file, enabled. A numeric "enabled" counts as on
  // when above zero: 0 and -1 give 0, while 0.5 and 2 give 1. Version 4294967297 is 2^32 + 1 and
  // would pass as 1 if cut to 32 bits; it is limited to 2147483647 instead and refused.
  const std::vector<Case> cases = {
      {"no file", nullptr, 1, FileOf(true), "Failed to load config.json > unable to open"},
      {"disabled", "{\"version\": 1, \"enabled\": false, \"app\": {}}", 0, "=", nullptr},
      {"settings and extra keys stay", asWritten.c_str(), 0, "=", nullptr},
      {"no version counts as 1", "{\"enabled\": false, \"app\": {}}", 0, "=", nullptr},
      {"enabled 0", "{\"version\": 1, \"enabled\": 0, \"app\": {}}", 0, "=", nullptr},
      {"enabled 2", "{\"version\": 1, \"enabled\": 2, \"app\": {}}", 1, "=", nullptr},
      {"enabled 0.5", "{\"version\": 1, \"enabled\": 0.5, \"app\": {}}", 1, "=", nullptr},
      {"enabled -1", "{\"version\": 1, \"enabled\": -1, \"app\": {}}", 0, "=", nullptr},
      {"version 2", "{\"version\": 2, \"enabled\": false, \"app\": {\"a\": 1}}", 1, FileOf(true),
       "Unknown version > 2\r\n"},
      {"version over 32 bits that ends in 1", "{\"version\": 4294967297, \"enabled\": false, \"app\": {}}", 1,
       FileOf(true), "Unknown version > 2147483647\r\n"},
      {"version as text", "{\"version\": \"1\", \"enabled\": false, \"app\": {}}", 1, FileOf(true),
       "\"version\" is not an integer"},
      {"enabled as text", "{\"version\": 1, \"enabled\": \"false\", \"app\": {}}", 1, FileOf(true),
       "\"enabled\" is missing or not true or false"},
      {"enabled null", "{\"version\": 1, \"enabled\": null, \"app\": {}}", 1, FileOf(true),
       "\"enabled\" is missing or not true or false"},
      {"no enabled", "{\"version\": 1, \"app\": {\"a\": 1}}", 1, FileOf(true),
       "\"enabled\" is missing or not true or false"},
      {"not JSON", "{\"version\": 1, \"enabled\": fal", 1, FileOf(true), "Failed to load config.json > "},
      {"an array", "[1, 2]", 1, FileOf(true), "Failed to load config.json > not a JSON object"},
      {"empty file", "", 1, FileOf(true), "Failed to load config.json > "},
      {"no app: an empty one, the rest kept", "{\"version\": 1, \"enabled\": false, \"extra\": 2}", 0,
       "{\n \"version\": 1,\n \"enabled\": false,\n \"extra\": 2,\n \"app\": {}\n}",
       "\"app\" is missing or not an object"},
      {"app a list", "{\"version\": 1, \"enabled\": false, \"app\": [1]}", 0, FileOf(false),
       "\"app\" is missing or not an object"},
  };
  for (const Case& c : cases) {
    Folder_Create("apps");
    // Fails harmlessly from the second case on, when the folder exists already, so the result is
    // not checked.
    mkdir((std::string("apps/") + kB).c_str(), 0777);
    // Removes what the previous case left, otherwise a case with no file of its own would read the
    // old one.
    unlink(ConfigPath(kB).c_str());
    if (c.file != nullptr) {
      ASSERT_TRUE(WriteFileText(ConfigPath(kB), c.file)) << c.name;
    }
    App* app = nullptr;
    CaptureStdout q;
    ASSERT_EQ(Apps_Register(kB, "Beta", "i", &app), 0) << c.name;
    const std::string out = q.Take();
    EXPECT_EQ(app->enabled, c.enabled) << c.name;
    // "=" stands for the text of c.file and may be used only in cases that have a file; the one
    // case without a file names its expected text.
    EXPECT_EQ(ConfigText(kB), c.after == "=" ? std::string(c.file) : c.after) << c.name;
    if (c.logged != nullptr) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << c.name << ": " << out;
    } else {
      // Complaints about the file carry this function name, so its absence means that the file was
      // accepted silently.
      EXPECT_EQ(out.find("App_LoadConfig"), std::string::npos) << c.name << ": " << out;
    }

    // Start again with an empty registry for the next case.
    CaptureStdout q2;
    // Without a new registry the second case would be refused, as kB would be registered already.
    // The app pointer of this round is invalid from here on.
    Apps_DisposeGlobal();
    Apps_InitializeGlobal();
    q2.Take();
  }
}

TEST_F(AppsTest, AFileThatCannotBeWrittenFailsTheRegistration) {
  // A folder where the file goes: the rename over it fails.
  ASSERT_EQ(mkdir((std::string("apps/") + kA).c_str(), 0777), 0);
  // The folder cannot be read as a settings file, so the registration falls back to the defaults
  // and tries to save them, and it is this save that fails.
  ASSERT_EQ(mkdir(ConfigPath(kA).c_str(), 0777), 0);
  App* app = nullptr;
  CaptureStdout q;
  EXPECT_EQ(Apps_Register(kA, "Alpha", "i", &app), -1);
  const std::string out = q.Take();
  // The save fails with -2, which is logged here and again by the caller, while Apps_Register
  // itself returns -1.
  EXPECT_NE(out.find(std::string("App_Initialize(") + kA + "): Failed to save config.json > Errorcode = -2\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("App_InitializePtr: Failed to initialize App. Errorocode: -2\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_Apps->apps.count, 0);
  // The one session is that of "Services".
  EXPECT_EQ(device->sessions.count, 1) << "no session is left behind";
}

TEST_F(AppsTest, WithoutTheCloudNetworkModulesHaveNoSession) {
  CaptureStdout q;
  // The modules go before the network, because their sessions refer to it. The registry is then
  // built again with no network present.
  Apps_DisposeGlobal();
  CloudClient_DisposeGlobal();
  ASSERT_EQ(g_CloudNetwork, nullptr);
  ASSERT_EQ(Apps_InitializeGlobal(), 0);
  q.Take();
  TestModule& a = Add(kA, "Alpha");
  EXPECT_EQ(a.app->session, nullptr);
  EXPECT_EQ(g_Apps->services, nullptr);
  // A missing session only cuts the module off from remote requests; configure, start and work do
  // not depend on it.
  Visit();
  EXPECT_EQ(a.starts, 1) << "it runs all the same";
}

// --- start, work, retry and stop -----------------------------------------------------------

TEST_F(AppsTest, TheFirstVisitConfiguresAndStartsThenEveryVisitWorks) {
  TestModule& a = Add(kA, "Alpha");
  TestModule& b = Add(kB, "Beta");
  EXPECT_EQ(a.works, 0);
  Visit();
  // Each module is configured and started before the next one has its turn, in the order of
  // registration.
  EXPECT_EQ(journal, (std::vector<std::string>{"configure Alpha", "start Alpha", "configure Beta", "start Beta"}));
  EXPECT_EQ(a.app->started, 1);
  // The visit that starts a module also lets it work, so the three further visits below bring the
  // count to 1 + 3 = 4.
  EXPECT_EQ(a.works, 1);
  EXPECT_NE(log.find("old_config: {}\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("new_config: {}\r\n"), std::string::npos) << log;
  // Keep returns the settings as they came. Old and new are equal, and the start goes on without a
  // change to save.
  EXPECT_NE(log.find("no change in config!\r"), std::string::npos) << log;
  for (int i = 0; i < 3; ++i) Visit();
  EXPECT_EQ(a.starts, 1);
  EXPECT_EQ(a.works, 4);
  EXPECT_EQ(b.works, 4);
  EXPECT_EQ(a.configures, 1);
}

TEST_F(AppsTest, AModuleWithoutStartStartsAtOnce) {
  TestModule& a = Add(kA, "Alpha", /*start=*/false);
  Visit();
  // A missing start operation counts as a successful start, so work follows in the same visit.
  EXPECT_EQ(a.app->started, 1);
  EXPECT_EQ(a.works, 1);
}

TEST_F(AppsTest, AConfigureThatAddsADefaultRewritesTheFileOnTheFirstStart) {
  TestModule& a = Add(kA, "Alpha");
  a.mode = TestModule::Mode::AddInterval;
  Visit();
  // The settings that configure returns are saved at the start, without any remote write, so a
  // module can put its defaults into the file this way.
  EXPECT_EQ(ConfigText(kA), FileOf(true, "{\n  \"interval\": 5\n }"));
  EXPECT_NE(log.find("new_config: {\"interval\": 5}\r\n"), std::string::npos) << log;
}

TEST_F(AppsTest, AFailedStartIsTriedAgainOnceASecondWithItsConfigure) {
  TestModule& a = Add(kA, "Alpha");
  TestModule& b = Add(kB, "Beta");
  a.startResult = -5;
  const std::string failed = std::string("App_Work(") + kA + "): Failed to start > Errorcode = -5\r\n";
  Visit();
  EXPECT_EQ(a.starts, 1);
  // One line per attempt: visits within the waiting time log nothing more.
  EXPECT_EQ(CountText(log, failed), 1u) << log;
  EXPECT_EQ(b.app->started, 1) << "a failing module does not hold up the next";
  struct Step {
    uint64_t advance;  // ms before the visit
    int starts;        // start attempts of Alpha so far
  };
  // Counted from the failed first visit, these steps land at +1, +11, +999, +1000, +1500, +1999
  // and +2000 ms. The attempts fall on +0, +1000 and +2000, so the second is full at exactly 1000
  // ms and counts from the last attempt.
  const std::vector<Step> steps = {{1, 1}, {10, 1}, {988, 1}, {1, 2}, {500, 2}, {499, 2}, {1, 3}};
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    Visit();
    EXPECT_EQ(a.starts, s.starts) << "at +" << Now();
  }
  EXPECT_EQ(a.configures, 3) << "each attempt configures first";
  EXPECT_EQ(a.works, 0) << "never worked before it started";
  // Beta works on the first visit and on the seven of the steps, 1 + 7 = 8, whatever happens to
  // Alpha.
  EXPECT_EQ(b.works, 8);
  a.startResult = 0;
  clock.Advance(1000);
  Visit();
  EXPECT_EQ(a.starts, 4);
  EXPECT_EQ(a.app->started, 1);
  EXPECT_EQ(a.works, 1);
}

TEST_F(AppsTest, DisableStopsAndEnableStartsAgain) {
  TestModule& a = Add(kA, "Alpha");
  Visit();
  ASSERT_EQ(a.app->started, 1);
  // The request only changes the flag and saves the file. The stop operation is called by the task
  // on its next visit, so a module is never stopped in the middle of a request.
  Answer off = Services("disable", std::string("{\"id\": \"") + kA + "\"}");
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.dataText(), std::string("{\"enabled\":false,\"id\":\"") + kA + "\"}");
  EXPECT_EQ(ConfigText(kA), FileOf(false));
  EXPECT_EQ(a.app->started, 1) << "stopped by the next visit, not by the request";
  Visit();
  EXPECT_EQ(a.stops, 1);
  EXPECT_EQ(a.app->started, 0);
  const int works = a.works;
  Visit();
  EXPECT_EQ(a.works, works) << "no work while disabled";
  EXPECT_EQ(a.stops, 1);

  EXPECT_EQ(Services("enable", std::string("{\"id\": \"") + kA + "\"}").code, 0);
  EXPECT_EQ(ConfigText(kA), FileOf(true));
  Visit();
  EXPECT_EQ(a.starts, 2);
  // A restart goes through configure again, as the first start did, so the module gets its
  // settings anew.
  EXPECT_EQ(a.configures, 2);
  EXPECT_EQ(a.app->started, 1);
}

TEST_F(AppsTest, AStartedModuleWithoutStopResumesWithoutANewStart) {
  TestModule& a = Add(kA, "Alpha", true, /*stop=*/false);
  Visit();
  // With no stop operation the module keeps started = 1 while disabled and merely gets no work.
  // Enabling it again therefore resumes the work without another configure or start.
  Services("disable", std::string("{\"id\": \"") + kA + "\"}");
  Visit();
  EXPECT_EQ(a.app->started, 1);
  const int works = a.works;
  Services("enable", std::string("{\"id\": \"") + kA + "\"}");
  Visit();
  EXPECT_EQ(a.starts, 1);
  EXPECT_EQ(a.works, works + 1);
}

TEST_F(AppsTest, AFailedStopIsTriedAgainOnceASecond) {
  TestModule& a = Add(kA, "Alpha");
  Visit();
  a.stopResult = -2;
  Services("disable", std::string("{\"id\": \"") + kA + "\"}");
  Visit();
  EXPECT_NE(log.find(std::string("App_Work(") + kA + "): Failed to stop > Errorcode = -2\r\n"), std::string::npos);
  // A failed stop leaves the module marked as started, which is what makes the task try again.
  EXPECT_EQ(a.app->started, 1);
  // 999 ms after the failure is still too early; the 1 ms added below completes the second, and
  // the stop is repeated.
  clock.Advance(999);
  Visit();
  EXPECT_EQ(a.stops, 1);
  a.stopResult = 0;
  clock.Advance(1);
  Visit();
  EXPECT_EQ(a.stops, 2);
  EXPECT_EQ(a.app->started, 0);
}

TEST_F(AppsTest, ADisabledModuleIsRegisteredButNeverStarted) {
  Folder_Create("apps");
  mkdir((std::string("apps/") + kA).c_str(), 0777);
  // The file has to be there before Add, since registration is what reads the flag.
  ASSERT_TRUE(WriteFileText(ConfigPath(kA), FileOf(false)));
  TestModule& a = Add(kA, "Alpha");
  EXPECT_NE(log.find("(started: False)"), std::string::npos) << log;
  for (int i = 0; i < 3; ++i) Visit();
  EXPECT_EQ(a.starts, 0);
  // A module that never started is not stopped either, although it is disabled.
  EXPECT_EQ(a.stops, 0);
  EXPECT_EQ(a.configures, 0);
  Answer list = Services("list");
  EXPECT_EQ(list.dataText(),
            std::string("[{\"enabled\":false,\"icon\":\"icon\",\"id\":\"") + kA + "\",\"name\":\"Alpha\"}]");
}

TEST_F(AppsTest, ModulesRegisteredDuringAVisitStartInTheSameVisit) {
  TestModule& a = Add(kA, "Alpha");
  // Registers while the task is walking the list of modules: entries appended at the end must be
  // reached by the same walk. Alpha starts only once here; a second run would register the same
  // ids again and be refused.
  a.onStart = [this] {
    Add(kB, "Beta");
    Add(kC, "Gamma");
  };
  Visit();
  EXPECT_EQ(journal, (std::vector<std::string>{"configure Alpha", "start Alpha", "configure Beta", "start Beta",
                                               "configure Gamma", "start Gamma"}));
  // Index 2 is Gamma: Alpha was added first, then Beta and Gamma from within its start.
  EXPECT_EQ(modules[2]->works, 1);
}

// --- "Services" ------------------------------------------------------------------------------

TEST_F(AppsTest, ServicesDiscoverListAndOtherMethods) {
  Add(kA, "Alpha");
  Add(kB, "Beta");
  Answer discover = Services("Discover");
  EXPECT_TRUE(discover.answered);
  EXPECT_EQ(discover.code, 0);
  EXPECT_EQ(discover.dataText(), "{}");
  EXPECT_NE(log.find("-----------Apps_JSONMessageReceived-------------"), std::string::npos) << log;

  Answer list = Services("list");
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.dataText(), std::string("[{\"enabled\":true,\"icon\":\"icon\",\"id\":\"") + kA +
                                 "\",\"name\":\"Alpha\"},{\"enabled\":true,\"icon\":\"icon\",\"id\":\"" + kB +
                                 "\",\"name\":\"Beta\"}]");

  // Unknown methods and other message types: code 0 and no data, so no answer.
  EXPECT_FALSE(Services("reboot").answered);
  EXPECT_FALSE(Services(nullptr).answered);
  // The method is valid, but only a Request is served; an Ack with the same content gets nothing
  // back.
  EXPECT_FALSE(Request(StringValue(Apps_ServicesFunction), "list", "{}", ComMessage_Type_Ack).answered);
  // The session has the service's id and is listed by the device's "Discover".
  EXPECT_STREQ(g_Apps->services->session->sessionId.text, Apps_ServicesId);
}

TEST_F(AppsTest, EnableAndDisableRefuseBadInputAndChangeNothing) {
  TestModule& a = Add(kA, "Alpha");
  Visit();
  // Written by hand, so that any rewrite shows.
  const std::string byHand = "{\"version\": 1, \"enabled\": true, \"app\": {}}";
  ASSERT_TRUE(WriteFileText(ConfigPath(kA), byHand));
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int code;
    std::string data;  // "" for none
  };
  // The id with its JSON quotes, ready to be placed in a body as a value, a list element or the
  // whole body.
  const std::string id = std::string("\"") + kA + "\"";
  // -1 means that the body is no object with a text "id"; -2 means that the text names no module.
  // The lookup compares exactly, so capitals or one extra character miss, whereas registration
  // treats capitals as the same id. Enabling an enabled module succeeds without a save.
  const std::vector<Case> cases = {
      {"no id", "disable", "{}", -1, ""},
      {"id a number", "disable", "{\"id\": 5}", -1, ""},
      {"id null", "disable", "{\"id\": null}", -1, ""},
      {"id a list", "enable", "{\"id\": [" + id + "]}", -1, ""},
      {"body a list", "disable", "[" + id + "]", -1, ""},
      {"body a text", "disable", id, -1, ""},
      {"no such module", "disable", "{\"id\": \"dddddddd-0000-4000-8000-00000000000d\"}", -2, ""},
      {"id in capitals", "disable", "{\"id\": \"AAAAAAAA-0000-4000-8000-00000000000A\"}", -2, ""},
      {"id with more after it", "disable", "{\"id\": \"" + std::string(kA) + "x\"}", -2, ""},
      {"empty id", "disable", "{\"id\": \"\"}", -2, ""},
      {"enable when enabled", "enable", "{\"id\": " + id + "}", 0, "{\"enabled\":true,\"id\":" + id + "}"},
  };
  for (const Case& c : cases) {
    Answer r = Services(c.method, c.body);
    EXPECT_TRUE(r.answered) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.dataText(), c.data) << c.name;
    EXPECT_EQ(a.app->enabled, 1) << c.name;
    EXPECT_EQ(ConfigText(kA), byHand) << c.name << ": nothing is written";
    EXPECT_EQ(log.find("App_Enable("), std::string::npos) << c.name;
  }
  // A wrongly accepted "disable" would show only now, since the stop comes with the visit after
  // the request.
  Visit();
  EXPECT_EQ(a.stops, 0);
}

TEST_F(AppsTest, AModuleThatKeepsItselfEnabledRefusesDisable) {
  TestModule& a = Add(kA, "Alpha");
  // Set by the module on its own App. The refusal comes before the flag or the file is touched, so
  // memory, file and running state still agree afterwards.
  a.app->keepEnabled = 1;
  Visit();
  Answer r = Services("disable", std::string("{\"id\": \"") + kA + "\"}");
  EXPECT_EQ(r.code, Apps_Result_Refused);
  EXPECT_EQ(r.dataText(), "");
  EXPECT_NE(log.find(std::string("App_Disable(") + kA + "): Alpha runs the parts the other modules share"),
            std::string::npos)
      << log;
  EXPECT_EQ(a.app->enabled, 1);
  EXPECT_EQ(ConfigText(kA), FileOf(true));
  Visit();
  EXPECT_EQ(a.stops, 0);
  EXPECT_EQ(Services("enable", std::string("{\"id\": \"") + kA + "\"}").code, 0) << "enable is harmless";
}

TEST_F(AppsTest, ASaveThatFailsAnswersMinusThreeAndTheFlagStaysChangedInMemory) {
  TestModule& a = Add(kA, "Alpha");
  Visit();
  // A folder in place of the file makes the rename of the save fail, with -2.
  ASSERT_EQ(unlink(ConfigPath(kA).c_str()), 0);
  ASSERT_EQ(mkdir(ConfigPath(kA).c_str(), 0777), 0);
  Answer r = Services("disable", std::string("{\"id\": \"") + kA + "\"}");
  EXPECT_EQ(r.code, Apps_Result_SaveFailed);
  EXPECT_NE(log.find(std::string("App_Disable(") + kA + "): Failed to save config.json > Errorcode = -2\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to disable app Alpha! Errorcode: -2"), std::string::npos) << log;
  // The flag is not rolled back: the caller gets an error, yet the module stops at the next visit.
  // A failed "write_config" behaves differently and keeps the old settings.
  EXPECT_EQ(a.app->enabled, 0);
  Visit();
  EXPECT_EQ(a.stops, 1);
}

// --- "read_config", "write_config" and the module's own methods -------------------------------

TEST_F(AppsTest, ReadAndWriteConfig) {
  TestModule& a = Add(kA, "Alpha");
  a.mode = TestModule::Mode::AddInterval;
  // Answered before any visit. The settings are still empty because configure, which would add the
  // interval, has not run.
  Answer read = Module(kA, "read_config");
  EXPECT_EQ(read.code, 0);
  EXPECT_EQ(read.dataText(), std::string("{\"config\":{},\"id\":\"") + kA + "\"}");

  // Configure sees the new settings before they are saved, so the answer and the file contain the
  // interval that the request left out.
  Answer w = Module(kA, "write_config", "{\"config\": {\"url\": \"http://127.0.0.1/u\"}}");
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.dataText(),
            std::string("{\"config\":{\"interval\":5,\"url\":\"http://127.0.0.1/u\"},\"id\":\"") + kA + "\"}");
  EXPECT_EQ(ConfigText(kA), FileOf(true, "{\n  \"url\": \"http://127.0.0.1/u\",\n  \"interval\": 5\n }"));
  EXPECT_EQ(Module(kA, "read_config").dataText(), w.dataText());

  // The same settings again: nothing changes, which counts as not set.
  Answer same = Module(kA, "write_config", "{\"config\": {\"url\": \"http://127.0.0.1/u\", \"interval\": 5}}");
  // The comparison is made on the settings, and equal ones give the same code as a refusal by
  // configure. The caller cannot tell the two apart from the code.
  EXPECT_EQ(same.code, App_WriteConfig_NotSet);
  EXPECT_EQ(same.dataText(), "");
}

TEST_F(AppsTest, WriteConfigRefusalsLeaveTheFileAndTheSettings) {
  TestModule& a = Add(kA, "Alpha");
  TestModule& b = Add(kB, "Beta", true, true, /*configure=*/false);
  // Gives Alpha settings that are not empty, so that losing or resetting them would show in the
  // checks of the loop.
  ASSERT_EQ(Module(kA, "write_config", "{\"config\": {\"x\": 1}}").code, 0);
  const std::string before = ConfigText(kA);
  const std::string shown = Module(kA, "read_config").dataText();
  struct Case {
    const char* name;
    const char* uuid;
    std::string body;
    TestModule::Mode mode;
    int code;
  };
  const std::vector<Case> cases = {
      {"no config", kA, "{}", TestModule::Mode::Keep, App_WriteConfig_NoConfig},
      {"config a list", kA, "{\"config\": [1]}", TestModule::Mode::Keep, App_WriteConfig_NoConfig},
      {"config a text", kA, "{\"config\": \"{}\"}", TestModule::Mode::Keep, App_WriteConfig_NoConfig},
      {"config null", kA, "{\"config\": null}", TestModule::Mode::Keep, App_WriteConfig_NoConfig},
      {"body a list", kA, "[{\"config\": {}}]", TestModule::Mode::Keep, App_WriteConfig_NoConfig},
      {"configure gives up", kA, "{\"config\": {\"y\": 2}}", TestModule::Mode::Fail, App_WriteConfig_NotSet},
      {"configure answers a list", kA, "{\"config\": {\"y\": 2}}", TestModule::Mode::NotAnObject,
       App_WriteConfig_NotSet},
      {"no configure", kB, "{\"config\": {\"y\": 2}}", TestModule::Mode::Keep, App_WriteConfig_NotSet},
  };
  for (const Case& c : cases) {
    // Only Alpha's mode changes. In the Fail case configure adds "half" to its argument before
    // giving up, and the unchanged "read_config" answer shows that this does not reach the
    // settings in use.
    a.mode = c.mode;
    Answer r = Module(c.uuid, "write_config", c.body);
    EXPECT_TRUE(r.answered) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.dataText(), "") << c.name;
    EXPECT_EQ(ConfigText(kA), before) << c.name;
    EXPECT_EQ(Module(kA, "read_config").dataText(), shown) << c.name;
    EXPECT_EQ(ConfigText(kB), FileOf(true)) << c.name;
  }
  (void)b;
}

TEST_F(AppsTest, AWriteThatCannotBeSavedKeepsTheOldSettings) {
  Add(kA, "Alpha");
  ASSERT_EQ(Module(kA, "write_config", "{\"config\": {\"x\": 1}}").code, 0);
  const std::string shown = Module(kA, "read_config").dataText();
  ASSERT_EQ(unlink(ConfigPath(kA).c_str()), 0);
  ASSERT_EQ(mkdir(ConfigPath(kA).c_str(), 0777), 0);
  Answer r = Module(kA, "write_config", "{\"config\": {\"x\": 2}}");
  EXPECT_EQ(r.code, App_WriteConfig_NotSet);
  EXPECT_NE(log.find("Failed to save app config! Errorcode: -2"), std::string::npos) << log;
  // The new settings are taken over only once they are saved, so memory still has x = 1 after the
  // failure.
  EXPECT_EQ(Module(kA, "read_config").dataText(), shown);
}

TEST_F(AppsTest, OtherRequestsGoToTheModule) {
  TestModule& a = Add(kA, "Alpha", true, true, true, /*message=*/true);
  Answer r = Module(kA, "GetList", "{\"n\": 1}");
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.dataText(), "{\"echo\":{\"n\":1}}");
  EXPECT_EQ(a.messages, 1);
  // Not a Request: even "read_config" is the module's, and is not answered.
  Answer ack = Module(kA, "read_config", "{}", ComMessage_Type_Ack);
  EXPECT_FALSE(ack.answered);
  // The module took the message, but an Ack gets no answer, even though the operation returned a
  // code and a reply.
  EXPECT_EQ(ack.taken, 1);
  EXPECT_EQ(a.messages, 2);

  TestModule& b = Add(kB, "Beta");
  Answer none = Module(kB, "GetList");
  EXPECT_FALSE(none.answered) << "no message operation: code 0, no data";
  EXPECT_EQ(b.messages, 0);
}

// --- shutdown --------------------------------------------------------------------------------

TEST_F(AppsTest, DisposeStopsTheStartedModulesInOrderAndClosesEverySession) {
  TestModule& a = Add(kA, "Alpha");
  TestModule& b = Add(kB, "Beta");
  TestModule& c = Add(kC, "Gamma");
  // Beta fails its start during the visit and so has nothing to stop at shutdown.
  b.startResult = -1;
  Visit();
  // A failing stop is only logged at shutdown: the disposal does not wait for a retry, and the
  // session is closed all the same.
  c.stopResult = -9;
  journal.clear();
  // "Services" and one session for each of the three modules.
  ASSERT_EQ(device->sessions.count, 4);
  CaptureStdout q;
  Apps_DisposeGlobal();
  const std::string out = q.Take();
  EXPECT_EQ(journal, (std::vector<std::string>{"stop Alpha", "stop Gamma"})) << "Beta never started";
  EXPECT_LT(out.find(std::string("App_Dispose(") + kA + "): Alpha\r\n"),
            out.find(std::string("App_Dispose(") + kB + "): Beta\r\n"));
  EXPECT_NE(out.find(std::string("App_Work(") + kC + "): Failed to stop > Errorcode = -9\r\n"), std::string::npos)
      << out;
  EXPECT_EQ(device->sessions.count, 0);
  EXPECT_EQ(g_Apps, nullptr);
  (void)a;
  // A request that arrives afterwards reaches no module.
  Answer late = Module(kA, "read_config");
  EXPECT_FALSE(late.answered);
  CaptureStdout q2;
  Apps_DisposeGlobal();  // harmless twice
  // Leaves a registry in place again for the fixture's TearDown.
  Apps_InitializeGlobal();
  q2.Take();
}

}  // namespace
