// The time-series file: opening and its result codes, formatting through a
// new file, slot arithmetic and its limits, writing and reading values with
// and without search, the walk of an export, and starting a file anew when the
// clock is behind its start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ChronoDBTestSupport.h"
#include "core/foundation/File.h"

namespace {

using ChronoDBOpenTest = ChronoDBTest;
using ChronoDBCreateTest = ChronoDBTest;
using ChronoDBValueTest = ChronoDBTest;
using ChronoDBSearchTest = ChronoDBTest;
using ChronoDBLimitTest = ChronoDBTest;
// The other suites are plain aliases of the shared fixture; this one derives from it because its
// tests need one more helper.
struct ChronoDBClockTest : ChronoDBTest {
  // Takes no time from the caller: the value goes to the slot of the current clock, and at
  // receives that slot's start. Unlike Set with time 0, this call may format the file again when
  // the clock does not fit it.
  int Log(const ComValue& v, uint64_t* at) { return ChronoDB_LogValue(&db, at, &v); }
};

// Gives bare names without the folder, in whatever order the system lists them, so callers compare
// a count or a list of one entry.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// --- opening ------------------------------------------------------------------------

TEST_F(ChronoDBOpenTest, NewFileIsNamedByTheParsedUuidAndMustBeFormatted) {
  // The capture starts before the open because the line about the created file is printed during
  // it.
  CaptureStdout out;
  // Upper case in, the canonical lower-case text names the file.
  ASSERT_EQ(ChronoDB_Initialize(&db, dir.path().c_str(), "0B5E1F0C-7A2D-4C3E-9F10-2B3C4D5E6F70"), ChronoDB_Open_New);
  EXPECT_NE(out.Take().find("ChronoDB Created file " + Path()), std::string::npos);
  EXPECT_STREQ(db.path.text, Path().c_str());
  EXPECT_STREQ(db.uuid.text, k_Uuid);
  EXPECT_EQ(File_Exist(Path().c_str()), 1);
  // Unformatted: values are refused rather than written against a zero header.
  ComValue v;
  EXPECT_EQ(Set(k_TenAM, Double(1)), ChronoDB_Set_BadFileType);
  EXPECT_EQ(Get(k_TenAM, &v, true), ChronoDB_Get_BadFileType);
}

TEST_F(ChronoDBOpenTest, EmptyFolderMeansTheWorkingFolderAndNoUuidARandomOne) {
  TempDir work(true);
  ASSERT_EQ(ChronoDB_Initialize(&db, "", nullptr), ChronoDB_Open_New);
  EXPECT_EQ(uuid_Validate(db.uuid.text), 1);
  // With an empty folder the path is the bare file name, without a leading slash that would point
  // at the root.
  EXPECT_EQ(std::string(db.path.text), std::string(db.uuid.text) + ".cdb");
  EXPECT_EQ(File_Exist(db.path.text), 1);
}

TEST_F(ChronoDBOpenTest, FolderIsMadeWhenMissing) {
  // The subfolder does not exist yet; a successful open therefore shows that it was made along the
  // way.
  const std::string folder = dir / "cdb";
  ASSERT_EQ(ChronoDB_Initialize(&db, folder.c_str(), k_Uuid), ChronoDB_Open_New);
  EXPECT_EQ(File_Exist((folder + "/" + k_Uuid + ".cdb").c_str()), 1);
}

TEST_F(ChronoDBOpenTest, FailuresLeaveNothingOpen) {
  // A plain file named like a folder makes plain/sub impossible to create, which gives the first
  // row its folder failure.
  ASSERT_TRUE(WriteFileText(dir / "plain", "x"));
  std::filesystem::create_directory(Path());  // the file's name taken by a folder
  struct Row {
    const char* name;
    std::string folder;
    const char* uuid;
    int expected;
  } rows[] = {
      {"folder under a plain file", dir / "plain/sub", k_Uuid, ChronoDB_Open_Folder},
      {"uuid text that is no uuid", dir.path(), "../../etc/passwd", ChronoDB_Open_BadUuid},
      {"uuid one digit short", dir.path(), "0b5e1f0c-7a2d-4c3e-9f10-2b3c4d5e6f7", ChronoDB_Open_BadUuid},
      {"store cannot be opened", dir.path(), k_Uuid, ChronoDB_Open_Store},
  };
  for (const Row& row : rows) {
    // A fresh zeroed handle per row keeps the null checks below from passing or failing on what an
    // earlier row left behind.
    ChronoDB h{};
    EXPECT_EQ(ChronoDB_Initialize(&h, row.folder.c_str(), row.uuid), row.expected) << row.name;
    EXPECT_EQ(h.store.file, nullptr) << row.name;
    EXPECT_EQ(h.path.data, nullptr) << row.name;
    // Disposing after a failed open must work as well, since a caller may clean up without looking
    // at the result.
    ChronoDB_Dispose(&h);
  }
  // The two entries are the plain file and the folder that occupies the database's name. A refused
  // uuid must not leave a file, not even the one whose text climbs out of the folder.
  EXPECT_EQ(FolderEntries(dir.path()).size(), 2u);  // nothing was created beside them
}

TEST_F(ChronoDBOpenTest, ExistingFileHasItsEndComputedFromItsSize) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  // Slot 20 lies in block 20 / 8 = 2, so blocks 0 to 2 exist and cover 24 slots. Formatting stored
  // an end equal to the start, and this write leaves that stored end alone.
  ASSERT_EQ(Set(k_TenAM + 20 * k_Minute, Double(3)), 0);  // block 2: three blocks
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);              // the stored end is still the start
  EXPECT_EQ(db.header.start, k_TenAM);
  // Derived from the size: (52 + 3 * 66 - 52) / 66 = 3 whole blocks, times 8 slots of one minute,
  // gives 24 minutes after the start.
  EXPECT_EQ(db.header.end, k_TenAM + 24 * k_Minute);
  EXPECT_EQ(db.header.interval, k_Minute);
  EXPECT_EQ(db.header.valueType, ComValue_Type_DOUBLE);
  EXPECT_EQ(ChronoDB_End(&db), k_TenAM + 24 * k_Minute);
  ComValue v;
  ASSERT_EQ(Get(k_TenAM + 20 * k_Minute, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Double(3)));
}

