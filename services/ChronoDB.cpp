#include "services/ChronoDB.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "messaging/crc16.h"

namespace {

// Header field offsets.
constexpr uint32_t k_OffVersion = 0;
constexpr uint32_t k_OffUuid = 1;
constexpr uint32_t k_OffStart = 17;
constexpr uint32_t k_OffEnd = 25;
constexpr uint32_t k_OffInterval = 33;
constexpr uint32_t k_OffType = 41;
constexpr uint32_t k_OffTag = 42;
constexpr uint32_t k_OffCrc = 50;
constexpr uint32_t k_CrcFirst = 1;  // the check value covers bytes 1 to 49
constexpr uint32_t k_CrcLength = k_OffCrc - k_CrcFirst;
static_assert(k_OffCrc + 2 == ChronoDB_HeaderSize);

constexpr uint32_t k_MaxBlockSize = 1024 + ChronoDB_MapSize;  // STRING

// A type with a fixed slot form that takes values: UI8 to IP (NONE holds nothing).
bool SlotType(uint8_t type) { return type > ComValue_Type_NONE && type < ComValue_Type_Count; }
bool Usable(const ChronoDB_Header& h) { return h.interval > 0 && SlotType(h.valueType); }

// Bytes of the 8 slots of a block: the bit size taken as a byte count.
uint32_t SlotBytes(uint8_t type) { return ComValue_Type_BitSize[type]; }
// Bytes of one slot; BOOL slots share one byte.
uint32_t SlotWidth(uint8_t type) { return type == ComValue_Type_BOOL ? 1 : ComValue_Type_BitSize[type] / 8; }

uint16_t HeaderCrc(const uint8_t* bytes) { return crc16_X25(bytes + k_CrcFirst, k_CrcLength); }

void EncodeHeader(const ChronoDB_Header& h, uint8_t* out) {
  constexpr auto big = std::endian::big;
  out[k_OffVersion] = h.version;
  memcpy(out + k_OffUuid, h.uuid, UUID_Size);
  Memory_Store(out + k_OffStart, h.start, big);
  Memory_Store(out + k_OffEnd, h.end, big);
  Memory_Store(out + k_OffInterval, h.interval, big);
  out[k_OffType] = h.valueType;
  memcpy(out + k_OffTag, h.tag, ChronoDB_TagSize);
  Memory_Store(out + k_OffCrc, h.crc, big);
}

ChronoDB_Header DecodeHeader(const uint8_t* in) {
  constexpr auto big = std::endian::big;
  ChronoDB_Header h{};
  h.version = in[k_OffVersion];
  memcpy(h.uuid, in + k_OffUuid, UUID_Size);
  h.start = Memory_Load<uint64_t>(in + k_OffStart, big);
  h.end = Memory_Load<uint64_t>(in + k_OffEnd, big);
  h.interval = Memory_Load<uint64_t>(in + k_OffInterval, big);
  h.valueType = in[k_OffType];
  memcpy(h.tag, in + k_OffTag, ChronoDB_TagSize);
  h.crc = Memory_Load<uint16_t>(in + k_OffCrc, big);
  return h;
}

// Complete blocks in a file of size bytes (only what 32-bit offsets reach).
uint64_t BlockCount(uint64_t size, uint8_t type) {
  const uint64_t block = ChronoDB_BlockSize(type);
  if (block == 0) return 0;
  if (size > ChronoDB_MaxFileSize) size = ChronoDB_MaxFileSize;
  return size < ChronoDB_HeaderSize ? 0 : (size - ChronoDB_HeaderSize) / block;
}

// start + interval * slots, or false when it does not fit 64 bits.
bool SlotTimeOf(const ChronoDB_Header& h, uint64_t slots, uint64_t* out) {
  uint64_t span = 0;
  if (__builtin_mul_overflow(h.interval, slots, &span)) return false;
  return !__builtin_add_overflow(h.start, span, out);
}

// The end of a file of size bytes; the largest time when the last block
// reaches past the 64-bit range (its slots are still all addressable).
uint64_t EndOf(const ChronoDB_Header& h, uint64_t size) {
  uint64_t end = 0;
  return SlotTimeOf(h, BlockCount(size, h.valueType) * ChronoDB_BlockSlots, &end) ? end : UINT64_MAX;
}

// Where a slot lies. Times and offsets in 64 bits; a block whose bytes do not
// fit below 4 GiB is marked unreachable instead of wrapping.
struct Slot {
  uint64_t index;   // slot number from the start
  uint64_t block;   // index / 8
  uint32_t slot;    // index % 8
  uint64_t time;    // start + index * interval
  uint32_t offset;  // the block's first byte (when reachable)
  bool reachable;   // the whole block lies below ChronoDB_MaxFileSize
};

// The slot of time t >= start.
Slot Locate(const ChronoDB_Header& h, uint64_t t) {
  Slot s{};
  s.index = (t - h.start) / h.interval;
  s.block = s.index / ChronoDB_BlockSlots;
  s.slot = static_cast<uint32_t>(s.index % ChronoDB_BlockSlots);
  s.time = h.start + s.index * h.interval;  // <= t: cannot wrap
  const uint64_t size = ChronoDB_BlockSize(h.valueType);
  const uint64_t maxBlocks = (ChronoDB_MaxFileSize - ChronoDB_HeaderSize) / size;
  s.reachable = s.block < maxBlocks;
  if (s.reachable) s.offset = static_cast<uint32_t>(ChronoDB_HeaderSize + s.block * size);
  return s;
}

// The value of slot s from the bytes of that slot (BOOL: the block's slot
// byte): 0, or the code of ComValue_ReadFromBuffer.
int DecodeSlot(uint8_t type, const uint8_t* bytes, uint32_t slot, ComValue* out) {
  ComValue v{};
  v.type = type;
  int r;
  if (type == ComValue_Type_BOOL) {
    const uint8_t bit = (bytes[0] >> slot) & 1;
    r = ComValue_ReadFromBuffer(&v, &bit, 1);
  } else {
    r = ComValue_ReadFromBuffer(&v, bytes, SlotWidth(type));
  }
  if (r < 0) return r;
  *out = v;
  return 0;
}

// The value converted to the file's type (FLOAT and DOUBLE take each other),
// or false for any other pair.
bool ToFileType(const ComValue* value, uint8_t fileType, ComValue* out) {
  if (value->type == fileType) {
    *out = *value;
    return true;
  }
  if (fileType == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT) {
    ComValue_SetDouble(out, ComValue_Get<float>(value));
    return true;
  }
  if (fileType == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE) {
    const double d = ComValue_Get<double>(value);
    // Beyond float's range the conversion is undefined: take the infinity it rounds to.
    ComValue_SetFloat(out, d > FLT_MAX ? INFINITY : d < -FLT_MAX ? -INFINITY : static_cast<float>(d));
    return true;
  }
  return false;
}

// The bytes of one block that a lookup needs, in one read of the store: from
// the slot to the block's map bytes for a single lookup, or the whole block
// for a walk, which keeps it while its steps stay inside it.
struct BlockReader {
  ChronoDB* db;
  bool keep;                    // whole blocks, kept between lookups
  uint64_t block = UINT64_MAX;  // the block whose bytes are held; none yet
  uint32_t from = 0;            // offset in the block of bytes[0]
  bool present = false;         // the block's map bytes lie inside the file
  int32_t status = 0;           // what the last read gave: bytes read, or the store's code
  uint8_t bytes[k_MaxBlockSize] = {};

