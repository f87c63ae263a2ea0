// Time-series files of any bytes, opened and read: every opening gives one of
// its result codes, a refused file is gone, and an opened one answers reads
// with and without search, a walk and one write next to its end without
// reading or growing out of bounds.
//
// Input: one mode byte, then the file. Mode bit 0 stamps a correct check value
// into the header, so that the fuzzer gets past it to the fields and blocks.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/FuzzQuiet.h"
#include "messaging/crc16.h"
#include "services/ChronoDB.h"

namespace {

constexpr const char* k_Uuid = "f0e1d2c3-b4a5-4697-8879-6a5b4c3d2e1f";
constexpr int k_MaxWalk = 256;  // steps of the walk per input

std::string& Folder() {
  static std::string folder = [] {
    char templ[] = "/tmp/dorv-fuzz-cdb-XXXXXX";
    const char* made = mkdtemp(templ);
    if (made == nullptr) abort();
    return std::string(made);
  }();
  return folder;
}

int CountVisit(void* context, uint64_t, int result, uint64_t, const ComValue* value) {
  if ((result == 0) != (value != nullptr)) abort();
  return ++*static_cast<int*>(context) >= k_MaxWalk ? 1 : 0;
}

void Read(ChronoDB* db, uint64_t t, int search) {
  uint64_t at = t;
  ComValue v;
  ComValue_Clear(&v);
  const int r = ChronoDB_GetValue(db, &at, &v, search);
  if (r != ChronoDB_Get_Found && r != ChronoDB_Get_BadFileType && r != ChronoDB_Get_NoValue &&
      r != ChronoDB_Get_BeforeStart) {
    abort();
  }
  if (r == ChronoDB_Get_Found && (v.type != db->header.valueType || at > t || at < db->header.start)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 1) != 0 && file.size() >= ChronoDB_HeaderSize) {
    const uint16_t crc = crc16_X25(reinterpret_cast<const uint8_t*>(file.data()) + 1, 49);
    file[50] = static_cast<char>(crc >> 8);
    file[51] = static_cast<char>(crc & 0xFF);
  }
  const std::string path = Folder() + "/" + k_Uuid + ".cdb";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!file.empty() && fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
  fclose(f);

  ChronoDB db;
  const int opened = ChronoDB_Initialize(&db, Folder().c_str(), k_Uuid);
  if (opened == ChronoDB_Open_Damaged) {
    if (access(path.c_str(), F_OK) == 0) abort();  // a refused header is never left to be trusted
  } else if (opened == ChronoDB_Open_New) {
    if (!file.empty()) abort();
  } else if (opened == ChronoDB_Open_Existing) {
    const ChronoDB_Header& h = db.header;
    if (h.interval == 0 || h.start % h.interval != 0 || ChronoDB_BlockSize(h.valueType) == 0 || h.end < h.start) {
      abort();
    }
    const uint64_t end = ChronoDB_End(&db);
    for (uint64_t t :
         {h.start - 1, h.start, h.start + h.interval * 9, end - 1, end, end + h.interval * 17, UINT64_MAX}) {
      Read(&db, t, 0);
      Read(&db, t, 1);
    }
    int visits = 0;
    const int64_t n = ChronoDB_Walk(&db, h.start - h.interval, UINT64_MAX, h.interval, CountVisit, &visits);
    if (n != visits) abort();

    // One write into the slot after the last complete block: at most one block more.
    ComValue v;
    uint64_t at = h.start;
    if (ChronoDB_GetValue(&db, &at, &v, 0) != 0) {
      ComValue_Clear(&v);
      v.type = h.valueType;
      v.size = static_cast<uint8_t>(ComValue_SlotSize(h.valueType));
    }
    // (Time 0 would mean the wall clock: a file starting at 0 takes time 1 instead.)
    const uint64_t before = db.store.size;
    at = end != 0 ? end : 1;
    const int r = ChronoDB_SetValue(&db, &at, &v);
    if (r < ChronoDB_Set_Store || r > ChronoDB_Set_Unchanged) abort();
    if (db.store.size > before + ChronoDB_BlockSize(h.valueType) + ChronoDB_HeaderSize) abort();
  } else {
    abort();  // the folder and the uuid are ours: no other code
  }
  ChronoDB_Dispose(&db);
  remove(path.c_str());
  return 0;
}
