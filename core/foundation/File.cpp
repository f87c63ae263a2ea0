/*
 * Wraps stdio, POSIX file calls and directory walking behind integer result codes. Opening,
 * creating, renaming and saving first copy a path into one static buffer, so its contents last
 * only until the next call that sets it. Replacing a whole file chains mkstemp, the timed
 * descriptor writer, fsync, close and rename, and the target's name passes to the new data only in
 * the last step. The directory reader keeps its state in the caller's record: open loads the first
 * entry, readfile describes the current one, next advances and close releases the stream.
 */
#include "core/foundation/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/foundation/DateTime.h"

char g_FolderBuffer[FolderBuffer_Size];

int Folder_SetBuffer(const char* path) {
  // The buffer is cleared before path is read, so path must not point into g_FolderBuffer itself.
  // The zeros also supply the NUL that the copy of len bytes leaves out.
  memset(g_FolderBuffer, 0, sizeof g_FolderBuffer);
  if (path == nullptr) return -1;
  size_t len = strnlen(path, FolderBuffer_Size);
  if (len >= FolderBuffer_Size) return -1;  // would be cut: refuse rather than open another path
  memcpy(g_FolderBuffer, path, len);
  return 0;
}

int File_Exist(const char* path) {
  if (Folder_SetBuffer(path) != 0) return 0;
  struct stat st {};
  return stat(g_FolderBuffer, &st) == 0 ? 1 : 0;
}

char* Folder_GetFullPath(const char* path) {
  Folder_SetBuffer(path);
  return g_FolderBuffer;
}

namespace {

// The folder's last path component is "certs": it holds key material.
bool IsKeyFolder(const char* path) {
  // Trailing slashes are dropped so that "a/certs/" matches as "a/certs" does; without a slash the
  // whole text is compared. "certs/a" is no match.
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return p.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "certs") == 0;
}

}  // namespace

int Folder_Create(const char* path) {
  int result;
  if (Folder_SetBuffer(path) != 0) {
    result = Folder_CreateFailed;
  } else {
    // The narrower mode goes into mkdir itself, so the folder has it from the moment it exists.
    mode_t mode = IsKeyFolder(g_FolderBuffer) ? 0700 : 0777;
    if (mkdir(g_FolderBuffer, mode) == 0) {
      result = Folder_Created;
    } else {
      result = errno == EEXIST ? Folder_Exists : Folder_CreateFailed;
    }
  }
  printf("Folder_Create(%s): %i\r\n", path ? path : "", result);
  return result;
}

int File_Open(FILE** out, const char* path, const char* mode) {
  FILE* f = nullptr;
  if (out == nullptr || mode == nullptr || path == nullptr) {
    // errno is set by hand where fopen is not reached, because the message below prints its text.
    errno = EINVAL;
  } else if (Folder_SetBuffer(path) == 0) {
    f = fopen(g_FolderBuffer, mode);
  } else {
    errno = ENAMETOOLONG;
  }
  if (f == nullptr) {
    printf("File_Open(%s, %s): %s\r\n", path ? path : "", mode ? mode : "", strerror(errno));
    return -1;
  }
  *out = f;
  return 0;
}

