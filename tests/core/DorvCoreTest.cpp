/*
 * Drives the controller core through start-up, work steps and shutdown in a temporary folder under
 * a virtual clock, and compares what comes out with exact expectations. A typical test puts a
 * config.json in the folder, adds command-line words if it needs them, calls Init() and then looks
 * at three things: the file on disk, the captured output and globals such as g_DorvCore. Files and
 * words must be in place before Init(), because start-up reads them. The globals outlive a test,
 * so whatever a test starts has to be disposed before the next one begins.
 */
#include "core/DorvCore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "messaging/wBus.h"
#include "messaging/wComSegment.h"
#include "net/Dorv_DNSClient.h"
#include "tests/support/TestSupport.h"

namespace {

// The device id ends in these six bytes written as hex: 02 00 00 00 00 01 becomes the last group
// 020000000001 of k_DeviceId. Changing one of the two constants means changing the other.
constexpr uint8_t k_Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr const char* k_DeviceId = "50469327-0000-0000-0000-020000000001";

// Replaces the worker's sleep and returns at once, so waiting costs no real time; the tests move
// time forward through clock_ instead.
void NoSleep(uint32_t) {}

// A fresh working folder per test, the virtual clock, and the core disposed at the end.
class CoreTest : public ::testing::Test {
 protected:
  // The hook is process-wide state, which is why TearDown takes it out again.
  void SetUp() override { StateMachineWorker_SetSleep(&NoSleep); }
  void TearDown() override {
    // Skipped when the test never started the core or has already disposed it. The arguments are
    // cleared in either case, since a test adds them before Init() and they would otherwise reach
    // the next test.
    if (initialized_) DorvCore_Dispose();
    Args_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  // Runs DorvCore_Init and returns what it printed.
  std::string Init() {
    // The capture has to begin before start-up, since the tests look for lines printed from the
    // very first step on.
    CaptureStdout out;
    DorvCore_Init(k_Mac);
    initialized_ = true;
    return out.Take();
  }
  // A relative path is enough here because dir_ makes the temporary folder the working folder.
  std::string Config() { return ReadFileText("config.json"); }

  // Fixture members are built before SetUp and destroyed after TearDown, so the core is still
  // disposed under the virtual clock and inside the temporary folder.
  VirtualClock clock_;
  TempDir dir_{true};
  // True only while the core is up. A test that calls DorvCore_Dispose itself must set this back
  // to false, or TearDown disposes the core a second time.
  bool initialized_ = false;
};

// The file as jansson writes it with an indentation of 1 (the same bytes as
// Python's json.dumps(document, indent=1)).
std::string DefaultConfigText(const std::string& network) {
  // Only the network id varies. Member order, the one-space indentation and the absence of a final
  // newline all count, because callers compare the whole text.
  return std::string("{\n") +
         " \"version\": 1,\n"
         " \"id\": \"" +
         k_DeviceId +
         "\",\n"
         " \"network\": \"" +
         network +
         "\",\n"
         " \"name\": \"ZED01\",\n"
         " \"area\": \"\",\n"
         " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n"
         " \"location\": \"\"\n"
         "}";
}

// The network id is made up during start-up and cannot be known beforehand. The test therefore
// cuts it out of the written file, rebuilds the complete expected document around it, and checks
// that the log and g_DorvCore carry the same id.
TEST_F(CoreTest, FirstStartWritesTheDefaultDocumentTwice) {
  std::string out = Init();
  std::string text = Config();
  const std::string key = "\"network\": \"";
  const size_t at = FindUuidValueText(text);
  // The second condition protects the subtraction below: size_t is unsigned, so a position under
  // 12, the length of key, would wrap to a huge offset.
  ASSERT_TRUE(at != std::string::npos && at >= key.size()) << text;
  ASSERT_EQ(text.compare(at - key.size(), key.size(), key), 0) << text;
  // A closing quote directly after the fixed length shows that nothing trails the id inside the
  // member.
  ASSERT_EQ(text[at + k_UuidValueTextLength], '"') << text;
  std::string network = text.substr(at, k_UuidValueTextLength);
  EXPECT_EQ(text, DefaultConfigText(network));
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 2u) << out;
  EXPECT_NE(out.find("Initializing DorvCore v2.4.166 (132262)...\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Scheduler_Initialize: 0\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Network: \"" + network + "\"\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_UUID);
  EXPECT_EQ(std::string(ComValue_ToString(&g_DorvCore.network).c_str()), network);
  EXPECT_STREQ(ComID_ToString(&g_DorvCore.id).c_str(), k_DeviceId);
  struct stat st {};
  ASSERT_EQ(stat("tmp", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat("certs", &st), 0);
  // The mask drops the file type bits and leaves the permissions: certs is open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exact equality holds because the virtual clock does not move unless a test advances it.
  EXPECT_EQ(g_DorvCore.start_time, clock_.monotonic());
}

TEST_F(CoreTest, ConfigOfAnotherDeviceIsCorrectedAndEverythingElseKept) {
  // The text already has the layout the writer produces, so a rewrite can change nothing but the
  // corrected id. With other spacing the byte comparison below would fail even though the content
  // was kept. The nested "extra" member shows that unknown keys survive too.
  const std::string before =
      "{\n"
      " \"version\": 1,\n"
      " \"id\": \"50469327-0000-0000-0000-0a0b0c0d0e0f\",\n"
      " \"network\": \"STRING(Plant-7)\",\n"
      " \"name\": \"Boiler room\",\n"
      " \"area\": \"North\",\n"
      " \"rights\": \"11111111-2222-3333-4444-555555555555#LR;\",\n"
      " \"location\": \"59.3,18.0\",\n"
      " \"cloud_host\": \"127.0.0.5\",\n"
      " \"extra\": {\n"
      "  \"kept\": [\n"
      "   1,\n"
      "   2\n"
      "  ]\n"
      " }\n"
      "}";
  ASSERT_TRUE(WriteFileText("config.json", before));
  std::string out = Init();
  EXPECT_NE(out.find("Warning! Device ID in config.json does not match the current device ID!\r"), std::string::npos);
  std::string expected = before;
  // Only the last group of the id differs between devices. Both pieces are 12 characters long, so
  // the rest of the text stays in place.
  expected.replace(expected.find("0a0b0c0d0e0f"), 12, "020000000001");
  EXPECT_EQ(Config(), expected);
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 1u);
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_STRING);
  EXPECT_STREQ(ComValue_ToString(&g_DorvCore.network).c_str(), "STRING(Plant-7)");
  // No command-line word is given in this test, so the value can only come from the file.
  EXPECT_STREQ(DorvCore_GetSetting("cloud_host"), "127.0.0.5");
}

TEST_F(CoreTest, MatchingConfigIsNotRewritten) {
  const std::string text = DefaultConfigText("UUID(6a1f3c2e-8d4b-4e0a-9f1c-2b3d4e5f6a7b)");
  ASSERT_TRUE(WriteFileText("config.json", text));
  std::string out = Init();
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << out;
  EXPECT_EQ(Config(), text);
  // The printed form has a space after the comma where the file has a line break, so this search
  // cannot match the indented layout.
  EXPECT_NE(out.find("{\"version\": 1, \"id\": \"" + std::string(k_DeviceId) + "\""), std::string::npos)
      << "the document is printed on one line: " << out;
}

// One unusable form of the "network" member and the code that start-up must print for it.
struct NetworkCase {
  const char* name;
  const char* network_member;  // the JSON text after "network": or none for no member
  const char* code;            // in the warning line
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case name; without it
// a failure would print the raw bytes of the struct.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with a parameter, so each case gets its own folder, clock and disposal.
class InvalidNetworkTest : public CoreTest, public ::testing::WithParamInterface<NetworkCase> {};

// An unusable network id is reported but not repaired. The document is written once, unlike a
// matching one, yet its text comes out unchanged: the bad member is not replaced and a missing one
// is not added.
TEST_P(InvalidNetworkTest, GivesNoneAndKeepsTheMember) {
  const NetworkCase& c = GetParam();
  std::string text = std::string("{\n \"version\": 1,\n \"id\": \"") + k_DeviceId + "\",\n";
  if (c.network_member) text += std::string(" \"network\": ") + c.network_member + ",\n";
  // The rights must not be empty here. An empty value would be filled with the default and the
  // unchanged-text check would fail.
  text += " \"rights\": \"x\"\n}";
  ASSERT_TRUE(WriteFileText("config.json", text));
  std::string out = Init();
  EXPECT_NE(out.find(std::string("Warning! Not a valid network id! (") + c.code + ")\r\n"), std::string::npos) << out;
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_NONE);
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 1u);
  EXPECT_EQ(Config(), text) << "the member is not replaced";
}

// The codes tell the stages apart: -1 when there is no text at all (no member, or the number 42),
// -2 for a type without a parenthesis, -4 for an unknown type in the right form, and -30 for a
// known type whose content does not parse.
INSTANTIATE_TEST_SUITE_P(Cases, InvalidNetworkTest,
                         ::testing::Values(NetworkCase{"Missing", nullptr, "-1"}, NetworkCase{"NotText", "42", "-1"},
                                           NetworkCase{"UnknownType", "\"WIDGET(1)\"", "-4"},
                                           NetworkCase{"NoParenthesis", "\"UUID\"", "-2"},
                                           NetworkCase{"BadUuid", "\"UUID(not-a-uuid)\"", "-30"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, MissingOrEmptyRightsGetTheDefault) {
  // The casts give both entries one type, which the braced list needs; a string literal and
  // nullptr alone do not agree on one. The null entry stands for a document without the member.
  for (const char* rights : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    std::string text = std::string("{\"id\": \"") + k_DeviceId + "\", \"network\": \"UI8(3)\"";
    if (rights) text += std::string(", \"rights\": \"") + rights + "\"";
    text += "}";
    // Each round writes the file anew. Otherwise the second round would find the default rights
    // that the first start-up stored.
    ASSERT_TRUE(WriteFileText("config.json", text));
    std::string out = Init();
    EXPECT_NE(Config().find("\"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\""), std::string::npos);
    EXPECT_EQ(CountText(out, "Writing config to file...\r"), 1u);
    // The loop starts the core twice within one test, so every round has to shut it down itself.
    DorvCore_Dispose();
    initialized_ = false;
  }
}

// The content is zero-terminated text, so a case cannot hold a zero byte: the file would end
// there.
struct BadFileCase {
  const char* name;
  const char* content;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadConfigTest : public CoreTest, public ::testing::WithParamInterface<BadFileCase> {};

// A document that cannot be used is moved to config.json.bad byte for byte, after which start-up
// continues as on a first start: two writes, the default name and a new UUID network.
TEST_P(BadConfigTest, IsKeptAsBadAndReplacedByTheDefault) {
  ASSERT_TRUE(WriteFileText("config.json", GetParam().content));
  std::string out = Init();
  EXPECT_EQ(ReadFileText("config.json.bad"), GetParam().content);
  EXPECT_NE(out.find("cannot be read"), std::string::npos) << out;
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 2u);
  EXPECT_NE(Config().find("\"name\": \"ZED01\""), std::string::npos);
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_UUID);
}

// "[1, 2, 3]" is valid JSON and still counts as bad, because the document has to be an object. The
// empty file takes the same path and leaves an empty copy behind.
INSTANTIATE_TEST_SUITE_P(Cases, BadConfigTest,
                         ::testing::Values(BadFileCase{"Truncated",
                                                       "{\n \"version\": 1,\n \"network\": \"UUID(6a1f3c2e-8d4b-4e0a"},
                                           BadFileCase{"Empty", ""}, BadFileCase{"NotAnObject", "[1, 2, 3]"},
                                           BadFileCase{"Binary", "\x01\x02\xff\xfe"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, WriteFailureIsReportedAndTheDocumentStays) {
  // A working folder that is gone (removed while the process is in it):
  // nothing can be created in it, even by root.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  // The process has to enter the folder before removing it. The path "../gone" works because it is
  // resolved while the folder still exists.
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir("../gone"), 0);
  std::string out = Init();
  EXPECT_NE(out.find("jansson_dump_file: -1\r\n"), std::string::npos) << out;
  // A failed write does not stop start-up: the default document stays in memory and its members
  // can be read.
  ASSERT_NE(g_DorvCore.config, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(g_DorvCore.config, "name")), "ZED01");
}

// Earlier copies of bad files keep the network ids they were kept for: each
// new one takes the next free name, and none is ever replaced.
TEST_F(CoreTest, EarlierKeptCopiesAreNeverReplaced) {
  // With config.json.bad and config.json.bad.1 taken, the next free name is config.json.bad.2. The
  // first copy carries no number, and counting starts at 1.
  ASSERT_TRUE(WriteFileText("config.json.bad", "first"));
  ASSERT_TRUE(WriteFileText("config.json.bad.1", "second"));
  ASSERT_TRUE(WriteFileText("config.json", "{\"network\": \"UUID(6a1f3c2e-8d4b"));
  std::string out = Init();
  EXPECT_EQ(ReadFileText("config.json.bad"), "first");
  EXPECT_EQ(ReadFileText("config.json.bad.1"), "second");
  EXPECT_EQ(ReadFileText("config.json.bad.2"), "{\"network\": \"UUID(6a1f3c2e-8d4b");
  EXPECT_NE(out.find("keeping it as config.json.bad.2"), std::string::npos) << out;
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 2u);
  EXPECT_NE(Config().find("\"name\": \"ZED01\""), std::string::npos);
}

// Ten names exist in all, the bare one and .1 to .9. Once they are used up, the bad document has
// nowhere to go, so it stays in place and writing is refused rather than losing it.
TEST_F(CoreTest, WhenEveryCopyNameIsTakenTheBadFileStaysAndNothingIsWritten) {
  ASSERT_TRUE(WriteFileText("config.json.bad", "copy"));
  for (int n = 1; n <= 9; ++n) ASSERT_TRUE(WriteFileText("config.json.bad." + std::to_string(n), "copy"));
  ASSERT_TRUE(WriteFileText("config.json", "not json"));
  std::string out = Init();
  EXPECT_EQ(Config(), "not json");
  // Shows that the search for a name ends at 9 and does not go on to a tenth number.
  EXPECT_NE(access("config.json.bad.10", F_OK), 0);
  EXPECT_NE(out.find("config.json.bad to config.json.bad.9 are all taken"), std::string::npos) << out;
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << out;
  // The controller runs on the default document, in memory only.
  ASSERT_NE(g_DorvCore.config, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(g_DorvCore.config, "name")), "ZED01");
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_UUID);
  // The refusal lasts beyond start-up: a later explicit write returns the same verdict and leaves
  // the file alone.
  EXPECT_EQ(DorvCore_WriteConfig(), DorvCore_Write_LeftAsIs);
  EXPECT_EQ(Config(), "not json");
}

