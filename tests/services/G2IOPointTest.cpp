// IO points: the point file and the merge of the block's configuration, the
// restored value and override, when the file is written, the time-series
// logging at the slot boundaries under a wall clock that may be wrong, the
// table of 1024 points, and files that cannot be read.
#include <sys/stat.h>

#include <filesystem>

#include "G2IOTestSupport.h"

namespace {

constexpr const char* kA = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kB = "b2b2b2b2-0000-4000-8000-000000000002";

using G2IOPoint = G2IOFixture;

std::string FileOf(const char* uuid) { return std::string("G2IO/UUID(") + uuid + ").json"; }

void WriteFile(const char* uuid, const std::string& text) { ASSERT_TRUE(WriteFileText(FileOf(uuid), text)); }

TEST_F(G2IOPoint, ANewPointWritesTheCreatedDocumentWithItsConfigurationAtOnce) {
  G2IO* p = Make(kA, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4,
                 R"J({"path":"Plant/Temp","description":"Supply","unit":"C","value":"DOUBLE(7.0)"})J");
  ASSERT_NE(p, nullptr);
  // The unit is merged last, so its code is the one logged.
  EXPECT_NE(log.find("doSave: 3\r\n"), std::string::npos) << log;
  JanssonPtr doc = PointFile(p);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(Dump(doc.get()), R"({"path":"Plant/Temp","description":"Supply","unit":"C","value":"","log_enabled":false,)"
                             R"("log_interval":0,"timer_value":"","timer_time":0})");
  // One-space indentation, as every point file.
  EXPECT_NE(ReadFileText(FileOf(kA)).find("\n \"path\": \"Plant/Temp\""), std::string::npos);
  // The configuration's value is not used: the point starts at its empty value.
  EXPECT_EQ(TextOf(p->value), "DOUBLE(0.0000)");
  EXPECT_EQ(p->writable, 0);
  EXPECT_EQ(p->registered, 1);
}

// What a stored document does to a new point of each type.
struct StoredRow {
  const char* name;
  uint8_t type;
  const char* stored;     // the file's "value"
  const char* expected;   // the point's value after the merge
  const char* fileAfter;  // the file's "value" before the first save
};

TEST_F(G2IOPoint, TheStoredValueOfThePointsOwnTypeIsRestoredAndAnotherTypeIsNot) {
  const StoredRow rows[] = {
      {"double", ComValue_Type_DOUBLE, "DOUBLE(21.5000)", "DOUBLE(21.5000)", "DOUBLE(21.5000)"},
      {"bool", ComValue_Type_BOOL, "BOOL(True)", "BOOL(True)", "BOOL(True)"},
      {"string", ComValue_Type_STRING, "STRING(on)", "STRING(on)", "STRING(on)"},
      {"text for a number", ComValue_Type_DOUBLE, "STRING(on)", "DOUBLE(0.0000)", "STRING(on)"},
      {"garbage", ComValue_Type_BOOL, "BOOL(maybe)", "BOOL(False)", "BOOL(maybe)"},
  };
  int n = 0;
  for (const StoredRow& row : rows) {
    SCOPED_TRACE(row.name);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "c3c3c3c3-0000-4000-8000-%012d", n++);
    WriteFile(uuid, std::string(R"({"path":"P","description":"","unit":"","value":")") + row.stored +
                        R"(","log_enabled":false,"log_interval":0,"timer_value":"","timer_time":0})");
    G2IO* p = Make(uuid, G2IO_Direction_Input, row.type, 4, R"({"path":"P"})");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TextOf(p->value), row.expected);
    // Nothing needed saving: the stored text stays until the next save.
    JanssonPtr doc = PointFile(p);
    EXPECT_STREQ(jansson_readString(doc.get(), "value"), row.fileAfter);
  }
}

// The save code the merge logs for each kind of stored document.
struct MergeRow {
  const char* name;
  const char* file;  // the stored document
  const char* config;
  int code;  // logged with "doSave: %i", 0 none
};

