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

// A generated application document of `blocks` blocks chained through their
// pins, alternating between the AND gate (201) and the Math block (701): each
// Math block adds 0.5 to the previous Math block's "Output"; each AND gate,
// both inputs inverted, takes the previous gate's "Output" and the "Error" of
// the Math block before it, so the gates alternate true and false along the
// chain. Block i (from 0) has the id i + 1 and the uuid blockUuidPrefix
// followed by i + 2 in 12 digits (the prefix holds the first 24 characters).
inline std::string ChainDocument(const char* appUuid, const char* blockUuidPrefix, int blocks) {
  std::string doc = std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") +
                    appUuid + R"(", "name": "Chain", "description": "A chain of gates and sums", "block": [)";
  char block[512];
  for (int i = 0; i < blocks; ++i) {
    const bool gate = i % 2 == 0;
    int n = snprintf(block, sizeof block, R"(%s{"id": %d, "type": %d, "uuid": "%s%012d")", i == 0 ? "" : ", ", i + 1,
                     gate ? 201 : 701, blockUuidPrefix, i + 2);
    doc.append(block, static_cast<size_t>(n));
    if (gate && i >= 2) {  // ids: previous gate i - 1, the Math block before it i
      n = snprintf(block, sizeof block,
                   R"(, "input": [{"type": "BOOL", "name": "Input1", "output": "Output", "block": %d}, )"
                   R"({"type": "BOOL", "name": "Input2", "output": "Error", "block": %d}])",
                   i - 1, i);
      doc.append(block, static_cast<size_t>(n));
    } else if (!gate && i >= 3) {  // the previous Math block, id i - 1
      n = snprintf(block, sizeof block,
                   R"(, "input": [{"type": "DEC", "name": "Input1", "output": "Output", "block": %d}])", i - 1);
      doc.append(block, static_cast<size_t>(n));
    }
    doc += gate ? R"(, "constant": {"InvertInput1": 1, "InvertInput2": 1}})"
                : R"(, "constant": {"Type": 0, "Input2": 0.5}})";
  }
  doc += "]}}";
  return doc;
}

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
    if (LogicsApp_Initialize(engine_.get(), path_.c_str(), nullptr, nullptr, nullptr, nullptr, &app) != 0)
      return nullptr;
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
