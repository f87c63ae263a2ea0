// What stands in the place of an application document or a block storage file
// is read only when it is a regular file of at most 16 MiB: an endless device,
// a FIFO or a huge file is refused at once, logged, and left where it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "LogicsTestFamily.h"
#include "core/foundation/JSON.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char k_App[] = "5a5a5a5a-0000-4000-8000-000000000001";
constexpr char k_Block[] = "5a5a5a5a-0000-4000-8000-000000000101";

struct Thing {
  const char* name;
  std::function<bool(const std::string&)> make;  // puts it at the path
  const char* reason;                            // of the refusal
};

bool EndlessDevice(const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; }
bool Fifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }
// A valid document one byte over the cap: an array holding one long text.
bool Huge(const std::string& path) { return WriteFileText(path, "[\"" + std::string((16u << 20) - 4, 'a') + "\"] "); }

const Thing k_Things[] = {
    {"link to an endless device", EndlessDevice, "not a regular file"},
    {"fifo", Fifo, "not a regular file"},
    {"one byte over the cap", Huge, "larger than 16777216 bytes"},
};

struct LogicsFiles : ::testing::Test {
  TempDir dir{true};
  VirtualClock clock;
  TestEngine engine;

  // Runs fn with stdout captured and a watchdog: a load that blocks ends the
  // test run rather than hanging it. Returns what was printed.
  static std::string Guarded(const std::function<void()>& fn) {
    alarm(20);
    CaptureStdout out;
    fn();
    std::string text = out.Take();
    alarm(0);
    return text;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
};

TEST_F(LogicsFiles, ApplicationDocumentsThatAreNoRegularFileOrTooLargeAreRefused) {
  for (const Thing& t : k_Things) {
    const std::string path = std::string("Logics/apps/") + k_App + ".wlogic";
    unlink(path.c_str());
    ASSERT_TRUE(t.make(path)) << t.name;
    const mode_t before = Mode(path);
    int rc = 0;
    const std::string out = Guarded([&] { rc = engine.Load(path.c_str()); });
    EXPECT_EQ(rc, LogicsApp_Init_LoadFailed) << t.name;
    EXPECT_NE(out.find("jansson_load_file: " + path + " refused: " + t.reason + "\r\n"), std::string::npos)
        << t.name << "\n"
        << out;
    EXPECT_EQ(Mode(path), before) << t.name << ": left where it is";
    EXPECT_EQ(engine.get()->applications.count, 0u) << t.name;
  }
}

TEST_F(LogicsFiles, BlockStorageThatIsNoRegularFileOrTooLargeIsRefused) {
  for (const Thing& t : k_Things) {
    const std::string path = std::string("Logics/storage/") + k_Block + ".json";
    unlink(path.c_str());
    ASSERT_TRUE(t.make(path)) << t.name;
    const mode_t before = Mode(path);
    json_t* storage = nullptr;
    const std::string out = Guarded([&] { storage = LogicsApp_GetBlockStorage(engine.get(), k_Block); });
    EXPECT_EQ(storage, nullptr) << t.name;
    json_decref(storage);
    EXPECT_NE(out.find("jansson_load_file: " + path + " refused: " + t.reason + "\r\n"), std::string::npos)
        << t.name << "\n"
        << out;
    EXPECT_EQ(Mode(path), before) << t.name << ": left where it is";
  }
}

}  // namespace
