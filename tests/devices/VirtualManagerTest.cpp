// The virtual device registry without remote users: its folder and
// configuration, devices and their files (saved wires across a restart, bad
// files kept aside), points and wires with their caps, the task's pushes and
// pulls on virtual time with every refusal, and what owners may still hold
// after a model is removed or the registry is disposed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VirtualTestSupport.h"
#include "core/foundation/JSON.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"

namespace {

// Written in the lower-case form the registry uses for ids and file names. k_Gone belongs to no
// device in these tests and serves for wires that lead nowhere.
constexpr const char* kA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* k_Gone = "dead0000-0000-4000-8000-000000000000";

// A path relative to the working directory, where the registry keeps its folder too.
std::string FileOf(const char* id) { return std::string("virtual/") + id + ".json"; }

// Passing an error code turns a missing folder into an empty list in place of an exception. The
// names are sorted because directory order is unspecified.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Empty slots are skipped, since a removed wire leaves a gap; the wires come out in slot order,
// not by name.
std::string Connections(const VirtualPoint* p) {
  std::string s;
  for (const std::string& c : p->connections) {
    if (!c.empty()) s += (s.empty() ? "" : ",") + c;
  }
  return s;
}

// One transport with the controller's device, the registry on it.
struct RegistryTest : ::testing::Test {
  // Declared first and therefore destroyed last, after the registry, the transport and the clock.
  TempDir dir{true};
  VirtualClock clock;
  wComTransport transport{};
  wComDevice* device = nullptr;
  Registry registry;

  void SetUp() override {
    CaptureStdout quiet;
    wComTransport_Initialize(&transport);
    ComValue id{};
    wUUID u{};
    uuid_Parse(&u, "0c0c0c0c-0000-4000-8000-00000000000c");
    ComValue_SetUUID(&id, u.bytes);
    wComTransport_CreateDevice(&transport, &id, nullptr, &device);
    quiet.Take();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // registry.
    ASSERT_EQ(registry.Start(device, &clock), 0);
  }
  void TearDown() override {
    // The registry goes first because its session sits on a device of the transport that is
    // disposed next.
    registry.Stop();
    CaptureStdout quiet;
    wComTransport_Dispose(&transport);
  }
  // A fresh registry on the same device, as after a restart of the controller.
  void Restart() {
    // The working folder stays, so the new registry meets the files that the old one wrote.
    registry.Stop();
    ASSERT_EQ(registry.Start(device, &clock), 0);
  }
};

// --- the registry itself -----------------------------------------------------------------

TEST_F(RegistryTest, StartMakesTheFolderTheConfigurationTheSessionAndTheTask) {
  // Compared byte for byte: an indent of one space and no newline at the end.
  EXPECT_EQ(ReadFileText("virtual/config.json"), "{\n \"version\": 1\n}");
  wComSession* s = g_VirtualManager->session;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->device, device);
  EXPECT_EQ(ComValue_ToString(&s->function).c_str(), std::string("STRING(Virtual)"));
  EXPECT_EQ(ComValue_ToString(&s->channel).c_str(), std::string("UI8(0)"));
  EXPECT_EQ(uuid_Text(s->sessionId.bytes).c_str(), std::string(VirtualManager_ServiceId));
  EXPECT_EQ(s->remoteId.type, ComValue_Type_NONE) << "any peer may ask";
  ASSERT_NE(g_VirtualManager->task, nullptr);
  EXPECT_STREQ(g_VirtualManager->task->name.text, "VirtualManager");
}

TEST_F(RegistryTest, AConfigurationOnDiskIsKeptAsItIs) {
  // Spacing and an extra member differ from what the registry writes itself, so a rewrite would
  // show even if it kept the meaning.
  ASSERT_TRUE(WriteFileText("virtual/config.json", "{\"version\": 1, \"note\": \"mine\"}"));
  Restart();
  EXPECT_EQ(ReadFileText("virtual/config.json"), "{\"version\": 1, \"note\": \"mine\"}");
  EXPECT_STREQ(json_string_value(json_object_get(g_VirtualManager->config, "note")), "mine");
}

TEST_F(RegistryTest, ABadConfigurationIsKeptAsideAndReplaced) {
  // JSON cut off in the middle. The broken text must survive byte for byte under the .bad name
  // while the default takes its place.
  ASSERT_TRUE(WriteFileText("virtual/config.json", "{\"version\": "));
  Restart();
  EXPECT_EQ(ReadFileText("virtual/config.json.bad"), "{\"version\": ");
  EXPECT_EQ(ReadFileText("virtual/config.json"), "{\n \"version\": 1\n}");
}

