// Inline pages in applications built by the engine: the nested application
// built from "pageData" on the first enabled pass, its IO-point blocks as the
// page's pins, enable and disable (the parent's inputs on the page's outputs
// emptied while the page is gone), failures retried on every pass, the
// nesting cap, the duplicate-uuid check through pages, template imports
// renewing the uuids inside pages, and nested settings.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "IOBlockFixture.h"

namespace {

using namespace io_test;

std::string PageData(const std::string& name, const std::vector<std::string>& blocks, int version = 3) {
  return "{\"version\": " + std::to_string(version) + ", \"name\": \"" + name + "\", \"block\": [" +
         logics_test::Join(blocks) + "]}";
}
// A page block; more: further members (JSON text without braces).
std::string Page(int id, const std::string& uuid, const std::string& pageData, const std::string& more = "") {
  return Block(id, 0, uuid, "\"pageData\": " + pageData + (more.empty() ? "" : ", " + more));
}

struct InlinePages : IOBlockFixture {
  static Logics_InlinePage* PageOf(LogicsApp* app, uint32_t id) { return Family<Logics_InlinePage>(app, id); }
  static uint8_t Out(LogicsBlock* block, const char* pin) {
    void* at = nullptr;
    EXPECT_EQ(block->ops.GetOutputPtr(block->data, "BOOL", pin, &at), 1) << pin;
    return at != nullptr ? *static_cast<uint8_t*>(at) : 0xFF;
  }
};

// A parent output wired to a page input pin reaches the nested input block of
// that name from the first enabled pass, and the nested outputs reach the
// parent's consumers in the same pass.
TEST_F(InlinePages, PinsConnectOnTheFirstEnabledPass) {
  const std::string app = Uuid(1);
  const std::string page = PageData(
      "Page1",
      {Block(1, 2, Uuid(111), Constants(R"("Name": "Start")")), Block(2, 4, Uuid(112), Constants(R"("Name": "Level")")),
       Block(3, k_Probe, Uuid(113), Inputs({Input("DEC", "In", "Value", 2)})),
       Block(4, 5, Uuid(114), Constants(R"("Name": "Next")") + ", " + Inputs({Input("DEC", "Value", "Out", 3)})),
       Block(5, 3, Uuid(115), Constants(R"("Name": "Done")") + ", " + Inputs({Input("BOOL", "Value", "Value", 1)}))});
  LogicsApp* a = Load(
      app,
      Doc(app,
          {Block(1, 2, Uuid(11), Constants(R"("Name": "Cmd")")), Block(2, 4, Uuid(12), Constants(R"("Name": "Lvl")")),
           Page(3, Uuid(13), page, Inputs({Input("BOOL", "Start", "Value", 1), Input("DEC", "Level", "Value", 2)})),
           Block(4, k_Probe, Uuid(14), Inputs({Input("DEC", "In", "Next", 3), Input("BOOL", "Enable", "Done", 3)}))},
          R"("name": "Plant")"));
  ASSERT_NE(a, nullptr) << log;
  EXPECT_NE(log.find("Logics_InlinePage_GetInputPtr: App is NULL\r"), std::string::npos) << "before it is built";
  Family<Logics_BooleanInput>(a, 1)->value = 1;
  Family<Logics_DecimalInput>(a, 2)->value = 2.5;
  const std::string out = Pass(a);
  EXPECT_EQ(CountText(out, ">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: 0\r\n"), 1u) << out;
  Logics_InlinePage* p = PageOf(a, 3);
  ASSERT_NE(p->app, nullptr);
  EXPECT_EQ(p->pageError, 0);
  EXPECT_STREQ(LogicsApp_GetFullName(p->app), "Plant/Page1");
  EXPECT_EQ(Family<Logics_BooleanInput>(p->app, 1)->value, 1);
  EXPECT_EQ(Family<Logics_DecimalOutput>(p->app, 4)->value, 3.5);
  auto* consumer = Family<TestProbe>(a, 4);
  EXPECT_EQ(consumer->out, 4.5) << "the parent read the nested output in the same pass";
  EXPECT_EQ(consumer->flag, 1);
  Family<Logics_DecimalInput>(a, 2)->value = 10;
  Pass(a);
  EXPECT_EQ(consumer->out, 12);
  EXPECT_EQ(CountText(log, ">>>>>>>>>>>>InlinePage"), 1u) << "built once";
}

struct FailCase {
  const char* name;
  std::string members;  // of the page block
  bool prints;          // the initialisation lines on every pass
};

// A page that is disabled never builds; one that cannot be built reports
// PageError and tries again on every pass.
TEST_F(InlinePages, DisabledOrUnbuildablePagesStayEmpty) {
  const std::string body = "\"block\": [" + Block(1, 2, Uuid(211), Constants(R"("Name": "A")")) + "]";
  const FailCase cases[] = {
      {"disabled", Constants(R"("Enabled": false)") + ", \"pageData\": {\"version\": 3, " + body + "}", false},
      {"version 2", "\"pageData\": {\"version\": 2, " + body + "}", true},
      {"no block array", R"("pageData": {"version": 3, "block": 7})", true},
      {"no pageData", R"("pageData": [1])", false},
  };
  int n = 0;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = Uuid(20 + n);
    ++n;
    LogicsApp* a = Load(app, Doc(app, {Block(1, 0, Uuid(2000 + n), c.members)}));
    ASSERT_NE(a, nullptr) << log;
    const std::string out = Pass(a, 3);
    Logics_InlinePage* p = PageOf(a, 1);
    EXPECT_EQ(p->app, nullptr);
    const bool disabled = n == 1;
    EXPECT_EQ(Out(p->block, "PageEnabled"), disabled ? 0 : 1);
    EXPECT_EQ(Out(p->block, "PageError"), disabled ? 0 : 1);
    EXPECT_EQ(CountText(out, ">"), disabled ? 0u : (c.prints ? 3u * 15 : 3u))
        << out;  // ">", then 13 and 1 in the two lines
    if (c.prints) {
      EXPECT_EQ(CountText(out, "InlinePage > LogicsApp_Initialize: -3\r\n"), 6u) << out;
    }
    Unload(a);
  }
}

