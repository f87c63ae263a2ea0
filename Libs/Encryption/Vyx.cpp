/*
 * Puts libtomcrypt behind a few calls: a one-time start that fills a process-wide state, CBC
 * encryption and decryption of whole buffers, and deriving a key from a passphrase. Both buffer
 * functions follow one path: check the sizes, open a CBC state on the heap, run the blocks,
 * dispose of the state, and wipe the output if a step failed. They look up the cipher on demand
 * and the derivation does the same for its hash, so neither reads the start flag. The generator
 * does depend on the start, which registers the algorithms first and then seeds it.
 */
#include "Libs/Encryption/Vyx.h"

#include <cstdlib>
#include <cstring>

#include "Libs/Encryption/Vyx_AESHardware.h"
#include "core/foundation/Log.h"

// The generator and both indexes are usable once g_Vyx_RSALib_Initialized is 1; a start that
// failed halfway may have filled some of them.
Vyx_Internal g_Vyx_Internal;
uint8_t g_Vyx_RSALib_Initialized;

namespace {

// The index of "aes" in libtomcrypt's cipher table: the processor's AES
// instructions when there are any, else libtomcrypt's own tables. -1 when it
// cannot be registered.
int AESCipherIndex() {
  // Looking up by name first means the choice is made once: whichever "aes" was registered first
  // serves every later CBC state.
  int index = find_cipher("aes");
  if (index >= 0) return index;
  const ltc_cipher_descriptor* hardware = Vyx_AESHardware_Descriptor();
  return register_cipher(hardware != nullptr ? hardware : &aes_desc);
}

// All-ones when a == b, else 0, without a branch on either.
inline uint8_t EqualMask(uint8_t a, uint8_t b) {
  // Equal bytes give diff 0, and 0 - 1 wraps to 0xFFFFFFFF, whose shifted low byte is 0xFF.
  // Unequal bytes give diff 1 to 255, so diff - 1 is below 256 and the shift leaves 0.
  const uint32_t diff = static_cast<uint32_t>(a ^ b);
  return static_cast<uint8_t>((diff - 1) >> 8);
}
// All-ones when a <= b (both below 256), else 0.
inline uint8_t LessEqualMask(uint32_t a, uint32_t b) { return static_cast<uint8_t>(((a - b - 1) >> 8) & 0xFF); }

}  // namespace

int Vyx_RSA_InitializeLib() {
  if (g_Vyx_RSALib_Initialized) return Vyx_Init_OK;
  wrintf("Vyx_RSA_InitializeLib\r");
  ltc_mp = ltm_desc;

  // Registering a descriptor that is already in the table returns its existing slot, so a retry
  // after a failed start does not use up more slots.
  const int prng = register_prng(&yarrow_desc);
  if (prng < 0) return Vyx_Init_NoGenerator;
  const int sha1 = register_hash(&sha1_desc);
  if (sha1 < 0 || register_hash(&sha256_desc) < 0 || register_hash(&md5_desc) < 0) return Vyx_Init_NoHash;
  if (AESCipherIndex() < 0) return Vyx_Init_NoHash;
  g_Vyx_Internal.prngIndex = prng;
  g_Vyx_Internal.hashIndex = sha1;

  // Yarrow has to be started, fed entropy and then made ready, in this order, before it can be
  // read.
  if (yarrow_start(&g_Vyx_Internal.prng) != CRYPT_OK) return Vyx_Init_NoGenerator;
  uint8_t seed[16];
  arc4random_buf(seed, sizeof seed);
  const int added = yarrow_add_entropy(seed, sizeof seed, &g_Vyx_Internal.prng);
  // Wiped before the result is tested, so the seed leaves the stack on the failure path too.
  zeromem(seed, sizeof seed);
  if (added != CRYPT_OK || yarrow_ready(&g_Vyx_Internal.prng) != CRYPT_OK) return Vyx_Init_NoGenerator;
  g_Vyx_RSALib_Initialized = 1;
  return Vyx_Init_OK;
}

