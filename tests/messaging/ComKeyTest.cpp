/*
 * Checks RSA keys, their private and public images and the key files against openssl and a Python
 * peer, so that a mistake made alike in writing and reading still shows. Tests turn openssl's DER
 * files into bare keys or private records, and derive public records from the private ones. They
 * then serialise those records, damage the bytes and read them back. Targets of a refused read
 * usually hold a different key beforehand, so a partial overwrite becomes visible. Lengths are
 * mostly in/out arguments: the room or the wanted size goes in, the real length comes out.
 */
#include "messaging/ComKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "KeyTestSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"
#include "messaging/Auth_Client.h"

using namespace keytest;

namespace {

// Keys made by openssl once for the suite; each test works in its own folder.
class ComKeyTest : public KeyFixture {
 protected:
  // A file of data in the test's folder; its path.
  std::string Put(const std::string& name, const Bytes& data) {
    // The helpers that return a value report with EXPECT_*, because gtest's ASSERT_* needs a
    // function returning void. After a failed write the path is still returned and the test goes
    // on.
    EXPECT_TRUE(WriteBytes(dir_ / name, data));
    return dir_ / name;
  }
  // openssl's verdict on a raw PKCS #1 v1.5 signature over SHA-256(data).
  int OpensslVerifyRaw(const OpensslKey& k, const Bytes& data, const Bytes& signature) {
    // The file names are fixed, so each call overwrites the files of the call before. A test that
    // needs one of them later must not call this helper in between.
    const std::string dataPath = Put("data.bin", data), sigPath = Put("sig.bin", signature);
    int rc = -1;
    Shell("openssl dgst -sha256 -binary -out " + (dir_ / "digest.bin") + " " + dataPath, &rc);
    EXPECT_EQ(rc, 0);
    // The digest is made first and handed over as 32 bare bytes. Without a digest option pkeyutl
    // compares the recovered block with exactly these bytes, whereas "openssl dgst -verify" would
    // expect them wrapped in a DigestInfo.
    Shell("openssl pkeyutl -verify -pubin -keyform DER -inkey " + k.pub + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
              (dir_ / "digest.bin") + " -sigfile " + sigPath,
          &rc);
    return rc;
  }
  // Offers the largest signature buffer and cuts it to the length that comes back. A failed call
  // sets that length to 0, so failure shows as an empty result even when the caller passes no rc.
  Bytes Sign(const ComKey* key, const Bytes& data, int* rc = nullptr) {
    Bytes sig(ComKey_MaxSignature);
    size_t n = sig.size();
    const int r = ComKey_CreateSignature(key, data.data(), data.size(), sig.data(), &n);
    if (rc != nullptr) *rc = r;
    sig.resize(n);
    return sig;
  }
  // A private record holding the unlocked key of an openssl DER.
  PrivatePtr PrivateOf(const OpensslKey& k, const char* id = k_Id) {
    ComPrivateKey* key = nullptr;
    // Without an id there is nothing to load, so NotLoaded is the expected answer here and the
    // record is still delivered, ready to be filled by hand.
    EXPECT_EQ(ComPrivateKey_InitializePtr(nullptr, &key), ComKey_Record_NotLoaded);
    const Bytes der = ReadBytes(k.der);
    EXPECT_EQ(uuid_Parse(&key->id, id), 0);
    // The size is told from the DER length: a 1024-bit RSAPrivateKey takes roughly 610 bytes and a
    // 2048-bit one roughly 1190, so 1000 separates the two. A third key size would need another
    // rule.
    key->keySize = der.size() > 1000 ? ComKey_Size_2048 : ComKey_Size_1024;
    key->keyLength = static_cast<uint16_t>(der.size());
    memcpy(key->key, der.data(), der.size());
    // The record has no lock, so this needs no passphrase; it turns the DER into the key object in
    // key->unlocked, which many tests sign with directly.
    EXPECT_NE(ComPrivateKey_SoftUnlock(key), nullptr);
    return PrivatePtr(key);
  }
  // Several callers pass a temporary private record that is destroyed at the end of their
  // statement. The exported record must therefore hold its own id and key and not point into the
  // private one.
  PublicPtr PublicOf(ComPrivateKey* priv) {
    ComPublicKey* pub = nullptr;
    EXPECT_EQ(ComPublicKey_InitializePtr(nullptr, &pub), ComKey_Record_NotLoaded);
    EXPECT_EQ(ComPrivateKey_ExportPublicKey(priv, pub), ComPrivateKey_Export_OK);
    return PublicPtr(pub);
  }
};

// Eleven bytes: ten characters of JSON and a closing zero. The calls pass size(), so the zero is
// part of the signed data, and a signature over the ten characters alone would not match.
const Bytes k_Body = {'{', '"', 'c', 'o', 'd', 'e', '"', ':', '0', '}', 0};

}  // namespace

// --- signatures -------------------------------------------------------------------

TEST_F(ComKeyTest, OurSignaturesVerifyWithOpensslOverTheBareDigest) {
  for (const OpensslKey* k : {&k1024_, &k2048_}) {
    KeyPtr key(LoadKey(k->der));
    // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes and 2048 / 8 = 256.
    const size_t modulus = k == &k1024_ ? 128 : 256;
    // The lengths cover the hash's edges: no data at all, where data() may be null, a single byte,
    // and 500 bytes, which span several 64-byte blocks of SHA-256.
    for (const Bytes& data : {Bytes{}, Bytes{0x42}, k_Body, Bytes(500, 0xA5)}) {
      SCOPED_TRACE(std::to_string(modulus) + "/" + std::to_string(data.size()));
      int rc = -9;
      const Bytes sig = Sign(key.get(), data, &rc);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(sig.size(), modulus);
      EXPECT_EQ(OpensslVerifyRaw(*k, data, sig), 0);
      // The same data signed again gives the same signature (the block has no randomness).
      EXPECT_EQ(Sign(key.get(), data), sig);
    }
  }
}

