/*
 * Exercises the byte buffer through its functions and checks both the return codes and the
 * record's fields afterwards. Writers append at m_WritePtr and raise m_DataSize, readers advance
 * m_ReadPtr and lower m_BytesLeft, and ExpectConsistent ties these fields together. Two kinds of
 * buffer are used: owned blocks from ScopedBuffer or Buffer_Allocate, which can grow, and arrays
 * lent through Buffer_SetBorrowed, which cannot. Where printed text matters, CaptureStdout
 * collects it so that it can be compared or kept out of the test output. The closing tests cover
 * file input and the byte-order helpers.
 */
#include "core/foundation/Buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Copies from the start of the memory, not from m_ReadPtr, so the result does not depend on how
// much has been read.
std::vector<uint8_t> Written(const Buffer* b) { return {b->m_Buffer, b->m_Buffer + b->m_DataSize}; }

// Checks the record's invariants.
void ExpectConsistent(const Buffer* b) {
  EXPECT_EQ(b->m_WritePtr, b->m_Buffer + b->m_DataSize);
  EXPECT_LE(b->m_DataSize, b->m_BufferSize);
  // Bytes already read plus bytes left must give the data size: after skipping 1 of 4 bytes this
  // is 1 + 3 = 4.
  EXPECT_EQ(static_cast<uint32_t>(b->m_ReadPtr - b->m_Buffer) + b->m_BytesLeft, b->m_DataSize);
}

TEST(BufferWriters, WriteBigEndian) {
  ScopedBuffer sb(-1);
  Buffer* b = sb.get();
  ASSERT_EQ(Buffer_AddUInt8(b, 0xAB), Buffer_Write_OK);
  // -2 is stored in two's complement, hence 0xFE in the expected bytes.
  ASSERT_EQ(Buffer_AddInt8(b, -2), Buffer_Write_OK);
  ASSERT_EQ(Buffer_AddUInt16(b, 0x1234), Buffer_Write_OK);
  ASSERT_EQ(Buffer_AddUInt32(b, 0xDEADBEEF), Buffer_Write_OK);
  ASSERT_EQ(Buffer_AddUInt64(b, 0x0123456789ABCDEFULL), Buffer_Write_OK);
  ASSERT_EQ(Buffer_AddFloat(b, 1.5f), Buffer_Write_OK);  // 0x3FC00000
  std::vector<uint8_t> expect = {0xAB, 0xFE, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23,
                                 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x3F, 0xC0, 0x00, 0x00};
  EXPECT_EQ(Written(b), expect);
  // Nothing has been read, so all 1 + 1 + 2 + 4 + 8 + 4 = 20 written bytes are still unread.
  EXPECT_EQ(b->m_BytesLeft, expect.size());
  ExpectConsistent(b);
}

TEST(BufferReaders, BothByteOrders) {
  // 14 bytes, exactly one 16-bit, one 32-bit and one 64-bit value, so each case must end with
  // nothing left.
  uint8_t mem[] = {0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    int32_t order;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
  } cases[] = {
      {0, 0x1234, 0xDEADBEEF, 0x0102030405060708ULL},
      {1, 0x3412, 0xEFBEADDE, 0x0807060504030201ULL},
      {-7, 0x3412, 0xEFBEADDE, 0x0807060504030201ULL},  // any non-zero order is little-endian
  };
  for (const Case& c : cases) {
    Buffer b;
    Buffer_SetBorrowed(&b, mem, sizeof mem, sizeof mem);
    // The order is a field of the buffer, not an argument of the read calls, so this one setting
    // governs the three reads below.
    b.m_ReadByteOrder = c.order;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_EQ(Buffer_ReadUInt16(&b, &u16), Buffer_Read_OK);
    ASSERT_EQ(Buffer_ReadUInt32(&b, &u32), Buffer_Read_OK);
    ASSERT_EQ(Buffer_ReadUInt64(&b, &u64), Buffer_Read_OK);
    EXPECT_EQ(u16, c.u16) << c.order;
    EXPECT_EQ(u32, c.u32) << c.order;
    EXPECT_EQ(u64, c.u64) << c.order;
    EXPECT_EQ(b.m_BytesLeft, 0u);
  }
}