TEST_F(ChronoDBOpenTest, InitializePtrHandsOutAHandleOrNone) {
  ChronoDB* h = nullptr;
  ASSERT_EQ(ChronoDB_InitializePtr(&h, dir.path().c_str(), k_Uuid), ChronoDB_Open_New);
  ASSERT_NE(h, nullptr);
  // Formatting as BOOL leaves a mark in the file that the last open of this test reads back. Start
  // 0 means the clock.
  EXPECT_EQ(ChronoDB_Create(h, 0, k_Minute, ComValue_Type_BOOL), ChronoDB_Create_OK);
  ChronoDB_DisposePtr(&h);
  EXPECT_EQ(h, nullptr);
  ChronoDB_DisposePtr(&h);  // harmless on a cleared reference

  CaptureStdout out;
  // A failure replaces the detailed code by one general result and leaves the reference null; the
  // log carries the code of the inner call, here -2 for the bad uuid.
  EXPECT_EQ(ChronoDB_InitializePtr(&h, dir.path().c_str(), "nope"), ChronoDB_InitPtr_Failed);
  EXPECT_EQ(h, nullptr);
  const std::string log = out.Take();
  EXPECT_NE(log.find("ChronoDB_Initialize: -2"), std::string::npos);
  EXPECT_NE(log.find("ChronoDB_InitializePtr: -2\r\n"), std::string::npos);
  ASSERT_EQ(ChronoDB_InitializePtr(&h, dir.path().c_str(), k_Uuid), ChronoDB_Open_Existing);
  EXPECT_EQ(h->header.valueType, ComValue_Type_BOOL);
  ChronoDB_DisposePtr(&h);
}

// The fixture's destructor disposes the handle once more after the test body, so repeated disposal
// is something these tests rely on throughout.
TEST_F(ChronoDBOpenTest, DisposeIsHarmlessTwice) {
  Format(k_TenAM, k_Minute, ComValue_Type_UI8);
  ChronoDB_Dispose(&db);
  ChronoDB_Dispose(&db);
  EXPECT_EQ(db.store.file, nullptr);
  EXPECT_EQ(db.path.data, nullptr);
}

// --- formatting -----------------------------------------------------------------

TEST_F(ChronoDBCreateTest, StartIsTheClockAlignedDownToTheInterval) {
  // Formatted at 10:00:00.500 with one minute: the file starts at 10:00:00.000,
  // and 10:07:59.999 is slot 7 of block 0 at 10:07:00.000.
  Format(0, k_Minute, ComValue_Type_DOUBLE);
  EXPECT_EQ(db.header.start, k_TenAM);
  EXPECT_EQ(db.header.end, k_TenAM);
  EXPECT_EQ(db.header.version, ChronoDB_Version);
  // A formatted file without values is the header alone; blocks are added by the first write that
  // needs them.
  EXPECT_EQ(Bytes().size(), ChronoDB_HeaderSize);
  uint64_t slot = 0;
  ASSERT_EQ(Set(k_TenAM + 7 * k_Minute + 59999, Double(7), &slot), 0);
  EXPECT_EQ(slot, k_TenAM + 7 * k_Minute);
  // A DOUBLE block is 8 slots of 8 bytes plus two map bytes, 66 in all. The written map follows
  // the values at offset 64, and slot 7 is its highest bit, 1 << 7 = 0x80.
  EXPECT_EQ(Bytes().size(), ChronoDB_HeaderSize + 66);
  EXPECT_EQ(Byte(ChronoDB_HeaderSize + 64), 0x80);  // written map: slot 7
}

TEST_F(ChronoDBCreateTest, AGivenStartIsAlignedToo) {
  // 90 minutes and 1 ms after 10:00 is 11:30:00.001, which aligns down to 11:00 for slots of one
  // hour.
  Format(k_TenAM + 90 * k_Minute + 1, k_Hour, ComValue_Type_FLOAT);
  EXPECT_EQ(db.header.start, k_TenAM + k_Hour);
}

TEST_F(ChronoDBCreateTest, FormattingAgainDropsEveryValueThroughANewFile) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM + 30 * k_Minute, Double(1)), 0);
  struct stat before {};
  // The inode number tells a replaced file from a rewritten one. The old file still exists while
  // its successor is being written, so the two cannot share a number.
  ASSERT_EQ(stat(Path().c_str(), &before), 0);
  ASSERT_EQ(ChronoDB_Create(&db, k_TenAM + k_Hour, 5 * k_Minute, ComValue_Type_DOUBLE), ChronoDB_Create_OK);
  struct stat after {};
  ASSERT_EQ(stat(Path().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed into place, not rewritten over the old blocks
  EXPECT_EQ(Bytes().size(), ChronoDB_HeaderSize);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{std::string(k_Uuid) + ".cdb"});  // no temporary left
  ComValue v;
  // The search goes back from the end, which equals the start in an empty file, and so runs out
  // before the start. That is why the result is not the plain no-value code.
  EXPECT_EQ(Get(k_TenAM + 90 * k_Minute, &v, true), ChronoDB_Get_BeforeStart);  // nothing left to find
  // The handle writes into the new file.
  ASSERT_EQ(Set(k_TenAM + k_Hour, Double(2)), 0);
  // Reading back through a new handle shows that the write reached the file now at the path and
  // not the replaced one, which an old descriptor could still have open.
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  EXPECT_EQ(db.header.interval, 5 * k_Minute);
  ASSERT_EQ(Get(k_TenAM + k_Hour, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Double(2)));
}

