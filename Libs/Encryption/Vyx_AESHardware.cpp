/*
 * Implements AES with the x86 AES instructions and offers it as a libtomcrypt cipher descriptor,
 * handed out only when the processor has them. Setup expands a 16, 24 or 32-byte key into
 * encryption and decryption round keys inside libtomcrypt's own key structure, and the block and
 * CBC functions read them from there. Setup must therefore succeed before any of them runs. The
 * CBC functions write the chain value back through iv, so a message can be processed in several
 * calls. On other architectures the same entry point returns null.
 */
#include "Libs/Encryption/Vyx_AESHardware.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

// Round keys live in libtomcrypt's rijndael_key (60 words each way = 15 round
// keys of 16 bytes), written and read unaligned.
static_assert(sizeof(rijndael_key::eK) == 15 * 16 && sizeof(rijndael_key::dK) == 15 * 16);

// Lets these functions use the instructions without building the whole program for them. They may
// run only after the processor check in Vyx_AESHardware_Descriptor.
#define VYX_AES __attribute__((target("aes,sse2")))

VYX_AES inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
VYX_AES inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// A round key is four 32-bit words, so key 2 starts at word 8.
VYX_AES inline __m128i RoundKey(const ulong32* keys, int i) { return Load(keys + 4 * i); }

// The word-shift-and-xor of every expansion step: each word of a takes the
// xor of itself and all words before it.
VYX_AES inline __m128i Fold(__m128i a) {
  // For words 1, 2, 4, 8 (lowest first) the three rounds of shift and xor give 1, 3, 7, 15.
  __m128i t = _mm_slli_si128(a, 4);
  a = _mm_xor_si128(a, t);
  t = _mm_slli_si128(t, 4);
  a = _mm_xor_si128(a, t);
  t = _mm_slli_si128(t, 4);
  return _mm_xor_si128(a, t);
}

// Each step's round constant must be an immediate, hence the templates.
template <int Rcon>
VYX_AES inline __m128i Step128(__m128i key) {
  // The assist instruction leaves the rotated, substituted last word, xored with Rcon, in the top
  // lane; 0xff copies it to all four lanes.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff);
  return _mm_xor_si128(Fold(key), t);
}

using Step128Fn = __m128i (*)(__m128i);
// Entry i - 1 makes round key i, so the order is part of the algorithm. The constants double each
// time until 0x80, where doubling in the AES field wraps to 0x1b.
constexpr Step128Fn k_Steps128[10] = {Step128<0x01>, Step128<0x02>, Step128<0x04>, Step128<0x08>, Step128<0x10>,
                                      Step128<0x20>, Step128<0x40>, Step128<0x80>, Step128<0x1b>, Step128<0x36>};

VYX_AES void Expand128(const uint8_t* key, __m128i rk[15]) {
  rk[0] = Load(key);
  for (int i = 1; i <= 10; i++) rk[i] = k_Steps128[i - 1](rk[i - 1]);
}

// AES-192: six words per step, so the 16-byte round keys straddle steps.
template <int Rcon>
VYX_AES inline void Step192(__m128i& a, __m128i& b) {
  // Here the key's last word is the second word of b, so 0x55 picks that lane.
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0x55);
  a = _mm_xor_si128(Fold(a), t);
  // The last new word of a runs on into b. Only the low two words of b carry key material; nothing
  // reads the upper two as such.
  t = _mm_shuffle_epi32(a, 0xff);
  b = _mm_xor_si128(b, _mm_slli_si128(b, 4));
  b = _mm_xor_si128(b, t);
}

// The low halves of lo and hi; the high half of lo and the low half of hi.
VYX_AES inline __m128i Join(__m128i lo, __m128i hi) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 0));
}
VYX_AES inline __m128i TailOf(__m128i lo, __m128i hi) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
}