// Something that exists in the file's place but cannot be read as a file is
// no bad document: it is left as it is (no copy, no write), and the
// controller runs on the default document in memory and says so.
struct UnreadableCase {
  const char* name;
  // Puts the obstacle at config.json in the working folder and returns whether that worked. A
  // plain function pointer is enough because the lambdas capture nothing.
  bool (*make)();
  const char* reason;  // in the log line
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfigTest : public CoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Uses lstat so that a symbolic link is judged itself and not its target; a dangling link still
// has a mode. The type bits are kept, so a regular file put in place of a fifo or link shows up as
// a difference. Returns 0 when nothing is there.
mode_t ModeOf(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 ? st.st_mode : 0;
}

TEST_P(UnreadableConfigTest, IsLeftAsItIsAndNotWritten) {
  ASSERT_TRUE(GetParam().make());
  const mode_t before = ModeOf("config.json");
  // By default SIGALRM ends the process, so a hang turns into a failed run after 20 real seconds;
  // the virtual clock has no effect on it. The alarm(0) below cancels it once start-up has
  // returned.
  alarm(20);  // a start-up that blocks in the open ends the test run
  std::string out = Init();
  alarm(0);
  EXPECT_EQ(ModeOf("config.json"), before);
  EXPECT_NE(access("config.json.bad", F_OK), 0) << "nothing is moved aside";
  EXPECT_NE(out.find("Warning! config.json cannot be read"), std::string::npos) << out;
  EXPECT_NE(out.find(GetParam().reason), std::string::npos) << out;
  EXPECT_NE(out.find("left as it is"), std::string::npos) << out;
  EXPECT_EQ(CountText(out, "Writing config to file...\r"), 0u) << out;
  ASSERT_NE(g_DorvCore.config, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(g_DorvCore.config, "name")), "ZED01");
  EXPECT_EQ(g_DorvCore.network.type, ComValue_Type_UUID);
  // Later writes are refused too: the file on disk is never replaced this run.
  CaptureStdout later;
  // Refusing the write matters most for the types a write could get through to, such as a link,
  // where the data would land somewhere else.
  EXPECT_EQ(DorvCore_WriteConfig(), DorvCore_Write_LeftAsIs);
  EXPECT_NE(later.Take().find("not written"), std::string::npos);
  EXPECT_EQ(ModeOf("config.json"), before);
}

