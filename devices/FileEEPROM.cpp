#include "devices/FileEEPROM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/foundation/Log.h"
#include "core/foundation/wString.h"

namespace {

// A stdio call that moves nothing is tried again; the eleventh in a row gives up.
constexpr int k_MaxEmptyCalls = 10;
// Zero fill of a gap goes out in pieces of this many bytes.
constexpr size_t k_ZeroChunk = 4096;

bool SeekTo(FILE* file, uint64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

// Writes n bytes at the handle's position: 0; -2 too many calls took nothing;
// -3 write error. written receives what went out.
int WriteBytes(FILE* file, const uint8_t* bytes, size_t n, size_t* written) {
  int empty = 0;  // not cleared by progress: a file that keeps stalling gives up
  *written = 0;
  while (*written < n) {
    size_t moved = fwrite(bytes + *written, 1, n - *written, file);
    if (moved == 0) {
      if (ferror(file)) {
        clearerr(file);
        return FileEEPROM_Write_Failed;
      }
      if (++empty > k_MaxEmptyCalls) return FileEEPROM_Write_Stalled;
      continue;
    }
    *written += moved;
  }
  return 0;
}

// Writes n zero bytes at the handle's position: the result of WriteBytes.
int WriteZeros(FILE* file, uint64_t n) {
  static const uint8_t zeros[k_ZeroChunk] = {};
  while (n > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, k_ZeroChunk));
    size_t written = 0;
    int rc = WriteBytes(file, zeros, piece, &written);
    if (rc != 0) return rc;
    n -= piece;
  }
  return 0;
}

// The file's length from the file system, or -1.
int64_t LengthOnDisk(FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Read-write, created when missing, never truncated (a store that exists
// keeps its bytes even if the first open fails for another reason); none on failure.
FILE* OpenStore(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  FILE* file = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
  if (file == nullptr && fd >= 0) close(fd);
  return file;
}

// The file of an on-use store, open for one read or write and closed after it.
class UseScope {
 public:
  explicit UseScope(FileEEPROM* eeprom) : eeprom_(eeprom) {
    if (eeprom->file == nullptr && eeprom->openOnUse != 0 && eeprom->path != nullptr) {
      eeprom->file = OpenStore(eeprom->path);
      opened_ = eeprom->file != nullptr;
    }
  }
  ~UseScope() {
    if (!opened_) return;
    fclose(eeprom_->file);  // writes are flushed already
    eeprom_->file = nullptr;
  }
  UseScope(const UseScope&) = delete;
  UseScope& operator=(const UseScope&) = delete;

 private:
  FileEEPROM* eeprom_;
  bool opened_ = false;
};

}  // namespace

int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path) {
  eeprom->file = nullptr;
  eeprom->size = 0;
  eeprom->openOnUse = 0;
  eeprom->path = path != nullptr ? strdup_(path) : nullptr;
  if (eeprom->path == nullptr) return FileEEPROM_Init_NoMemory;

  FILE* file = OpenStore(eeprom->path);
  if (file == nullptr) {
    wrintf("Failed to open %s", eeprom->path);
    return FileEEPROM_Init_NotOpened;
  }
  if (fseeko(file, 0, SEEK_END) != 0) {
    fclose(file);
    wrintf("Failed to open %s", eeprom->path);
    return FileEEPROM_Init_NotOpened;
  }
  off_t end = ftello(file);
  eeprom->file = file;
  eeprom->size = end > 0 ? static_cast<uint64_t>(end) : 0;
  return eeprom->size == 0 ? FileEEPROM_Init_New : FileEEPROM_Init_HasContent;
}

int FileEEPROM_InitializeOnUse(FileEEPROM* eeprom, const char* path) {
  const int rc = FileEEPROM_Initialize(eeprom, path);
  if (rc < 0) return rc;
  fclose(eeprom->file);
  eeprom->file = nullptr;
  eeprom->openOnUse = 1;
  return rc;
}

