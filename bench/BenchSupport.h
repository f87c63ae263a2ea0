// Pieces the benchmark binaries share: standard output silenced while a
// benchmark sets up (factories and layers print a line per block or frame),
// a working folder of its own for a run, and a logic application document in
// it with the engine and task worker it loads into.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/StateMachineWorker.h"
#include "logic/LogicsApp.h"
#include "tests/logic/LogicsTestFamily.h"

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

// A working folder with an engine record over it ("Logics" and its folders),
// the task worker running, and one application document written to
// "Logics/apps/<uuid>.wlogic".
class BenchApplication {
 public:
  BenchApplication(const char* uuid, const std::string& document)
      : path_(std::string("Logics/apps/") + uuid + ".wlogic") {
    StateMachineWorker_Initialize();
    FILE* f = fopen(path_.c_str(), "wb");
    if (f == nullptr) return;  // nothing to load: Load answers none
    fwrite(document.data(), 1, document.size(), f);
    fclose(f);
  }
  ~BenchApplication() { StateMachineWorker_Dispose(); }
  BenchApplication(const BenchApplication&) = delete;
  BenchApplication& operator=(const BenchApplication&) = delete;

  const std::string& path() const { return path_; }  // the document's file

  // The application loaded from the document, standard output silenced (the
  // factory prints a line per block); none when it does not load.
  LogicsApp* Load() {
    Silence quiet;
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(engine_.get(), path_.c_str(), nullptr, nullptr, nullptr, nullptr, &app) != 0) return nullptr;
    return app;
  }
  // Disposes a loaded application and lets the worker free its removed task.
  void Dispose(LogicsApp* app) {
    Silence quiet;
    LogicsApp_Dispose(app);
    StateMachineWorker_Work();
  }

 private:
  BenchFolder folder_;  // entered first: the engine's folders go inside it
  TestEngine engine_;
  std::string path_;
};