TEST_F(G2IOPoint, TheMergeLogsTheLastReasonToSave) {
  const MergeRow rows[] = {
      {"nothing to do", R"J({"path":"P","value":"DOUBLE(1.0)","timer_value":""})J", R"J({"path":"P"})J", 0},
      {"new path", R"J({"path":"P","value":"DOUBLE(1.0)","timer_value":""})J", R"J({"path":"Q"})J", 1},
      {"new description", R"J({"path":"P","value":"DOUBLE(1.0)","timer_value":""})J", R"J({"description":"d"})J", 2},
      {"no value", R"({"path":"P","timer_value":""})", "{}", 4},
      {"a value that is no text", R"({"path":"P","value":5,"timer_value":""})", "{}", 4},
      {"timer of another type", R"J({"value":"DOUBLE(1.0)","timer_value":"BOOL(True)","timer_time":1})J", "{}", 5},
      {"no timer", R"J({"path":"P","value":"DOUBLE(1.0)"})J", "{}", 7},
      {"timer that is no text", R"J({"path":"P","value":"DOUBLE(1.0)","timer_value":3})J", "{}", 7},
  };
  int n = 0;
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(row.name);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "d4d4d4d4-0000-4000-8000-%012d", n++);
    WriteFile(uuid, row.file);
    log.clear();
    ASSERT_NE(Make(uuid, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, row.config), nullptr);
    const std::string line = "doSave: " + std::to_string(row.code) + "\r\n";
    if (row.code == 0) {
      EXPECT_EQ(log.find("doSave:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
  }
}

TEST_F(G2IOPoint, AnOverrideThatEndedWhileTheControllerWasOffEndsAtStartUp) {
  WriteFile(kA, R"J({"path":"P","value":"DOUBLE(30.0)","timer_value":"DOUBLE(20.0)","timer_time":)J" +
                    std::to_string(k_Wall - 1) + "}");
  G2IO* p = Make(kA, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  ASSERT_NE(p, nullptr);
  // In effect before the first pass of the task.
  EXPECT_EQ(TextOf(p->value), "DOUBLE(20.0000)");
  EXPECT_NE(log.find("doSave: 6\r\n"), std::string::npos);
  JanssonPtr doc = PointFile(p);
  EXPECT_STREQ(jansson_readString(doc.get(), "timer_value"), "");
  EXPECT_EQ(json_integer_value(json_object_get(doc.get(), "timer_time")), 0);
}

TEST_F(G2IOPoint, AnOverrideStillRunningKeepsItsFullEpochMillisecondEnd) {
  const uint64_t end = 1735000000000ULL;  // after k_Wall
  WriteFile(kA, R"J({"path":"P","value":"DOUBLE(30.0)","timer_value":"DOUBLE(20.0)","timer_time":)J" +
                    std::to_string(end) + "}");
  G2IO* p = Make(kA, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->timerEnd, end);
  EXPECT_EQ(TextOf(p->timerValue), "DOUBLE(20.0000)");
  EXPECT_EQ(TextOf(p->value), "DOUBLE(30.0000)");
  // The override's end passes on the wall clock: the value comes back on that pass.
  Run(100);
  clock.SetRealtime(end);
  Run(20);
  EXPECT_EQ(TextOf(p->value), "DOUBLE(20.0000)");
  JanssonPtr doc = PointFile(p);
  EXPECT_STREQ(jansson_readString(doc.get(), "timer_value"), "");
  EXPECT_STREQ(jansson_readString(doc.get(), "value"), "DOUBLE(20.0000)");
}

TEST_F(G2IOPoint, AFileThatDoesNotParseIsKeptNumberedAndReplaced) {
  WriteFile(kA, "{\"path\": broken");
  G2IO* p = Make(kA, G2IO_Direction_Input, ComValue_Type_BOOL, 4, R"({"path":"P"})");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ReadFileText(FileOf(kA) + ".bad"), "{\"path\": broken");
  JanssonPtr doc = PointFile(p);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(jansson_readString(doc.get(), "path"), "P");
  Dispose(p);

  // A second bad file (a JSON array this time) never replaces the first copy.
  WriteFile(kA, "[1,2]");
  p = Make(kA, G2IO_Direction_Input, ComValue_Type_BOOL, 4, R"({"path":"P"})");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ReadFileText(FileOf(kA) + ".bad"), "{\"path\": broken");
  EXPECT_EQ(ReadFileText(FileOf(kA) + ".bad.1"), "[1,2]");
  EXPECT_NE(PointFile(p), nullptr);
}

