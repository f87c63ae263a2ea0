/*
 * Wraps libtomcrypt's AES in a fixed form of 128-bit key and 10 rounds. rijndael_makeKey expands
 * both schedules at once, so the rk of one instance serves either cipher call; the direction only
 * decides which schedule rijndael_DirectionKeys returns.
 */
#include "relay/Rijndael.h"

#include <cstring>

static_assert(sizeof(ulong32) == sizeof(uint32_t), "libtomcrypt's round keys are 32-bit words");

int rijndael_makeKey(keyInstance* instance, uint8_t direction, const uint8_t key[rijndael_KeyBytes]) {
  if (direction != DIR_ENCRYPT && direction != DIR_DECRYPT) return -1;
  // Built in a local first, so that a failed setup leaves the instance as it was.
  rijndael_RoundKeys rk;
  if (aes_setup(key, rijndael_KeyBytes, rijndael_Rounds, &rk) != CRYPT_OK) return -1;
  instance->direction = direction;
  instance->keyLen = rijndael_KeyBits;
  memcpy(instance->keyMaterial, key, rijndael_KeyBytes);
  instance->Nr = rijndael_Rounds;
  instance->rk = rk;
  return 0;
}

const uint32_t* rijndael_DirectionKeys(const keyInstance* instance) {
  return instance->direction == DIR_DECRYPT ? instance->rk.rijndael.dK : instance->rk.rijndael.eK;
}

const uint32_t* rijndael_EncryptionKeys(const keyInstance* instance) { return instance->rk.rijndael.eK; }

// libtomcrypt 1.18 takes the schedule without const; it only reads it.
int rijndaelEncrypt(const rijndael_RoundKeys* rk, int rounds, const uint8_t in[16], uint8_t out[16]) {
  // Checked before the cipher runs, so out stays untouched on a mismatch.
  if (rounds != rk->rijndael.Nr) return -1;
  return aes_ecb_encrypt(in, out, const_cast<rijndael_RoundKeys*>(rk)) == CRYPT_OK ? 0 : -1;
}

int rijndaelDecrypt(const rijndael_RoundKeys* rk, int rounds, const uint8_t in[16], uint8_t out[16]) {
  if (rounds != rk->rijndael.Nr) return -1;
  return aes_ecb_decrypt(in, out, const_cast<rijndael_RoundKeys*>(rk)) == CRYPT_OK ? 0 : -1;
}