TEST_F(ChronoDBCreateTest, RefusalsLeaveTheFileAsItWas) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM, Double(1)), 0);
  // The whole file is compared after each refusal: the arguments have to be checked before the
  // file or the header in memory is touched.
  const std::string before = Bytes();
  struct Row {
    const char* name;
    uint64_t interval;
    uint8_t type;
  } rows[] = {
      {"interval 0", 0, ComValue_Type_DOUBLE},
      {"type NONE", k_Minute, ComValue_Type_NONE},
      {"type above 17", k_Minute, 18},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChronoDB_Create(&db, k_TenAM, row.interval, row.type), ChronoDB_Create_BadFormat) << row.name;
    EXPECT_EQ(Bytes(), before) << row.name;
    EXPECT_EQ(db.header.interval, k_Minute) << row.name;
  }
}

TEST_F(ChronoDBCreateTest, WithoutAnOpenFileNothingIsFormatted) {
  ASSERT_EQ(Open(), ChronoDB_Open_New);
  // Closes just the store and keeps the handle's path and uuid, so formatting fails at the store
  // and not for lack of a name.
  FileEEPROM_Dispose(&db.store);
  CaptureStdout out;
  EXPECT_EQ(ChronoDB_Create(&db, k_TenAM, k_Minute, ComValue_Type_DOUBLE), ChronoDB_Create_NotOpen);
  EXPECT_NE(out.Take().find("FileEEPROM_Format: -1"), std::string::npos);
  EXPECT_EQ(Bytes().size(), 0u);
}

TEST_F(ChronoDBCreateTest, WriteHeaderStoresTheEndOfTheBlocksAndTheTag) {
  Format(k_TenAM, k_Minute, ComValue_Type_UI16);
  ComValue v;
  ComValue_SetUI16(&v, 7);
  // Slot 17 is slot 1 of block 17 / 8 = 2. A UI16 block takes 8 * 2 + 2 = 18 bytes, hence the
  // three times 18 expected below.
  ASSERT_EQ(Set(k_TenAM + 17 * k_Minute, v), 0);  // block 2
  const uint8_t tag[ChronoDB_TagSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The tag is set directly in the header in memory; it reaches the file with the next header
  // write, which also brings the end up to date.
  memcpy(db.header.tag, tag, sizeof tag);
  ASSERT_EQ(ChronoDB_WriteHeader(&db), ChronoDB_Header_OK);
  EXPECT_EQ(db.header.end, k_TenAM + 24 * k_Minute);
  EXPECT_EQ(Bytes().size(), ChronoDB_HeaderSize + 3 * 18);  // the blocks stay
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);                // the check value holds
  EXPECT_EQ(memcmp(db.header.tag, tag, sizeof tag), 0);
  ASSERT_EQ(Get(k_TenAM + 17 * k_Minute, &v, false), 0);
  EXPECT_EQ(ComValue_Get<uint16_t>(&v), 7);
}

// Two refusals with different codes: a header that was not formatted is rejected before writing,
// while a formatted one on a closed store fails in the write itself.
TEST_F(ChronoDBCreateTest, WriteHeaderRefusesAnUnformattedOrClosedHandle) {
  ASSERT_EQ(Open(), ChronoDB_Open_New);
  EXPECT_EQ(ChronoDB_WriteHeader(&db), ChronoDB_Header_Unusable);
  EXPECT_EQ(Bytes().size(), 0u);
  ASSERT_EQ(ChronoDB_Create(&db, k_TenAM, k_Minute, ComValue_Type_UI8), ChronoDB_Create_OK);
  FileEEPROM_Dispose(&db.store);
  CaptureStdout quiet;
  EXPECT_EQ(ChronoDB_WriteHeader(&db), ChronoDB_Header_NotWritten);
}

// --- values ---------------------------------------------------------------------

TEST_F(ChronoDBValueTest, ADoubleInSlot9ExtendsTheFileByTwoBlocks) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  // Slot 9 is slot 1 of block 1. Block 1 starts at 52 + 66 = 118, so the value's bytes are at 118
  // + 8 = 126, and block 0 has to be filled in to keep the offsets regular.
  ASSERT_EQ(Set(k_TenAM + 9 * k_Minute, Double(21.5)), 0);
  const std::string file = Bytes();
  ASSERT_EQ(file.size(), 52u + 2 * 66);
  EXPECT_EQ(file.substr(52, 66), std::string(66, '\0'));  // block 0: zeros
  // 21.5 is 0x4035800000000000 as a double, stored with the highest byte first. The explicit
  // length is needed because the text contains zero bytes.
  const std::string expected("\x40\x35\x80\x00\x00\x00\x00\x00", 8);
  EXPECT_EQ(file.substr(118 + 8, 8), expected);  // block 1, slot 1
  EXPECT_EQ(file.substr(118, 8), std::string(8, '\0'));
  EXPECT_EQ(file.substr(118 + 16, 48), std::string(48, '\0'));
  // Bit 1 stands for slot 1. This bit, not the value's bytes, separates a stored zero from an
  // empty slot.
  EXPECT_EQ(Byte(118 + 64), 0x02);  // written map
  EXPECT_EQ(Byte(118 + 65), 0x00);  // second map
  ComValue v;
  for (uint64_t slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(Get(k_TenAM + slot * k_Minute, &v, true), ChronoDB_Get_NoValue) << slot;  // present but empty
  }
  uint64_t at = 0;
  // The last millisecond of the minute still belongs to slot 9, and the time handed back is the
  // slot's start, not the time asked for.
  ASSERT_EQ(Get(k_TenAM + 9 * k_Minute + 59999, &v, false, &at), 0);
  EXPECT_EQ(at, k_TenAM + 9 * k_Minute);
  EXPECT_TRUE(SameValue(v, Double(21.5)));
}

