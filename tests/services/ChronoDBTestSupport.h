// The time-series file tests' fixture: a folder of its own, a virtual wall
// clock, one handle, and the second implementation of the file layout
// (chronodb_reference.py) to write and read files beside ours.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/foundation/ComValue.h"
#include "services/ChronoDB.h"
#include "support/TestSupport.h"

inline constexpr const char* k_Uuid = "0b5e1f0c-7a2d-4c3e-9f10-2b3c4d5e6f70";
inline constexpr uint64_t k_Minute = 60000;
inline constexpr uint64_t k_Hour = 3600000;
// 2024-01-15 10:00:00.000 UTC.
inline constexpr uint64_t k_TenAM = 1705312800000ULL;

inline ComValue Double(double x) {
  ComValue v;
  ComValue_SetDouble(&v, x);
  return v;
}
inline ComValue Float(float x) {
  ComValue v;
  ComValue_SetFloat(&v, x);
  return v;
}
inline ComValue Bool(bool x) {
  ComValue v;
  ComValue_SetBool(&v, x);
  return v;
}
inline ComValue Text(const char* x) {
  ComValue v;
  ComValue_SetString(&v, x, 1);
  return v;
}
// Same type, size and payload bytes.
inline bool SameValue(const ComValue& a, const ComValue& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Runs the reference on the command's arguments (and a JSON document on its
// standard input when given); its output, "" when it failed.
inline std::string Reference(const std::string& args, const std::string& json = "") {
  const std::string script = std::string(DORV_TEST_DATA) + "/chronodb_reference.py";
  std::string command = "/usr/bin/python3 " + script + " " + args;
  std::string input;
  if (!json.empty()) {
    input = args.substr(args.rfind(' ') + 1) + ".json";
    if (!WriteFileText(input, json)) return "";
    command += " < " + input;
  }
  std::string out;
  const int rc = RunCommand(command, &out);
  if (!input.empty()) remove(input.c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0 ? out : std::string();
}

struct ChronoDBTest : ::testing::Test {
  TempDir dir;
  VirtualClock clock{1000000, k_TenAM + 500};
  ChronoDB db{};

  ~ChronoDBTest() override { ChronoDB_Dispose(&db); }

  std::string Path() const { return dir / (std::string(k_Uuid) + ".cdb"); }
  std::string Bytes() const { return ReadFileText(Path()); }
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(Bytes().at(at)); }

  // Opens the file of k_Uuid in the folder (the handle closed first).
  int Open() {
    ChronoDB_Dispose(&db);
    return ChronoDB_Initialize(&db, dir.path().c_str(), k_Uuid);
  }
  // A new file formatted with start, interval and type.
  void Format(uint64_t start, uint64_t interval, uint8_t type) {
    ASSERT_EQ(Open(), ChronoDB_Open_New);
    ASSERT_EQ(ChronoDB_Create(&db, start, interval, type), ChronoDB_Create_OK);
  }
  // A file written by the reference from its JSON description ("uuid" added).
  void WriteReference(const std::string& fields) {
    Reference("write " + Path(), "{\"uuid\":\"" + std::string(k_Uuid) + "\"," + fields + "}");
    ASSERT_FALSE(Bytes().empty()) << fields;
  }
  std::string Dump() { return Reference("dump " + Path()); }

  int Set(uint64_t t, const ComValue& v, uint64_t* slotTime = nullptr) {
    uint64_t time = t;
    const int r = ChronoDB_SetValue(&db, &time, &v);
    if (slotTime != nullptr) *slotTime = time;
    return r;
  }
  int Get(uint64_t t, ComValue* v, bool search, uint64_t* slotTime = nullptr) {
    uint64_t time = t;
    const int r = ChronoDB_GetValue(&db, &time, v, search ? 1 : 0);
    if (slotTime != nullptr) *slotTime = time;
    return r;
  }
};
