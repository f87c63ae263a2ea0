/*
 * Makes, stores, loads and uses RSA keys. A ComKey wraps one libtomcrypt key; a private record
 * holds its DER, locked or plain, and a public record holds a public key with an optional
 * signature. Both records share one image frame with a check value and one way of writing files,
 * and a parsed image goes through a scratch record that replaces the target once it is accepted.
 * Private operations need the record unlocked first, which caches the opened key inside it. The
 * device key step at the end ties this together: probe the stored key, then make the passphrase,
 * the key pair and both files.
 */
#include "messaging/ComKey.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/foundation/Buffer.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "core/foundation/MD5.h"
#include "messaging/Auth_Client.h"
#include "messaging/crc16.h"

namespace {

// --- RSA helpers ---------------------------------------------------------------------

rsa_key* Rsa(const ComKey* key) { return const_cast<rsa_key*>(&key->key); }

// rsa_free runs only when N is set, so an empty struct is accepted. The memset puts N back to
// null, which is what ComKey_HasKey tests, and makes a second call harmless.
void ClearRsa(rsa_key* rsa) {
  if (rsa->N != nullptr) rsa_free(rsa);
  memset(rsa, 0, sizeof *rsa);
}

// An empty key counts as 0 bits, a length SizeIndexOfBits does not accept, so Plausible refuses it
// before touching its numbers.
int KeyBits(const rsa_key* rsa) { return rsa->N == nullptr ? 0 : ltc_mp.count_bits(rsa->N); }

// The ComKey_Size index of a modulus length in bits, or 0.
uint32_t SizeIndexOfBits(uint32_t bits) {
  // The scan starts at 1 because index 0 is the entry for no size. Lengths must match exactly: a
  // modulus of 1023 bits gets no index.
  for (uint32_t i = 1; i < 3; i++) {
    if (ComKey_Size_Value[i] == bits) return i;
  }
  return ComKey_Size_None;
}

// A key we are willing to use: 1024 or 2048 bits, an odd public exponent
// above 1, and for a private key p * q = N (so that a tampered key cannot
// make the private operation compute garbage).
bool Plausible(rsa_key* rsa) {
  // The size check comes first because it also turns away a key without a modulus; the checks
  // below can then rely on an imported key.
  if (SizeIndexOfBits(static_cast<uint32_t>(KeyBits(rsa))) == ComKey_Size_None) return false;
  // Oddness is read from the lowest bit of the lowest digit. An exponent of 1 would leave every
  // message unchanged, and an even one has no private counterpart.
  if (rsa->e == nullptr || ltc_mp.compare_d(rsa->e, 1) != LTC_MP_GT || (ltc_mp.get_digit(rsa->e, 0) & 1) == 0) {
    return false;
  }
  // A public key carries no primes, so the p * q test below applies to private keys only.
  if (rsa->type != PK_PRIVATE) return true;
  void* product = nullptr;
  if (ltc_mp.init(&product) != CRYPT_OK) return false;
  // Either a failed multiplication or a different product gives false; the temporary number is
  // released in both cases, before the return.
  const bool good = ltc_mp.mul(rsa->p, rsa->q, product) == CRYPT_OK && ltc_mp.compare(product, rsa->N) == LTC_MP_EQ;
  ltc_mp.deinit(product);
  return good;
}

// Keeps only the public half of a key: N and e.
int MakePublic(rsa_key* rsa) {
  // Works by exporting N and e and importing them into a new struct, so the result never held the
  // private numbers. The caller's key is replaced only after both steps worked; on an error it
  // stays as it was. ComKey_VerifySignature depends on this, as it accepts only keys of type
  // PK_PUBLIC.
  if (rsa->type == PK_PUBLIC) return CRYPT_OK;
  // Room for two numbers of at most a modulus length each, N and e, plus 32 bytes for the DER
  // tags, lengths and sign bytes.
  uint8_t der[ComKey_MaxModulus * 2 + 32];
  unsigned long length = sizeof der;
  int rc = rsa_export(der, &length, PK_PUBLIC, rsa);
  if (rc != CRYPT_OK) return rc;
  rsa_key pub{};
  rc = rsa_import(der, length, &pub);
  if (rc != CRYPT_OK) return rc;
  ClearRsa(rsa);
  *rsa = pub;
  return CRYPT_OK;
}

// SHA-256 of the data: 0, -3 or -4 (logged).
int Digest(const uint8_t* data, size_t length, uint8_t out[ComKey_DigestSize]) {
  // A null pointer is accepted only together with length 0; with a length it would be read, so it
  // is refused as a processing error.
  if (data == nullptr && length > 0) {
    wrintf("sha256_process: %i\r\n", CRYPT_INVALID_ARG);
    return ComKey_Sign_HashProcess;
  }
  // libtomcrypt checks its pointer arguments with an abort: no data is fed as "".
  static const uint8_t k_Nothing = 0;
  hash_state md;
  sha256_init(&md);
  int rc = sha256_process(&md, data != nullptr ? data : &k_Nothing, static_cast<unsigned long>(length));
  if (rc != CRYPT_OK) {
    wrintf("sha256_process: %i\r\n", rc);
    return ComKey_Sign_HashProcess;
  }
  rc = sha256_done(&md, out);
  if (rc != CRYPT_OK) {
    wrintf("sha256_done: %i\r\n", rc);
    return ComKey_Sign_HashDone;
  }
  return ComKey_Sign_OK;
}

// All-ones when a == b, else 0, without a branch on either.
inline uint8_t EqualMask(uint8_t a, uint8_t b) { return static_cast<uint8_t>((static_cast<uint32_t>(a ^ b) - 1) >> 8); }

// The secret behind the bytes that replace a rejected RSA block: drawn once
// per process, never leaves this file.
const uint8_t* RejectionSecret() {
  static uint8_t secret[32];
  static bool drawn = false;
  // The secret must stay the same while the process runs: the same rejected block then gives the
  // same bytes each time, as a good block would. A new draw per call would let a repeated block
  // show that it had been rejected.
  if (!drawn) {
    arc4random_buf(secret, sizeof secret);
    drawn = true;
  }
  return secret;
}

// n bytes (at most 255 * 32) of HMAC-SHA256(secret, [counter][ciphertext])
// blocks: what a rejected block decrypts to. Always the same work for a
// given length.
bool RejectionBytes(const uint8_t* ciphertext, size_t length, uint8_t* out, size_t n) {
  const int sha256 = find_hash("sha256");
  if (sha256 < 0) return false;
  // Each round yields 32 bytes: for n = 48, counter 0 fills bytes 0 to 31 and counter 1 the last
  // 16. Above 255 * 32 = 8160 the 8-bit counter would wrap to 0 and the loop would not end.
  for (uint8_t counter = 0; static_cast<size_t>(counter) * 32 < n; counter++) {
    hmac_state hmac;
    uint8_t block[32];
    unsigned long blockLength = sizeof block;
    // The counter is hashed ahead of the ciphertext, so each 32-byte block differs although secret
    // and ciphertext are the same.
    if (hmac_init(&hmac, sha256, RejectionSecret(), 32) != CRYPT_OK || hmac_process(&hmac, &counter, 1) != CRYPT_OK ||
        hmac_process(&hmac, ciphertext, static_cast<unsigned long>(length)) != CRYPT_OK ||
        hmac_done(&hmac, block, &blockLength) != CRYPT_OK) {
      return false;
    }
    const size_t at = static_cast<size_t>(counter) * 32;
    memcpy(out + at, block, n - at < 32 ? n - at : 32);
    zeromem(block, sizeof block);
  }
  return true;
}

// Decryption with implicit rejection of a plaintext of exactly want bytes
// whose first header bytes are fixed. The good block is 00 02 PS 00 M with
// |M| = want, so every check is at a fixed position: none depends on the
// secret content, and the result is chosen byte by byte through a mask.
int DecryptImplicit(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t want,
                    const uint8_t* header, size_t headerLength) {
  // A missing or public key is reported by its own code. This depends only on the key, not on the
  // received block.
  if (key == nullptr || !ComKey_HasKey(key) || key->key.type != PK_PRIVATE) return ComKey_NoKey;
  const size_t k = ComKey_ModulusBytes(key);
  // The 11 bytes are 00 02, at least eight padding bytes and the 00 separator. With a 128-byte
  // modulus want may be at most 117. This bound also keeps the index arithmetic below from going
  // negative.
  if (data == nullptr || out == nullptr || length != k || want == 0 || want + 11 > k || headerLength > want) {
    wrintf("rsa_decrypt_key_ex: %i\r\n", CRYPT_INVALID_PACKET);
    return ComKey_Failed;
  }
  uint8_t em[ComKey_MaxModulus];
  uint8_t substitute[ComKey_MaxModulus];
  unsigned long emLength = k;
  // The raw private operation is used instead of the library's padded decryption, because the
  // padding has to be checked here without an early exit.
  const int rc = rsa_exptmod(data, static_cast<unsigned long>(length), em, &emLength, PK_PRIVATE, Rsa(key));
  // The substitute is made for every block, good or bad, before the padding is looked at. Making
  // it only for a bad one would show in the running time.
  if (rc != CRYPT_OK || emLength != k || !RejectionBytes(data, length, substitute, want)) {
    wrintf("rsa_decrypt_key_ex: %i\r\n", rc != CRYPT_OK ? rc : CRYPT_ERROR);
    zeromem(em, sizeof em);
    return ComKey_Failed;
  }
  // With k = 128 and want = 48, M starts at 80, the separator is at 79 and the padding runs from 2
  // to 78.
  const size_t message = k - want;  // where M starts; em[message - 1] is the separator
  // EqualMask gives FF for equal bytes: 0 - 1 wraps to FFFFFFFF, shifted right by 8 its low byte
  // is FF. For bytes that differ, the XOR is 1 to 255, minus 1 is at most 254, and the shift
  // leaves 0. Any 0 here turns good into 0 for the rest of the function.
  uint8_t good = static_cast<uint8_t>(EqualMask(em[0], 0) & EqualMask(em[1], 2) & EqualMask(em[message - 1], 0));
  // A zero inside the padding would end it early and mean a message longer than want, so it
  // rejects the block. The loop runs to its end whatever it finds.
  for (size_t i = 2; i < message - 1; i++) good &= static_cast<uint8_t>(~EqualMask(em[i], 0));
  for (size_t i = 0; i < headerLength; i++) good &= EqualMask(em[message + i], header[i]);
  // With good = FF the message byte passes and the substitute is masked out; with good = 0 it is
  // the other way round. Both sources are read for every byte.
  for (size_t i = 0; i < want; i++) {
    out[i] = static_cast<uint8_t>((em[message + i] & good) | (substitute[i] & static_cast<uint8_t>(~good)));
  }
  // For a good block this changes nothing, as the header was compared above. For a rejected one it
  // puts the fixed header over the substitute, so the caller sees a well-formed block. ComKey_OK
  // is returned in both cases; a rejection shows only when the bytes turn out not to fit later.
  for (size_t i = 0; i < headerLength; i++) out[i] = header[i];
  zeromem(em, sizeof em);
  zeromem(substitute, sizeof substitute);
  return ComKey_OK;
}

// --- files ---------------------------------------------------------------------------

// Writes data to a new file beside path (created with mode and O_EXCL, so no
// other file is ever reused), flushes it to disk and puts it in place: renamed
// over path when replace is set, else linked to path only when path does not
// exist. 0; -1 cannot create; -3 write error; -4 flush, rename or link failed
// (-5 with errno EEXIST when path exists and replace is not set). The
// temporary file never remains.
int WriteFileInPlace(const char* path, const uint8_t* data, size_t n, mode_t mode, bool replace) {
  std::string temporary;
  int fd = -1;
  // Only a name that is already taken is tried again, with a new random suffix, up to eight times.
  // Another error, such as a missing folder, would not go away and ends the loop.
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".tmp-%08x", arc4random());
    temporary = std::string(path) + suffix;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return -1;
  int result = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
  // repeated; any other failure, and a write of 0 bytes, gives -3, which also ends the loop.
  for (size_t done = 0; done < n && result == 0;) {
    const ssize_t wrote = write(fd, data + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) result = -3;
    if (wrote > 0) done += static_cast<size_t>(wrote);
  }
  // The contents must be on disk before the name points at them; renaming first could leave an
  // empty or partial file under the final name after a power loss.
  if (result == 0 && fsync(fd) != 0) result = -4;
  // close runs after a failure too, so the descriptor is not leaked, but its own error counts only
  // when nothing failed before and so does not hide an earlier code.
  if (close(fd) != 0 && result == 0) result = -4;
  // rename swaps the name in one step: a reader finds either the old file or the complete new one.
  if (result == 0 && replace && rename(temporary.c_str(), path) != 0) result = -4;
  if (result == 0 && !replace && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
    // Without the no-replace rename (some file systems), a hard link also
    // refuses an existing name.
    if (errno == EEXIST) result = -5;
    // EINVAL and ENOSYS mean that the no-replace rename is not available here; only these two go
    // on to the hard link. Other errors end as -4.
    if (result == 0 && (errno != EINVAL && errno != ENOSYS)) result = -4;
    // After a successful link the file has two names, so the temporary one is removed next. link
    // fails with EEXIST instead of replacing, which keeps the promise made to callers with replace
    // not set.
    if (result == 0 && link(temporary.c_str(), path) != 0) result = errno == EEXIST ? -5 : -4;
    if (result == 0) unlink(temporary.c_str());
  }
  if (result != 0) unlink(temporary.c_str());
  if (result == 0) {
    // The new name must reach the disk too.
    std::string folder(path);
    // The folder is the part before the last slash: "keys/a" gives "keys", "/a" gives "/", and a
    // bare "a" gives ".". Cutting "/a" at position 0 would leave an empty name, hence the length
    // of 1.
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash);
    // Syncing the folder is an extra effort: when it cannot be opened or flushed the result stays
    // 0, because the file is already in place.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return result;
}

