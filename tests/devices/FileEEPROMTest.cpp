// The file-backed byte store: opening, zero-filled reads at the end,
// zero-extending writes, growth seen from another writer, failures, and that a
// reported write is on disk even when the process dies right after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/foundation/File.h"
#include "devices/FileEEPROM.h"
#include "tests/support/TestSupport.h"

namespace {

// Takes the length explicitly, so zero-filled bytes stay in the string and can be compared like
// the others.
std::string Bytes(const uint8_t* data, size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// The digits repeat every ten bytes, which makes shifted or missing bytes visible: Digits(64) runs
// from 0 to a final 3.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// Gives a test its own folder and one zeroed store. The destructor body runs before the members
// are destroyed, so the store closes its file while the folder object still exists. It disposes
// stores that were not opened, or were already disposed, as well.
struct FileEEPROMTest : ::testing::Test {
  TempDir dir;
  FileEEPROM store{};
  ~FileEEPROMTest() override { FileEEPROM_Dispose(&store); }

  std::string Path(const char* name) const { return dir / name; }
  // Opens a store on a file holding content (none: no file).
  int Open(const char* name, const char* content) {
    if (content != nullptr) {
      EXPECT_TRUE(WriteFileText(Path(name), content));
    }
    // The pointer leads into a temporary string that is gone after the call, so a store that needs
    // its path later must hold a copy.
    return FileEEPROM_Initialize(&store, Path(name).c_str());
  }
};

TEST_F(FileEEPROMTest, MissingPathIsCreatedEmpty) {
  // 1 is FileEEPROM_Init_New and 0 is FileEEPROM_Init_HasContent; failures are negative, so
  // callers can test for less than zero.
  EXPECT_EQ(Open("new.dat", nullptr), 1);
  EXPECT_EQ(store.size, 0u);
  EXPECT_EQ(File_Exist(Path("new.dat").c_str()), 1);
}

TEST_F(FileEEPROMTest, EmptyFileCountsAsNew) { EXPECT_EQ(Open("empty.dat", ""), 1); }

TEST_F(FileEEPROMTest, FileWithContentKeepsIt) {
  EXPECT_EQ(Open("ten.dat", "0123456789"), 0);
  EXPECT_EQ(store.size, 10u);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "0123456789");  // never truncated
}

TEST_F(FileEEPROMTest, UnopenablePathFailsAndLogs) {
  CaptureStdout out;
  EXPECT_EQ(Open("no/such/folder.dat", nullptr), -2);
  EXPECT_NE(out.Take().find("Failed to open " + Path("no/such/folder.dat")), std::string::npos);
  EXPECT_EQ(store.file, nullptr);
  uint8_t b[4];
  // After a failed open the store is still a valid object: both calls answer with a NotOpen code
  // and do not touch the null file.
  EXPECT_EQ(FileEEPROM_Read(&store, 0, b, 4), FileEEPROM_Read_NotOpen);
  CaptureStdout out2;
  EXPECT_EQ(FileEEPROM_Write(&store, 0, b, 4), FileEEPROM_Write_NotOpen);
  EXPECT_NE(out2.Take().find("FileEEPROM_Write failed: File not opened!"), std::string::npos);
}

TEST_F(FileEEPROMTest, NoPathIsOutOfMemoryCode) {
  EXPECT_EQ(FileEEPROM_Initialize(&store, nullptr), FileEEPROM_Init_NoMemory);
  EXPECT_EQ(store.path, nullptr);
}

// Reads of a 10-byte file "0123456789".
TEST_F(FileEEPROMTest, ReadsAreZeroFilledAtTheEnd) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  struct Row {
    const char* name;
    uint32_t offset;
    int32_t length;
    // Counts the bytes that came from the file, not those asked for: 8 bytes from offset 6 of 10
    // give 4, followed by four zeros. An offset at or past the end gives -2, even when nothing is
    // asked.
    int32_t result;
    std::string buffer;  // the whole length, zeros included
  } rows[] = {
      {"inside", 2, 3, 3, "234"},
      {"whole", 0, 10, 10, "0123456789"},
      {"runs past the end", 6, 8, 4, std::string("6789") + std::string(4, '\0')},
      {"at the end", 10, 4, -2, std::string(4, '\0')},
      {"beyond the end", 50, 3, -2, std::string(3, '\0')},
      {"nothing asked", 3, 0, 0, ""},
      {"nothing asked at the end", 10, 0, -2, ""},
      {"a negative length asks nothing", 3, -4, 0, ""},
  };
  for (const Row& r : rows) {
    // Holds at least one byte even for lengths of 0 and below, so data() is a real pointer. The
    // 0xAA fill exposes bytes that the read should have zeroed but left alone.
    std::vector<uint8_t> buf(static_cast<size_t>(std::max(r.length, 1)), 0xAA);
    EXPECT_EQ(FileEEPROM_Read(&store, r.offset, buf.data(), r.length), r.result) << r.name;
    EXPECT_EQ(Bytes(buf.data(), static_cast<size_t>(std::max(r.length, 0))), r.buffer) << r.name;
  }
}