TEST_F(ChronoDBValueTest, TheSameValueTwiceIsNotRewritten) {
  struct Row {
    const char* name;
    uint8_t type;
    ComValue first, again;
  };
  // 20 bytes are more than the 17 a BUFFER slot keeps, so two buffers can differ and still store
  // the same bytes.
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  ComValue shortBuffer, longBuffer, longBufferAgain;
  ComValue_SetBuffer(&shortBuffer, bytes, 5);
  ComValue_SetBuffer(&longBuffer, bytes, 20);
  bytes[19] = 99;  // beyond the 17 bytes a slot keeps
  ComValue_SetBuffer(&longBufferAgain, bytes, 20);
  // The repeated value is compared in the form the slot holds: Float(1.5f) becomes the double 1.5
  // and matches exactly. Bool(false) must count as written the first time although its bit is
  // zero, and as unchanged the second time.
  const Row rows[] = {
      {"DOUBLE", ComValue_Type_DOUBLE, Double(21.5), Double(21.5)},
      {"FLOAT into DOUBLE", ComValue_Type_DOUBLE, Double(1.5), Float(1.5f)},
      {"BOOL", ComValue_Type_BOOL, Bool(false), Bool(false)},
      {"STRING", ComValue_Type_STRING, Text("on"), Text("on")},
      {"BUFFER shorter than its slot", ComValue_Type_BUFFER, shortBuffer, shortBuffer},
      {"BUFFER differing past its slot", ComValue_Type_BUFFER, longBuffer, longBufferAgain},
  };
  for (const Row& row : rows) {
    Format(k_TenAM, k_Minute, row.type);
    ASSERT_EQ(Set(k_TenAM + 3 * k_Minute, row.first), 0) << row.name;
    const std::string before = Bytes();
    uint64_t at = 0;
    // Five milliseconds later is the same slot. Unchanged is a result of its own, yet the time is
    // still set to the slot's start as after a write.
    EXPECT_EQ(Set(k_TenAM + 3 * k_Minute + 5, row.again, &at), ChronoDB_Set_Unchanged) << row.name;
    EXPECT_EQ(at, k_TenAM + 3 * k_Minute) << row.name;
    EXPECT_EQ(Bytes(), before) << row.name;
    ChronoDB_Dispose(&db);
    // Format expects a new file, so the old one has to be gone before the next row.
    remove(Path().c_str());
  }
}

TEST_F(ChronoDBValueTest, ADifferentValueOverwritesTheSlot) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM, Double(21.5)), 0);
  // 21.6 differs from 21.5 in its stored bytes, so this returns the written code instead of
  // unchanged.
  ASSERT_EQ(Set(k_TenAM, Double(21.6)), 0);
  ComValue v;
  ASSERT_EQ(Get(k_TenAM, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Double(21.6)));
}

TEST_F(ChronoDBValueTest, FloatAndDoubleFilesTakeEachOther) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM, Float(1.5f)), 0);
  ComValue v;
  ASSERT_EQ(Get(k_TenAM, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Double(1.5)));  // stored as a double
  ChronoDB_Dispose(&db);
  remove(Path().c_str());

  Format(k_TenAM, k_Minute, ComValue_Type_FLOAT);
  // 0.25 has an exact float form, which lets the value read back be compared byte for byte.
  // Reading returns the file's type, not the type that was passed in.
  ASSERT_EQ(Set(k_TenAM, Double(0.25)), 0);
  ASSERT_EQ(Set(k_TenAM + k_Minute, Double(1e300)), 0);  // beyond float: the infinity it rounds to
  ASSERT_EQ(Get(k_TenAM, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Float(0.25f)));
  ASSERT_EQ(Get(k_TenAM + k_Minute, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Float(INFINITY)));
}

TEST_F(ChronoDBValueTest, AForeignTypeIsRefusedAndLogged) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM, Double(1)), 0);
  const std::string before = Bytes();
  struct Row {
    ComValue value;
    const char* line;
  } rows[] = {
      {Text("21.5"), "STRING != DOUBLE\r\n"},
      {Bool(true), "BOOL != DOUBLE\r\n"},
      {[] {
         ComValue v;
         ComValue_Clear(&v);
         // 40 is no known type number; the log must still print a name for it, and that name is
         // NONE.
         v.type = 40;
         return v;
       }(),
       "NONE != DOUBLE\r\n"},
  };
  for (const Row& row : rows) {
    CaptureStdout out;
    // The refused slot is in the block that already exists, so a partial write would show up in
    // the comparison of the bytes, not just in the size.
    EXPECT_EQ(Set(k_TenAM + k_Minute, row.value), ChronoDB_Set_WrongType) << row.line;
    EXPECT_NE(out.Take().find(row.line), std::string::npos) << row.line;
    EXPECT_EQ(Bytes(), before) << row.line;
  }
}

