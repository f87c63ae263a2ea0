// The AES-128 block cipher (FIPS-197) of the relay's channel encryption. The
// key schedule and the rounds are libtomcrypt's table implementation; CBC
// chaining, IVs and padding are the caller's, block by block with xor16.
#pragma once

#include <tomcrypt.h>

#include <cstdint>

constexpr uint8_t DIR_ENCRYPT = 0;
constexpr uint8_t DIR_DECRYPT = 1;
constexpr int rijndael_KeyBits = 128;
constexpr int rijndael_KeyBytes = 16;
constexpr int rijndael_BlockBytes = 16;
constexpr int rijndael_Rounds = 10;         // for a 128-bit key
constexpr int rijndael_ScheduleWords = 44;  // 4 * (rounds + 1)

// The expanded key: libtomcrypt's schedule, whose eK holds the FIPS-197 key
// expansion and dK the decryption schedule in the equivalent-inverse-cipher
// form (reversed round by round, InvMixColumns on every round key but the
// first and the last), each 44 words long for 10 rounds.
using rijndael_RoundKeys = symmetric_key;

// A key instance, made by rijndael_makeKey.
struct keyInstance {
  uint8_t direction;                       // DIR_ENCRYPT or DIR_DECRYPT
  int keyLen;                              // 128 (bits)
  uint8_t keyMaterial[rijndael_KeyBytes];  // the key
  int Nr;                                  // rounds: 10
  rijndael_RoundKeys rk;                   // both schedules (see above)
};

// Sets direction and key and builds the round keys. 0; -1 for a direction
// other than DIR_ENCRYPT or DIR_DECRYPT (the instance is then unchanged).
int rijndael_makeKey(keyInstance* instance, uint8_t direction, const uint8_t key[rijndael_KeyBytes]);
// The round keys of the instance's direction: the encryption schedule, or the
// equivalent-inverse decryption schedule. 44 words.
const uint32_t* rijndael_DirectionKeys(const keyInstance* instance);
// The encryption schedule, whatever the direction. 44 words.
const uint32_t* rijndael_EncryptionKeys(const keyInstance* instance);

// One block each way; the 16 bytes map to the state column by column,
// big-endian within each 32-bit word. 0, or -1 when rounds is not the
// schedule's (nothing is written then). in and out may be the same block.
int rijndaelEncrypt(const rijndael_RoundKeys* rk, int rounds, const uint8_t in[16], uint8_t out[16]);
int rijndaelDecrypt(const rijndael_RoundKeys* rk, int rounds, const uint8_t in[16], uint8_t out[16]);

// out = a XOR b over 16 bytes (CBC chaining); out may be a or b. Can't fail.
inline void xor16(uint8_t out[16], const uint8_t a[16], const uint8_t b[16]) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}
