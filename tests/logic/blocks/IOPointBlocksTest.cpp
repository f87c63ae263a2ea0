// IO-point blocks in applications built by the engine against the real
// IO-point service and virtual device registry: which scopes publish a point
// (and where it is listed), the point's configuration, remote writes and
// wired virtual points reaching an input, outputs pushing to both, links of
// Scope 1, and what disposal releases.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "IOBlockFixture.h"

namespace {

using namespace io_test;

struct IOBlocks : IOBlockFixture {};

// --- scope ---------------------------------------------------------------------------

struct ScopeCase {
  const char* json;
  uint32_t scope;
};

TEST(IOScope, ReadsIntegersAndTruncatedRealsWithinZeroToFive) {
  const ScopeCase cases[] = {
      {"0", 0},     {"1", 1},    {"2", 2},    {"3", 3},    {"5", 5},   {"6", 0},          {"7", 0},
      {"-1", 0},    {"3.9", 3},  {"5.99", 5}, {"-0.5", 0}, {"6.0", 0}, {"4294967299", 0},  // no low 32 bits
      {"\"3\"", 0}, {"true", 0}, {"null", 0},
  };
  for (const ScopeCase& c : cases) {
    JanssonPtr v(json_loads(c.json, JSON_DECODE_ANY, nullptr));
    EXPECT_EQ(Logics_IOScope(v.get()), c.scope) << c.json;
  }
  EXPECT_EQ(Logics_IOScope(nullptr), 0u) << "absent";
}

struct PublishCase {
  uint32_t type;
  const char* scope;  // JSON of "Scope", or none for absent
  bool published;
};

// Every family, every scope: a point exists exactly for 3 to 5, listed (as
// GetList shows it) for 4 and 5; a virtual point comes with the point.
TEST_F(IOBlocks, EachFamilyPublishesForScopesThreeToFive) {
  const PublishCase cases[] = {
      {2, nullptr, false}, {2, "0", false}, {2, "1", false},  {2, "2", false},  {2, "3", true},  {2, "4", true},
      {2, "5", true},      {2, "7", false}, {2, "-1", false}, {2, "3.9", true}, {3, "2", false}, {3, "3", true},
      {3, "5", true},      {3, "6", false}, {4, "0", false},  {4, "4", true},   {5, "1", false}, {5, "4", true},
      {6, "2", false},     {6, "5", true},  {7, "0", false},  {7, "3", true},
  };
  int n = 0;
  for (const PublishCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " Scope " + (c.scope != nullptr ? c.scope : "absent"));
    const std::string app = Uuid(100 + n), block = Uuid(1000 + n);
    ++n;
    const std::string members =
        Constants(std::string("\"Name\": \"P\"") + (c.scope != nullptr ? std::string(", \"Scope\": ") + c.scope : ""));
    LogicsApp* a = Load(app, Doc(app, {Block(1, c.type, block, members)}));
    ASSERT_NE(a, nullptr) << log;
    ASSERT_EQ(a->blocks.count, 1);
    G2IO* point = Point(block);
    EXPECT_EQ(point != nullptr, c.published);
    ASSERT_NE(a->virtualDevice, nullptr);
    EXPECT_EQ(a->virtualDevice->points.size(), c.published ? 1u : 0u);
    if (point != nullptr) {
      EXPECT_EQ(point->direction, c.type % 2 == 0 ? G2IO_Direction_Input : G2IO_Direction_Output);
      EXPECT_EQ(point->valueType, c.type <= 3   ? ComValue_Type_BOOL
                                  : c.type <= 5 ? ComValue_Type_DOUBLE
                                                : ComValue_Type_STRING);
      JanssonPtr list;
      EXPECT_EQ(JSON("GetList", "{}", &list), 0);
      const bool listed = Dump(list.get()).find(block) != std::string::npos;
      EXPECT_EQ(listed, point->scopeLevel >= 4);
      const VirtualPoint* vp = a->virtualDevice->points.front().get();
      EXPECT_EQ(vp->name, "P");
      EXPECT_EQ(vp->direction, c.type % 2 == 0 ? VirtualPoint_Direction_Pull : VirtualPoint_Direction_Push);
      EXPECT_EQ(vp->value.type, point->valueType);
    }
    Unload(a);
    EXPECT_EQ(Point(block), nullptr) << "released with its block";
  }
}