TEST_F(FileEEPROMTest, ReadSeesGrowthByAnotherWriter) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  uint8_t buf[10];
  // Lets the store meet the old end first; the second read has to look at the file again and not
  // rely on the size it knew.
  ASSERT_EQ(FileEEPROM_Read(&store, 10, buf, 10), FileEEPROM_Read_PastEnd);
  // Grown in place (same inode), as another writer appending would.
  FILE* other = fopen(Path("ten.dat").c_str(), "ab");
  ASSERT_NE(other, nullptr);
  fputs("abcdefghij", other);
  // Closing flushes the ten bytes out of the stream; until then another reader need not see them.
  fclose(other);
  EXPECT_EQ(FileEEPROM_Read(&store, 10, buf, 10), 10);
  EXPECT_EQ(Bytes(buf, 10), "abcdefghij");
  EXPECT_EQ(store.size, 20u);
}

TEST_F(FileEEPROMTest, WriteBeyondTheEndZeroExtends) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  const uint8_t two[] = {'X', 'Y'};
  // The result counts the two bytes handed in, not the 90 zeros that fill offsets 10 to 99. The
  // size becomes 100 + 2.
  EXPECT_EQ(FileEEPROM_Write(&store, 100, two, 2), 2);
  EXPECT_EQ(store.size, 102u);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "0123456789" + std::string(90, '\0') + "XY");
}

TEST_F(FileEEPROMTest, EmptyWriteBeyondTheEndStillFillsTheGap) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  // An offset past the end extends the file even without data, and a negative length counts as
  // none: 10 bytes grow to 16 and then to 20. The null pointer is not read.
  EXPECT_EQ(FileEEPROM_Write(&store, 16, nullptr, 0), 0);
  EXPECT_EQ(FileEEPROM_Write(&store, 20, nullptr, -5), 0);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "0123456789" + std::string(10, '\0'));
  EXPECT_EQ(store.size, 20u);
}

TEST_F(FileEEPROMTest, WriteInsideAndAcrossTheEnd) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  const uint8_t ab[] = {'a', 'b'};
  EXPECT_EQ(FileEEPROM_Write(&store, 3, ab, 2), 2);
  EXPECT_EQ(store.size, 10u);
  const uint8_t tail[] = {'T', 'U', 'V', 'W'};
  // Four bytes at offset 8 replace the last two and add two more, so the size goes from 10 to 12.
  EXPECT_EQ(FileEEPROM_Write(&store, 8, tail, 4), 4);
  EXPECT_EQ(store.size, 12u);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "012ab567TUVW");
  uint8_t back[12];
  EXPECT_EQ(FileEEPROM_Read(&store, 0, back, 12), 12);
  EXPECT_EQ(Bytes(back, 12), "012ab567TUVW");
}

TEST_F(FileEEPROMTest, LargeGapAndBlocksRoundTrip) {
  ASSERT_EQ(Open("big.dat", nullptr), 1);
  const std::string block = Digits(64);
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t at = i * 10000;  // each write zero-fills more than one 4 KiB piece
    ASSERT_EQ(FileEEPROM_Write(&store, at, reinterpret_cast<const uint8_t*>(block.data()), 64), 64);
  }
  const std::string file = ReadFileText(Path("big.dat"));
  // The last block starts at 70000 and is 64 bytes long. A gap covers 10000 - 64 = 9936 bytes and
  // begins where the block before it ends, at 64 for i = 1.
  ASSERT_EQ(file.size(), 70064u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(file.substr(i * 10000, 64), block);
    if (i > 0) {
      EXPECT_EQ(file.substr(i * 10000 - 9936, 9936), std::string(9936, '\0'));
    }
  }
}