using Step192Fn = void (*)(__m128i&, __m128i&);
constexpr Step192Fn k_Steps192[8] = {Step192<0x01>, Step192<0x02>, Step192<0x04>, Step192<0x08>,
                                     Step192<0x10>, Step192<0x20>, Step192<0x40>, Step192<0x80>};

// Two steps make 12 words, three round keys: the last two words of one step
// and the first two of the next share a round key.
VYX_AES void Expand192(const uint8_t* key, __m128i rk[15]) {
  uint8_t tail[16] = {};
  // A 24-byte key has only 8 bytes left here, so a direct 16-byte load would read past its end.
  memcpy(tail, key + 16, 8);
  __m128i a = Load(key);
  __m128i b = Load(tail);
  rk[0] = a;
  for (int step = 0, i = 1; step < 8; step += 2, i += 3) {
    // The step overwrites b, yet its old low half is still the start of round key i. In the first
    // pass, rk[1] is words 4 to 7: two from before and two from the new a.
    const __m128i before = b;
    k_Steps192[step](a, b);
    rk[i] = Join(before, a);
    rk[i + 1] = TailOf(a, b);
    k_Steps192[step + 1](a, b);
    rk[i + 2] = a;
  }
  zeromem(tail, sizeof tail);
}

template <int Rcon>
VYX_AES inline __m128i Step256A(__m128i a, __m128i b) {
  // Even round keys come from the rotated last word of the key before, with a round constant.
  return _mm_xor_si128(Fold(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0xff));
}
VYX_AES inline __m128i Step256B(__m128i a, __m128i b) {
  // Odd round keys use the last word substituted but neither rotated nor given a constant, which
  // is the lane 0xaa selects.
  return _mm_xor_si128(Fold(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0x00), 0xaa));
}

using Step256Fn = __m128i (*)(__m128i, __m128i);
constexpr Step256Fn k_Steps256[7] = {Step256A<0x01>, Step256A<0x02>, Step256A<0x04>, Step256A<0x08>,
                                     Step256A<0x10>, Step256A<0x20>, Step256A<0x40>};

VYX_AES void Expand256(const uint8_t* key, __m128i rk[15]) {
  rk[0] = Load(key);
  rk[1] = Load(key + 16);
  for (int i = 2; i < 15; i += 2) {
    rk[i] = k_Steps256[i / 2 - 1](rk[i - 2], rk[i - 1]);
    // Round key 14 is the last, so the final pass makes only the even one and stays inside rk[15].
    if (i + 1 < 15) rk[i + 1] = Step256B(rk[i], rk[i - 1]);
  }
}

VYX_AES int Setup(const unsigned char* key, int keylen, int num_rounds, symmetric_key* skey) {
  if (key == nullptr || skey == nullptr) return CRYPT_INVALID_ARG;
  const int rounds = keylen == 16 ? 10 : keylen == 24 ? 12 : keylen == 32 ? 14 : 0;
  if (rounds == 0) return CRYPT_INVALID_KEYSIZE;
  // 0 asks for the standard count; any other value must match the one the key length implies.
  if (num_rounds != 0 && num_rounds != rounds) return CRYPT_INVALID_ROUNDS;
  __m128i rk[15];
  if (rounds == 10) Expand128(key, rk);
  if (rounds == 12) Expand192(key, rk);
  if (rounds == 14) Expand256(key, rk);
  rijndael_key& k = skey->rijndael;
  for (int i = 0; i <= rounds; i++) Store(k.eK + 4 * i, rk[i]);
  // The decryption instructions expect the round keys in reverse, with the inverse column mix
  // applied to all but the first and last. For AES-128, dK holds key 10, then mixed keys 9 to 1,
  // then key 0.
  Store(k.dK, rk[rounds]);
  for (int i = 1; i < rounds; i++) Store(k.dK + 4 * i, _mm_aesimc_si128(rk[rounds - i]));
  Store(k.dK + 4 * rounds, rk[0]);
  k.Nr = rounds;
  zeromem(rk, sizeof rk);
  return CRYPT_OK;
}