TEST(BufferReaders, ShortReadsReturnOneAndLeaveReadSide) {
  uint8_t mem[3] = {1, 2, 3};
  Buffer b;
  Buffer_SetBorrowed(&b, mem, sizeof mem, sizeof mem);
  uint8_t u8 = 0;
  ASSERT_EQ(Buffer_ReadUInt8(&b, &u8), Buffer_Read_OK);
  // The marker value shows whether a refused read touches its output: u32 must still hold 0x5555
  // at the end, while u16 is overwritten by the one read that fits.
  uint16_t u16 = 0x5555;
  uint32_t u32 = 0x5555;
  uint64_t u64 = 0x5555;
  uint8_t bytes[4] = {};
  // Two bytes are left and two are wanted. An exact fit succeeds and yields 0x0203; every read
  // after it finds the buffer used up.
  EXPECT_EQ(Buffer_ReadUInt16(&b, &u16), Buffer_Read_OK);
  EXPECT_EQ(Buffer_ReadUInt8(&b, &u8), Buffer_Read_Short);
  EXPECT_EQ(Buffer_ReadUInt16(&b, &u16), Buffer_Read_Short);
  EXPECT_EQ(Buffer_ReadUInt32(&b, &u32), Buffer_Read_Short);
  EXPECT_EQ(Buffer_ReadUInt64(&b, &u64), Buffer_Read_Short);
  EXPECT_EQ(Buffer_ReadBytes(&b, bytes, 1), Buffer_Read_Short);
  EXPECT_EQ(Buffer_Skip(&b, 1), Buffer_Read_Short);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u32, 0x5555u);
  // The refused calls must not move the pointer past the end, nor take m_BytesLeft below zero,
  // where an unsigned count would wrap.
  EXPECT_EQ(b.m_ReadPtr, mem + 3);
  EXPECT_EQ(b.m_BytesLeft, 0u);
}

TEST(BufferReaders, BytesSkipAndReset) {
  uint8_t mem[] = {9, 8, 7, 6, 5};
  Buffer b;
  Buffer_SetBorrowed(&b, mem, sizeof mem, sizeof mem);
  uint8_t out[2] = {};
  // Skipping passes over 9 and 8, the read then takes 7 and 6, and 5 - 2 - 2 = 1 byte remains.
  ASSERT_EQ(Buffer_Skip(&b, 2), Buffer_Read_OK);
  ASSERT_EQ(Buffer_ReadBytes(&b, out, 2), Buffer_Read_OK);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(b.m_BytesLeft, 1u);
  // Rewinding restores the unread count from the data size, so the same five bytes can be read
  // again.
  Buffer_ResetRead(&b);
  EXPECT_EQ(b.m_ReadPtr, mem);
  EXPECT_EQ(b.m_BytesLeft, 5u);
}

// Every writer on a full fixed buffer: -1 (or its own code) and nothing changes.
TEST(BufferWriters, FailedWritesLeaveBufferUnchanged) {
  struct Case {
    const char* name;
    // Wrapping each call in the same signature lets one loop drive writers with different
    // arguments. The result is a plain int because the sprintf writer reports its refusal with a
    // code of its own.
    std::function<int(Buffer*)> write;
    int code;
  } cases[] = {
      {"UInt8", [](Buffer* b) { return Buffer_AddUInt8(b, 1); }, Buffer_Write_NoRoom},
      {"Int8", [](Buffer* b) { return Buffer_AddInt8(b, 1); }, Buffer_Write_NoRoom},
      {"UInt16", [](Buffer* b) { return Buffer_AddUInt16(b, 1); }, Buffer_Write_NoRoom},
      {"UInt32", [](Buffer* b) { return Buffer_AddUInt32(b, 1); }, Buffer_Write_NoRoom},
      {"UInt64", [](Buffer* b) { return Buffer_AddUInt64(b, 1); }, Buffer_Write_NoRoom},
      {"Float", [](Buffer* b) { return Buffer_AddFloat(b, 1); }, Buffer_Write_NoRoom},
      {"AddBuffer", [](Buffer* b) { return Buffer_AddBuffer(b, "ab", 2); }, Buffer_Write_NoRoom},
      {"sprintf", [](Buffer* b) { return Buffer_Addsprintf(b, "%s", "x"); }, Buffer_Sprintf_NoRoom},
      {"PushDataForward", [](Buffer* b) { return Buffer_PushDataForward(b, "ab", 2); }, Buffer_Write_NoRoom},
      {"Reserve", [](Buffer* b) { return Buffer_Reserve(b, 2); }, Buffer_Write_NoRoom},
      {"ForwardWrite", [](Buffer* b) { return Buffer_ForwardWrite(b, 2); }, Buffer_Write_NoRoom},
      {"WriteBuffer", [](Buffer* b) { return Buffer_WriteBuffer(b, 3, "ab", 2); }, Buffer_Write_NoRoom},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so a stray write by one writer cannot affect the check of the next.
    uint8_t mem[5] = {0xA0, 0xA1, 0xA2, 0xA3, 0xEE};
    Buffer b;
    Buffer_SetBorrowed(&b, mem, 4, 4);  // full; mem[4] lies beyond the memory
    // Moves the read pointer off the start, so a failed write that reset the read side would show
    // up in the comparison below.
    ASSERT_EQ(Buffer_Skip(&b, 1), Buffer_Read_OK);
    Buffer before = b;
    CaptureStdout out;
    EXPECT_EQ(c.write(&b), c.code) << c.name;
    out.Take();
    // Compares the whole record at once: pointers, sizes and flags must all be as they were before
    // the call.
    EXPECT_EQ(memcmp(&b, &before, sizeof b), 0) << c.name;
    EXPECT_EQ(mem[0], 0xA0) << c.name;
    EXPECT_EQ(mem[3], 0xA3) << c.name;
    // The array is one byte longer than the memory the buffer was told about. Buffer_WriteBuffer
    // at position 3 with 2 bytes would need positions 3 and 4, so a missing bounds check would
    // change this byte.
    EXPECT_EQ(mem[4], 0xEE) << c.name;
  }
}

