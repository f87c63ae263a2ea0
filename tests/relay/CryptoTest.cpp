// SHA-1 and AES-128 against published vectors: RFC 3174 / FIPS 180 digests,
// the RFC 6455 accept example, FIPS-197 appendix C.1 and SP 800-38A F.2.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay/Rijndael.h"
#include "relay/SHA1.h"
#include "relay/wLinkLayer.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

// Compares the hash and the block cipher with fixed answers written as hex. A hash context goes
// through reset, any number of inputs, a result call that finishes it, and then the digest; the
// tests also check how it fails when that order is broken. A cipher key instance is made for one
// direction and handed to the block functions together with its number of rounds. Those functions
// handle a single 16-byte block, so the chaining test does its own XOR between blocks.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // Takes two digits at a time, so "2b7e" gives 0x2b and 0x7e. A single digit left at the end is
  // ignored, and text that is not hex makes stoi throw.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Sha1Hex(const std::string& text) {
  SHA1Context c;
  SHA1Reset(&c);
  // Input and result return 1 on success; the digest bytes are taken only after the result call
  // has finished the hash.
  EXPECT_EQ(SHA1Input(&c, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())), 1);
  EXPECT_EQ(SHA1Result(&c), 1);
  uint8_t d[SHA1HashSize];
  SHA1Digest(&c, d);
  return HexOf(d, sizeof d);
}

struct ShaCase {
  const char* name;
  std::string input;
  const char* digest;
};

