#include "core/foundation/Buffer.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"

namespace {

constexpr uint32_t k_FileChunk = 255;  // bytes per read of Buffer_ReadFromFile

uint32_t ReadOffset(const Buffer* buf) { return static_cast<uint32_t>(buf->m_ReadPtr - buf->m_Buffer); }

// Outcome of making room for n more bytes after the written data.
enum class Room { Ok, NoRoom, ExpandFailed };

// One comparison in the common case; the sum is taken in 64 bits so that a
// huge n is refused instead of wrapping past the memory.
Room MakeRoom(Buffer* buf, uint32_t n) {
  uint64_t need = static_cast<uint64_t>(buf->m_DataSize) + n;
  if (need <= buf->m_BufferSize) return Room::Ok;
  if (need > std::numeric_limits<uint32_t>::max() || !buf->m_AutoExpand) return Room::NoRoom;
  return Buffer_Expand(buf, n) == Buffer_Expand_OK ? Room::Ok : Room::ExpandFailed;
}

// Counts n more bytes as written. Each field is stepped on its own: the next
// add depends on these stores, and short independent chains keep a run of
// small adds fast.
void Commit(Buffer* buf, uint32_t n) {
  buf->m_WritePtr += n;
  buf->m_DataSize += n;
  buf->m_BytesLeft += n;
}

// The writers' result for each outcome: 0, -1 no room, -2 expansion failed.
int RoomCode(Room room) {
  switch (room) {
    case Room::Ok: return Buffer_Write_OK;
    case Room::NoRoom: return Buffer_Write_NoRoom;
    case Room::ExpandFailed: return Buffer_Write_ExpandFailed;
  }
  return Buffer_Write_NoRoom;
}

// A source that lies in the buffer's own memory is freed by an expansion (and
// shifted by Buffer_PushDataForward) before it is copied: such a source is
// copied aside first. Returns where to copy from.
const void* SetAside(const Buffer* buf, const void* bytes, uint32_t n, std::vector<uint8_t>* aside) {
  auto p = reinterpret_cast<uintptr_t>(bytes);
  auto start = reinterpret_cast<uintptr_t>(buf->m_Buffer);
  if (n == 0 || buf->m_Buffer == nullptr || p < start || p >= start + buf->m_BufferSize) return bytes;
  const auto* from = static_cast<const uint8_t*>(bytes);
  aside->assign(from, from + n);
  return aside->data();
}

// Appends n bytes: 0, -1 no room, -2 expansion failed; nothing written on failure.
int Append(Buffer* buf, const void* bytes, uint32_t n) {
  std::vector<uint8_t> aside;
  if (n > Buffer_FreeSpace(buf)) bytes = SetAside(buf, bytes, n, &aside);
  if (int r = RoomCode(MakeRoom(buf, n)); r != Buffer_Write_OK) return r;
  // memmove: a source in the buffer may overlap the free space it goes to.
  if (n > 0) memmove(buf->m_WritePtr, bytes, n);
  Commit(buf, n);
  return Buffer_Write_OK;
}

// The fixed-size writers and readers. SLP vectorization would merge the two
// 32-bit size updates into one vector add; the next call then waits on a
// vector-to-integer store forward, which halves the speed of a run of small
// adds, so it is left out here (a GCC option; other compilers do not need it).
#if defined(__GNUC__) && !defined(__clang__)
#define DORV_NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define DORV_NO_SLP
#endif
template <class T>
DORV_NO_SLP void StoreBigEndian(Buffer* buf, T v) {
  Memory_Store(buf->m_WritePtr, v, std::endian::big);
  Commit(buf, sizeof(T));
}

// The path that grows the buffer stays out of line, so that the common path
// needs no stack frame.
template <class T>
[[gnu::noinline]] int AddBigEndianGrowing(Buffer* buf, T v) {
  if (MakeRoom(buf, sizeof(T)) != Room::Ok) return Buffer_Write_NoRoom;
  StoreBigEndian(buf, v);
  return Buffer_Write_OK;
}

template <class T>
DORV_NO_SLP int AddBigEndian(Buffer* buf, T v) {
  if (buf->m_BufferSize - buf->m_DataSize < sizeof(T)) [[unlikely]]
    return AddBigEndianGrowing(buf, v);
  StoreBigEndian(buf, v);
  return Buffer_Write_OK;
}

template <class T>
DORV_NO_SLP int ReadNumber(Buffer* buf, T* out) {
  if (buf->m_BytesLeft < sizeof(T)) return Buffer_Read_Short;
  *out = Memory_Load<T>(buf->m_ReadPtr, buf->m_ReadByteOrder == 0 ? std::endian::big : std::endian::little);
  buf->m_ReadPtr += sizeof(T);
  buf->m_BytesLeft -= static_cast<uint32_t>(sizeof(T));
  return Buffer_Read_OK;
}

// Replaces the memory by a block of new_size bytes that keeps the old block's
// content (also bytes placed beyond m_DataSize by Buffer_WriteBuffer) and
// zeroes the rest. false when memory runs out (buffer unchanged).
bool Reallocate(Buffer* buf, uint32_t new_size) {
  uint32_t read_offset = ReadOffset(buf);
  auto* block = static_cast<uint8_t*>(realloc(buf->m_Buffer, new_size));
  if (block == nullptr) return false;
  // Zero the new part, so that no earlier heap content ever becomes readable
  // through Buffer_SetDataSize or a gap left by Buffer_WriteBuffer.
  memset(block + buf->m_BufferSize, 0, new_size - buf->m_BufferSize);
  buf->m_Buffer = block;
  buf->m_BufferSize = new_size;
  buf->m_WritePtr = block + buf->m_DataSize;
  buf->m_ReadPtr = block + read_offset;
  return true;
}

}  // namespace