TEST(BufferWriters, FixedBufferOfFourRefusesFifthByte) {
  uint8_t mem[4];
  Buffer b;
  // The third argument is the size of the memory and the fourth the number of bytes that already
  // count as data, here none.
  Buffer_SetBorrowed(&b, mem, sizeof mem, 0);
  EXPECT_EQ(Buffer_AddUInt32(&b, 0x01020304), Buffer_Write_OK);
  EXPECT_EQ(Buffer_AddUInt8(&b, 5), Buffer_Write_NoRoom);
  EXPECT_EQ(b.m_DataSize, 4u);
}

TEST(BufferWriters, AddBufferLogsWhenNoRoom) {
  VirtualClock clock;  // wall time 1700000000000 ms: the stamp below
  uint8_t mem[2];
  Buffer b;
  Buffer_SetBorrowed(&b, mem, sizeof mem, 1);
  CaptureStdout out;
  EXPECT_EQ(Buffer_AddBuffer(&b, "abc", 3), Buffer_Write_NoRoom);
  std::string text = out.Take();
  // rfind with position 0 can match at the start of the text alone, so this is a prefix test. The
  // part after the opening parenthesis is left out of both checks.
  EXPECT_EQ(text.rfind("2023-11-14 22:13:20: Buffer_AddBuffer ERROR!(", 0), 0u) << "a log line: " << text;
  EXPECT_NE(text.find("): _Buffer->m_DataSize = 1, _Size = 3, _Buffer->m_BufferSize = 2\r\n"), std::string::npos);
}

// A size sum that would wrap in 32 bits must be refused before any write:
// under ASan a write past the 16 bytes would abort the test.
TEST(BufferWriters, WrappingSizesAreRefused) {
  uint8_t mem[16] = {};
  const uint8_t src[64] = {};
  Buffer b;
  // Half full, so that the sums below start from 8. A check done in 32 bits would see 8 +
  // 0xFFFFFFFC as 4, find that it fits in 16 and start copying.
  Buffer_SetBorrowed(&b, mem, sizeof mem, 8);
  Buffer before = b;
  CaptureStdout out;
  EXPECT_EQ(Buffer_AddBuffer(&b, src, 0xFFFFFFFCu), Buffer_Write_NoRoom);  // 8 + n wraps to 4
  EXPECT_EQ(Buffer_PushDataForward(&b, src, 0xFFFFFFFCu), Buffer_Write_NoRoom);
  EXPECT_EQ(Buffer_Reserve(&b, 0xFFFFFFFCu), Buffer_Write_NoRoom);
  EXPECT_EQ(Buffer_ForwardWrite(&b, 0xFFFFFFFCu), Buffer_Write_NoRoom);
  EXPECT_EQ(Buffer_WriteBuffer(&b, 0xFFFFFFF0u, src, 0x20), Buffer_Write_NoRoom);  // end wraps to 0x10
  out.Take();
  EXPECT_EQ(memcmp(&b, &before, sizeof b), 0);

  // Auto-expanding: the new size would exceed 32 bits, so nothing is allocated.
  ScopedBuffer grow(-1);
  // Makes the data size 4, so adding 0xFFFFFFFF would wrap to 3 and seem to fit in 64 bytes. For
  // Buffer_Expand the sum is 64 + 0xFFFFFFFF, which would wrap to 63, less than the present size.
  ASSERT_EQ(Buffer_AddUInt32(grow.get(), 7), Buffer_Write_OK);
  EXPECT_EQ(Buffer_AddBuffer(grow.get(), src, 0xFFFFFFFFu), Buffer_Write_NoRoom);
  EXPECT_EQ(Buffer_Expand(grow.get(), 0xFFFFFFFFu), Buffer_Expand_NoMemory);
  EXPECT_EQ(grow->m_BufferSize, 64u);
  EXPECT_EQ(grow->m_DataSize, 4u);
}