  static uint32_t SlotOffset(uint8_t type, uint32_t slot) {
    return type == ComValue_Type_BOOL ? 0 : slot * SlotWidth(type);
  }

  // The block's two map bytes: true when they lie inside the file.
  bool Map(const Slot& s, uint8_t* map) {
    const uint8_t type = db->header.valueType;
    const uint32_t slotBytes = SlotBytes(type);
    if (!keep || s.block != block) {
      from = keep ? 0 : SlotOffset(type, s.slot);
      const int32_t length = static_cast<int32_t>(slotBytes + ChronoDB_MapSize - from);
      status = FileEEPROM_Read(&db->store, s.offset + from, bytes, length);
      present = status == length;
      block = s.block;
      if (Failed()) wrintf("FileEEPROM_Read: %i\r\n", status);
    }
    if (present) memcpy(map, bytes + slotBytes - from, ChronoDB_MapSize);
    return present;
  }
  // The last read failed in the store, rather than finding the block (wholly
  // or partly) past the end of the file.
  bool Failed() const { return status < 0 && status != -2; }
  // The slot's bytes (BOOL: the block's slot byte), after Map found the block.
  const uint8_t* Bytes(const Slot& s) const { return bytes + SlotOffset(db->header.valueType, s.slot) - from; }
};

// One read of the slot of t, as ChronoDB_GetValue answers it, through reader.
int Lookup(ChronoDB* db, BlockReader& reader, uint64_t t, bool search, uint64_t* slotTime, ComValue* value) {
  const ChronoDB_Header& h = db->header;
  if (!Usable(h)) return ChronoDB_Get_BadFileType;
  if (t < h.start) return ChronoDB_Get_BeforeStart;
  const uint8_t type = h.valueType;
  Slot s = Locate(h, t);
  uint8_t map[ChronoDB_MapSize];
  bool present = s.reachable && reader.Map(s, map);
  if (!present) {
    if (!search || reader.Failed()) return ChronoDB_Get_NoValue;
    // Every block from here back to the file's last one is absent: go straight
    // to that block's last slot. A block inside the file that could not be
    // read is no reason to answer with a later one.
    const uint64_t blocks = BlockCount(db->store.size, type);
    if (blocks == 0) return ChronoDB_Get_BeforeStart;
    if (s.block < blocks) return ChronoDB_Get_NoValue;
    uint64_t lastTime = 0;
    if (!SlotTimeOf(h, blocks * ChronoDB_BlockSlots - 1, &lastTime)) return ChronoDB_Get_NoValue;
    s = Locate(h, lastTime);
    if (!s.reachable || !reader.Map(s, map)) return ChronoDB_Get_NoValue;
  }
  if ((map[0] & (1u << s.slot)) == 0) return ChronoDB_Get_NoValue;
  ComValue v;
  const int r = DecodeSlot(type, reader.Bytes(s), s.slot, &v);
  if (r < 0) {
    wrintf("ComValue_ReadFromBuffer: %i\r\n", r);
    return ChronoDB_Get_NoValue;
  }
  *value = v;
  *slotTime = s.time;
  return ChronoDB_Get_Found;
}

// Closes the store and frees the path: what every failed opening leaves.
void Release(ChronoDB* db) {
  FileEEPROM_Dispose(&db->store);
  wString_Dispose(&db->path);
}

// A header that cannot be used: the file goes, so that its owner starts a new one.
int Damaged(ChronoDB* db) {
  FileEEPROM_Dispose(&db->store);
  if (remove(db->path.text) == 0) {
    wrintf("ChronoDB Removed file %s", db->path.text);
  } else {
    wrintf("ChronoDB Failed to remove file %s", db->path.text);
  }
  wString_Dispose(&db->path);
  return ChronoDB_Open_Damaged;
}

// Why a header whose check value holds still cannot be used, or none.
const char* Unusable(const ChronoDB_Header& h) {
  if (h.interval == 0) return "interval 0";
  if (!SlotType(h.valueType)) return "value type without a fixed slot form";
  if (h.start % h.interval != 0) return "start not a multiple of the interval";
  if (h.end < h.start) return "end before start";
  return nullptr;
}

// Formats the file again at now with its own interval and type, after the log
// line that says why: 0, or ChronoDB_Set_Restart.
int StartAnew(ChronoDB* db, uint64_t now, const char* why) {
  wrintf("ChronoDB %s: the clock (%s) is %s the file's start (%s); the file is started anew", db->path.text,
         ms_time_to_string(nullptr, now, 1).c_str(), why, ms_time_to_string(nullptr, db->header.start, 1).c_str());
  const int r = ChronoDB_Create(db, now, db->header.interval, db->header.valueType);
  if (r == ChronoDB_Create_OK) return 0;
  wrintf("ChronoDB_Create: %i\r\n", r);
  return ChronoDB_Set_Restart;
}

}  // namespace