TEST_F(ChronoDBValueTest, EightBoolsShareOneByte) {
  Format(k_TenAM, k_Minute, ComValue_Type_BOOL);
  for (uint64_t slot = 0; slot < 8; ++slot) {
    ASSERT_EQ(Set(k_TenAM + slot * k_Minute, Bool(slot % 2 == 0)), 0) << slot;
  }
  const std::string file = Bytes();
  // One byte holds eight BOOL values, so a block is that byte and the two map bytes.
  ASSERT_EQ(file.size(), 52u + 3);
  // Slots 0, 2, 4 and 6 are true: 1 + 4 + 16 + 64 = 0x55. The written map is 0xFF because slots
  // holding false were written too.
  EXPECT_EQ(Byte(52), 0x55);
  EXPECT_EQ(Byte(53), 0xFF);
  EXPECT_EQ(Byte(54), 0x00);
  for (uint64_t slot = 0; slot < 8; ++slot) {
    ComValue v;
    ASSERT_EQ(Get(k_TenAM + slot * k_Minute, &v, false), 0) << slot;
    EXPECT_TRUE(SameValue(v, Bool(slot % 2 == 0))) << slot;
  }
  // Changing one slot keeps its neighbours' bits.
  ASSERT_EQ(Set(k_TenAM + 2 * k_Minute, Bool(false)), 0);
  ASSERT_EQ(Set(k_TenAM + 7 * k_Minute, Bool(true)), 0);
  // Starting from 0x55, clearing bit 2 gives 0x51 and setting bit 7 gives 0xD1.
  EXPECT_EQ(Byte(52), 0xD1);
}

TEST_F(ChronoDBValueTest, ResultCodesOfWriting) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  {
    CaptureStdout out;
    // One millisecond before the start has no slot. It must be refused before the subtraction from
    // the start, which would wrap in unsigned arithmetic.
    EXPECT_EQ(Set(k_TenAM - 1, Double(1)), ChronoDB_Set_BeforeStart);
    EXPECT_NE(out.Take().find("ChronoDB_Calculate: -1\r\n"), std::string::npos);
  }
  EXPECT_EQ(Bytes().size(), 52u);
  // Time 0 is the clock (10:00:00.500): slot 0.
  uint64_t at = 0;
  EXPECT_EQ(Set(0, Double(5), &at), ChronoDB_Set_Written);
  EXPECT_EQ(at, k_TenAM);
  // A failure leaves the time as given.
  const ComValue text = Text("x");
  // The given 0 must stay 0: if the clock's time were left in it, a caller that retries with the
  // same variable would no longer be asking for the current time.
  for (uint64_t given : {uint64_t{0}, k_TenAM + k_Minute}) {
    at = given;
    CaptureStdout quiet;
    EXPECT_EQ(ChronoDB_SetValue(&db, &at, &text), ChronoDB_Set_WrongType);
    EXPECT_EQ(at, given);
  }

  // A closed store refuses the write instead of reporting it done.
  FileEEPROM_Dispose(&db.store);
  CaptureStdout quiet;
  EXPECT_EQ(Set(k_TenAM + k_Minute, Double(6)), ChronoDB_Set_Store);
}

TEST_F(ChronoDBValueTest, ValuesSurviveReopening) {
  Format(k_TenAM, 15 * k_Minute, ComValue_Type_STRING);
  const std::string full(128, 'x');
  ASSERT_EQ(Set(k_TenAM, Text("first")), 0);
  // Slot 9 needs a second block. Each STRING slot takes 128 bytes, so a block is 8 * 128 + 2 =
  // 1026 bytes.
  ASSERT_EQ(Set(k_TenAM + 9 * 15 * k_Minute, Text(full.c_str())), 0);
  EXPECT_EQ(Bytes().size(), 52u + 2 * 1026);
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  ComValue v;
  ASSERT_EQ(Get(k_TenAM, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Text("first")));
  ASSERT_EQ(Get(k_TenAM + 9 * 15 * k_Minute, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Text(full.c_str())));  // 128 characters fill the slot without a terminator
}

// --- reading with and without search ---------------------------------------------

// A DOUBLE file of one-minute slots: slots 0, 3 and 15 written (two blocks).
struct SearchFile : ChronoDBTest {
  void SetUp() override {
    Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
    ASSERT_EQ(Set(At(0), Double(10)), 0);
    ASSERT_EQ(Set(At(3), Double(13)), 0);
    // Slot 15 is slot 7 of block 1, the very last slot the file holds. A search from past the end
    // lands exactly there, which the rows below depend on.
    ASSERT_EQ(Set(At(15), Double(25)), 0);
  }
  static uint64_t At(uint64_t slot) { return k_TenAM + slot * k_Minute; }
};

// The search flag matters for times past the last block, where it falls back to the file's last
// slot. An empty slot inside a present block gives no value either way, even with written slots
// before it.
TEST_F(SearchFile, ReadsAnswerByTheSlotAndTheSearchFlag) {
  struct Row {
    const char* name;
    uint64_t time;
    bool search;
    int expected;
    uint64_t slotTime;
    double value;
  } rows[] = {
      {"written slot", At(3) + 30000, false, 0, At(3), 13},
      {"written slot, search", At(3) + 30000, true, 0, At(3), 13},
      {"unwritten slot of a present block", At(4), false, -3, 0, 0},
      {"unwritten slot, search does not step back", At(4), true, -3, 0, 0},
      {"last slot of the last block", At(15), false, 0, At(15), 25},
      {"an hour after the last block", At(16) + k_Hour, false, -3, 0, 0},
      {"an hour after the last block, search", At(16) + k_Hour, true, 0, At(15), 25},
      {"right after the last block, search", At(16), true, 0, At(15), 25},
      {"far in the future, search", UINT64_MAX, true, 0, At(15), 25},
      {"before the start", k_TenAM - 1, false, -4, 0, 0},
      {"before the start, search", k_TenAM - 1, true, -4, 0, 0},
  };
  for (const Row& row : rows) {
    // A value of another type serves as a marker, so a failed read that had cleared or partly
    // filled the result would be noticed.
    ComValue v = Text("untouched");
    uint64_t at = 0;
    EXPECT_EQ(Get(row.time, &v, row.search, &at), row.expected) << row.name;
    if (row.expected == 0) {
      EXPECT_EQ(at, row.slotTime) << row.name;
      EXPECT_TRUE(SameValue(v, Double(row.value))) << row.name;
    } else {
      EXPECT_EQ(at, row.time) << row.name;  // left as given
      EXPECT_TRUE(SameValue(v, Text("untouched"))) << row.name;
    }
  }
}