// A source inside the buffer's own memory: an expansion frees the old block,
// and Buffer_PushDataForward shifts the data, before the bytes are copied
// (under ASan the first shows as a read of freed memory).
TEST(BufferWriters, SourceInsideTheBufferIsReadBeforeItMoves) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
  ScopedBuffer sb(-1);
  Buffer* b = sb.get();
  ASSERT_EQ(Buffer_AddBuffer(b, text.data(), 40), Buffer_Write_OK);
  ASSERT_EQ(Buffer_AddBuffer(b, b->m_Buffer, 40), Buffer_Write_OK);  // 80 > 64: the block is replaced
  // Growth is the larger of the bytes being added and the step: 64 + max(40, 64) = 128.
  EXPECT_EQ(b->m_BufferSize, 128u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->m_Buffer), b->m_DataSize), text + text);

  // 80 + 4 = 84 bytes fit in 128, so the shift is tested here without an expansion. After the
  // shift offset 10 holds "6789", which is what a copy made from the old address would insert.
  ASSERT_EQ(Buffer_PushDataForward(b, b->m_Buffer + 10, 4), Buffer_Write_OK);  // "abcd", which the shift moves
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->m_Buffer), b->m_DataSize), "abcd" + text + text);
  ExpectConsistent(b);

  // Saved before the call because the expansion changes m_BufferSize; the written bytes are looked
  // up at this old end. The source at offset 4 lies just behind the pushed "abcd" and so starts
  // with "0123456789".
  const uint32_t end = b->m_BufferSize;
  ASSERT_EQ(Buffer_WriteBuffer(b, end, b->m_Buffer + 4, 10), 10);  // beyond the memory: grows
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->m_Buffer) + end, 10), "0123456789");

  // Without growth, a source that overlaps the free space it is copied to.
  uint8_t mem[8] = {'a', 'b', 'c', 'd', 'e', 'f', 0, 0};
  Buffer fixed;
  Buffer_SetBorrowed(&fixed, mem, sizeof mem, 4);
  // The source is bytes 2 to 5 and the target bytes 4 to 7. A plain forward copy would overwrite
  // "ef" before reading it and give "abcdcdcd", so the copy has to cope with overlap.
  ASSERT_EQ(Buffer_AddBuffer(&fixed, mem + 2, 4), Buffer_Write_OK);
  EXPECT_EQ(memcmp(mem, "abcdcdef", 8), 0);
}

// The amount compared with the step is the full size of the write, not the part that does not fit.
// That is why 65 bytes into an empty buffer give 64 + 65 = 129, although just one byte is over,
// while 14 bytes on top of 60 give 64 + 64 = 128.
TEST(BufferExpand, GrowthByLargerOfNAndStep) {
  struct Case {
    uint32_t before;  // bytes already written
    uint32_t add;     // bytes of one Buffer_AddBuffer
    uint32_t size_after;
  } cases[] = {
      {0, 64, 64},                   // fits exactly: no expansion
      {0, 65, 129},                  // 64 + 65
      {60, 14, 128},                 // 10 more than fit: one step of 64
      {64, 1, 128},  {0, 200, 264},  // 64 + 200
  };
  std::vector<uint8_t> data(300);
  // Values repeat after 256 bytes and the longest case uses 200, so each byte in a case is
  // distinct and a lost or shifted one is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    ScopedBuffer sb(-1);
    // The size_after column is worked out from these starting values; if the defaults of
    // ScopedBuffer(-1) change, the table must change too.
    ASSERT_EQ(sb->m_BufferSize, 64u);
    ASSERT_EQ(sb->m_AutoExpand, 1);
    // With before at 0 this is an add of zero bytes, which must succeed and leave the buffer
    // empty.
    ASSERT_EQ(Buffer_AddBuffer(sb.get(), data.data(), c.before), Buffer_Write_OK);
    ASSERT_EQ(Buffer_AddBuffer(sb.get(), data.data() + c.before, c.add), Buffer_Write_OK) << c.add;
    EXPECT_EQ(sb->m_BufferSize, c.size_after) << c.add;
    EXPECT_EQ(Written(sb.get()), std::vector<uint8_t>(data.begin(), data.begin() + c.before + c.add));
    ExpectConsistent(sb.get());
  }
}

