// Binary message buffer: a write side that appends big-endian numbers, bytes,
// text and typed values, and a read side with its own cursor that reads
// numbers in either byte order. Every message of our protocols is built and
// parsed through it.
//
// The record has no constructor: owners fill its fields (or call
// Buffer_Allocate / Buffer_SetBorrowed). Memory of an expandable buffer comes
// from malloc and belongs to the buffer (Buffer_Expand replaces it with
// realloc, Buffer_Dispose frees it); a non-expandable buffer borrows its
// memory from its owner, who frees it.
//
// Invariants: m_WritePtr = m_Buffer + m_DataSize; m_DataSize <= m_BufferSize;
// (m_ReadPtr - m_Buffer) + m_BytesLeft = m_DataSize. Every add raises
// m_DataSize and m_BytesLeft by the same count; a failed write leaves the
// buffer as it was. Sizes are 32-bit: a size sum that would exceed 32 bits is
// refused, never wrapped.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct ComValue;
struct ComID;

struct Buffer {
  uint8_t* m_Buffer;        // the memory (none when m_BufferSize is 0)
  uint32_t m_BufferSize;    // bytes of memory
  uint8_t* m_WritePtr;      // where the next added byte goes (m_Buffer + m_DataSize)
  uint8_t* m_ReadPtr;       // the next byte to read
  uint32_t m_DataSize;      // bytes written
  uint32_t m_BytesLeft;     // bytes still to read
  uint8_t m_Expandable;     // 1: heap memory that may be replaced by a larger block
  uint8_t m_AutoExpand;     // 1: writers expand by themselves when data does not fit
  int32_t m_ReadByteOrder;  // 0: numbers are read big-endian; any other value: little-endian
  int32_t m_GrowthStep;     // the least number of bytes an expansion adds
};
static_assert(std::is_trivially_copyable_v<Buffer>);

constexpr int32_t Buffer_DefaultGrowthStep = 64;  // growth step and size of a "negative size" buffer
constexpr uint32_t Buffer_FileMax = 16u << 20;    // default cap of Buffer_ReadFromFile (16 MiB)

// --- owners ------------------------------------------------------------------

// Result codes of Buffer_Allocate (0 or -1) and Buffer_Expand.
enum Buffer_Expand_Result : int {
  Buffer_Expand_OK = 0,
  Buffer_Expand_NoMemory = -1,       // out of memory, or the new size would exceed 32 bits
  Buffer_Expand_NotExpandable = -2,  // borrowed memory (Buffer_Expand only)
};

// Gives buf memory of its own, as the message record does: size bytes
// (expandable, no auto-expand), or 64 bytes that grow by themselves in steps
// of 64 when size is negative; size 0 leaves an all-zero record without
// memory. Read byte order 0, growth step 64. 0, or -1 out of memory (buf is
// then all zero).
int Buffer_Allocate(Buffer* buf, int32_t size);
// Sets buf over memory it does not own (not expandable, never freed by the
// buffer), with data_size bytes already written and readable from the start
// (data_size is cut to size).
void Buffer_SetBorrowed(Buffer* buf, uint8_t* memory, uint32_t size, uint32_t data_size);
// Frees the memory of an expandable buffer and zeroes the record; a borrowed
// buffer is only zeroed. Can't fail.
void Buffer_Dispose(Buffer* buf);