// The point's configuration: "path" from the application's name and the
// block's "Name", "description", "unit" for the decimal families, and the
// block's uuid as its id.
TEST_F(IOBlocks, PointFileCarriesPathDescriptionAndUnit) {
  const std::string app = Uuid(1);
  LogicsApp* a =
      Load(app, Doc(app,
                    {Block(1, 2, Uuid(11), Constants(R"("Scope": 3, "Name": "Pump", "Description": "Runs the pump")")),
                     Block(2, 4, Uuid(12), Constants(R"("Scope": 4, "Name": "Temp", "Unit": "°C", "Value": "21.5")")),
                     Block(3, 7, Uuid(13), Constants(R"("Scope": 5)"))},
                    R"("name": "Plant")"));
  ASSERT_NE(a, nullptr) << log;
  struct Row {
    std::string uuid, path, description, unit;
  };
  const Row rows[] = {{Uuid(11), "Plant/Pump", "Runs the pump", ""},
                      {Uuid(12), "Plant/Temp", "", "°C"},
                      {Uuid(13), "Plant/NoName", "", ""}};
  for (const Row& r : rows) {
    G2IO* p = Point(r.uuid);
    ASSERT_NE(p, nullptr) << r.uuid;
    EXPECT_EQ(TextOf(p->id), "UUID(" + r.uuid + ")");
    JanssonPtr file = PointFile(p);
    ASSERT_NE(file, nullptr) << "written at once";
    EXPECT_STREQ(JSON_getString(file.get(), "path", "?"), r.path.c_str());
    EXPECT_STREQ(JSON_getString(file.get(), "description", "?"), r.description.c_str());
    EXPECT_STREQ(JSON_getString(file.get(), "unit", "?"), r.unit.c_str());
  }
  EXPECT_EQ(CountText(log, "VirtualDevice not initialized!"), 0u) << "the application has its device";
}

// Without the IO-point service a block of scope 3 to 5 is built, unpublished,
// and still passes its values on.
TEST_F(IOBlocks, WithoutTheServiceBlocksWorkUnpublished) {
  g_G2IODevice = nullptr;
  const std::string app = Uuid(2);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 4, Uuid(21), Constants(R"("Scope": 4, "Name": "In")")),
                                     Block(2, 5, Uuid(22),
                                           Constants(R"("Scope": 4, "Name": "Out")") + ", " +
                                               Inputs({Input("DEC", "Value", "Value", 1)}))}));
  g_G2IODevice = &service;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->blocks.count, 2);
  EXPECT_NE(log.find("G2IO_Initialize(" + Uuid(21) + "): -3"), std::string::npos) << log;
  EXPECT_EQ(Point(Uuid(21)), nullptr);
  EXPECT_TRUE(a->virtualDevice->points.empty()) << "no virtual point without the IO point";
  Family<Logics_DecimalInput>(a, 1)->value = 4.5;
  Pass(a);
  EXPECT_EQ(Family<Logics_DecimalOutput>(a, 2)->value, 4.5);
}

// An application without a virtual device (no registry, or a nested page)
// publishes its points without virtual points; only BooleanInput says so.
TEST_F(IOBlocks, WithoutAVirtualDevicePointsComeAlone) {
  VirtualManager* registry = g_VirtualManager;
  g_VirtualManager = nullptr;
  const std::string app = Uuid(9);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 2, Uuid(91), Constants(R"("Scope": 3, "Name": "B")")),
                                     Block(2, 4, Uuid(92), Constants(R"("Scope": 3, "Name": "D")")),
                                     Block(3, 7, Uuid(93), Constants(R"("Scope": 3, "Name": "S")"))}));
  g_VirtualManager = registry;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->virtualDevice, nullptr);
  EXPECT_EQ(CountText(log, "VirtualDevice not initialized!"), 1u) << log;
  for (const char* u : {"91", "92", "93"}) EXPECT_NE(Point(Uuid(std::stoi(u))), nullptr) << u;
  EXPECT_EQ(Family<Logics_BooleanInput>(a, 1)->virtualPoint, nullptr);
}