// Start-up failures leave no registry and say why.
TEST(RegistryStart, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    // Puts the working folder into the state that makes the start fail; it runs in the fresh
    // folder, before the manager is initialized.
    std::function<void()> prepare;
    int code;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"a file where the folder goes", [] { WriteFileText("virtual", "x"); }, -4, "Failed to create folder: virtual\n"},
      {"a bad configuration whose copies are all taken",
       [] {
         std::filesystem::create_directory("virtual");
         WriteFileText("virtual/config.json", "[");
         WriteFileText("virtual/config.json.bad", "old");
         // Numbers start at 1 because the first copy carries none: .bad and .bad.1 onwards make
         // VirtualDevice_BadCopies names together, and all of them are occupied here.
         for (int n = 1; n < VirtualDevice_BadCopies; ++n) {
           WriteFileText("virtual/config.json.bad." + std::to_string(n), "old");
         }
       },
       -5, "VirtualManager_ReadConfig failed with error code: -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the plain file named virtual out of the way of the second
    // case, which needs a folder of that name.
    TempDir dir(true);
    VirtualClock clock;
    wComTransport transport{};
    wComDevice* device = nullptr;
    {
      CaptureStdout quiet;
      wComTransport_Initialize(&transport);
      wComTransport_CreateDevice(&transport, nullptr, nullptr, &device);
    }
    c.prepare();
    // Set up and disposed by hand around each attempt, because this test calls the manager
    // directly and has no Registry helper.
    StateMachineWorker_Initialize();
    VirtualManager manager{};
    CaptureStdout capture;
    EXPECT_EQ(VirtualManager_InitializeOnDevice(&manager, device), c.code);
    const std::string log = capture.Take();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(device->sessions.count, 0) << "the session went with the failure";
    EXPECT_EQ(manager.session, nullptr);
    CaptureStdout quiet;
    StateMachineWorker_Dispose();
    wComTransport_Dispose(&transport);
  }
  VirtualManager manager{};
  EXPECT_EQ(VirtualManager_InitializeOnDevice(&manager, nullptr), -1);
}

// --- devices -------------------------------------------------------------------------------