// From past the end the search goes to slot 15, the last of block 1, and stops there. The value in
// slot 12 is not found, because empty slots are not stepped over.
TEST_F(ChronoDBSearchTest, ASearchPastTheEndFindsNothingWhenSlot7IsEmpty) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM + 12 * k_Minute, Double(1)), 0);  // block 1, slot 4
  ComValue v;
  EXPECT_EQ(Get(k_TenAM + 16 * k_Minute + k_Hour, &v, true), ChronoDB_Get_NoValue);
  EXPECT_EQ(Get(k_TenAM + 13 * k_Minute, &v, true), ChronoDB_Get_NoValue);  // inside the last block: at once
}

// A read error is not told apart from an empty slot in the result; the log line is where the
// difference shows.
TEST_F(SearchFile, AStoreThatFailsGivesNoValueAndIsLogged) {
  FileEEPROM_Dispose(&db.store);
  for (bool search : {false, true}) {
    CaptureStdout out;
    ComValue v;
    EXPECT_EQ(Get(At(3), &v, search), ChronoDB_Get_NoValue) << search;
    EXPECT_NE(out.Take().find("FileEEPROM_Read: -1\r\n"), std::string::npos) << search;
  }
}

TEST_F(ChronoDBSearchTest, AFileWithoutBlocksEndsTheSearchBeforeTheStart) {
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ComValue v;
  // End and start coincide here, so going back from the end leaves the file. Without search the
  // same time is simply a slot that is not there.
  EXPECT_EQ(Get(k_TenAM + k_Hour, &v, true), ChronoDB_Get_BeforeStart);
  EXPECT_EQ(Get(k_TenAM + k_Hour, &v, false), ChronoDB_Get_NoValue);
}