// --- inputs ----------------------------------------------------------------------------

// A published input with nothing on its slot takes each remote write on its
// next pass and stays writable; wiring its virtual point makes it follow the
// wire and refuse writes.
TEST_F(IOBlocks, PublishedDecimalInputTakesRemoteWritesUntilItsVirtualPointIsWired) {
  const std::string app = Uuid(3), in = Uuid(31);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 4, in, Constants(R"("Scope": 4, "Name": "Setpoint")")),
                                     Block(2, k_Probe, Uuid(32), Inputs({Input("DEC", "In", "Value", 1)}))}));
  ASSERT_NE(a, nullptr) << log;
  auto* block = Family<Logics_DecimalInput>(a, 1);
  auto* probe = Family<TestProbe>(a, 2);
  Pass(a);
  EXPECT_EQ(block->point.writable, 1);
  for (const char* v : {"DOUBLE(21.5)", "DOUBLE(-3.25)"}) {
    ASSERT_EQ(Write(in, v), 0) << log;
    Pass(a);
    EXPECT_EQ(TextOf(block->point.value), std::string("DOUBLE(") + (v[7] == '-' ? "-3.2500" : "21.5000") + ")");
    EXPECT_EQ(block->value, ComValue_ToDouble(&block->point.value));
    EXPECT_EQ(probe->out, block->value + 1) << "consumers see the write";
  }
  VirtualPoint* vp = block->virtualPoint;
  ASSERT_NE(vp, nullptr);
  // Another device of the registry with a push point, wired to the block's pull point.
  const char* sensor = "0c0c0c0c-0000-4000-8000-000000000001";
  VirtualDevice* other = nullptr;
  VirtualPoint* level = nullptr;
  int made = 0, created = 0, wired = 0;
  {
    CaptureStdout q;
    made = VirtualManager_CreateDevice(
        g_VirtualManager,
        json_pack("{s:s, s:s, s:s, s:s}", "type", "device", "id", sensor, "model", "M", "name", "Sensor"), &other);
    if (other != nullptr) {
      created = VirtualDevice_CreatePoint(
          other, json_pack("{s:s, s:i, s:i, s:s}", "name", "Level", "direction", 1, "type", 11, "value", "DOUBLE(7.5)"),
          &level);
    }
    wired = VirtualPoint_Connect(vp, (std::string(sensor) + ".Level").c_str());
    for (int i = 0; i < 2; ++i) {  // the registry pulls once a second
      VirtualManager_TaskWork(g_VirtualManager->task, Now());
      clock.Advance(1100);
    }
    log += q.Take();
  }
  ASSERT_EQ(made, 0) << log;
  ASSERT_EQ(created, 0) << log;
  ASSERT_EQ(wired, 0) << log;
  EXPECT_EQ(TextOf(vp->receivedValue), "DOUBLE(7.5000)") << "pulled over the wire";
  block->point.pendingEvents = 0;
  Pass(a);
  EXPECT_EQ(block->value, 7.5);
  EXPECT_EQ(TextOf(block->point.value), "DOUBLE(7.5000)") << "the point shows the wired value";
  EXPECT_EQ(block->point.writable, 0);
  EXPECT_NE(block->point.pendingEvents & G2IO_Event_SettingsChanged, 0) << "the flag change is an event";
  EXPECT_EQ(Write(in, "DOUBLE(1.0)"), G2IODevice_Write_Refused);
  Pass(a);
  EXPECT_EQ(block->value, 7.5);
  CaptureStdout q;
  VirtualManager_DestroyDevice(g_VirtualManager, &other);
  log += q.Take();
}