int Vyx_AESEncrypt_Initialize(symmetric_CBC** state, const Vyx_AESKey* key) {
  if (state == nullptr) return 1;
  *state = nullptr;
  // The cipher itself also takes 24-byte keys; this check limits the record to 32 and 16.
  if (key == nullptr || (key->keyLength != Vyx_AES_KeySize && key->keyLength != Vyx_AES_KeySize128)) return 1;
  const int cipher = AESCipherIndex();
  if (cipher < 0) return 1;
  // cbc_start fills what the state needs; the 4 KiB of the key union need no clearing first.
  auto* cbc = static_cast<symmetric_CBC*>(malloc(sizeof(symmetric_CBC)));
  if (cbc == nullptr) return 1;
  // A round count of 0 selects the standard number for the key length. The state keeps its own
  // running IV, which is why the record can stay const.
  if (cbc_start(cipher, key->iv, key->key, static_cast<int>(key->keyLength), 0, cbc) != CRYPT_OK) {
    // A start that fails late may already have expanded the key into this block.
    explicit_bzero(cbc, sizeof *cbc);
    free(cbc);
    return 1;
  }
  *state = cbc;
  return 0;
}

int Vyx_AESEncrypt_Dispose(symmetric_CBC** state) {
  if (state == nullptr || *state == nullptr) return 1;
  cbc_done(*state);
  explicit_bzero(*state, sizeof **state);  // the key schedule: a plain memset may be dropped
  free(*state);
  *state = nullptr;
  return 0;
}

int Vyx_AESEncryption_QuickEncrypt(const Vyx_AESKey* key, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* outLength) {
  if (outLength == nullptr) return Vyx_AES_BlockFailed;
  // outLength carries the room in and the size out, so it is read before being zeroed; every early
  // return then reports 0 bytes.
  const size_t room = *outLength;
  *outLength = 0;
  const size_t whole = length - length % Vyx_AES_BlockSize;
  // Only the whole blocks are measured here. For 20 bytes of data, room 15 stops at this line,
  // while room 16 to 31 gets through and ends as Vyx_AES_FinalFailed below.
  if (out == nullptr || (data == nullptr && length > 0) || room < whole) return Vyx_AES_BlockFailed;

  symmetric_CBC* cbc = nullptr;
  if (Vyx_AESEncrypt_Initialize(&cbc, key) != 0) return Vyx_AES_SetupFailed;
  int result = Vyx_AES_OK;
  if (whole > 0 && cbc_encrypt(data, out, whole, cbc) != CRYPT_OK) result = Vyx_AES_BlockFailed;
  if (result == Vyx_AES_OK && room < whole + Vyx_AES_BlockSize) {
    wrintf("Vyx_AESEncrypt_FinishEncryption: %i", 3);
    result = Vyx_AES_FinalFailed;
  }
  if (result == Vyx_AES_OK) {
    // The last block: the tail of the data and 1 to 16 padding bytes, each
    // holding the padding's length.
    uint8_t last[Vyx_AES_BlockSize];
    const size_t tail = length - whole;
    // 20 bytes leave a tail of 4 and get 12 bytes of value 12; 16 bytes leave no tail and get a
    // full block of 16s.
    const uint8_t pad = static_cast<uint8_t>(Vyx_AES_BlockSize - tail);
    if (tail > 0) memcpy(last, data + whole, tail);
    memset(last + tail, pad, pad);
    // The same state is used again, so this block chains on the last ciphertext block written
    // above.
    if (cbc_encrypt(last, out + whole, Vyx_AES_BlockSize, cbc) != CRYPT_OK) {
      wrintf("Vyx_AESEncrypt_FinishEncryption: %i", 2);
      result = Vyx_AES_FinalFailed;
    }
    zeromem(last, sizeof last);
  }
  if (Vyx_AESEncrypt_Dispose(&cbc) != 0 && result == Vyx_AES_OK) result = Vyx_AES_DisposeFailed;
  if (result != Vyx_AES_OK) {
    // Limited to the caller's room, since the padding block may not fit: 20 bytes of data with
    // room 20 wipes 20, not 32.
    zeromem(out, room < whole + Vyx_AES_BlockSize ? room : whole + Vyx_AES_BlockSize);
    return result;
  }
  *outLength = whole + Vyx_AES_BlockSize;
  return Vyx_AES_OK;
}