TEST_F(ChronoDBSearchTest, APartialBlockAtTheEndIsAbsent) {
  Format(k_TenAM, k_Minute, ComValue_Type_UI8);
  ComValue v;
  ComValue_SetUI8(&v, 9);
  ASSERT_EQ(Set(k_TenAM + 7 * k_Minute, v), 0);
  ChronoDB_Dispose(&db);
  // A UI8 block is 8 + 2 = 10 bytes and nine are appended: eight values and a written map marking
  // all slots, but no second map. The values look usable, yet the block must not count.
  ASSERT_TRUE(WriteFileText(Path(), Bytes() + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xff", 9)));
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  EXPECT_EQ(db.header.end, k_TenAM + 8 * k_Minute);
  ComValue got;
  EXPECT_EQ(Get(k_TenAM + 8 * k_Minute, &got, false), ChronoDB_Get_NoValue);  // map byte 2 is missing
  uint64_t at = 0;
  // The end covers whole blocks alone, so slot 8 is past it and the search falls back to slot 7 of
  // block 0.
  ASSERT_EQ(Get(k_TenAM + 8 * k_Minute, &got, true, &at), 0);
  EXPECT_EQ(at, k_TenAM + 7 * k_Minute);
  EXPECT_TRUE(SameValue(got, v));
}

// --- the walk of an export --------------------------------------------------------

struct Step {
  uint64_t time;
  int result;
  uint64_t slotTime;
  ComValue value;
};

// The visitor for the walk; context is the vector of steps. Steps without a value come with a null
// pointer and keep an empty value here. Returning 0 asks the walk to go on.
int Collect(void* context, uint64_t time, int result, uint64_t slotTime, const ComValue* value) {
  auto* steps = static_cast<std::vector<Step>*>(context);
  Step s{time, result, slotTime, {}};
  if (value != nullptr) s.value = *value;
  steps->push_back(s);
  return 0;
}

// Each row compares the walk with one searching read per step, so a walk that keeps blocks between
// steps cannot drift from what single reads answer. The rows cover times before the start, inside
// empty blocks and past the end.
TEST_F(SearchFile, TheWalkAnswersEachStepAsASearchingRead) {
  // Slot 40 is in block 5 while the file ended with block 1. The blocks between are present but
  // empty, and a step there must give no value instead of falling back to slot 15.
  ASSERT_EQ(Set(At(40), Double(50)), 0);  // a zero-filled gap of blocks 2 to 4
  struct Row {
    const char* name;
    uint64_t from, to, step;
  } rows[] = {
      {"every slot and past the end", k_TenAM - 2 * k_Minute, At(60), k_Minute},
      {"half slots", k_TenAM, At(20), k_Minute / 2},
      {"seven slots from inside a slot", k_TenAM + 1234, At(70), 7 * k_Minute},
      {"an hour", k_TenAM - k_Hour, k_TenAM + 3 * k_Hour, k_Hour},
      {"empty range", At(5), At(5), k_Minute},
  };
  for (const Row& row : rows) {
    std::vector<Step> steps;
    const int64_t n = ChronoDB_Walk(&db, row.from, row.to, row.step, Collect, &steps);
    ASSERT_EQ(n, static_cast<int64_t>(steps.size())) << row.name;
    // The range includes from and excludes to, so the count is the length divided by the step,
    // rounded up. Seven-minute steps from 1.234 s to minute 70 give 4198766 / 420000, which rounds
    // up to 10; an empty range gives 0.
    ASSERT_EQ(steps.size(), (row.to - row.from + row.step - 1) / row.step) << row.name;
    for (const Step& s : steps) {
      ComValue v{};
      uint64_t at = 0;
      const int r = Get(s.time, &v, true, &at);
      EXPECT_EQ(s.result, r) << row.name << " at " << s.time;
      if (r == 0) {
        EXPECT_EQ(s.slotTime, at) << row.name << " at " << s.time;
        EXPECT_TRUE(SameValue(s.value, v)) << row.name << " at " << s.time;
      }
    }
  }
}

TEST_F(SearchFile, TheWalkStopsWhenTheVisitorSays) {
  int calls = 0;
  auto stopAtThree = [](void* context, uint64_t, int, uint64_t, const ComValue*) {
    // Returns non-zero on the third call. The visit that stops the walk is counted, so the result
    // is 3 and not 2.
    return ++*static_cast<int*>(context) == 3 ? 1 : 0;
  };
  EXPECT_EQ(ChronoDB_Walk(&db, k_TenAM, At(100), k_Minute, stopAtThree, &calls), 3);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ChronoDB_Walk(&db, k_TenAM, At(100), 0, stopAtThree, &calls), ChronoDB_Walk_BadArguments);
  EXPECT_EQ(ChronoDB_Walk(&db, k_TenAM, At(100), k_Minute, nullptr, nullptr), ChronoDB_Walk_BadArguments);
  // A walk up to the top of the time range ends instead of wrapping around.
  std::vector<Step> steps;
  // The visited times are the maximum minus 5, minus 3 and minus 1. Adding 2 once more would wrap
  // to 0, which is below the end of the range and would keep the walk going.
  EXPECT_EQ(ChronoDB_Walk(&db, UINT64_MAX - 5, UINT64_MAX, 2, Collect, &steps), 3);
}

TEST_F(ChronoDBSearchTest, TheWalkRefusesAnUnformattedHandle) {
  ASSERT_EQ(Open(), ChronoDB_Open_New);
  std::vector<Step> steps;
  // An unformatted file has no interval to walk by, so the walk is refused without calling the
  // visitor.
  EXPECT_EQ(ChronoDB_Walk(&db, 0, 100, 1, Collect, &steps), ChronoDB_Walk_BadFileType);
  EXPECT_TRUE(steps.empty());
}

// --- limits of the slot arithmetic ------------------------------------------------

TEST_F(ChronoDBLimitTest, ASlotBeyond4GiBIsRefusedNotWrapped) {
  Format(k_TenAM, 1, ComValue_Type_DOUBLE);  // 1 ms slots: 4 GiB hold about 520 million
  struct Row {
    const char* name;
    uint64_t time;
  } rows[] = {
      {"offset just past 32 bits", k_TenAM + (uint64_t{1} << 32) / 66 * 8 + 8},
      {"offset that wraps 32 bits to a small one", k_TenAM + ((uint64_t{1} << 32) / 66 + 1) * 8},
      {"the largest time", UINT64_MAX},
  };
  // 2^32 / 66 is 65075262 whole blocks. Block 65075263 would start at 52 + 65075263 * 66 =
  // 4294967410, which in 32 bits wraps to 114 and would land inside block 0. The refusal must come
  // before the offset is narrowed, and the file's size shows that nothing was written.
  for (const Row& row : rows) {
    CaptureStdout out;
    EXPECT_EQ(Set(row.time, Double(1)), ChronoDB_Set_TooFar) << row.name;
    EXPECT_NE(out.Take().find("ChronoDB_Calculate: -2\r\n"), std::string::npos) << row.name;
    EXPECT_EQ(Bytes().size(), 52u) << row.name;
    ComValue v;
    // Reading has no code for a slot that is too far: such a slot cannot hold a value, so the
    // answer is the one for an empty slot.
    EXPECT_EQ(Get(row.time, &v, false), ChronoDB_Get_NoValue) << row.name;
  }
}

TEST_F(ChronoDBLimitTest, HugeIntervalsAndStartsStayInRange) {
  const uint64_t interval = uint64_t{1} << 61;
  // The shift binds before the or, so the start is 2^63 + 5. It aligns down to 2^63, which is a
  // multiple of the interval 2^61.
  Format(uint64_t{1} << 63 | 5, interval, ComValue_Type_UI8);
  EXPECT_EQ(db.header.start, uint64_t{1} << 63);
  ComValue v;
  ComValue_SetUI8(&v, 1);
  uint64_t at = 0;
  // The distance from the start is 2^63 - 1, and divided by 2^61 that is 3 with a remainder.
  ASSERT_EQ(Set(UINT64_MAX, v, &at), 0);  // slot 3 of block 0
  EXPECT_EQ(at, (uint64_t{1} << 63) + 3 * interval);
  // The next boundary would be 2^63 + 4 * 2^61 = 2^64, one past the largest time. Zero stands for
  // no next slot, so callers must not take it for a time.
  EXPECT_EQ(ChronoDB_NextSlotTime(&db, UINT64_MAX), 0u);  // does not fit
  // The block's end lies past the 64-bit range: the file still opens, its end the largest time.
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  EXPECT_EQ(db.header.end, UINT64_MAX);
  ASSERT_EQ(Get(UINT64_MAX, &v, true, &at), 0);
  EXPECT_EQ(ComValue_Get<uint8_t>(&v), 1);
}

TEST_F(ChronoDBLimitTest, NextSlotTimeIsTheNextBoundaryOfTheGrid) {
  Format(k_TenAM, 15 * k_Minute, ComValue_Type_DOUBLE);
  // A time exactly on a boundary gives the following one, so the result is later than the time
  // asked about. A caller waiting for it does not get its own slot again.
  EXPECT_EQ(ChronoDB_NextSlotTime(&db, k_TenAM), k_TenAM + 15 * k_Minute);
  EXPECT_EQ(ChronoDB_NextSlotTime(&db, k_TenAM + 15 * k_Minute - 1), k_TenAM + 15 * k_Minute);
  EXPECT_EQ(ChronoDB_NextSlotTime(&db, k_TenAM - 1), k_TenAM);  // a clock behind the start
  ChronoDB none{};
  // A zeroed handle has interval 0, which must be caught before it is used as a divisor.
  EXPECT_EQ(ChronoDB_NextSlotTime(&none, k_TenAM), 0u);
}

// --- a clock behind the file's start ----------------------------------------------

TEST_F(ChronoDBClockTest, LoggingStartsTheFileAnewWhenTheClockIsBehindItsStart) {
  Format(0, 15 * k_Minute, ComValue_Type_DOUBLE);  // started under a clock that ran ahead
  uint64_t at = 0;
  ASSERT_EQ(Log(Double(1), &at), 0);
  EXPECT_EQ(at, k_TenAM);
  // Five hours are 20 slots of 15 minutes, so the file now has three blocks. Its later size of one
  // block shows that these were dropped.
  ASSERT_EQ(Set(k_TenAM + 5 * k_Hour, Double(2)), 0);

  clock.SetRealtime(k_TenAM - 24 * k_Hour + 20 * k_Minute);  // the clock is set back a day
  EXPECT_EQ(Set(0, Double(3)), ChronoDB_Set_BeforeStart);    // a plain write still refuses it
  CaptureStdout out;
  ASSERT_EQ(Log(Double(3), &at), 0);
  const std::string log = out.Take();
  EXPECT_NE(log.find("is behind the file's start"), std::string::npos) << log;
  EXPECT_NE(log.find(Path()), std::string::npos) << log;
  // The clock now stands at 10:20 of the day before, which aligns down to 10:15 for slots of 15
  // minutes.
  const uint64_t newStart = k_TenAM - 24 * k_Hour + 15 * k_Minute;
  EXPECT_EQ(db.header.start, newStart);
  EXPECT_EQ(at, newStart);
  EXPECT_EQ(Bytes().size(), 52u + 66);  // the old values are gone
  ComValue v;
  // The time lies past the single block of the new file, and without search there is nothing to
  // fall back to.
  EXPECT_EQ(Get(k_TenAM + 5 * k_Hour, &v, false), ChronoDB_Get_NoValue);

  // The new start is in the file, and logging goes on from it.
  clock.Advance(15 * k_Minute);
  ASSERT_EQ(Log(Double(4), &at), 0);
  // The clock reads 10:35, whose slot starts at 10:30, one slot after the new start. The file is
  // not formatted a second time.
  EXPECT_EQ(at, newStart + 15 * k_Minute);
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  EXPECT_EQ(db.header.start, newStart);
  ASSERT_EQ(Get(newStart, &v, false), 0);
  EXPECT_TRUE(SameValue(v, Double(3)));
}

// Guards against starting anew too eagerly: with the clock at 10:00 and the start at 9:00 the
// value goes to slot 4 of block 0, beside the one already stored.
TEST_F(ChronoDBClockTest, LoggingWithAClockAheadOfTheStartIsAPlainWrite) {
  Format(k_TenAM - k_Hour, 15 * k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM - k_Hour, Double(1)), 0);
  uint64_t at = 0;
  CaptureStdout out;
  ASSERT_EQ(Log(Double(2), &at), 0);
  EXPECT_EQ(out.Take().find("started anew"), std::string::npos);
  EXPECT_EQ(db.header.start, k_TenAM - k_Hour);
  EXPECT_EQ(at, k_TenAM);
  // Same slot and same value, so logging passes on the unchanged code of a plain write. Callers
  // must not treat a non-zero result as a failure without looking at it.
  ASSERT_EQ(Log(Double(2), &at), ChronoDB_Set_Unchanged);
  ComValue v;
  ASSERT_EQ(Get(k_TenAM - k_Hour, &v, false), 0);  // the earlier value stays
  EXPECT_TRUE(SameValue(v, Double(1)));
}