TEST_F(FileEEPROMTest, GapIsNotZeroedOverAnotherWritersBytes) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  FILE* other = fopen(Path("ten.dat").c_str(), "ab");
  ASSERT_NE(other, nullptr);
  fputs("abcde", other);
  fclose(other);
  const uint8_t z[] = {'Z'};
  // The store still knows size 10 while the file has 15 bytes. Filling from the known size would
  // wipe "abcde"; starting at the real end zeroes just offsets 15 and 16.
  EXPECT_EQ(FileEEPROM_Write(&store, 17, z, 1), 1);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "0123456789abcde" + std::string(2, '\0') + "Z");
}

TEST_F(FileEEPROMTest, BlockAccessorsAreAllOrNothing) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  uint8_t buf[4];
  // The underscored calls answer 0 for a full transfer and -1 for anything less, where the plain
  // read would report a partial count.
  EXPECT_EQ(_FileEEPROM_Read(&store, 2, buf, 4), 0);
  EXPECT_EQ(Bytes(buf, 4), "2345");
  EXPECT_EQ(_FileEEPROM_Read(&store, 8, buf, 4), -1);  // only 2 bytes there
  EXPECT_EQ(_FileEEPROM_Read(&store, 10, buf, 4), -1);
  const uint8_t w[] = {'w', 'x', 'y', 'z'};
  // The file ends at 10, so offsets 10 and 11 are zero-filled before the data; the next read
  // therefore finds two zeros and "wx".
  EXPECT_EQ(_FileEEPROM_Write(&store, 12, w, 4), 0);
  EXPECT_EQ(_FileEEPROM_Read(&store, 10, buf, 4), 0);
  EXPECT_EQ(Bytes(buf, 4), std::string(2, '\0') + "wx");
}

TEST_F(FileEEPROMTest, WriteFailureIsReported) {
  // /dev/full takes the bytes into the stream and refuses them on flush.
  if (FileEEPROM_Initialize(&store, "/dev/full") < 0) GTEST_SKIP() << "no /dev/full";
  const uint8_t b[] = {1, 2, 3};
  // The error shows up at the flush, so a write that reported the bytes accepted by the stream
  // would wrongly claim 3.
  EXPECT_EQ(FileEEPROM_Write(&store, 0, b, 3), FileEEPROM_Write_Failed);
  EXPECT_EQ(_FileEEPROM_Write(&store, 0, b, 3), -1);
}

// A child writes through the store and dies at once (no exit handlers, no
// stdio flush); the parent finds every reported byte in the file.
TEST_F(FileEEPROMTest, ReportedWritesSurviveACrash) {
  const std::string path = Path("crash.dat");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child works on a store of its own and leaves through _exit on failure, so the fixture's
    // destructor does not run there. Codes 2 to 4 tell which step went wrong.
    FileEEPROM s{};
    if (FileEEPROM_Initialize(&s, path.c_str()) != FileEEPROM_Init_New) _exit(2);
    const uint8_t v1[] = {'a', 'b', 'c'};
    const uint8_t v2[] = {'Q'};
    if (FileEEPROM_Write(&s, 0, v1, 3) != 3) _exit(3);
    if (FileEEPROM_Write(&s, 5, v2, 1) != 1) _exit(4);
    abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Ending by a signal proves that the child reached abort, which comes after both writes had
  // reported their bytes.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(ReadFileText(path), std::string("abc") + std::string(2, '\0') + "Q");
}

TEST_F(FileEEPROMTest, DisposeClosesAndIsRepeatable) {
  ASSERT_EQ(Open("ten.dat", "0123456789"), 0);
  FileEEPROM_Dispose(&store);
  EXPECT_EQ(store.file, nullptr);
  EXPECT_EQ(store.path, nullptr);
  // A second call finds nothing to close and must do no harm; the fixture's destructor makes a
  // third.
  FileEEPROM_Dispose(&store);
  uint8_t b[2];
  EXPECT_EQ(FileEEPROM_Read(&store, 0, b, 2), FileEEPROM_Read_NotOpen);
}

// --- a store opened on use ------------------------------------------------------

