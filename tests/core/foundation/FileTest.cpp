/*
 * Checks the file, folder and directory-reading functions against real files in temporary folders.
 * Tests compare return codes, the exact lines printed on stdout, file modes and what is left on
 * disk afterwards. Several path functions go through one shared buffer, g_FolderBuffer, so a group
 * of tests makes sure that a path too long for it is refused and never cut. Others cover streams
 * without a size and files that hold less than they report, where readers must end with an error
 * or a short result.
 */
#include "core/foundation/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "core/foundation/Buffer.h"
#include "core/foundation/wString.h"
#include "tests/support/TestSupport.h"

namespace {

// The mask can only be read by setting it, so it is set to 0 for a moment and put back at once.
mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Returns the permission bits with the set-id and sticky bits, or 0 when the path can't be read.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Files in a folder (".", ".." and nothing else excepted).
int CountEntries(const std::string& folder) {
  std::string out;
  // ls -A leaves out "." and "..", and wc counts one line for each name. The folder stands in
  // single quotes for the shell, so its path must not contain one.
  RunCommand("ls -A '" + folder + "' | wc -l", &out);
  return atoi(out.c_str());
}

// --- Folder_Create -----------------------------------------------------------------

struct CreateCase {
  const char* name;
  const char* make_first;  // folder created before, or ""
  const char* path;
  int result;
  bool key_folder;  // 0700 instead of 0777 less the umask
};

// Results are 0 for a new folder, 1 for one that exists and -1 for a failure. Only a last path
// component that is exactly "certs" makes a key folder, with or without a trailing slash;
// "mycerts" and "certs.old" get the usual mode.
const CreateCase k_CreateCases[] = {
    {"New", "", "data", 0, false},
    {"Existing", "data", "data", 1, false},
    {"InsideMissing", "", "missing/data", -1, false},
    {"Certs", "", "certs", 0, true},
    {"CertsTrailingSlash", "", "certs/", 0, true},
    {"NestedCerts", "apps", "apps/certs", 0, true},
    {"NameEndingInCerts", "", "mycerts", 0, false},
    {"NameStartingWithCerts", "", "certs.old", 0, false},
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class FolderCreate : public testing::TestWithParam<CreateCase> {
 protected:
  // The cases use relative paths and rely on this fresh folder being the working directory; a
  // "data" left from another case would turn the 0 of New into 1.
  TempDir dir_{true};
};

TEST_P(FolderCreate, ResultModeAndLine) {
  const CreateCase& c = GetParam();
  if (*c.make_first) {
    ASSERT_EQ(mkdir(c.make_first, 0755), 0);
  }
  CaptureStdout out;
  int result = Folder_Create(c.path);
  std::string line = out.Take();
  EXPECT_EQ(result, c.result);
  // The line is printed for success and failure alike.
  EXPECT_EQ(line, "Folder_Create(" + std::string(c.path) + "): " + std::to_string(c.result) + "\r\n");
  if (c.result == 0) {
    // With a umask of 022 the usual mode is 0755, while a key folder is 0700 under that mask too.
    mode_t expected = c.key_folder ? 0700 : (0777 & ~CurrentUmask());
    EXPECT_EQ(ModeOf(c.path), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderCreate, testing::ValuesIn(k_CreateCases),
                         [](const testing::TestParamInfo<CreateCase>& i) { return std::string(i.param.name); });

// --- files ----------------------------------------------------------------------------

class FileTest : public testing::Test {
 protected:
  TempDir dir_;
  // Returns a temporary string, so c_str() on it is valid only until the end of the calling
  // statement.
  std::string Path(const char* name) { return dir_ / name; }
};

TEST_F(FileTest, ExistReportsAnything) {
  ASSERT_TRUE(WriteFileText(Path("f"), "x"));
  EXPECT_EQ(File_Exist(Path("f").c_str()), 1);
  EXPECT_EQ(File_Exist(dir_.path().c_str()), 1) << "a folder";
  EXPECT_EQ(File_Exist("/dev/null"), 1) << "a device";
  EXPECT_EQ(File_Exist(Path("missing").c_str()), 0);
  EXPECT_EQ(File_Exist(nullptr), 0);
  EXPECT_STREQ(Folder_GetFullPath("a/b.json"), "a/b.json");
  // Compares addresses: the result is the shared buffer itself, so a caller must use or copy it
  // before the buffer is filled again.
  EXPECT_EQ(Folder_GetFullPath("x"), g_FolderBuffer);
}

TEST_F(FileTest, OpenAndItsFailureLine) {
  ASSERT_TRUE(WriteFileText(Path("f"), "content"));
  FILE* f = nullptr;
  ASSERT_EQ(File_Open(&f, Path("f").c_str(), "rb"), 0);
  ASSERT_NE(f, nullptr);
  fclose(f);
  CaptureStdout out;
  FILE* g = nullptr;
  // On failure the stream pointer stays null, and the printed line names the path, the mode and
  // the system's error text.
  EXPECT_EQ(File_Open(&g, Path("missing").c_str(), "rb"), -1);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(out.Take(), "File_Open(" + Path("missing") + ", rb): No such file or directory\r\n");
}

TEST_F(FileTest, SizeLeavesPositionAtStart) {
  ASSERT_TRUE(WriteFileText(Path("f"), "0123456789"));
  FILE* f = fopen(Path("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Starts in the middle, so a size measured from the current position, or a position that was
  // restored, would be noticed.
  fseek(f, 5, SEEK_SET);
  EXPECT_EQ(File_GetSize(f), 10u);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
}

struct ReadAllCase {
  const char* name;
  const char* content;
  int max;
  int result;
  const char* read;
};

TEST_F(FileTest, ReadAllFromTheStart) {
  // The result is the smaller of the file size and max, and a negative max counts as 0.
  const ReadAllCase cases[] = {
      {"SmallerMax", "0123456789", 4, 4, "0123"},       {"LargerMax", "0123456789", 100, 10, "0123456789"},
      {"ExactMax", "0123456789", 10, 10, "0123456789"}, {"ZeroMax", "0123456789", 0, 0, ""},
      {"NegativeMax", "0123456789", -5, 0, ""},         {"EmptyFile", "", 10, 0, ""},
  };
  for (const ReadAllCase& c : cases) {
    ASSERT_TRUE(WriteFileText(Path("f"), c.content));
    FILE* f = fopen(Path("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 3, SEEK_SET);  // not where reading starts
    char buffer[128] = {};
    EXPECT_EQ(File_ReadAll(f, buffer, c.max), c.result) << c.name;
    EXPECT_EQ(std::string(buffer, c.result > 0 ? c.result : 0), c.read) << c.name;
    // Without a buffer the result is 1, whatever max is.
    EXPECT_EQ(File_ReadAll(f, nullptr, c.max), 1) << c.name;
    fclose(f);
  }
}

TEST_F(FileTest, RenameReplacesTargetAndReportsFailure) {
  ASSERT_TRUE(WriteFileText(Path("a"), "new"));
  ASSERT_TRUE(WriteFileText(Path("b"), "old"));
  EXPECT_EQ(File_Rename(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_EQ(ReadFileText(Path("b")), "new");
  EXPECT_EQ(File_Exist(Path("a").c_str()), 0);
  CaptureStdout out;
  // The first rename moved "a" away, so now the source is missing.
  EXPECT_EQ(File_Rename(Path("a").c_str(), Path("c").c_str()), -1);
  EXPECT_EQ(out.Take(), "Rename failed: No such file or directory\r\n");
}

TEST_F(FileTest, SaveAllReplacesThroughTemporaryFile) {
  std::string path = Path("doc.json");
  EXPECT_EQ(File_SaveAll(path.c_str(), "first", 5), File_Save_OK);
  EXPECT_EQ(ReadFileText(path), "first");
  EXPECT_EQ(ModeOf(path), 0666 & ~CurrentUmask()) << "a new file gets the usual mode";
  // 0600 differs from the mode a new file gets under a usual umask, so the next save shows whether
  // the old mode is carried over.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(File_SaveAll(path.c_str(), "second, longer", 14), File_Save_OK);
  EXPECT_EQ(ReadFileText(path), "second, longer");
  EXPECT_EQ(ModeOf(path), 0600u) << "a replaced file keeps its mode";
  EXPECT_EQ(File_SaveAll(path.c_str(), "", 0), File_Save_OK);
  EXPECT_EQ(ReadFileText(path), "");
  // The three saves went to one name, so exactly one entry may remain.
  EXPECT_EQ(CountEntries(dir_.path()), 1) << "no temporary file is left";
}

TEST_F(FileTest, SaveAllFailuresLeaveNoTrace) {
  EXPECT_EQ(File_SaveAll(Path("missing/doc.json").c_str(), "x", 1), File_Save_CannotCreate);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  // The data can be written here and only the last step fails, so this also shows that the
  // temporary file is removed after a failed rename.
  EXPECT_EQ(File_SaveAll(Path("folder").c_str(), "x", 1), File_Save_RenameFailed)
      << "a folder cannot be replaced by a file";
  VirtualClock clock;
  ASSERT_TRUE(WriteFileText(Path("kept"), "old"));
  // A limit of 0 runs out before the new content is in place, so the old content must stay.
  EXPECT_EQ(File_SaveAllTimed(Path("kept").c_str(), "new", 3, 0), File_Save_TimedOut);
  EXPECT_EQ(ReadFileText(Path("kept")), "old");
  EXPECT_EQ(CountEntries(dir_.path()), 2) << "only the folder and the kept file";
}

TEST_F(FileTest, WriteFdGivesUpOnWritesThatMoveNothing) {
  ASSERT_TRUE(WriteFileText(Path("f"), ""));
  // Writes to a descriptor opened for reading fail, so the call must report this and not keep
  // trying.
  int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(File_WriteFd(fd, "abc", 3, -1), File_Write_Failed);
  close(fd);
  fd = open(Path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(File_WriteFd(fd, "abc", 3, 5), File_Write_OK);
  close(fd);
  EXPECT_EQ(ReadFileText(Path("f")), "abc");
}

TEST_F(FileTest, LengthPutsThePositionAtTheStart) {
  ASSERT_TRUE(WriteFileText(Path("f"), "0123456789"));
  FILE* f = fopen(Path("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 7, SEEK_SET);
  EXPECT_EQ(File_Length(f), 10);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  int fds[2];
  // A pipe can't be positioned, so it has no length. File_Length reports this as -1, File_GetSize
  // as 0 and File_ReadAll as -1. The write end stays open until after these calls, so a real read
  // from the empty pipe would block the test.
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(File_Length(in), -1) << "a pipe has no size";
  EXPECT_EQ(File_GetSize(in), 0u);
  char buffer[4];
  EXPECT_EQ(File_ReadAll(in, buffer, 4), -1);
  // Closes the read end too, as the stream took over that descriptor; the write end is closed on
  // its own.
  fclose(in);
  close(fds[1]);
  EXPECT_EQ(File_Length(nullptr), -1);
}

// A sysfs file reports 4096 bytes and holds a few: the whole-file readers must
// end (the idle-read rule), each with its own result, and never hang.
TEST(ShortFile, ReadersEndOnAFileShorterThanItsSize) {
  const char* path = "/sys/devices/system/cpu/online";
  FILE* probe = fopen(path, "rb");
  if (probe == nullptr) GTEST_SKIP() << "no " << path;
  const long reported = File_Length(probe);
  char content[4096];
  const int got = File_ReadAll(probe, content, sizeof content);
  fclose(probe);
  // The test means something only if the file is really shorter than reported, so it is skipped on
  // systems where that does not hold.
  if (reported <= got) GTEST_SKIP() << path << " is not shorter than its size here";
  EXPECT_GT(got, 0) << "File_ReadAll stops at the first read that returns nothing";

  VirtualClock clock;  // the time-out is not what ends the reads
  wString s{};
  // Text present before the read shows that a failed read removes only what it added.
  wString_Set(&s, "kept");
  EXPECT_EQ(wString_ReadFromFile(&s, path, 2), wString_Read_ReadFailed);
  EXPECT_STREQ(s.text, "kept") << "a failed read takes its part back";
  EXPECT_EQ(s.length, 4u);
  wString_Dispose(&s);

  ScopedBuffer b(-1);
  CaptureStdout out;
  // -2 stands for a read that failed after opening; a refused path gives -1, as tested further
  // down.
  EXPECT_EQ(Buffer_ReadFromFile(b.get(), path), -2);
  out.Take();
  EXPECT_EQ(b->m_DataSize, 0u);
}

// --- paths too long for the shared path buffer ------------------------------------

// A path of 1100 characters whose first 1023 characters name an existing file:
// a function that cut the path instead of refusing it would reach that file.
class LongPath : public testing::Test {
 protected:
  void SetUp() override {
    std::string folder = dir_.path();
    for (int i = 0; i < 4; ++i) {
      // File systems commonly limit a single name to 255 bytes, so the length is built from nested
      // folders with names of 200 characters.
      folder += "/" + std::string(200, static_cast<char>('a' + i));
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    // Leaves room for a slash and at least one character of the file name; otherwise the unsigned
    // subtraction below would wrap around.
    ASSERT_LT(folder.size() + 1, 1023u);
    cut_ = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
    ASSERT_EQ(cut_.size(), 1023u);
    long_ = cut_ + std::string(1100 - cut_.size(), 'f');
    ASSERT_TRUE(WriteFileText(cut_, "cut"));
  }
  void ExpectCutFileUntouched() { EXPECT_EQ(ReadFileText(cut_), "cut"); }
  TempDir dir_;
  std::string cut_;
  std::string long_;
};

TEST_F(LongPath, ExactlyFittingPathIsUsed) {
  // 1023 characters and the terminating null make 1024 bytes, which must still be accepted.
  EXPECT_EQ(Folder_SetBuffer(cut_.c_str()), 0);
  EXPECT_EQ(std::string(Folder_GetFullPath(cut_.c_str())), cut_);
  EXPECT_EQ(File_Exist(cut_.c_str()), 1);
}

TEST_F(LongPath, EveryPathUserRefusesIt) {
  const char* p = long_.c_str();
  EXPECT_EQ(Folder_SetBuffer(p), -1);
  EXPECT_STREQ(g_FolderBuffer, "") << "the buffer is left empty, not holding a cut path";
  EXPECT_STREQ(Folder_GetFullPath(p), "");
  EXPECT_EQ(File_Exist(p), 0);
  {
    CaptureStdout out;
    FILE* f = nullptr;
    // "r+b" opens an existing file without creating one, so a cut path would open the short file
    // and succeed.
    EXPECT_EQ(File_Open(&f, p, "r+b"), -1);
    EXPECT_EQ(out.Take(), "File_Open(" + long_ + ", r+b): File name too long\r\n");
  }
  {
    CaptureStdout out;
    EXPECT_EQ(Folder_Create(p), Folder_CreateFailed);
    EXPECT_EQ(out.Take(), "Folder_Create(" + long_ + "): -1\r\n");
  }
  EXPECT_EQ(File_SaveAll(p, "long", 4), File_Save_CannotCreate);
  {
    CaptureStdout out;
    // The long path is tried as target and as source, since either one could be cut.
    EXPECT_EQ(File_Rename(cut_.c_str(), p), -1);
    EXPECT_EQ(File_Rename(p, (dir_ / "x").c_str()), -1);
    EXPECT_EQ(out.Take(), "Rename failed: File name too long\r\nRename failed: File name too long\r\n");
  }
  wString s{};
  wString_Set(&s, "long");
  // Through a cut path, "w+b" would empty the existing file and "a+b" would add to it; the content
  // check at the end would notice both.
  EXPECT_EQ(wString_Internal_SaveToFile(&s, p, 2, "w+b"), wString_Save_CannotOpen);
  EXPECT_EQ(wString_Internal_SaveToFile(&s, p, 2, "a+b"), wString_Save_CannotOpen);
  wString_Dispose(&s);
  wString r{};
  EXPECT_EQ(wString_ReadFromFile(&r, p, 2), wString_Read_CannotOpen);
  EXPECT_EQ(r.length, 0u);
  wString_Dispose(&r);
  ExpectCutFileUntouched();
  // Counts the entries of the innermost folder, where a file made under a wrong name would appear.
  EXPECT_EQ(CountEntries(cut_.substr(0, cut_.rfind('/'))), 1) << "nothing new beside the cut file";
}

// A file that really lies at a path of 1100 characters: every reader refuses
// the path alike, none opens it behind the shared path buffer's back.
TEST(LongPathReaders, EveryReaderRefusesAnExistingFile) {
  TempDir dir;
  std::string folder = dir.path();
  // Each round adds 201 characters. The loop ends with at least 899, which leaves at most 200 for
  // the file name, within the usual limit for one name.
  while (folder.size() + 201 < 1100) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string path = folder + "/" + std::string(1100 - folder.size() - 1, 'f');
  ASSERT_EQ(path.size(), 1100u);
  // The write succeeds, so the system accepts this path and the refusals below come from the
  // readers themselves.
  ASSERT_TRUE(WriteFileText(path, "content"));

  EXPECT_EQ(File_Exist(path.c_str()), 0);
  wString s{};
  EXPECT_EQ(wString_ReadFromFile(&s, path.c_str(), 2), wString_Read_CannotOpen);
  wString_Dispose(&s);
  ScopedBuffer b(-1);
  CaptureStdout out;
  EXPECT_EQ(Buffer_ReadFromFile(b.get(), path.c_str()), -1);
  EXPECT_EQ(out.Take(), "") << "refused before its size line";
  EXPECT_EQ(b->m_DataSize, 0u);
}

// --- directory reader ---------------------------------------------------------------

struct Seen {
  // Copies as strings, because the tinydir_file they come from lives for one round of the loop
  // only.
  std::string path;
  std::string extension;
  int is_dir;
  int is_reg;
};

TEST_F(FileTest, WalksFolderEntries) {
  ASSERT_TRUE(WriteFileText(Path("archive.tar.gz"), "x"));
  ASSERT_TRUE(WriteFileText(Path("README"), "x"));
  ASSERT_TRUE(WriteFileText(Path(".hidden"), "x"));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  tinydir_dir dir;
  ASSERT_EQ(tinydir_open(&dir, dir_.path().c_str()), 0);
  // Entries come in no fixed order, so they are collected by name before being compared.
  std::map<std::string, Seen> seen;
  // has_next tells whether there is a current entry. tinydir_readfile describes that entry without
  // moving on, and tinydir_next steps to the following one.
  while (dir.has_next) {
    tinydir_file file;
    ASSERT_EQ(tinydir_readfile(&dir, &file), 0);
    seen[file.name] = Seen{file.path, file.extension, file.is_dir, file.is_reg};
    // The extension is a pointer into the name, at its end when there is none. The text after the
    // last dot counts, so "archive.tar.gz" gives "gz" and ".hidden" gives "hidden".
    EXPECT_GE(file.extension, file.name);
    EXPECT_LE(file.extension, file.name + strlen(file.name));
    ASSERT_EQ(tinydir_next(&dir), 0);
  }
  tinydir_file after;
  // Cleared first, so that the ENOENT checked below must come from this call.
  errno = 0;
  EXPECT_EQ(tinydir_readfile(&dir, &after), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tinydir_next(&dir), -1);
  tinydir_close(&dir);
  EXPECT_EQ(dir._d, nullptr);
  EXPECT_EQ(dir.has_next, 0);

  const std::map<std::string, Seen> expected = {
      {".", {dir_ / ".", "", 1, 0}},
      {"..", {dir_ / "..", "", 1, 0}},
      {"archive.tar.gz", {dir_ / "archive.tar.gz", "gz", 0, 1}},
      {"README", {dir_ / "README", "", 0, 1}},
      {".hidden", {dir_ / ".hidden", "hidden", 0, 1}},
      {"sub", {dir_ / "sub", "", 1, 0}},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, e] : expected) {
    ASSERT_EQ(seen.count(name), 1u) << name;
    const Seen& s = seen[name];
    EXPECT_EQ(s.path, e.path) << name;
    EXPECT_EQ(s.is_dir, e.is_dir) << name;
    EXPECT_EQ(s.is_reg, e.is_reg) << name;
    // "." and ".." have the text after their last dot: nothing.
    EXPECT_EQ(s.extension, e.extension) << name;
  }
}

TEST(TinyDir, OpenFailures) {
  struct Case {
    const char* path;
    int error;
  };
  // As long as the limit itself, which is already refused.
  const std::string too_long(TinyDir_PathMax, 'p');
  const Case cases[] = {
      {"", EINVAL}, {nullptr, EINVAL}, {"/nonexistent-folder-for-test", ENOENT}, {too_long.c_str(), ENAMETOOLONG}};
  for (const Case& c : cases) {
    tinydir_dir dir;
    // Junk in the record stands in for an old stream pointer, so the null check below passes only
    // if the failed open resets it.
    memset(&dir, 0x5A, sizeof dir);
    errno = 0;
    EXPECT_EQ(tinydir_open(&dir, c.path), -1);
    EXPECT_EQ(errno, c.error) << (c.path ? c.path : "(none)");
    // Closed after every failure: no stale stream that tinydir_close would close.
    EXPECT_EQ(dir._d, nullptr) << (c.path ? c.path : "(none)");
    EXPECT_EQ(dir.has_next, 0) << (c.path ? c.path : "(none)");
    // Closing after a failed open must do no harm, so callers can clean up without asking how the
    // open went.
    tinydir_close(&dir);
  }
  tinydir_dir dir;
  ASSERT_EQ(tinydir_open(&dir, "/nonexistent-folder-for-test"), -1);
  EXPECT_EQ(dir._d, nullptr) << "closed after a failed open";
  EXPECT_EQ(dir.has_next, 0);
}

}  // namespace