// Switching the page off disposes its nested application on the next pass:
// its points are released, and the parent's inputs on its outputs read as
// unconnected (not through freed blocks) until the page is built again.
TEST_F(InlinePages, DisablingEmptiesTheParentsInputsUntilTheNextBuild) {
  const std::string app = Uuid(3);
  const std::string nestedIn = Uuid(311), nestedOut = Uuid(312);
  const std::string page = PageData(
      "Page1", {Block(1, 4, nestedIn, Constants(R"("Scope": 4, "Name": "Level")")),
                Block(2, 5, nestedOut,
                      Constants(R"("Scope": 4, "Name": "Next")") + ", " + Inputs({Input("DEC", "Value", "Value", 1)})),
                Block(3, 7, Uuid(313), Constants(R"("Name": "Note")"))});
  LogicsApp* a = Load(
      app,
      Doc(app,
          {Block(1, 2, Uuid(31), Constants(R"("Name": "En")")), Block(2, 4, Uuid(32), Constants(R"("Name": "L")")),
           Page(3, Uuid(33), page,
                Inputs({Input("BOOL", "PageEnable", "Value", 1), Input("DEC", "Level", "Value", 2)})),
           Block(4, k_Probe, Uuid(34), Inputs({Input("DEC", "In", "Next", 3), Input("STRING", "Text", "Note", 3)})),
           Block(5, 5, Uuid(35), Constants(R"("Name": "Copy")") + ", " + Inputs({Input("DEC", "Value", "Next", 3)}))},
          R"("name": "Plant")"));
  ASSERT_NE(a, nullptr) << log;
  auto* en = Family<Logics_BooleanInput>(a, 1);
  auto* probe = Family<TestProbe>(a, 4);
  auto* copy = Family<Logics_DecimalOutput>(a, 5);
  Logics_InlinePage* p = PageOf(a, 3);
  Family<Logics_DecimalInput>(a, 2)->value = 5;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first build" : "built again");
    en->value = 1;
    Pass(a);
    ASSERT_NE(p->app, nullptr) << log;
    EXPECT_EQ(Out(p->block, "PageEnabled"), 1);
    EXPECT_EQ(probe->out, 6);
    EXPECT_EQ(copy->value, 5);
    G2IO* point = Point(nestedIn);
    ASSERT_NE(point, nullptr);
    JanssonPtr file = PointFile(point);
    EXPECT_STREQ(JSON_getString(file.get(), "path", ""), "Plant/Page1/Level");
    EXPECT_NE(Point(nestedOut), nullptr);
    EXPECT_NE(probe->in, nullptr);

    en->value = 0;
    Pass(a);
    EXPECT_EQ(p->app, nullptr) << "disposed on the next pass";
    EXPECT_EQ(Out(p->block, "PageEnabled"), 0);
    EXPECT_EQ(Point(nestedIn), nullptr) << "published points go with the page";
    EXPECT_EQ(Point(nestedOut), nullptr);
    EXPECT_EQ(probe->in, nullptr);
    EXPECT_EQ(probe->text, nullptr);
    EXPECT_EQ(copy->input, nullptr);
    EXPECT_EQ(probe->out, 1) << "the emptied input reads as 0";
    Pass(a, 3);  // under AddressSanitizer a read through a freed block would stop here
    EXPECT_EQ(copy->value, 5) << "an output with an empty input keeps its last value";
  }
}