TEST_F(G2IOPoint, AFileThatCannotBeWrittenIsTriedAgainOnTheNextPass) {
  G2IO* p = Make(kA, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"({"path":"P"})");
  ASSERT_NE(p, nullptr);
  Run(100);
  // A folder in the file's place: the rename over it fails, the old content is safe.
  std::filesystem::remove(FileOf(kA));
  std::filesystem::create_directory(FileOf(kA));
  G2IO_SetWritable(p, 0);  // settings changed: saved once 1 s has passed
  Run(1500);
  EXPECT_NE(log.find("Failed to save G2IO data! Jansson dump Errorcode: "), std::string::npos);
  EXPECT_NE(log.find("G2IO_Save(P): -2\r\n"), std::string::npos);
  EXPECT_NE(p->pendingEvents & G2IO_Event_SettingsChanged, 0);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator("G2IO")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0);
  std::filesystem::remove(FileOf(kA));
  Run(20);
  EXPECT_NE(PointFile(p), nullptr);
  EXPECT_EQ(p->pendingEvents, 0);
}

// When a pass writes the file: one row per reason.
struct SaveRow {
  const char* name;
  std::function<void(G2IO*)> change;
  uint64_t before;  // still not saved this long after the change
  uint64_t after;   // saved by then
};

TEST_F(G2IOPoint, TheFileIsWrittenAsOftenAsEachKindOfChangeAllows) {
  const SaveRow rows[] = {
      {"a value from the block",
       [](G2IO* p) {
         const ComValue v = Double(3.5);
         G2IO_SetValue(p, &v);
       },
       590 * k_Second, 610 * k_Second},
      {"a settings change", [](G2IO* p) { G2IO_SetWritable(p, 0); }, 500, 1500},
      {"nothing at all (the weekly save)", [](G2IO*) {}, 6 * 24 * 3600 * k_Second, 7 * 24 * 3600 * k_Second + 5000},
  };
  int n = 0;
  for (const SaveRow& row : rows) {
    SCOPED_TRACE(row.name);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "e5e5e5e5-0000-4000-8000-%012d", n++);
    G2IO* p = Make(uuid, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"({"path":"P"})");
    ASSERT_NE(p, nullptr);
    Run(20);
    struct stat before {};
    ASSERT_EQ(stat(G2IO_FilePath(p).c_str(), &before), 0);
    // The file is marked so that a new write shows.
    JanssonPtr doc = PointFile(p);
    json_object_set_new(doc.get(), "mark", json_true());
    ASSERT_EQ(json_dump_file(doc.get(), G2IO_FilePath(p).c_str(), 0), 0);
    row.change(p);
    Run(row.before, row.before > 100000 ? 5000 : 10);
    EXPECT_NE(json_object_get(PointFile(p).get(), "mark"), nullptr) << "saved too early";
    Run(row.after - row.before, row.after > 100000 ? 5000 : 10);
    EXPECT_EQ(json_object_get(PointFile(p).get(), "mark"), nullptr) << "not saved";
    Dispose(p);
  }
}

TEST_F(G2IOPoint, TheBlockSetsOnlyAChangedValueOfThePointsType) {
  G2IO* p = Make(kA, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4, R"({"path":"P"})");
  ASSERT_NE(p, nullptr);
  Run(20);
  p->pendingEvents = 0;
  const ComValue v = Double(4.0);
  EXPECT_EQ(G2IO_SetValue(p, &v), 1);
  EXPECT_EQ(p->pendingEvents, G2IO_Event_ValueChanged);
  EXPECT_EQ(G2IO_SetValue(p, &v), 0);
  const ComValue wrong = Bool(true);
  EXPECT_EQ(G2IO_SetValue(p, &wrong), -1);
  EXPECT_EQ(TextOf(p->value), "DOUBLE(4.0000)");
  // The created document's "" is not the value's text: a value change is saved after 10 minutes.
  EXPECT_EQ(G2IO_HasChanged(p), 1);
  Run(11 * 60 * k_Second, 5000);
  EXPECT_STREQ(jansson_readString(PointFile(p).get(), "value"), "DOUBLE(4.0000)");
  EXPECT_EQ(G2IO_HasChanged(p), 0);
}

