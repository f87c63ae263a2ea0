/*
 * Lets a test change process-wide state (the clock source, the working folder, TZ, descriptor 1)
 * in a constructor and undo it in the destructor, so overlapping objects of one kind must end in
 * reverse order. The free functions read, write and search text and run shell commands.
 * CaptureStdout collects its text through a temporary file and ReadFileText, and
 * RunControllerCheck goes through RunCommand for both its probe and the script.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

VirtualClock::VirtualClock(uint64_t monotonic_ms, uint64_t realtime_ms)
    : monotonic_(monotonic_ms), realtime_(realtime_ms), source_{this, &Mono, &Real} {
  Clock_SetSource(&source_);
}

// Sets no source at all rather than the one before, so a second clock that ends first leaves the
// outer one uninstalled.
VirtualClock::~VirtualClock() { Clock_SetSource(nullptr); }

TempDir::TempDir(bool chdir_into) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/dorv-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real folder name only after
  // this call.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  if (chdir_into) {
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leaves the folder before deleting it; the error_code overloads keep a failure here from
  // throwing out of the destructor.
  if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFileText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  return static_cast<bool>(out);
}

size_t CountText(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by the length of part, so "aa" counts twice in "aaaa"; part must not be empty, or the
  // search would stay in place.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

size_t FindUuidValueText(const std::string& text, size_t from) {
  const auto uuidAt = [&](size_t at) {
    for (size_t i = 0; i < 36; ++i) {
      const char c = text[at + i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  for (size_t at = text.find("UUID(", from); at != std::string::npos; at = text.find("UUID(", at + 1)) {
    // The length test comes first because it keeps the reads in range: 5 characters of prefix and
    // 36 of UUID put the ')' at offset 41, the last of 42.
    if (text.size() - at >= k_UuidValueTextLength && uuidAt(at + 5) && text[at + 41] == ')') return at;
  }
  return std::string::npos;
}

int OpenDescriptorCount() {
  int n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n - 1;  // the walk's own descriptor
}

int RunCommand(const std::string& command, std::string* output) {
  std::fflush(stdout);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int status = pclose(pipe);
  if (output) *output = text;
  // An exit status of 3 comes back as 3, an end by signal as -1; output is already filled in both
  // cases.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunControllerCheck(const std::string& script, const std::string& folder, std::string* output) {
  const std::string binary = DORV_SUPPORT_BINARY_DIR "/DorvController";
  const std::string netns = DORV_SUPPORT_SOURCE_DIR "/tests/core/netns-run.sh";
  if (access(binary.c_str(), X_OK) != 0) return -3;
  // Static, so the probe runs once per process and later calls reuse its result.
  static const int possible = RunCommand("/bin/sh " + netns + " probe >/dev/null 2>&1");
  if (possible != 0) return -2;
  return RunCommand(
      "/bin/sh " + netns + " eth0 02:00:00:00:00:01 /usr/bin/python3 " + script + " " + binary + " " + folder + " 2>&1",
      output);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

CaptureStdout::CaptureStdout() {
  // Flushes text printed earlier to the real output, which would otherwise land in the capture
  // file.
  std::fflush(stdout);
  char templ[] = "/tmp/dorv-stdout-XXXXXX";
  int fd = mkstemp(templ);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = templ;
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
  active_ = true;
}

std::string CaptureStdout::Take() {
  // A second call returns "", so the destructor can call Take() again after the test did.
  if (!active_) return "";
  std::fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  saved_fd_ = -1;
  active_ = false;
  std::string text = ReadFileText(file_);
  std::remove(file_.c_str());
  return text;
}

CaptureStdout::~CaptureStdout() { Take(); }