// Reads a whole regular file of at most max bytes. The length; -1 cannot
// open; -2 empty; -3 larger than max; -4 read error.
int ReadSmallFile(const char* path, uint8_t* out, size_t max) {
  FILE* stream = nullptr;
  if (File_Open(&stream, path, "rb") != 0) return ComKey_Load_CannotOpen;
  // From here the owner closes the stream on each return path.
  FilePtr owner(stream);
  const long size = File_Length(stream);
  if (size < 0) return ComKey_Load_ReadFailed;
  if (size == 0) return ComKey_Load_Empty;
  // The size is compared with the room before anything is read, so a larger file never reaches the
  // buffer. max bytes exactly are still accepted.
  if (static_cast<unsigned long>(size) > max) return ComKey_Load_TooLarge;
  const size_t got = fread(out, 1, static_cast<size_t>(size), stream);
  return got == static_cast<size_t>(size) ? static_cast<int>(got) : ComKey_Load_ReadFailed;
}

// The passphrase of a key id: at most 64 characters of "<id>.pwd". The
// length, or -1 when the file cannot be read or is empty.
int ReadPassphrase(const char* idText, char out[ComKey_PassphraseLength + 1]) {
  const ComKey_Path path = ComKey_PassphrasePath(idText);
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  size_t got = 0;
  // Bytes are taken as they stand: a line break at the end of a short file becomes part of the
  // passphrase. Anything after the first 64 bytes is ignored. The loop is needed because read may
  // return less than asked.
  while (got < ComKey_PassphraseLength) {
    const ssize_t n = read(fd, out + got, ComKey_PassphraseLength - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out[got] = '\0';
  return got == 0 ? -1 : static_cast<int>(got);
}

// --- images --------------------------------------------------------------------------

constexpr size_t k_ImageHead = 3;      // version and data size
constexpr size_t k_ImageCheck = 2;     // the closing check value
// 16 key id + 1 mail length + 1 lock type + 2 key bits + 2 key length = 22. A field added to the
// private image must be added here too, or Finish reports a length mismatch.
constexpr size_t k_PrivateFixed = 22;  // D without mail, key bytes and lock block
// 16 key id + 1 mail length + 8 expiry + 2 key bits + 2 DER length + 2 signature bits = 31. The
// signer id and the signature follow only in a signed image.
constexpr size_t k_PublicFixed = 31;   // D without mail, DER and signature block
constexpr size_t k_LockBlock = ComKey_IVSize + ComKey_SaltSize;

// The common frame of both images: version, data size and check value.
// Returns 0 with the version and data size, or the FromBytes code.
int ReadFrame(const uint8_t* bytes, size_t size, uint16_t start, uint8_t* version, size_t* dataSize, const char* name) {
  // Five bytes, the head and the check value, are the least a frame can have; this also covers the
  // reads of the version and the data size below.
  if (bytes == nullptr || size < k_ImageHead + k_ImageCheck) return ComKey_Read_Short;
  *version = bytes[0];
  if (*version != 1 && *version != ComKey_ImageVersion) {
    wrintf("%s_FromBytes: version read = %u current = %u\r\n", name, *version, ComKey_ImageVersion);
    return ComKey_Read_Version;
  }
  *dataSize = Memory_Load<uint16_t>(bytes + 1, std::endian::big);
  // The data size comes from the image, so it is held against the real size before anything behind
  // it is read. Extra bytes after the frame are allowed; callers learn the frame's own length from
  // OpenImage.
  if (k_ImageHead + *dataSize + k_ImageCheck > size) return ComKey_Read_Overrun;
  const uint16_t stored = Memory_Load<uint16_t>(bytes + k_ImageHead + *dataSize, std::endian::big);
  // The check runs over the data alone, not over version and size, exactly as FieldWriter::Finish
  // writes it. start has to be the value the writer used for the same kind of image.
  if (crc16_Masked(start, bytes + k_ImageHead, *dataSize) != stored) return ComKey_Read_CheckValue;
  return 0;
}

// The fields inside the data size, read through a borrowed buffer: every read
// is checked against what is left.
struct FieldReader {
  Buffer buffer{};
  // Once false it stays false: every later read then does nothing and gives 0 or null. A caller
  // can therefore read several fields in a row and test ok once, but must do so before using the
  // values or pointers.
  bool ok = true;
  void Start(const uint8_t* data, size_t n) {
    // The const is cast away only because a Buffer holds a writable pointer; the reader never
    // writes through it. The bytes are borrowed and must outlive the reader.
    Buffer_SetBorrowed(&buffer, const_cast<uint8_t*>(data), static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  }
  uint8_t U8() {
    uint8_t v = 0;
    ok = ok && Buffer_ReadUInt8(&buffer, &v) == 0;
    return v;
  }
  uint16_t U16() {
    uint16_t v = 0;
    ok = ok && Buffer_ReadUInt16(&buffer, &v) == 0;
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    ok = ok && Buffer_ReadUInt64(&buffer, &v) == 0;
    return v;
  }
  // The next n bytes in place, or none when fewer are left.
  const uint8_t* Take(size_t n) {
    // The position is taken before Buffer_Skip moves past it. The result points into the image
    // itself, so it is valid only as long as the caller's bytes are.
    const uint8_t* at = buffer.m_ReadPtr;
    ok = ok && n <= buffer.m_BytesLeft && Buffer_Skip(&buffer, static_cast<uint32_t>(n)) == 0;
    return ok ? at : nullptr;
  }
  // The mail of a version-2 image; a mail over 64 characters is skipped.
  void Mail(char out[ComKey_MaxMail + 1]) {
    const uint8_t length = U8();
    const uint8_t* mail = Take(length);
    out[0] = '\0';
    // The bytes of an oversized mail have been consumed by now, so the next fields still line up
    // and ok stays true; the mail is simply left empty.
    if (mail == nullptr || length > ComKey_MaxMail) return;
    memcpy(out, mail, length);
    out[length] = '\0';
  }
};

// Writes an image through a borrowed buffer over out: every add is checked
// against the room.
struct FieldWriter {
  Buffer buffer;
  bool ok = true;
  FieldWriter(uint8_t* out, size_t room) : buffer{} {
    // The buffer gets room as its capacity and starts with no data, so adding more than the
    // caller's array holds fails and clears ok.
    Buffer_SetBorrowed(&buffer, out, static_cast<uint32_t>(room), 0);
  }
  void U8(uint8_t v) { ok = ok && Buffer_AddUInt8(&buffer, v) == 0; }
  void U16(uint16_t v) { ok = ok && Buffer_AddUInt16(&buffer, v) == 0; }
  void U64(uint64_t v) { ok = ok && Buffer_AddUInt64(&buffer, v) == 0; }
  void Bytes(const void* p, size_t n) { ok = ok && Buffer_AddBuffer(&buffer, p, static_cast<uint32_t>(n)) == 0; }
  void Mail(const char* mail) {
    // The same limit as in MailLength, which the callers use to compute the data size. Both must
    // cut at the same place, or the head would announce a wrong size.
    const size_t length = strnlen(mail, ComKey_MaxMail);
    U8(static_cast<uint8_t>(length));
    Bytes(mail, length);
  }
  // Version, data size, key id and mail: the start of both images.
  void Head(size_t dataSize, const wUUID& id, const char* mail) {
    U8(ComKey_ImageVersion);
    // The narrowing loses nothing because both ToBytes functions refuse a data size above
    // UINT16_MAX first.
    U16(static_cast<uint16_t>(dataSize));
    Bytes(id.bytes, UUID_Size);
    Mail(mail);
  }
  // The check value over everything after the head; true when the image
  // came out total bytes long (else logged as "resultSize: %i, <label>: %i").
  bool Finish(uint16_t start, size_t total, const char* label) {
    // The head was written with a size computed beforehand, so comparing the real length with
    // total catches any field that was counted but not written, or written but not counted. The
    // check value must be the last field added.
    if (ok && buffer.m_DataSize >= k_ImageHead) {
      U16(crc16_Masked(start, buffer.m_Buffer + k_ImageHead, buffer.m_DataSize - k_ImageHead));
    }
    if (ok && buffer.m_DataSize == total) return true;
    wrintf("resultSize: %i, %s: %i\r\n", static_cast<int>(buffer.m_DataSize), label, static_cast<int>(total));
    return false;
  }
};

// An image opened: the reader over its data after the key id and mail (the
// mail is version 2 only), the key id, and the whole image's length; or the
// FromBytes code of a bad frame.
struct OpenedImage {
  int code = 0;
  FieldReader r;
  // Points into the caller's bytes and is null when the data is shorter than a key id. It may be
  // used only after r.ok was tested.
  const uint8_t* id = nullptr;
  size_t length = 0;
};

// Does the part common to both kinds and leaves the reader at the first field of its own kind. In
// a version 1 image no mail is read and the mail argument stays untouched, so callers pass one
// that is already empty.
OpenedImage OpenImage(const uint8_t* bytes, size_t size, uint16_t start, const char* name,
                      char mail[ComKey_MaxMail + 1]) {
  OpenedImage image;
  uint8_t version = 0;
  size_t dataSize = 0;
  image.code = ReadFrame(bytes, size, start, &version, &dataSize, name);
  if (image.code != 0) return image;
  image.r.Start(bytes + k_ImageHead, dataSize);
  image.id = image.r.Take(UUID_Size);
  if (version >= 2) image.r.Mail(mail);
  // The length of this frame, not of the input: with a data size of 171 it is 3 + 171 + 2 = 176,
  // even when 200 bytes were passed. The FromBytes functions return it, so a caller can go on
  // behind the image.
  image.length = k_ImageHead + dataSize + k_ImageCheck;
  return image;
}

size_t MailLength(const char* mail) { return strnlen(mail, ComKey_MaxMail); }

// The first lines of both records' print-outs.
void PrintHead(const char* title, const wUUID& id, const char* mail) {
  printf("%s\r\n", title);
  printf("id: %s\r\n", id.text);
  printf("mail: %s\r\n", mail);
}

// A null mail becomes the empty text and a longer one is cut at 64 characters. The memcpy is
// skipped for length 0, so a null pointer never reaches it.
void CopyMail(char out[ComKey_MaxMail + 1], const char* mail) {
  const size_t length = mail == nullptr ? 0 : MailLength(mail);
  if (length > 0) memcpy(out, mail, length);
  out[length] = '\0';
}

// Compares the binary ids, so the spelling of their text forms plays no part.
bool SameId(const wUUID& a, const wUUID& b) { return memcmp(a.bytes, b.bytes, UUID_Size) == 0; }

// A record whose id is all zero has not been bound to a key yet; the two load functions then
// accept an image of any id.
bool IsZeroId(const wUUID& id) {
  uint8_t any = 0;
  for (uint8_t b : id.bytes) any |= b;
  return any == 0;
}

// The RSAPublicKey DER of a key: its length, or -1 (logged with the context).
int PublicDer(const ComKey* key, uint8_t* out, size_t room) {
  size_t length = room;
  const int rc = ComKey_ToBytes(key, PK_PUBLIC, out, &length);
  if (rc != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", PK_PUBLIC, rc);
    return -1;
  }
  return static_cast<int>(length);
}

// [key id 16][expiry 8][RSAPublicKey DER]: its length, or -1.
int SignedPart(const ComPublicKey* key, uint8_t* out, size_t room) {
  // Builds the exact bytes a public key's signature covers. Order, big-endian expiry and DER
  // encoding must stay as they are, or existing signatures no longer verify. The mail is not among
  // them, so setting it does not affect a signature.
  if (room < UUID_Size + 8) return -1;
  memcpy(out, key->id.bytes, UUID_Size);
  Memory_Store<uint64_t>(out + UUID_Size, key->expiry, std::endian::big);
  // The DER gets what is left of the room after the 24 bytes in front of it.
  const int der = PublicDer(key->key, out + UUID_Size + 8, room - UUID_Size - 8);
  return der < 0 ? -1 : der + static_cast<int>(UUID_Size + 8);
}

void Hex(const uint8_t* data, size_t n) {
  // Two digits for each byte; with n = 0 just an empty line is printed.
  std::string text(2 * n, '\0');
  hex_Write(data, n, text.data());
  printf("%s\r\n", text.c_str());
}

// Makes a heap record of type T for the id text and loads its file: the
// shared body of the two InitializePtr functions.
template <class T>
int InitializeRecord(const char* idText, T** out, const char* name, int (*load)(T*)) {
  if (out == nullptr) return ComKey_Record_NoMemory;
  *out = nullptr;
  auto* record = static_cast<T*>(calloc(1, sizeof(T)));
  if (record == nullptr) return ComKey_Record_NoMemory;
  // From here the record belongs to the caller whatever code is returned: it is handed out before
  // the library, the id and the file are tried, so the caller must dispose it after a failure as
  // well.
  record->allocated = 1;
  *out = record;
  const int lib = Vyx_RSA_InitializeLib();
  if (lib != 0) {
    wrintf("Vyx_RSA_InitializeLib: %i\r\n", lib);
    return ComKey_Record_Failed;
  }
  // Without an id the caller gets an empty record and no file is looked for. GenerateDeviceKey
  // uses this to obtain records it then fills itself.
  if (idText == nullptr) return ComKey_Record_NotLoaded;
  if (uuid_Parse(&record->id, idText) != 0) {
    wrintf("%s_Initialize: %i\r\n", name, -2);
    return ComKey_Record_Failed;
  }
  // A missing file and an unusable one give the same code; the record exists with its id set, but
  // holds no key.
  return load(record) == ComKey_Load_OK ? ComKey_Record_Loaded : ComKey_Record_NotLoaded;
}

// --- what the two records share ------------------------------------------------------

void ReleaseKey(ComPrivateKey* key) { ComPrivateKey_DropUnlocked(key); }
// A public record owns its RSA key directly, while a private one owns only the unlocked copy. The
// overloads hide this from Adopt, as the ImageOf pair hides the two image formats from HashOf and
// SaveImage.
void ReleaseKey(ComPublicKey* key) { ComKey_DisposePtr(&key->key); }
int ImageOf(const ComPrivateKey* key, uint8_t* out, size_t* size) { return ComPrivateKey_ToBytes(key, out, size); }
int ImageOf(const ComPublicKey* key, uint8_t* out, size_t* size) { return ComPublicKey_ToBytes(key, out, size); }

// Moves a parsed scratch record into key: key keeps its allocated flag and
// releases its old RSA key; the scratch is wiped.
template <class T>
void Adopt(T* key, T* scratch) {
  const uint8_t allocated = key->allocated;
  // The old key must be released before the record is overwritten, since the assignment replaces
  // the only pointer to it.
  ReleaseKey(key);
  *key = *scratch;
  // A scratch record lives on the stack and has the flag at 0; copying that over a heap record
  // would keep its dispose function from freeing it.
  key->allocated = allocated;
  // Besides removing the key bytes, this clears the scratch's pointer to the RSA key, which key
  // now owns. The scratch needs no disposal afterwards.
  zeromem(scratch, sizeof *scratch);
}

// MD5 of the record's image, or 16 zero bytes (logged as "<name>: %i").
template <class T>
void HashOf(const T* key, uint8_t out[16], const char* name) {
  uint8_t image[ComKey_MaxImage];
  size_t length = sizeof image;
  // The digest is taken over the stored form, so it changes with everything in the image. For a
  // private key, locking alone changes it, because the bytes, the IV and the salt differ.
  const int rc = ImageOf(key, image, &length);
  if (rc != 0) {
    wrintf("%s: %i\r\n", name, rc);
    memset(out, 0, 16);
    return;
  }
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, image, length);
  MD5_Final(out, &md5);
  zeromem(image, sizeof image);
}

// The image written to path through a new file of mode: 0; -1 cannot create;
// -2 image; -3 write error; -4 short write, flush or rename.
template <class T>
int SaveImage(const T* key, const char* path, const char* kind, mode_t mode) {
  wrintf("Writing %s key to: \"%s\"", kind, path);
  uint8_t image[ComKey_MaxImage];
  size_t length = sizeof image;
  if (ImageOf(key, image, &length) != 0) return ComKey_Save_NoImage;
  // replace is set, so an existing file is swapped for the new one only when that is complete; a
  // failed save leaves the old file as it was.
  const int rc = WriteFileInPlace(path, image, length, mode, true);
  zeromem(image, sizeof image);
  if (rc == -1) wrintf("File_Open(%s): %i\r\n", path, -1);
  if (rc == -3) wrintf("File_WriteAll: %i\r\n", -1);
  // With replace set, the remaining failures are those of flushing, closing or renaming, which all
  // become ComKey_Save_NotPlaced.
  return rc == 0    ? ComKey_Save_OK
         : rc == -1 ? ComKey_Save_CannotCreate
         : rc == -3 ? ComKey_Save_WriteFailed
                    : ComKey_Save_NotPlaced;
}

}  // namespace

// --- paths -----------------------------------------------------------------------------

ComKey_Path ComKey_PrivatePath(const char* idText) {
  ComKey_Path path{};
  // The precision of 36 is the length of a UUID's text, so longer input is cut there. A null id
  // gives a name without an id part.
  snprintf(path.text, sizeof path.text, "%s/%.36s.private", ComKey_Folder, idText ? idText : "");
  return path;
}

ComKey_Path ComKey_PublicPath(const char* idText) {
  ComKey_Path path{};
  snprintf(path.text, sizeof path.text, "%s/%.36s.public", ComKey_Folder, idText ? idText : "");
  return path;
}

// Unlike the key files, the passphrase file has no folder in front: it is looked up relative to
// the working directory of the process.
ComKey_Path ComKey_PassphrasePath(const char* idText) {
  ComKey_Path path{};
  snprintf(path.text, sizeof path.text, "%.36s.pwd", idText ? idText : "");
  return path;
}

// --- ComKey ------------------------------------------------------------------------------

int ComKey_InitializePtr(ComKey** out) {
  if (out == nullptr) return ComKey_Init_NoMemory;
  *out = nullptr;
  // The library is set up before a record exists, so whoever holds a ComKey from here can use the
  // random generator and the big-number functions.
  const int lib = Vyx_RSA_InitializeLib();
  if (lib != 0) {
    wrintf("Vyx_RSA_InitializeLib: %i\r\n", lib);
    wrintf("ComKey_Initialize: %i\r\n", -1);
    return ComKey_Init_LibraryFailed;
  }
  // The zeroed memory is a valid empty key: N is null, so ComKey_HasKey gives 0 until one is
  // imported or generated.
  auto* key = static_cast<ComKey*>(calloc(1, sizeof(ComKey)));
  if (key == nullptr) return ComKey_Init_NoMemory;
  key->allocated = 1;
  *out = key;
  return ComKey_Init_OK;
}

int ComKey_HasKey(const ComKey* key) { return key != nullptr && key->key.N != nullptr ? 1 : 0; }

// The length in bytes of a signature or an encrypted block, for example 128 for 1024 bits; 0
// without a key.
size_t ComKey_ModulusBytes(const ComKey* key) {
  return ComKey_HasKey(key) ? static_cast<size_t>(ltc_mp.unsigned_size(key->key.N)) : 0;
}

// Imports into a local key and swaps it in only after the checks, so a bad DER leaves the old key
// in place. Either half is accepted; callers that need a certain type test it themselves.
int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length) {
  if (key == nullptr || der == nullptr || length == 0) {
    wrintf("rsa_import: %i\r\n", CRYPT_INVALID_ARG);
    return -1;
  }
  rsa_key imported{};
  int rc = rsa_import(der, static_cast<unsigned long>(length), &imported);
  // A key that parses but is not acceptable must be freed here, because the import has already
  // allocated its numbers. It is then handled like a failed import.
  if (rc == CRYPT_OK && !Plausible(&imported)) {
    ClearRsa(&imported);
    rc = CRYPT_PK_INVALID_SIZE;
  }
  if (rc != CRYPT_OK) {
    wrintf("rsa_import: %i\r\n", rc);
    return -1;
  }
  ClearRsa(&key->key);
  key->key = imported;
  return 0;
}