// An input driven through its slot (as an inline page's pin drives it) copies
// the slot to its value and its point, and is not writable.
TEST_F(IOBlocks, ConnectedInputsMirrorTheirSlotIntoThePoint) {
  const std::string app = Uuid(4);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 2, Uuid(41), Constants(R"("Scope": 4, "Name": "B")")),
                                     Block(2, 4, Uuid(42), Constants(R"("Scope": 4, "Name": "D")")),
                                     Block(3, 6, Uuid(43), Constants(R"("Scope": 4, "Name": "S")"))}));
  ASSERT_NE(a, nullptr);
  uint8_t b = 1;
  double d = 2.5;
  wString s{};
  wString_Initialize(&s, 8);
  wString_Set(&s, "open");
  auto* bi = Family<Logics_BooleanInput>(a, 1);
  auto* di = Family<Logics_DecimalInput>(a, 2);
  auto* si = Family<Logics_StringInput>(a, 3);
  bi->input = &b;
  di->input = &d;
  si->input = &s;
  Pass(a);
  EXPECT_EQ(bi->value, 1);
  EXPECT_EQ(di->value, 2.5);
  EXPECT_STREQ(si->value.text, "open");
  EXPECT_EQ(TextOf(bi->point.value), "BOOL(True)");
  EXPECT_EQ(TextOf(di->point.value), "DOUBLE(2.5000)");
  EXPECT_EQ(TextOf(si->point.value), "STRING(open)");
  for (G2IO* p : {&bi->point, &di->point, &si->point}) EXPECT_EQ(p->writable, 0);
  EXPECT_EQ(Write(Uuid(42), "DOUBLE(9.0)"), G2IODevice_Write_Refused);
  bi->input = di->input = si->input = nullptr;  // the slots go before the values they point at
  Pass(a);
  EXPECT_EQ(bi->point.writable, 1) << "writable again once nothing drives it";
  wString_Dispose(&s);
}

// --- outputs ---------------------------------------------------------------------------

TEST_F(IOBlocks, OutputsPushTheirInputToThePointAndTheVirtualPoint) {
  const std::string app = Uuid(5);
  LogicsApp* a = Load(
      app,
      Doc(app, {Block(1, 2, Uuid(51), Constants(R"("Name": "B")")), Block(2, 4, Uuid(52), Constants(R"("Name": "D")")),
                Block(3, 3, Uuid(53),
                      Constants(R"("Scope": 3, "Name": "BO")") + ", " + Inputs({Input("BOOL", "Value", "Value", 1)})),
                Block(4, 5, Uuid(54),
                      Constants(R"("Scope": 4, "Name": "DO")") + ", " + Inputs({Input("DEC", "Value", "Value", 2)}))}));
  ASSERT_NE(a, nullptr) << log;
  auto* bo = Family<Logics_BooleanOutput>(a, 3);
  auto* dout = Family<Logics_DecimalOutput>(a, 4);
  Family<Logics_BooleanInput>(a, 1)->value = 1;
  Family<Logics_DecimalInput>(a, 2)->value = 12.25;
  Pass(a);
  EXPECT_EQ(bo->value, 1);
  EXPECT_EQ(dout->value, 12.25);
  EXPECT_EQ(TextOf(bo->point.value), "BOOL(True)");
  EXPECT_EQ(TextOf(dout->point.value), "DOUBLE(12.2500)");
  EXPECT_NE(dout->point.pendingEvents & G2IO_Event_ValueChanged, 0);
  ASSERT_NE(dout->virtualPoint, nullptr);
  EXPECT_EQ(TextOf(dout->virtualPoint->value), "DOUBLE(12.2500)");
  EXPECT_EQ(dout->virtualPoint->transmit, 1) << "set as its owner: the registry sends it on";
  EXPECT_EQ(dout->virtualPoint->valueSet, 1);
  void* online = nullptr;
  ASSERT_EQ(Logics_DecimalOutput_GetOutputPtr(dout, "BOOL", "Online", &online), 1);
  EXPECT_EQ(*static_cast<uint8_t*>(online), 0) << "online and error stay false";
}

