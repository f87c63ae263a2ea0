// IO-point files of any bytes: the point is made from the file (a file that
// does not read as a JSON object is kept aside and replaced), worked for a
// few passes (override, saving, logging, bindings), and released. The value
// keeps the point's type, the file left behind reads as a JSON object, and
// nothing grows without bound.
//
// Input: [type selector][direction and level][file bytes...].
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/FuzzG2IO.h"
#include "fuzz/FuzzQuiet.h"

namespace {

constexpr uint8_t k_Types[3] = {ComValue_Type_BOOL, ComValue_Type_DOUBLE, ComValue_Type_STRING};
constexpr const char* k_Uuid = "f1e2d3c4-b5a6-4798-8a9b-0c1d2e3f4a5b";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzFolder inside(FuzzG2IO::Folder());
  FuzzG2IO& world = FuzzG2IO::Get();
  const uint8_t type = k_Types[data[0] % 3];
  const uint32_t direction = data[1] & 1;
  const uint32_t level = 3 + (data[1] >> 1) % 3;
  const std::string path = std::string("G2IO/UUID(") + k_Uuid + ").json";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 2 && fwrite(data + 2, 1, size - 2, f) != size - 2) abort();
  fclose(f);

  wUUID u{};
  uuid_Parse(&u, k_Uuid);
  ComValue id{};
  ComValue_SetUUID(&id, u.bytes);
  json_t* config = json_pack("{s:s, s:s, s:s}", "path", "Fuzz/Point", "description", "d", "unit", "u");
  G2IO point{};
  const int r = G2IO_Initialize(&point, &id, direction, type, level, config);
  json_decref(config);
  if (r != 0) abort();  // a file never keeps a point from being made
  if (point.value.type != type) abort();
  const uint64_t now = SystemMonotonicMS(nullptr);
  for (int pass = 0; pass < 4; ++pass) {
    G2IO_Work(&point, SystemTimeMS(nullptr), now + pass * 1500);
    if (point.value.type != type) abort();
  }
  if (point.connections->entries.count > G2IO_MaxConnections) abort();
  world.Drain(now + 10000);
  G2IO_Dispose(&point);
  world.Drain(now + 20000);

  json_error_t error{};
  json_t* left = json_load_file(path.c_str(), 0, &error);
  if (left != nullptr && !json_is_object(left)) abort();
  json_decref(left);
  std::error_code ec;
  std::filesystem::remove_all("G2IO", ec);
  std::filesystem::remove_all("cdb", ec);
  std::filesystem::create_directories("G2IO/write", ec);
  return 0;
}