uint32_t File_GetSize(FILE* stream) {
  long size = File_Length(stream);
  if (size < 0) return 0;
  return static_cast<uint64_t>(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

long File_Length(FILE* stream) {
  if (stream == nullptr || fseek(stream, 0, SEEK_END) != 0) return -1;
  long size = ftell(stream);
  // Goes back to the start before size is checked, so the position is reset even when ftell
  // failed.
  if (fseek(stream, 0, SEEK_SET) != 0) return -1;
  return size < 0 ? -1 : size;
}

int File_ReadAll(FILE* stream, void* buffer, int max) {
  if (buffer == nullptr) return 1;
  long size = File_Length(stream);
  if (size < 0) return -1;
  if (size == 0 || max <= 0) return 0;
  size_t want =
      static_cast<size_t>(size) < static_cast<size_t>(max) ? static_cast<size_t>(size) : static_cast<size_t>(max);
  size_t got = 0;
  // fread may deliver less than asked. A call that yields nothing ends the loop, and the bytes
  // read so far are still returned.
  while (got < want) {
    size_t n = fread(static_cast<char*>(buffer) + got, 1, want - got, stream);
    if (n == 0) break;
    got += n;
  }
  return static_cast<int>(got);
}

int File_WriteAll(FILE* stream, const void* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t w = fwrite(static_cast<const char*>(data) + done, 1, n - done, stream);
    if (w == 0) return -1;
    done += w;
  }
  return static_cast<int>(n);
}

bool File_TimedOut(uint32_t start_s, int timeout_s) {
  // Adding in 64 bits keeps the deadline from wrapping: 4294967290 + 10 would be 4 in 32 bits and
  // count as passed at once. A time-out of 0 has passed immediately.
  return timeout_s >= 0 && uint64_t{SystemMonotonic()} >= uint64_t{start_s} + static_cast<uint64_t>(timeout_s);
}

int File_WriteFd(int fd, const void* data, size_t n, int timeout_s) {
  uint32_t start = SystemMonotonic();
  int idle = 0;  // writes that moved nothing, in this call
  size_t done = 0;
  while (done < n) {
    if (File_TimedOut(start, timeout_s)) return File_Write_TimedOut;
    ssize_t w = write(fd, static_cast<const char*>(data) + done, n - done);
    if (w <= 0) {
      // A write that makes progress does not reset idle, so the limit applies to the call's total.
      if (++idle >= File_MaxIdleTries) return File_Write_Failed;
      continue;
    }
    done += static_cast<size_t>(w);
  }
  return File_Write_OK;
}

int File_SaveAllTimed(const char* path, const void* data, size_t n, int timeout_s) {
  if (Folder_SetBuffer(path) != 0) return File_Save_CannotCreate;
  std::string target(g_FolderBuffer);
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // replaces the six X characters in place, so temp then holds the real name.
  std::string temp = target + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return File_Save_CannotCreate;
  // mkstemp creates 0600: a replaced file keeps its own bits, a new one gets
  // the usual mode of new files.
  struct stat old {};
  if (stat(target.c_str(), &old) == 0) {
    fchmod(fd, old.st_mode & 07777);
  } else {
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 a new file gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  int result = File_Save_OK;
  switch (File_WriteFd(fd, data, n, timeout_s)) {
    case File_Write_OK: break;
    case File_Write_TimedOut: result = File_Save_TimedOut; break;
    default: result = File_Save_WriteFailed; break;
  }
  // The data must be on disk before rename gives it the target's name, or a crash could leave that
  // name on incomplete contents. close runs whatever the result, and its failure does not replace
  // an earlier one.
  if (result == File_Save_OK && fsync(fd) != 0) result = File_Save_WriteFailed;
  if (close(fd) != 0 && result == File_Save_OK) result = File_Save_WriteFailed;
  if (result == File_Save_OK && rename(temp.c_str(), target.c_str()) != 0) result = File_Save_RenameFailed;
  if (result != File_Save_OK) unlink(temp.c_str());
  return result;
}

int File_SaveAll(const char* path, const void* data, size_t n) { return File_SaveAllTimed(path, data, n, -1); }

int File_Rename(const char* from, const char* to) {
  int r = -1;
  // The copy of to only tests its length; from must come second because rename takes it from the
  // buffer.
  if (Folder_SetBuffer(to) != 0 || Folder_SetBuffer(from) != 0) {
    errno = from == nullptr || to == nullptr ? EINVAL : ENAMETOOLONG;
  } else {
    r = rename(g_FolderBuffer, to);
  }
  if (r != 0) {
    printf("Rename failed: %s\r\n", strerror(errno));
    return -1;
  }
  return 0;
}

int File_MoveNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  // These two errors mean that the no-replace flag is not supported; others are final. link itself
  // fails when to exists, so testing and taking the name are one step.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from, to) != 0) return errno == EEXIST ? 1 : -1;
  return unlink(from) == 0 ? 0 : -1;
}

int File_KeepBadCopy(const char* path, int copies, std::string* name) {
  for (int n = 0; n < copies; ++n) {
    *name = path;
    *name += ".bad";
    if (n > 0) {
      *name += '.';
      *name += std::to_string(n);
    }
    const int r = File_MoveNoReplace(path, name->c_str());
    // Only a taken name leads to the next try. With copies 3 the names are .bad, .bad.1 and
    // .bad.2.
    if (r != 1) return r;
  }
  return 1;
}

// --- directory reader --------------------------------------------------------

int tinydir_open(tinydir_dir* dir, const char* path) {
  if (dir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Every failure leaves a closed reader, so that tinydir_close after it is harmless.
  memset(dir, 0, sizeof *dir);
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  if (strlen(path) >= TinyDir_PathMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(dir->path, path);
  DIR* d = opendir(path);
  if (d == nullptr) {
    tinydir_close(dir);
    errno = ENOENT;
    return -1;
  }
  dir->_d = d;
  dir->has_next = 1;
  errno = 0;
  // Loading the first entry here lets has_next be right before the first tinydir_readfile.
  dir->_e = readdir(d);
  if (dir->_e == nullptr) dir->has_next = 0;
  return 0;
}

int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file) {
  if (dir == nullptr || file == nullptr || dir->_e == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const dirent* e = static_cast<const dirent*>(dir->_e);
  size_t plen = strlen(dir->path);
  size_t nlen = strlen(e->d_name);
  if (plen + 1 + nlen >= TinyDir_PathMax || nlen >= TinyDir_NameMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(file->path, dir->path, plen);
  file->path[plen] = '/';
  memcpy(file->path + plen + 1, e->d_name, nlen + 1);
  memcpy(file->name, e->d_name, nlen + 1);
  char* dot = strrchr(file->name, '.');
  // Points into this record's own name, so a copied record still refers to the original.
  // "a.tar.gz" gives "gz", and a name without a dot gives "".
  file->extension = dot ? dot + 1 : file->name + nlen;
  file->is_dir = 0;
  file->is_reg = 0;
  if (stat(file->path, &file->_s) != 0) return -1;  // e.g. a dangling link: named, no status
  file->is_dir = S_ISDIR(file->_s.st_mode) ? 1 : 0;
  file->is_reg = S_ISREG(file->_s.st_mode) ? 1 : 0;
  return 0;
}

int tinydir_next(tinydir_dir* dir) {
  if (dir == nullptr || !dir->has_next || dir->_d == nullptr) {
    errno = ENOENT;
    return -1;
  }
  // The previous entry may be overwritten by this call, so read it with tinydir_readfile first.
  // Running off the end still returns 0; only the call after that fails.
  dir->_e = readdir(static_cast<DIR*>(dir->_d));
  if (dir->_e == nullptr) dir->has_next = 0;
  return 0;
}

void tinydir_close(tinydir_dir* dir) {
  if (dir == nullptr) return;
  if (dir->_d) closedir(static_cast<DIR*>(dir->_d));
  // Clearing _d is what makes a second close do nothing.
  memset(dir, 0, sizeof *dir);
}