// An output with nothing on its input never touches its point: a value the
// point restored from its file stays.
TEST_F(IOBlocks, UnconnectedDecimalOutputNeverChangesItsPoint) {
  ASSERT_TRUE(WriteFileText("G2IO/UUID(" + Uuid(61) + ").json", R"j({"path": "x", "value": "DOUBLE(7.5)"})j"));
  const std::string app = Uuid(6);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 5, Uuid(61), Constants(R"("Scope": 4, "Name": "DO")"))}));
  ASSERT_NE(a, nullptr);
  auto* dout = Family<Logics_DecimalOutput>(a, 1);
  EXPECT_EQ(TextOf(dout->point.value), "DOUBLE(7.5000)");
  dout->point.pendingEvents = 0;
  Pass(a, 5);
  EXPECT_EQ(TextOf(dout->point.value), "DOUBLE(7.5000)");
  EXPECT_EQ(dout->point.pendingEvents & G2IO_Event_ValueChanged, 0);
  EXPECT_EQ(dout->value, 0) << "and its own value stays as it started";
}

// A text longer than a point value holds reaches the point shortened; the
// block's own "Value" keeps it whole.
TEST_F(IOBlocks, LongTextIsShortenedInThePointOnly) {
  const std::string app = Uuid(7);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 6, Uuid(71), Constants(R"("Name": "S")")),
                                     Block(2, 7, Uuid(72),
                                           Constants(R"("Scope": 4, "Name": "SO")") + ", " +
                                               Inputs({Input("STRING", "Value", "Value", 1)}))}));
  ASSERT_NE(a, nullptr);
  const std::string text(200, 'x');
  wString_Set(&Family<Logics_StringInput>(a, 1)->value, text.c_str());
  auto* so = Family<Logics_StringOutput>(a, 2);
  Pass(a);
  EXPECT_EQ(std::string(so->value.text), text);
  EXPECT_EQ(TextOf(so->point.value), "STRING(" + std::string(ComValue_MaxText, 'x') + ")");
  so->point.pendingEvents = 0;
  Pass(a);
  EXPECT_EQ(so->point.pendingEvents & G2IO_Event_ValueChanged, 0) << "an unchanged long text is no new value";
}

// --- links -----------------------------------------------------------------------------

struct LinkCase {
  const char* name;
  uint32_t inputType;
  uint32_t linkedType;  // 0: the link names no block
  const char* line;     // what the link logs
  bool error;
};