// "abc", the empty text and the two-block vector are FIPS 180's; 55 and 56
// bytes sit on either side of the one-block padding limit (digests from
// Python's hashlib).
const ShaCase k_ShaCases[] = {
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"fips_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a55_one_block", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {"a56_two_blocks", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {"a1000000", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Padding needs one marker byte and eight bytes of length: 55 + 9 fills a 64-byte block exactly,
// while 56 + 9 spills into a second.
TEST(Sha1, PublishedDigests) {
  for (const ShaCase& c : k_ShaCases) EXPECT_EQ(Sha1Hex(c.input), c.digest) << c.name;
}

TEST(Sha1, InputInPiecesGivesTheSameDigest) {
  const std::string text = std::string(200, 'x') + "tail";
  SHA1Context c;
  SHA1Reset(&c);
  // 204 bytes go in as 29 pieces of 7 and one of 1. As 7 does not divide 64, pieces straddle the
  // block borders.
  for (size_t at = 0; at < text.size(); at += 7) {
    const size_t n = std::min<size_t>(7, text.size() - at);
    SHA1Input(&c, reinterpret_cast<const uint8_t*>(text.data() + at), static_cast<uint32_t>(n));
  }
  // Checked before SHA1Result, which pads the block. 204 % 64 leaves 12 bytes waiting, and the
  // length counts bits: 204 * 8 = 1632.
  EXPECT_EQ(c.blockIndex, static_cast<int>(text.size() % 64));
  EXPECT_EQ(c.lengthLow, text.size() * 8);
  SHA1Result(&c);
  uint8_t d[SHA1HashSize];
  SHA1Digest(&c, d);
  EXPECT_EQ(HexOf(d, sizeof d), Sha1Hex(text));
}

TEST(Sha1, ResultTwiceKeepsTheDigestAndLaterInputCorrupts) {
  SHA1Context c;
  SHA1Reset(&c);
  SHA1Input(&c, reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_EQ(SHA1Result(&c), 1);
  const uint32_t first = c.intermediateHash[0];
  EXPECT_EQ(first, 0xa9993e36u);
  // The second call must not pad and hash again, or the digest would change.
  EXPECT_EQ(SHA1Result(&c), 1);
  EXPECT_EQ(c.intermediateHash[0], first);
  // Input after the result is refused and marks the context corrupted, so from then on the result
  // call fails too.
  EXPECT_EQ(SHA1Input(&c, reinterpret_cast<const uint8_t*>("d"), 1), 0);
  EXPECT_EQ(c.corrupted, 1);
  EXPECT_EQ(SHA1Result(&c), 0);
}

TEST(Sha1, LengthBeyondSixtyFourBitsCorrupts) {
  SHA1Context c;
  SHA1Reset(&c);
  // The two halves together stand 16 bits below 2^64. Two more bytes are exactly those 16 bits, so
  // the counter wraps to zero.
  c.lengthHigh = 0xFFFFFFFF;
  c.lengthLow = 0xFFFFFFF0;
  EXPECT_EQ(SHA1Input(&c, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  EXPECT_EQ(c.corrupted, 1);
}

// RFC 6455 section 1.3: the sample nonce and its accept value.
TEST(Sha1, WebSocketAcceptExample) {
  // A 20-byte digest takes 28 base64 characters, plus the terminating zero.
  char accept[29];
  wLinkLayer_AcceptValue("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11", accept);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// FIPS-197 appendix C.1.
TEST(Aes128, Fips197AppendixC1) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  keyInstance enc, dec;
  ASSERT_EQ(rijndael_makeKey(&enc, DIR_ENCRYPT, key.data()), 0);
  ASSERT_EQ(rijndael_makeKey(&dec, DIR_DECRYPT, key.data()), 0);
  EXPECT_EQ(enc.Nr, 10);
  EXPECT_EQ(enc.keyLen, 128);
  uint8_t out[16], back[16];
  ASSERT_EQ(rijndaelEncrypt(&enc.rk, enc.Nr, plain.data(), out), 0);
  EXPECT_EQ(HexOf(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  ASSERT_EQ(rijndaelDecrypt(&dec.rk, dec.Nr, out, back), 0);
  EXPECT_EQ(HexOf(back, 16), "00112233445566778899aabbccddeeff");
  // The caller passes the rounds separately, so a count that does not match a 128-bit key has to
  // be rejected.
  EXPECT_EQ(rijndaelEncrypt(&enc.rk, 12, plain.data(), out), -1) << "rounds that are not the schedule's";
  // 2 is neither of the two directions.
  EXPECT_EQ(rijndael_makeKey(&enc, 2, key.data()), -1);
}

// The schedules: the last round key of FIPS-197's expansion (appendix A.1)
// and the equivalent-inverse form, which starts with the last encryption
// round key and ends with the first.
TEST(Aes128, KeySchedules) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  keyInstance enc, dec;
  rijndael_makeKey(&enc, DIR_ENCRYPT, key.data());
  rijndael_makeKey(&dec, DIR_DECRYPT, key.data());
  const uint32_t* ek = rijndael_DirectionKeys(&enc);
  // An instance made for decryption keeps the encryption schedule beside its own.
  EXPECT_EQ(memcmp(ek, rijndael_EncryptionKeys(&dec), rijndael_ScheduleWords * 4), 0);
  EXPECT_EQ(ek[0], 0x2b7e1516u);
  EXPECT_EQ(ek[40], 0xd014f9a8u);
  EXPECT_EQ(ek[43], 0xb6630ca6u);
  const uint32_t* dk = rijndael_DirectionKeys(&dec);
  // Round keys swap ends as groups of four words: dk[0..3] is ek[40..43] and dk[40..43] is
  // ek[0..3]. The order inside a group stays.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dk[i], ek[40 + i]);
    EXPECT_EQ(dk[40 + i], ek[i]);
  }
  // With plain reversal these two words would be equal.
  EXPECT_NE(dk[4], ek[36]) << "InvMixColumns on the middle round keys";
}

// SP 800-38A F.2.1 and F.2.2: CBC-AES128 built from the block functions and xor16.
TEST(Aes128, Sp800_38aCbc) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
          "9b17ad2b417be66c3710");
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
      "120eca307586e1a7";
  keyInstance enc, dec;
  rijndael_makeKey(&enc, DIR_ENCRYPT, key.data());
  rijndael_makeKey(&dec, DIR_DECRYPT, key.data());
  std::vector<uint8_t> out(plain.size());
  // Holds the IV for the first block and the previous ciphertext block after that.
  uint8_t chain[16];
  memcpy(chain, iv.data(), 16);
  for (size_t at = 0; at < plain.size(); at += 16) {
    uint8_t block[16];
    // Encryption mixes in the chain before the block function, decryption after it.
    xor16(block, plain.data() + at, chain);
    rijndaelEncrypt(&enc.rk, 10, block, out.data() + at);
    memcpy(chain, out.data() + at, 16);
  }
  EXPECT_EQ(HexOf(out.data(), out.size()), cipher);
  memcpy(chain, iv.data(), 16);
  std::vector<uint8_t> back(out.size());
  for (size_t at = 0; at < out.size(); at += 16) {
    rijndaelDecrypt(&dec.rk, 10, out.data() + at, back.data() + at);
    xor16(back.data() + at, back.data() + at, chain);
    // Decrypting into a separate buffer keeps this ciphertext block available for the next round.
    memcpy(chain, out.data() + at, 16);
  }
  EXPECT_EQ(back, plain);
}

}  // namespace