int ComKey_Generate(ComKey* key, int bits) {
  if (key == nullptr || (bits != 1024 && bits != 2048) || Vyx_RSA_InitializeLib() != 0) return -1;
  rsa_key made{};
  // rsa_make_key takes the modulus size in bytes, so 1024 bits are passed as 128.
  const int rc = rsa_make_key(&g_Vyx_Internal.prng, g_Vyx_Internal.prngIndex, bits / 8, ComKey_PublicExponent, &made);
  if (rc != CRYPT_OK) {
    wrintf("rsa_make_key: %i\r\n", rc);
    return -1;
  }
  ClearRsa(&key->key);
  key->key = made;
  return 0;
}

// length carries the room in and the written size out, and is 0 after any failure. The public half
// can be exported from either type, the private half only from a private key.
int ComKey_ToBytes(const ComKey* key, int type, uint8_t* out, size_t* length) {
  if (length == nullptr) return ComKey_NoKey;
  const size_t room = *length;
  *length = 0;
  if (!ComKey_HasKey(key) || (type == PK_PRIVATE && key->key.type != PK_PRIVATE)) return ComKey_NoKey;
  if (out == nullptr) return ComKey_Failed;
  unsigned long written = room;
  const int rc = rsa_export(out, &written, type, Rsa(key));
  if (rc != CRYPT_OK) {
    wrintf("rsa_export: %i\r\n", rc);
    return ComKey_Failed;
  }
  *length = written;
  return ComKey_OK;
}