// Opening a fifo for reading normally waits for a writer, and /dev/zero never ends, so both have
// to be turned down by type before any reading. A dangling link reports a missing file but is not
// taken for a first start: nothing is written through it. The last case is valid JSON refused for
// its size alone: 16u << 20 is 16777216 letters, and the 9 characters around them bring the file
// to 16777225 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfigTest,
    ::testing::Values(
        UnreadableCase{"Fifo", [] { return mkfifo("config.json", 0600) == 0; }, "not a regular file"},
        UnreadableCase{"EndlessDevice", [] { return symlink("/dev/zero", "config.json") == 0; }, "not a regular file"},
        UnreadableCase{"Folder", [] { return mkdir("config.json", 0755) == 0; }, "not a regular file"},
        UnreadableCase{"LinkToNothing", [] { return symlink("missing/config.json", "config.json") == 0; },
                       "No such file or directory"},
        UnreadableCase{"OverTheCap",
                       [] { return WriteFileText("config.json", "{\"x\": \"" + std::string(16u << 20, 'a') + "\"}"); },
                       "larger than 16777216 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, RestartDeadlineSetsTheFlagAtTheDeadlineNotBefore) {
  Init();
  // The deadline is a point on the monotonic clock, not a delay. At 4999 of the 5000 the flag is
  // still clear; one step later the clock equals the deadline and DorvCore_Work sets it.
  uint64_t deadline = clock_.monotonic() + 5000;
  DorvCore_RequestRestart(DorvCore_RestartReason_SoftwareUpdate, deadline);
  clock_.Advance(4999);
  DorvCore_Work();
  EXPECT_EQ(g_DorvCore.restart, 0);
  clock_.Advance(1);
  DorvCore_Work();
  EXPECT_EQ(g_DorvCore.restart, 1);
  EXPECT_EQ(g_DorvCore.restart_reason, 1);
}

TEST_F(CoreTest, OtaNoticeOnceAtThirtySeconds) {
  Init();
  CaptureStdout out;
  clock_.Advance(29999);
  DorvCore_Work();
  EXPECT_EQ(CountText(out.Take(), "Checking for OTA updates...\r"), 0u);
  CaptureStdout out2;
  clock_.Advance(1);
  // Work runs before the clock moves, so the first round falls exactly on 30000 and prints the
  // notice. The other four, at 31000 to 34000, must stay silent.
  for (int i = 0; i < 5; ++i) {
    DorvCore_Work();
    clock_.Advance(1000);
  }
  EXPECT_EQ(CountText(out2.Take(), "Checking for OTA updates...\r"), 1u);
}

TEST_F(CoreTest, DisposeStopsTheLoop) {
  Init();
  DorvCore_Dispose();
  initialized_ = false;
  EXPECT_EQ(g_DorvCore.config, nullptr);
  EXPECT_EQ(g_StateMachineWorker.stopped, 1);
  // The deadline is already reached, so on a running core the next work step would set the flag.
  // After disposal it has to stay 0.
  DorvCore_RequestRestart(1, clock_.monotonic());
  DorvCore_Work();
  EXPECT_EQ(g_DorvCore.restart, 0);
}

TEST_F(CoreTest, SettingsComeFromTheCommandLineThenTheFileThenTheDefault) {
  ASSERT_TRUE(WriteFileText("config.json", std::string("{\"id\": \"") + k_DeviceId +
                                               "\", \"network\": \"UI8(1)\", \"rights\": \"x\", "
                                               "\"relay_host\": \"127.0.0.3\", \"ntp_server\": \"127.0.0.4\", "
                                               "\"board_port\": 7, \"fennik_port\": \"\"}"));
  // Both separators are used on purpose: a word may be written name=value or name:value.
  ASSERT_EQ(Args_AddWord("ntp_server=127.0.0.9"), 0);
  ASSERT_EQ(Args_AddWord("cloud_host:127.0.0.8"), 0);
  ASSERT_EQ(Args_AddWord("relay_host"), 0);  // a bare name overrides nothing
  Init();
  // Each row settles one step of the lookup. A word with a value wins over the file (ntp_server),
  // a word without one falls through to the file (relay_host), a number or an empty text in the
  // file falls through to the default, and a key found nowhere gets its default.
  struct Row {
    const char* name;
    const char* expected;
  } rows[] = {
      {"cloud_host", "127.0.0.8"},
      {"relay_host", "127.0.0.3"},
      {"ntp_server", "127.0.0.9"},
      {"key_distribution", "https://127.0.0.1/certs"},
      {"ca_bundle", "/etc/ssl/certs/ca-certificates.crt"},
      {"board_port", "/dev/ttyUSB4"},   // not a text in the file
      {"fennik_port", "/dev/ttyUSB0"},  // empty in the file
  };
  for (const Row& r : rows) EXPECT_STREQ(DorvCore_GetSetting(r.name), r.expected) << r.name;
  DorvCore_NameServer ns = DorvCore_ReadNameServer("/etc/resolv.conf");
  EXPECT_STREQ(DorvCore_GetSetting("dns_server"), ns.text[0] ? ns.text : "127.0.0.1");
  // An unknown name gives null, which sets it apart from a setting whose value is empty.
  EXPECT_EQ(DorvCore_GetSetting("no_such_setting"), nullptr);
  // The optional keys are not added to the file by default.
  EXPECT_EQ(Config().find("key_distribution"), std::string::npos);
}

// The resolver comes up with its task and asks the configured server: the
// command line first, then "config.json" (read after the resolver started).
TEST_F(CoreTest, TheResolverStartsWithItsTaskAndAsksTheConfiguredServer) {
  struct Row {
    const char* file;
    const char* word;
    const char* server;
  } rows[] = {
      {"127.0.0.54", nullptr, "127.0.0.54"},
      {"127.0.0.54", "dns_server=127.0.0.55", "127.0.0.55"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.server);
    ASSERT_TRUE(WriteFileText("config.json", std::string("{\"id\": \"") + k_DeviceId +
                                                 "\", \"network\": \"UI8(1)\", \"dns_server\": \"" + r.file + "\"}"));
    if (r.word != nullptr) {
      ASSERT_EQ(Args_AddWord(r.word), 0);
    }
    std::string out = Init();
    ASSERT_NE(g_Dorv_DNSClient, nullptr);
    // Only the fixed middle of the line is compared; what precedes the colon and the digits after
    // 0x are left open.
    EXPECT_NE(out.find(": Dorv_DNSClient_Initialize: 0x"), std::string::npos) << out;
    in_addr expected{};
    inet_pton(AF_INET, r.server, &expected);
    // inet_pton stores the address in network byte order, as the socket address does, so the two
    // compare without conversion. The port needs htons for the same reason.
    EXPECT_EQ(g_Dorv_DNSClient->server.sin_addr.s_addr, expected.s_addr);
    EXPECT_EQ(g_Dorv_DNSClient->server.sin_port, htons(53));
    ASSERT_NE(g_Dorv_DNSClient->task, nullptr);
    EXPECT_STREQ(g_Dorv_DNSClient->task->name.text, "Dorv_DNSClient");
    CaptureStdout shutdown;
    DorvCore_Dispose();
    initialized_ = false;
    EXPECT_NE(shutdown.Take().find(": Dorv_DNSClient_Dispose: 0x"), std::string::npos);
    EXPECT_EQ(g_Dorv_DNSClient, nullptr);
    // Clears this round's word; left in the list, it would override the file in a following round.
    Args_Dispose();
  }
}

TEST_F(CoreTest, SignPeersComeAsAListFromEachSource) {
  const std::vector<std::string> defaults = {"53455256-0000-0000-0000-ff2a05746b16",
                                             "c513baf4-063a-4786-b5d7-63859641fc44"};
  struct Row {
    const char* name;
    const char* file;  // extra members of config.json
    const char* arg;   // command-line word, or none
    std::vector<std::string> expected;
  };
  // The sources replace one another and are never merged. In an array, entries that are not text
  // are dropped (7) while any text is kept ("x"). An empty array is an answer in itself, an empty
  // list and not the defaults. A text is split at commas, trimmed and freed of empty parts, so "a,
  // b ,,c" gives a, b and c.
  const std::vector<Row> rows = {
      {"default", "", nullptr, defaults},
      {"array in the file",
       ", \"sign_peers\": [\"0a0a0a0a-0000-4000-8000-00000000000a\", 7, \"x\"]",
       nullptr,
       {"0a0a0a0a-0000-4000-8000-00000000000a", "x"}},
      {"empty array: nobody", ", \"sign_peers\": []", nullptr, {}},
      {"text in the file", ", \"sign_peers\": \"a, b ,,c\"", nullptr, {"a", "b", "c"}},
      {"command line first", ", \"sign_peers\": [\"f\"]", "sign_peers=p,q", {"p", "q"}},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(WriteFileText("config.json",
                              std::string("{\"id\": \"") + k_DeviceId + "\", \"network\": \"UI8(1)\"" + r.file + "}"));
    if (r.arg != nullptr) {
      ASSERT_EQ(Args_AddWord(r.arg), 0);
    }
    Init();
    EXPECT_EQ(DorvCore_GetSettingList("sign_peers"), r.expected) << r.name;
    // Keeps the shutdown messages out of the test output; the captured text is thrown away.
    CaptureStdout q;
    DorvCore_Dispose();
    q.Take();
    initialized_ = false;
    Args_Dispose();
  }
}

TEST_F(CoreTest, TheMainBusIsBuiltAndReleased) {
  Init();
  ASSERT_NE(g_BusHandler, nullptr);
  ASSERT_NE(g_BusHandler->mainBus, nullptr);
  EXPECT_STREQ(g_BusHandler->mainBus->bus->name, "BUS");
  ASSERT_NE(g_BusHandler->task, nullptr);
  EXPECT_STREQ(g_BusHandler->task->name.text, "wBusHandler");
  // This start has neither a config.json nor command-line words, so the limit is the built-in one.
  EXPECT_EQ(wComSegment_MaxBody(), wComSegment_DefaultMaxBody);
  CaptureStdout q;
  DorvCore_Dispose();
  q.Take();
  initialized_ = false;
  EXPECT_EQ(g_BusHandler, nullptr);
}

TEST(NameServer, FirstIpv4NameserverOfTheFile) {
  TempDir dir;
  struct Row {
    const char* content;
    const char* expected;
  } rows[] = {
      {"nameserver 192.0.2.53\nnameserver 198.51.100.1\n", "192.0.2.53"},
      {"# nameserver 1.1.1.1\nsearch lan\n  nameserver\t10.0.0.1\n", "10.0.0.1"},
      {"nameserver ::1\nnameserver 127.0.0.53\n", "127.0.0.53"},
      {"nameserver 300.1.1.1\n", ""},
      {"nameservers 127.0.0.1\n", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(WriteFileText(dir / "resolv.conf", r.content));
    EXPECT_STREQ(DorvCore_ReadNameServer((dir / "resolv.conf").c_str()).text, r.expected) << r.content;
  }
  // A missing file gives the same empty text as a file without a usable entry, so a caller needs
  // only one check.
  EXPECT_STREQ(DorvCore_ReadNameServer((dir / "missing").c_str()).text, "");
}

// The device key pair: made and stored on the first start, opened on the next.
TEST_F(CoreTest, FirstStartStoresTheKeyPairAndTheSecondOpensTheSameOne) {
  // The result after the colon tells the two starts apart: 0 when the pair was made, 1 when an
  // existing one was opened. Only a new pair is followed by Auth_Client_AddKey.
  const std::string first = Init();
  EXPECT_NE(first.find("ComPrivateKey_InitializePtr(" + std::string(k_DeviceId) + "): 0\r\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("Auth_Client_AddKey(" + std::string(k_DeviceId) + "): 0\r\n"), std::string::npos);
  const std::string privateFile = ReadFileText(ComKey_PrivatePath(k_DeviceId).c_str());
  const std::string publicFile = ReadFileText(ComKey_PublicPath(k_DeviceId).c_str());
  const std::string passphrase = ReadFileText(ComKey_PassphrasePath(k_DeviceId).c_str());
  ASSERT_FALSE(privateFile.empty());
  ASSERT_FALSE(publicFile.empty());
  ASSERT_EQ(passphrase.size(), 64u);
  EXPECT_EQ(first.find(passphrase), std::string::npos) << "the passphrase reached the log";
  struct stat st {};
  ASSERT_EQ(stat(ComKey_PrivatePath(k_DeviceId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(g_AuthClient, nullptr) << "the key-server client is up after start-up";
  // Disposing and starting again in the same folder acts as a restart: the globals are rebuilt
  // while the key files stay on disk.
  DorvCore_Dispose();
  initialized_ = false;
  EXPECT_EQ(g_AuthClient, nullptr) << "and gone after shutdown";

  const std::string second = Init();
  EXPECT_NE(second.find("ComPrivateKey_InitializePtr(" + std::string(k_DeviceId) + "): 1\r\n"), std::string::npos)
      << second;
  EXPECT_EQ(second.find("Auth_Client_AddKey("), std::string::npos) << "an existing key is not registered here";
  EXPECT_EQ(ReadFileText(ComKey_PrivatePath(k_DeviceId).c_str()), privateFile);
  EXPECT_EQ(ReadFileText(ComKey_PublicPath(k_DeviceId).c_str()), publicFile);
  EXPECT_EQ(ReadFileText(ComKey_PassphrasePath(k_DeviceId).c_str()), passphrase);
  ASSERT_NE(g_AuthClient, nullptr);

  // The stored key signs, and the public file verifies what it signs.
  ComPrivateKey* priv = nullptr;
  // The two halves are loaded as separate records, so the check below depends on the stored public
  // file and not on the private key object.
  ASSERT_EQ(ComPrivateKey_InitializePtr(k_DeviceId, &priv), ComKey_Record_Loaded);
  ComPublicKey* pub = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(k_DeviceId, &pub), ComKey_Record_Loaded);
  ComKey* unlocked = ComPrivateKey_SoftUnlock(priv);
  ASSERT_NE(unlocked, nullptr);
  // sizeof counts the terminating zero, so 11 bytes are signed for 10 visible characters.
  // Verification has to use the same length.
  const uint8_t body[] = "{\"code\":0}";
  uint8_t sig[128];
  // Goes in as the room in sig and comes back as the length of the signature, which is why
  // verification is given n and not sizeof sig.
  size_t n = sizeof sig;
  EXPECT_EQ(ComKey_CreateSignature(unlocked, body, sizeof body, sig, &n), ComKey_Sign_OK);
  EXPECT_EQ(ComKey_VerifySignature(pub->key, body, sizeof body, sig, n), ComKey_Sign_OK);
  ComPrivateKey_DisposePtr(&priv);
  ComPublicKey_DisposePtr(&pub);
}

}  // namespace