TEST_F(IOBlocks, LinksFollowTheOutputOfTheirKindOnly) {
  const LinkCase cases[] = {
      {"bool to bool", 2, 3, "G2IO: Logics_BooleanInput: Connected to linked block!", false},
      {"bool to dec", 2, 5, "G2IO: Logics_BooleanInput: Linked block is not a BOOL!", true},
      {"bool to none", 2, 0, "G2IO: Logics_BooleanInput: Failed to find linked block!", true},
      {"dec to dec", 4, 5, "Logics_DecimalInput: Connected to linked block!", false},
      {"dec to string", 4, 7, "Logics_DecimalInput: Linked block is not a DEC!", true},
      {"dec to none", 4, 0, "Logics_DecimalInput: Failed to find linked block!", true},
      {"string to string", 6, 7, "Logics_StringInput: Connected to linked block!", false},
      {"string to bool", 6, 3, "Logics_StringInput: Linked block is not a STRING!", true},
      {"string to an input", 6, 6, "Logics_StringInput: Linked block is not a STRING!", true},
  };
  int n = 0;
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = Uuid(200 + n), target = Uuid(2000 + n), in = Uuid(2100 + n);
    ++n;
    const char* kind = c.inputType == 2 ? "BOOL" : c.inputType == 4 ? "DEC" : "STRING";
    const char* probePin = c.inputType == 2 ? "Enable" : c.inputType == 4 ? "In" : "Text";
    std::vector<std::string> blocks = {
        Block(2, c.inputType, in, Constants(R"("Scope": 1)") + ", \"link\": \"" + target + "\""),
        Block(3, k_Probe, Uuid(2200 + n), Inputs({Input(kind, probePin, "Value", 2)}))};
    if (c.linkedType != 0) blocks.insert(blocks.begin(), Block(1, c.linkedType, target));
    log.clear();
    LogicsApp* a = Load(app, Doc(app, blocks));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CountText(log, c.line), 1u) << log;
    LogicsBlock* input = BlockById(a, 2);
    uint8_t* error = nullptr;
    ASSERT_EQ(input->ops.GetOutputPtr(input->data, "BOOL", "Error", reinterpret_cast<void**>(&error)), 1);
    EXPECT_EQ(*error, c.error ? 1 : 0);
    auto* probe = Family<TestProbe>(a, 3);
    if (!c.error) {
      // The consumer reads the linked output's own value, without the input's help.
      void* linkedValue = nullptr;
      LogicsBlock* linked = BlockById(a, 1);
      ASSERT_EQ(linked->ops.GetOutputPtr(linked->data, kind, "Value", &linkedValue), 1);
      if (c.inputType == 2) {
        EXPECT_EQ(probe->enable, linkedValue);
        *static_cast<uint8_t*>(linkedValue) = 1;
        Pass(a);
        EXPECT_EQ(probe->flag, 1);
      } else if (c.inputType == 4) {
        EXPECT_EQ(probe->in, linkedValue);
        *static_cast<double*>(linkedValue) = 6;
        Pass(a);
        EXPECT_EQ(probe->out, 7);
      } else {
        EXPECT_EQ(probe->text, linkedValue);
        wString_Set(static_cast<wString*>(linkedValue), "linked");
        Pass(a);
        EXPECT_STREQ(probe->echo.text, "linked");
      }
    } else {
      Pass(a, 2);
      if (c.inputType == 2) {
        EXPECT_EQ(probe->flag, 0) << "the input's own value, false";
      } else if (c.inputType == 4) {
        EXPECT_EQ(probe->out, 1) << "the input's own value, 0";
      }
    }
    Unload(a);
  }
}

// --- disposal --------------------------------------------------------------------------

// A reload (settings write) disposes the blocks with their points and virtual
// points and makes them again; the application's device keeps one point per block.
TEST_F(IOBlocks, RebuildReleasesAndRemakesPointsAndVirtualPoints) {
  const std::string app = Uuid(8);
  LogicsApp* a = Load(app, Doc(app, {Block(1, 4, Uuid(81), Constants(R"("Scope": 4, "Name": "A")")),
                                     Block(2, 7, Uuid(82), Constants(R"("Scope": 5, "Name": "B")"))}));
  ASSERT_NE(a, nullptr);
  G2IO* before = Point(Uuid(81));
  ASSERT_NE(before, nullptr);
  JanssonPtr settings = Json("{\"block\": []}");
  CaptureStdout q;
  ASSERT_EQ(LogicsApp_WriteSettings(a, settings.get()), 0);
  log += q.Take();
  EXPECT_NE(Point(Uuid(81)), nullptr);
  EXPECT_NE(Point(Uuid(82)), nullptr);
  EXPECT_EQ(a->virtualDevice->points.size(), 2u) << "the old virtual points went with their blocks";
  int registered = 0;
  for (const G2IODevice_Item& item : service.table) registered += item.point != nullptr ? 1 : 0;
  EXPECT_EQ(registered, 2);
}

// --- wires between applications ------------------------------------------------------

// Two applications in one engine, everything driven by the worker on virtual
// time: A's published output (a push point) wired to B's published input (a
// pull point without wires of its own, so pushes land in it).
struct WiredApps : IOBlockFixture {
  const std::string ua = Uuid(10), ub = Uuid(11);
  const std::string wire = ub + ".Setpoint";
  LogicsApp* a = nullptr;
  LogicsApp* b = nullptr;