// Only a record marked as allocated is freed; for another one just the RSA numbers are released.
// The caller's pointer is cleared, so a second call does nothing.
void ComKey_DisposePtr(ComKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ClearRsa(&(*key)->key);
  if ((*key)->allocated) free(*key);
  *key = nullptr;
}

int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  if (outLength == nullptr) return ComKey_Sign_RSAFailed;
  const size_t room = *outLength;
  *outLength = 0;
  if (!ComKey_HasKey(key) || key->key.type != PK_PRIVATE) return ComKey_Sign_WrongKey;
  uint8_t digest[ComKey_DigestSize];
  const int hashed = Digest(data, length, digest);
  if (hashed != 0) return hashed;
  const size_t k = ComKey_ModulusBytes(key);
  // The whole modulus length is needed whatever the data is. This is checked before the private
  // operation, so a short buffer receives nothing.
  if (out == nullptr || room < k) {
    wrintf("CRYPT_BUFFER_OVERFLOW\r");
    wrintf("rsa_sign_hash_ex: %i\r\n", CRYPT_BUFFER_OVERFLOW);
    return ComKey_Sign_RSAFailed;
  }
  uint8_t block[ComKey_MaxModulus];
  unsigned long blockLength = sizeof block;
  // The block is 00 01, FF bytes, 00 and then the 32-byte digest with no algorithm identifier
  // around it. It therefore matches only verifiers that expect the bare digest, as
  // ComKey_VerifySignature does.
  int rc = pkcs_1_v1_5_encode(digest, sizeof digest, LTC_PKCS_1_EMSA, static_cast<unsigned long>(KeyBits(&key->key)),
                              nullptr, 0, block, &blockLength);
  if (rc != CRYPT_OK || blockLength != k || k < ComKey_MinSignModulus) {
    wrintf("pkcs_1_v1_5_encode: %i\r\n", rc);
    wrintf("rsa_sign_hash_ex: %i\r\n", rc);
    return ComKey_Sign_RSAFailed;
  }
  unsigned long signatureLength = room;
  rc = rsa_exptmod(block, blockLength, out, &signatureLength, PK_PRIVATE, Rsa(key));
  if (rc != CRYPT_OK) {
    wrintf("ltc_mp.rsa_me: %i\r\n", rc);
    wrintf("rsa_sign_hash_ex: %i\r\n", rc);
    return ComKey_Sign_RSAFailed;
  }
  *outLength = signatureLength;
  return ComKey_Sign_OK;
}

int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, size_t length, const uint8_t* signature,
                           size_t signatureLength) {
  // Only a key of type PK_PUBLIC is accepted, even though a private key holds the same public
  // numbers; a private key has to be exported as public first.
  if (!ComKey_HasKey(key) || key->key.type != PK_PUBLIC) return ComKey_Sign_WrongKey;
  uint8_t digest[ComKey_DigestSize];
  const int hashed = Digest(data, length, digest);
  if (hashed != 0) return hashed;
  const size_t k = ComKey_ModulusBytes(key);
  // The minimum modulus matters for the memset below: its length k - 32 - 3 must not become
  // negative.
  if (signature == nullptr || signatureLength != k || k < ComKey_MinSignModulus) {
    wrintf("rsa_verify_hash_ex: %i\r\n", CRYPT_INVALID_PACKET);
    return ComKey_Sign_RSAFailed;
  }
  uint8_t block[ComKey_MaxModulus];
  unsigned long blockLength = sizeof block;
  const int rc =
      rsa_exptmod(signature, static_cast<unsigned long>(signatureLength), block, &blockLength, PK_PUBLIC, Rsa(key));
  if (rc != CRYPT_OK || blockLength != k) {
    wrintf("rsa_verify_hash_ex: %i\r\n", rc);
    return ComKey_Sign_RSAFailed;
  }
  // The only block accepted: 00 01 FF..FF 00 and the bare digest.
  uint8_t expected[ComKey_MaxModulus];
  expected[0] = 0x00;
  expected[1] = 0x01;
  // For k = 128 this is 128 - 32 - 3 = 93 bytes of FF, at 2 to 94; the separator follows at 95 and
  // the digest at 96.
  memset(expected + 2, 0xFF, k - ComKey_DigestSize - 3);
  expected[k - ComKey_DigestSize - 1] = 0x00;
  memcpy(expected + k - ComKey_DigestSize, digest, ComKey_DigestSize);
  // The complete block is compared instead of being parsed, so no variation in the padding gets
  // through. XMEM_NEQ takes the same time wherever the difference lies.
  return XMEM_NEQ(block, expected, k) == 0 ? ComKey_Sign_OK : ComKey_Sign_Mismatch;
}