TEST(BufferExpand, KeepsOffsetsAndZeroesNewMemory) {
  ScopedBuffer sb(8);
  Buffer* b = sb.get();
  EXPECT_EQ(b->m_AutoExpand, 0);
  ASSERT_EQ(Buffer_AddUInt32(b, 0x01020304), Buffer_Write_OK);
  ASSERT_EQ(Buffer_Skip(b, 1), Buffer_Read_OK);
  // 4 + 8 = 12 bytes do not fit in 8. The refusal comes from auto-expand being off, not from the
  // block being unable to grow, as the explicit Buffer_Expand that follows shows.
  EXPECT_EQ(Buffer_AddUInt64(b, 1), Buffer_Write_NoRoom);  // no auto-expand
  ASSERT_EQ(Buffer_Expand(b, 3), Buffer_Expand_OK);        // the step (64) is larger
  EXPECT_EQ(b->m_BufferSize, 72u);
  // The block may now be at another address, so the read position is checked as an offset from the
  // new start.
  EXPECT_EQ(b->m_ReadPtr, b->m_Buffer + 1);
  EXPECT_EQ(b->m_BytesLeft, 3u);
  ExpectConsistent(b);
  // Starts at the old size 8: the 64 added bytes must be zero.
  for (uint32_t i = 8; i < 72; ++i) ASSERT_EQ(b->m_Buffer[i], 0) << i;
  uint8_t x = 0;
  ASSERT_EQ(Buffer_ReadUInt8(b, &x), Buffer_Read_OK);
  // The skip passed over 0x01, so the next byte of the big-endian 0x01020304 is 2, even though the
  // block has grown in between.
  EXPECT_EQ(x, 2);
}

TEST(BufferExpand, BorrowedMemoryIsNotExpandable) {
  uint8_t mem[4];
  Buffer b;
  Buffer_SetBorrowed(&b, mem, sizeof mem, 0);
  // Auto-expand makes the writers attempt an expansion, which is then refused. That is why they
  // return their ExpandFailed codes here instead of the NoRoom codes that a fixed buffer gives.
  b.m_AutoExpand = 1;  // even when asked to grow by itself
  CaptureStdout out;
  EXPECT_EQ(Buffer_Expand(&b, 10), Buffer_Expand_NotExpandable);
  EXPECT_EQ(Buffer_AddBuffer(&b, "123456", 6), Buffer_Write_ExpandFailed);
  EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "123456"), Buffer_Sprintf_ExpandFailed);
  // Positions 2 to 4 are needed but the memory ends at 3. This function reports NoRoom even though
  // auto-expand is set.
  EXPECT_EQ(Buffer_WriteBuffer(&b, 2, "abc", 3), Buffer_Write_NoRoom);
  // Position 0 means the output begins with the warning; what later calls print is not compared.
  EXPECT_EQ(out.Take().find("WARNING! Trying to expand a non-expandable buffer!!!\r"), 0u);
  EXPECT_EQ(b.m_Buffer, mem);
  EXPECT_EQ(b.m_BufferSize, 4u);
  EXPECT_EQ(b.m_DataSize, 0u);
  Buffer_Dispose(&b);  // must not free the borrowed memory
  EXPECT_EQ(b.m_Buffer, nullptr);
}

TEST(BufferWriters, SprintfExactFitExpandsAndKeepsText) {
  ScopedBuffer sb(-1);
  Buffer* b = sb.get();
  std::string text(60, 'q');
  // Uses 4 of the 64 bytes so that exactly 60 remain for a text of 60 characters.
  ASSERT_EQ(Buffer_AddUInt32(b, 0), Buffer_Write_OK);
  EXPECT_EQ(Buffer_Addsprintf(b, "%s", text.c_str()), 60);  // 60 = the free space; the NUL does not fit
  EXPECT_EQ(b->m_BufferSize, 128u);
  EXPECT_EQ(b->m_DataSize, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->m_Buffer + 4), 60), text);
  EXPECT_EQ(b->m_Buffer[64], 0);  // the NUL, not counted
  // The return value counts characters without the NUL. This text starts at offset 64, on top of
  // the previous terminator, so consecutive calls join into one string.
  EXPECT_EQ(Buffer_Addsprintf(b, "%d-%s", 42, "x"), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->m_Buffer + 64)), "42-x");
  ExpectConsistent(b);
}

TEST(BufferWriters, SprintfWithoutAutoExpand) {
  uint8_t mem[8];
  Buffer b;
  Buffer_SetBorrowed(&b, mem, sizeof mem, 0);
  // Takes 6 characters plus a terminator, 7 of 8 bytes. The next text starts on that terminator,
  // and its own one falls on the last byte.
  EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "123456"), 6);
  EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "x"), 1);                      // text and NUL fill it
  EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "y"), Buffer_Sprintf_NoRoom);  // the NUL would not fit
  EXPECT_EQ(b.m_DataSize, 7u);
  // Comparing 8 bytes includes the terminator of the literal, so this also shows that the refused
  // "y" did not replace the NUL in the last byte.
  EXPECT_EQ(memcmp(mem, "123456x", 8), 0);
}

