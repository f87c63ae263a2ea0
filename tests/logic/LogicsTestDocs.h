// Documents for the logic tests: uuids of a recognisable pattern, block
// objects, connections and version 4 application documents, and a worker
// that never sleeps. Header-only, shared by the application, engine and
// editing tests.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"

namespace logics_test {

inline std::string Uuid(int n) {
  char text[40];
  snprintf(text, sizeof text, "5a5a5a5a-0000-4000-8000-%012d", n);
  return text;
}

inline std::string AppPath(const std::string& uuid) { return "Logics/apps/" + uuid + ".wlogic"; }

inline std::string Block(int id, uint32_t type, const std::string& uuid, const std::string& members = "") {
  return "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" + uuid + "\"" +
         (members.empty() ? "" : ", " + members) + "}";
}

inline std::string Input(const char* kind, const char* name, const char* output, int block) {
  return std::string("{\"type\": \"") + kind + "\", \"name\": \"" + name + "\", \"output\": \"" + output +
         "\", \"block\": " + std::to_string(block) + "}";
}

inline std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

// A version 4 document; fileExtra and docExtra are members added to "file" and to the document.
inline std::string Doc(const std::string& uuid, const std::vector<std::string>& blocks,
                       const std::string& fileExtra = "", const std::string& docExtra = "") {
  return "{\"version\": 4, \"hash\": {\"t\": 0, \"h\": \"\", \"s\": true}, " +
         (docExtra.empty() ? "" : docExtra + ", ") + "\"file\": {\"uuid\": \"" + uuid +
         "\", \"name\": \"Test\", \"version\": 3" + (fileExtra.empty() ? "" : ", " + fileExtra) + ", \"block\": [" +
         Join(blocks) + "]}}";
}

inline JanssonPtr LoadJson(const std::string& path) {
  json_error_t error;
  return JanssonPtr(json_load_file(path.c_str(), 0, &error));
}

inline JanssonPtr ParseJson(const std::string& text) {
  json_error_t error;
  return JanssonPtr(json_loads(text.c_str(), 0, &error));
}

inline void NoSleep(uint32_t) {}

// The task worker for one test, never sleeping between iterations.
struct WorkerScope {
  WorkerScope() {
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
  }
  ~WorkerScope() {
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
};

}  // namespace logics_test