VYX_AES inline __m128i EncryptBlock(__m128i b, const rijndael_key& k) {
  b = _mm_xor_si128(b, RoundKey(k.eK, 0));
  // Nr counts the final round too, which has its own instruction because it skips the column mix;
  // AES-128 makes nine passes here.
  for (int i = 1; i < k.Nr; i++) b = _mm_aesenc_si128(b, RoundKey(k.eK, i));
  return _mm_aesenclast_si128(b, RoundKey(k.eK, k.Nr));
}

VYX_AES inline __m128i DecryptBlock(__m128i b, const rijndael_key& k) {
  b = _mm_xor_si128(b, RoundKey(k.dK, 0));
  for (int i = 1; i < k.Nr; i++) b = _mm_aesdec_si128(b, RoundKey(k.dK, i));
  return _mm_aesdeclast_si128(b, RoundKey(k.dK, k.Nr));
}

VYX_AES int EcbEncrypt(const unsigned char* pt, unsigned char* ct, symmetric_key* skey) {
  Store(ct, EncryptBlock(Load(pt), skey->rijndael));
  return CRYPT_OK;
}

VYX_AES int EcbDecrypt(const unsigned char* ct, unsigned char* pt, symmetric_key* skey) {
  Store(pt, DecryptBlock(Load(ct), skey->rijndael));
  return CRYPT_OK;
}

// CBC encryption is a chain: one block after the other.
VYX_AES int CbcEncrypt(const unsigned char* pt, unsigned char* ct, unsigned long blocks, unsigned char* iv,
                       symmetric_key* skey) {
  __m128i chain = Load(iv);
  for (unsigned long i = 0; i < blocks; i++) {
    // Each ciphertext block is xored into the next plaintext block, so the blocks cannot run side
    // by side.
    chain = EncryptBlock(_mm_xor_si128(chain, Load(pt + 16 * i)), skey->rijndael);
    Store(ct + 16 * i, chain);
  }
  // Vyx_AESEncryption_QuickEncrypt relies on this: it encrypts the padding block in a second call
  // that must continue the chain.
  Store(iv, chain);
  return CRYPT_OK;
}

// CBC decryption has no chain through the cipher: four blocks go through the
// rounds side by side. Every ciphertext block is loaded before its plaintext
// is stored, so pt may be ct.
VYX_AES int CbcDecrypt(const unsigned char* ct, unsigned char* pt, unsigned long blocks, unsigned char* iv,
                       symmetric_key* skey) {
  const rijndael_key& k = skey->rijndael;
  __m128i chain = Load(iv);
  unsigned long i = 0;
  // Seven blocks make one group of four here and three single passes in the loop below.
  for (; i + 4 <= blocks; i += 4) {
    const __m128i c0 = Load(ct + 16 * i), c1 = Load(ct + 16 * i + 16);
    const __m128i c2 = Load(ct + 16 * i + 32), c3 = Load(ct + 16 * i + 48);
    __m128i r = RoundKey(k.dK, 0);
    __m128i b0 = _mm_xor_si128(c0, r), b1 = _mm_xor_si128(c1, r);
    __m128i b2 = _mm_xor_si128(c2, r), b3 = _mm_xor_si128(c3, r);
    for (int n = 1; n < k.Nr; n++) {
      r = RoundKey(k.dK, n);
      b0 = _mm_aesdec_si128(b0, r);
      b1 = _mm_aesdec_si128(b1, r);
      b2 = _mm_aesdec_si128(b2, r);
      b3 = _mm_aesdec_si128(b3, r);
    }
    r = RoundKey(k.dK, k.Nr);
    // Each result is xored with the ciphertext block before it: the first with the chain from the
    // previous group, the others with c0 to c2 as loaded, even if pt has overwritten them.
    Store(pt + 16 * i, _mm_xor_si128(_mm_aesdeclast_si128(b0, r), chain));
    Store(pt + 16 * i + 16, _mm_xor_si128(_mm_aesdeclast_si128(b1, r), c0));
    Store(pt + 16 * i + 32, _mm_xor_si128(_mm_aesdeclast_si128(b2, r), c1));
    Store(pt + 16 * i + 48, _mm_xor_si128(_mm_aesdeclast_si128(b3, r), c2));
    chain = c3;
  }
  for (; i < blocks; i++) {
    const __m128i c = Load(ct + 16 * i);
    Store(pt + 16 * i, _mm_xor_si128(DecryptBlock(c, k), chain));
    chain = c;
  }
  Store(iv, chain);
  return CRYPT_OK;
}

