// Logic applications in a temporary working folder: reading documents,
// building and connecting blocks, the task's pulse on a virtual clock, block
// storage, template import, save, commit, delete, settings overrides and the
// refusal of duplicates. The probe family (LogicsTestFamily.h) stands in for
// the block types 201 (divisor 0) and 501 (divisor 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "LogicsTestDocs.h"
#include "LogicsTestFamily.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/ComID.h"
#include "core/foundation/JSON.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace logics_test;

// Both probe types get the same handlers and differ in when they run: divisor 0 runs on each pass,
// with or without a pulse, divisor 1 runs on pulses. Tests about pulses compare the two, and most
// others use k_Every so that one direct LogicsApp_Work call is one run.
constexpr uint32_t k_Every = 201;       // probe, pulse divisor 0
constexpr uint32_t k_Pulse = 501;       // probe, pulse divisor 1
// Kept file names and the saved hash time are compared with this value, so a test must not advance
// the clock into the next second before it checks them. The two visits before a commit add 20 ms,
// which stays inside it.
constexpr uint32_t k_Now = 1700000000;  // the virtual wall clock's seconds

// Members are built from top to bottom and destroyed in reverse, and the order matters: the engine
// needs the folder, clock, worker and probe types to be there first and must be gone before them.
struct AppFixture : ::testing::Test {
  TempDir dir{true};
  VirtualClock clock;
  WorkerScope worker;
  TestProbeTypes probe{{k_Every, k_Pulse}};
  // Receives one record for each probe run, in run order, through g_TestProbeLog. Tests read the
  // block number and the pulse from it.
  std::vector<TestProbeRun> runs;
  TestEngine engine;

  // The probes reach the log through a global pointer, so it has to be set before a block can run.
  AppFixture() { g_TestProbeLog = &runs; }
  // A destructor body runs before the members are destroyed. The pointer is therefore cleared
  // while runs still exists, and probes that go down with the engine find no log.
  ~AppFixture() override { g_TestProbeLog = nullptr; }

  // Writes a document and loads it; the application (or none) and the result code.
  LogicsApp* Load(const std::string& uuid, const std::string& doc, int* rc = nullptr) {
    // The document goes to the path derived from uuid, even when the uuid inside the text is
    // another one; the test with a bad application uuid relies on that.
    EXPECT_TRUE(WriteFileText(AppPath(uuid), doc));
    LogicsApp* app = nullptr;
    int r = engine.Load(AppPath(uuid).c_str(), &app);
    if (rc != nullptr) *rc = r;
    // A failed load gives nullptr whatever the code was. A test that cares about the reason passes
    // rc.
    return r == 0 ? app : nullptr;
  }
  // The index is a position in app->blocks, not a block number, and refused blocks take no
  // position. With blocks 1 to 5 of which 2 and 5 were built, index 0 is block 2 and index 1 is
  // block 5. Past the end the result is nullptr. The cast needs each block in the list to be a
  // probe.
  static TestProbe* Probe(LogicsApp* app, int index) {
    int i = 0;
    for (LinkedList_Node* n = app->blocks.head; n != nullptr; n = n->next, ++i) {
      if (i == index) return static_cast<TestProbe*>(static_cast<LogicsBlock*>(n->data)->data);
    }
    return nullptr;
  }
  // Goes through the probe's pointer back to its block, so the index must exist; tests check the
  // block count or the application first.
  static LogicsBlock* BlockAt(LogicsApp* app, int index) { return Probe(app, index)->block; }
  // One worker iteration clock.Advance(step) ms after the last one.
  void Visit(uint64_t step_ms = 10) {
    // The clock moves before the worker runs, so the iteration sees the new time, and after Visit
    // returns the clock still shows the time of that iteration.
    clock.Advance(step_ms);
    StateMachineWorker_Work();
  }
};

// --- reading ----------------------------------------------------------------------

struct ReadCase {
  // Shown by SCOPED_TRACE, so a failed expectation in the loop tells which case it belongs to.
  const char* name;
  std::string doc;
  int rc;      // LogicsApp_Initialize
  int blocks;  // blocks built on success
};

TEST_F(AppFixture, ReadsVersionsThreeAndFourAndRefusesTheRest) {
  const std::string u = Uuid(1);
  const std::string b = Block(1, k_Every, Uuid(101));
  // Swaps the first version entry of the document for another one. The 12 is the length of the
  // searched text, quotes, colon and blank included. An empty v puts an unrelated key there, which
  // leaves the JSON valid but without a version.
  auto withVersion = [&](const std::string& v) {
    std::string d = Doc(u, {b});
    return d.replace(d.find("\"version\": 4"), 12, v.empty() ? "\"x\": 0" : "\"version\": " + v);
  };
  // The cases separate two kinds of refusal: -2 for text that does not parse, -3 for JSON whose
  // content is not accepted. A missing block array is refused for an enabled application and
  // accepted for a disabled one, while blocks that are present get built in both.
  const ReadCase cases[] = {
      {"version 4", withVersion("4"), 0, 1},
      {"version 3", withVersion("3"), 0, 1},
      {"version as numeric text", withVersion("\"4\""), 0, 1},
      {"version 5", withVersion("5"), -3, 0},
      {"no version", withVersion(""), -3, 0},
      {"no file at top level", R"({"version": 4, "block": []})", -3, 0},
      {"enabled without block array", "{\"version\": 4, \"file\": {\"uuid\": \"" + u + "\"}}", -3, 0},
      {"disabled without block array", "{\"version\": 4, \"file\": {\"uuid\": \"" + u + "\", \"enabled\": false}}", 0,
       0},
      {"disabled with blocks: built and run", Doc(u, {b}, "\"enabled\": false"), 0, 1},
      {"not JSON", "{\"version\": 4,", -2, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout cap;
    int rc = 0;
    LogicsApp* app = Load(u, c.doc, &rc);
    std::string out = cap.Take();
    EXPECT_EQ(rc, c.rc) << out;
    if (app != nullptr) {
      EXPECT_EQ(app->blocks.count, c.blocks);
      // All cases use the same application uuid, so a record left in the list would make the next
      // good case a duplicate. It leaves the list first because the list would otherwise point at
      // a disposed application.
      LinkedList_Remove(&engine.get()->applications, app);
      LogicsApp_Dispose(app);
    }
    // The message is matched up to the text before the number, so the test does not depend on
    // which detail code is printed.
    if (c.rc == -3) {
      EXPECT_NE(out.find("Failed to read Logics application \"" + AppPath(u) + "\"! Errorcode: "), std::string::npos);
    }
    if (c.rc == -2) {
      EXPECT_NE(out.find("Failed to load Logics application \"" + AppPath(u) + "\"!"), std::string::npos);
    }
  }
}

// A file that is not there gives the same -2 as text that does not parse. The printed line with
// the path is what tells the reader which file was meant.
TEST_F(AppFixture, MissingFileIsALoadFailure) {
  CaptureStdout cap;
  EXPECT_EQ(engine.Load("Logics/apps/none.wlogic"), -2);
  std::string out = cap.Take();
  EXPECT_NE(out.find("Failed to load \"Logics/apps/none.wlogic\"! Error "), std::string::npos) << out;
}

TEST_F(AppFixture, ReadsNameIntervalsUuidAndTaskName) {
  const std::string u = Uuid(2);
  LogicsApp* app = Load(u, Doc(u, {}, R"("pulseInterval": 0.25, "storageInterval": 5)"));
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(app->uuidText, u.c_str());
  // 0.25 is a power of two and has an exact binary form, so comparing with EXPECT_EQ is sound
  // here.
  EXPECT_EQ(app->pulseInterval, 0.25);
  EXPECT_EQ(app->storageInterval, 5);
  EXPECT_EQ(app->enabled, 1);
  // An application without a parent has its own name as the full name; with a parent the two are
  // joined by a slash, as the nested test shows.
  EXPECT_STREQ(LogicsApp_GetFullName(app), "Test");
  ASSERT_NE(app->task, nullptr);
  // The task is named by the document's path, not by the uuid.
  EXPECT_STREQ(app->task->name.text, ("LogicsApp/" + AppPath(u)).c_str());
}

TEST_F(AppFixture, OutsideIntervalsFallBackToDefaults) {
  const std::string u = Uuid(3);
  // One value is text that gives no usable number, the other is a negative number. Both are
  // replaced by the defaults, 1 second and 60 seconds, and the document still loads.
  LogicsApp* app = Load(u, Doc(u, {}, R"("pulseInterval": "nan", "storageInterval": -4)"));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->pulseInterval, 1.0);
  EXPECT_EQ(app->storageInterval, 60.0);
}

