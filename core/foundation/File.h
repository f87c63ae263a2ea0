// Files, folders and the directory reader. Every function passes its path
// through the shared path buffer g_FolderBuffer; a path that does not fit in
// it (1024 characters or more) is refused with the function's failure code
// rather than cut. Paths are used unchanged (relative to the working directory).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

constexpr int FolderBuffer_Size = 1024;
extern char g_FolderBuffer[FolderBuffer_Size];

// Clears g_FolderBuffer and copies path into it: 0, or -1 when the path is none
// or 1024 characters or longer (the buffer is then left empty).
int Folder_SetBuffer(const char* path);

// 1 when the file system reports a status for the path (anything), else 0.
int File_Exist(const char* path);
// g_FolderBuffer holding the path (empty when it does not fit).
char* Folder_GetFullPath(const char* path);
// Results of Folder_Create.
enum Folder_Create_Result : int {
  Folder_Created = 0,
  Folder_Exists = 1,
  Folder_CreateFailed = -1,
};
// 0 created; 1 already exists; -1 other failure. Mode 0777 before the umask,
// 0700 for a folder named "certs". Prints "Folder_Create(%s): %i\r\n" every time.
int Folder_Create(const char* path);
// 0 with the stream in out; -1 after printing "File_Open(%s, %s): %s\r\n".
int File_Open(FILE** out, const char* path, const char* mode);
// The stream's size in bytes (0 when it cannot be taken, at most UINT32_MAX);
// the position is left at the start.
uint32_t File_GetSize(FILE* stream);
// The stream's size in bytes with its position set to the start, or -1 when
// the size cannot be taken or the start cannot be set (a pipe). The one size
// rule of every whole-file reader.
long File_Length(FILE* stream);
// Bytes read from the start (at most max and the file size); 1 when buffer is
// none; -1 the size cannot be taken; 0 for an empty file or max <= 0.
int File_ReadAll(FILE* stream, void* buffer, int max);
// Writes n bytes at the stream's position: n written, or -1 on a write error.
int File_WriteAll(FILE* stream, const void* data, size_t n);
// Owns a stream: fclose (which flushes it) when the owner goes.
struct FileCloser {
  void operator()(FILE* stream) const { fclose(stream); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads or writes that move nothing, in one call, before the call gives up.
constexpr int File_MaxIdleTries = 12;
// True once the monotonic seconds have reached start_s + timeout_s; never when
// timeout_s is negative. The time-out rule of the timed readers and writers.
bool File_TimedOut(uint32_t start_s, int timeout_s);

// Result codes of File_WriteFd.
enum File_Write_Result : int {
  File_Write_OK = 0,
  File_Write_Failed = -1,  // the 12th write that moves nothing, or an error
  File_Write_TimedOut = -2,
};

// Writes n bytes to a file descriptor. A write that moves nothing is retried;
// the 12th such write in one call fails. Before each attempt, once the
// monotonic seconds reach the call's start + timeout_s (timeout_s < 0: never)
// it gives up. 0; -1 writing fails; -2 the time-out passed.
int File_WriteFd(int fd, const void* data, size_t n, int timeout_s);
// Result codes of File_SaveAllTimed and File_SaveAll.
enum File_Save_Result : int {
  File_Save_OK = 0,
  File_Save_CannotCreate = -1,  // also a path of 1024 characters or more
  File_Save_WriteFailed = -2,   // write or flush failed
  File_Save_RenameFailed = -3,
  File_Save_TimedOut = -4,
};

// Replaces path with n bytes: written to a temporary file in the same folder,
// flushed and renamed over path, so a crash leaves the old or the new file.
// A replaced file keeps its permission bits; a new one gets 0666 less the
// umask. 0; -1 cannot create (also a path of 1024 characters or more); -2
// write or flush failed; -3 rename failed; -4 the time-out passed (as in
// File_WriteFd). On failure the old file stays and no temporary file remains.
int File_SaveAllTimed(const char* path, const void* data, size_t n, int timeout_s);
// File_SaveAllTimed without a time-out.
int File_SaveAll(const char* path, const void* data, size_t n);
// 0, or -1 after printing "Rename failed: %s\r\n" (also for a path of 1024
// characters or more). An existing target is replaced.
int File_Rename(const char* from, const char* to);
// Moves from to to unless to exists: 0 moved; 1 to exists (nothing moved); -1
// another failure (errno says why). A file system without the no-replace
// rename gets a link and an unlink, which refuse an existing target the same.
int File_MoveNoReplace(const char* from, const char* to);
// Keeps a file that cannot be read under the first free name of "<path>.bad",
// "<path>.bad.1" ... "<path>.bad.<copies - 1>", never over an earlier copy:
// 0 moved; 1 every name is taken; -1 the move failed (errno says why). name
// receives the name used or tried (for 1, the last one).
int File_KeepBadCopy(const char* path, int copies, std::string* name);

// --- directory reader --------------------------------------------------------

constexpr int TinyDir_PathMax = 4096;
constexpr int TinyDir_NameMax = 256;

// One entry of a folder, filled by tinydir_readfile.
struct tinydir_file {
  char path[TinyDir_PathMax];  // directory path, "/" and the name
  char name[TinyDir_NameMax];  // the entry's name, NUL-terminated
  char* extension;             // into name: after its last ".", or its end ("")
  int is_dir;                  // 1 for a folder (links followed)
  int is_reg;                  // 1 for a regular file (links followed)
  struct stat _s;              // the entry's status (stat of path)
};

// A folder being walked: open, then readfile and next while has_next.
struct tinydir_dir {
  char path[TinyDir_PathMax];  // the folder as given to tinydir_open
  int has_next;                // 1 while _e holds an entry, 0 after the last
  void* _d;                    // the open DIR stream (owned; closed by tinydir_close)
  void* _e;                    // the current struct dirent (owned by the stream)
};

// 0, or -1 with errno set (EINVAL none or empty path; ENAMETOOLONG a path of
// 4096 characters or more; ENOENT cannot open); every failure leaves the
// reader closed (tinydir_close is harmless). Reads the first entry.
int tinydir_open(tinydir_dir* dir, const char* path);
// 0, or -1 with errno set (ENOENT no current entry; ENAMETOOLONG path + "/" +
// name over 4095 or name of 256 or more; or the status cannot be taken, in
// which case path, name and extension are filled and both flags are 0).
int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file);
// Moves to the next entry; has_next turns 0 after the last one. 0, or -1
// (ENOENT) when the walk has already ended.
int tinydir_next(tinydir_dir* dir);
// Closes the stream and clears the reader; harmless on a closed one. Can't fail.
void tinydir_close(tinydir_dir* dir);