// --- lifecycle -------------------------------------------------------------------

int ChronoDB_Initialize(ChronoDB* db, const char* folder, const char* uuidText) {
  memset(db, 0, sizeof *db);
  if (folder == nullptr) folder = "";
  if (folder[0] != '\0' && Folder_Create(folder) < 0) return ChronoDB_Open_Folder;
  if (uuidText != nullptr) {
    if (uuid_Parse(&db->uuid, uuidText) != 0) {
      memset(&db->uuid, 0, sizeof db->uuid);
      return ChronoDB_Open_BadUuid;
    }
  } else {
    uuid_Generate(&db->uuid);
  }
  // The name comes from the parsed id, never from the text as given.
  if (wString_Initialize(&db->path, 64) != 0 ||
      wString_sprintf(&db->path, "%s%s%s.cdb", folder, folder[0] != '\0' ? "/" : "", db->uuid.text) != 0) {
    Release(db);
    return ChronoDB_Open_Store;
  }

  const int opened = FileEEPROM_Initialize(&db->store, db->path.text);
  if (opened < 0) {
    wrintf("FileEEPROM_Initialize: %i", opened);
    Release(db);
    return ChronoDB_Open_Store;
  }
  if (opened == FileEEPROM_Init_New) {
    wrintf("ChronoDB Created file %s", db->path.text);
    memcpy(db->header.uuid, db->uuid.bytes, UUID_Size);
    return ChronoDB_Open_New;
  }

  uint8_t bytes[ChronoDB_HeaderSize];
  const int32_t n = FileEEPROM_Read(&db->store, 0, bytes, ChronoDB_HeaderSize);
  if (n != static_cast<int32_t>(ChronoDB_HeaderSize)) {
    wrintf("FileEEPROM_Read: %i\r\n", n);
    return Damaged(db);
  }
  ChronoDB_Header h = DecodeHeader(bytes);
  if (h.version > ChronoDB_Version) {
    wrintf("ChronoDB version missmatch! %u != %u\r\n", h.version, ChronoDB_Version);
    return Damaged(db);
  }
  const uint16_t crc = HeaderCrc(bytes);
  if (crc != h.crc) {
    wrintf("crc error: %u != %u\r\n", crc, h.crc);
    return Damaged(db);
  }
  if (const char* why = Unusable(h)) {
    wrintf("ChronoDB header of %s refused: %s\r\n", db->path.text, why);
    return Damaged(db);
  }
  h.end = EndOf(h, db->store.size);
  db->header = h;
  return ChronoDB_Open_Existing;
}