// --- logging --------------------------------------------------------------------------

struct Logging : G2IOFixture {
  std::string CdbPath(const char* uuid) { return std::string("cdb/") + uuid + ".cdb"; }
  std::string RefDump(const char* uuid) { return Reference("dump " + CdbPath(uuid)); }
  G2IO* Logged(const char* uuid, uint32_t interval, uint8_t type = ComValue_Type_DOUBLE) {
    WriteFile(uuid, R"({"path":"P","value":"","log_enabled":true,"log_interval":)" + std::to_string(interval) +
                        R"(,"timer_value":"","timer_time":0})");
    return Make(uuid, G2IO_Direction_Output, type, 4, R"({"path":"P"})");
  }
};

TEST_F(Logging, ValuesAreLoggedAtTheSlotBoundariesOfTheInterval) {
  G2IO* p = Logged(kA, 60000);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->log, nullptr);
  EXPECT_EQ(p->log->header.start, k_Wall - k_Wall % 60000);
  // The next log time is the next minute boundary, 59.5 s from now.
  EXPECT_EQ(p->nextLog, Now() + 59500);
  for (int minute = 0; minute < 3; ++minute) {
    const ComValue v = Double(10.0 + minute);
    G2IO_SetValue(p, &v);
    Run(60 * k_Second, 500);
  }
  const std::string dump = RefDump(kA);
  const uint64_t m1 = k_Wall - 500 + 60000;
  EXPECT_NE(dump.find("crc ok"), std::string::npos) << dump;
  EXPECT_NE(dump.find("slot 1 " + std::to_string(m1) + " 10.0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("slot 2 " + std::to_string(m1 + 60000) + " 11.0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("slot 3 " + std::to_string(m1 + 120000) + " 12.0\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("slot 0 "), std::string::npos) << dump;
}

// A timed write soon after a save leaves its settings change waiting up to a
// second to be saved; a slot boundary in that second is logged all the same.
TEST_F(Logging, ASettingsChangeWaitingToBeSavedSkipsNoSlot) {
  G2IO* p = Logged(kA, 1000);
  ASSERT_NE(p, nullptr);
  const ComValue first = Double(20.0), second = Double(21.5), timed = Double(30.0);
  G2IO_SetValue(p, &first);
  Run(3 * k_Second);
  CaptureStdout q;
  ASSERT_EQ(G2IO_Write(p, &second, false, 0, "w", clock.realtime()), 0);
  Run(100);  // saved: the next settings change waits a second
  ASSERT_EQ(G2IO_Write(p, &timed, true, 5000, "w", clock.realtime()), 0);
  q.Take();
  Run(3 * k_Second);
  const std::string dump = RefDump(kA);
  const uint64_t s0 = k_Wall - k_Wall % 1000;
  for (uint64_t slot = 1; slot <= 6; ++slot) {
    EXPECT_NE(dump.find("slot " + std::to_string(slot) + " " + std::to_string(s0 + slot * 1000) + " " +
                        (slot <= 3 ? "20.0" : "30.0") + "\n"),
              std::string::npos)
        << slot << "\n"
        << dump;
  }
}

TEST_F(Logging, ChangingTheIntervalStartsANewFileAlignedToTheNewInterval) {
  G2IO* p = Logged(kA, 60000);
  ASSERT_NE(p, nullptr);
  Run(125 * k_Second, 500);
  ASSERT_NE(RefDump(kA).find("slot 1 "), std::string::npos);
  G2IO_SetLogging(p, true, 3600000);
  Run(20);
  EXPECT_NE(log.find("ChronoDB interval change detected!\r\nCleaning file...\r\n"), std::string::npos);
  EXPECT_NE(log.find("ChronoDB Removed file cdb/" + std::string(kA) + ".cdb"), std::string::npos);
  ASSERT_NE(p->log, nullptr);
  EXPECT_EQ(p->log->header.interval, 3600000u);
  const uint64_t wall = clock.realtime();
  EXPECT_EQ(p->log->header.start, wall - wall % 3600000);
  const std::string dump = RefDump(kA);
  EXPECT_NE(dump.find("interval 3600000\n"), std::string::npos);
  EXPECT_EQ(dump.find("slot "), std::string::npos) << dump;
  // Switching logging off closes the file and keeps it.
  G2IO_SetLogging(p, false, 3600000);
  Run(20);
  EXPECT_EQ(p->log, nullptr);
  EXPECT_TRUE(std::filesystem::exists(CdbPath(kA)));
}

TEST_F(Logging, AnIntervalBelowOneSecondFromTheFileLeavesLoggingOff) {
  G2IO* p = Logged(kA, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->log, nullptr);
  EXPECT_FALSE(std::filesystem::exists(CdbPath(kA)));
  EXPECT_NE(log.find("log_interval 10 ms is below 1000 ms"), std::string::npos);
}

TEST_F(Logging, AClockThatWasNeverSetStartsNoFileUntilItIs) {
  clock.SetRealtime(946684800000ULL);  // 2000-01-01: a board clock after a power loss
  G2IO* p = Logged(kA, 60000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->log, nullptr);
  Run(120 * k_Second, 1000);
  EXPECT_FALSE(std::filesystem::exists(CdbPath(kA)));
  clock.SetRealtime(k_Wall);
  Run(61 * k_Second, 1000);
  ASSERT_NE(p->log, nullptr);
  EXPECT_EQ(p->log->header.start, k_Wall - k_Wall % 60000);
  EXPECT_NE(RefDump(kA).find("slot 1 "), std::string::npos);
}

TEST_F(Logging, AClockThatFallsBelowTheFloorLogsNothing) {
  // A file started in 2019 (hourly), then the board clock comes back in 2019 after it.
  {
    ChronoDB old{};
    CaptureStdout q;
    ASSERT_EQ(ChronoDB_Initialize(&old, G2IO_LogFolder, kA), ChronoDB_Open_New);
    ASSERT_EQ(ChronoDB_Create(&old, 1546300800000ULL, 3600000, ComValue_Type_DOUBLE), 0);  // 2019-01-01
    ChronoDB_Dispose(&old);
    q.Take();
  }
  G2IO* p = Logged(kA, 3600000);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->log, nullptr);
  clock.SetRealtime(1560000000000ULL);  // 2019-06-08 13:20
  Run(2 * 3600 * k_Second, 10000);
  EXPECT_EQ(std::filesystem::file_size(CdbPath(kA)), ChronoDB_HeaderSize);
  clock.SetRealtime(k_Wall);
  Run(3600 * k_Second, 10000);
  EXPECT_GT(std::filesystem::file_size(CdbPath(kA)), ChronoDB_HeaderSize);
}

// A wall clock briefly wrong (behind the file's start or far beyond its end)
// pauses logging; the file is started anew only once the clock stays there.
struct ClockRow {
  const char* name;
  int64_t jump;   // ms added to the wall clock
  uint64_t back;  // after this long the clock is right again (0: never)
  bool startedAnew;
};

TEST_F(Logging, AWrongWallClockPausesLoggingAndOnlyAClockThatStaysStartsTheFileAnew) {
  const ClockRow rows[] = {
      {"behind for a minute", -30LL * 24 * 3600 * 1000, 60 * k_Second, false},
      {"far ahead for a minute", 20LL * 365 * 24 * 3600 * 1000, 60 * k_Second, false},
      {"behind for good", -30LL * 24 * 3600 * 1000, 0, true},
      {"far ahead for good", 20LL * 365 * 24 * 3600 * 1000, 0, true},
  };
  int n = 0;
  for (const ClockRow& row : rows) {
    SCOPED_TRACE(row.name);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "f6f6f6f6-0000-4000-8000-%012d", n++);
    clock.SetRealtime(k_Wall);
    G2IO* p = Logged(uuid, 1000);
    ASSERT_NE(p, nullptr);
    Run(5 * k_Second, 500);
    const uint64_t start = p->log->header.start;
    const uint64_t right = clock.realtime();
    clock.SetRealtime(static_cast<uint64_t>(static_cast<int64_t>(right) + row.jump));
    log.clear();
    Run(row.back != 0 ? row.back : 11 * 60 * k_Second, 1000);
    EXPECT_NE(log.find("logging pauses"), std::string::npos);
    if (row.back != 0) {
      clock.SetRealtime(right + row.back);
      Run(5 * k_Second, 500);
    }
    ASSERT_NE(p->log, nullptr);
    if (row.startedAnew) {
      EXPECT_NE(p->log->header.start, start);
      EXPECT_NE(log.find("started anew"), std::string::npos) << log;
    } else {
      EXPECT_EQ(p->log->header.start, start);
      EXPECT_EQ(log.find("started anew"), std::string::npos) << log;
      // The file did not grow towards the wrong time.
      EXPECT_LT(std::filesystem::file_size(CdbPath(uuid)), 4096u);
    }
    Dispose(p);
  }
}