TEST_F(RegistryTest, ADeviceWithAUUIDIsMadeOnceAndItsFileIsNamedByItsCanonicalText) {
  VirtualDevice* d = nullptr;
  std::string log;
  // The id is given in upper case on purpose. Device, descriptor and file name must all carry the
  // lower-case form, or the same device could end up with two files.
  ASSERT_EQ(registry.Create(R"({"id":"A0000000-0000-4000-8000-00000000000A","type":"device","name":"N"})", &d, &log),
            0);
  EXPECT_STREQ(d->uuid.text, kA);
  EXPECT_STREQ(json_string_value(json_object_get(d->descriptor, "id")), kA);
  EXPECT_NE(log.find("VirtualDevice_LoadFile: virtual/" + std::string(kA) + ".json"), std::string::npos) << log;
  // A device file that does not exist yet is logged with -1 but is no failure: creation returns 0
  // and the file is then written from the descriptor with an empty list of wires.
  EXPECT_NE(log.find("VirtualDevice_LoadFile failed with error code: -1\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFileText(FileOf(kA)), "{\n \"id\": \"" + std::string(kA) +
                                          "\",\n \"type\": \"device\",\n \"name\": \"N\",\n \"connections\": []\n}");
  VirtualDevice* again = nullptr;
  // The lower-case id finds the device made from the upper-case one. Result 1 means that an
  // existing device was handed out, and the request adds a holder to it.
  EXPECT_EQ(registry.Create(std::string(R"({"id":")") + kA + R"("})", &again), 1);
  EXPECT_EQ(again, d);
  EXPECT_EQ(d->holders, 2u);
  EXPECT_EQ(g_VirtualManager->devices.size(), 1u);
}

TEST_F(RegistryTest, DevicesWithoutAUUIDAreFoundByNameAndType) {
  VirtualDevice* first = nullptr;
  ASSERT_EQ(registry.Create(R"({"type":"device","name":"Pump"})", &first), 0);
  wUUID u{};
  EXPECT_EQ(uuid_Parse(&u, json_string_value(json_object_get(first->descriptor, "id"))), 0) << "a random id";
  struct Case {
    const char* descriptor;
    int code;
    bool same;
  };
  // The types "any" and "*" match whatever type a device of that name has. An id that is not a
  // UUID counts as none, so the last two rows fall back to name and type. The order matters: the
  // process row adds a second Pump, which would leave the wildcard rows with two candidates if
  // they came later.
  const Case cases[] = {
      {R"({"type":"device","name":"Pump"})", 1, true},
      {R"({"type":"any","name":"Pump"})", 1, true},
      {R"({"type":"*","name":"Pump"})", 1, true},
      {R"({"type":"process","name":"Pump"})", 0, false},
      {R"({"type":"device","name":"Pump2"})", 0, false},
      {R"({"id":"not-a-uuid","type":"device","name":"Pump"})", 1, true},
      {R"({"id":"a0000000-0000-4000-8000-00000000000a/../x","type":"device","name":"Pump"})", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    VirtualDevice* d = nullptr;
    EXPECT_EQ(registry.Create(c.descriptor, &d), c.code);
    EXPECT_EQ(d == first, c.same);
  }
}

TEST_F(RegistryTest, DescriptorsWithoutTypeOrNameAreRefused) {
  struct Case {
    const char* descriptor;
    int code;
    const char* log;
  };
  // A member of the wrong JSON kind, such as the number 7 or the array ["N"], counts as not set.
  // An array in place of the descriptor shares code -2 with a missing name, so the log text has to
  // tell the two apart.
  const Case cases[] = {
      {R"({"name":"N"})", -1, "VirtualManager_CreateDevice: Device type is empty or not set."},
      {R"({"type":"","name":"N"})", -1, "VirtualManager_CreateDevice: Device type is empty or not set."},
      {R"({"type":7,"name":"N"})", -1, "VirtualManager_CreateDevice: Device type is empty or not set."},
      {R"({"type":"device"})", -2, "VirtualManager_CreateDevice: Device name is empty or not set."},
      {R"({"type":"device","name":["N"]})", -2, "VirtualManager_CreateDevice: Device name is empty or not set."},
      {R"(["type","device"])", -2, "no descriptor object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    std::string log;
    VirtualDevice* d = nullptr;
    EXPECT_EQ(registry.Create(c.descriptor, &d, &log), c.code);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // A refusal must leave nothing behind, neither a device in the registry nor a file in its
  // folder.
  EXPECT_TRUE(g_VirtualManager->devices.empty());
  EXPECT_EQ(FilesIn("virtual"), std::vector<std::string>{"config.json"});
}

TEST_F(RegistryTest, TheRegistryHoldsAtMostItsCapOfDevices) {
  for (size_t i = 0; i < VirtualManager_MaxDevices; ++i) {
    // The raw string breaks off inside the name, and the number and the closing characters follow:
    // i = 7 gives {"type":"device","name":"D7"}.
    ASSERT_EQ(registry.Create(R"({"type":"device","name":"D)" + std::to_string(i) + "\"}"), 0);
  }
  std::string log;
  VirtualDevice* d = nullptr;
  EXPECT_EQ(registry.Create(R"({"type":"device","name":"one more"})", &d, &log), -2);
  EXPECT_EQ(d, nullptr);
  // The message spells out VirtualManager_MaxDevices as 256, so changing the cap means changing
  // this text too.
  EXPECT_NE(log.find("the registry holds 256 devices"), std::string::npos) << log;
  EXPECT_EQ(registry.Create(R"({"type":"device","name":"D7"})"), 1) << "existing devices are still given";
}

TEST_F(RegistryTest, ADeviceGoesWithItsLastHolderAndItsFileStays) {
  VirtualDevice* d = registry.Device(kA);
  VirtualDevice* second = nullptr;
  // Two requests for the same id make two holders. The first release lowers the count, and the
  // second takes the device out of the registry.
  ASSERT_EQ(registry.Create(std::string(R"({"id":")") + kA + "\"}", &second), 1);
  registry.Release(second);
  EXPECT_EQ(VirtualManager_GetDevice(g_VirtualManager, d->uuid.bytes), d) << "one holder left";
  registry.Release(d);
  // The id is parsed afresh because d may no longer be read after its last holder has let go.
  wUUID u{};
  uuid_Parse(&u, kA);
  EXPECT_EQ(VirtualManager_GetDevice(g_VirtualManager, u.bytes), nullptr);
  EXPECT_FALSE(ReadFileText(FileOf(kA)).empty());
}

// --- device files --------------------------------------------------------------------------

TEST_F(RegistryTest, WiresSurviveARestartThroughTheDeviceFile) {
  VirtualDevice* a = registry.Device(kA);
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In").c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".Other").c_str()), 0);
  // Connecting just marks the device as changed. The file is written later by the task, which is
  // why the clock has to run before the file is looked at.
  EXPECT_EQ(a->dirty, 1);
  std::string log;
  registry.Run(20, &log);
  EXPECT_EQ(a->dirty, 0);
  EXPECT_NE(log.find("VirtualDevice_SaveFile: " + FileOf(kA)), std::string::npos) << log;
  JanssonPtr saved(jansson_load_file(FileOf(kA).c_str(), nullptr));
  EXPECT_EQ(DumpJSON(json_object_get(saved.get(), "connections")),
            "[\"Out>" + std::string(kB) + ".In\",\"Out>" + std::string(kB) + ".Other\"]");

  Restart();
  // Both pointers are fetched again, since the earlier ones came from the registry that has just
  // been stopped.
  a = registry.Device(kA);
  std::string pointLog;
  // Saved wires are put back when a point of their name is created, not when the device is loaded:
  // the file lists wires by point name and holds no points.
  out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})", &pointLog);
  EXPECT_EQ(Connections(out), std::string(kB) + ".In," + kB + ".Other");
  EXPECT_NE(pointLog.find(std::string(kA) + ": 2 new connections made"), std::string::npos) << pointLog;
}

// A saved wire names its point exactly: "Out" is neither "Output" nor "O".
TEST_F(RegistryTest, ASavedWireConnectsOnlyThePointItNames) {
  std::filesystem::create_directory("virtual");
  const std::string wire = std::string(kB) + ".In";
  // Three of the four entries cannot be used: one has no ">", one is a number and one has a target
  // that is no destination. They must be passed over without losing the good wire.
  ASSERT_TRUE(WriteFileText(FileOf(kA), "{\"id\":\"" + std::string(kA) + "\",\"connections\":[\"Out>" + wire +
                                            "\",\"nothing\",7,\"Out>not a wire\"]}"));
  VirtualDevice* a = registry.Device(kA);
  // Output and O are made before Out, so a match by prefix in either direction would hand them the
  // wire first.
  VirtualPoint* output = registry.Point(a, R"({"name":"Output","direction":1,"type":9})");
  VirtualPoint* o = registry.Point(a, R"({"name":"O","direction":1,"type":9})");
  std::string log;
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})", &log);
  EXPECT_EQ(Connections(output), "");
  EXPECT_EQ(Connections(o), "");
  EXPECT_EQ(Connections(out), wire);
  EXPECT_NE(log.find(std::string(kA) + ": 1 new connections made"), std::string::npos) << log;
  EXPECT_NE(log.find("VirtualPoint_Connect: refused"), std::string::npos) << "the malformed wire is refused: " << log;
}

TEST_F(RegistryTest, ABadDeviceFileIsKeptAsideNeverOverwritingAnEarlierCopy) {
  std::filesystem::create_directory("virtual");
  const std::string file = FileOf(kA);
  struct Case {
    const char* content;
    const char* keptAs;
  };
  // The rows are broken in different ways: cut-off JSON, an array where an object belongs, and a
  // list of wires that is a string. The last two parse well, so the shape has to be checked apart
  // from the syntax. Each copy takes the next free name.
  const Case cases[] = {
      {"{\"id\": \"trunc", ".bad"},
      {"[1, 2]", ".bad.1"},
      {"{\"connections\": \"Out>x\"}", ".bad.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFileText(file, c.content));
    std::string log;
    VirtualDevice* d = nullptr;
    ASSERT_EQ(registry.Create(std::string(R"({"id":")") + kA + R"(","type":"device","name":"N"})", &d, &log), 0);
    EXPECT_EQ(ReadFileText(file + c.keptAs), c.content);
    EXPECT_NE(log.find("keeping it as " + file + c.keptAs), std::string::npos) << log;
    JanssonPtr fresh(jansson_load_file(file.c_str(), nullptr));
    EXPECT_STREQ(json_string_value(json_object_get(fresh.get(), "id")), kA) << "replaced by the descriptor";
    // While someone holds the device, the registry would hand it out again without reading the
    // file, so it is released before the next row.
    registry.Release(d);
  }
  EXPECT_EQ(ReadFileText(file + ".bad"), "{\"id\": \"trunc") << "the first copy is untouched";
}

TEST_F(RegistryTest, ABadDeviceFileThatCannotBeKeptIsLeftAndTheDeviceRefused) {
  std::filesystem::create_directory("virtual");
  const std::string file = FileOf(kA);
  ASSERT_TRUE(WriteFileText(file, "garbage"));
  ASSERT_TRUE(WriteFileText(file + ".bad", "old"));
  // Occupies the numbered names as well, so that no place is left to keep the broken file.
  for (int n = 1; n < VirtualDevice_BadCopies; ++n)
    ASSERT_TRUE(WriteFileText(file + ".bad." + std::to_string(n), "old"));
  std::string log;
  VirtualDevice* d = nullptr;
  EXPECT_EQ(registry.Create(std::string(R"({"id":")") + kA + R"(","type":"device","name":"N"})", &d, &log), -2);
  EXPECT_EQ(d, nullptr);
  // Creating the device would replace the single copy of the broken content, so the device is
  // refused and the file stays as it was.
  EXPECT_EQ(ReadFileText(file), "garbage");
  EXPECT_NE(log.find("are all taken"), std::string::npos) << log;
  EXPECT_NE(log.find("VirtualDevice_SaveFile failed with error code: 252\n"), std::string::npos) << log;
  EXPECT_NE(log.find("VirtualDevice_InitializePtr failed with error code: 254\n"), std::string::npos) << log;
}

TEST_F(RegistryTest, AFailedSaveStaysDirtyAndIsTriedAgainLater) {
  VirtualDevice* a = registry.Device(kA);
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  // A folder that is not empty takes the place of the file, and rename cannot replace it. This
  // makes the save fail even for root, whom permission bits would not stop.
  ASSERT_TRUE(std::filesystem::remove(FileOf(kA)));
  std::filesystem::create_directories(FileOf(kA) + "/blocker");  // nothing can be renamed over it
  ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In").c_str()), 0);
  std::string log;
  // Stops 100 ms short of the retry time, so exactly one failed attempt may be logged. The later
  // run of 200 ms goes 100 ms beyond it, when the obstacle is gone.
  registry.Run(VirtualManager_SaveRetryMS - 100, &log);
  EXPECT_EQ(CountText(log, "jansson_dump_file: -2\r\n"), 1u) << log;
  EXPECT_EQ(a->dirty, 1);
  std::filesystem::remove_all(FileOf(kA));
  log.clear();
  registry.Run(200, &log);
  EXPECT_EQ(a->dirty, 0) << log;
  JanssonPtr saved(jansson_load_file(FileOf(kA).c_str(), nullptr));
  EXPECT_EQ(json_array_size(json_object_get(saved.get(), "connections")), 1u);
}

// --- points and wires ----------------------------------------------------------------------

TEST_F(RegistryTest, PointDescriptionsAreReadWithTheirDefaults) {
  VirtualDevice* a = registry.Device(kA);
  struct Case {
    const char* description;
    const char* name;
    uint8_t direction;
    const char* value;
  };
  // A value of another type than the point's, or one that cannot be read, gives way to the type's
  // zero value: BOOL(True) on a DOUBLE point becomes 0.0. Directions 2 and 1.0 and a missing one
  // are read as 0, and type 18 ends as NONE. Rows with a value in parentheses need the j
  // delimiter, because a parenthesis followed by a quote would end a plain raw string.
  const Case cases[] = {
      {R"j({"name":"B","direction":1,"type":9,"value":"BOOL(True)"})j", "B", 1, "BOOL(True)"},
      {R"j({"name":"D","type":11,"value":"DOUBLE(21.5)"})j", "D", 0, "DOUBLE(21.5000)"},
      {R"j({"name":"Mixed","type":11,"value":"BOOL(True)"})j", "Mixed", 0, "DOUBLE(0.0000)"},
      {R"j({"name":"Bad","type":9,"value":"BOOL(maybe)"})j", "Bad", 0, "BOOL(False)"},
      {R"({"name":"S","type":12,"value":7})", "S", 0, "STRING()"},
      {R"({"name":"Dir","direction":2,"type":9})", "Dir", 0, "BOOL(False)"},
      {R"({"name":"DirReal","direction":1.0,"type":9})", "DirReal", 0, "BOOL(False)"},
      {R"({"name":"Type","type":18})", "Type", 0, "NONE()"},
      {R"({"name":42,"type":9})", "No name!", 0, "BOOL(False)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    VirtualPoint* p = registry.Point(a, c.description);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->direction, c.direction);
    EXPECT_EQ(ComValue_ToString(&p->value).c_str(), std::string(c.value));
    EXPECT_EQ(ComValue_Compare(&p->value, &p->receivedValue), 0) << "the received value starts as the value";
    EXPECT_EQ(p->receivedValue.type, p->value.type);
    // A new point starts with its flags clear, so the value from its description is not taken for
    // one set by the owner.
    EXPECT_FALSE(p->valueSet || p->transmit || p->hasConnections);
  }
}

TEST_F(RegistryTest, PointsAreRefusedWithoutANameBeyondTheNameLengthAndBeyondTheCount) {
  VirtualDevice* a = registry.Device(kA);
  struct Case {
    std::string description;
    int code;
    const char* log;
  };
  // A missing name is refused, whereas a name of the wrong kind, such as the number 42 in the test
  // above, is replaced by "No name!".
  const std::vector<Case> cases = {
      {R"({"type":9})", -1, "VirtualDevice_CreatePoint: name not found in _Data\r"},
      {"{\"name\":\"" + std::string(VirtualPoint_MaxName + 1, 'n') + "\"}", -4, "a point name of 129 characters"},
  };
  for (const Case& c : cases) {
    VirtualPoint* p = nullptr;
    CaptureStdout capture;
    EXPECT_EQ(VirtualDevice_CreatePoint(a, ParseJSON(c.description), &p), c.code);
    const std::string log = capture.Take();
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // 128 characters is the longest name allowed and must still pass, one less than the refused 129.
  // This point also takes the first place on the device.
  registry.Point(a, "{\"name\":\"" + std::string(VirtualPoint_MaxName, 'n') + "\"}");
  // Starts at 1 because the point with the long name is already there, so the loop ends exactly at
  // the cap.
  for (size_t i = 1; i < VirtualDevice_MaxPoints; ++i) registry.Point(a, R"({"name":"P)" + std::to_string(i) + "\"}");
  VirtualPoint* p = nullptr;
  CaptureStdout capture;
  EXPECT_EQ(VirtualDevice_CreatePoint(a, ParseJSON(R"({"name":"over"})"), &p), -3);
  EXPECT_NE(capture.Take().find("holds 256 points"), std::string::npos);
  EXPECT_EQ(a->points.size(), VirtualDevice_MaxPoints);
}

TEST_F(RegistryTest, TheRegistryHoldsAtMostItsCapOfPointsInAll) {
  // With caps of 4096 and 256, sixteen full devices use up the registry. The seventeenth has
  // plenty of room of its own, so its refusal can come just from the total.
  const size_t devices = VirtualManager_MaxPoints / VirtualDevice_MaxPoints;
  VirtualDevice* d = nullptr;
  {
    CaptureStdout quiet;
    for (size_t i = 0; i < devices; ++i) {
      ASSERT_EQ(registry.Create(R"({"type":"device","name":"D)" + std::to_string(i) + "\"}", &d), 0);
      for (size_t p = 0; p < VirtualDevice_MaxPoints; ++p) {
        // json_pack returns a new reference, which is passed straight on and not released here.
        // The names 0 to 255 are distinct within a device and repeat across devices.
        ASSERT_EQ(VirtualDevice_CreatePoint(d, json_pack("{ss}", "name", std::to_string(p).c_str()), nullptr), 0);
      }
    }
  }
  ASSERT_EQ(registry.Create(R"({"type":"device","name":"one more"})", &d), 0);
  VirtualPoint* p = nullptr;
  CaptureStdout capture;
  EXPECT_EQ(VirtualDevice_CreatePoint(d, ParseJSON(R"({"name":"over"})"), &p), -3);
  EXPECT_NE(capture.Take().find("the registry holds 4096 points"), std::string::npos);
  EXPECT_EQ(p, nullptr);
}

// A text value cut inside a character is still described, its other bytes as '?'.
TEST_F(RegistryTest, AValueThatIsNoUTF8IsStillDescribed) {
  VirtualDevice* d = registry.Device(kA);
  VirtualPoint* p = registry.Point(d, R"({"name":"Text","direction":1,"type":12})");
  ComValue cut{};
  // The last byte opens a two-byte UTF-8 character whose second byte is missing. Jansson makes no
  // string from invalid UTF-8, so the byte has to be replaced before the value is put into JSON.
  ComValue_SetString(&cut, "ab\xc3", 0);
  ASSERT_EQ(VirtualPoint_SetValue(p, &cut), 0);
  JanssonPtr data(VirtualDevice_GetData(d));
  EXPECT_EQ(DumpJSON(json_object_get(json_array_get(json_object_get(data.get(), "points"), 0), "value")),
            "\"STRING(ab?)\"");
}

TEST_F(RegistryTest, DestinationsAreAUUIDADotAndAName) {
  struct Case {
    std::string text;
    int code;
    const char* name;
  };
  const std::string id = kA;
  // The first dot ends the UUID and the rest is the name, further dots and ">" included, so
  // ".a.b>c" gives "a.b>c". The UUID part must match in full: one character too many or too few is
  // refused. A null name in a good row means that just the code and the UUID are checked.
  const std::vector<Case> cases = {
      {id + ".Out", 0, "Out"},
      {"A0000000-0000-4000-8000-00000000000A.Out", 0, "Out"},
      {id + ".a.b>c", 0, "a.b>c"},
      {id + "." + std::string(VirtualPoint_MaxName, 'x'), 0, nullptr},
      {id, VirtualManager_Destination_NoDot, nullptr},
      {"", VirtualManager_Destination_NoDot, nullptr},
      {id + "x.Out", VirtualManager_Destination_NoUUID, nullptr},
      {id.substr(1) + ".Out", VirtualManager_Destination_NoUUID, nullptr},
      {"../../etc/passwd.Out", VirtualManager_Destination_NoUUID, nullptr},
      {"g0000000-0000-4000-8000-00000000000a.Out", VirtualManager_Destination_NoUUID, nullptr},
      {id + ".", VirtualManager_Destination_NoName, nullptr},
      {id + "." + std::string(VirtualPoint_MaxName + 1, 'x'), VirtualManager_Destination_TooLong, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wUUID u{};
    const char* name = nullptr;
    EXPECT_EQ(VirtualManager_ParseDestination(c.text.c_str(), &u, &name), c.code);
    if (c.code == 0) {
      // The UUID comes back in lower case even for the row written in capitals, so both spellings
      // lead to the same device.
      EXPECT_STREQ(u.text, kA);
      if (c.name != nullptr) {
        EXPECT_STREQ(name, c.name);
      }
    } else {
      // On failure the name stays null, even in rows where the part before the dot was a proper
      // UUID, so a caller gets no half-read destination.
      EXPECT_EQ(name, nullptr);
    }
  }
}

TEST_F(RegistryTest, APointHoldsSixteenWiresEachOnce) {
  VirtualDevice* a = registry.Device(kA);
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  CaptureStdout capture;
  for (int i = 0; i < VirtualPoint_Slots; ++i) {
    ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In" + std::to_string(i)).c_str()), 0);
  }
  // The slots are all taken at this point, yet a wire that exists answers 1 and not -1: the search
  // for a duplicate has to come before the complaint about space.
  EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In3").c_str()), 1) << "already there";
  EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In16").c_str()), -1) << "a seventeenth wire";
  EXPECT_EQ(VirtualPoint_Connect(out, "no wire"), -2);
  EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + "." + std::string(VirtualPoint_MaxName + 1, 'x')).c_str()),
            -2);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("VirtualPoint_Connect: " + std::string(kA) + ".Out > " + kB + ".In0"), std::string::npos);
  // Disconnect answers 0 when it removed a wire and 1 when there was none, so the second call for
  // In3 finds nothing.
  ASSERT_EQ(VirtualPoint_Disconnect(out, (std::string(kB) + ".In3").c_str()), 0);
  EXPECT_EQ(VirtualPoint_Disconnect(out, (std::string(kB) + ".In3").c_str()), 1);
  EXPECT_EQ(VirtualPoint_Disconnect(out, ""), 1) << "an empty slot is no wire";
  EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In16").c_str()), 0) << "the freed slot is used";
  // In3 is skipped because it is already gone. After the loop In16 alone is left, so the flag has
  // to stay set until that last wire is removed.
  for (int i = 0; i < VirtualPoint_Slots; ++i) {
    if (i != 3) {
      ASSERT_EQ(VirtualPoint_Disconnect(out, (std::string(kB) + ".In" + std::to_string(i)).c_str()), 0);
    }
  }
  EXPECT_EQ(out->hasConnections, 1);
  ASSERT_EQ(VirtualPoint_Disconnect(out, (std::string(kB) + ".In16").c_str()), 0);
  EXPECT_EQ(out->hasConnections, 0);
}

TEST_F(RegistryTest, AnOwnerWritesOnlyValuesOfThePointsType) {
  VirtualDevice* a = registry.Device(kA);
  VirtualPoint* p = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  const ComValue d = DoubleValue(1.0);
  // A DOUBLE offered to a BOOL point is refused before a flag changes, so the failed call does not
  // lead to a push.
  EXPECT_EQ(VirtualPoint_SetValue(p, &d), -1);
  EXPECT_FALSE(p->valueSet || p->transmit);
  const ComValue b = BoolValue(true);
  EXPECT_EQ(VirtualPoint_SetValue(p, &b), 0);
  EXPECT_TRUE(p->valueSet && p->transmit);
  EXPECT_EQ(ComValue_Compare(&p->value, &b), 0);
}

// --- the task ---------------------------------------------------------------------------------

struct TransferTest : RegistryTest {
  VirtualDevice* a = nullptr;
  VirtualDevice* b = nullptr;
  void SetUp() override {
    // Comes first because it starts the registry in which the two devices are made.
    RegistryTest::SetUp();
    a = registry.Device(kA, "A");
    b = registry.Device(kB, "B");
  }
  // ASSERT can be used just in functions that return void, and it leaves this helper, not the
  // calling test. The log is taken before the check so that a refusal can show its reason.
  static void Wire(VirtualPoint* from, const char* id, const char* name) {
    CaptureStdout capture;
    const int r = VirtualPoint_Connect(from, (std::string(id) + "." + name).c_str());
    const std::string log = capture.Take();
    ASSERT_EQ(r, 0) << log;
  }
};

TEST_F(TransferTest, APushedValueArrivesWithinHalfASecond) {
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  VirtualPoint* in = registry.Point(b, R"({"name":"In","direction":0,"type":9})");
  Wire(out, kB, "In");
  registry.Run(1000);  // the task has seen both points
  const ComValue on = BoolValue(true);
  ASSERT_EQ(VirtualPoint_SetValue(out, &on), 0);
  const uint64_t set = clock.monotonic();
  ASSERT_TRUE(registry.Run(2000, nullptr, [&] { return ComValue_ToBool(&in->receivedValue); }));
  // Measured on the virtual clock, so the limit does not depend on how fast the machine runs the
  // test.
  EXPECT_LE(clock.monotonic() - set, VirtualManager_PushIntervalMS);
  // Sending clears the flag, so the value goes out once for one call of VirtualPoint_SetValue.
  EXPECT_EQ(out->transmit, 0);
  EXPECT_FALSE(ComValue_ToBool(&in->value)) << "wires never change the value";
  EXPECT_FALSE(ComValue_ToBool(&out->receivedValue));
}

TEST_F(TransferTest, APushIsSentOnlyWhileTheTransmitFlagIsSet) {
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":11})");
  VirtualPoint* in = registry.Point(b, R"({"name":"In","direction":0,"type":11})");
  Wire(out, kB, "In");
  const ComValue one = DoubleValue(1.0);
  out->value = one;  // stored without the flag: not sent
  registry.Run(2000);
  EXPECT_EQ(ComValue_ToDouble(&in->receivedValue), 0.0);
  ASSERT_EQ(VirtualPoint_SetValue(out, &one), 0);
  registry.Run(20);
  EXPECT_EQ(ComValue_ToDouble(&in->receivedValue), 1.0);
}