// Works with either type, since only the public numbers are used. outLength carries the room in
// and the block length out, and stays 0 on failure.
int ComKey_Encrypt(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  if (outLength == nullptr) return ComKey_Failed;
  const size_t room = *outLength;
  *outLength = 0;
  if (!ComKey_HasKey(key)) return ComKey_NoKey;
  static const uint8_t k_Nothing = 0;
  if (out == nullptr || (data == nullptr && length > 0)) {
    wrintf("rsa_encrypt_key_ex: %i\r\n", CRYPT_INVALID_ARG);
    return ComKey_Failed;
  }
  unsigned long written = room;
  // The padding is random, so the same data gives a different block on each call; it comes from
  // the shared generator that Vyx_RSA_InitializeLib sets up.
  const int rc =
      rsa_encrypt_key_ex(data != nullptr ? data : &k_Nothing, static_cast<unsigned long>(length), out, &written,
                         nullptr, 0, &g_Vyx_Internal.prng, g_Vyx_Internal.prngIndex, 0, LTC_PKCS_1_V1_5, Rsa(key));
  if (rc != CRYPT_OK) {
    wrintf("rsa_encrypt_key_ex: %i\r\n", rc);
    return ComKey_Failed;
  }
  *outLength = written;
  return ComKey_OK;
}

// On entry outLength is the exact plaintext length expected, not just the room. A block holding a
// message of another length is not reported: the call returns ComKey_OK with substitute bytes, so
// the caller has to notice by what the bytes mean.
int ComKey_Decrypt(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
  if (outLength == nullptr) return ComKey_Failed;
  const size_t want = *outLength;
  *outLength = 0;
  const int rc = DecryptImplicit(key, data, length, out, want, nullptr, 0);
  if (rc == 0) *outLength = want;
  return rc;
}

// The same decryption for a block of fixed size whose first bytes are known. They are checked as
// part of the padding and are present in out even when the block was rejected.
int ComKey_DecryptHandshake(const ComKey* key, const uint8_t* data, size_t length,
                            uint8_t out[ComKey_HandshakeBlockSize]) {
  return DecryptImplicit(key, data, length, out, ComKey_HandshakeBlockSize, ComKey_HandshakeHeader,
                         sizeof ComKey_HandshakeHeader);
}

// --- ComPrivateKey -------------------------------------------------------------------------

int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out) {
  return InitializeRecord<ComPrivateKey>(idText, out, "ComPrivateKey", ComPrivateKey_LoadFromFile);
}

void ComPrivateKey_DropUnlocked(ComPrivateKey* key) {
  if (key != nullptr) ComKey_DisposePtr(&key->unlocked);
}

int ComPrivateKey_Generate(ComPrivateKey* key, const char* idText) {
  wUUID id{};
  // The id is parsed into a local value, so a bad text changes nothing in the record.
  if (key == nullptr || idText == nullptr || uuid_Parse(&id, idText) != 0) return ComPrivateKey_Generate_BadId;
  ComKey* made = nullptr;
  const int holder = ComKey_InitializePtr(&made);
  if (holder != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", holder);
    return ComPrivateKey_Generate_NoHolder;
  }
  if (ComKey_Generate(made, ComKey_Size_Value[ComKey_Size_1024]) != 0) {
    wrintf("ComKey_Generate: %i\r\n", -1);
    ComKey_DisposePtr(&made);
    return ComPrivateKey_Generate_Failed;
  }
  uint8_t der[ComKey_MaxKeyLength];
  size_t length = sizeof der;
  const int exported = ComKey_ToBytes(made, PK_PRIVATE, der, &length);
  if (exported != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", PK_PRIVATE, exported);
    ComKey_DisposePtr(&made);
    return ComPrivateKey_Generate_NoExport;
  }
  // The record is changed only from here on, after everything that can fail. The old unlocked key
  // goes first because its pointer is replaced below. The mail is not touched.
  ComPrivateKey_DropUnlocked(key);
  key->id = id;
  key->keySize = ComKey_Size_1024;
  key->keyLength = static_cast<uint16_t>(length);
  memcpy(key->key, der, length);
  // The array may have held a longer key before; clearing the tail leaves none of its bytes
  // behind.
  zeromem(key->key + length, sizeof key->key - length);
  zeromem(der, sizeof der);
  key->lockType = ComPrivateKey_Lock_None;
  zeromem(key->iv, sizeof key->iv);
  zeromem(key->salt, sizeof key->salt);
  // Ownership passes to the record, which is already unlocked: it can be exported or used without
  // a passphrase until ComPrivateKey_Lock or a drop.
  key->unlocked = made;
  return ComPrivateKey_Generate_OK;
}

int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase, size_t length) {
  if (key == nullptr) return ComPrivateKey_Lock_NoKey;
  // Locking twice would encrypt the ciphertext again and overwrite the salt and IV needed to undo
  // the first lock, so a locked record is refused.
  if (key->lockType != ComPrivateKey_Lock_None) return ComPrivateKey_Lock_Locked;
  if (key->keyLength == 0 || key->keyLength > ComKey_MaxKeyLength) return ComPrivateKey_Lock_NoKey;
  Vyx_AESKey aes{};
  uint8_t salt[ComKey_SaltSize];
  // Every lock draws a new salt, and an IV after the derivation, so the same passphrase and key
  // give different bytes each time. Both are stored in the record, as unlocking needs them.
  arc4random_buf(salt, sizeof salt);
  if (Vyx_AESKeyGenerateFromPassphrase(passphrase, length, salt, &aes) != 0) return ComPrivateKey_Lock_NoDerivation;
  arc4random_buf(aes.iv, sizeof aes.iv);
  // CBC padding makes the result up to one block longer than the input, hence the extra room. The
  // result must still fit the record's array, which is checked after encrypting and before
  // anything is copied.
  uint8_t cipher[ComKey_MaxKeyLength + Vyx_AES_BlockSize];
  size_t cipherLength = sizeof cipher;
  const int rc = Vyx_AESEncryption_QuickEncrypt(&aes, key->key, key->keyLength, cipher, &cipherLength);
  if (rc != 0 || cipherLength > ComKey_MaxKeyLength) {
    zeromem(&aes, sizeof aes);
    zeromem(cipher, sizeof cipher);
    return ComPrivateKey_Lock_EncryptFailed;
  }
  memcpy(key->key, cipher, cipherLength);
  zeromem(key->key + cipherLength, sizeof key->key - cipherLength);
  key->keyLength = static_cast<uint16_t>(cipherLength);
  memcpy(key->iv, aes.iv, sizeof key->iv);
  memcpy(key->salt, salt, sizeof key->salt);
  key->lockType = ComPrivateKey_Lock_AES_256_CBC;
  // The opened copy goes with the plain bytes: after a lock the key is usable again only through
  // an unlock with the passphrase.
  ComPrivateKey_DropUnlocked(key);
  zeromem(&aes, sizeof aes);
  return ComPrivateKey_Lock_OK;
}

ComKey* _ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase) {
  if (key == nullptr) return nullptr;
  wrintf("Unlocking private key %s...\r\n", key->id.text);
  // An already opened key is returned at once, and the passphrase is not looked at. To test a
  // passphrase the cached key must have been dropped before.
  if (key->unlocked != nullptr) return key->unlocked;
  if (key->keyLength == 0 || key->keyLength > ComKey_MaxKeyLength) return nullptr;

  uint8_t plain[ComKey_MaxKeyLength];
  size_t plainLength = sizeof plain;
  // A record without a lock holds plain DER: neither a given passphrase nor the passphrase file is
  // used.
  if (key->lockType == ComPrivateKey_Lock_None) {
    memcpy(plain, key->key, key->keyLength);
    plainLength = key->keyLength;
  } else {
    char fromFile[ComKey_PassphraseLength + 1] = {};
    size_t passphraseLength = 0;
    // A given passphrase is the only one tried; the file is read only when none was given, not as
    // a second attempt after a wrong one.
    if (passphrase != nullptr) {
      wrintf("Unlocking private key %s from passphrase...\r\n", key->id.text);
      passphraseLength = strlen(passphrase);
    } else {
      const ComKey_Path path = ComKey_PassphrasePath(key->id.text);
      wrintf("No passphrase provided. Trying to load from password file \"%s\"...\r\n", path.c_str());
      const int read = ReadPassphrase(key->id.text, fromFile);
      if (read < 0) {
        wrintf("No passphrase provided and no password file found for private key %s!\r\n", key->id.text);
        return nullptr;
      }
      wrintf("Unlocking from password file \"%s\"...\r\n", path.c_str());
      passphrase = fromFile;
      passphraseLength = static_cast<size_t>(read);
    }
    Vyx_AESKey aes{};
    const int derived = Vyx_AESKeyGenerateFromPassphrase(passphrase, passphraseLength, key->salt, &aes);
    // passphrase may still point at this array, so it must not be read after the derivation.
    zeromem(fromFile, sizeof fromFile);
    if (derived != 0) {
      wrintf("Vyx_AESKeyGenerateFromPassphrase: %i\r\n", derived);
      return nullptr;
    }
    // The derivation supplies the AES key from passphrase and salt; the IV has to come from the
    // record, where the lock stored it.
    memcpy(aes.iv, key->iv, sizeof aes.iv);
    const int rc = Vyx_AESEncryption_QuickDecrypt(&aes, key->key, key->keyLength, plain, &plainLength);
    zeromem(&aes, sizeof aes);
    if (rc != 0) {
      wrintf("Vyx_AESEncryption_QuickDecrypt(%i): %i\r\n", key->keyLength, rc);
      wrintf("Failed to unlock private key %s!\r\n", key->id.text);
      return nullptr;
    }
  }

  ComKey* unlocked = nullptr;
  const int holder = ComKey_InitializePtr(&unlocked);
  if (holder != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", holder);
    zeromem(plain, sizeof plain);
    return nullptr;
  }
  int imported = ComKey_FromBytes(unlocked, plain, plainLength);
  zeromem(plain, sizeof plain);
  // Decrypting and parsing is not enough: the key must be a private one with the size the record
  // states. A 2048-bit key in a record marked 1024 is refused.
  if (imported == 0 && (unlocked->key.type != PK_PRIVATE ||
                        SizeIndexOfBits(static_cast<uint32_t>(KeyBits(&unlocked->key))) != key->keySize)) {
    imported = -1;
  }
  if (imported != 0) {
    wrintf("ComKey_FromBytes: %i\r\n", imported);
    wrintf("Failed to unlock private key %s!\r\n", key->id.text);
    ComKey_DisposePtr(&unlocked);
    return nullptr;
  }
  // The record keeps the key for later calls, and callers only borrow the pointer: it ends with
  // the next lock, drop, load or dispose of this record.
  key->unlocked = unlocked;
  wrintf("Private key %s unlocked!\r\n", key->id.text);
  return unlocked;
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key) { return _ComPrivateKey_Unlock(key, nullptr); }