// --- the table -------------------------------------------------------------------------

TEST_F(G2IOPoint, TheTableHolds1024PointsAndRefusesThe1025th) {
  char uuid[37];
  for (int i = 0; i < G2IODevice_TableSize; ++i) {
    snprintf(uuid, sizeof uuid, "a0a0a0a0-0000-4000-8000-%012d", i);
    ASSERT_NE(Make(uuid, G2IO_Direction_Output, ComValue_Type_BOOL, 3), nullptr) << i;
  }
  log.clear();
  int result = 0;
  EXPECT_EQ(Make("a0a0a0a0-0000-4000-8000-999999999999", G2IO_Direction_Output, ComValue_Type_BOOL, 3, "{}", &result),
            nullptr);
  EXPECT_EQ(result, G2IO_Result_TableFull);
  EXPECT_NE(log.find("G2IODevice_Add: -1\r\n"), std::string::npos);
  // A freed slot is taken again.
  Dispose(&points[5]->io);
  EXPECT_NE(Make("a0a0a0a0-0000-4000-8000-999999999999", G2IO_Direction_Output, ComValue_Type_BOOL, 3), nullptr);
  EXPECT_EQ(service.reportOrder.count, G2IODevice_TableSize);
}

TEST_F(G2IOPoint, APointNeedsAUuidIdAPointTypeAndTheService) {
  G2IO io{};
  JanssonPtr conf = Json("{}");
  ComValue text{};
  ComValue_SetString(&text, "../../etc/passwd", 0);
  CaptureStdout q;
  EXPECT_EQ(G2IO_Initialize(&io, &text, 1, ComValue_Type_BOOL, 4, conf.get()), G2IO_Result_Argument);
  const ComValue id = UuidValue(kA);
  EXPECT_EQ(G2IO_Initialize(&io, &id, 1, ComValue_Type_UI8, 4, conf.get()), G2IO_Result_Argument);
  g_G2IODevice = nullptr;
  EXPECT_EQ(G2IO_Initialize(&io, &id, 1, ComValue_Type_BOOL, 4, conf.get()), G2IO_Result_NoService);
  g_G2IODevice = &service;
  G2IO_Dispose(&io);  // harmless on a point that was refused
  q.Take();
  EXPECT_FALSE(std::filesystem::exists(FileOf(kA)));
  EXPECT_FALSE(std::filesystem::exists("etc"));
}

TEST_F(G2IOPoint, DisposingAPointFreesItsSlotAndRaisesPointRemoved) {
  G2IO* a = Make(kA, G2IO_Direction_Output, ComValue_Type_BOOL, 4);
  G2IO* b = Make(kB, G2IO_Direction_Output, ComValue_Type_BOOL, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Newest first in the report order.
  EXPECT_EQ(static_cast<G2IODevice_Item*>(service.reportOrder.head->data)->point, b);
  service.flags = 0;
  Dispose(a);
  EXPECT_EQ(service.flags, G2IODevice_Flag_PointRemoved);
  EXPECT_EQ(service.reportOrder.count, 1);
  const ComValue id = UuidValue(kA);
  EXPECT_EQ(G2IODevice_Find(&service, &id), nullptr);
}

}  // namespace
