/*
 * Computes MD5 digests of memory, of incrementally fed data and of whole files. Input passes
 * through a context: MD5_Init sets the state, MD5_Update counts bytes and hands full 64-byte
 * blocks to Body, and MD5_Final pads the remainder and writes out the state. The number of pending
 * bytes is not stored but follows from the byte count modulo 64, so count and buffer must change
 * together. MD5_HashToString and File_Hash run that sequence themselves, the first leaving its
 * text in a shared buffer.
 */
#include "core/foundation/MD5.h"

#include <array>
#include <bit>
#include <cstring>

#include "core/foundation/Buffer.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"

// Overwritten by every MD5_HashToString call; a caller that needs two digests at once copies the
// first.
char g_MD5_String[MD5_StringSize];

namespace {

// Round functions of RFC 1321 section 3.4, in forms with one operation fewer
// (F and G as bit selections, I unchanged).
[[gnu::always_inline]] inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Where a bit of z is set the result takes x, elsewhere y; F selects between y and z by x in the
// same way.
[[gnu::always_inline]] inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
[[gnu::always_inline]] inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
[[gnu::always_inline]] inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The round function is a template argument, so each instantiation calls a function known at
// compile time. Only a changes; callers rotate the order of the four variables instead of moving
// their values.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
[[gnu::always_inline]] inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t,
                                        int s) {
  a += Fn(b, c, d) + x + t;
  a = std::rotl(a, s) + b;
}

// Words of the block and the digest are little-endian (RFC 1321 section 3.4).
uint32_t LoadLE32(const uint8_t* p) { return Memory_Load<uint32_t>(p, std::endian::little); }
void StoreLE32(uint8_t* p, uint32_t v) { Memory_Store(p, v, std::endian::little); }

// Processes whole 64-byte blocks; returns the address after the last one.
const uint8_t* Body(MD5_CTX* ctx, const uint8_t* p, size_t blocks) {
  // The state stays in locals across all blocks and is written back once, after the loop.
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  uint32_t* x = ctx->block;
  for (; blocks > 0; --blocks, p += MD5_BlockSize) {
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
    // The state before this block, added back after the 64 steps.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // Round 1
    Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
    Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
    Step<F>(c, d, a, b, x[2], 0x242070db, 17);
    Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
    Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
    Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
    Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
    Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
    Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
    Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
    Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
    Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
    Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
    Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
    Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
    Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

    // Round 2
    Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
    // The word index advances by 5 modulo 16 in this round: 1, 6, 11, 0.
    Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
    Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
    Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
    Step<G>(d, a, b, c, x[10], 0x02441453, 9);
    Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
    Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
    Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
    Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
    Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
    Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
    Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
    Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Round 3
    Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
    // Here the index advances by 3 modulo 16: 5, 8, 11, 14, 1.
    Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
    Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
    Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
    Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
    Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
    Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
    Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
    Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
    Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
    Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
    Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
    Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

    // Round 4
    Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
    // Here the index advances by 7 modulo 16: 0, 7, 14, 5.
    Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
    Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
    Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
    Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
    Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
    Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
    Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
    Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
    Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
    Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
    Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  ctx->a = a;
  ctx->b = b;
  ctx->c = c;
  ctx->d = d;
  return p;
}

constexpr uint32_t k_LowMask = 0x1fffffff;  // lo keeps 29 bits so that lo << 3 is the low word of the bit count

}  // namespace

void MD5_Init(MD5_CTX* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->lo = 0;
  ctx->hi = 0;
}