TEST_F(AppFixture, BadApplicationUuidRunsUnderANewOneWithoutWritingIt) {
  const std::string u = Uuid(4);
  std::string doc = Doc("not-a-uuid", {});
  LogicsApp* app = Load(u, doc);
  ASSERT_NE(app, nullptr);
  // The running application has a valid uuid of its own, while the file keeps the text it was
  // loaded with, byte for byte. A later load of that file would start from the bad uuid again.
  EXPECT_EQ(uuid_Validate(app->uuidText), 1);
  EXPECT_EQ(ReadFileText(AppPath(u)), doc);
}

// --- blocks and connections --------------------------------------------------------

TEST_F(AppFixture, RefusedTypesLeaveTheRestOfTheApplication) {
  const std::string u = Uuid(5);
  CaptureStdout cap;
  // Three block types are refused and two blocks remain. Block 5 takes its input from block 2,
  // which shows that a refused neighbour does not disturb the connections of the others.
  LogicsApp* app = Load(u, Doc(u, {Block(1, 1, Uuid(501)), Block(2, k_Every, Uuid(502)), Block(3, 605, Uuid(503)),
                                   Block(4, 2000, Uuid(504)),
                                   Block(5, k_Every, Uuid(505), "\"input\": [" + Input("DEC", "In", "Out", 2) + "]")}));
  std::string out = cap.Take();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->blocks.count, 2);
  EXPECT_NE(out.find("Failed to load block type #1 as blockID #1 into "), std::string::npos);
  EXPECT_NE(out.find("Failed to load block type #605 as blockID #3 into "), std::string::npos);
  EXPECT_NE(out.find("Failed to load block type #2000 as blockID #4 into "), std::string::npos);
  // Inputs name their source by block number: the 2 in the document means block 2, which is at
  // index 0 here because block 1 was refused.
  EXPECT_EQ(Probe(app, 1)->in, &Probe(app, 0)->out);
}

TEST_F(AppFixture, ConnectsAfterAllBlocksExist) {
  const std::string u = Uuid(6);
  // Block 1 reads block 3, which comes later in the document; block 9 does not exist.
  CaptureStdout cap;
  LogicsApp* app =
      Load(u, Doc(u, {
                         Block(1, k_Every, Uuid(601),
                               "\"input\": [" +
                                   Join({Input("DEC", "In", "Out", 3), Input("BOOL", "Enable", "Flag", 9),
                                         Input("STRING", "Text", "Echo", 2)}) +
                                   "]"),
                         Block(2, k_Every, Uuid(602)), Block(3, k_Every, Uuid(603)),
                         Block(3, k_Every, Uuid(604)),  // a second block numbered 3: never the one connected
                     }));
  std::string out = cap.Take();
  ASSERT_NE(app, nullptr);
  // Index 2 is the first of the two blocks numbered 3. The search for a source goes by list order,
  // so the second one, at index 3, is not reached.
  EXPECT_EQ(Probe(app, 0)->in, &Probe(app, 2)->out);
  EXPECT_EQ(Probe(app, 0)->enable, nullptr);  // block 9 skipped silently
  EXPECT_EQ(Probe(app, 0)->text, &Probe(app, 1)->echo);
  // A source block that does not exist leaves the input empty without a message. The failure line
  // is for blocks that were found but lack the named input or output.
  EXPECT_EQ(out.find("Failed to connect"), std::string::npos) << out;
}

TEST_F(AppFixture, FailedConnectionsArePrintedAndEmptyTheSlot) {
  const std::string u = Uuid(7);
  CaptureStdout cap;
  LogicsApp* app =
      Load(u, Doc(u, {
                         Block(1, k_Every, Uuid(701)),
                         Block(2, k_Every, Uuid(702),
                               "\"input\": [" +
                                   Join({Input("DEC", "In", "Out", 1),      // made ...
                                         Input("DEC", "In", "Flag", 1),     // ... then undone: Flag is not a DEC output
                                         Input("BOOL", "Nope", "Flag", 1),  // no such input
                                         "5", R"({"type": "DEC", "name": "In"})"}) +
                                   "]"),  // not objects / incomplete: skipped
                     }));
  std::string out = cap.Take();
  ASSERT_NE(app, nullptr);
  // The second entry for In fails after the first one had succeeded, and the failure clears the
  // slot. A bad connection therefore ends with no source instead of an earlier one.
  EXPECT_EQ(Probe(app, 1)->in, nullptr);
  EXPECT_NE(
      out.find(
          "Failed to connect output \"Flag\" from block #1 to input \"In\" of block #2 (GetOutput returned False)\r\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to connect output \"Flag\" from block #1 to input \"Nope\" of block #2 (GetInput returned "
                     "False)\r\n"),
            std::string::npos)
      << out;
  // Five entries give two lines: the first connects, the second and third fail, and the last two
  // are passed over without a word.
  EXPECT_EQ(CountText(out, "Failed to connect"), 2u);
}

TEST_F(AppFixture, BlocksRunInDocumentOrderReadingCurrentValues) {
  const std::string u = Uuid(8);
  // 3 feeds 2 feeds 1, listed 1, 2, 3: each pass sees the previous pass's values upstream.
  LogicsApp* app = Load(u, Doc(u, {
                                      Block(1, k_Every, Uuid(801), "\"input\": [" + Input("DEC", "In", "Out", 2) + "]"),
                                      Block(2, k_Every, Uuid(802), "\"input\": [" + Input("DEC", "In", "Out", 3) + "]"),
                                      Block(3, k_Every, Uuid(803)),
                                  }));
  ASSERT_NE(app, nullptr);
  // Calls the pass directly, without the task: -1 means there is no pulse in this pass, and the
  // last argument is the time in seconds.
  LogicsApp_Work(app, -1, 1.0);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].blockId, 1u);
  EXPECT_EQ(runs[1].blockId, 2u);
  EXPECT_EQ(runs[2].blockId, 3u);
  EXPECT_EQ(Probe(app, 0)->out, 1);  // read block 2's 0 before block 2 ran
  LogicsApp_Work(app, -1, 2.0);
  LogicsApp_Work(app, -1, 3.0);
  // An input is a pointer to the other block's output, so a value moves one block per pass when
  // the reader is listed first. Taking out as the input plus 1, blocks 1, 2, 3 hold 1, 1, 1 after
  // the first pass, 2, 2, 1 after the second and 3, 2, 1 after the third.
  EXPECT_EQ(Probe(app, 0)->out, 3);
}