// Opening answers as for a store kept open; the file is closed again at once.
TEST_F(FileEEPROMTest, OnUseStoreOpensWithTheSameResults) {
  const struct {
    const char* name;
    const char* content;  // none: no file
    int rc;
  } rows[] = {
      {"new.dat", nullptr, 1},
      {"empty.dat", "", 1},
      {"ten.dat", "0123456789", 0},
      {"no/such/folder.dat", nullptr, -2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.content != nullptr) {
      ASSERT_TRUE(WriteFileText(Path(r.name), r.content));
    }
    // Silences the message of the row that cannot be opened. It is created before the count, so
    // descriptors it may hold enter both numbers.
    CaptureStdout quiet;
    const int before = OpenDescriptorCount();
    EXPECT_EQ(FileEEPROM_InitializeOnUse(&store, Path(r.name).c_str()), r.rc);
    EXPECT_EQ(store.file, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    if (r.rc >= 0) {
      EXPECT_EQ(store.size, r.content != nullptr ? std::string(r.content).size() : 0u);
    }
    // The rows share one store, so it has to be given up before the next initialization overwrites
    // its fields.
    FileEEPROM_Dispose(&store);
  }
  EXPECT_EQ(FileEEPROM_InitializeOnUse(&store, nullptr), FileEEPROM_Init_NoMemory);
  EXPECT_EQ(ReadFileText(Path("ten.dat")), "0123456789");  // never truncated
}

// Reads and writes behave as on an open store, and none leaves a descriptor.
TEST_F(FileEEPROMTest, OnUseStoreHoldsNoDescriptorBetweenCalls) {
  ASSERT_TRUE(WriteFileText(Path("use.dat"), "0123"));
  ASSERT_EQ(FileEEPROM_InitializeOnUse(&store, Path("use.dat").c_str()), FileEEPROM_Init_HasContent);
  const int before = OpenDescriptorCount();
  const uint8_t ab[] = {'a', 'b'};
  EXPECT_EQ(FileEEPROM_Write(&store, 6, ab, 2), 2);  // zero fill of 4 and 5
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(ReadFileText(Path("use.dat")), std::string("0123") + std::string(2, '\0') + "ab");
  uint8_t buf[8];
  // The file has 8 bytes, so offset 2 yields 6 of the 8 asked for, and the rest of the buffer is
  // zeroed.
  EXPECT_EQ(FileEEPROM_Read(&store, 2, buf, 8), 6);
  EXPECT_EQ(Bytes(buf, 8), std::string("23") + std::string(2, '\0') + "ab" + std::string(2, '\0'));
  EXPECT_EQ(FileEEPROM_Read(&store, 8, buf, 2), FileEEPROM_Read_PastEnd);
  ASSERT_TRUE(WriteFileText(Path("use.dat"), "0123456789"));  // grown by another writer
  // Offset 8 was past the end a moment ago. It is readable now because the size is taken from the
  // file again when it is opened for the call.
  EXPECT_EQ(FileEEPROM_Read(&store, 8, buf, 2), 2);
  EXPECT_EQ(Bytes(buf, 2), "89");
  EXPECT_EQ(_FileEEPROM_Write(&store, 0, ab, 2), 0);
  EXPECT_EQ(_FileEEPROM_Read(&store, 0, buf, 3), 0);
  EXPECT_EQ(Bytes(buf, 3), "ab2");
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(store.file, nullptr);
}

// A file that cannot be opened at the time of a call: that call finds the
// store not open; a disposed store is not open either.
TEST_F(FileEEPROMTest, OnUseStoreWhoseFileCannotBeOpenedIsNotOpen) {
  ASSERT_EQ(FileEEPROM_InitializeOnUse(&store, Path("gone.dat").c_str()), FileEEPROM_Init_New);
  ASSERT_EQ(std::remove(Path("gone.dat").c_str()), 0);
  // A missing file would simply be created on the next use, so a folder takes its name to make the
  // opening itself fail.
  ASSERT_EQ(mkdir(Path("gone.dat").c_str(), 0700), 0);  // a folder in its place
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(FileEEPROM_Read(&store, 0, b, 2), FileEEPROM_Read_NotOpen);
  CaptureStdout out;
  EXPECT_EQ(FileEEPROM_Write(&store, 0, b, 2), FileEEPROM_Write_NotOpen);
  EXPECT_NE(out.Take().find("FileEEPROM_Write failed: File not opened!"), std::string::npos);
  ASSERT_EQ(rmdir(Path("gone.dat").c_str()), 0);
  EXPECT_EQ(FileEEPROM_Write(&store, 0, b, 2), 2);  // made again on the next use
  FileEEPROM_Dispose(&store);
  // Dispose drops the path, so the store does not reopen the file although it exists again.
  EXPECT_EQ(FileEEPROM_Read(&store, 0, b, 2), FileEEPROM_Read_NotOpen);
  EXPECT_EQ(File_Exist(Path("gone.dat").c_str()), 1);
}

}  // namespace
