// Pieces the benchmark binaries share: standard output silenced while a
// benchmark sets up (factories and layers print a line per block or frame),
// and a working folder of its own for a run.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Standard output goes to /dev/null for the lifetime of the object; what was
// printed before is flushed first, so nothing is lost or mixed in.
class Silence {
 public:
  Silence() {
    fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Silence() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int saved_;  // the original standard output, restored on destruction
};

// A fresh folder under /tmp, made the working folder for the object's
// lifetime, then removed with everything in it.
struct BenchFolder {
  std::string path;  // the folder
  std::string old;   // working folder before, restored on destruction
  BenchFolder() {
    old = std::filesystem::current_path().string();
    char templ[] = "/tmp/dorv-bench-XXXXXX";
    path = mkdtemp(templ);
    std::filesystem::current_path(path);
  }
  ~BenchFolder() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(path);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
};