TEST_F(AppFixture, GetBlockByTypeAndName) {
  const std::string u = Uuid(9);
  // The name may stand in the constant or in the persistent parameters, and a number does not
  // count as a name. Blocks 3 and 4 have the same type and name, so the lookup has to settle on
  // the first in list order.
  LogicsApp* app = Load(u, Doc(u, {Block(1, k_Every, Uuid(901), R"("constant": {"Name": 5})"),
                                   Block(2, k_Pulse, Uuid(902), R"("constant": {"Name": "Start"})"),
                                   Block(3, k_Every, Uuid(903), R"("persistent": {"Name": "Start"})"),
                                   Block(4, k_Every, Uuid(904), R"("constant": {"Name": "Start"})")}));
  ASSERT_NE(app, nullptr);
  // The lookup returns the block's own data, here the probe, and not the LogicsBlock around it.
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->blocks, k_Every, "Start"), Probe(app, 2));
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->blocks, k_Pulse, "Start"), Probe(app, 1));
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->blocks, k_Every, "Stop"), nullptr);
}

// --- the task and its pulse ------------------------------------------------------------

TEST_F(AppFixture, PulseOncePerIntervalAndDivisors) {
  const std::string u = Uuid(10);
  LogicsApp* app = Load(u, Doc(u, {Block(1, k_Every, Uuid(1001)), Block(2, k_Pulse, Uuid(1002))}));
  ASSERT_NE(app, nullptr);
  // The visits fall 10, 20, ... 3510 ms after the start. The first one pulses at once, and with
  // the default interval of 1 second the next pulses come at 1010, 2010 and 3010 ms, which makes
  // four.
  for (int i = 0; i < 351; ++i) Visit(10);  // 3.5 s of visits 10 ms apart
  std::vector<int32_t> pulses;
  int everyRuns = 0;
  int everyPulses = 0;
  for (const TestProbeRun& r : runs) {
    if (r.blockId == 2) pulses.push_back(r.pulse);
    if (r.blockId == 1) {
      ++everyRuns;
      // A run without a pulse carries a negative number. Block 1 runs on all 351 visits, but just
      // the four pulse visits give it a number from 0 up.
      if (r.pulse >= 0) ++everyPulses;
    }
  }
  EXPECT_EQ(pulses, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(everyRuns, 351);
  EXPECT_EQ(everyPulses, 4);
  EXPECT_EQ(app->pulseCounter, 4);
  // Blocks get the monotonic time in seconds. The clock has not moved since the last visit, so the
  // value can be compared directly.
  EXPECT_DOUBLE_EQ(Probe(app, 0)->lastNow, static_cast<double>(clock.monotonic()) / 1000.0);
}

TEST_F(AppFixture, PulseDoesNotCatchUpAfterAStall) {
  const std::string u = Uuid(11);
  LogicsApp* app = Load(u, Doc(u, {Block(2, k_Pulse, Uuid(1102))}));
  ASSERT_NE(app, nullptr);
  // The visits fall at 10, 5010, 5020, 5030 and 6020 ms. The interval is counted anew from the
  // late pulse at 5010, so the missed seconds are dropped, the next two visits give nothing and
  // 6020 is due again.
  Visit(10);    // pulse 1
  Visit(5000);  // one pulse (2), not five
  Visit(10);
  Visit(10);
  Visit(990);  // 1000 ms after the pulse seen at the stall: pulse 3
  std::vector<int32_t> pulses;
  // Block 2 has divisor 1 and runs on pulses alone, so the run log is the list of pulses.
  for (const TestProbeRun& r : runs) pulses.push_back(r.pulse);
  EXPECT_EQ(pulses, (std::vector<int32_t>{1, 2, 3}));
}

// --- storage -------------------------------------------------------------------------

struct StorageFixture : AppFixture {
  LogicsApp* app = nullptr;
  // Storage files are named by the block's uuid, not the application's. That is why two blocks
  // must not share a uuid, and why a block finds its state again after a reload.
  std::string file = "Logics/storage/" + Uuid(1201) + ".json";

  // store tells the probe how to ask for writes after a run: 1 deferred, 2 immediate. With 0 and 3
  // the probe makes no request, which leaves the requests to the test.
  void LoadStoring(int store, int storageInterval = 60) {
    const std::string u = Uuid(12);
    app = Load(u, Doc(u, {Block(1, k_Every, Uuid(1201), "\"constant\": {\"Store\": " + std::to_string(store) + "}")},
                      "\"storageInterval\": " + std::to_string(storageInterval)));
    ASSERT_NE(app, nullptr);
  }
  // Gives -1 when there is no file to read, so a missing file cannot be taken for a stored count
  // of 0.
  double StoredRuns() {
    JanssonPtr s = LoadJson(file);
    return s != nullptr ? json_number_value(json_object_get(s.get(), "runs")) : -1;
  }
};

TEST_F(StorageFixture, DeferredWritesOncePerInterval) {
  LoadStoring(1, 60);
  CaptureStdout cap;
  // A block's storage is written before the block runs, so a pass writes what earlier passes left.
  // Here the run makes the count 1 and the file does not exist yet.
  LogicsApp_Work(app, -1, 100.0);  // first change, nothing loaded before the run
  EXPECT_FALSE(fs::exists(file));
  // Writes the 1 of the pass before and then runs to 2. The next deferred write is due one
  // interval later, at 160.5.
  LogicsApp_Work(app, -1, 100.5);  // the pass after the first change writes
  EXPECT_EQ(StoredRuns(), 1);
  // Steps of 0.5 are exact in binary, so t does not drift: the loop makes 119 passes from 101 to
  // 160 and the count reaches 121, with none of it written.
  for (double t = 101; t < 160.5; t += 0.5) LogicsApp_Work(app, -1, t);
  EXPECT_EQ(StoredRuns(), 1);
  LogicsApp_Work(app, -1, 160.5);  // one storage interval later
  std::string out = cap.Take();
  EXPECT_GT(StoredRuns(), 100);
  EXPECT_EQ(CountText(out, "LogicsApp_SetBlockStorage(" + file + ")"), 2u);
  // One-space indentation.
  EXPECT_NE(ReadFileText(file).find("\n \"runs\""), std::string::npos);
}

TEST_F(StorageFixture, ImmediateWritesOnTheNextPass) {
  LoadStoring(2, 60);
  CaptureStdout cap;
  // Three passes give two writes: the first has nothing to write yet, the second writes 1 and the
  // third writes 2. The third run's own count waits for the next pass.
  LogicsApp_Work(app, -1, 100.0);
  LogicsApp_Work(app, -1, 100.1);
  LogicsApp_Work(app, -1, 100.2);
  std::string out = cap.Take();
  EXPECT_EQ(StoredRuns(), 2);
  EXPECT_EQ(CountText(out, "LogicsApp_SetBlockStorage("), 2u);
}

// The last request decides: an immediate write asked for and then replaced by
// a deferred one before the pass waits for the storage interval.
TEST_F(StorageFixture, ImmediateRequestReplacedByADeferredOneWaitsForTheInterval) {
  LoadStoring(3, 60);  // the probe itself never writes
  LogicsBlock* block = BlockAt(app, 0);
  // The last argument chooses the kind of request: 1 asks for a write on the next pass, 0 lets it
  // wait for the storage interval. The request is made before the first pass, so that pass already
  // writes.
  LogicsBlock_SetStorageValue(block, "runs", json_real(1), 1);
  LogicsApp_Work(app, -1, 100.0);  // written; the next deferred write waits until 160
  EXPECT_EQ(StoredRuns(), 1);
  LogicsBlock_SetStorageValue(block, "runs", json_real(2), 1);
  // Replaces both the value and the kind of request for the block. The 2 is never written, and the
  // 3 waits.
  LogicsBlock_SetStorageValue(block, "runs", json_real(3), 0);
  LogicsApp_Work(app, -1, 101.0);
  LogicsApp_Work(app, -1, 159.5);
  EXPECT_EQ(StoredRuns(), 1);
  // The write at 100 started the interval although it was an immediate one, so 60 seconds later a
  // deferred write is due, at exactly 160.0 and not at 159.5.
  LogicsApp_Work(app, -1, 160.0);
  EXPECT_EQ(StoredRuns(), 3);
}

TEST_F(StorageFixture, FailedWriteIsRetried) {
  LoadStoring(2, 60);
  // Made after the load, so loading does not meet the folder. The subfolder keeps it from being
  // empty, so it cannot simply be replaced by a file.
  fs::create_directories(file + "/blocker");  // a folder where the file goes: the write fails
  CaptureStdout cap;
  LogicsApp_Work(app, -1, 100.0);
  LogicsApp_Work(app, -1, 100.1);
  std::string out = cap.Take();
  EXPECT_NE(out.find("jansson_dump_file(" + file + "): "), std::string::npos) << out;
  LogicsBlock* block = BlockAt(app, 0);
  // A failed write leaves both marks set, the change and its urgency. Clearing them before the
  // write succeeded would lose the state.
  EXPECT_EQ(block->storageDirty, 1);
  EXPECT_EQ(block->storageWriteNow, 1);
  // The folder is not empty, so remove_all is needed; fs::remove would refuse it.
  fs::remove_all(file);
  // Stop asking for writes; the pending one still goes out on the next pass.
  Probe(app, 0)->store = 0;
  LogicsApp_Work(app, -1, 100.2);
  // The second pass failed to write 1 and then ran to 2, so the retry writes the current value 2,
  // not the one that failed. With store at 0 the run after it sets no new marks, which is why both
  // are 0 below.
  EXPECT_EQ(StoredRuns(), 2);
  EXPECT_EQ(block->storageDirty, 0);
  EXPECT_EQ(block->storageWriteNow, 0);
}

TEST_F(StorageFixture, UnloadWritesPendingChanges) {
  LoadStoring(1, 60);
  LogicsApp_Work(app, -1, 100.0);
  LogicsApp_Work(app, -1, 100.5);  // written: runs 1, next write not before 160.5
  LogicsApp_Work(app, -1, 101.0);
  LogicsApp_Work(app, -1, 101.5);  // runs 4, waiting for 160.5
  EXPECT_EQ(StoredRuns(), 1);
  // Unloading does not wait for the interval. Without this write, a reload or a shutdown would
  // lose the runs from 2 to 4.
  LogicsApp_Unload(app);
  EXPECT_EQ(StoredRuns(), 4);
}

TEST_F(StorageFixture, StateIsRestoredOnReload) {
  LoadStoring(2, 60);
  LogicsApp_Work(app, -1, 1.0);
  LogicsApp_Work(app, -1, 1.1);
  // The application must leave the list before it is disposed, and its uuid must be free again, or
  // the load below would be refused as a duplicate.
  LinkedList_Remove(&engine.get()->applications, app);
  LogicsApp_Dispose(app);
  // The last pass wrote 1 and ran to 2, so the 2 in the file was written by the dispose.
  EXPECT_EQ(StoredRuns(), 2);
  app = nullptr;
  ASSERT_EQ(engine.Load(AppPath(Uuid(12)).c_str(), &app), 0);
  EXPECT_EQ(Probe(app, 0)->runs, 2);
}

// --- settings overrides -----------------------------------------------------------------

TEST_F(AppFixture, SettingsFileOverridesPersistentParameters) {
  const std::string u = Uuid(13);
  // The settings file has the document's path plus ".settings" and is read during the load, so it
  // has to be there first. Its entries find their blocks by uuid, not by block number.
  ASSERT_TRUE(WriteFileText(AppPath(u) + ".settings", "{\"block\": [{\"uuid\": \"" + Uuid(1301) +
                                                          "\", \"data\": {\"Step\": 9}}, {\"uuid\": \"" + Uuid(1302) +
                                                          "\", \"data\": {}}]}"));
  LogicsApp* app = Load(u, Doc(u, {Block(1, k_Every, Uuid(1301), R"("persistent": {"Step": 5})"),
                                   Block(2, k_Every, Uuid(1302), R"("persistent": {"Step": 5})"),
                                   Block(3, k_Every, Uuid(1303), R"("persistent": {"Step": 5})")}));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(Probe(app, 0)->step, 9);  // from the settings entry
  EXPECT_EQ(Probe(app, 1)->step, 1);  // an entry without Step: the family default, not 5
  EXPECT_EQ(Probe(app, 2)->step, 5);  // no entry: the document's default
  // This is the application's own object and not a copy, unlike LogicsApp_GetFileData, whose
  // result the tests release.
  EXPECT_EQ(LogicsApp_GetSettingsData(app), app->settings);
}

// --- save and template import -------------------------------------------------------------

// The MD5 of the compact "file" object, computed by Python from the saved file.
std::string PythonFileHash(const std::string& path) {
  // An independent check of the hash. The loader keeps the keys in file order, the separators
  // leave out blanks, and ensure_ascii=False keeps characters beyond ASCII as they are; a change
  // in any of the three would give another text and so another MD5. The path is appended without
  // quotes and must hold no blanks or shell characters.
  std::string cmd =
      "/usr/bin/python3 -c \"import json,hashlib,sys,collections;"
      "d=json.load(open(sys.argv[1]),object_pairs_hook=collections.OrderedDict);"
      "print(hashlib.md5(json.dumps(d['file'],separators=(',',':'),ensure_ascii=False)"
      ".encode()).hexdigest())\" " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  // The digest is 32 hex digits and a line end, so 64 bytes hold the whole line.
  char line[64] = {};
  if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  pclose(p);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST_F(AppFixture, SaveRaisesVersionAndHashes) {
  const std::string u = Uuid(14);
  LogicsApp* app = Load(u, Doc(u, {Block(1, k_Every, Uuid(1401))}));
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(LogicsApp_Save(app), LogicsApp_Save_OK);
  JanssonPtr saved = LoadJson(AppPath(u));
  ASSERT_NE(saved, nullptr);
  // The test document has file version 3, and a save raises it by one.
  EXPECT_EQ(JSON_getInt(saved.get(), "file/version", 0), 4);
  EXPECT_EQ(JSON_getInt(saved.get(), "hash/t", 0), static_cast<int32_t>(k_Now));
  // The hash covers the compact text of the "file" object although the file itself is written with
  // indentation, so the layout on disk does not matter to it.
  EXPECT_EQ(std::string(JSON_getString(saved.get(), "hash/h", "")), PythonFileHash(AppPath(u)));
  EXPECT_NE(ReadFileText(AppPath(u)).find("\n \"version\": 4"), std::string::npos);  // one-space indentation
}

TEST_F(AppFixture, SaveNeedsAFolderInThePath) {
  json_error_t error;
  JanssonPtr doc(json_loads(Doc(Uuid(15), {}).c_str(), 0, &error));
  LogicsApp* app = nullptr;
  // Initialized straight from a document, the application has no path and is not in the engine's
  // list. The test therefore disposes it itself.
  ASSERT_EQ(LogicsApp_Initialize(engine.get(), nullptr, doc.get(), nullptr, nullptr, nullptr, &app), 0);
  EXPECT_EQ(LogicsApp_Save(app), LogicsApp_Save_NoFolder);
  LogicsApp_Dispose(app);
}

TEST_F(AppFixture, TemplateImportGetsNewUuidsAndIsSavedUnderThem) {
  const std::string old = Uuid(16);
  // State under the template block's uuid serves as bait: had the import kept that uuid, the probe
  // would start with 40 runs instead of 0.
  ASSERT_TRUE(WriteFileText("Logics/storage/" + Uuid(1601) + ".json", R"({"runs": 40})"));
  CaptureStdout cap;
  LogicsApp* app = Load(old, Doc(old, {Block(1, k_Every, Uuid(1601)), Block(2, k_Every, Uuid(1602))}, "",
                                 R"("template": {"active": true, "uuid": "tmpl-origin"})"));
  std::string out = cap.Take();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(out.find("Found logic template. Importing from \"tmpl-origin\"..."), std::string::npos);
  EXPECT_NE(out.find("needSave: 2"), std::string::npos);
  EXPECT_STRNE(app->uuidText, old.c_str());
  EXPECT_EQ(app->templateImport, 0);
  // The path follows the new uuid, so the document moves to another file name and the one it was
  // loaded from is gone.
  EXPECT_EQ(std::string(app->path.text), AppPath(app->uuidText));
  EXPECT_FALSE(fs::exists(AppPath(old)));
  // Blocks renewed: no shared storage with the template's blocks.
  EXPECT_STRNE(BlockAt(app, 0)->uuidText, Uuid(1601).c_str());
  EXPECT_STRNE(BlockAt(app, 1)->uuidText, Uuid(1602).c_str());
  EXPECT_EQ(Probe(app, 0)->runs, 0);

  JanssonPtr saved = LoadJson(AppPath(app->uuidText));
  ASSERT_NE(saved, nullptr);
  // With the mark still active, the next load would import again and give the application yet
  // another uuid.
  EXPECT_TRUE(json_is_false(JSON_getObject(saved.get(), "template/active")));
  EXPECT_EQ(JSON_getInt(saved.get(), "file/version", 0), 4);
  EXPECT_STREQ(JSON_getString(saved.get(), "file/uuid", ""), app->uuidText);
  json_t* blocks = JSON_getObject(saved.get(), "file/block");
  // The blocks' new uuids have to be in the saved document as well, or the storage written under
  // them would not be found after a restart.
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(blocks, 0), "uuid")), BlockAt(app, 0)->uuidText);
}

