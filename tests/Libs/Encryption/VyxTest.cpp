/*
 * Holds the AES-CBC encryption, its padding and the passphrase key derivation of Vyx to outside
 * answers: the NIST vectors, a Python reference script and libtomcrypt's own cipher. The suite's
 * setup starts the library before the first test, because the tests look up ciphers, hashes and
 * the generator in libtomcrypt's global tables. Small helpers turn seeds into bytes, bytes into a
 * key record, and a call with its in-and-out length into a vector cut to size. The refusal tests
 * check the return code together with what is left in the length and the buffer.
 */
#include "Libs/Encryption/Vyx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Libs/Encryption/Vyx_AESHardware.h"
#include "support/HexBytes.h"
#include "support/TestSupport.h"

namespace {

// The standard fixes the mt19937 sequence for a given seed, so a failure repeats with the same
// bytes on the next run. Tests give key, IV and data different seeds to keep them unrelated.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Python's answer (hex, without the line end) to one reference command.
std::string Reference(const std::string& args) {
  std::string out;
  // The arguments are pasted into the command line unescaped, so callers pass binary values as
  // hex.
  const int rc = RunCommand("/usr/bin/python3 " DORV_TEST_DATA "/crypto_reference.py " + args, &out);
  // ASSERT_EQ returns without a value and would not compile in a function that returns a string. A
  // failed run is recorded here and the caller goes on with whatever was printed.
  EXPECT_EQ(rc, 0) << args;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Copies without checking sizes: the key must fit the record's key array and the IV must have 16
// bytes. A shorter key leaves zeros behind it, and keyLength says how much counts.
Vyx_AESKey KeyOf(const Bytes& key, const Bytes& iv) {
  Vyx_AESKey k{};
  memcpy(k.key, key.data(), key.size());
  k.keyLength = key.size();
  memcpy(k.iv, iv.data(), 16);
  return k;
}

Bytes Encrypt(const Vyx_AESKey& key, const Bytes& data, int* rc = nullptr) {
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough for any input. n goes in as the room
  // and comes back as the bytes written.
  Bytes out(data.size() + 32);
  size_t n = out.size();
  const int r = Vyx_AESEncryption_QuickEncrypt(&key, data.data(), data.size(), out.data(), &n);
  if (rc != nullptr) *rc = r;
  out.resize(n);
  return out;
}

Bytes Decrypt(const Vyx_AESKey& key, const Bytes& data, int* rc) {
  // Decryption wants room for the whole ciphertext, though the plaintext is shorter. The extra 16
  // bytes also keep the buffer non-empty for an empty input.
  Bytes out(data.size() + 16);
  size_t n = out.size();
  *rc = Vyx_AESEncryption_QuickDecrypt(&key, data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// NIST SP 800-38A, appendix F.2: the same four plaintext blocks under CBC.
const std::string k_NistIV = "000102030405060708090a0b0c0d0e0f";
const std::string k_NistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
struct NistCase {
  const char* name;
  const char* key;
  const char* cipher;
};
// Both rows share the IV and the plaintext. There is no 24-byte key because the padded half of the
// test goes through Vyx, which refuses that length.
const NistCase k_Nist[] = {
    {"F21_CBC_AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F25_CBC_AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

class VyxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Vyx_RSA_InitializeLib(), Vyx_Init_OK); }
};

// Raw CBC (no padding) over a given cipher index, so that both the
// processor's AES and libtomcrypt's tables can be held to the vectors.
Bytes RawCbc(int cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  symmetric_CBC cbc;
  // Zero rounds asks libtomcrypt for the default of the key size. The data must be whole 16-byte
  // blocks, since cbc_encrypt and cbc_decrypt refuse anything else.
  EXPECT_EQ(cbc_start(cipher, iv.data(), key.data(), static_cast<int>(key.size()), 0, &cbc), CRYPT_OK);
  Bytes out(data.size());
  if (encrypt) {
    EXPECT_EQ(cbc_encrypt(data.data(), out.data(), data.size(), &cbc), CRYPT_OK);
  } else {
    EXPECT_EQ(cbc_decrypt(data.data(), out.data(), data.size(), &cbc), CRYPT_OK);
  }
  cbc_done(&cbc);
  return out;
}

}  // namespace

TEST_F(VyxTest, StartsOnceAndRegistersWhatTheKeysNeed) {
  EXPECT_EQ(g_Vyx_RSALib_Initialized, 1);
  EXPECT_EQ(Vyx_RSA_InitializeLib(), Vyx_Init_OK);
  // libtomcrypt addresses its algorithms by table slot, so the stored indices must match what a
  // lookup by name finds.
  EXPECT_EQ(g_Vyx_Internal.prngIndex, find_prng("yarrow"));
  EXPECT_EQ(g_Vyx_Internal.hashIndex, find_hash("sha1"));
  EXPECT_GE(find_hash("sha256"), 0);
  EXPECT_GE(find_hash("md5"), 0);
  EXPECT_GE(find_cipher("aes"), 0);
  EXPECT_STREQ(ltc_mp.name, ltm_desc.name);
  // The generator answers, and not with the same bytes twice.
  uint8_t a[32], b[32];
  ASSERT_EQ(yarrow_read(a, sizeof a, &g_Vyx_Internal.prng), sizeof a);
  ASSERT_EQ(yarrow_read(b, sizeof b, &g_Vyx_Internal.prng), sizeof b);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST_F(VyxTest, NistCbcVectorsOnBothCiphers) {
  const int table = register_cipher(&aes_desc);
  ASSERT_GE(table, 0);
  // find_cipher gives the first slot registered under the name, which is the one chosen when the
  // library started. If that is the table cipher itself, both entries are the same slot and the
  // vectors run twice.
  std::vector<int> ciphers = {table, find_cipher("aes")};
  for (const NistCase& c : k_Nist) {
    for (int cipher : ciphers) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(cipher));
      EXPECT_EQ(ToHex(RawCbc(cipher, FromHex(c.key), FromHex(k_NistIV), FromHex(k_NistPlain), true)), c.cipher);
      EXPECT_EQ(ToHex(RawCbc(cipher, FromHex(c.key), FromHex(k_NistIV), FromHex(c.cipher), false)), k_NistPlain);
    }
    // The padded form: the four vector blocks, then one block of sixteen 0x10.
    int rc = -9;
    Bytes padded = Encrypt(KeyOf(FromHex(c.key), FromHex(k_NistIV)), FromHex(k_NistPlain), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(padded.size(), 80u);
    // CBC chains forwards, so the padding block cannot change what precedes it: the first 64
    // bytes, 128 hex digits, must still equal the vector.
    EXPECT_EQ(ToHex(padded).substr(0, 128), c.cipher);
    EXPECT_EQ(ToHex(padded),
              Reference(std::string("aes-cbc-pkcs7-encrypt ") + c.key + " " + k_NistIV + " " + k_NistPlain));
  }
}

TEST_F(VyxTest, ProcessorAesAgreesWithTheTablesForEveryKeySize) {
  const ltc_cipher_descriptor* hardware = Vyx_AESHardware_Descriptor();
  if (hardware == nullptr) GTEST_SKIP() << "no AES instructions on this processor";
  EXPECT_EQ(hardware->test(), CRYPT_OK);
  const int table = register_cipher(&aes_desc);
  const int ours = register_cipher(hardware);
  ASSERT_GE(table, 0);
  ASSERT_GE(ours, 0);
  for (size_t keyLength : {16u, 24u, 32u}) {
    for (uint32_t seed = 0; seed < 50; seed++) {
      SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(seed));
      const Bytes key = Random(keyLength, seed), iv = Random(16, seed + 1000);
      // Seed 3 gives 4 blocks, one full group; seed 4 gives 5, a group and a single block; seed 8
      // gives 9, and seed 9 starts again at 1.
      const Bytes data = Random(16 * (1 + seed % 9), seed + 2000);  // 1 to 9 blocks: the 4-wide path and its tail
      const Bytes cipher = RawCbc(table, key, iv, data, true);
      EXPECT_EQ(RawCbc(ours, key, iv, data, true), cipher);
      EXPECT_EQ(RawCbc(ours, key, iv, cipher, false), data);
    }
  }
  // Decrypting in place (the session decrypts into its own copy this way).
  const Bytes key = Random(32, 7), iv = Random(16, 8), data = Random(160, 9);
  Bytes buffer = RawCbc(ours, key, iv, data, true);
  symmetric_CBC cbc;
  ASSERT_EQ(cbc_start(ours, iv.data(), key.data(), 32, 0, &cbc), CRYPT_OK);
  // Each block is XORed with the ciphertext block before it, which in place has already been
  // overwritten by plaintext. The cipher must save it first; 10 blocks cross two groups of four
  // and a tail of two.
  ASSERT_EQ(cbc_decrypt(buffer.data(), buffer.data(), buffer.size(), &cbc), CRYPT_OK);
  cbc_done(&cbc);
  EXPECT_EQ(buffer, data);
}

TEST_F(VyxTest, PaddingLengthsMatchPython) {
  const Bytes key = Random(32, 1), iv = Random(16, 2);
  struct Case {
    size_t length;
    size_t cipher;
  };
  // The ciphertext is (length / 16 + 1) * 16 bytes: 15 gives 16, but 16 gives 32, because a full
  // last block still gets a whole block of padding.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {500, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes data = Random(c.length, 100 + static_cast<uint32_t>(c.length));
    // Starts at a value that is not success, so a code that was not set cannot pass for 0.
    int rc = -9;
    const Bytes cipher = Encrypt(KeyOf(key, iv), data, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(cipher.size(), c.cipher);
    // The quotes keep the data argument in place when the length is 0 and its hex is empty.
    EXPECT_EQ(ToHex(cipher),
              Reference("aes-cbc-pkcs7-encrypt " + ToHex(key) + " " + ToHex(iv) + " '" + ToHex(data) + "'"));
    EXPECT_EQ(Decrypt(KeyOf(key, iv), cipher, &rc), data);
    EXPECT_EQ(rc, 0);
  }
  // Python's ciphertext read back by us, AES-128 this time.
  const Bytes key128 = Random(16, 3), data = Random(45, 4);
  // Taking the ciphertext from Python catches a mistake that our encryption and decryption share
  // and that a round trip would hide.
  const Bytes cipher =
      FromHex(Reference("aes-cbc-pkcs7-encrypt " + ToHex(key128) + " " + ToHex(iv) + " " + ToHex(data)));
  int rc = -9;
  EXPECT_EQ(Decrypt(KeyOf(key128, iv), cipher, &rc), data);
  EXPECT_EQ(rc, 0);
}

TEST_F(VyxTest, EncryptRefusesTooLittleRoom) {
  const Vyx_AESKey key = KeyOf(Random(32, 5), Random(16, 6));
  // 20 bytes make one whole block and a rest of 4, padded with 12 to a second block: 32 in all.
  // Room for 15 fails at the first block; 16 and 31 take it and fail at the last.
  const Bytes data = Random(20, 7);
  struct Case {
    const char* name;
    size_t room;
    int rc;
  };
  const Case cases[] = {{"NoRoomForTheWholeBlock", 15, Vyx_AES_BlockFailed},
                        {"NoRoomForThePadding", 16, Vyx_AES_FinalFailed},
                        {"OneShort", 31, Vyx_AES_FinalFailed},
                        {"Exact", 32, Vyx_AES_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight guard bytes follow the room that n announces; a changed one shows a write past it.
    Bytes out(c.room + 8, 0xEE);
    size_t n = c.room;
    EXPECT_EQ(Vyx_AESEncryption_QuickEncrypt(&key, data.data(), data.size(), out.data(), &n), c.rc);
    EXPECT_EQ(n, c.rc == Vyx_AES_OK ? 32u : 0u);
    for (size_t i = c.room; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "wrote beyond the room at " << i;
  }
  Vyx_AESKey bad = key;
  // 24 bytes is a valid AES key size, but Vyx takes 16 or 32. The room of 48 is ample, so the
  // refusal can come from the key alone.
  bad.keyLength = 24;
  Bytes out(48);
  size_t n = out.size();
  EXPECT_EQ(Vyx_AESEncryption_QuickEncrypt(&bad, data.data(), data.size(), out.data(), &n), Vyx_AES_SetupFailed);
}

TEST_F(VyxTest, DecryptRefusesBadLengthsAndPadding) {
  const Bytes key = Random(32, 11), iv = Random(16, 12);
  // A last block of our choosing: encrypt it raw after one good block.
  auto withLastBlock = [&](const Bytes& last) {
    Bytes plain = Random(16, 13);
    plain.insert(plain.end(), last.begin(), last.end());
    return RawCbc(find_cipher("aes"), key, iv, plain, true);
  };
  auto block = [](uint8_t fill, uint8_t lastByte) {
    Bytes b(16, fill);
    b[15] = lastByte;
    return b;
  };
  Bytes mixed = block(0x03, 0x03);
  mixed[13] = 0x04;  // 04 03 03 at the end: the third padding byte is wrong
  Bytes fullBlock(16, 0x10);
  Bytes oneWrongInFull = fullBlock;
  // A last byte of 0x10 claims all 16 bytes as padding, so the check has to reach back to the
  // first byte of the block to notice this one.
  oneWrongInFull[0] = 0x0F;

  struct Case {
    const char* name;
    Bytes cipher;
    int rc;
    size_t plain;
  };
  // Each built ciphertext is 32 bytes, so a good case leaves 32 minus its padding: 16 for a full
  // block, 31 for one byte. Refused cases must report a length of 0.
  const Case cases[] = {
      {"Empty", {}, Vyx_AES_FinalFailed, 0},
      {"NotWholeBlocks", Bytes(17, 0), Vyx_AES_FinalFailed, 0},
      {"LastByteZero", withLastBlock(block(0x00, 0x00)), Vyx_AES_FinalFailed, 0},
      {"LastByteSeventeen", withLastBlock(block(0x11, 0x11)), Vyx_AES_FinalFailed, 0},
      {"LastByteFF", withLastBlock(block(0xFF, 0xFF)), Vyx_AES_FinalFailed, 0},
      {"InconsistentPadding", withLastBlock(mixed), Vyx_AES_FinalFailed, 0},
      {"FullBlockWithOneWrongByte", withLastBlock(oneWrongInFull), Vyx_AES_FinalFailed, 0},
      {"FullBlockOfPadding", withLastBlock(fullBlock), Vyx_AES_OK, 16},
      {"OneBytePadding", withLastBlock(block(0x41, 0x01)), Vyx_AES_OK, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -9;
    const Bytes plain = Decrypt(KeyOf(key, iv), c.cipher, &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(plain.size(), c.plain);
  }
  // Room below the ciphertext length.
  const Bytes cipher = withLastBlock(fullBlock);
  // The plaintext would be 16 bytes and would fit in these 31, yet the call is refused: the room
  // is measured against the ciphertext length of 32.
  Bytes out(cipher.size() - 1);
  size_t n = out.size();
  const Vyx_AESKey k = KeyOf(key, iv);
  EXPECT_EQ(Vyx_AESEncryption_QuickDecrypt(&k, cipher.data(), cipher.size(), out.data(), &n), Vyx_AES_BlockFailed);
  EXPECT_EQ(n, 0u);
}

TEST_F(VyxTest, WrongKeyFailsThePaddingAndLeavesNoPlaintext) {
  const Bytes iv = Random(16, 21), data = Random(100, 22);
  const Bytes cipher = Encrypt(KeyOf(Random(32, 23), iv), data);
  // Over many wrong keys nearly all fail the check; any that pass must not
  // give back the plaintext.
  int refused = 0;
  for (uint32_t seed = 0; seed < 64; seed++) {
    int rc = -9;
    // Zeroed beforehand, so any plaintext left by a refused call shows up in the comparison below.
    Bytes out(cipher.size(), 0);
    size_t n = out.size();
    const Vyx_AESKey wrong = KeyOf(Random(32, 1000 + seed), iv);
    rc = Vyx_AESEncryption_QuickDecrypt(&wrong, cipher.data(), cipher.size(), out.data(), &n);
    if (rc == -3) {
      refused++;
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(out, Bytes(cipher.size(), 0)) << "a refused decryption leaves its plaintext behind";
    }
  }
  // A wrong key gives a random-looking last block, which passes as padding about once in 256
  // tries. Of 64 keys nearly all should be refused, so 50 leaves a wide margin.
  EXPECT_GE(refused, 50);
}

TEST_F(VyxTest, StateLifecycle) {
  symmetric_CBC* state = nullptr;
  EXPECT_EQ(Vyx_AESEncrypt_Dispose(&state), 1);
  EXPECT_EQ(Vyx_AESEncrypt_Dispose(nullptr), 1);
  Vyx_AESKey key = KeyOf(Random(32, 31), Random(16, 32));
  ASSERT_EQ(Vyx_AESEncrypt_Initialize(&state, &key), 0);
  ASSERT_NE(state, nullptr);
  // Disposing also clears the caller's pointer, so a repeated call meets the null case above
  // instead of freeing twice.
  EXPECT_EQ(Vyx_AESEncrypt_Dispose(&state), 0);
  EXPECT_EQ(state, nullptr);
  for (uint64_t length : {0u, 8u, 24u, 33u}) {
    key.keyLength = length;
    EXPECT_EQ(Vyx_AESEncrypt_Initialize(&state, &key), 1) << length;
    EXPECT_EQ(state, nullptr);
  }
}

TEST_F(VyxTest, PassphraseKeyMatchesPythonPbkdf2HmacMd5) {
  const Bytes salt = Random(64, 41);
  // HMAC-MD5 works on 64-byte blocks: the 64 letters are the longest key used as it is, and the
  // last text, 88 characters, is hashed down first.
  const std::string passphrases[] = {
      "a", "password", std::string(64, 'Z'),
      "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|"};
  for (const std::string& p : passphrases) {
    SCOPED_TRACE(p);
    Vyx_AESKey key{};
    memset(key.iv, 0x5A, sizeof key.iv);
    ASSERT_EQ(Vyx_AESKeyGenerateFromPassphrase(p.data(), p.size(), salt.data(), &key), 0);
    EXPECT_EQ(key.keyLength, 32u);
    const Bytes passBytes(p.begin(), p.end());
    // The passphrase goes over as hex because the last one contains quotes and other characters
    // the shell would interpret.
    EXPECT_EQ(ToHex(key.key, 32), Reference("pbkdf2-hmac-md5 '" + ToHex(passBytes) + "' " + ToHex(salt) + " 1024 32"));
    EXPECT_EQ(key.iv[0], 0x5A) << "the IV is the caller's";
    // The same passphrase and salt always give the same key; another salt another.
    Vyx_AESKey again{};
    ASSERT_EQ(Vyx_AESKeyGenerateFromPassphrase(p.data(), p.size(), salt.data(), &again), 0);
    EXPECT_EQ(memcmp(key.key, again.key, 32), 0);
    const Bytes salt2 = Random(64, 42);
    ASSERT_EQ(Vyx_AESKeyGenerateFromPassphrase(p.data(), p.size(), salt2.data(), &again), 0);
    EXPECT_NE(memcmp(key.key, again.key, 32), 0);
  }
  Vyx_AESKey key{};
  // Filled beforehand so that the zero expected after the failure proves the key was cleared, not
  // merely left untouched.
  memset(key.key, 0x77, sizeof key.key);
  EXPECT_EQ(Vyx_AESKeyGenerateFromPassphrase("", 0, salt.data(), &key), 1) << "an empty passphrase opens nothing";
  EXPECT_EQ(key.key[0], 0) << "a failed derivation leaves no key";
  EXPECT_EQ(Vyx_AESKeyGenerateFromPassphrase(nullptr, 0, salt.data(), &key), 1);
  EXPECT_EQ(Vyx_AESKeyGenerateFromPassphrase("x", 1, salt.data(), nullptr), 1);
}
