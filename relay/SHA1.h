// SHA-1 (FIPS 180, in the interface of RFC 3174) for the WebSocket accept
// value of the relay handshake. The hashing itself is libtomcrypt's; the
// context adds the RFC's bookkeeping (message length, computed and corrupted
// flags) and keeps the digest in the five intermediate-hash words.
#pragma once

#include <tomcrypt.h>

#include <cstdint>

constexpr int SHA1HashSize = 20;   // digest bytes
constexpr int SHA1BlockSize = 64;  // bytes per processed block

// The caller owns the context and calls SHA1Reset before the first input.
struct SHA1Context {
  uint32_t intermediateHash[5];  // H0 to H4; after SHA1Result the digest words
  uint32_t lengthLow;            // message length in bits, low word
  uint32_t lengthHigh;           // message length in bits, high word
  int blockIndex;                // bytes waiting in the current 64-byte block
  int computed;                  // 1 once SHA1Result has run
  int corrupted;                 // 1 after input that was refused; the result is then refused too
  hash_state state;              // libtomcrypt's running SHA-1 (holds the pending block)
};

// Starts a context: the FIPS 180 initial hash values, length 0, flags clear. Can't fail.
void SHA1Reset(SHA1Context* context);
// Feeds length bytes. Input after the result, or beyond 2^64 - 1 bits in all,
// marks the context corrupted and is ignored. 1, or 0 when corrupted.
int SHA1Input(SHA1Context* context, const uint8_t* bytes, uint32_t length);
// Pads the message and processes the last block(s); the digest is then in
// intermediateHash (write each word big-endian for the 20 bytes). 1, also when
// the result was computed before (the digest stays), or 0 for a corrupted context.
int SHA1Result(SHA1Context* context);
// The 20 digest bytes of a context whose result has been computed.
void SHA1Digest(const SHA1Context* context, uint8_t digest[SHA1HashSize]);