  LogicsApp* LoadA() {
    return Load(ua, Doc(ua, {Block(1, 4, Uuid(101), Constants(R"("Name": "Source")")),
                             Block(2, 5, Uuid(102),
                                   Constants(R"("Scope": 3, "Name": "Level")") + ", " +
                                       Inputs({Input("DEC", "Value", "Value", 1)}))}));
  }
  void SetUp() override {
    IOBlockFixture::SetUp();
    a = LoadA();
    b = Load(ub, Doc(ub, {Block(1, 4, Uuid(111), Constants(R"("Scope": 3, "Name": "Setpoint")"))}));
  }
  Logics_DecimalInput* Source() { return Family<Logics_DecimalInput>(a, 1); }
  VirtualPoint* Level() { return Family<Logics_DecimalOutput>(a, 2)->virtualPoint; }
  double Seen() { return Family<Logics_DecimalInput>(b, 1)->value; }
  // Steps the worker (every task, applications and registry alike) 10 ms at a
  // time for up to ms, or until B's input shows value: the virtual ms taken, or
  // ms + 1 when it never did. Whenever B's value changes, before is called.
  uint64_t Until(double value, uint64_t ms, const std::function<void()>& before = nullptr) {
    CaptureStdout q;
    uint64_t t = 0;
    for (; t <= ms && Seen() != value; t += 10) {
      clock.Advance(10);
      for (int i = 0; i < 8; ++i) StateMachineWorker_Work();
      if (before && Seen() == value) before();
    }
    log += q.Take();
    return t <= ms ? t : ms + 1;
  }
};

TEST_F(WiredApps, PushedOutputReachesTheOtherApplicationsInputWithinHalfASecond) {
  ASSERT_NE(a, nullptr) << log;
  ASSERT_NE(b, nullptr) << log;
  ASSERT_NE(Level(), nullptr);
  ASSERT_EQ(Level()->direction, VirtualPoint_Direction_Push);
  ASSERT_EQ(Family<Logics_DecimalInput>(b, 1)->virtualPoint->direction, VirtualPoint_Direction_Pull);
  {
    CaptureStdout q;
    ASSERT_EQ(VirtualPoint_Connect(Level(), wire.c_str()), 0);
    log += q.Take();
  }
  Until(-1, 1000);  // settles: the first visits, the wire saved

  // A change after a quiet second goes at the registry's next visit.
  Source()->value = 42.5;
  const uint64_t first = Until(42.5, 600);
  EXPECT_LE(first, VirtualManager_PushIntervalMS) << log;

  // A change right after a push waits out the push interval: B sees it no
  // sooner than 500 ms after that push, and no later than 500 ms after the change.
  const uint64_t pushed = Level()->lastTransfer;
  const uint64_t changed = Now();
  Source()->value = 7.25;
  uint64_t arrived = 0;
  const uint64_t second = Until(7.25, 600, [&] { arrived = Now(); });
  EXPECT_LE(second, VirtualManager_PushIntervalMS) << log;
  EXPECT_GE(arrived, pushed + VirtualManager_PushIntervalMS) << "pushed again before its interval was up";
  EXPECT_EQ(TextOf(Family<Logics_DecimalInput>(b, 1)->point.value), "DOUBLE(7.2500)") << "B's point shows it";
  EXPECT_GE(arrived, changed);

  // The wire is in A's device file, and a reloaded A pushes over it again.
  JanssonPtr file = logics_test::LoadJson(std::string(VirtualManager_Folder) + "/" + ua + ".json");
  ASSERT_NE(file, nullptr) << log;
  EXPECT_EQ(Dump(json_object_get(file.get(), "connections")), "[\"Level>" + wire + "\"]");
  Unload(a);
  a = LoadA();
  ASSERT_NE(a, nullptr) << log;
  ASSERT_NE(Level(), nullptr);
  EXPECT_EQ(Level()->connections[0], wire) << "remade from the file";
  Source()->value = 99;
  EXPECT_LE(Until(99, 1500), 1500u) << log;
}

}  // namespace