int ChronoDB_InitializePtr(ChronoDB** out, const char* folder, const char* uuidText) {
  *out = nullptr;
  auto* db = static_cast<ChronoDB*>(calloc(1, sizeof(ChronoDB)));
  if (db == nullptr) {
    wrintf("ChronoDB_InitializePtr: %i\r\n", ChronoDB_InitPtr_NoMemory);
    return ChronoDB_InitPtr_NoMemory;
  }
  const int r = ChronoDB_Initialize(db, folder, uuidText);
  if (r < 0) {
    wrintf("ChronoDB_Initialize: %i", r);
    wrintf("ChronoDB_InitializePtr: %i\r\n", ChronoDB_InitPtr_Failed);
    free(db);
    return ChronoDB_InitPtr_Failed;
  }
  *out = db;
  return r;
}

int ChronoDB_Create(ChronoDB* db, uint64_t start, uint64_t interval, uint8_t valueType) {
  if (db->store.file == nullptr) {
    wrintf("FileEEPROM_Format: %i", -1);
    return ChronoDB_Create_NotOpen;
  }
  if (interval == 0 || !SlotType(valueType)) return ChronoDB_Create_BadFormat;
  if (start == 0) start = SystemTimeMS(nullptr);
  ChronoDB_Header h{};
  h.version = ChronoDB_Version;
  memcpy(h.uuid, db->uuid.bytes, UUID_Size);
  h.start = start - start % interval;
  h.end = h.start;
  h.interval = interval;
  h.valueType = valueType;
  uint8_t bytes[ChronoDB_HeaderSize];
  EncodeHeader(h, bytes);
  h.crc = HeaderCrc(bytes);
  EncodeHeader(h, bytes);

  // A new file in place of the old one: a crash leaves either, never a header
  // half-written over old blocks that would then be read against the new start.
  if (File_SaveAll(db->path.text, bytes, sizeof bytes) != 0) return ChronoDB_Create_NotWritten;
  char* path = strdup_(db->path.text);
  FileEEPROM_Dispose(&db->store);
  const int opened = path != nullptr ? FileEEPROM_Initialize(&db->store, path) : FileEEPROM_Init_NoMemory;
  free(path);
  if (opened != FileEEPROM_Init_HasContent) {
    wrintf("FileEEPROM_Initialize: %i", opened);
    FileEEPROM_Dispose(&db->store);
    return ChronoDB_Create_NotWritten;
  }
  db->header = h;
  return ChronoDB_Create_OK;
}

