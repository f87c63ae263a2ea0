// The thin layer over libtomcrypt: the one-time start of the library (the
// libtommath math provider, the Yarrow generator and the hashes), AES-CBC with
// PKCS #7 padding under a small key record, and the derivation of an AES key
// from a passphrase. Session bodies and the lock of private keys use it; the
// RSA, DER and SHA-256 calls of the key records go to libtomcrypt through the
// state kept here. Single-threaded: the generator state is shared process-wide.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

constexpr size_t Vyx_AES_BlockSize = 16;     // bytes
constexpr size_t Vyx_AES_KeySize = 32;       // AES-256
constexpr size_t Vyx_AES_KeySize128 = 16;    // AES-128
constexpr size_t Vyx_SaltSize = 64;          // passphrase salt, bytes
constexpr int Vyx_PBKDF2_Iterations = 1024;  // PBKDF2-HMAC-MD5

// An AES key with the IV of the next CBC run.
struct Vyx_AESKey {
  uint8_t key[Vyx_AES_KeySize];  // the first keyLength bytes are used
  uint64_t keyLength;            // 32 for AES-256; 16 selects AES-128
  uint8_t iv[Vyx_AES_BlockSize];
};

// The library state.
struct Vyx_Internal {
  prng_state prng;  // the Yarrow generator, seeded from arc4random_buf
  int prngIndex;    // index of "yarrow" in libtomcrypt's generator table
  int hashIndex;    // index of "sha1" in libtomcrypt's hash table
};
extern Vyx_Internal g_Vyx_Internal;
extern uint8_t g_Vyx_RSALib_Initialized;  // 1 once the library is started

// Results of Vyx_RSA_InitializeLib.
enum Vyx_Init_Result : int {
  Vyx_Init_OK = 0,
  Vyx_Init_NoGenerator = -1,  // no free generator slot, or Yarrow cannot start
  Vyx_Init_NoHash = -2,       // a hash or the cipher cannot be registered
};

// Starts the library once per process (later calls return 0 at once): logs
// "Vyx_RSA_InitializeLib\r", installs libtommath as the math provider,
// registers Yarrow, SHA-1, SHA-256, MD5 and AES, seeds Yarrow with 16 bytes
// from arc4random_buf. 0; -1 no free generator slot (or Yarrow cannot start);
// -2 a hash or the cipher cannot be registered. A failure leaves the library
// unstarted, so the next call tries again.
int Vyx_RSA_InitializeLib();

// A CBC state over the record's key (AES-256 or AES-128 by keyLength) and IV,
// in *state (heap; Vyx_AESEncrypt_Dispose frees it). 0, or 1 on failure
// (unsupported key length, no memory, or CBC cannot start; *state stays none).
int Vyx_AESEncrypt_Initialize(symmetric_CBC** state, const Vyx_AESKey* key);
// Ends and frees the state (wiping its key schedule) and clears the pointer:
// 0, or 1 when there is none.
int Vyx_AESEncrypt_Dispose(symmetric_CBC** state);

// Results of Vyx_AESEncryption_QuickEncrypt and Vyx_AESEncryption_QuickDecrypt.
enum Vyx_AES_Result : int {
  Vyx_AES_OK = 0,
  Vyx_AES_SetupFailed = -1,
  Vyx_AES_BlockFailed = -2,  // a block failed, or the output is too small
  Vyx_AES_FinalFailed = -3,  // the final block failed; decrypting: bad length or padding
  Vyx_AES_DisposeFailed = -4,
};

// AES-CBC with PKCS #7 padding (always 1 to 16 bytes of padding: the output is
// length rounded down to a multiple of 16, plus 16). *outLength gives the
// room and returns the bytes written. 0; -1 set-up failed; -2 a block failed
// or the output is too small; -3 the final block failed; -4 disposing failed.
// The record's IV is not changed. On failure *outLength is 0 and no
// ciphertext is left in out.
int Vyx_AESEncryption_QuickEncrypt(const Vyx_AESKey* key, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* outLength);
// CBC decryption and removal of the PKCS #7 padding (the last byte n must be
// 1 to 16 and the last n bytes must all equal n; checked in constant time).
// out must hold length bytes (the padding is decrypted there and wiped).
// 0; -1 set-up failed; -2 decryption failed or the output is too small; -3
// the length is 0 or not a multiple of 16, or the padding is wrong; -4
// disposing failed. On failure *outLength is 0 and out holds no plaintext.
int Vyx_AESEncryption_QuickDecrypt(const Vyx_AESKey* key, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* outLength);

// PBKDF2 (RFC 8018) with HMAC-MD5 over the passphrase and the 64-byte salt,
// 1024 iterations, 32 bytes: stored as the record's key, keyLength 32; the IV
// is left to the caller. 0; 1 with "Could not register MD5 hash!\r" or "Could
// not derive key/iv from passphrase!\r" (also for an empty passphrase, which
// libtomcrypt's HMAC refuses; the record's key is then wiped).
int Vyx_AESKeyGenerateFromPassphrase(const char* passphrase, size_t length, const uint8_t salt[Vyx_SaltSize],
                                     Vyx_AESKey* key);