TEST(BufferWriteBuffer, AbsolutePositionAndExpansion) {
  ScopedBuffer sb(4);
  Buffer* b = sb.get();
  ASSERT_EQ(Buffer_AddUInt16(b, 0x1122), Buffer_Write_OK);
  // Writes at a position counted from the start of the memory and returns the number of bytes. It
  // overwrites without moving the end of the data, hence the unchanged size of 2.
  EXPECT_EQ(Buffer_WriteBuffer(b, 0, "\xAA", 1), 1);
  EXPECT_EQ(b->m_DataSize, 2u);
  EXPECT_EQ(b->m_Buffer[0], 0xAA);
  // Beyond the memory: expands by the larger of 10 - 4 and the step.
  EXPECT_EQ(Buffer_WriteBuffer(b, 6, "wxyz", 4), 4);
  // 4 + max(6, 64) = 68. A sized ScopedBuffer does not expand by itself for the Add functions, yet
  // this write does grow the block.
  EXPECT_EQ(b->m_BufferSize, 68u);
  EXPECT_EQ(b->m_DataSize, 2u);
  EXPECT_EQ(memcmp(b->m_Buffer + 6, "wxyz", 4), 0);
  // Bytes placed beyond the data survive a later expansion.
  ASSERT_EQ(Buffer_WriteBuffer(b, 100, "!", 1), 1);
  EXPECT_EQ(memcmp(b->m_Buffer + 6, "wxyz", 4), 0);
  // Raising the size to 6 + 4 = 10 makes the placed bytes part of the data. The gap at 2 to 5 was
  // never written and must read as zeros.
  EXPECT_EQ(Buffer_SetDataSize(b, 10), Buffer_Write_OK);
  EXPECT_EQ(Written(b), (std::vector<uint8_t>{0xAA, 0x22, 0, 0, 0, 0, 'w', 'x', 'y', 'z'}));
}

TEST(BufferPushDataForward, InsertsInFrontAndGrows) {
  ScopedBuffer sb(-1);
  Buffer* b = sb.get();
  std::vector<uint8_t> body(60, 0x5A);
  ASSERT_EQ(Buffer_AddBuffer(b, body.data(), 60), Buffer_Write_OK);
  ASSERT_EQ(Buffer_PushDataForward(b, "HEADER", 6), Buffer_Write_OK);  // 66 > 64: grows by one step
  EXPECT_EQ(b->m_BufferSize, 128u);
  EXPECT_EQ(b->m_DataSize, 66u);
  // Pushed bytes count as unread: the read pointer is still at the start, so the header will be
  // read first.
  EXPECT_EQ(b->m_BytesLeft, 66u);
  EXPECT_EQ(memcmp(b->m_Buffer, "HEADER", 6), 0);
  EXPECT_EQ(memcmp(b->m_Buffer + 6, body.data(), 60), 0);
  ExpectConsistent(b);

  uint8_t mem[4];
  Buffer fixed;
  Buffer_SetBorrowed(&fixed, mem, 4, 0);
  EXPECT_EQ(Buffer_PushDataForward(&fixed, "ab", 2), Buffer_Write_OK);  // into an empty buffer
  // The second push goes in front of the first, so headers have to be pushed innermost first.
  EXPECT_EQ(Buffer_PushDataForward(&fixed, "cd", 2), Buffer_Write_OK);
  EXPECT_EQ(memcmp(mem, "cdab", 4), 0);
}

TEST(BufferInPlace, ReserveAndForwardWrite) {
  ScopedBuffer sb(-1);
  Buffer* b = sb.get();
  ASSERT_EQ(Buffer_AddUInt8(b, 1), Buffer_Write_OK);
  // Makes room without changing the data size. It must come before m_WritePtr is used, because
  // growing replaces the block and moves that pointer.
  ASSERT_EQ(Buffer_Reserve(b, 100), Buffer_Write_OK);
  ASSERT_GE(Buffer_FreeSpace(b), 100u);
  memset(b->m_WritePtr, 0x77, 100);
  // Counts the bytes placed directly in memory as data: 1 + 100 = 101. Without this call they
  // would stay outside the data and later writes would overwrite them.
  ASSERT_EQ(Buffer_ForwardWrite(b, 100), Buffer_Write_OK);
  EXPECT_EQ(b->m_DataSize, 101u);
  EXPECT_EQ(b->m_BytesLeft, 101u);
  EXPECT_EQ(b->m_Buffer[100], 0x77);
  // One byte more than is free. Even on an auto-expanding buffer this is refused rather than
  // grown.
  EXPECT_EQ(Buffer_ForwardWrite(b, Buffer_FreeSpace(b) + 1), Buffer_Write_NoRoom);
  ExpectConsistent(b);
}