// A template document that has no file yet (sent in a request) is imported in
// memory only: there is no folder to save it in, and the engine's commit
// writes it once it is placed.
TEST_F(AppFixture, TemplateDocumentWithoutPathIsImportedWithoutSaving) {
  JanssonPtr doc = ParseJson(Doc(Uuid(18), {Block(1, k_Every, Uuid(1801))}, "", R"("template": {"active": true})"));
  LogicsApp* app = nullptr;
  CaptureStdout cap;
  ASSERT_EQ(LogicsApp_Initialize(engine.get(), nullptr, doc.get(), nullptr, nullptr, nullptr, &app), 0);
  const std::string out = cap.Take();
  EXPECT_EQ(out.find("Failed to save"), std::string::npos) << out;
  EXPECT_STRNE(app->uuidText, Uuid(18).c_str());
  // The import changes the caller's document in place, so whoever sent it can read the new uuid
  // from it.
  EXPECT_STREQ(JSON_getString(doc.get(), "file/uuid", ""), app->uuidText);
  EXPECT_TRUE(json_is_false(JSON_getObject(doc.get(), "template/active")));
  EXPECT_EQ(JSON_getInt(doc.get(), "file/version", 0), 3) << "not saved, so not raised";
  EXPECT_TRUE(fs::is_empty("Logics/apps"));
  LogicsApp_Dispose(app);
}