TEST_F(ChronoDBClockTest, LoggingStartsTheFileAnewWhenTheClockIsPastWhatItCanHold) {
  // 1 ms slots started 12 days ago (a clock that jumped forward): 4 GiB hold about 6 days.
  const uint64_t start = k_TenAM - 12 * 24 * k_Hour;
  Format(start, 1, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(start, Double(1)), 0);
  {
    CaptureStdout quiet;
    EXPECT_EQ(Set(0, Double(2)), ChronoDB_Set_TooFar);  // a plain write refuses it
  }
  uint64_t at = 0;
  CaptureStdout out;
  ASSERT_EQ(Log(Double(2), &at), 0);
  EXPECT_NE(out.Take().find("is too far past the file's start"), std::string::npos);
  // With slots of 1 ms the alignment changes nothing, so the start is the clock itself including
  // its 500 ms.
  EXPECT_EQ(db.header.start, k_TenAM + 500);
  EXPECT_EQ(at, k_TenAM + 500);
  EXPECT_EQ(Bytes().size(), 52u + 66);
}

TEST_F(ChronoDBClockTest, LoggingReportsAFileThatCannotBeStartedAnew) {
  Format(0, 15 * k_Minute, ComValue_Type_DOUBLE);
  // An hour behind the start forces logging to format the file again, and with the store closed
  // that formatting is what fails.
  clock.SetRealtime(k_TenAM - k_Hour);
  FileEEPROM_Dispose(&db.store);
  CaptureStdout quiet;
  uint64_t at = 7;
  EXPECT_EQ(Log(Double(1), &at), ChronoDB_Set_Restart);
  // The marker 7 is still there: the time is set on success, and a failed restart must not hand
  // out a slot that does not exist.
  EXPECT_EQ(at, 7u);
}

}  // namespace