// Runs one AES-256 block in both directions. The shorter key expansions and the CBC functions are
// not exercised, so a change to those needs its own check.
int Test() {
  // FIPS-197 appendix C.3 (AES-256), checked against the instructions.
  static const uint8_t key[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  static const uint8_t pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const uint8_t ct[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  symmetric_key k;
  uint8_t out[16], back[16];
  if (Setup(key, 32, 0, &k) != CRYPT_OK) return CRYPT_FAIL_TESTVECTOR;
  EcbEncrypt(pt, out, &k);
  EcbDecrypt(out, back, &k);
  zeromem(&k, sizeof k);
  return memcmp(out, ct, 16) == 0 && memcmp(back, pt, 16) == 0 ? CRYPT_OK : CRYPT_FAIL_TESTVECTOR;
}

// Nothing to release: the round keys sit in the caller's symmetric_key. Wiping them is the
// caller's job, as Vyx_AESEncrypt_Dispose does.
void Done(symmetric_key*) {}

// Rounds the offered size down to one that AES supports: 20 becomes 16, 31 becomes 24 and 40
// becomes 32.
int KeySize(int* keysize) {
  if (keysize == nullptr) return CRYPT_INVALID_ARG;
  if (*keysize < 16) return CRYPT_INVALID_KEYSIZE;
  *keysize = *keysize < 24 ? 16 : *keysize < 32 ? 24 : 32;
  return CRYPT_OK;
}

// The name is what find_cipher("aes") matches. For hooks left null, libtomcrypt falls back to its
// generic code over the block functions. The initializers must stay in the order in which the
// structure declares its members.
const ltc_cipher_descriptor k_Descriptor = {
    .name = "aes",
    .ID = 6,  // aes_desc's id: the two are one cipher
    .min_key_length = 16,
    .max_key_length = 32,
    .block_length = 16,
    .default_rounds = 10,
    .setup = Setup,
    .ecb_encrypt = EcbEncrypt,
    .ecb_decrypt = EcbDecrypt,
    .test = Test,
    .done = Done,
    .keysize = KeySize,
    .accel_ecb_encrypt = nullptr,
    .accel_ecb_decrypt = nullptr,
    .accel_cbc_encrypt = CbcEncrypt,
    .accel_cbc_decrypt = CbcDecrypt,
    .accel_ctr_encrypt = nullptr,
    .accel_lrw_encrypt = nullptr,
    .accel_lrw_decrypt = nullptr,
    .accel_ccm_memory = nullptr,
    .accel_gcm_memory = nullptr,
    .omac_memory = nullptr,
    .xcbc_memory = nullptr,
    .f9_memory = nullptr,
    .accel_xts_encrypt = nullptr,
    .accel_xts_decrypt = nullptr,
};

}  // namespace

// The processor is asked once, on the first call, and the answer is kept. Both features are
// required because VYX_AES builds the code for both.
const ltc_cipher_descriptor* Vyx_AESHardware_Descriptor() {
  static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return available ? &k_Descriptor : nullptr;
}

#else

// Null makes AESCipherIndex register libtomcrypt's own aes_desc instead.
const ltc_cipher_descriptor* Vyx_AESHardware_Descriptor() { return nullptr; }

#endif