TEST_F(AppFixture, TwoImportsOfOneTemplateBothRun) {
  // Both files hold the same application and block uuids. Without renewal the second load would be
  // refused as a duplicate.
  const std::string t = Doc(Uuid(17), {Block(1, k_Every, Uuid(1701))}, "", R"("template": {"active": true})");
  ASSERT_TRUE(WriteFileText("Logics/apps/copy1.wlogic", t));
  ASSERT_TRUE(WriteFileText("Logics/apps/copy2.wlogic", t));
  LogicsApp* a = nullptr;
  LogicsApp* b = nullptr;
  ASSERT_EQ(engine.Load("Logics/apps/copy1.wlogic", &a), 0);
  ASSERT_EQ(engine.Load("Logics/apps/copy2.wlogic", &b), 0);
  EXPECT_STRNE(a->uuidText, b->uuidText);
  EXPECT_STRNE(BlockAt(a, 0)->uuidText, BlockAt(b, 0)->uuidText);
}

TEST_F(AppFixture, DisabledTemplateImportIsCompletedToo) {
  const std::string old = Uuid(18);
  LogicsApp* app =
      Load(old, Doc(old, {Block(1, k_Every, Uuid(1801))}, "\"enabled\": false", R"("template": {"active": true})"));
  ASSERT_NE(app, nullptr);
  // Completing the import does not depend on the application being enabled; otherwise the mark
  // would stay active on disk.
  JanssonPtr saved = LoadJson(AppPath(app->uuidText));
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(json_is_false(JSON_getObject(saved.get(), "template/active")));
}

// --- duplicates ---------------------------------------------------------------------

TEST_F(AppFixture, SecondApplicationWithTheSameUuidIsRefused) {
  const std::string u = Uuid(19);
  ASSERT_NE(Load(u, Doc(u, {Block(1, k_Every, Uuid(1901))})), nullptr);
  // The block uuid differs, so the application uuid is the sole collision and the refusal can be
  // traced to it.
  ASSERT_TRUE(WriteFileText("Logics/apps/copy.wlogic", Doc(u, {Block(1, k_Every, Uuid(1902))})));
  CaptureStdout cap;
  EXPECT_EQ(engine.Load("Logics/apps/copy.wlogic"), LogicsApp_Init_Duplicate);
  std::string out = cap.Take();
  EXPECT_NE(out.find("refused: application " + u + " runs already as \"" + AppPath(u) + "\""), std::string::npos)
      << out;
  EXPECT_EQ(engine.get()->applications.count, 1);
}

TEST_F(AppFixture, SecondApplicationSharingABlockUuidIsRefused) {
  ASSERT_NE(Load(Uuid(20), Doc(Uuid(20), {Block(1, k_Every, Uuid(2001))})), nullptr);
  CaptureStdout cap;
  int rc = 0;
  // Here the application uuid is new and one of two blocks collides. That is enough to refuse the
  // whole document, including the block that would have been fine.
  EXPECT_EQ(Load(Uuid(21), Doc(Uuid(21), {Block(1, k_Every, Uuid(2101)), Block(2, k_Every, Uuid(2001))}), &rc),
            nullptr);
  std::string out = cap.Take();
  EXPECT_EQ(rc, LogicsApp_Init_Duplicate);
  EXPECT_NE(out.find("refused: block " + Uuid(2001) + " runs already"), std::string::npos) << out;
  // The check comes before the building, so a refused document does not open a storage file that a
  // running block is using.
  EXPECT_EQ(out.find("Loaded block type"), std::string::npos);  // refused before any block was built
}