void MD5_Update(MD5_CTX* ctx, const void* data, size_t n) {
  // Returning here keeps a null data pointer away from memcpy.
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t saved_lo = ctx->lo;
  ctx->lo = (saved_lo + static_cast<uint32_t>(n)) & k_LowMask;
  // A sum that passed 29 bits comes out smaller than before: 0x1ffffff0 + 0x20 leaves 0x10, so hi
  // takes the carry. The next line adds the part of n above 29 bits.
  if (ctx->lo < saved_lo) ctx->hi++;
  ctx->hi += static_cast<uint32_t>(n >> 29);

  // Taken from the count before this call, since ctx->lo already includes the new bytes.
  const size_t used = saved_lo % MD5_BlockSize;
  if (used != 0) {
    const size_t room = MD5_BlockSize - used;
    // With 60 bytes pending, 3 more only wait, while 4 complete the block. A full block therefore
    // never stays in the buffer between calls.
    if (n < room) {
      memcpy(ctx->buffer + used, p, n);
      return;
    }
    memcpy(ctx->buffer + used, p, room);
    Body(ctx, ctx->buffer, 1);
    p += room;
    n -= room;
  }
  // Whole blocks are read straight from the caller's memory, without passing through the buffer.
  if (n >= MD5_BlockSize) {
    p = Body(ctx, p, n / MD5_BlockSize);
    n %= MD5_BlockSize;
  }
  memcpy(ctx->buffer, p, n);
}

void MD5_Final(uint8_t digest[MD5_DigestSize], MD5_CTX* ctx) {
  // At most 63 bytes are pending, so the 0x80 marker always fits.
  size_t used = ctx->lo % MD5_BlockSize;
  ctx->buffer[used++] = 0x80;
  size_t room = MD5_BlockSize - used;
  // The last 8 bytes of the final block hold the bit count. With 55 bytes pending, exactly 8
  // remain after the marker; with 56 only 7 do, so this block is zero-filled and processed, and
  // the count goes into another.
  if (room < 8) {
    memset(ctx->buffer + used, 0, room);
    Body(ctx, ctx->buffer, 1);
    used = 0;
    room = MD5_BlockSize;
  }
  memset(ctx->buffer + used, 0, room - 8);
  // Bytes become bits: a 3-byte message stores 24. The three bits shifted out are zero because of
  // k_LowMask, and hi already counts units of 2^32 bits.
  StoreLE32(ctx->buffer + 56, ctx->lo << 3);
  StoreLE32(ctx->buffer + 60, ctx->hi);
  Body(ctx, ctx->buffer, 1);

  StoreLE32(digest, ctx->a);
  StoreLE32(digest + 4, ctx->b);
  StoreLE32(digest + 8, ctx->c);
  StoreLE32(digest + 12, ctx->d);
  memset(ctx, 0, sizeof *ctx);
}

char* MD5_HashToString(const void* data, size_t n) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, n);
  uint8_t digest[MD5_DigestSize];
  MD5_Final(digest, &ctx);
  // MD5_StringSize is exactly the smallest size hex_toString accepts.
  hex_toString(digest, g_MD5_String, MD5_StringSize);
  return g_MD5_String;
}

namespace {

// Reads the stream from its current position to its end: 0 or -5.
int HashStream(FILE* stream, uint8_t digest[MD5_DigestSize]) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  std::array<uint8_t, MD5_FileChunk> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), stream)) > 0) MD5_Update(&ctx, chunk.data(), got);
  // fread returns 0 both at the end and on an error; only the error flag tells them apart. Leaving
  // before MD5_Final keeps digest untouched.
  if (ferror(stream)) {
    memset(&ctx, 0, sizeof ctx);
    return File_Hash_ReadFailed;
  }
  MD5_Final(digest, &ctx);
  return File_Hash_OK;
}

}  // namespace

int File_Hash(FILE* stream, const char* path, uint8_t digest[MD5_DigestSize]) {
  // A given stream takes precedence, and path is then ignored.
  if (stream != nullptr) {
    const long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_SET) != 0) return File_Hash_NoPosition;
    // The seek clears the end-of-file flag but not an error flag left by an
    // earlier call: only this hash's own reads may report -5.
    clearerr(stream);
    const int result = HashStream(stream, digest);
    // Runs before the result is returned, so the caller's position is put back after a failed read
    // too.
    fseek(stream, position, SEEK_SET);
    return result;
  }
  if (path == nullptr) return File_Hash_NoInput;
  FILE* opened = nullptr;
  if (File_Open(&opened, path, "rb") != 0) return File_Hash_CannotOpen;
  // Owns the handle from here on, so it is closed whichever result HashStream returns.
  FilePtr file(opened);
  return HashStream(file.get(), digest);
}