int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub) {
  if (key == nullptr || pub == nullptr) return ComPrivateKey_Export_NotUnlocked;
  // This may read the passphrase file when the record is locked and not yet opened, so callers
  // with a passphrase at hand unlock the record first.
  ComKey* unlocked = ComPrivateKey_SoftUnlock(key);
  wrintf("ComPrivateKey_SoftUnlock: %p\r\n", static_cast<void*>(unlocked));
  if (unlocked == nullptr) return ComPrivateKey_Export_NotUnlocked;
  uint8_t der[ComKey_MaxModulus * 2 + 32];
  size_t length = sizeof der;
  if (ComKey_ToBytes(unlocked, PK_PUBLIC, der, &length) != 0) {
    wrintf("ComKey_Export: %i\r\n", 253);
    return ComPrivateKey_Export_Failed;
  }
  // The public record gets a key of its own, built from the public DER, not a share of the
  // unlocked one. Each record can then be disposed without regard to the other, and no private
  // numbers get into the public one.
  ComKey* holder = nullptr;
  if (ComKey_InitializePtr(&holder) != 0) return ComPrivateKey_Export_NoHolder;
  if (ComKey_FromBytes(holder, der, length) != 0) {
    ComKey_DisposePtr(&holder);
    return ComPrivateKey_Export_ImportFailed;
  }
  // pub is changed only now that nothing can fail any more; an error before this leaves its old
  // key and signature.
  ComKey_DisposePtr(&pub->key);
  pub->key = holder;
  pub->id = key->id;
  pub->keySize = key->keySize;
  pub->derLength = static_cast<uint16_t>(length);
  // Expiry and signature belonged to the previous key. The signature covers id, expiry and DER, so
  // it could not match the new contents and is reset with its flags. The mail is kept.
  pub->expiry = 0;
  memset(&pub->signerId, 0, sizeof pub->signerId);
  pub->signatureSize = 0;
  memset(pub->signature, 0, sizeof pub->signature);
  pub->isSigned = pub->isVerified = pub->isSelfSigned = 0;
  return ComPrivateKey_Export_OK;
}

int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, size_t* size) {
  if (size == nullptr) return ComPrivateKey_Image_NoRoom;
  const size_t room = *size;
  *size = 0;
  if (key == nullptr || key->keySize == ComKey_Size_None || key->keySize > ComKey_Size_2048)
    return ComPrivateKey_Image_BadKeySize;
  const bool locked = key->lockType != ComPrivateKey_Lock_None;
  // An unlocked key of 608 bytes without mail gives 22 + 608 = 630, and total becomes 3 + 630 + 2
  // = 635. The lock block is added only for a locked key.
  const size_t dataSize = k_PrivateFixed + MailLength(key->mail) + key->keyLength + (locked ? k_LockBlock : 0);
  if (key->keyLength > ComKey_MaxKeyLength || dataSize > UINT16_MAX) return ComPrivateKey_Image_SizeOverflow;
  const size_t total = k_ImageHead + dataSize + k_ImageCheck;
  if (out == nullptr || room < total) return ComPrivateKey_Image_NoRoom;

  FieldWriter w(out, room);
  w.Head(dataSize, key->id, key->mail);
  w.U8(static_cast<uint8_t>(key->lockType));
  w.U16(ComKey_Size_Value[key->keySize]);
  w.U16(key->keyLength);
  w.Bytes(key->key, key->keyLength);
  if (locked) {
    w.Bytes(key->iv, sizeof key->iv);
    w.Bytes(key->salt, sizeof key->salt);
  }
  // A private image that did not come out right is wiped from the caller's buffer, so no key bytes
  // stay behind after an error.
  if (!w.Finish(crc16_MaskPrivateKey, total, "dataSize")) {
    zeromem(out, room < total ? room : total);
    return ComPrivateKey_Image_LengthMismatch;
  }
  *size = total;
  return ComPrivateKey_Image_OK;
}

int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, size_t size) {
  if (key == nullptr) return ComKey_Read_Short;
  // Parsed into a scratch record; key receives it only when the whole image is good.
  ComPrivateKey scratch{};
  OpenedImage image = OpenImage(bytes, size, crc16_MaskPrivateKey, "ComPrivateKey", scratch.mail);
  if (image.code != 0) return image.code;
  FieldReader& r = image.r;
  const uint8_t* id = image.id;
  const uint8_t lockType = r.U8();
  const uint16_t bits = r.U16();
  if (!r.ok) return ComKey_Read_Overrun;
  scratch.keySize = SizeIndexOfBits(bits);
  if (scratch.keySize == ComKey_Size_None) return ComKey_Read_KeySize;
  const uint16_t keyLength = r.U16();
  if (!r.ok) return ComKey_Read_Overrun;
  if (keyLength > ComKey_MaxKeyLength) return ComPrivateKey_Read_KeyLength;
  const uint8_t* keyBytes = r.Take(keyLength);
  // Looked at only after the key bytes were taken, so an image that is both too short and of an
  // unknown lock type is reported as too short.
  if (lockType > ComPrivateKey_Lock_AES_256_CBC) {
    if (!r.ok) return ComKey_Read_Overrun;
    return ComPrivateKey_Read_LockType;
  }
  const uint8_t* iv = lockType != ComPrivateKey_Lock_None ? r.Take(ComKey_IVSize) : nullptr;
  const uint8_t* salt = lockType != ComPrivateKey_Lock_None ? r.Take(ComKey_SaltSize) : nullptr;
  if (!r.ok) return ComKey_Read_Overrun;

  uuid_Set(&scratch.id, id);
  scratch.lockType = lockType;
  scratch.keyLength = keyLength;
  memcpy(scratch.key, keyBytes, keyLength);
  if (iv != nullptr) memcpy(scratch.iv, iv, ComKey_IVSize);
  if (salt != nullptr) memcpy(scratch.salt, salt, ComKey_SaltSize);
  // A plain key can be tested at once, so an unusable one makes the whole image fail; the opened
  // key then moves on with the record. A locked key cannot be tested without its passphrase and
  // shows a fault only at the unlock.
  if (lockType == ComPrivateKey_Lock_None && _ComPrivateKey_Unlock(&scratch, nullptr) == nullptr) {
    zeromem(&scratch, sizeof scratch);
    return ComPrivateKey_Read_BadKey;
  }

  Adopt(key, &scratch);
  return static_cast<int>(image.length);
}

int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path) {
  if (key == nullptr) return ComKey_Save_NoImage;
  // Without a path the name follows from the id; that temporary path lives until the call has
  // returned. The mode allows only the owner to read and write the file.
  return SaveImage(key, path != nullptr ? path : ComKey_PrivatePath(key->id.text).c_str(), "private",
                   S_IRUSR | S_IWUSR);
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* key) {
  if (key == nullptr) return ComKey_Load_CannotOpen;
  const ComKey_Path path = ComKey_PrivatePath(key->id.text);
  wrintf("Loading private key from: \"%s\"\r\n", path.c_str());
  uint8_t image[ComKey_MaxImage];
  const int length = ReadSmallFile(path.c_str(), image, sizeof image);
  if (length == ComKey_Load_Empty) wrintf("File_GetSize: %i\r\n", 0);
  if (length == ComKey_Load_TooLarge) wrintf("File too large: %s\r\n", path.c_str());
  if (length == ComKey_Load_ReadFailed) wrintf("File_ReadAll: %i\r\n", -1);
  if (length < 0) return length;

  // The image must name the key of the file it came from.
  ComPrivateKey scratch{};
  int rc = ComPrivateKey_FromBytes(&scratch, image, static_cast<size_t>(length));
  zeromem(image, sizeof image);
  // A good image of another key is treated as a bad one, so a file copied to a wrong name is not
  // used under that name.
  if (rc > 0 && !IsZeroId(key->id) && !SameId(scratch.id, key->id)) rc = ComKey_Read_Overrun;
  if (rc < 0) {
    wrintf("ComPrivateKey_FromBytes: %i\r\n", rc);
    // The scratch may own an opened key when the image was good but named another id; wiping the
    // struct alone would leak it. The file itself stays on disk, unlike a bad public key file.
    ComPrivateKey_DropUnlocked(&scratch);
    zeromem(&scratch, sizeof scratch);
    return ComKey_Load_BadImage;
  }
  Adopt(key, &scratch);
  return ComKey_Load_OK;
}

void ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t out[16]) { HashOf(key, out, "ComPrivateKey_ToBytes"); }

void ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail) {
  if (key != nullptr) CopyMail(key->mail, mail);
}

// Prints the title, id, mail and lock type only; no key bytes, IV or salt are shown.
void ComPrivateKey_Printf(const ComPrivateKey* key) {
  if (key == nullptr) return;
  PrintHead("ComPrivateKey", key->id, key->mail);
  switch (key->lockType) {
    case ComPrivateKey_Lock_None: printf("lock_type: None\r"); break;
    case ComPrivateKey_Lock_AES_256_CBC: printf("lock_type: AES_256_CBC\r"); break;
    default: printf("lock_type: Unknown!\r"); break;
  }
}

void ComPrivateKey_DisposePtr(ComPrivateKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ComPrivateKey_DropUnlocked(*key);
  // The flag has to be read before the wipe, which sets it to 0; otherwise a heap record would
  // never be freed.
  const bool allocated = (*key)->allocated != 0;
  zeromem(*key, sizeof **key);
  if (allocated) free(*key);
  *key = nullptr;
}

// --- ComPublicKey --------------------------------------------------------------------------

int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out) {
  return InitializeRecord<ComPublicKey>(idText, out, "ComPublicKey", ComPublicKey_LoadFromFile);
}