namespace {

int32_t ReadOpen(FileEEPROM* eeprom, uint32_t offset, uint8_t* buffer, int32_t length) {
  if (eeprom->file == nullptr) return FileEEPROM_Read_NotOpen;
  if (length < 0) length = 0;  // nothing to fill; the offset is still checked
  if (length > 0) std::memset(buffer, 0, static_cast<size_t>(length));

  if (offset >= eeprom->size) {
    // Another writer may have grown the file since we last looked.
    int64_t onDisk = LengthOnDisk(eeprom->file);
    if (onDisk < 0 || static_cast<uint64_t>(onDisk) <= offset) return FileEEPROM_Read_PastEnd;
    eeprom->size = static_cast<uint64_t>(onDisk);
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), eeprom->size - offset));

  if (!SeekTo(eeprom->file, offset)) return FileEEPROM_Read_Failed;
  size_t got = 0;
  int empty = 0;
  while (got < want) {
    size_t moved = fread(buffer + got, 1, want - got, eeprom->file);
    if (moved > 0) {
      got += moved;
      empty = 0;
      continue;
    }
    if (feof(eeprom->file)) {
      clearerr(eeprom->file);
      break;  // shorter than we knew: what was there, zeros after it
    }
    if (ferror(eeprom->file)) {
      clearerr(eeprom->file);
      return FileEEPROM_Read_Failed;
    }
    if (++empty > k_MaxEmptyCalls) return FileEEPROM_Read_Stalled;
  }
  return static_cast<int32_t>(got);
}

int32_t WriteOpen(FileEEPROM* eeprom, uint32_t offset, const uint8_t* bytes, int32_t length) {
  if (eeprom->file == nullptr) {
    wrintf("FileEEPROM_Write failed: File not opened!");
    return FileEEPROM_Write_NotOpen;
  }
  if (offset > eeprom->size) {
    // Bytes another writer added since we looked are not ours to zero.
    int64_t onDisk = LengthOnDisk(eeprom->file);
    if (onDisk > 0 && static_cast<uint64_t>(onDisk) > eeprom->size) {
      eeprom->size = static_cast<uint64_t>(onDisk);
    }
  }
  if (offset > eeprom->size) {
    if (!SeekTo(eeprom->file, eeprom->size)) return FileEEPROM_Write_Failed;
    int rc = WriteZeros(eeprom->file, offset - eeprom->size);
    if (rc != 0) return rc;
    if (fflush(eeprom->file) != 0) return FileEEPROM_Write_Failed;
    eeprom->size = offset;
  }
  if (!SeekTo(eeprom->file, offset)) return FileEEPROM_Write_Failed;
  if (length <= 0) return 0;

  size_t written = 0;
  int rc = WriteBytes(eeprom->file, bytes, static_cast<size_t>(length), &written);
  // Whatever reached the stream goes to the file now: a value reported
  // written must survive a crash of the process.
  const bool flushed = fflush(eeprom->file) == 0;
  if (written > 0) eeprom->size = std::max<uint64_t>(eeprom->size, uint64_t{offset} + written);
  if (rc != 0) return rc;
  if (!flushed) return FileEEPROM_Write_Failed;
  return static_cast<int32_t>(written);
}

}  // namespace

int32_t FileEEPROM_Read(FileEEPROM* eeprom, uint32_t offset, uint8_t* buffer, int32_t length) {
  UseScope use(eeprom);
  return ReadOpen(eeprom, offset, buffer, length);
}

int32_t FileEEPROM_Write(FileEEPROM* eeprom, uint32_t offset, const uint8_t* bytes, int32_t length) {
  UseScope use(eeprom);
  return WriteOpen(eeprom, offset, bytes, length);
}

int _FileEEPROM_Read(void* eeprom, uint32_t offset, uint8_t* buffer, int32_t length) {
  int32_t n = FileEEPROM_Read(static_cast<FileEEPROM*>(eeprom), offset, buffer, length);
  return n == length ? 0 : -1;
}

int _FileEEPROM_Write(void* eeprom, uint32_t offset, const uint8_t* bytes, int32_t length) {
  int32_t n = FileEEPROM_Write(static_cast<FileEEPROM*>(eeprom), offset, bytes, length);
  return n == length ? 0 : -1;
}

void FileEEPROM_Dispose(FileEEPROM* eeprom) {
  if (eeprom->file != nullptr) {
    fflush(eeprom->file);
    fclose(eeprom->file);
    eeprom->file = nullptr;
  }
  free(eeprom->path);
  eeprom->path = nullptr;
  eeprom->size = 0;
  eeprom->openOnUse = 0;
}