// --- owners ------------------------------------------------------------------

int Buffer_Allocate(Buffer* buf, int32_t size) {
  *buf = Buffer{};
  if (size == 0) return Buffer_Expand_OK;
  uint32_t bytes = size < 0 ? static_cast<uint32_t>(Buffer_DefaultGrowthStep) : static_cast<uint32_t>(size);
  auto* block = static_cast<uint8_t*>(calloc(bytes, 1));
  if (block == nullptr) return Buffer_Expand_NoMemory;
  buf->m_Buffer = block;
  buf->m_BufferSize = bytes;
  buf->m_WritePtr = block;
  buf->m_ReadPtr = block;
  buf->m_Expandable = 1;
  buf->m_AutoExpand = size < 0 ? 1 : 0;
  buf->m_ReadByteOrder = 0;
  buf->m_GrowthStep = Buffer_DefaultGrowthStep;
  return Buffer_Expand_OK;
}

void Buffer_SetBorrowed(Buffer* buf, uint8_t* memory, uint32_t size, uint32_t data_size) {
  *buf = Buffer{};
  buf->m_Buffer = memory;
  buf->m_BufferSize = memory ? size : 0;
  buf->m_DataSize = std::min(data_size, buf->m_BufferSize);
  buf->m_BytesLeft = buf->m_DataSize;
  buf->m_WritePtr = memory + buf->m_DataSize;
  buf->m_ReadPtr = memory;
  buf->m_GrowthStep = Buffer_DefaultGrowthStep;
}

void Buffer_Dispose(Buffer* buf) {
  if (buf->m_Expandable) free(buf->m_Buffer);
  *buf = Buffer{};
}

// --- writers -----------------------------------------------------------------

int Buffer_AddUInt8(Buffer* buf, uint8_t v) { return AddBigEndian(buf, v); }
int Buffer_AddInt8(Buffer* buf, int8_t v) { return AddBigEndian(buf, static_cast<uint8_t>(v)); }
int Buffer_AddUInt16(Buffer* buf, uint16_t v) { return AddBigEndian(buf, v); }
int Buffer_AddUInt32(Buffer* buf, uint32_t v) { return AddBigEndian(buf, v); }
int Buffer_AddUInt64(Buffer* buf, uint64_t v) { return AddBigEndian(buf, v); }
int Buffer_AddFloat(Buffer* buf, float f) { return AddBigEndian(buf, std::bit_cast<uint32_t>(f)); }

int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t n) {
  int r = Append(buf, bytes, n);
  if (r == Buffer_Write_NoRoom) {
    wrintf("Buffer_AddBuffer ERROR!(%p): _Buffer->m_DataSize = %u, _Size = %u, _Buffer->m_BufferSize = %u\r\n",
           static_cast<void*>(buf), buf->m_DataSize, n, buf->m_BufferSize);
  }
  return r;
}

int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t n) { return Buffer_AddBuffer(buf, bytes, n); }