TEST_F(ComKeyTest, OpensslRawSignatureVerifiesAndDigestInfoIsRefused) {
  KeyPtr pub(LoadKey(k1024_.pub));
  const std::string data = Put("data.bin", k_Body);
  int rc = -1;
  Shell("openssl dgst -sha256 -binary -out " + (dir_ / "digest.bin") + " " + data, &rc);
  ASSERT_EQ(rc, 0);
  // pkeyutl pads the 32 bytes as they are. In a 128-byte block that gives 00 01, 93 bytes of FF,
  // 00 and the digest: 2 + 93 + 1 + 32 = 128.
  Shell("openssl pkeyutl -sign -keyform DER -inkey " + k1024_.der + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
            (dir_ / "digest.bin") + " -out " + (dir_ / "raw.sig"),
        &rc);
  ASSERT_EQ(rc, 0);
  const Bytes raw = ReadBytes(dir_ / "raw.sig");
  EXPECT_EQ(ComKey_VerifySignature(pub.get(), k_Body.data(), k_Body.size(), raw.data(), raw.size()), ComKey_Sign_OK);

  // The usual form with the DigestInfo of SHA-256 is not ours.
  Shell("openssl dgst -sha256 -sign " + k1024_.pem + " -out " + (dir_ / "info.sig") + " " + data, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes info = ReadBytes(dir_ / "info.sig");
  // Both forms are 128 bytes long, so length cannot tell them apart. The DigestInfo puts 19 bytes
  // before the digest, the block then carries 51 bytes instead of 32, and the refusal has to come
  // from comparing the block: Mismatch, not RSAFailed.
  ASSERT_EQ(info.size(), 128u);
  EXPECT_EQ(ComKey_VerifySignature(pub.get(), k_Body.data(), k_Body.size(), info.data(), info.size()),
            ComKey_Sign_Mismatch);
}

TEST_F(ComKeyTest, VerificationFailures) {
  KeyPtr priv(LoadKey(k1024_.der));
  KeyPtr pub(LoadKey(k1024_.pub));
  KeyPtr otherPub(LoadKey(other_.pub));
  KeyPtr empty = EmptyKey();
  const Bytes sig = Sign(priv.get(), k_Body);
  Bytes flipped = sig;
  // Byte 60 lies well behind the leading bytes that decide whether the number is below the
  // modulus. The RSA operation therefore still works and yields a different block, which is why
  // Mismatch is expected.
  flipped[60] ^= 0x01;
  Bytes otherData = k_Body;
  otherData[2] = 'C';
  struct Case {
    const char* name;
    const ComKey* key;
    Bytes data;
    Bytes signature;
    int rc;
  };
  // The codes fall into three groups. WrongKey means the key is not of the public type, even if it
  // is a private key that contains the public half. RSAFailed means the signature cannot enter the
  // RSA operation: wrong length, or a number not below the modulus, as with 128 bytes of FF, which
  // exceed any 1024-bit modulus. Mismatch means the operation ran but the block does not belong to
  // the data.
  const Case cases[] = {
      {"Good", pub.get(), k_Body, sig, ComKey_Sign_OK},
      {"PrivateKey", priv.get(), k_Body, sig, ComKey_Sign_WrongKey},
      {"NoKey", empty.get(), k_Body, sig, ComKey_Sign_WrongKey},
      {"Short127", pub.get(), k_Body, Bytes(sig.begin(), sig.end() - 1), ComKey_Sign_RSAFailed},
      {"Long129", pub.get(), k_Body,
       [&] {
         Bytes b = sig;
         // A leading zero leaves the number unchanged and only makes it 129 bytes long, so this
         // case shows that the length itself is checked and not just the value.
         b.insert(b.begin(), 0);
         return b;
       }(),
       ComKey_Sign_RSAFailed},
      {"AboveModulus", pub.get(), k_Body, Bytes(128, 0xFF), ComKey_Sign_RSAFailed},
      {"FlippedBit", pub.get(), k_Body, flipped, ComKey_Sign_Mismatch},
      {"OtherData", pub.get(), otherData, sig, ComKey_Sign_Mismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComKey_VerifySignature(c.key, c.data.data(), c.data.size(), c.signature.data(), c.signature.size()), c.rc)
        << c.name;
  }
  // Under another key the signature is either above that modulus (-5) or
  // the wrong block (-6), depending on the two moduli.
  const int other = ComKey_VerifySignature(otherPub.get(), k_Body.data(), k_Body.size(), sig.data(), sig.size());
  EXPECT_TRUE(other == -5 || other == -6) << other;
}

TEST_F(ComKeyTest, SigningFailures) {
  KeyPtr priv(LoadKey(k1024_.der));
  KeyPtr pub(LoadKey(k1024_.pub));
  int rc = -9;
  // Signing needs the private half. With a public key the length comes back as 0, which the helper
  // turns into an empty result.
  EXPECT_TRUE(Sign(pub.get(), k_Body, &rc).empty());
  EXPECT_EQ(rc, -1);
  // One byte less than the 128 the signature needs. The call must notice this from n, report it on
  // stdout and set n to 0, so that a caller cannot take the old 127 for a length.
  Bytes sig(127);
  size_t n = sig.size();
  CaptureStdout out;
  EXPECT_EQ(ComKey_CreateSignature(priv.get(), k_Body.data(), k_Body.size(), sig.data(), &n), ComKey_Sign_RSAFailed);
  EXPECT_NE(out.Take().find("CRYPT_BUFFER_OVERFLOW\r"), std::string::npos);
  EXPECT_EQ(n, 0u);
}

TEST_F(ComKeyTest, GeneratedKeyPassesOpensslsCheck) {
  KeyPtr key = EmptyKey();
  ASSERT_EQ(ComKey_Generate(key.get(), 1024), 0);
  EXPECT_EQ(ComKey_ModulusBytes(key.get()), 128u);
  Bytes der(ComKey_MaxKeyLength);
  size_t n = der.size();
  ASSERT_EQ(ComKey_ToBytes(key.get(), PK_PRIVATE, der.data(), &n), ComKey_OK);
  der.resize(n);
  EXPECT_LE(n, ComKey_MaxKeyLength);
  const std::string path = Put("made.der", der);
  int rc = -1;
  // With -check openssl tests the primes and how they fit the modulus and exponents, which a mere
  // import would not prove. -text adds the size and exponent looked for below.
  const std::string text = Shell("openssl rsa -inform DER -in " + path + " -check -noout -text", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
  // The search text stops before the closing bracket because some openssl releases print ", 2
  // primes" after the bit count.
  EXPECT_NE(text.find("Private-Key: (1024 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("publicExponent: 65537 (0x10001)"), std::string::npos) << text;
  // A second key is another key.
  KeyPtr key2 = EmptyKey();
  ASSERT_EQ(ComKey_Generate(key2.get(), 1024), 0);
  Bytes der2(ComKey_MaxKeyLength);
  size_t n2 = der2.size();
  ASSERT_EQ(ComKey_ToBytes(key2.get(), PK_PRIVATE, der2.data(), &n2), ComKey_OK);
  der2.resize(n2);
  EXPECT_NE(der, der2);
}

TEST_F(ComKeyTest, ImportRefusesWhatIsNoUsableKey) {
  KeyPtr key = EmptyKey();
  // Gives the key a known public content for the refusals below, and shows that the
  // SubjectPublicKeyInfo form is accepted as well. The two ReadBytes results are separate
  // temporaries; both live until the statement ends, so the pointer stays valid during the call.
  ASSERT_EQ(ComKey_FromBytes(key.get(), ReadBytes(k1024_.spki).data(), ReadBytes(k1024_.spki).size()), 0);
  EXPECT_EQ(key->key.type, PK_PUBLIC);
  int rc = -1;
  // A key that is correct in every respect but its size, so only the size can be the reason for
  // refusing it. -traditional asks for the PKCS #1 form, the same as the other private DER files.
  Shell("openssl genrsa -out " + (dir_ / "small.pem") + " 512 && openssl rsa -in " + (dir_ / "small.pem") +
            " -traditional -outform DER -out " + (dir_ / "small.der"),
        &rc);
  ASSERT_EQ(rc, 0);
  const Bytes small = ReadBytes(dir_ / "small.der");
  Bytes der = ReadBytes(k1024_.der);
  Bytes truncated(der.begin(), der.begin() + 100);
  // A private key whose prime was changed: p * q no longer gives N. (Byte
  // 310 lies inside p for every 1024-bit key: N, e and d come before it.)
  Bytes badPrime = der;
  // Counted out: 4 bytes of sequence header, 3 of version, 132 of N, 5 of e and at most 132 of d
  // make 276. The 67 bytes of p that follow reach to about 342, so 310 is near their middle.
  badPrime[310] ^= 0x10;
  struct Case {
    const char* name;
    Bytes der;
  };
  const Case cases[] = {{"Garbage", Bytes(140, 0x30)},
                        {"Truncated", truncated},
                        {"Bits512", small},
                        {"TamperedPrime", badPrime},
                        {"Empty", {}}};
  // All cases share one key object. Bits512 and TamperedPrime are private keys, so an import that
  // stored them before checking would change the type to private and be caught here.
  for (const Case& c : cases) {
    EXPECT_EQ(ComKey_FromBytes(key.get(), c.der.data(), c.der.size()), -1) << c.name;
    EXPECT_EQ(key->key.type, PK_PUBLIC) << c.name << ": the old key stays";
  }
}

// --- RSA encryption ---------------------------------------------------------------------

TEST_F(ComKeyTest, HandshakeBlockTravelsBothWaysWithPython) {
  KeyPtr pub(LoadKey(k1024_.pub));
  KeyPtr priv(LoadKey(k1024_.der));
  // Three header bytes, the third equal to the number of key bytes that follow, then 32 bytes from
  // C0 to DF: 35 in all. The rising values would reveal a shifted or reversed copy.
  Bytes block = {1, 1, 32};
  for (int i = 0; i < 32; i++) block.push_back(static_cast<uint8_t>(0xC0 + i));

  // Ours to Python.
  Bytes cipher(128);
  size_t n = cipher.size();
  ASSERT_EQ(ComKey_Encrypt(pub.get(), block.data(), block.size(), cipher.data(), &n), ComKey_OK);
  ASSERT_EQ(n, 128u);
  EXPECT_EQ(Python("decrypt-pkcs1 " + k1024_.der + " " + ToHex(cipher)), ToHex(block));
  // Encrypting the same block again must give other bytes, unlike signing, where the block has no
  // random part. A fixed expected ciphertext is therefore impossible, and the check has to go
  // through Python's decryption.
  Bytes again(128);
  size_t n2 = again.size();
  ASSERT_EQ(ComKey_Encrypt(pub.get(), block.data(), block.size(), again.data(), &n2), ComKey_OK);
  EXPECT_NE(again, cipher) << "the padding is random";

  // Python's to ours.
  const Bytes fromPython = FromHex(Python("encrypt-pkcs1 " + k1024_.pub + " " + ToHex(block)));
  ASSERT_EQ(fromPython.size(), 128u);
  uint8_t out[ComKey_HandshakeBlockSize];
  ASSERT_EQ(ComKey_DecryptHandshake(priv.get(), fromPython.data(), fromPython.size(), out), ComKey_OK);
  EXPECT_EQ(ToHex(out, sizeof out), ToHex(block));
  Bytes plain(35);
  // Unlike the handshake call, ComKey_Decrypt is told how long the message must be. want goes in
  // as 35 and stays 35 on success; a failure sets it to 0.
  size_t want = 35;
  ASSERT_EQ(ComKey_Decrypt(priv.get(), fromPython.data(), fromPython.size(), plain.data(), &want), ComKey_OK);
  EXPECT_EQ(want, 35u);
  EXPECT_EQ(plain, block);
  // 2048 bits too.
  KeyPtr priv2048(LoadKey(k2048_.der));
  const Bytes big = FromHex(Python("encrypt-pkcs1 " + k2048_.pub + " " + ToHex(block)));
  ASSERT_EQ(ComKey_DecryptHandshake(priv2048.get(), big.data(), big.size(), out), ComKey_OK);
  EXPECT_EQ(ToHex(out, sizeof out), ToHex(block));
}

TEST_F(ComKeyTest, BadBlocksDecryptToAWellFormedSubstitute) {
  KeyPtr priv(LoadKey(k1024_.der));
  Bytes key(32, 0x5C);
  // The 128-byte block before the public-key operation: 00 02 PS 00 M.
  auto block = [&](uint8_t first, uint8_t type, size_t padding, const Bytes& message) {
    // Lays out first, type, padding, a zero and the message. Padding bytes run from 0x11 to at
    // most 0x11 + 199 = 0xD8, so none is zero by accident and the separator is the first zero
    // after the type. For the good case 2 + 90 + 1 + 35 = 128.
    Bytes b = {first, type};
    for (size_t i = 0; i < padding; i++) b.push_back(static_cast<uint8_t>(0x11 + i % 200));
    b.push_back(0);
    b.insert(b.end(), message.begin(), message.end());
    // Changes nothing when the parts already add up to 128. MessageOneLonger adds up to 127, since
    // key has only 32 bytes to copy; the 0x33 appended here becomes the 33rd key byte.
    b.resize(128, 0x33);
    return b;
  };
  auto message = [&](Bytes header, size_t keyLength) {
    header.insert(header.end(), key.begin(), key.begin() + static_cast<long>(keyLength));
    return header;
  };
  Bytes zeroInPadding = block(0, 2, 128 - 3 - 35, message({1, 1, 32}, 32));
  // The padding occupies bytes 2 to 91, so a zero at 40 ends it early and the message would begin
  // at 41 with 87 bytes instead of 35.
  zeroInPadding[40] = 0;
  Bytes noSeparator = block(0, 2, 128 - 3 - 35, message({1, 1, 32}, 32));
  // The separator sits at 2 + 90 = 92, which is 128 - 36. Neither the header nor the key bytes
  // after it contain a zero, so the block now has no end of padding at all.
  noSeparator[128 - 36] = 0x01;
  struct Case {
    const char* name;
    Bytes block;
    bool good;
  };
  // Each bad case breaks one rule of the block or of the handshake header and keeps the rest
  // intact. FirstByteNotZero still is a legal RSA input: a 1024-bit modulus begins with a byte of
  // at least 0x80, so a block beginning with 01 is below it.
  const Case cases[] = {
      {"Good", block(0, 2, 128 - 3 - 35, message({1, 1, 32}, 32)), true},
      {"BlockTypeOne", block(0, 1, 128 - 3 - 35, message({1, 1, 32}, 32)), false},
      {"FirstByteNotZero", block(1, 2, 128 - 3 - 35, message({1, 1, 32}, 32)), false},
      {"MessageOneShorter", block(0, 2, 128 - 3 - 34, message({1, 1, 31}, 31)), false},
      {"MessageOneLonger", block(0, 2, 128 - 3 - 36, message({1, 1, 33}, 32)), false},
      {"SixteenByteKey", block(0, 2, 128 - 3 - 19, message({1, 1, 16}, 16)), false},
      {"WrongHeader", block(0, 2, 128 - 3 - 35, message({2, 1, 32}, 32)), false},
      {"ZeroInPadding", zeroInPadding, false},
      {"NoSeparator", noSeparator, false},
  };
  Bytes previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // raw-public applies the RSA operation to the block as given. Ordinary encryption would build
    // correct padding and could not produce the malformed blocks.
    const Bytes cipher = FromHex(Python("raw-public " + k1024_.pub + " " + ToHex(c.block)));
    ASSERT_EQ(cipher.size(), 128u);
    uint8_t out[ComKey_HandshakeBlockSize];
    // Success is expected for the bad blocks too. The return code does not tell whether the
    // padding was right; the caller simply receives a key other than the sender's.
    ASSERT_EQ(ComKey_DecryptHandshake(priv.get(), cipher.data(), cipher.size(), out), ComKey_OK);
    EXPECT_EQ(ToHex(out, 3), "010120") << "the substitute keeps the handshake's header";
    const Bytes gotKey(out + 3, out + 35);
    EXPECT_EQ(gotKey == key, c.good);
    uint8_t twice[ComKey_HandshakeBlockSize];
    // Decrypting twice rules out a substitute drawn afresh on each call, since that would differ
    // between the two outputs.
    ASSERT_EQ(ComKey_DecryptHandshake(priv.get(), cipher.data(), cipher.size(), twice), ComKey_OK);
    EXPECT_EQ(memcmp(out, twice, sizeof out), 0) << "one ciphertext, one answer";
    // Only neighbouring cases are compared, and the first one meets an empty value. A constant
    // substitute would still fail, because the bad cases follow one another.
    EXPECT_NE(gotKey, previous) << "every bad ciphertext gives its own key";
    previous = gotKey;
  }
}

TEST_F(ComKeyTest, EncryptionFailures) {
  KeyPtr pub(LoadKey(k1024_.pub));
  KeyPtr priv(LoadKey(k1024_.der));
  KeyPtr empty = EmptyKey();
  Bytes out(128);
  size_t n = out.size();
  const Bytes tooLong(118, 1);  // k - 11 = 117 at most
  EXPECT_EQ(ComKey_Encrypt(pub.get(), tooLong.data(), tooLong.size(), out.data(), &n), ComKey_Failed);
  // n is both input and output, so it has to be set again after each call; otherwise the next
  // refusal could come from a leftover length instead of the missing key.
  n = out.size();
  EXPECT_EQ(ComKey_Encrypt(empty.get(), tooLong.data(), 10, out.data(), &n), ComKey_NoKey);
  // The ciphertext needs the full 128 bytes whatever the message length, so 127 is too small even
  // for a message of 10.
  n = 127;
  EXPECT_EQ(ComKey_Encrypt(pub.get(), tooLong.data(), 10, out.data(), &n), ComKey_Failed);

  const Bytes cipher = FromHex(Python("encrypt-pkcs1 " + k1024_.pub + " 0101"));
  struct Case {
    const char* name;
    const ComKey* key;
    size_t length;
    size_t want;
    int rc;
  };
  // The wanted length is limited to 1 up to 117, the most a 128-byte block can carry: 128 - 11.
  // WantZero and WantTooMuch stand just outside both ends, while Good asks for the two bytes that
  // Python encrypted.
  const Case cases[] = {
      {"PublicKey", pub.get(), 128, 2, ComKey_NoKey},  {"Short", priv.get(), 127, 2, ComKey_Failed},
      {"WantZero", priv.get(), 128, 0, ComKey_Failed}, {"WantTooMuch", priv.get(), 128, 118, ComKey_Failed},
      {"Good", priv.get(), 128, 2, ComKey_OK},
  };
  for (const Case& c : cases) {
    // Larger than the biggest wanted length of 118, so that even the refused request names room
    // that really exists.
    Bytes plain(200);
    size_t want = c.want;
    EXPECT_EQ(ComKey_Decrypt(c.key, cipher.data(), c.length, plain.data(), &want), c.rc) << c.name;
    EXPECT_EQ(want, c.rc == ComKey_OK ? c.want : 0u) << c.name;
  }
}

// --- private images -----------------------------------------------------------------------

TEST_F(ComKeyTest, PrivateImageRoundTrip) {
  PrivatePtr key = PrivateOf(k1024_);
  ComPrivateKey_SetMail(key.get(), "ops@example.org");
  const Bytes image = PrivateImage(key.get());
  EXPECT_EQ(image[0], 2);
  // 3 bytes of version and data size, 22 of fixed fields, 15 of mail text, the key, and 2 of check
  // value. The 22 are the id (16), mail length (1), lock type (1), key size (2) and key length
  // (2).
  EXPECT_EQ(image.size(), 3u + 22 + 15 + key->keyLength + 2);
  // A zeroed record with no key or id of its own, so the values compared below can only come from
  // the image.
  PrivatePtr back(static_cast<ComPrivateKey*>(calloc(1, sizeof(ComPrivateKey))));
  back->allocated = 1;
  EXPECT_EQ(ComPrivateKey_FromBytes(back.get(), image.data(), image.size()), static_cast<int>(image.size()));
  EXPECT_STREQ(back->id.text, k_Id);
  EXPECT_STREQ(back->mail, "ops@example.org");
  EXPECT_EQ(back->keySize, ComKey_Size_1024);
  EXPECT_EQ(back->lockType, ComPrivateKey_Lock_None);
  ASSERT_NE(back->unlocked, nullptr) << "an unlocked image is imported at once";
  EXPECT_EQ(PrivateImage(back.get()), image);

  // Locked: the data size grows by the IV and salt, the DER becomes ciphertext.
  ComPrivateKey_SetMail(key.get());
  // Must be taken before the lock, which replaces keyLength by the length of the ciphertext.
  const uint16_t clearLength = key->keyLength;
  ASSERT_EQ(ComPrivateKey_Lock(key.get(), "passphrase", 10), ComPrivateKey_Lock_OK);
  EXPECT_EQ(key->unlocked, nullptr);
  // CBC padding adds 1 to 16 bytes, so a length that already is a multiple of 16 grows by a full
  // block: 608 becomes (38 + 1) * 16 = 624, and so does 609.
  EXPECT_EQ(key->keyLength, (clearLength / 16 + 1) * 16);
  const Bytes locked = PrivateImage(key.get());
  const size_t dataSize = locked[1] * 256u + locked[2];
  // The mail was emptied above, so the 15 bytes are gone. The 80 are the IV of 16 and the salt of
  // 64, which a locked image has to carry because unlocking needs both.
  EXPECT_EQ(dataSize, 22u + key->keyLength + 80);
  EXPECT_EQ(ComPrivateKey_Lock(key.get(), "passphrase", 10), ComPrivateKey_Lock_Locked) << "already locked";
  ASSERT_EQ(ComPrivateKey_FromBytes(back.get(), locked.data(), locked.size()), static_cast<int>(locked.size()));
  EXPECT_EQ(back->unlocked, nullptr) << "a locked image drops the unlocked key";
  EXPECT_EQ(back->lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_EQ(memcmp(back->salt, key->salt, 64), 0);
  EXPECT_EQ(memcmp(back->iv, key->iv, 16), 0);
  // Takes the passphrase as an argument and so needs no passphrase file. The signature made with
  // the result, verified under openssl's public key, proves that the right key came out and not
  // merely something that parses.
  ComKey* unlocked = _ComPrivateKey_Unlock(back.get(), "passphrase");
  ASSERT_NE(unlocked, nullptr);
  KeyPtr pub(LoadKey(k1024_.pub));
  const Bytes sig = Sign(unlocked, k_Body);
  EXPECT_EQ(ComKey_VerifySignature(pub.get(), k_Body.data(), k_Body.size(), sig.data(), sig.size()), ComKey_Sign_OK);
}

TEST_F(ComKeyTest, EveryFlippedByteOfThePrivateImageIsRefused) {
  PrivatePtr key = PrivateOf(k1024_);
  ASSERT_EQ(ComPrivateKey_Lock(key.get(), "pw", 2), ComPrivateKey_Lock_OK);
  const Bytes image = PrivateImage(key.get());
  PrivatePtr target = PrivateOf(other_, k_OtherId);
  // Starts behind the version and the two size bytes, where damage is reported by other codes, and
  // stops before the two bytes of the check value. In between, the check value has to catch the
  // flip before any field is looked at.
  for (size_t at = 3; at + 2 < image.size(); at++) {
    Bytes bad = image;
    bad[at] ^= 0x20;
    ASSERT_EQ(ComPrivateKey_FromBytes(target.get(), bad.data(), bad.size()), ComKey_Read_CheckValue) << "offset " << at;
  }
  EXPECT_STREQ(target->id.text, k_OtherId) << "a refused image changes nothing";
  EXPECT_NE(target->unlocked, nullptr);
}

TEST_F(ComKeyTest, MalformedPrivateImages) {
  PrivatePtr key = PrivateOf(k1024_);
  const Bytes image = PrivateImage(key.get());
  const Bytes data = DataOf(image);
  // Offsets inside the data of a version-2 image with an empty mail.
  constexpr size_t k_Lock = 17, k_Bits = 18, k_Length = 20, k_Key = 22;
  // Overwrites bytes and seals the data again, so the check value is right and the reader gets as
  // far as the changed field. Without the new seal these cases would all end in CheckValue.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes d = data;
    size_t i = at;
    for (uint8_t b : bytes) d[i++] = b;
    return Seal(2, d, crc16_MaskPrivateKey);
  };
  Bytes badDer = data;
  // Damages the length byte of the DER's outer sequence. The image is not locked, so the reader
  // imports the key at once and notices; in a locked image the DER is out of reach until it is
  // unlocked.
  badDer[k_Key + 1] ^= 0x40;
  Bytes cut(data.begin(), data.end() - 5);  // the key bytes run past the data size
  Bytes longMail(data.begin(), data.begin() + 120);
  // Of the 120 bytes kept, 103 follow the length byte, so a mail of 200 cannot fit. The reader has
  // to compare before it steps over the mail.
  longMail[16] = 200;  // more mail than there is data
  struct Case {
    const char* name;
    Bytes image;
    int rc;
  };
  // The expected codes also fix the order of the checks. 0x04C9 is 1225, and the data is far
  // shorter than that too, yet KeyLength is expected: the limit comes before the overrun test.
  // WrongCheck is sealed with the mask of public images, so a public image cannot pass as a
  // private one. LockedWithoutIVAndSalt claims a lock but lacks the 80 bytes for IV and salt.
  const Case cases[] = {
      {"FourBytes", Bytes(image.begin(), image.begin() + 4), ComKey_Read_Short},
      {"VersionZero", Seal(0, data, crc16_MaskPrivateKey), ComKey_Read_Version},
      {"VersionThree", Seal(3, data, crc16_MaskPrivateKey), ComKey_Read_Version},
      {"LongerThanTheBytes", Bytes(image.begin(), image.end() - 1), ComKey_Read_Overrun},
      {"WrongCheck", Seal(2, data, crc16_MaskPublicKey), ComKey_Read_CheckValue},
      {"KeySize4096", with(k_Bits, {0x10, 0x00}), ComKey_Read_KeySize},
      {"KeySizeZero", with(k_Bits, {0x00, 0x00}), ComKey_Read_KeySize},
      {"KeyLength1225", with(k_Length, {0x04, 0xC9}), ComPrivateKey_Read_KeyLength},
      {"KeyRunsPastTheData", Seal(2, cut, crc16_MaskPrivateKey), ComKey_Read_Overrun},
      {"MailRunsPastTheData", Seal(2, longMail, crc16_MaskPrivateKey), ComKey_Read_Overrun},
      {"BadDer", Seal(2, badDer, crc16_MaskPrivateKey), ComPrivateKey_Read_BadKey},
      {"LockTypeTwo", with(k_Lock, {2}), ComPrivateKey_Read_LockType},
      {"LockedWithoutIVAndSalt", with(k_Lock, {1}), ComKey_Read_Overrun},
  };
  PrivatePtr target = PrivateOf(other_, k_OtherId);
  for (const Case& c : cases) {
    EXPECT_EQ(ComPrivateKey_FromBytes(target.get(), c.image.data(), c.image.size()), c.rc) << c.name;
    EXPECT_STREQ(target->id.text, k_OtherId) << c.name;
  }
  // With no bytes at all the length must decide before the pointer is read.
  EXPECT_EQ(ComPrivateKey_FromBytes(target.get(), nullptr, 0), ComKey_Read_Short);
}

TEST_F(ComKeyTest, VersionOneAndLongMailImagesAreRead) {
  int rc = -1;
  wUUID id{};
  ASSERT_EQ(uuid_Parse(&id, k_Id), 0);
  Python("write-private-v1 " + k1024_.der + " " + ToHex(id.bytes, 16) + " " + (dir_ / "v1.private"), &rc);
  ASSERT_EQ(rc, 0);
  const Bytes v1 = ReadBytes(dir_ / "v1.private");
  PrivatePtr target = PrivateOf(other_, k_OtherId);
  ASSERT_EQ(ComPrivateKey_FromBytes(target.get(), v1.data(), v1.size()), static_cast<int>(v1.size()));
  EXPECT_STREQ(target->id.text, k_Id);
  EXPECT_STREQ(target->mail, "");
  ASSERT_NE(target->unlocked, nullptr);
  KeyPtr pub(LoadKey(k1024_.pub));
  // Signing with the imported key and verifying under the 1024-bit public key shows that the key
  // was really replaced; the target held another one before.
  const Bytes sig = Sign(target->unlocked, k_Body);
  EXPECT_EQ(ComKey_VerifySignature(pub.get(), k_Body.data(), k_Body.size(), sig.data(), sig.size()), ComKey_Sign_OK);

  // A mail of 65 characters is stepped over; the fields after it still read.
  PrivatePtr key = PrivateOf(k1024_);
  Bytes data = DataOf(PrivateImage(key.get()));
  // The length byte and the 65 characters are put in by hand. The lock type moves from 17 to 17 +
  // 65 = 82, so a reader that stepped over fewer characters would take an 'm' for it. The mail is
  // dropped as a whole, not cut to fit.
  data[16] = 65;
  data.insert(data.begin() + 17, 65, 'm');
  const Bytes image = Seal(2, data, crc16_MaskPrivateKey);
  ASSERT_EQ(ComPrivateKey_FromBytes(target.get(), image.data(), image.size()), static_cast<int>(image.size()));
  EXPECT_STREQ(target->mail, "");
  EXPECT_NE(target->unlocked, nullptr);
}

TEST_F(ComKeyTest, UnlockThroughThePassphraseFile) {
  PrivatePtr key = PrivateOf(k1024_);
  const std::string passphrase(64, 'Q');
  ASSERT_EQ(ComPrivateKey_Lock(key.get(), passphrase.data(), passphrase.size()), ComPrivateKey_Lock_OK);
  const Bytes image = PrivateImage(key.get());
  // Each step gets a new record that is locked again. A record unlocked once stays unlocked, so
  // sharing one would let a later step pass without reading the passphrase file.
  auto fresh = [&] {
    PrivatePtr k = PrivateOf(other_, k_OtherId);
    EXPECT_GT(ComPrivateKey_FromBytes(k.get(), image.data(), image.size()), 0);
    return k;
  };
  {
    PrivatePtr k = fresh();
    CaptureStdout out;
    EXPECT_EQ(ComPrivateKey_SoftUnlock(k.get()), nullptr);
    EXPECT_NE(out.Take().find("No passphrase provided and no password file found for private key " + std::string(k_Id) +
                              "!\r\n"),
              std::string::npos);
  }
  {
    // The wrong passphrase has the same length as the right one, so only its content can make the
    // unlock fail. The message differs from the one for a missing file, which tells the two
    // situations apart in the log.
    ASSERT_TRUE(WriteFileText(std::string(k_Id) + ".pwd", std::string(64, 'R')));
    PrivatePtr k = fresh();
    CaptureStdout out;
    EXPECT_EQ(ComPrivateKey_SoftUnlock(k.get()), nullptr);
    EXPECT_NE(out.Take().find("Failed to unlock private key " + std::string(k_Id) + "!\r\n"), std::string::npos);
  }
  {
    ASSERT_TRUE(WriteFileText(std::string(k_Id) + ".pwd", passphrase));
    PrivatePtr k = fresh();
    CaptureStdout out;
    ComKey* unlocked = ComPrivateKey_SoftUnlock(k.get());
    const std::string log = out.Take();
    ASSERT_NE(unlocked, nullptr) << log;
    // The same pointer must come back: the second call returns the key the record already holds
    // and does not build another, so pointers handed out earlier stay usable.
    EXPECT_EQ(ComPrivateKey_SoftUnlock(k.get()), unlocked) << "stays unlocked";
    EXPECT_EQ(log.find(passphrase), std::string::npos) << "the passphrase reached the log";
    EXPECT_NE(log.find("Private key " + std::string(k_Id) + " unlocked!\r\n"), std::string::npos);
  }
}

// --- public images --------------------------------------------------------------------------

TEST_F(ComKeyTest, PublicImageRoundTripAndSignatureSizes) {
  PrivatePtr priv = PrivateOf(k1024_);
  PublicPtr pub = PublicOf(priv.get());
  pub->expiry = 1900000000;
  ComPublicKey_SetMail(pub.get(), "x@y");
  const Bytes image = PublicImage(pub.get());
  const Bytes pubDer = ReadBytes(k1024_.pub);
  // The 5 are version (1), data size (2) and check value (2). The 31 are the 29 bytes in front of
  // the DER when the mail is empty, plus the 2 of signature size behind it; the mail here adds 3.
  EXPECT_EQ(image.size(), 5u + 31 + 3 + pubDer.size()) << "unsigned: D = 31 + M + L";
  PublicPtr back = PublicOf(PrivateOf(other_, k_OtherId).get());
  ASSERT_EQ(ComPublicKey_FromBytes(back.get(), image.data(), image.size()), static_cast<int>(image.size()));
  EXPECT_STREQ(back->id.text, k_Id);
  EXPECT_STREQ(back->mail, "x@y");
  EXPECT_EQ(back->expiry, 1900000000u);
  EXPECT_EQ(back->derLength, pubDer.size());
  EXPECT_EQ(back->isSigned, 0);
  EXPECT_EQ(PublicImage(back.get()), image);
  // The DER in the image is openssl's RSAPublicKey.
  const Bytes data = DataOf(image);
  // The DER begins at 29 with an empty mail, and the three characters of the mail move it to 32.
  EXPECT_EQ(Bytes(data.begin() + 32, data.begin() + 32 + static_cast<long>(pubDer.size())), pubDer);

  // Signature size 512 bits is refused; 1024 without the bytes runs past the data.
  Bytes sig512 = data;
  // In an unsigned image the last two data bytes are the signature size, high byte first: 02 00 is
  // 512. Below, 04 00 gives 1024, an accepted size, but no signer id or signature bytes follow it.
  sig512[sig512.size() - 2] = 0x02;
  sig512[sig512.size() - 1] = 0x00;
  EXPECT_EQ(ComPublicKey_FromBytes(back.get(), Seal(2, sig512, crc16_MaskPublicKey).data(),
                                   Seal(2, sig512, crc16_MaskPublicKey).size()),
            ComPublicKey_Read_SignatureSize);
  Bytes sig1024 = data;
  sig1024[sig1024.size() - 2] = 0x04;
  EXPECT_EQ(ComPublicKey_FromBytes(back.get(), Seal(2, sig1024, crc16_MaskPublicKey).data(),
                                   Seal(2, sig1024, crc16_MaskPublicKey).size()),
            ComKey_Read_Overrun);
  EXPECT_EQ(back->expiry, 1900000000u) << "refused images change nothing";
}

TEST_F(ComKeyTest, PublicImagesWithOtherDerForms) {
  PrivatePtr priv = PrivateOf(k1024_);
  PublicPtr pub = PublicOf(priv.get());
  const Bytes data = DataOf(PublicImage(pub.get()));
  // With an empty mail the DER length is at data offset 27, the DER at 29.
  const size_t derLength = data[27] * 256u + data[28];
  ASSERT_EQ(derLength, ReadBytes(k1024_.pub).size());
  // Replaces the DER of the image's data.
  auto withDer = [&](const Bytes& der) {
    // Keeps the 27 bytes before the DER length, writes the new length high byte first and the new
    // DER, then copies what followed the old DER. The key size field stays at 1024 whatever DER is
    // put in.
    Bytes d(data.begin(), data.begin() + 27);
    d.push_back(static_cast<uint8_t>(der.size() >> 8));
    d.push_back(static_cast<uint8_t>(der.size()));
    d.insert(d.end(), der.begin(), der.end());
    d.insert(d.end(), data.begin() + 29 + static_cast<long>(derLength), data.end());
    return Seal(2, d, crc16_MaskPublicKey);
  };
  PublicPtr target = PublicOf(PrivateOf(other_, k_OtherId).get());
  const Bytes spki = withDer(ReadBytes(k1024_.spki));
  ASSERT_GT(ComPublicKey_FromBytes(target.get(), spki.data(), spki.size()), 0);
  // The SubjectPublicKeyInfo is longer than the RSAPublicKey inside it. Getting the original
  // length back shows that the record stores its own encoding of the key and not the bytes it was
  // given.
  EXPECT_EQ(target->derLength, derLength) << "kept as RSAPublicKey";
  // A private DER in a public image: only its public half is kept.
  const Bytes leaked = withDer(ReadBytes(k1024_.der));
  ASSERT_GT(ComPublicKey_FromBytes(target.get(), leaked.data(), leaked.size()), 0);
  EXPECT_EQ(target->key->key.type, PK_PUBLIC);
  Bytes privateDer(ComKey_MaxKeyLength);
  size_t privateLength = privateDer.size();
  EXPECT_EQ(ComKey_ToBytes(target->key, PK_PRIVATE, privateDer.data(), &privateLength), ComKey_NoKey);
  // Looks at the number itself through libtomcrypt's math functions. The type and the refused
  // export would look right even if the exponent were still in memory.
  EXPECT_EQ(ltc_mp.compare_d(target->key->key.d, 0), LTC_MP_EQ) << "the private exponent is gone";
  // A 2048-bit DER in an image that says 1024 bits.
  const Bytes mismatch = withDer(ReadBytes(k2048_.pub));
  // The DER is a valid key by itself; it is refused because its 2048 bits contradict the 1024
  // stated in the image.
  EXPECT_EQ(ComPublicKey_FromBytes(target.get(), mismatch.data(), mismatch.size()), ComPublicKey_Read_BadDer);
  const Bytes garbage = withDer(Bytes(140, 0x02));
  EXPECT_EQ(ComPublicKey_FromBytes(target.get(), garbage.data(), garbage.size()), ComPublicKey_Read_BadDer);

  // A version-1 image written by Python.
  int rc = -1;
  wUUID id{};
  ASSERT_EQ(uuid_Parse(&id, k_OtherId), 0);
  Python("write-public-v1 " + other_.pub + " " + ToHex(id.bytes, 16) + " 1234567890 " + (dir_ / "v1.public"), &rc);
  ASSERT_EQ(rc, 0);
  const Bytes v1 = ReadBytes(dir_ / "v1.public");
  ASSERT_EQ(ComPublicKey_FromBytes(target.get(), v1.data(), v1.size()), static_cast<int>(v1.size()));
  EXPECT_STREQ(target->id.text, k_OtherId);
  EXPECT_EQ(target->expiry, 1234567890u);
  EXPECT_STREQ(target->mail, "");
}

TEST_F(ComKeyTest, SignedPublicKeys) {
  PrivatePtr priv = PrivateOf(k1024_);
  PrivatePtr signerPriv = PrivateOf(other_, k_OtherId);
  PublicPtr signerPub = PublicOf(signerPriv.get());
  // The signed part: [key id][expiry big-endian][RSAPublicKey DER].
  auto sign = [&](ComPublicKey* pub, ComPrivateKey* by) {
    Bytes part(pub->id.bytes, pub->id.bytes + 16);
    // Shifts by 56 down to 0, so the highest byte comes first: an expiry of 42 becomes seven zeros
    // and 2A.
    for (int i = 7; i >= 0; i--) part.push_back(static_cast<uint8_t>(pub->expiry >> (8 * i)));
    const Bytes der = ReadBytes(k1024_.pub);
    part.insert(part.end(), der.begin(), der.end());
    const Bytes sig = Sign(by->unlocked, part);
    pub->signerId = by->id;
    pub->signatureSize = ComKey_Size_1024;
    memcpy(pub->signature, sig.data(), sig.size());
    pub->isSigned = 1;
  };
  PublicPtr target = PublicOf(PrivateOf(k2048_, k_OtherId).get());

  PublicPtr self = PublicOf(priv.get());
  self->expiry = 42;
  sign(self.get(), priv.get());
  Bytes image = PublicImage(self.get());
  // A signature adds the signer's 16-byte id to the fixed fields, 31 + 16 = 47, and its own 128
  // bytes. With 140 bytes of DER and no mail the image has 5 + 47 + 140 + 128 = 320.
  EXPECT_EQ(image.size(), 5u + 47 + 140 + 128) << "signed: D = 47 + M + L + S";
  ASSERT_GT(ComPublicKey_FromBytes(target.get(), image.data(), image.size()), 0);
  EXPECT_EQ(target->isSigned, 1);
  // Here the signer's id is the key's own id, so reading the image can check the signature with
  // the key inside it and no further call is needed.
  EXPECT_EQ(target->isVerified, 1);
  EXPECT_EQ(target->isSelfSigned, 1);
  EXPECT_EQ(PublicImage(target.get()), image);

  // Signed by another key: verified only with that key.
  PublicPtr byOther = PublicOf(priv.get());
  byOther->expiry = 42;
  sign(byOther.get(), signerPriv.get());
  image = PublicImage(byOther.get());
  ASSERT_GT(ComPublicKey_FromBytes(target.get(), image.data(), image.size()), 0);
  EXPECT_EQ(target->isSigned, 1);
  // The target still had isVerified and isSelfSigned set from the image before. Reading a new
  // image has to clear both, or the old result would vouch for a different signature.
  EXPECT_EQ(target->isVerified, 0);
  EXPECT_EQ(target->isSelfSigned, 0);
  EXPECT_EQ(ComPublicKey_SignVerify(target.get(), target->key), ComPublicKey_Verify_Bad);
  EXPECT_EQ(ComPublicKey_SignVerify(target.get(), signerPub->key), ComPublicKey_Verify_OK);
  EXPECT_EQ(target->isVerified, 1);
  EXPECT_EQ(target->isSelfSigned, 0);
  EXPECT_EQ(ComPublicKey_SignVerify(target.get(), nullptr), ComPublicKey_Verify_NoKey);

  // A self-signature that does not verify leaves the key unverified.
  PublicPtr forged = PublicOf(priv.get());
  sign(forged.get(), priv.get());
  // The expiry is part of the signed bytes, so changing it now invalidates the signature. The
  // image is still accepted as a key below; only the flags say that the signature does not hold.
  forged->expiry = 43;  // after signing
  image = PublicImage(forged.get());
  ASSERT_GT(ComPublicKey_FromBytes(target.get(), image.data(), image.size()), 0);
  EXPECT_EQ(target->isSigned, 1);
  EXPECT_EQ(target->isVerified, 0);
  EXPECT_EQ(target->isSelfSigned, 0);
  PublicPtr unsignedKey = PublicOf(priv.get());
  // A usable key is passed on purpose: the missing signature has to be reported and not a failed
  // comparison.
  EXPECT_EQ(ComPublicKey_SignVerify(unsignedKey.get(), priv->unlocked), ComPublicKey_Verify_Unsigned);
}

TEST_F(ComKeyTest, PublicImageIntoABuffer) {
  PrivatePtr priv = PrivateOf(k1024_);
  PublicPtr pub = PublicOf(priv.get());
  const Bytes image = PublicImage(pub.get());
  uint8_t small[64];
  Buffer fixed{};
  // A borrowed buffer of 64 bytes with 3 in use leaves 61, far less than the image of 5 + 31 + 140
  // = 176, and it cannot grow. The refusal must leave the 3 bytes as the size, with no
  // half-written image behind them.
  Buffer_SetBorrowed(&fixed, small, sizeof small, 3);
  // 99 is a marker: it has to become 0 on failure, which an initial 0 could not show.
  size_t n = 99;
  EXPECT_EQ(ComPublicKey_ToBuffer(pub.get(), &fixed, &n), ComPublicKey_Buffer_NoRoom);
  EXPECT_EQ(fixed.m_DataSize, 3u);
  EXPECT_EQ(n, 0u);
  ScopedBuffer grows(16);
  // One byte in front shows that the image is appended and not written from the start; it must
  // then be found at offset 1. The initial capacity of 16 forces the buffer to grow.
  ASSERT_EQ(Buffer_AddUInt8(grows.get(), 1), 0);
  ASSERT_EQ(ComPublicKey_ToBuffer(pub.get(), grows.get(), &n), ComPublicKey_Buffer_OK);
  EXPECT_EQ(n, image.size());
  ASSERT_EQ(grows->m_DataSize, 1 + image.size());
  EXPECT_EQ(Bytes(grows->m_Buffer + 1, grows->m_Buffer + grows->m_DataSize), image);
  PublicPtr empty;
  {
    ComPublicKey* e = nullptr;
    ASSERT_EQ(ComPublicKey_InitializePtr(nullptr, &e), ComKey_Record_NotLoaded);
    empty.reset(e);
  }
  EXPECT_EQ(ComPublicKey_ToBuffer(empty.get(), grows.get(), &n), ComPublicKey_Buffer_NoKey);
  uint8_t hash[16];
  ComPublicKey_GetHash(empty.get(), hash);
  // A record without a key has no image to hash and gets 16 zero bytes. With a key the hash is the
  // MD5 of the whole image, version and check value included, as the comparison with openssl
  // shows.
  EXPECT_EQ(ToHex(hash, 16), std::string(32, '0'));
  ComPublicKey_GetHash(pub.get(), hash);
  EXPECT_EQ(ToHex(hash, 16), Shell("openssl md5 -r " + Put("image.bin", image)).substr(0, 32));
}

// --- key files -----------------------------------------------------------------------------

TEST_F(ComKeyTest, FilesAreWrittenWhole0600AndReadBack) {
  // The expected 0644 of the public file depends on the umask, so it is set here and not inherited
  // from whoever starts the tests.
  umask(022);
  ASSERT_EQ(Folder_Create("certs"), 0);
  PrivatePtr priv = PrivateOf(k1024_);
  ASSERT_EQ(ComPrivateKey_Lock(priv.get(), "pw", 2), ComPrivateKey_Lock_OK);
  // Exported from a second record, because locking has dropped the clear key object of priv.
  PublicPtr pub = PublicOf(PrivateOf(k1024_).get());
  // An old public file of the wrong mode is replaced by a new file.
  ASSERT_TRUE(WriteFileText(ComKey_PublicPath(k_Id).c_str(), "old"));
  // Writing into the existing file would keep its mode 0666. Finding 0644 afterwards therefore
  // shows that a new file took its place.
  chmod(ComKey_PublicPath(k_Id).c_str(), 0666);
  ASSERT_EQ(ComPrivateKey_SaveToFile(priv.get(), nullptr), ComKey_Save_OK);
  ASSERT_EQ(ComPublicKey_SaveToFile(pub.get(), nullptr), ComKey_Save_OK);
  struct stat st {};
  ASSERT_EQ(stat(ComKey_PrivatePath(k_Id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ComKey_PublicPath(k_Id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Shell("ls certs"), std::string(k_Id) + ".private\n" + k_Id + ".public") << "no temporary file stays";
  EXPECT_EQ(ReadBytes(ComKey_PrivatePath(k_Id).c_str()), PrivateImage(priv.get()));

  ComPrivateKey* loadedPriv = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(k_Id, &loadedPriv), ComKey_Record_Loaded);
  PrivatePtr p(loadedPriv);
  // The loaded record writes the same image again, so loading keeps the key locked and loses no
  // field.
  EXPECT_EQ(PrivateImage(p.get()), PrivateImage(priv.get()));
  ComPublicKey* loadedPub = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(k_Id, &loadedPub), ComKey_Record_Loaded);
  PublicPtr q(loadedPub);
  EXPECT_EQ(PublicImage(q.get()), PublicImage(pub.get()));
  // Without files: records, not loaded; a bad id text is refused.
  ComPrivateKey* none = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(k_OtherId, &none), ComKey_Record_NotLoaded);
  PrivatePtr n1(none);
  ComPublicKey* bad = nullptr;
  EXPECT_EQ(ComPublicKey_InitializePtr("not-a-uuid", &bad), ComKey_Record_Failed);
  // The record exists although the call failed, so it has to be owned and released like any other.
  PublicPtr n2(bad);
  EXPECT_NE(bad, nullptr) << "the record is returned in any case";
}

TEST_F(ComKeyTest, SavingReplacesALinkInsteadOfWritingThroughIt) {
  ASSERT_EQ(Folder_Create("certs"), 0);
  const std::string victim = dir_ / "victim";
  ASSERT_TRUE(WriteFileText(victim, "keep me"));
  // Puts a link where the key file belongs. Opening that path for writing would follow it and
  // overwrite the victim; moving a finished file onto the name replaces the link itself.
  ASSERT_EQ(symlink(victim.c_str(), ComKey_PrivatePath(k_Id).c_str()), 0);
  PrivatePtr priv = PrivateOf(k1024_);
  ASSERT_EQ(ComPrivateKey_SaveToFile(priv.get(), nullptr), ComKey_Save_OK);
  EXPECT_EQ(ReadFileText(victim), "keep me");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link that was still there and report the
  // victim as a regular file.
  ASSERT_EQ(lstat(ComKey_PrivatePath(k_Id).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that cannot take the file: refused, nothing left behind.
  EXPECT_EQ(ComPrivateKey_SaveToFile(priv.get(), "missing/folder/x.private"), ComKey_Save_CannotCreate);
}

TEST_F(ComKeyTest, BadKeyFilesAreRefusedAndTheOldKeyKept) {
  ASSERT_EQ(Folder_Create("certs"), 0);
  PrivatePtr priv = PrivateOf(k1024_);
  ASSERT_EQ(ComPrivateKey_Lock(priv.get(), "pw", 2), ComPrivateKey_Lock_OK);
  PublicPtr pub = PublicOf(PrivateOf(k1024_).get());
  const Bytes privImage = PrivateImage(priv.get()), pubImage = PublicImage(pub.get());
  Bytes oversized = privImage;
  // The image itself stays valid and only zeros follow it, so the refusal comes from the size of
  // the file and not from damaged content.
  oversized.resize(5000, 0);
  Bytes oversizedPub = pubImage;
  oversizedPub.resize(5000, 0);
  Bytes garbage(300);
  // A fixed pattern keeps the result the same on every run. Its first byte is 11, which is no
  // version the reader accepts.
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  struct Case {
    const char* name;
    Bytes privateFile, publicFile;
    int privateRc, publicRc;
  };
  const Case cases[] = {
      {"Truncated", Bytes(privImage.begin(), privImage.begin() + 200), Bytes(pubImage.begin(), pubImage.begin() + 90),
       ComKey_Load_BadImage, ComKey_Load_BadImage},
      {"Garbage", garbage, garbage, ComKey_Load_BadImage, ComKey_Load_BadImage},
      {"Oversized", oversized, oversizedPub, ComKey_Load_TooLarge, ComKey_Load_BadImage},
      {"Empty", {}, {}, ComKey_Load_Empty, ComKey_Load_Empty},
  };
  const std::string privPath = ComKey_PrivatePath(k_Id).c_str(), pubPath = ComKey_PublicPath(k_Id).c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both good files are written anew in each round, because the round before left a bad private
    // file and removed the public one.
    ASSERT_TRUE(WriteBytes(privPath, privImage));
    ASSERT_TRUE(WriteBytes(pubPath, pubImage));
    ComPrivateKey* p = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(k_Id, &p), ComKey_Record_Loaded);
    PrivatePtr loadedPriv(p);
    ComPublicKey* q = nullptr;
    ASSERT_EQ(ComPublicKey_InitializePtr(k_Id, &q), ComKey_Record_Loaded);
    PublicPtr loadedPub(q);

    // The files are swapped only after both records are loaded. The reload then meets records with
    // a key to lose, which the comparison of the images below needs.
    ASSERT_TRUE(WriteBytes(privPath, c.privateFile));
    ASSERT_TRUE(WriteBytes(pubPath, c.publicFile));
    EXPECT_EQ(ComPrivateKey_LoadFromFile(loadedPriv.get()), c.privateRc);
    EXPECT_EQ(ComPublicKey_LoadFromFile(loadedPub.get()), c.publicRc);
    EXPECT_EQ(PrivateImage(loadedPriv.get()), privImage) << "the old private key stays";
    EXPECT_EQ(PublicImage(loadedPub.get()), pubImage) << "the old public key stays";
    EXPECT_EQ(ReadBytes(privPath), c.privateFile) << "a bad private key file stays";
    EXPECT_FALSE(File_Exist(pubPath.c_str())) << "a bad public key file goes";
  }
  // A file that holds another id's image.
  PrivatePtr other = PrivateOf(other_, k_OtherId);
  // The image is intact, but its id is not the one the file name and the request state. It has to
  // be refused, and the zero key length shows that nothing of it reached the record.
  ASSERT_TRUE(WriteBytes(privPath, PrivateImage(other.get())));
  ComPrivateKey* p = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(k_Id, &p), ComKey_Record_NotLoaded);
  PrivatePtr refused(p);
  EXPECT_EQ(refused->keyLength, 0);
}

TEST_F(ComKeyTest, PythonReadsTheFilesOfTheDeviceKeyStep) {
  ASSERT_EQ(Folder_Create("certs"), 0);
  // The first run finds no key files and answers NotLoaded, but it creates the private file, the
  // passphrase file and the public file that Python reads below.
  ASSERT_EQ(ComKey_DeviceKeyStep(k_Id), ComKey_Record_NotLoaded);
  int rc = -1;
  // Python unlocks the key with the passphrase file as it was written and stores the clear DER, so
  // the lock, the image layout and that file are checked together by separate code.
  const std::string fields = Python(std::string("read-private ") + ComKey_PrivatePath(k_Id).c_str() + " " +
                                        ComKey_PassphrasePath(k_Id).c_str() + " " + (dir_ / "clear.der"),
                                    &rc);
  ASSERT_EQ(rc, 0) << fields;
  wUUID id{};
  ASSERT_EQ(uuid_Parse(&id, k_Id), 0);
  EXPECT_NE(fields.find("\"version\": 2"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\"id\": \"" + ToHex(id.bytes, 16) + "\""), std::string::npos) << fields;
  EXPECT_NE(fields.find("\"mail\": \"\""), std::string::npos) << fields;
  EXPECT_NE(fields.find("\"lock_type\": 1"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\"bits\": 1024"), std::string::npos) << fields;
  const std::string check = Shell("openssl rsa -inform DER -in " + (dir_ / "clear.der") + " -check -noout", &rc);
  EXPECT_EQ(rc, 0) << check;
  EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;

  const std::string pubFields =
      Python(std::string("read-public ") + ComKey_PublicPath(k_Id).c_str() + " " + (dir_ / "pub.der"), &rc);
  ASSERT_EQ(rc, 0) << pubFields;
  EXPECT_NE(pubFields.find("\"signature_bits\": 0"), std::string::npos) << pubFields;
  EXPECT_NE(pubFields.find("\"expiry\": 0"), std::string::npos) << pubFields;
  const std::string modulus = Shell("openssl rsa -inform DER -in " + (dir_ / "clear.der") + " -noout -modulus");
  // The public file holds the bare RSAPublicKey form, which openssl reads only with
  // -RSAPublicKey_in; plain -pubin expects a SubjectPublicKeyInfo.
  const std::string pubModulus =
      Shell("openssl rsa -RSAPublicKey_in -inform DER -in " + (dir_ / "pub.der") + " -noout -modulus");
  // Guards the comparison that follows: if both commands failed with the same text or none, the
  // two results would be equal without any modulus.
  EXPECT_EQ(modulus.substr(0, 8), "Modulus=");
  EXPECT_EQ(modulus, pubModulus);
}