// Documents a template import made before imports renewed block uuids share
// them with their template's other copies: loaded from disk they still run,
// with one warning line naming the shared uuids. The same document from a
// request is refused, and so is a stored one whose application uuid runs.
TEST_F(AppFixture, StoredDocumentSharingBlockUuidsLoadsWithOneWarning) {
  ASSERT_NE(Load(Uuid(22), Doc(Uuid(22), {Block(1, k_Every, Uuid(2201)), Block(2, k_Every, Uuid(2202))})), nullptr);
  const std::string copy =
      Doc(Uuid(23), {Block(1, k_Every, Uuid(2301)), Block(2, k_Every, Uuid(2201)),
                     Block(3, k_Every, Uuid(2202), R"("input": [)" + Input("DEC", "In", "Out", 1) + "]")});
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(23)), copy));
  {
    CaptureStdout cap;
    // Load stands for a document from a request, LoadStored for one found on disk. Both meet the
    // same shared block uuids, and the second one lets them pass with a warning.
    EXPECT_EQ(engine.Load(AppPath(Uuid(23)).c_str()), LogicsApp_Init_Duplicate) << "from a request: refused";
    cap.Take();
  }
  CaptureStdout cap;
  LogicsApp* app = nullptr;
  ASSERT_EQ(engine.LoadStored(AppPath(Uuid(23)).c_str(), &app), 0);
  const std::string out = cap.Take();
  EXPECT_EQ(app->blocks.count, 3);
  EXPECT_EQ(CountText(out, "share their uuids with running applications"), 1u) << out;
  const size_t line = out.find("share their uuids");
  // Cuts out the whole line around the match, line end included. If it is the first line, rfind
  // gives npos: npos + 1 wraps to 0 and the length wraps to the position of the line end plus 1,
  // so the cut still fits.
  const std::string warning = out.substr(out.rfind('\n', line) + 1, out.find('\n', line) - out.rfind('\n', line));
  EXPECT_NE(warning.find(Uuid(2201)), std::string::npos) << warning;
  EXPECT_NE(warning.find(Uuid(2202)), std::string::npos) << warning;
  EXPECT_EQ(warning.find(Uuid(2301)), std::string::npos) << warning;
  EXPECT_NE(warning.find(AppPath(Uuid(23))), std::string::npos) << warning;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
  // Its blocks run and are connected as usual.
  EXPECT_EQ(Probe(app, 2)->in, &Probe(app, 0)->out);
  Visit();
  Visit();
  EXPECT_GT(Probe(app, 0)->runs, 0);
  EXPECT_EQ(engine.get()->applications.count, 2);

  // The block uuid is unused, so what collides is the application uuid. For that a stored document
  // gets no exception.
  ASSERT_TRUE(WriteFileText("Logics/apps/again.wlogic", Doc(Uuid(22), {Block(1, k_Every, Uuid(2299))})));
  CaptureStdout cap2;
  EXPECT_EQ(engine.LoadStored("Logics/apps/again.wlogic"), LogicsApp_Init_Duplicate);
  EXPECT_NE(cap2.Take().find("refused: application " + Uuid(22) + " runs already"), std::string::npos);
  EXPECT_EQ(engine.get()->applications.count, 2);
}

// Many shared uuids: the line names the first 16 and counts the rest.
TEST_F(AppFixture, StoredDocumentWarningNamesSixteenSharedUuids) {
  std::vector<std::string> first, copy;
  // Uuids 2400 to 2419 are shared. The first 16 are 2400 to 2415, which leaves 4 to be counted,
  // and 2416 is the first that must not appear.
  for (int i = 0; i < 20; ++i) {
    first.push_back(Block(i + 1, k_Every, Uuid(2400 + i)));
    copy.push_back(Block(i + 1, k_Every, Uuid(2400 + i)));
  }
  ASSERT_NE(Load(Uuid(24), Doc(Uuid(24), first)), nullptr);
  ASSERT_TRUE(WriteFileText(AppPath(Uuid(25)), Doc(Uuid(25), copy)));
  CaptureStdout cap;
  ASSERT_EQ(engine.LoadStored(AppPath(Uuid(25)).c_str()), 0);
  const std::string out = cap.Take();
  EXPECT_EQ(CountText(out, "share their uuids"), 1u) << out;
  // Two neighbours joined by a comma show that the names come in document order.
  EXPECT_NE(out.find(Uuid(2400) + ", " + Uuid(2401)), std::string::npos) << out;
  EXPECT_NE(out.find(Uuid(2415) + " and 4 more share their uuids"), std::string::npos) << out;
  EXPECT_EQ(out.find(Uuid(2416)), std::string::npos) << out;
}

// --- commit --------------------------------------------------------------------------

struct CommitFixture : AppFixture {
  std::string u = Uuid(30);
  std::string live = AppPath(u);
  // Store 3 keeps the probe from asking for writes, so a storage file in these tests comes from
  // the test's own request.
  std::string oldDoc = Doc(u, {Block(1, k_Every, Uuid(3001), R"("constant": {"Store": 3})")});
  // Keeps block 3001 and adds 3002. The kept uuid lets a test see whether state passes from the
  // old block to the new one, and the count tells which document is running.
  std::string newDoc =
      Doc(u, {Block(1, k_Every, Uuid(3001), R"("constant": {"Store": 3})"), Block(2, k_Every, Uuid(3002))});
  LogicsApp* app = nullptr;

  // The load is here and not in the constructor because ASSERT_NE returns from the function, and a
  // failure here keeps the test body from running with a null app.
  void SetUp() override {
    app = Load(u, oldDoc);
    ASSERT_NE(app, nullptr);
  }
  // The name is the live path, the wall clock's seconds and the suffix, so it ends in
  // ".wlogic.1700000000.commit" for the first commit and in "-1.commit" for the second one of the
  // same second.
  std::string Kept(const std::string& suffix) { return live + "." + std::to_string(k_Now) + suffix; }
  // "-n.commit", appended piece by piece: GCC 12 at -O3 takes "literal" +
  // std::string&& for an overlapping copy.
  static std::string NumberedSuffix(int n) {
    std::string s = "-";
    s += std::to_string(n);
    s += ".commit";
    return s;
  }
  // Nothing on disk changed and the application still runs its old blocks.
  void ExpectUnchanged(const std::string& staged) {
    // Compares whole texts, so even a rewrite with the same content but another layout would show.
    // A refused commit must leave the staged file too, because it holds the work that was not
    // taken over.
    EXPECT_EQ(ReadFileText(live), oldDoc);
    EXPECT_EQ(ReadFileText(live + ".save"), staged);
    EXPECT_FALSE(fs::exists(Kept(".commit")));
    EXPECT_EQ(app->blocks.count, 1);
  }
};

TEST_F(CommitFixture, StagedBecomesLiveAndThePreviousIsKept) {
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  // Makes the pulse count differ from 0 before the commit; a count started over would otherwise
  // look the same as one that was kept.
  Visit();
  Visit();
  StateMachineTask* task = app->task;
  const int32_t pulses = app->pulseCounter;
  CaptureStdout cap;
  EXPECT_EQ(LogicsApp_Commit(app), 0);
  std::string out = cap.Take();
  EXPECT_NE(out.find("LogicsApp_Commit(" + u + "): \"" + live + "\";\r\n"), std::string::npos);
  // The previous document is kept unaltered, so it can be compared as text. The new live one
  // cannot, because the commit changes its hash entry.
  EXPECT_EQ(ReadFileText(Kept(".commit")), oldDoc);
  EXPECT_FALSE(fs::exists(live + ".save"));
  EXPECT_FALSE(fs::exists(live + ".tmp"));
  JanssonPtr now = LoadJson(live);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(json_is_false(JSON_getObject(now.get(), "hash/s")));
  EXPECT_EQ(app->blocks.count, 2);
  EXPECT_EQ(engine.get()->applications.count, 1);
  EXPECT_EQ(out.find("Rename failed"), std::string::npos);
  // The record, its task and its pulse count stay; only document and blocks are new.
  EXPECT_EQ(app->task, task);
  EXPECT_EQ(app->pulseCounter, pulses);
  Visit();
  // The old document had no block 2, so a run of it shows that the kept task now drives the new
  // blocks.
  EXPECT_EQ(runs.back().blockId, 2u);
}