int ChronoDB_WriteHeader(ChronoDB* db) {
  ChronoDB_Header& h = db->header;
  if (!Usable(h)) return ChronoDB_Header_Unusable;
  h.end = EndOf(h, db->store.size);
  uint8_t bytes[ChronoDB_HeaderSize];
  EncodeHeader(h, bytes);
  h.crc = HeaderCrc(bytes);
  EncodeHeader(h, bytes);
  // One write of 52 bytes, flushed by the store before it reports.
  return FileEEPROM_Write(&db->store, 0, bytes, ChronoDB_HeaderSize) == static_cast<int32_t>(ChronoDB_HeaderSize)
             ? ChronoDB_Header_OK
             : ChronoDB_Header_NotWritten;
}

// --- values ----------------------------------------------------------------------

int ChronoDB_SetValue(ChronoDB* db, uint64_t* time, const ComValue* value) {
  const ChronoDB_Header& h = db->header;
  if (!Usable(h)) return ChronoDB_Set_BadFileType;
  const uint8_t type = h.valueType;
  ComValue v;
  if (!ToFileType(value, type, &v)) {
    wrintf("%s != %s\r\n", ComValue_TypeName(value->type), ComValue_TypeName(type));
    return ChronoDB_Set_WrongType;
  }
  const uint64_t t = *time != 0 ? *time : SystemTimeMS(nullptr);
  if (t < h.start) {
    wrintf("ChronoDB_Calculate: %i\r\n", -1);
    return ChronoDB_Set_BeforeStart;
  }
  const Slot s = Locate(h, t);
  if (!s.reachable) {
    wrintf("ChronoDB_Calculate: %i\r\n", -2);
    return ChronoDB_Set_TooFar;
  }

  // The value as the slot will hold it (a BUFFER cut to 17 bytes, a FLOAT
  // widened), so that the comparison below sees what a read would give.
  const uint32_t width = SlotWidth(type);
  uint8_t encoded[ComValue_SlotMax] = {};
  const int w = ComValue_WriteToBuffer(&v, encoded, sizeof encoded);
  if (w < 0) {
    wrintf("ComValue_WriteToBuffer: %i\r\n", w);
    wrintf("ChronoDB_WriteValue: %i\r\n", w == -1 ? -5 : -2);
    return ChronoDB_Set_Encoding;
  }
  ComValue slotValue;
  if (DecodeSlot(type, encoded, 0, &slotValue) < 0) return ChronoDB_Set_Encoding;

  BlockReader reader{db, false};
  uint8_t map[ChronoDB_MapSize] = {0, 0};
  const bool present = reader.Map(s, map);
  // A map that could not be read is not taken as empty: writing it would
  // clear the bits of the block's other slots.
  if (reader.Failed()) return ChronoDB_Set_Store;
  const uint8_t bit = static_cast<uint8_t>(1u << s.slot);
  const bool bool_ = type == ComValue_Type_BOOL;
  uint8_t stored[ComValue_SlotMax] = {};
  // BOOL slots share a byte: it is taken from the file whenever any slot is
  // written, so that the other bits stay as they are.
  if (present && (bool_ ? map[0] != 0 : (map[0] & bit) != 0)) memcpy(stored, reader.Bytes(s), width);
  if (present && (map[0] & bit) != 0) {
    ComValue old;
    const int r = DecodeSlot(type, stored, s.slot, &old);
    if (r < 0) {
      wrintf("ComValue_ReadFromBuffer: %i\r\n", r);
      wrintf("ChronoDB_WriteValue: %i\r\n", -4);
      return ChronoDB_Set_Encoding;
    }
    if (ComValue_Compare(&old, &slotValue) == 0) {
      *time = s.time;
      return ChronoDB_Set_Unchanged;
    }
  }

  uint32_t at = s.offset + s.slot * width;
  if (bool_) {
    at = s.offset;
    stored[0] = encoded[0] != 0 ? static_cast<uint8_t>(stored[0] | bit) : static_cast<uint8_t>(stored[0] & ~bit);
  } else {
    memcpy(stored, encoded, width);
  }
  // The slot first, then its bit: a crash between the two leaves the slot
  // unwritten, never marked with bytes that were not stored.
  if (FileEEPROM_Write(&db->store, at, stored, static_cast<int32_t>(width)) != static_cast<int32_t>(width)) {
    return ChronoDB_Set_Store;
  }
  map[0] = static_cast<uint8_t>(map[0] | bit);
  map[1] = static_cast<uint8_t>(map[1] & ~bit);
  if (FileEEPROM_Write(&db->store, s.offset + SlotBytes(type), map, ChronoDB_MapSize) !=
      static_cast<int32_t>(ChronoDB_MapSize)) {
    return ChronoDB_Set_Store;
  }
  *time = s.time;
  return ChronoDB_Set_Written;
}

