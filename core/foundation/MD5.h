// MD5 digest (RFC 1321): incremental context, the digest's hex text and the
// digest of a whole file. Used for checks and identifiers, not for secrecy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t MD5_DigestSize = 16;
constexpr size_t MD5_BlockSize = 64;
constexpr size_t MD5_FileChunk = 8192;  // File_Hash reads the file in blocks of this size

struct MD5_CTX {
  uint32_t lo;                    // bytes added, low 29 bits
  uint32_t hi;                    // bytes added, above the low 29 bits
  uint32_t a, b, c, d;            // state words
  uint8_t buffer[MD5_BlockSize];  // pending input (lo % 64 bytes of it)
  uint32_t block[16];             // words of the block being processed
};

// Shared text written by MD5_HashToString: 32 hex digits and a NUL.
constexpr int MD5_StringSize = 33;
extern char g_MD5_String[MD5_StringSize];

// Starts a context: the RFC 1321 state words and a count of 0. Can't fail.
void MD5_Init(MD5_CTX* ctx);
// Adds n bytes (data may be none when n is 0). Can't fail.
void MD5_Update(MD5_CTX* ctx, const void* data, size_t n);
// Pads, writes the 16-byte digest and clears the context (MD5_Init before reuse).
void MD5_Final(uint8_t digest[MD5_DigestSize], MD5_CTX* ctx);

// g_MD5_String holding the digest of n bytes as 32 lower-case hex digits.
char* MD5_HashToString(const void* data, size_t n);

// Result codes of File_Hash.
enum File_Hash_Result : int {
  File_Hash_OK = 0,
  File_Hash_NoInput = -1,     // neither stream nor path
  File_Hash_CannotOpen = -2,  // the path cannot be opened
  File_Hash_NoPosition = -3,  // the stream's position cannot be taken or set to its start
  File_Hash_ReadFailed = -5,  // one of its own reads failed
};

// Digest of a whole file, from an open stream (read from its start; its
// position is put back afterwards, also on a read error) or else from a path
// (opened "rb" through File_Open and closed again). 0 with the digest; -1
// neither stream nor path; -2 the path cannot be opened; -3 the stream's
// position cannot be taken or set to its start; -5 one of its own reads
// failed (an error flag left on the stream before is cleared). The digest
// is written only on 0.
int File_Hash(FILE* stream, const char* path, uint8_t digest[MD5_DigestSize]);