TEST(BufferInPlace, ClearAndSetDataSize) {
  ScopedBuffer sb(16);
  Buffer* b = sb.get();
  ASSERT_EQ(Buffer_AddUInt64(b, 0x0102030405060708ULL), Buffer_Write_OK);
  ASSERT_EQ(Buffer_Skip(b, 6), Buffer_Read_OK);
  ASSERT_EQ(Buffer_SetDataSize(b, 4), Buffer_Write_OK);  // read pointer beyond the new end moves back
  EXPECT_EQ(b->m_ReadPtr, b->m_Buffer + 4);
  EXPECT_EQ(b->m_BytesLeft, 0u);
  ExpectConsistent(b);
  // The read pointer stays at offset 4, so raising the size again exposes 12 - 4 = 8 unread bytes.
  ASSERT_EQ(Buffer_SetDataSize(b, 12), Buffer_Write_OK);
  EXPECT_EQ(b->m_BytesLeft, 8u);
  // One past the 16 bytes of memory: the size is refused and stays at 12.
  EXPECT_EQ(Buffer_SetDataSize(b, 17), Buffer_Write_NoRoom);
  EXPECT_EQ(b->m_DataSize, 12u);
  Buffer_Clear(b);
  EXPECT_EQ(b->m_DataSize, 0u);
  EXPECT_EQ(b->m_BytesLeft, 0u);
  EXPECT_EQ(b->m_ReadPtr, b->m_Buffer);
  // Clearing keeps the block, so the buffer can be refilled without a new allocation.
  EXPECT_EQ(b->m_BufferSize, 16u);
  ExpectConsistent(b);
}

TEST(BufferSetReadPtr, CodesAndMessages) {
  uint8_t mem[8] = {};
  Buffer b;
  Buffer_SetBorrowed(&b, mem, 8, 4);
  {
    CaptureStdout out;
    EXPECT_EQ(Buffer_SetReadPtr(&b, mem + 4), Buffer_ReadPtr_OK);  // the end of the data: accepted
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(b.m_BytesLeft, 0u);
  }
  EXPECT_EQ(Buffer_SetReadPtr(&b, mem + 1), Buffer_ReadPtr_OK);
  EXPECT_EQ(b.m_BytesLeft, 3u);
  {
    CaptureStdout out;
    EXPECT_EQ(Buffer_SetReadPtr(&b, mem + 5), Buffer_ReadPtr_BeyondData);
    std::string text = out.Take();
    EXPECT_EQ(text.find("_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r_Ptr: "), 0u);
    // The messages contain addresses, which vary from run to run, so just the fixed parts around
    // them are compared.
    EXPECT_NE(text.find(", m_DataSize: 4, added: "), std::string::npos);
    // The count printed is the one from the earlier successful call, 4 - 1 = 3.
    EXPECT_NE(text.find(", m_BytesLeft: 3\r\n"), std::string::npos);
  }
  {
    Buffer shifted;
    // Starts two bytes into the array, so the pointer before its start still belongs to the same
    // array and can be compared properly.
    Buffer_SetBorrowed(&shifted, mem + 2, 6, 2);
    CaptureStdout out;
    EXPECT_EQ(Buffer_SetReadPtr(&shifted, mem), Buffer_ReadPtr_BeforeStart);
    EXPECT_EQ(out.Take().find("_Ptr < _Buffer->m_Buffer!\r_Ptr: "), 0u);
  }
  Buffer empty;
  Buffer_SetBorrowed(&empty, mem, 8, 0);
  // An empty buffer has its own code for a pointer past the start; the start itself is accepted.
  EXPECT_EQ(Buffer_SetReadPtr(&empty, mem + 1), Buffer_ReadPtr_BeyondEmpty);
  EXPECT_EQ(Buffer_SetReadPtr(&empty, mem), Buffer_ReadPtr_OK);
  EXPECT_EQ(b.m_ReadPtr, mem + 1);  // failures changed nothing
  EXPECT_EQ(b.m_BytesLeft, 3u);
}

TEST(BufferOwners, AllocateForms) {
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 10), Buffer_Expand_OK);
  EXPECT_EQ(b.m_BufferSize, 10u);
  EXPECT_EQ(b.m_Expandable, 1);
  EXPECT_EQ(b.m_AutoExpand, 0);
  EXPECT_EQ(b.m_GrowthStep, 64);
  EXPECT_EQ(b.m_ReadByteOrder, 0);
  ExpectConsistent(&b);
  Buffer_Dispose(&b);
  EXPECT_EQ(b.m_Buffer, nullptr);

  // A size of zero succeeds without any memory. Writers must then refuse, and disposing must cope
  // with the null pointer.
  ASSERT_EQ(Buffer_Allocate(&b, 0), Buffer_Expand_OK);
  EXPECT_EQ(b.m_Buffer, nullptr);
  EXPECT_EQ(Buffer_AddUInt8(&b, 1), Buffer_Write_NoRoom);
  Buffer_Dispose(&b);

  ScopedBuffer a(-1);
  ASSERT_EQ(Buffer_AddUInt8(a.get(), 1), Buffer_Write_OK);
  ScopedBuffer moved(std::move(a));
  // The moved-from owner gives up its pointer, so the block is not released twice when both go out
  // of scope.
  EXPECT_EQ(a->m_Buffer, nullptr);
  EXPECT_EQ(moved->m_DataSize, 1u);
}