int ComPublicKey_ToBytes(const ComPublicKey* key, uint8_t* out, size_t* size) {
  if (size == nullptr) return ComPublicKey_Image_NoRoom;
  const size_t room = *size;
  *size = 0;
  if (key == nullptr || !ComKey_HasKey(key->key)) return ComPublicKey_Image_NoKey;
  uint8_t der[ComKey_MaxModulus * 2 + 32];
  const int derLength = PublicDer(key->key, der, sizeof der);
  if (derLength < 0) return ComPublicKey_Image_NoDer;
  // A signature size outside the tables counts as no signature, which also keeps the lookups below
  // inside their arrays.
  const uint32_t signatureSize = key->signatureSize <= ComKey_Size_2048 ? key->signatureSize : ComKey_Size_None;
  const size_t signatureBytes = ComKey_Sign_Size_Value[signatureSize];
  // With a 140-byte DER and no mail, an unsigned key gives 31 + 140 = 171 and a total of 176. A
  // signature of 128 bytes adds 16 + 128, for a total of 320.
  const size_t dataSize = k_PublicFixed + MailLength(key->mail) + static_cast<size_t>(derLength) +
                          (signatureSize != ComKey_Size_None ? UUID_Size + signatureBytes : 0);
  if (dataSize > UINT16_MAX) {
    wrintf("ComPublicKey_GetBytesSize: %i\r\n", -1);
    return ComPublicKey_Image_BadSize;
  }
  const size_t total = k_ImageHead + dataSize + k_ImageCheck;
  if (out == nullptr || room < total) return ComPublicKey_Image_NoRoom;

  FieldWriter w(out, room);
  w.Head(dataSize, key->id, key->mail);
  w.U64(key->expiry);
  // The bits come from the RSA key itself, not from the record's keySize, so the image agrees with
  // the DER that follows.
  w.U16(static_cast<uint16_t>(KeyBits(&key->key->key)));
  w.U16(static_cast<uint16_t>(derLength));
  w.Bytes(der, static_cast<size_t>(derLength));
  w.U16(ComKey_Size_Value[signatureSize]);
  if (signatureSize != ComKey_Size_None) {
    w.Bytes(key->signerId.bytes, UUID_Size);
    w.Bytes(key->signature, signatureBytes);
  }
  if (!w.Finish(crc16_MaskPublicKey, total, "totalSize")) return ComPublicKey_Image_LengthMismatch;
  *size = total;
  return ComPublicKey_Image_OK;
}

int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, size_t size) {
  if (key == nullptr) return ComKey_Read_Short;
  ComPublicKey scratch{};
  OpenedImage image = OpenImage(bytes, size, crc16_MaskPublicKey, "ComPublicKey", scratch.mail);
  if (image.code != 0) return image.code;
  FieldReader& r = image.r;
  const uint8_t* id = image.id;
  scratch.expiry = r.U64();
  const uint16_t bits = r.U16();
  if (!r.ok) return ComKey_Read_Overrun;
  scratch.keySize = SizeIndexOfBits(bits);
  if (scratch.keySize == ComKey_Size_None) return ComKey_Read_KeySize;
  const uint16_t derLength = r.U16();
  const uint8_t* der = r.Take(derLength);
  const uint16_t signatureBits = r.U16();
  if (!r.ok) return ComKey_Read_Overrun;
  // Zero bits mean an unsigned key, and nothing follows. Any other value must be a known size,
  // because it decides how many signature bytes are read.
  const uint32_t signatureSize = signatureBits == 0 ? ComKey_Size_None : SizeIndexOfBits(signatureBits);
  if (signatureBits != 0 && signatureSize == ComKey_Size_None) return ComPublicKey_Read_SignatureSize;
  const uint8_t* signer = signatureSize != ComKey_Size_None ? r.Take(UUID_Size) : nullptr;
  const uint8_t* signature =
      signatureSize != ComKey_Size_None ? r.Take(ComKey_Sign_Size_Value[signatureSize]) : nullptr;
  if (!r.ok) return ComKey_Read_Overrun;

  const int holder = ComKey_InitializePtr(&scratch.key);
  if (holder != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", holder);
    return ComPublicKey_Read_NoHolder;
  }
  int imported = ComKey_FromBytes(scratch.key, der, derLength);
  // The DER in an image might hold a private key; only its public half is kept. That also gives
  // the type that ComKey_VerifySignature asks for. The size stated in the image must match the
  // real modulus.
  if (imported == 0 && (MakePublic(&scratch.key->key) != CRYPT_OK ||
                        SizeIndexOfBits(static_cast<uint32_t>(KeyBits(&scratch.key->key))) != scratch.keySize)) {
    imported = -1;
  }
  if (imported != 0) {
    wrintf("ComKey_FromBytes(%u): %i\r\n", derLength, imported);
    ComKey_DisposePtr(&scratch.key);
    return ComPublicKey_Read_BadDer;
  }
  uint8_t canonical[ComKey_MaxModulus * 2 + 32];
  const int canonicalLength = PublicDer(scratch.key, canonical, sizeof canonical);
  // The length is that of the key encoded anew, which is what ToBytes will write, and not the
  // length found in the image.
  scratch.derLength = static_cast<uint16_t>(canonicalLength > 0 ? canonicalLength : 0);

  uuid_Set(&scratch.id, id);
  scratch.signatureSize = signatureSize;
  if (signatureSize != ComKey_Size_None) {
    uuid_Set(&scratch.signerId, signer);
    memcpy(scratch.signature, signature, ComKey_Sign_Size_Value[signatureSize]);
    scratch.isSigned = 1;
    // Only a self-signed key can be checked here, with its own key. The key, id, expiry, signer
    // and signature must all be set by now, since the check reads them. A failed check does not
    // refuse the image: the key is adopted with isVerified at 0, like one signed by another key.
    if (SameId(scratch.signerId, scratch.id)) ComPublicKey_SignVerify(&scratch, scratch.key);
  }

  Adopt(key, &scratch);
  return static_cast<int>(image.length);
}

int ComPublicKey_ToBuffer(const ComPublicKey* key, Buffer* buffer, size_t* outSize) {
  if (outSize != nullptr) *outSize = 0;
  if (key == nullptr || !ComKey_HasKey(key->key)) return ComPublicKey_Buffer_NoKey;
  if (buffer == nullptr) return ComPublicKey_Buffer_NoRoom;
  uint8_t image[ComKey_MaxImage];
  size_t length = sizeof image;
  // The image is made on the stack first, so the buffer is still unchanged when this fails.
  const int rc = ComPublicKey_ToBytes(key, image, &length);
  if (rc != 0) {
    wrintf("ComPublicKey_ToBytes: %i\r\n", rc);
    return rc == ComPublicKey_Image_NoKey     ? ComPublicKey_Buffer_NoKey
           : rc == ComPublicKey_Image_BadSize ? ComPublicKey_Buffer_BadSize
                                              : ComPublicKey_Buffer_NoImage;
  }
  if (Buffer_FreeSpace(buffer) < length) {
    if (!buffer->m_Expandable) return ComPublicKey_Buffer_NoRoom;
    // The buffer is asked to grow by the missing part only: with 100 bytes free and an image of
    // 176, by 76. The write pointer is read after this, because growing may move the memory.
    if (Buffer_Expand(buffer, static_cast<uint32_t>(length - Buffer_FreeSpace(buffer))) != 0)
      return ComPublicKey_Buffer_CannotGrow;
  }
  memcpy(buffer->m_WritePtr, image, length);
  const int forwarded = Buffer_ForwardWrite(buffer, static_cast<uint32_t>(length));
  if (forwarded != 0) {
    wrintf("Buffer_ForwardWrite: %i\r\n", forwarded);
    return ComPublicKey_Buffer_NotWritten;
  }
  if (outSize != nullptr) *outSize = length;
  return ComPublicKey_Buffer_OK;
}

