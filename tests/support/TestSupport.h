// Helpers shared by the test executables: a virtual clock behind the clock
// seam, a temporary working folder, and captured standard output.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/DateTime.h"

// Installs itself as the clock source for its lifetime; time moves only when
// the test moves it.
class VirtualClock {
 public:
  explicit VirtualClock(uint64_t monotonic_ms = 1000000, uint64_t realtime_ms = 1700000000000ULL);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void Advance(uint64_t ms) {
    monotonic_ += ms;
    realtime_ += ms;
  }
  void SetMonotonic(uint64_t ms) { monotonic_ = ms; }
  void SetRealtime(uint64_t ms) { realtime_ = ms; }
  uint64_t monotonic() const { return monotonic_; }
  uint64_t realtime() const { return realtime_; }

 private:
  static uint64_t Mono(void* self) { return static_cast<VirtualClock*>(self)->monotonic_; }
  static uint64_t Real(void* self) { return static_cast<VirtualClock*>(self)->realtime_; }
  uint64_t monotonic_;
  uint64_t realtime_;
  ClockSource source_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
// With chdir set, the process works in it for the object's lifetime.
class TempDir {
 public:
  explicit TempDir(bool chdir_into = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes a whole file; false on failure.
bool WriteFileText(const std::string& path, const std::string& content);

// How often part stands in text, counted without overlap.
size_t CountText(const std::string& text, const std::string& part);

// Where the first "UUID(" + a lower-case UUID text + ")" stands in text at or
// after from; npos when none.
size_t FindUuidValueText(const std::string& text, size_t from = 0);
// Its length: "UUID(", 36 characters, ")".
constexpr size_t k_UuidValueTextLength = 42;

// The file descriptors the process holds open now (entries of /proc/self/fd).
int OpenDescriptorCount();

// Runs a shell command; its standard output goes into output (when given).
// Returns the exit status, or -1 when it could not be run or did not exit.
int RunCommand(const std::string& command, std::string* output = nullptr);

// An end-to-end check of the built controller: /usr/bin/python3 runs script
// with the controller and folder as its arguments, in a network namespace of
// its own with an "eth0" of 02:00:00:00:00:01 (tests/core/netns-run.sh), its
// output into output. The script's exit status; -2 when namespaces cannot be
// made here (the caller skips), -3 when the controller is not built.
int RunControllerCheck(const std::string& script, const std::string& folder, std::string* output);

// Sets TZ (and tzset) for its lifetime; the previous TZ is restored afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Captures what the process writes to standard output (file descriptor 1,
// including printf) between construction and Take().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string Take();  // stops capturing and returns the text

 private:
  int saved_fd_ = -1;
  std::string file_;
  bool active_ = false;
};
