/*
 * Keeps the RFC's view of a SHA-1 run beside libtomcrypt's own state. SHA1Input feeds the state
 * and counts bits, SHA1Result finishes it and stores the digest as five words, and SHA1Digest
 * turns those words back into bytes. Once corrupted is set, input and result are refused until
 * SHA1Reset.
 */
#include "relay/SHA1.h"

#include <cstring>

namespace {

constexpr uint32_t k_InitialHash[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

void SHA1Reset(SHA1Context* context) {
  memset(context, 0, sizeof *context);
  memcpy(context->intermediateHash, k_InitialHash, sizeof k_InitialHash);
  sha1_init(&context->state);
}

int SHA1Input(SHA1Context* context, const uint8_t* bytes, uint32_t length) {
  // This comes before the length test, so even an empty input after the result corrupts the
  // context.
  if (context->computed) context->corrupted = 1;
  if (context->corrupted) return 0;
  if (length == 0) return 1;
  const uint64_t bits = (uint64_t{context->lengthHigh} << 32) | context->lengthLow;
  const uint64_t added = uint64_t{length} * 8;
  // Unsigned addition wraps, so a sum smaller than bits means the length went past 64 bits.
  if (bits + added < bits || bits + added == UINT64_MAX) {  // past 2^64 - 1 bits
    context->corrupted = 1;
    return 0;
  }
  if (sha1_process(&context->state, bytes, length) != CRYPT_OK) {
    context->corrupted = 1;
    return 0;
  }
  // The counters move only after the bytes were hashed. 100 bytes into a fresh context give 800
  // bits and blockIndex 36.
  context->lengthLow = static_cast<uint32_t>(bits + added);
  context->lengthHigh = static_cast<uint32_t>((bits + added) >> 32);
  context->blockIndex = static_cast<int>(((bits + added) / 8) % SHA1BlockSize);
  return 1;
}

int SHA1Result(SHA1Context* context) {
  if (context->corrupted) return 0;
  // The state is already finished and must not go through sha1_done again.
  if (context->computed) return 1;
  uint8_t digest[SHA1HashSize];
  if (sha1_done(&context->state, digest) != CRYPT_OK) {
    context->corrupted = 1;
    return 0;
  }
  for (int i = 0; i < 5; ++i) {
    context->intermediateHash[i] = (uint32_t{digest[4 * i]} << 24) | (uint32_t{digest[4 * i + 1]} << 16) |
                                   (uint32_t{digest[4 * i + 2]} << 8) | digest[4 * i + 3];
  }
  context->blockIndex = 0;
  context->computed = 1;
  return 1;
}

// Before SHA1Result the words still hold the initial hash values, because the running hash lives
// in state.
void SHA1Digest(const SHA1Context* context, uint8_t digest[SHA1HashSize]) {
  for (int i = 0; i < 5; ++i) {
    const uint32_t w = context->intermediateHash[i];
    digest[4 * i] = static_cast<uint8_t>(w >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(w);
  }
}