TEST_F(CommitFixture, SecondCommitInTheSameSecondKeepsBothVersions) {
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  ASSERT_EQ(LogicsApp_Commit(app), 0);
  const std::string third = Doc(u, {Block(7, k_Every, Uuid(3007))});
  ASSERT_TRUE(WriteFileText(live + ".save", third));
  ASSERT_EQ(LogicsApp_Commit(app), 0);
  // The first kept version still has its text: a name that is taken is not overwritten, the second
  // commit moves on to the next number.
  EXPECT_EQ(ReadFileText(Kept(".commit")), oldDoc);
  JanssonPtr second = LoadJson(Kept("-1.commit"));
  ASSERT_NE(second, nullptr);
  // This is the document that the first commit made live. Its hash entry was changed then, so it
  // is recognised by its two blocks and not by its text.
  EXPECT_EQ(json_array_size(JSON_getObject(second.get(), "file/block")), 2u);
  EXPECT_EQ(BlockAt(app, 0)->blockId, 7u);
}

TEST_F(CommitFixture, DirtyStorageIsWrittenBeforeTheReload) {
  ASSERT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_Unreadable);  // no staged file yet
  LogicsBlock_SetStorageValue(BlockAt(app, 0), "runs", json_integer(77), 0);
  // With the deferred request above, a normal pass would not write for a long time. The 77 can
  // reach the new block 1 only if the commit writes the storage itself, before the blocks are
  // built again from it.
  BlockAt(app, 0)->nextStorageWrite = 1e9;  // far from due
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  ASSERT_EQ(LogicsApp_Commit(app), 0);
  EXPECT_EQ(Probe(app, 0)->runs, 77);
}

struct StagedCase {
  const char* name;
  std::string staged;  // content of P.save; empty: no file
  int rc;
};

TEST_F(CommitFixture, RefusedStagedDocumentsChangeNothing) {
  // The codes follow how far the document gets: it does not read, it has no hash, its content is
  // refused, or its hash cannot be updated. The last case has a valid version and blocks, so
  // nothing but the hash can stop it.
  const StagedCase cases[] = {
      {"no staged file", "", LogicsApp_Commit_Unreadable},
      {"not JSON", "{\"version\": ", LogicsApp_Commit_Unreadable},
      {"not an object", "[1, 2]", LogicsApp_Commit_NoHash},
      {"no hash", "{\"version\": 4, \"file\": {\"block\": []}}", LogicsApp_Commit_NoHash},
      {"version 5", "{\"version\": 5, \"hash\": {}, \"file\": {\"block\": []}}", LogicsApp_Commit_Refused},
      {"no file", "{\"version\": 4, \"hash\": {}, \"block\": []}", LogicsApp_Commit_Refused},
      {"enabled without blocks", "{\"version\": 4, \"hash\": {}, \"file\": {}}", LogicsApp_Commit_Refused},
      {"hash not an object", "{\"version\": 4, \"hash\": 5, \"file\": {\"block\": []}}", LogicsApp_Commit_HashFailed},
  };
  for (const StagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. The case without a staged file depends on it, and removing
    // a file that is not there is no error.
    fs::remove(live + ".save");
    if (!c.staged.empty()) {
      ASSERT_TRUE(WriteFileText(live + ".save", c.staged));
    }
    CaptureStdout cap;
    EXPECT_EQ(LogicsApp_Commit(app), c.rc);
    std::string out = cap.Take();
    if (c.rc == LogicsApp_Commit_Unreadable) {
      // The message names the live path even though the staged file is the one that could not be
      // read.
      EXPECT_NE(out.find("Failed to read \"" + live + "\" for commit! Error "), std::string::npos) << out;
    }
    if (!c.staged.empty()) {
      ExpectUnchanged(c.staged);
    } else {
      // ExpectUnchanged would also look for the staged file, which this case does not have.
      EXPECT_EQ(ReadFileText(live), oldDoc);
    }
    // A refused commit leaves no temporary file behind, at whichever step it stopped.
    EXPECT_FALSE(fs::exists(live + ".tmp"));
  }
}

TEST_F(CommitFixture, StagedDocumentOfAnotherRunningApplicationIsRefused) {
  ASSERT_NE(Load(Uuid(31), Doc(Uuid(31), {Block(1, k_Every, Uuid(3101))})), nullptr);
  // The first document has the other application's uuid, the second has the right uuid but a block
  // of the other application. Both are refused. Blocks of the application being committed do not
  // count as taken, since the new document normally repeats them.
  const std::string sameApp = Doc(Uuid(31), {});
  ASSERT_TRUE(WriteFileText(live + ".save", sameApp));
  EXPECT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_Refused);
  ExpectUnchanged(sameApp);
  const std::string sameBlock = Doc(u, {Block(1, k_Every, Uuid(3101))});
  ASSERT_TRUE(WriteFileText(live + ".save", sameBlock));
  EXPECT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_Refused);
  ExpectUnchanged(sameBlock);
}

TEST_F(CommitFixture, TmpThatCannotBeWrittenChangesNothing) {
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  // A folder that is not empty stands at the temporary name, so the first write of the commit
  // fails before the live document is touched.
  fs::create_directories(live + ".tmp/blocker");
  EXPECT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_TmpFailed);
  ExpectUnchanged(newDoc);
}

TEST_F(CommitFixture, LiveDocumentThatCannotBeKeptChangesNothing) {
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  // Every name for the kept version is taken.
  fs::create_directories(Kept(".commit"));
  // Together with the plain name, 101 names are taken. The commit gives up at that point and does
  // not overwrite an older version.
  for (int n = 1; n <= 100; ++n) fs::create_directories(Kept(NumberedSuffix(n)));
  EXPECT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_KeepFailed);
  // ExpectUnchanged does not fit here, because it expects the plain kept name to be free and this
  // test has put a folder there.
  EXPECT_EQ(ReadFileText(live), oldDoc);
  EXPECT_EQ(ReadFileText(live + ".save"), newDoc);
  EXPECT_FALSE(fs::exists(live + ".tmp"));
  EXPECT_EQ(app->blocks.count, 1);
}

TEST_F(CommitFixture, TmpThatCannotBecomeLiveKeepsTheStagedFile) {
  ASSERT_TRUE(WriteFileText(live + ".save", newDoc));
  // Something that is not a file stands at the live document's name.
  fs::remove(live);
  // The subfolder keeps the folder from being empty, so a rename of the temporary file onto it
  // cannot succeed.
  fs::create_directories(live + "/blocker");
  CaptureStdout cap;
  EXPECT_EQ(LogicsApp_Commit(app), LogicsApp_Commit_SwapFailed);
  std::string out = cap.Take();
  EXPECT_NE(out.find("Rename failed: "), std::string::npos);
  // The staged file may go only after the new document is live. Removed earlier, it would leave no
  // copy of the new version after this failure.
  EXPECT_EQ(ReadFileText(live + ".save"), newDoc);
  EXPECT_TRUE(fs::is_directory(live + "/blocker"));
  EXPECT_FALSE(fs::exists(live + ".tmp"));
  EXPECT_EQ(app->blocks.count, 1);
}

TEST_F(AppFixture, CommitOfANewApplicationWithoutLiveDocument) {
  const std::string u = Uuid(32);
  json_error_t error;
  JanssonPtr doc(json_loads(Doc(u, {Block(1, k_Every, Uuid(3201))}).c_str(), 0, &error));
  LogicsApp* app = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(engine.get(), nullptr, doc.get(), nullptr, nullptr, nullptr, &app), 0);
  // From here on the application belongs to the engine's list like a loaded one, so the test does
  // not dispose it.
  LinkedList_AddLast(&engine.get()->applications, app);
  wString_Set(&app->path, AppPath(u).c_str());
  // The document was never written under its live name; just the staged file exists, and the
  // commit has to start from that.
  ASSERT_EQ(jansson_dump_file(doc.get(), (AppPath(u) + ".save").c_str(), JSON_INDENT(1)), 0);
  CaptureStdout cap;
  EXPECT_EQ(LogicsApp_Commit(app), 0);
  std::string out = cap.Take();
  // With no live document there is nothing to keep, so that one rename fails and is printed. It
  // does not stop the commit, and the rename to the live name must not add a second line.
  EXPECT_EQ(CountText(out, "Rename failed: "), 1u) << out;
  JanssonPtr live = LoadJson(AppPath(u));
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(json_is_false(JSON_getObject(live.get(), "hash/s")));
  EXPECT_EQ(app->blocks.count, 1);
}