// A page switched by its own output: once that output turns it off, the
// page's enable input (which pointed into the nested block) is emptied too,
// and the page stays off.
TEST_F(InlinePages, APageSwitchedOffByItsOwnOutputStaysOff) {
  const std::string app = Uuid(8);
  const std::string page = PageData(
      "Self",
      {Block(1, 2, Uuid(811), Constants(R"("Name": "Go")")),
       Block(2, 3, Uuid(812), Constants(R"("Name": "Keep")") + ", " + Inputs({Input("BOOL", "Value", "Value", 1)}))});
  LogicsApp* a =
      Load(app, Doc(app, {Block(1, 2, Uuid(81), Constants(R"("Name": "Run")")),
                          Page(2, Uuid(82), page,
                               Inputs({Input("BOOL", "Go", "Value", 1), Input("BOOL", "PageEnable", "Keep", 2)}))}));
  ASSERT_NE(a, nullptr) << log;
  auto* run = Family<Logics_BooleanInput>(a, 1);
  Logics_InlinePage* p = PageOf(a, 2);
  run->value = 1;
  Pass(a, 2);
  ASSERT_NE(p->app, nullptr);
  EXPECT_NE(p->enable, nullptr) << "connected to its own output once built";
  run->value = 0;
  Pass(a, 2);  // the output turns 0, then the page follows it
  EXPECT_EQ(p->app, nullptr);
  EXPECT_EQ(p->enable, nullptr);
  Pass(a, 3);  // under AddressSanitizer a read of the freed output would stop here
  EXPECT_EQ(p->app, nullptr) << "nothing turns it on again";
  EXPECT_EQ(p->enabled, 0);
}

// Pages inside pages are built down to the cap and no further, however deep
// the document: the refusal is logged once, the deepest page shows PageError.
TEST_F(InlinePages, NestingStopsAtTheCap) {
  for (int levels : {Logics_InlinePage_MaxDepth + 3, 300}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    std::string inner = PageData(std::string("L") + std::to_string(levels), {Block(1, 2, Uuid(40000 + levels), "")});
    for (int level = levels - 1; level >= 1; --level) {
      inner = PageData(std::string("L") + std::to_string(level), {Page(1, Uuid(levels * 1000 + level), inner)});
    }
    const std::string app = Uuid(4000 + levels);
    LogicsApp* a = Load(app, Doc(app, {Page(1, Uuid(levels * 1000), inner)}));
    ASSERT_NE(a, nullptr) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    log.clear();
    Pass(a, 3);
    int depth = 0;
    LogicsApp* deepest = a;
    while (true) {
      Logics_InlinePage* p = PageOf(deepest, 1);
      if (p == nullptr || p->app == nullptr) break;
      deepest = p->app;
      ++depth;
    }
    EXPECT_EQ(depth, Logics_InlinePage_MaxDepth);
    EXPECT_EQ(Logics_InlinePage_Depth(deepest), Logics_InlinePage_MaxDepth);
    Logics_InlinePage* last = PageOf(deepest, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->pageError, 1);
    EXPECT_EQ(CountText(log, "pages nested deeper than 8 are not built"), 1u);
    Unload(a);
  }
}

struct DuplicateCase {
  const char* name;
  std::string doc;
  bool stored;       // loaded as at start-up rather than from a request
  int rc;            // LogicsApp_Initialize
  std::string line;  // what the check logs
};