int Buffer_Addsprintf(Buffer* buf, const char* format, ...) {
  uint32_t free_space = Buffer_FreeSpace(buf);
  va_list args;
  va_start(args, format);
  int len = vsnprintf(reinterpret_cast<char*>(buf->m_WritePtr), free_space, format, args);
  va_end(args);
  if (len < 0) return Buffer_Sprintf_FormatFailed;
  // The NUL must fit too, although it is not counted as written.
  if (static_cast<uint64_t>(len) + 1 > free_space) {
    if (!buf->m_AutoExpand || static_cast<uint64_t>(buf->m_DataSize) + len + 1 > std::numeric_limits<uint32_t>::max())
      return Buffer_Sprintf_NoRoom;
    if (Buffer_Expand(buf, static_cast<uint32_t>(len) + 1) != Buffer_Expand_OK) return Buffer_Sprintf_ExpandFailed;
    va_start(args, format);
    int again = vsnprintf(reinterpret_cast<char*>(buf->m_WritePtr), Buffer_FreeSpace(buf), format, args);
    va_end(args);
    if (again != len) return Buffer_Sprintf_FormatAgainFailed;
  }
  Commit(buf, static_cast<uint32_t>(len));
  return len;
}

int Buffer_WriteBuffer(Buffer* buf, uint32_t position, const void* bytes, uint32_t n) {
  uint64_t end = static_cast<uint64_t>(position) + n;
  if (end > std::numeric_limits<uint32_t>::max() || n > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return Buffer_Write_NoRoom;
  std::vector<uint8_t> aside;
  if (end > buf->m_BufferSize) {
    bytes = SetAside(buf, bytes, n, &aside);
    if (Buffer_Expand(buf, static_cast<uint32_t>(end - buf->m_BufferSize)) != Buffer_Expand_OK)
      return Buffer_Write_NoRoom;
  }
  if (n > 0) memmove(buf->m_Buffer + position, bytes, n);
  return static_cast<int>(n);
}

int Buffer_PushDataForward(Buffer* buf, const void* bytes, uint32_t n) {
  std::vector<uint8_t> aside;
  bytes = SetAside(buf, bytes, n, &aside);
  if (int r = RoomCode(MakeRoom(buf, n)); r != Buffer_Write_OK) return r;
  if (n == 0) return Buffer_Write_OK;
  memmove(buf->m_Buffer + n, buf->m_Buffer, buf->m_DataSize);
  memcpy(buf->m_Buffer, bytes, n);
  Commit(buf, n);
  return Buffer_Write_OK;
}

// --- writing in place ----------------------------------------------------------

uint32_t Buffer_FreeSpace(const Buffer* buf) { return buf->m_BufferSize - buf->m_DataSize; }

int Buffer_Reserve(Buffer* buf, uint32_t n) { return RoomCode(MakeRoom(buf, n)); }

int Buffer_ForwardWrite(Buffer* buf, uint32_t n) {
  if (n > Buffer_FreeSpace(buf)) return Buffer_Write_NoRoom;
  Commit(buf, n);
  return Buffer_Write_OK;
}

void Buffer_Clear(Buffer* buf) {
  buf->m_DataSize = 0;
  buf->m_BytesLeft = 0;
  buf->m_WritePtr = buf->m_Buffer;
  buf->m_ReadPtr = buf->m_Buffer;
}

int Buffer_SetDataSize(Buffer* buf, uint32_t n) {
  if (n > buf->m_BufferSize) return Buffer_Write_NoRoom;
  uint32_t read_offset = std::min(ReadOffset(buf), n);
  buf->m_DataSize = n;
  buf->m_WritePtr = buf->m_Buffer + n;
  buf->m_ReadPtr = buf->m_Buffer + read_offset;
  buf->m_BytesLeft = n - read_offset;
  return Buffer_Write_OK;
}

int Buffer_ReadFromFile(Buffer* buf, const char* path, uint32_t max) {
  // Through the shared path buffer, as every file function: a path that
  // does not fit in it is refused.
  if (Folder_SetBuffer(path) != 0) return Buffer_File_CannotOpen;
  FilePtr file(fopen(g_FolderBuffer, "rb"));
  if (!file) return Buffer_File_CannotOpen;
  long end = File_Length(file.get());
  if (end < 0) return Buffer_File_ReadFailed;
  printf("Buffer_ReadFromFile(%s): %u\r\n", path, Saturate_ToUInt32(static_cast<double>(end)));
  if (static_cast<uint64_t>(end) > max) return Buffer_File_TooLarge;
  auto size = static_cast<uint32_t>(end);
  if (MakeRoom(buf, size) != Room::Ok) return Buffer_File_NoRoom;
  uint32_t done = 0;
  while (done < size) {
    uint32_t chunk = std::min(k_FileChunk, size - done);
    printf("bytesToRead: %i", static_cast<int>(chunk));
    if (fread(buf->m_WritePtr + done, 1, chunk, file.get()) != chunk) return Buffer_File_ReadFailed;
    done += chunk;
  }
  Commit(buf, size);
  return static_cast<int>(size);
}

// --- readers -------------------------------------------------------------------

int Buffer_ReadUInt8(Buffer* buf, uint8_t* out) { return ReadNumber(buf, out); }
int Buffer_ReadUInt16(Buffer* buf, uint16_t* out) { return ReadNumber(buf, out); }
int Buffer_ReadUInt32(Buffer* buf, uint32_t* out) { return ReadNumber(buf, out); }
int Buffer_ReadUInt64(Buffer* buf, uint64_t* out) { return ReadNumber(buf, out); }

int Buffer_ReadBytes(Buffer* buf, void* out, uint32_t n) {
  if (buf->m_BytesLeft < n) return Buffer_Read_Short;
  if (n > 0) memcpy(out, buf->m_ReadPtr, n);
  buf->m_ReadPtr += n;
  buf->m_BytesLeft -= n;
  return Buffer_Read_OK;
}

int Buffer_Skip(Buffer* buf, uint32_t n) {
  if (buf->m_BytesLeft < n) return Buffer_Read_Short;
  buf->m_ReadPtr += n;
  buf->m_BytesLeft -= n;
  return Buffer_Read_OK;
}

int Buffer_SetReadPtr(Buffer* buf, const uint8_t* ptr) {
  // Compared as addresses: the pointer may lie outside the block.
  auto p = reinterpret_cast<uintptr_t>(ptr);
  auto start = reinterpret_cast<uintptr_t>(buf->m_Buffer);
  if (p < start) {
    printf("_Ptr < _Buffer->m_Buffer!\r");
    printf("_Ptr: %p, m_Buffer: %p\r\n", static_cast<const void*>(ptr), static_cast<void*>(buf->m_Buffer));
    return Buffer_ReadPtr_BeforeStart;
  }
  if (buf->m_DataSize > 0 && p > start + buf->m_DataSize) {
    printf("_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r");
    printf("_Ptr: %p, m_Buffer: %p, m_DataSize: %u, added: %p, m_BytesLeft: %u\r\n", static_cast<const void*>(ptr),
           static_cast<void*>(buf->m_Buffer), buf->m_DataSize, static_cast<void*>(buf->m_Buffer + buf->m_DataSize),
           buf->m_BytesLeft);
    return Buffer_ReadPtr_BeyondData;
  }
  if (buf->m_DataSize == 0 && p > start) return Buffer_ReadPtr_BeyondEmpty;
  auto offset = static_cast<uint32_t>(p - start);
  buf->m_ReadPtr = buf->m_Buffer + offset;
  buf->m_BytesLeft = buf->m_DataSize - offset;
  return Buffer_ReadPtr_OK;
}

void Buffer_ResetRead(Buffer* buf) {
  buf->m_ReadPtr = buf->m_Buffer;
  buf->m_BytesLeft = buf->m_DataSize;
}

// --- memory ------------------------------------------------------------------

int Buffer_Expand(Buffer* buf, uint32_t n) {
  if (!buf->m_Expandable) {
    printf("WARNING! Trying to expand a non-expandable buffer!!!\r");
    return Buffer_Expand_NotExpandable;
  }
  uint32_t step = buf->m_GrowthStep > 0 ? static_cast<uint32_t>(buf->m_GrowthStep) : 0;
  uint32_t new_size = 0;
  if (!Checked_AddU32(buf->m_BufferSize, std::max(n, step), &new_size)) return Buffer_Expand_NoMemory;
  if (new_size == buf->m_BufferSize) return Buffer_Expand_OK;
  return Reallocate(buf, new_size) ? Buffer_Expand_OK : Buffer_Expand_NoMemory;
}

int Memory_ParseUInt64(const uint8_t* bytes, uint64_t* out) {
  *out = Memory_Load<uint64_t>(bytes, std::endian::big);
  return 8;
}

int Memory_ParseInt64(const uint8_t* bytes, int64_t* out) {
  uint64_t v = 0;
  Memory_ParseUInt64(bytes, &v);
  *out = static_cast<int64_t>(v);
  return 8;
}