int ComPublicKey_SaveToFile(const ComPublicKey* key, const char* path) {
  if (key == nullptr) return ComKey_Save_NoImage;
  return SaveImage(key, path != nullptr ? path : ComKey_PublicPath(key->id.text).c_str(), "public",
                   S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

int ComPublicKey_LoadFromFile(ComPublicKey* key) {
  if (key == nullptr) return ComKey_Load_CannotOpen;
  const ComKey_Path path = ComKey_PublicPath(key->id.text);
  wrintf("Loading public key from: \"%s\"\r\n", path.c_str());
  uint8_t image[ComKey_MaxImage];
  const int length = ReadSmallFile(path.c_str(), image, sizeof image);
  // A file that cannot be opened or read is left alone; only contents that were seen to be empty,
  // too large or wrong lead to the removal below.
  if (length == ComKey_Load_CannotOpen) return ComKey_Load_CannotOpen;
  if (length == ComKey_Load_ReadFailed) {
    wrintf("File_ReadAll: %i\r\n", -1);
    return ComKey_Load_ReadFailed;
  }
  int rc = ComKey_Load_BadImage;
  ComPublicKey scratch{};
  if (length == ComKey_Load_Empty) {
    wrintf("File size is %i, deleting file!\r\n", 0);
    rc = ComKey_Load_Empty;
  } else if (length == ComKey_Load_TooLarge) {
    wrintf("ComPublicKey_FromBytes: %i\r\n", -3);
  } else {
    // A positive result is the image's length. It becomes a success only when the id fits too, so
    // a valid key under another key's name is handled as a bad file and removed.
    const int parsed = ComPublicKey_FromBytes(&scratch, image, static_cast<size_t>(length));
    // The image must name the key of the file it came from.
    rc = parsed > 0 && (IsZeroId(key->id) || SameId(scratch.id, key->id)) ? ComKey_Load_OK : ComKey_Load_BadImage;
    if (rc != ComKey_Load_OK) wrintf("ComPublicKey_FromBytes: %i\r\n", parsed > 0 ? -3 : parsed);
  }
  if (rc != ComKey_Load_OK) {
    // A bad or empty public key file goes, so that it can be fetched again.
    ComKey_DisposePtr(&scratch.key);
    if (remove(path.c_str()) == 0) {
      wrintf("File removed: %s\r\n", path.c_str());
    } else {
      wrintf("Failed to remove file: %s\r\n", path.c_str());
    }
    return rc;
  }
  Adopt(key, &scratch);
  return ComKey_Load_OK;
}

// Checks the signature with the key the caller chose. That key is not compared with signerId here,
// so the caller has to look up the signer's key. Both flags are set only when the signature
// matches.
int ComPublicKey_SignVerify(ComPublicKey* key, const ComKey* verifier) {
  if (key == nullptr || !ComKey_HasKey(key->key) || !ComKey_HasKey(verifier)) return ComPublicKey_Verify_NoKey;
  // The upper bound on the size guards the table lookup that gives the signature's length.
  if (!key->isSigned || key->signatureSize == ComKey_Size_None || key->signatureSize > ComKey_Size_2048)
    return ComPublicKey_Verify_Unsigned;
  uint8_t part[UUID_Size + 8 + ComKey_MaxModulus * 2 + 32];
  const int length = SignedPart(key, part, sizeof part);
  if (length < 0) return ComPublicKey_Verify_NoDer;
  const int rc = ComKey_VerifySignature(verifier, part, static_cast<size_t>(length), key->signature,
                                        ComKey_Sign_Size_Value[key->signatureSize]);
  if (rc != 0) {
    wrintf("ComKey_VerifySignature: %i\r\n", rc);
    return ComPublicKey_Verify_Bad;
  }
  key->isVerified = 1;
  // Decided by comparing the signer's id with the key's own id, not by comparing the verifier with
  // the key.
  key->isSelfSigned = SameId(key->signerId, key->id) ? 1 : 0;
  return ComPublicKey_Verify_OK;
}

void ComPublicKey_GetHash(const ComPublicKey* key, uint8_t out[16]) { HashOf(key, out, "ComPublicKey_ToBytes"); }

void ComPublicKey_SetMail(ComPublicKey* key, const char* mail) {
  if (key != nullptr) CopyMail(key->mail, mail);
}

void ComPublicKey_Printf(const ComPublicKey* key) {
  if (key == nullptr) return;
  PrintHead("ComPublicKey", key->id, key->mail);
  char date[32] = "Unknown";
  if (key->expiry != 0) {
    const time_t t = static_cast<time_t>(key->expiry);
    tm parts{};
    // The expiry is taken as seconds since 1970 in UTC. 0 and values that cannot be turned into a
    // date print as Unknown; the text is written again because a failed strftime leaves the array
    // undefined.
    if (gmtime_r(&t, &parts) == nullptr || strftime(date, sizeof date, "%Y-%m-%d", &parts) == 0) {
      snprintf(date, sizeof date, "Unknown");
    }
  }
  printf("expires: %s\r\n", date);
  // A size outside the table prints as entry 0 instead of reading past its end.
  printf("keySize: %sbits\r\n", ComKey_Size_Pri[key->keySize <= ComKey_Size_2048 ? key->keySize : 0]);
  printf("isSigned: %s\r\n", key->isSigned ? "True" : "False");
  printf("isVerified: %s\r\n", key->isVerified ? "True" : "False");
  printf("isSelfSigned: %s\r\n", key->isSelfSigned ? "True" : "False");
  uint8_t der[ComKey_MaxModulus * 2 + 32];
  const int derLength = ComKey_HasKey(key->key) ? PublicDer(key->key, der, sizeof der) : 0;
  printf("key: ");
  // Without a key, or when the DER could not be made, the length is 0 and the uninitialised array
  // is not read.
  Hex(der, derLength > 0 ? static_cast<size_t>(derLength) : 0);
  const uint32_t signatureSize = key->signatureSize <= ComKey_Size_2048 ? key->signatureSize : 0;
  printf("signID: %s\r\n", key->signerId.text);
  printf("signSize: %sbits\r\n", ComKey_Size_Pri[signatureSize]);
  printf("signature: ");
  Hex(key->signature, ComKey_Sign_Size_Value[signatureSize]);
}

void ComPublicKey_DisposePtr(ComPublicKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ComKey_DisposePtr(&(*key)->key);
  if ((*key)->allocated) free(*key);
  *key = nullptr;
}

// --- the controller's key pair ---------------------------------------------------------------

namespace {

// 64 characters of the 88 printable ones without '"', '%', '\' and '`',
// each drawn uniformly.
void MakePassphrase(char out[ComKey_PassphraseLength + 1]) {
  // Built at compile time: 0x21 to 0x7C are 92 characters, minus the four left out makes 88. The
  // assertion below checks that the last slot was filled with the last character, so a change to
  // the range or the exclusions must also change the size.
  static constexpr auto k_Alphabet = [] {
    std::array<char, 88> a{};
    size_t n = 0;
    for (int c = 0x21; c <= 0x7C; c++) {
      if (c != 0x22 && c != 0x25 && c != 0x5C && c != 0x60) a[n++] = static_cast<char>(c);
    }
    return a;
  }();
  static_assert(k_Alphabet[87] == 0x7C);
  // arc4random_uniform is used because a plain remainder by 88 would make some characters more
  // likely than others.
  for (size_t i = 0; i < ComKey_PassphraseLength; i++) out[i] = k_Alphabet[arc4random_uniform(k_Alphabet.size())];
  out[ComKey_PassphraseLength] = '\0';
}

// Steps 2 to 6 of the key step; returns after the first failure (logged).
void GenerateDeviceKey(const char* idText) {
  const ComKey_Path pwd = ComKey_PassphrasePath(idText);
  char passphrase[ComKey_PassphraseLength + 1] = {};
  int length = -1;
  // An existing passphrase is kept, never replaced: a private key on disk may be locked with it.
  // It also lets an interrupted run continue with the same file.
  if (File_Exist(pwd.c_str())) {
    wrintf("Using existing password from file: %s\r\n", pwd.c_str());
    length = ReadPassphrase(idText, passphrase);
    if (length < 0) {
      wrintf("Failed to read password from file: %s\r\n", pwd.c_str());
      return;
    }
  } else {
    MakePassphrase(passphrase);
    length = static_cast<int>(ComKey_PassphraseLength);
    // The passphrase is on disk before any key is made, so no key is stored whose passphrase was
    // lost. With replace not set, a file that appeared since the test above is not overwritten;
    // the step ends instead.
    const int wrote = WriteFileInPlace(pwd.c_str(), reinterpret_cast<const uint8_t*>(passphrase),
                                       ComKey_PassphraseLength, S_IRUSR | S_IWUSR, false);
    if (wrote != 0) {
      wrintf("Failed to write password to file: %s\r\n", pwd.c_str());
      zeromem(passphrase, sizeof passphrase);
      return;
    }
  }
  // Wipes the passphrase on every return from here on. It is declared before the records, so it
  // runs after their disposal.
  struct Wipe {
    char* p;
    ~Wipe() { zeromem(p, ComKey_PassphraseLength + 1); }
  } wipe{passphrase};

  // An existing file stops the step even if it could not be loaded: a damaged private key is
  // neither overwritten nor deleted here.
  if (File_Exist(ComKey_PrivatePath(idText).c_str())) {
    wrintf("Private key already exists for ID: %s\r\n", idText);
    return;
  }
  if (File_Exist(ComKey_PublicPath(idText).c_str())) {
    wrintf("Public key already exists for ID: %s\r\n", idText);
    return;
  }
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  int rc = ComPrivateKey_InitializePtr(nullptr, &priv);
  if (rc < 0) {
    wrintf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", rc);
    ComPrivateKey_DisposePtr(&priv);
    return;
  }
  rc = ComPublicKey_InitializePtr(nullptr, &pub);
  if (rc < 0) {
    wrintf("ComPublicKey_InitializePtr failed with error code: %i\r\n", rc);
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
    return;
  }
  // Holds references to the two pointers and disposes both records on each of the returns below,
  // which therefore need no cleanup of their own.
  struct Records {
    ComPrivateKey*& priv;
    ComPublicKey*& pub;
    ~Records() {
      ComPrivateKey_DisposePtr(&priv);
      ComPublicKey_DisposePtr(&pub);
    }
  } records{priv, pub};

  rc = ComPrivateKey_Generate(priv, idText);
  if (rc != 0) {
    wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", rc);
    return;
  }
  rc = ComPrivateKey_Lock(priv, passphrase, static_cast<size_t>(length));
  if (rc != 0) {
    wrintf("ComPrivateKey_Lock: %i\r\n", rc);
    wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", -5);
    return;
  }
  // Locking dropped the opened key, so this really decrypts the locked form: a key that could not
  // be opened again would be found before it is written. It also leaves the key open for the
  // export, which then need not read the passphrase file.
  if (_ComPrivateKey_Unlock(priv, passphrase) == nullptr) {
    wrintf("ComPrivateKey_SoftUnlock failed\r");
    return;
  }
  rc = ComPrivateKey_ExportPublicKey(priv, pub);
  if (rc != 0) {
    wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", rc);
    return;
  }
  ComPrivateKey_SetMail(priv);
  ComPublicKey_SetMail(pub);
  // The opened key is no longer needed; the image is made from the locked bytes alone.
  ComPrivateKey_DropUnlocked(priv);
  rc = ComPrivateKey_SaveToFile(priv, nullptr);
  if (rc != 0) wrintf("ComPrivateKey_SaveToFile failed with error code: %i\r\n", rc);
  // The public file is written even when the private one failed; each result is logged separately.
  const int savedPublic = ComPublicKey_SaveToFile(pub, nullptr);
  if (savedPublic != 0) wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", savedPublic);
  ComPrivateKey_Printf(priv);
  ComPublicKey_Printf(pub);
  // The key is announced only when its private file was written, and this does not depend on the
  // public file.
  if (rc == 0) Auth_Client_AddKey(idText, 0);
}

}  // namespace

int ComKey_DeviceKeyStep(const char* idText) {
  // This record only serves to find out whether the key can be loaded; it is disposed again before
  // the result is looked at, and also when loading failed.
  ComPrivateKey* existing = nullptr;
  const int rc = ComPrivateKey_InitializePtr(idText, &existing);
  wrintf("ComPrivateKey_InitializePtr(%s): %i\r\n", idText ? idText : "", rc);
  ComPrivateKey_DisposePtr(&existing);
  // Any code but 0 ends the step: there is no generation for a key that loaded or for a record
  // that could not be set up.
  if (rc != 0) return rc;
  GenerateDeviceKey(idText);
  // Runs whether or not the generation worked, which reports nothing back; the outcome is only
  // logged and does not change the returned code.
  const int added = Auth_Client_AddKey(idText, 0);
  wrintf("Auth_Client_AddKey(%s): %i\r\n", idText, added);
  return ComKey_Record_NotLoaded;
}