// The target refuses, and the log says how; its received value stays.
TEST_F(TransferTest, RefusedPushesAreLoggedAndChangeNothing) {
  struct Case {
    const char* name;
    int targetType;
    bool targetPullsItself;
    ComValue pushed;
    int code;
  };
  const Case cases[] = {
      {"a DOUBLE target", ComValue_Type_DOUBLE, false, BoolValue(true), -1},
      {"an equal value", ComValue_Type_BOOL, false, BoolValue(false), 1},
      {"a pull point with wires of its own", ComValue_Type_BOOL, true, BoolValue(true), 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points of earlier rows stay on both devices, so new names keep their wires out of this row.
    const std::string in = "In" + std::to_string(++n);
    VirtualPoint* out = registry.Point(a, R"({"name":"Out)" + std::to_string(n) + R"(","direction":1,"type":9})");
    VirtualPoint* target =
        registry.Point(b, R"({"name":")" + in + R"(","direction":0,"type":)" + std::to_string(c.targetType) + "}");
    // Having a wire of its own makes the target a pull point. The wire leads to a device that does
    // not exist, so nothing arrives through it and a changed received value could come just from
    // the push.
    if (c.targetPullsItself) Wire(target, k_Gone, "X");
    const ComValue before = target->receivedValue;
    Wire(out, kB, in.c_str());
    registry.Run(1000);
    ASSERT_EQ(VirtualPoint_SetValue(out, &c.pushed), 0);
    std::string log;
    registry.Run(600, &log);
    // The count of exactly one also shows that a refused push is not repeated during the run.
    EXPECT_EQ(CountText(log, "VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: " +
                                 std::to_string(c.code)),
              1u)
        << log;
    EXPECT_EQ(ComValue_Compare(&target->receivedValue, &before), 0);
    EXPECT_EQ(target->receivedValue.type, before.type);
  }
}

TEST_F(TransferTest, APullPointFetchesItsSourceEverySecond) {
  VirtualPoint* source = registry.Point(a, R"j({"name":"Temp","direction":1,"type":11,"value":"DOUBLE(20.0)"})j");
  VirtualPoint* in = registry.Point(b, R"({"name":"In","direction":0,"type":11})");
  Wire(in, kA, "Temp");
  registry.Run(1100);
  EXPECT_EQ(ComValue_ToDouble(&in->receivedValue), 20.0);
  source->value = DoubleValue(21.0);  // no flag needed: pulls read the value
  std::string log;
  ASSERT_TRUE(registry.Run(2000, &log, [&] { return ComValue_ToDouble(&in->receivedValue) == 21.0; }));
  // Successful pulls are silent, so a log line of the manager here would mean a failed one.
  EXPECT_EQ(log.find("VirtualManager_"), std::string::npos) << log;
  // Between two pulls nothing moves.
  source->value = DoubleValue(22.0);
  // The run above stopped as soon as the value had arrived, so the time is now just after a pull.
  // 20 ms less than the interval stays before the next pull, and 40 ms more goes 20 ms past it.
  registry.Run(VirtualManager_PullIntervalMS - 20);
  EXPECT_EQ(ComValue_ToDouble(&in->receivedValue), 21.0);
  registry.Run(40);
  EXPECT_EQ(ComValue_ToDouble(&in->receivedValue), 22.0);
}

TEST_F(TransferTest, WiresToMissingDevicesArePassedOverAndToMissingPointsLogged) {
  VirtualPoint* in = registry.Point(b, R"j({"name":"In","direction":0,"type":9,"value":"BOOL(True)"})j");
  Wire(in, k_Gone, "X");
  std::string log;
  registry.Run(3000, &log);
  // The received value began as True from the description and has to keep that while its source is
  // absent.
  EXPECT_TRUE(ComValue_ToBool(&in->receivedValue));
  EXPECT_EQ(log.find("VirtualManager_"), std::string::npos) << "a missing device is passed over silently: " << log;

  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  Wire(out, kB, "Missing");
  // The pull point now has two wires, one to an absent device and one to an absent point; the
  // first must not keep the second from being tried.
  Wire(in, kA, "Missing");
  const ComValue on = BoolValue(true);
  VirtualPoint_SetValue(out, &on);
  registry.Run(1100, &log);
  EXPECT_EQ(CountText(log, "VirtualManager_TransmitPoint: VirtualDevice_GetPoint failed"), 1u) << log;
  // A push is tried once for each value set, so its failure is counted exactly. A pull is repeated
  // with every interval, so its failure may appear more than once.
  EXPECT_GE(CountText(log, "VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed"), 1u) << log;
  EXPECT_TRUE(ComValue_ToBool(&in->receivedValue));
}

// Slots are filled through VirtualPoint_Connect, which refuses malformed
// texts; one written there by hand is still only logged.
TEST_F(TransferTest, MalformedWiresInASlotAreLoggedWithTheirCodes) {
  VirtualPoint* out = registry.Point(a, R"({"name":"Out","direction":1,"type":9})");
  VirtualPoint* in = registry.Point(b, R"({"name":"In","direction":0,"type":9})");
  out->connections[0] = "no dot";
  out->connections[1] = "not-a-uuid.In";
  in->connections[0] = "no dot";
  // VirtualPoint_Connect is bypassed here, so the flag it would keep in step with the slots is set
  // by hand.
  in->hasConnections = 1;
  const ComValue on = BoolValue(true);
  VirtualPoint_SetValue(out, &on);
  std::string log;
  registry.Run(1100, &log);
  // -4 stands for a text without a dot and -5 for one whose first part is no UUID. Both appear, so
  // one bad slot does not stop the next from being handled.
  EXPECT_EQ(CountText(log, "VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: -4"),
            1u)
      << log;
  EXPECT_EQ(CountText(log, "VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: -5"),
            1u)
      << log;
  EXPECT_GE(CountText(log, "VirtualManager_ReceivePoint: VirtualManager_ParseDestination failed with error code: -4"),
            1u)
      << log;
}

// --- owners and what they hold ------------------------------------------------------------

TEST_F(RegistryTest, RemovingAModelUnlinksItsDevicesButLeavesThemToTheirHolders) {
  TestModel logic;
  logic.Register("process", "Logics");
  VirtualDevice* app = nullptr;
  ASSERT_EQ(
      registry.Create(std::string(R"({"id":")") + kA + R"(","type":"process","model":"Logics","name":"App"})", &app),
      0);
  VirtualPoint* p = registry.Point(app, R"({"name":"Out","direction":1,"type":9})");
  VirtualDevice* other = registry.Device(kB);
  // A copy of the pointer, because RemoveModel sets the one it is given to null.
  VirtualModel* m = logic.model;
  EXPECT_EQ(VirtualManager_RemoveModel(&m), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(VirtualManager_GetModel("process", "Logics"), nullptr);
  // The device can no longer be found by its id although it is still held; the device outside the
  // model stays registered.
  EXPECT_EQ(VirtualManager_GetDevice(g_VirtualManager, app->uuid.bytes), nullptr);
  EXPECT_EQ(VirtualManager_GetDevice(g_VirtualManager, other->uuid.bytes), other);
  // The holder still uses its device and point, then releases them.
  const ComValue on = BoolValue(true);
  EXPECT_EQ(VirtualPoint_SetValue(p, &on), 0);
  // The device has lost its registry by now, as the null manager on the next line shows, so
  // destroying a point and releasing the device must both work without one.
  VirtualDevice_DestroyPoint(app, &p);
  EXPECT_EQ(app->manager, nullptr);
  registry.Release(app);
  VirtualModel* again = nullptr;
  // A null model pointer is answered with 1, so removing a model again does no harm.
  EXPECT_EQ(VirtualManager_RemoveModel(&again), 1);
}

TEST_F(RegistryTest, DisposingTheRegistryLeavesHeldDevicesUsableUntilReleased) {
  VirtualDevice* d = registry.Device(kA);
  VirtualPoint* p = registry.Point(d, R"({"name":"Out","direction":1,"type":9})");
  ASSERT_EQ(VirtualPoint_Connect(p, (std::string(kB) + ".In").c_str()), 0);
  // Takes the held devices away from the helper, so the test becomes their holder and has to
  // release them itself.
  std::vector<VirtualDevice*> held = std::move(registry.held);
  // A moved-from vector has unspecified content, so it is emptied explicitly.
  registry.held.clear();
  {
    CaptureStdout capture;
    VirtualManager_DisposeGlobal();
    const std::string log = capture.Take();
    EXPECT_NE(log.find("wComDevice_DestroySession("), std::string::npos) << log;
    EXPECT_NE(log.find("wComDevice_RemoveSession("), std::string::npos) << log;
  }
  EXPECT_EQ(device->sessions.count, 0);
  EXPECT_EQ(d->manager, nullptr);
  const ComValue on = BoolValue(true);
  EXPECT_EQ(VirtualPoint_SetValue(p, &on), 0);
  EXPECT_EQ(Connections(p), std::string(kB) + ".In");
  // The manager argument is null because the registry is gone; destroying must work from the
  // device alone. After this, d and p point to freed memory.
  VirtualManager_DestroyDevice(nullptr, &held[0]);  // freed now; the sanitizer build sees any leak
  EXPECT_EQ(held[0], nullptr);
  {
    CaptureStdout quiet;
    // The worker is separate from the registry and is still there after DisposeGlobal, so it is
    // disposed before the helper starts again.
    StateMachineWorker_Dispose();
  }
  ASSERT_EQ(registry.Start(device, &clock), 0) << "for TearDown";
}

}  // namespace