// Owns a buffer for a scope (memory from Buffer_Allocate, freed on destruction).
class ScopedBuffer {
 public:
  ScopedBuffer() : buf_{} {}
  explicit ScopedBuffer(int32_t size) : buf_{} { Buffer_Allocate(&buf_, size); }
  ~ScopedBuffer() { Buffer_Dispose(&buf_); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  ScopedBuffer(ScopedBuffer&& o) noexcept : buf_(o.buf_) { o.buf_ = {}; }
  ScopedBuffer& operator=(ScopedBuffer&& o) noexcept {
    if (this != &o) {
      Buffer_Dispose(&buf_);
      buf_ = o.buf_;
      o.buf_ = {};
    }
    return *this;
  }
  Buffer* get() { return &buf_; }
  const Buffer* get() const { return &buf_; }
  Buffer* operator->() { return &buf_; }
  const Buffer* operator->() const { return &buf_; }

 private:
  Buffer buf_;
};

// Result codes of the writers, Buffer_Reserve, Buffer_ForwardWrite and
// Buffer_SetDataSize (which fail with -1 only); Buffer_WriteBuffer fails with -1.
enum Buffer_Write_Result : int {
  Buffer_Write_OK = 0,
  Buffer_Write_NoRoom = -1,        // does not fit and cannot be made to fit (or beyond 32 bits)
  Buffer_Write_ExpandFailed = -2,  // auto-expand was tried and failed (where a writer tells the two apart)
};

// Failures of Buffer_Addsprintf (which otherwise returns the text length).
enum Buffer_Sprintf_Result : int {
  Buffer_Sprintf_FormatFailed = -1,
  Buffer_Sprintf_NoRoom = -2,  // does not fit without auto-expand
  Buffer_Sprintf_ExpandFailed = -3,
  Buffer_Sprintf_FormatAgainFailed = -4,  // the second formatting gave another length
};

// Failures of Buffer_ReadFromFile (which otherwise returns the bytes appended).
enum Buffer_File_Result : int {
  Buffer_File_CannotOpen = -1,
  Buffer_File_ReadFailed = -2,  // the size cannot be taken or a read fails
  Buffer_File_NoRoom = -3,
  Buffer_File_TooLarge = -4,  // larger than max bytes
};

// --- writers: 0, or -1 when the data does not fit and cannot be made to fit --
// The bytes given to a writer may lie in the buffer's own memory (copying a
// part of the data again): they are read before the memory moves.

int Buffer_AddUInt8(Buffer* buf, uint8_t v);
int Buffer_AddInt8(Buffer* buf, int8_t v);
int Buffer_AddUInt16(Buffer* buf, uint16_t v);  // high byte first
int Buffer_AddUInt32(Buffer* buf, uint32_t v);  // high byte first
int Buffer_AddUInt64(Buffer* buf, uint64_t v);  // high byte first
int Buffer_AddFloat(Buffer* buf, float f);      // IEEE-754 single bits, high byte first
// n bytes unchanged: 0; -1 does not fit without auto-expand, or the size would
// exceed 32 bits (prints "Buffer_AddBuffer ERROR!(%p): ..."); -2 expansion failed.
int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t n);
int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t n);  // the same
// The formatted text and a NUL that is not counted: the text length; -1
// formatting failed; -2 does not fit without auto-expand; -3 expansion
// failed; -4 the second formatting failed. Unlike the byte writers, its
// arguments must not point into buf's own memory (it formats into that
// memory, and again after the memory moved).
int Buffer_Addsprintf(Buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message form of a typed value (type byte, then its big-endian payload):
// 0; -1 does not fit (nothing written); -2 expansion failed.
int Buffer_AddComValue(Buffer* buf, const ComValue* value);
// The 16-byte packed form of a device id: 0, -1 or -2 as Buffer_AddBuffer.
int Buffer_AddComID(Buffer* buf, const ComID* id);
// n bytes at an absolute position from m_Buffer, expanding the memory when the
// range ends beyond it; sizes and pointers unchanged. n, or -1 (the range
// exceeds 32 bits, or the memory cannot be expanded; nothing written).
int Buffer_WriteBuffer(Buffer* buf, uint32_t position, const void* bytes, uint32_t n);
// Inserts n bytes in front of the written data (the data moves back by n);
// m_DataSize and m_BytesLeft grow by n, the read pointer keeps its offset.
// 0; -1 does not fit without auto-expand or exceeds 32 bits; -2 expansion failed.
int Buffer_PushDataForward(Buffer* buf, const void* bytes, uint32_t n);

// --- writing in place ----------------------------------------------------------

// Bytes free after the written data (m_BufferSize - m_DataSize).
uint32_t Buffer_FreeSpace(const Buffer* buf);
// Makes room for n more bytes at m_WritePtr (expanding when auto-expand is
// set): 0; -1 no room without auto-expand or beyond 32 bits; -2 expansion failed.
int Buffer_Reserve(Buffer* buf, uint32_t n);
// Counts n bytes that the caller wrote at m_WritePtr as written (m_DataSize
// and m_BytesLeft grow by n): 0, or -1 when n exceeds the free space (unchanged).
int Buffer_ForwardWrite(Buffer* buf, uint32_t n);
// Empties the buffer: sizes 0, both pointers at m_Buffer; the memory stays.
void Buffer_Clear(Buffer* buf);
// Sets the written length to n (bytes beyond the old length are those already
// in memory); a read pointer beyond n moves back to n. 0, or -1 when n exceeds
// m_BufferSize (unchanged).
int Buffer_SetDataSize(Buffer* buf, uint32_t n);
// Appends a whole file (opened "rb"), prints "Buffer_ReadFromFile(%s): %u\r\n"
// (path, file size) and "bytesToRead: %i" for each read of at most 255 bytes.
// The bytes appended, or -1 cannot open (also a path of 1024 characters or
// more, as every file function); -2 the size cannot be taken or a read
// fails; -3 does not fit and cannot grow; -4 the file is larger than max bytes.
// On failure m_DataSize and m_BytesLeft are as before.
int Buffer_ReadFromFile(Buffer* buf, const char* path, uint32_t max = Buffer_FileMax);

// Result codes of the readers.
enum Buffer_Read_Result : int {
  Buffer_Read_OK = 0,
  Buffer_Read_Short = 1,      // fewer bytes left than needed
  Buffer_Read_BadComID = -1,  // Buffer_ReadComID only: the bytes break the id's rules
};

// Result codes of Buffer_ReadComValue.
enum Buffer_ReadValue_Result : int {
  Buffer_ReadValue_OK = 0,
  Buffer_ReadValue_Short = 1,           // too few bytes for an integer, FLOAT or DOUBLE, or a BUFFER count above 129
  Buffer_ReadValue_ShortVariable = -1,  // too few bytes for BOOL, STRING, BUFFER, UUID, E48ID or MAC
  Buffer_ReadValue_Empty = -2,          // no byte left at all
  Buffer_ReadValue_BadType = -3,        // type byte above 17
};

// --- readers: 0, or 1 when fewer bytes are left than needed (read side unchanged)

int Buffer_ReadUInt8(Buffer* buf, uint8_t* out);
int Buffer_ReadUInt16(Buffer* buf, uint16_t* out);  // in the read byte order
int Buffer_ReadUInt32(Buffer* buf, uint32_t* out);
int Buffer_ReadUInt64(Buffer* buf, uint64_t* out);
// n bytes unchanged into out.
int Buffer_ReadBytes(Buffer* buf, void* out, uint32_t n);
// Steps the read pointer over n bytes.
int Buffer_Skip(Buffer* buf, uint32_t n);
// The message form of a typed value; value is cleared first and stays cleared
// on failure, when the read side is left unchanged. 0 read; 1 too few bytes
// for an integer, FLOAT or DOUBLE, or a BUFFER count above 129; -1 too few
// bytes for BOOL, STRING (no NUL before the end), BUFFER, UUID, E48ID or MAC;
// -2 no byte left at all; -3 type byte above 17.
int Buffer_ReadComValue(Buffer* buf, ComValue* value);
// 16 bytes unpacked as a device id: 0; 1 fewer than 16 bytes left; -1 the
// bytes break the id's rules (prints "Buffer_ReadComID: Failed to unpack
// ComID from buffer!\r"). On failure the read side is unchanged.
int Buffer_ReadComID(Buffer* buf, ComID* id);

// Result codes of Buffer_SetReadPtr.
enum Buffer_ReadPtr_Result : int {
  Buffer_ReadPtr_OK = 0,
  Buffer_ReadPtr_BeforeStart = -1,  // before m_Buffer
  Buffer_ReadPtr_BeyondData = -2,   // beyond m_Buffer + m_DataSize while data exists
  Buffer_ReadPtr_BeyondEmpty = -3,  // beyond m_Buffer in an empty buffer
};

// Read pointer: 0 and m_BytesLeft = m_DataSize - (ptr - m_Buffer); -1 ptr
// before m_Buffer; -2 ptr beyond m_Buffer + m_DataSize while data exists; -3
// ptr beyond m_Buffer in an empty buffer. Each failure prints its lines and
// changes nothing.
int Buffer_SetReadPtr(Buffer* buf, const uint8_t* ptr);
// Read pointer back to m_Buffer, every written byte readable again.
void Buffer_ResetRead(Buffer* buf);

// --- memory ------------------------------------------------------------------

// The bytes of a 16-, 32- or 64-bit unsigned integer in reverse order.
constexpr uint16_t Memory_SwapBytes(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t Memory_SwapBytes(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t Memory_SwapBytes(uint64_t v) { return __builtin_bswap64(v); }

// 0; -1 out of memory or the new size would exceed 32 bits; -2 not expandable
// (prints "WARNING! Trying to expand a non-expandable buffer!!!\r"). Adds the
// larger of n and the growth step; data and pointer offsets are kept, the new
// bytes are zero. On failure the buffer is unchanged.
int Buffer_Expand(Buffer* buf, uint32_t n);

// An unsigned integer of sizeof(T) bytes in plain memory, in the given byte
// order (std::endian::big: high byte first). The one byte-order rule of the
// buffer, the typed values, the ids and the digest. Can't fail.
template <class T>
T Memory_Load(const uint8_t* bytes, std::endian order) {
  static_assert(std::is_unsigned_v<T>);
  T v;
  memcpy(&v, bytes, sizeof v);
  if constexpr (sizeof(T) > 1) {
    if (order != std::endian::native) v = static_cast<T>(Memory_SwapBytes(v));
  }
  return v;
}
template <class T>
void Memory_Store(uint8_t* bytes, T v, std::endian order) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (sizeof(T) > 1) {
    if (order != std::endian::native) v = static_cast<T>(Memory_SwapBytes(v));
  }
  memcpy(bytes, &v, sizeof v);
}

// 8 bytes of plain memory, big-endian: 8.
int Memory_ParseUInt64(const uint8_t* bytes, uint64_t* out);
int Memory_ParseInt64(const uint8_t* bytes, int64_t* out);