TEST(BufferFile, ReadFromFile) {
  TempDir dir;
  std::string content;
  // Stepping by 7 runs through all 256 byte values, including zero, so a reader that treated the
  // content as text would fail.
  for (int i = 0; i < 600; ++i) content += static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFileText(dir / "fw.bin", content));
  ScopedBuffer sb(-1);
  // One byte already present shows that the file is appended behind existing data, giving 601
  // bytes.
  ASSERT_EQ(Buffer_AddUInt8(sb.get(), 0xEE), Buffer_Write_OK);
  CaptureStdout out;
  EXPECT_EQ(Buffer_ReadFromFile(sb.get(), (dir / "fw.bin").c_str()), 600);
  std::string text = out.Take();
  // The file is read in pieces of at most 255 bytes: 255 + 255 + 90 = 600.
  EXPECT_EQ(text,
            "Buffer_ReadFromFile(" + dir / "fw.bin" + "): 600\r\nbytesToRead: 255bytesToRead: 255bytesToRead: 90");
  EXPECT_EQ(sb->m_DataSize, 601u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sb->m_Buffer + 1), 600), content);

  uint32_t before = sb->m_DataSize;
  {
    CaptureStdout quiet;
    EXPECT_EQ(Buffer_ReadFromFile(sb.get(), (dir / "missing").c_str()), Buffer_File_CannotOpen);
    // The optional last argument is a size limit; 599 is one less than the file has.
    EXPECT_EQ(Buffer_ReadFromFile(sb.get(), (dir / "fw.bin").c_str(), 599), Buffer_File_TooLarge);
    uint8_t mem[100];
    Buffer small;
    Buffer_SetBorrowed(&small, mem, sizeof mem, 0);
    // 600 bytes cannot fit in 100 borrowed ones. The data size must stay 0, with no first piece
    // left behind.
    EXPECT_EQ(Buffer_ReadFromFile(&small, (dir / "fw.bin").c_str()), Buffer_File_NoRoom);
    EXPECT_EQ(small.m_DataSize, 0u);
  }
  EXPECT_EQ(sb->m_DataSize, before);
}

// Bytes from Python: struct.pack('>H', 0x1234).hex(), struct.pack('<Q', ...) and so on.
TEST(BufferMemory, LoadAndStoreInBothOrders) {
  struct Row {
    uint64_t value;
    int width;
    std::vector<uint8_t> big, little;
  } rows[] = {
      {0x1234, 2, {0x12, 0x34}, {0x34, 0x12}},
      {0xDEADBEEF, 4, {0xde, 0xad, 0xbe, 0xef}, {0xef, 0xbe, 0xad, 0xde}},
      {0x0123456789ABCDEFULL,
       8,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
  };
  for (const Row& row : rows) {
    for (std::endian order : {std::endian::big, std::endian::little}) {
      const std::vector<uint8_t>& bytes = order == std::endian::big ? row.big : row.little;
      std::vector<uint8_t> out(row.width, 0);
      uint64_t back = 0;
      // The width is a type known at compile time for Memory_Load and Memory_Store, so each width
      // needs its own branch with a cast to that type.
      switch (row.width) {
        case 2:
          Memory_Store(out.data(), static_cast<uint16_t>(row.value), order);
          back = Memory_Load<uint16_t>(bytes.data(), order);
          break;
        case 4:
          Memory_Store(out.data(), static_cast<uint32_t>(row.value), order);
          back = Memory_Load<uint32_t>(bytes.data(), order);
          break;
        default:
          Memory_Store(out.data(), row.value, order);
          back = Memory_Load<uint64_t>(bytes.data(), order);
          break;
      }
      EXPECT_EQ(out, bytes) << row.width;
      EXPECT_EQ(back, row.value) << row.width;
    }
  }
  const uint8_t one = 0xA5;
  // A single byte has nothing to swap, so the order must not matter.
  EXPECT_EQ(Memory_Load<uint8_t>(&one, std::endian::little), 0xA5);
}

TEST(BufferMemory, ParseBigEndian) {
  const uint8_t bytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  uint64_t u = 0;
  int64_t s = 0;
  // Both parsers return the number of bytes used. The same bytes give 2^64 - 2 unsigned and -2
  // signed.
  EXPECT_EQ(Memory_ParseUInt64(bytes, &u), 8);
  EXPECT_EQ(Memory_ParseInt64(bytes, &s), 8);
  EXPECT_EQ(u, 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(s, -2);
}

}  // namespace