// The check of block uuids reaches into pages, on the running side and on the
// new document's side, and finds a uuid a document holds twice.
TEST_F(InlinePages, DuplicateUuidsInsidePagesAreFound) {
  const std::string running = Uuid(5);
  ASSERT_NE(Load(running, Doc(running, {Block(1, k_Probe, Uuid(501)),
                                        Page(2, Uuid(502), PageData("P", {Block(1, k_Probe, Uuid(503))}),
                                             Constants(R"("Enabled": false)"))})),
            nullptr)
      << log;
  auto pageWith = [](const std::string& uuid) { return Page(2, Uuid(599), PageData("Q", {Block(1, k_Probe, uuid)})); };
  const DuplicateCase cases[] = {
      {"top block of a running page", Doc(Uuid(51), {Block(1, k_Probe, Uuid(503))}), false, LogicsApp_Init_Duplicate,
       "refused: block " + Uuid(503) + " runs already in another application"},
      {"page block of a running top block", Doc(Uuid(52), {pageWith(Uuid(501))}), false, LogicsApp_Init_Duplicate,
       "refused: block " + Uuid(501) + " runs already in another application"},
      {"twice in one document", Doc(Uuid(53), {Block(1, k_Probe, Uuid(531)), pageWith(Uuid(531))}), false,
       LogicsApp_Init_Duplicate, "refused: block " + Uuid(531) + " is in the document twice"},
      {"stored, twice in one document", Doc(Uuid(54), {Block(1, k_Probe, Uuid(541)), pageWith(Uuid(541))}), true, 0,
       "blocks " + Uuid(541) + " share their uuids"},
      {"unique", Doc(Uuid(55), {Block(1, k_Probe, Uuid(551)), pageWith(Uuid(552))}), false, 0, ""},
  };
  int n = 0;
  for (const DuplicateCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string uuid = Uuid(51 + n++);
    int rc = 99;
    LogicsApp* a = Load(uuid, c.doc, &rc, c.stored);
    EXPECT_EQ(rc, c.rc) << log;
    EXPECT_EQ(CountText(log, c.line.empty() ? "refused" : c.line), c.line.empty() ? 0u : 1u) << log;
    if (a != nullptr) Unload(a);
  }
}

// A template import gives the blocks inside its pages new uuids too (pages in
// pages included), so that two imports publish two sets of points.
TEST_F(InlinePages, TemplateImportRenewsTheUuidsInsidePages) {
  const std::string inner = PageData("Inner", {Block(1, 4, Uuid(611), Constants(R"("Scope": 4, "Name": "T")"))});
  const std::string doc = Doc(Uuid(6), {Page(1, Uuid(601), PageData("Outer", {Page(1, Uuid(602), inner)}))}, "",
                              R"("template": {"active": true})");
  std::set<std::string> seen;
  for (int copy = 0; copy < 2; ++copy) {
    ASSERT_TRUE(WriteFileText("Logics/apps/copy" + std::to_string(copy) + ".wlogic", doc));
    LogicsApp* a = nullptr;
    CaptureStdout q;
    ASSERT_EQ(engine->Load(("Logics/apps/copy" + std::to_string(copy) + ".wlogic").c_str(), &a), 0);
    log += q.Take();
    JanssonPtr saved = logics_test::LoadJson(logics_test::AppPath(a->uuidText));
    ASSERT_NE(saved, nullptr);
    json_t* outer = JSON_getObject(json_array_get(JSON_getObject(saved.get(), "file/block"), 0), "pageData");
    json_t* middle = json_array_get(json_object_get(outer, "block"), 0);
    json_t* leaf = json_array_get(JSON_getObject(json_object_get(middle, "pageData"), "block"), 0);
    for (json_t* b : {middle, leaf}) {
      const std::string u = JSON_getString(b, "uuid", "");
      EXPECT_NE(u, Uuid(602));
      EXPECT_NE(u, Uuid(611));
      EXPECT_TRUE(seen.insert(u).second) << u << " seen before";
    }
    Pass(a);
    EXPECT_NE(Point(JSON_getString(leaf, "uuid", "")), nullptr) << "the nested point runs under its new uuid";
  }
}

// The nested blocks find their settings inside the page block's own entry.
TEST_F(InlinePages, NestedBlocksReadTheirSettingsFromThePagesEntry) {
  const std::string app = Uuid(7);
  ASSERT_TRUE(WriteFileText(logics_test::AppPath(app) + ".settings", "{\"block\": [{\"uuid\": \"" + Uuid(701) +
                                                                         "\", \"block\": [{\"uuid\": \"" + Uuid(702) +
                                                                         "\", \"data\": {\"Step\": 4}}]}]}"));
  LogicsApp* a = Load(
      app,
      Doc(app, {Page(1, Uuid(701), PageData("P", {Block(1, k_Probe, Uuid(702), R"("persistent": {"Step": 1})")}))}));
  ASSERT_NE(a, nullptr);
  Pass(a);
  Logics_InlinePage* p = PageOf(a, 1);
  ASSERT_NE(p->app, nullptr);
  EXPECT_EQ(Family<TestProbe>(p->app, 1)->out, 4);
}

}  // namespace