int ChronoDB_LogValue(ChronoDB* db, uint64_t* time, const ComValue* value) {
  const uint64_t now = SystemTimeMS(nullptr);
  if (Usable(db->header) && now < db->header.start && StartAnew(db, now, "behind") != 0) return ChronoDB_Set_Restart;
  uint64_t t = now;
  int r = ChronoDB_SetValue(db, &t, value);
  if (r == ChronoDB_Set_TooFar) {
    // The slot of now lies beyond what the file can address: it would refuse
    // every value from here on.
    if (StartAnew(db, now, "too far past") != 0) return ChronoDB_Set_Restart;
    t = now;
    r = ChronoDB_SetValue(db, &t, value);
  }
  if (r >= 0) *time = t;
  return r;
}

int ChronoDB_GetValue(ChronoDB* db, uint64_t* time, ComValue* value, int search) {
  BlockReader reader{db, false};
  uint64_t slotTime = 0;
  const int r = Lookup(db, reader, *time, search != 0, &slotTime, value);
  if (r == ChronoDB_Get_Found) *time = slotTime;
  return r;
}

int64_t ChronoDB_Walk(ChronoDB* db, uint64_t from, uint64_t to, uint64_t step, ChronoDB_VisitFunc visit,
                      void* context) {
  if (step == 0 || visit == nullptr) return ChronoDB_Walk_BadArguments;
  if (!Usable(db->header)) return ChronoDB_Walk_BadFileType;
  BlockReader reader{db, true};
  int64_t visited = 0;
  for (uint64_t t = from; t < to;) {
    ComValue v{};
    uint64_t slotTime = 0;
    const int r = Lookup(db, reader, t, true, &slotTime, &v);
    visited++;
    if (visit(context, t, r, r == 0 ? slotTime : 0, r == 0 ? &v : nullptr) != 0) break;
    if (__builtin_add_overflow(t, step, &t)) break;
  }
  return visited;
}

// --- geometry --------------------------------------------------------------------

uint32_t ChronoDB_BlockSize(uint8_t valueType) {
  return SlotType(valueType) ? SlotBytes(valueType) + ChronoDB_MapSize : 0;
}

uint64_t ChronoDB_End(const ChronoDB* db) {
  return Usable(db->header) ? EndOf(db->header, db->store.size) : db->header.start;
}

uint64_t ChronoDB_NextSlotTime(const ChronoDB* db, uint64_t now) {
  const uint64_t interval = db->header.interval;
  if (interval == 0) return 0;
  uint64_t next = 0;
  if (__builtin_mul_overflow(now / interval + 1, interval, &next)) return 0;
  return next;
}

// --- closing ---------------------------------------------------------------------

void ChronoDB_Dispose(ChronoDB* db) { Release(db); }

void ChronoDB_DisposePtr(ChronoDB** db) {
  if (*db == nullptr) return;
  ChronoDB_Dispose(*db);
  free(*db);
  *db = nullptr;
}