int Vyx_AESEncryption_QuickDecrypt(const Vyx_AESKey* key, const uint8_t* data, size_t length, uint8_t* out,
                                   size_t* outLength) {
  if (outLength == nullptr) return Vyx_AES_BlockFailed;
  const size_t room = *outLength;
  *outLength = 0;
  if (length == 0 || length % Vyx_AES_BlockSize != 0) {
    wrintf("Vyx_AESEncrypt_FinishDecryption: %i\r\n", 1);
    return Vyx_AES_FinalFailed;
  }
  if (out == nullptr || data == nullptr || room < length) {
    wrintf("Vyx_AESEncrypt_DecryptBytes: %i\r\n", 3);
    return Vyx_AES_BlockFailed;
  }

  symmetric_CBC* cbc = nullptr;
  if (Vyx_AESEncrypt_Initialize(&cbc, key) != 0) {
    wrintf("Vyx_AESEncrypt_Initialize: %i\r\n", 1);
    return Vyx_AES_SetupFailed;
  }
  // The result is held back until the state is disposed of, so a failed decryption also frees the
  // key schedule.
  const int decrypted = cbc_decrypt(data, out, length, cbc);
  if (Vyx_AESEncrypt_Dispose(&cbc) != 0) {
    zeromem(out, length);
    return Vyx_AES_DisposeFailed;
  }
  if (decrypted != CRYPT_OK) {
    wrintf("cbc_decrypt: %i\r\n", decrypted);
    wrintf("Vyx_AESEncrypt_DecryptBytes: %i\r\n", 1);
    zeromem(out, length);
    return Vyx_AES_BlockFailed;
  }

  // The padding check looks at all 16 bytes of the last block whatever n is,
  // so that its time says nothing about where the padding goes wrong.
  const uint8_t* last = out + length - Vyx_AES_BlockSize;
  const uint8_t n = last[Vyx_AES_BlockSize - 1];
  // good stays 0xFF or 0 throughout, because it is built from whole-byte masks only; it starts at
  // 0xFF for n from 1 to 16.
  uint8_t good = static_cast<uint8_t>(~EqualMask(n, 0) & LessEqualMask(n, Vyx_AES_BlockSize));
  for (uint32_t i = 0; i < Vyx_AES_BlockSize; i++) {
    const uint8_t inPad = LessEqualMask(i + 1, n);  // byte i from the end lies in the padding
    good &= static_cast<uint8_t>(~inPad | EqualMask(last[Vyx_AES_BlockSize - 1 - i], n));
  }
  // With length 32 and n = 3, good padding gives 29. Bad padding masks n to 0, so plain equals
  // length and the subtraction cannot run below the buffer.
  const size_t plain = length - (n & good);
  zeromem(out + plain, length - plain);
  if (good != 0xFF) {
    wrintf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
    zeromem(out, length);
    return Vyx_AES_FinalFailed;
  }
  *outLength = plain;
  return Vyx_AES_OK;
}

int Vyx_AESKeyGenerateFromPassphrase(const char* passphrase, size_t length, const uint8_t salt[Vyx_SaltSize],
                                     Vyx_AESKey* key) {
  if (key == nullptr) return 1;
  int md5 = find_hash("md5");
  if (md5 < 0) md5 = register_hash(&md5_desc);
  if (md5 < 0) {
    wrintf("Could not register MD5 hash!\r");
    return 1;
  }
  unsigned long outLength = Vyx_AES_KeySize;
  // Null arguments become an error code here, so they share the failure path that logs and wipes
  // the key.
  const int rc = passphrase == nullptr || salt == nullptr
                     ? CRYPT_INVALID_ARG
                     : pkcs_5_alg2(reinterpret_cast<const unsigned char*>(passphrase), length, salt, Vyx_SaltSize,
                                   Vyx_PBKDF2_Iterations, md5, key->key, &outLength);
  if (rc != CRYPT_OK || outLength != Vyx_AES_KeySize) {
    wrintf("Could not derive key/iv from passphrase!\r");
    zeromem(key->key, sizeof key->key);
    return 1;
  }
  // Set only on success; after a failure the record keeps its former keyLength beside a zeroed
  // key.
  key->keyLength = Vyx_AES_KeySize;
  return 0;
}