// --- delete ---------------------------------------------------------------------------

TEST_F(AppFixture, DeleteKeepsTheDocumentAndDisposes) {
  const std::string u = Uuid(40);
  const std::string doc = Doc(u, {Block(1, k_Every, Uuid(4001))});
  LogicsApp* app = Load(u, doc);
  ASSERT_NE(app, nullptr);
  // The text is not JSON on purpose: deleting removes the staged file without needing to read it.
  ASSERT_TRUE(WriteFileText(AppPath(u) + ".save", "staged"));
  ASSERT_TRUE(WriteFileText(AppPath(u) + ".settings", "{}"));
  // Takes the plain name, so the document must go to the "-1" name, the same numbering as with
  // commits.
  fs::create_directories(AppPath(u) + "." + std::to_string(k_Now) + ".delete");  // an earlier delete this second
  // The counter is global and runs on across tests, so the difference is compared and not the
  // value.
  int disposed = g_TestProbeDisposed;
  CaptureStdout cap;
  EXPECT_EQ(LogicsApp_Delete(app), 0);
  std::string out = cap.Take();
  EXPECT_NE(out.find("LogicsApp_Delete(" + u + "): \"" + AppPath(u) + "\";\r\n"), std::string::npos);
  EXPECT_NE(out.find("LogicsApp_Dispose(" + AppPath(u) + ");\r\n"), std::string::npos);
  EXPECT_EQ(ReadFileText(AppPath(u) + "." + std::to_string(k_Now) + "-1.delete"), doc);
  EXPECT_FALSE(fs::exists(AppPath(u)));
  EXPECT_FALSE(fs::exists(AppPath(u) + ".save"));
  // The settings stay on disk while the staged file goes, so a document put back later finds its
  // settings again.
  EXPECT_TRUE(fs::exists(AppPath(u) + ".settings"));
  EXPECT_EQ(engine.get()->applications.count, 0);
  EXPECT_EQ(g_TestProbeDisposed, disposed + 1);
}

TEST_F(AppFixture, DeleteWithoutLiveDocumentKeepsTheApplication) {
  const std::string u = Uuid(41);
  LogicsApp* app = Load(u, Doc(u, {}));
  ASSERT_NE(app, nullptr);
  fs::remove(AppPath(u));
  ASSERT_TRUE(WriteFileText(AppPath(u) + ".save", "staged"));
  CaptureStdout cap;
  // The rename of the live document comes first. When it fails, the application keeps running and
  // the staged file stays, so a failed delete loses nothing.
  EXPECT_EQ(LogicsApp_Delete(app), -1);
  EXPECT_NE(cap.Take().find("Rename failed: "), std::string::npos);
  EXPECT_EQ(engine.get()->applications.count, 1);
  EXPECT_EQ(ReadFileText(AppPath(u) + ".save"), "staged");
}

// --- file data and names ---------------------------------------------------------------

TEST_F(AppFixture, FileDataPrefersTheStagedDocument) {
  const std::string u = Uuid(42);
  LogicsApp* app = Load(u, Doc(u, {}));
  ASSERT_NE(app, nullptr);
  // The caller receives a reference of its own, and JanssonPtr releases it.
  JanssonPtr live(LogicsApp_GetFileData(app));
  EXPECT_STREQ(JSON_getString(live.get(), "file/uuid", ""), u.c_str());
  // An object without any of the usual keys is enough, because the staged file is returned as it
  // is, without the checks of a commit.
  ASSERT_TRUE(WriteFileText(AppPath(u) + ".save", R"({"staged": 1})"));
  JanssonPtr staged(LogicsApp_GetFileData(app));
  EXPECT_EQ(JSON_getInt(staged.get(), "staged", 0), 1);
}

TEST_F(AppFixture, NestedApplicationRunsWithItsParentsIntervals) {
  const std::string u = Uuid(43);
  LogicsApp* parent = Load(u, Doc(u, {}, R"("name": "Plant", "pulseInterval": 2, "storageInterval": 7)"));
  ASSERT_NE(parent, nullptr);
  json_error_t error;
  // A page has its name and blocks at the top level, with no "file" object around them. Without a
  // parent such a document is refused with -3.
  JanssonPtr page(json_loads(
      ("{\"version\": 3, \"name\": \"Pump\", \"block\": [" + Block(1, k_Every, Uuid(4301)) + "]}").c_str(), 0, &error));
  JanssonPtr entry(json_loads(
      ("{\"uuid\": \"x\", \"block\": [{\"uuid\": \"" + Uuid(4301) + "\", \"data\": {\"Step\": 4}}]}").c_str(), 0,
      &error));
  LogicsApp* nested = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(engine.get(), nullptr, page.get(), entry.get(), parent, "Page", &nested), 0);
  // A nested application has no task because its parent runs it. The test takes the parent's part
  // and calls LogicsApp_Work with pulse 3 below.
  EXPECT_EQ(nested->task, nullptr);
  EXPECT_EQ(nested->pulseInterval, 2);
  EXPECT_EQ(nested->storageInterval, 7);
  EXPECT_STREQ(LogicsApp_GetFullName(nested), "Plant/Pump");
  LogicsApp_Work(nested, 3, 1.0);
  EXPECT_EQ(Probe(nested, 0)->out, 0 + 1);  // Step 4 is only in "data", not a persistent parameter
  LogicsApp_Dispose(nested);
  // The entry's "uuid" and "block" are both still there after the dispose. The settings belong to
  // the parent, so the nested application must neither change nor release them.
  EXPECT_EQ(json_object_size(entry.get()), 2u);  // borrowed settings are left alone
}

// A page built while its parent imports a template renews its blocks as the
// parent's own blocks are renewed, so two imports never share a nested block's
// storage file; the new uuid is written into the page document.
TEST_F(AppFixture, NestedApplicationOfATemplateImportRenewsItsBlocks) {
  const std::string u = Uuid(44);
  LogicsApp* parent = Load(u, Doc(u, {}));
  ASSERT_NE(parent, nullptr);
  // Set by hand because the parent's own load is over by now and its document was no template.
  parent->templateImport = 1;  // as while the parent builds its blocks
  json_error_t error;
  JanssonPtr page(json_loads(
      ("{\"version\": 3, \"name\": \"Pump\", \"block\": [" + Block(1, k_Every, Uuid(4401)) + "]}").c_str(), 0, &error));
  LogicsApp* nested = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(engine.get(), nullptr, page.get(), nullptr, parent, "Page", &nested), 0);
  // An assertion and not an expectation, because the checks below use the first block.
  ASSERT_EQ(nested->blocks.count, 1);
  EXPECT_STRNE(BlockAt(nested, 0)->uuidText, Uuid(4401).c_str());
  // The uuid has to be in the page document itself, since the parent saves that document;
  // otherwise the next load would build the block with the template's uuid again.
  EXPECT_STREQ(JSON_getString(json_array_get(json_object_get(page.get(), "block"), 0), "uuid", ""),
               BlockAt(nested, 0)->uuidText);
  EXPECT_EQ(nested->templateImport, 0);
  EXPECT_EQ(parent->templateImport, 1) << "the parent's flag is its own to clear";
  LogicsApp_Dispose(nested);
  // Puts back the flag the test set, so the engine takes the parent down as an ordinary
  // application.
  parent->templateImport = 0;
}

}  // namespace
