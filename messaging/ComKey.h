// RSA key records and key files. Every device is identified by an RSA key pair
// named by a key id (a UUID; the controller's own pair by its device id). The
// byte images below are both the key files in the folder "certs" and the
// payloads of the key-server exchange. Private keys are kept locked: their DER
// is AES-256-CBC-encrypted under a key derived from a 64-character passphrase
// kept in "%s.pwd". Signed messages and the "Sign" service use the signature
// scheme of ComKey_CreateSignature; the "Encrypt" handshake uses ComKey_Encrypt
// and ComKey_DecryptHandshake.
//
// Private key image (multi-byte fields big-endian; version 2 written, 1 read
// without the mail length and mail):
//   [version 1][data size D 2][key id 16][mail length M 1][mail M][lock type 1]
//   [key size in bits 2][key length K 2][key bytes K][IV 16, salt 64: locked only][check 2]
//   D = 22 + M + K (+ 80 when locked).
// Public key image:
//   [version 1][D 2][key id 16][M 1][mail M][expiry 8][key size in bits 2][DER length L 2]
//   [RSAPublicKey DER L][signature size in bits 2][signer id 16, signature S: signed only][check 2]
//   D = 31 + M + L, or 47 + M + L + S when signed.
// The check value is crc16_Masked(start, bytes 3 .. 3+D-1) with the start
// 0xFAFA (private) or 0xAFAF (public), high byte first. The signed part of a
// public key is [key id 16][expiry 8][RSAPublicKey DER].
//
// Images from files and peers are checked field by field and parsed into a
// scratch record; the target record changes only when the whole image is good.
// Passphrases, unlocked keys and key bytes never reach the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Encryption/Vyx.h"
#include "core/foundation/ComID.h"

struct Buffer;
struct ComPublicKey;

using ComKey_Path = FixedText<64>;  // a key file name

// --- tables ----------------------------------------------------------------------

// A key size is stored as an index into these tables.
enum ComKey_Size : uint32_t { ComKey_Size_None = 0, ComKey_Size_1024 = 1, ComKey_Size_2048 = 2 };
inline constexpr uint16_t ComKey_Size_Value[3] = {0, 1024, 2048};  // bits
inline constexpr const char* ComKey_Size_Pri[3] = {"None", "1024", "2048"};
inline constexpr uint16_t ComKey_Sign_Size_Value[3] = {0, 128, 256};  // signature bytes

enum ComPrivateKey_LockType : uint32_t { ComPrivateKey_Lock_None = 0, ComPrivateKey_Lock_AES_256_CBC = 1 };

constexpr size_t ComKey_MaxKeyLength = 1224;    // bytes of a private DER or its ciphertext
constexpr size_t ComKey_MaxMail = 64;           // characters
constexpr size_t ComKey_MaxSignature = 256;     // bytes
constexpr size_t ComKey_MaxModulus = 256;       // bytes (2048 bits)
constexpr size_t ComKey_DigestSize = 32;        // SHA-256
constexpr size_t ComKey_MinSignModulus = 43;    // the type-1 block needs more than 42 bytes
constexpr size_t ComKey_PassphraseLength = 64;  // characters of a generated passphrase
constexpr size_t ComKey_IVSize = 16;
constexpr size_t ComKey_SaltSize = 64;
constexpr uint32_t ComKey_PublicExponent = 65537;
constexpr uint32_t ComKey_ImageVersion = 2;  // written; 1 and 2 are read
constexpr size_t ComKey_MaxImage = 4096;     // bytes: the largest key file read, the hash area
constexpr const char* ComKey_Folder = "certs";

// The plaintext of an "Encrypt" handshake: [1][1][32][32-byte AES key].
constexpr size_t ComKey_HandshakeBlockSize = 35;
inline constexpr uint8_t ComKey_HandshakeHeader[3] = {1, 1, 32};

// --- the RSA key holder ------------------------------------------------------------

struct ComKey {
  uint8_t allocated;  // heap holder; ComKey_DisposePtr frees it
  rsa_key key;        // libtomcrypt's key; type PK_PUBLIC or PK_PRIVATE; N none = no key
};

// Results of ComKey_InitializePtr.
enum ComKey_Init_Result : int {
  ComKey_Init_OK = 0,
  ComKey_Init_NoMemory = -1,
  ComKey_Init_LibraryFailed = -2,
};

// Results of ComKey_ToBytes, ComKey_Encrypt, ComKey_Decrypt and ComKey_DecryptHandshake.
enum ComKey_Result : int {
  ComKey_OK = 0,
  ComKey_NoKey = -1,   // no key, or not the kind the operation needs
  ComKey_Failed = -2,  // the export or the RSA step failed (also too little room, a wrong length)
};

// Starts the crypto library ("Vyx_RSA_InitializeLib: %i\r\n" and
// "ComKey_Initialize: %i\r\n" with -1 on failure, result -2) and allocates an
// empty holder into *out. 0; -1 out of memory; -2 library failure.
int ComKey_InitializePtr(ComKey** out);
// 1 when the holder holds a key (public or private), else 0.
int ComKey_HasKey(const ComKey* key);
// Modulus length in bytes (128 for 1024 bits), 0 without a key.
size_t ComKey_ModulusBytes(const ComKey* key);
// Replaces the key by one imported from DER (SubjectPublicKeyInfo,
// RSAPublicKey or RSAPrivateKey) of 1024 or 2048 bits with an odd public
// exponent above 1 (a private key also with p * q = N). 0; -1 with
// "rsa_import: %i\r\n" (the old key stays).
int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length);
// A new key of bits (1024 or 2048) with e = 65537 from the library's generator,
// replacing the old one. 0; -1 ("rsa_make_key: %i\r\n"; the old key stays).
int ComKey_Generate(ComKey* key, int bits);
// The DER of the key: PK_PRIVATE gives RSAPrivateKey, PK_PUBLIC RSAPublicKey.
// *length gives the room and returns the bytes. 0; -1 no key (or a private
// export of a public key); -2 "rsa_export: %i\r\n" (also too little room).
int ComKey_ToBytes(const ComKey* key, int type, uint8_t* out, size_t* length);
// Frees the RSA numbers; a heap holder is freed and *key cleared. Harmless on none.
void ComKey_DisposePtr(ComKey** key);

// Results of ComKey_CreateSignature and ComKey_VerifySignature.
enum ComKey_Sign_Result : int {
  ComKey_Sign_OK = 0,
  ComKey_Sign_WrongKey = -1,     // creating: the key is not private; verifying: not public
  ComKey_Sign_HashProcess = -3,  // "sha256_process"
  ComKey_Sign_HashDone = -4,     // "sha256_done"
  ComKey_Sign_RSAFailed = -5,    // the RSA step failed (verifying: also a wrong length)
  ComKey_Sign_Mismatch = -6,     // verifying: the block does not hold the digest
};

// Signature: SHA-256 of the data in the block 00 01 FF..FF 00 digest of the
// modulus length k (no DigestInfo), raw private-key operation. *outLength gives
// the room and returns k. 0; -1 the key is not private; -3 "sha256_process:
// %i\r\n"; -4 "sha256_done: %i\r\n"; -5 the RSA step failed
// ("CRYPT_BUFFER_OVERFLOW\r" when the room is below k, "pkcs_1_v1_5_encode:
// %i\r\n" also for k of 42 bytes or less, "ltc_mp.rsa_me: %i\r\n", then
// "rsa_sign_hash_ex: %i\r\n"). On failure *outLength is 0.
int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);
// 0 when the signature is exactly k bytes and its public-key image is the
// type-1 block of the data's SHA-256; -1 the key is not public; -3, -4
// hashing; -5 wrong length or RSA failure ("rsa_verify_hash_ex: %i\r\n"); -6
// the block does not hold the digest.
int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, size_t length, const uint8_t* signature,
                           size_t signatureLength);

// RSA encryption with PKCS #1 v1.5 type-2 padding (random padding from the
// library's generator) under a public or private key. *outLength gives the
// room and returns k. 0; -1 no RSA key; -2 encryption failed ("rsa_encrypt_key_ex:
// %i\r\n"; also data longer than k - 11 or room below k).
int ComKey_Encrypt(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);
// RSA decryption with implicit rejection, for plaintexts of a known length:
// *outLength gives that length L (at most k - 11) and out receives L bytes.
// When the block is not a type-2 block holding exactly L bytes, out receives L
// bytes derived from the ciphertext under a secret of the process instead (the
// same ciphertext always gives the same bytes). The check and the choice take
// the same time either way, so a peer learns nothing about the padding. 0
// (good block or not); -1 the key is not private; -2 data is not exactly k
// bytes, L is 0 or above k - 11, or the RSA step failed ("rsa_decrypt_key_ex:
// %i\r\n"); *outLength is 0 on failure.
int ComKey_Decrypt(const ComKey* key, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);
// The server side of "Encrypt": ComKey_Decrypt of a handshake block whose
// three header bytes [1][1][32] are checked with the padding, so that a bad
// padding, length or header all give a well-formed block [1][1][32][32 bytes
// derived from the ciphertext]. 0 with the 35 bytes; -1, -2 as ComKey_Decrypt.
int ComKey_DecryptHandshake(const ComKey* key, const uint8_t* data, size_t length,
                            uint8_t out[ComKey_HandshakeBlockSize]);

// --- private keys ------------------------------------------------------------------

struct ComPrivateKey {
  uint8_t allocated;                 // heap record; ComPrivateKey_DisposePtr frees it
  wUUID id;                          // key id and its text
  char mail[ComKey_MaxMail + 1];     // NUL-terminated
  uint32_t keySize;                  // ComKey_Size index
  uint16_t keyLength;                // bytes of key, at most 1224
  uint8_t key[ComKey_MaxKeyLength];  // RSAPrivateKey DER, or its ciphertext when locked
  ComKey* unlocked;                  // the imported key (owned), or none
  uint32_t lockType;                 // ComPrivateKey_LockType
  uint8_t iv[ComKey_IVSize];         // locked only
  uint8_t salt[ComKey_SaltSize];     // locked only
};

// Results of ComPrivateKey_InitializePtr, ComPublicKey_InitializePtr and ComKey_DeviceKeyStep.
enum ComKey_Record_Result : int {
  ComKey_Record_Loaded = 1,     // the key file loaded
  ComKey_Record_NotLoaded = 0,  // it did not (or no id was given); ComKey_DeviceKeyStep: a generation was tried
  ComKey_Record_NoMemory = -1,  // no record is returned
  ComKey_Record_Failed = -2,    // library failure or an id that does not parse
};

// Starts the crypto library and allocates a zeroed record into *out; with an
// id text, parses it into the key id and loads "certs/<id>.private". The
// record is returned in every case but -1. 1 the file loaded; 0 it did not
// (or no id was given); -1 out of memory; -2 library failure or an id that
// does not parse ("ComPrivateKey_Initialize: %i\r\n").
int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out);
// Results of ComPrivateKey_Generate (a failure leaves the record unchanged).
enum ComPrivateKey_Generate_Result : int {
  ComPrivateKey_Generate_OK = 0,
  ComPrivateKey_Generate_BadId = -1,
  ComPrivateKey_Generate_NoHolder = -2,
  ComPrivateKey_Generate_Failed = -3,    // the generation
  ComPrivateKey_Generate_NoExport = -4,  // the export of the DER
};

// A new 1024-bit key (e = 65537) named by idText, its RSAPrivateKey DER in the
// key bytes (unlocked, key size 1), the ComKey kept as the unlocked key. 0; -1
// bad id; -2 no holder ("ComKey_InitializePtr: %i\r\n"); -3 generation
// ("rsa_make_key: %i\r\n", "ComKey_Generate: %i\r\n"); -4 export ("rsa_export:
// %i\r\n", "ComKey_ToBytes(%i): %i\r\n"). On failure the record is unchanged.
int ComPrivateKey_Generate(ComPrivateKey* key, const char* idText);
// Results of ComPrivateKey_Lock (a failure leaves the record unchanged).
enum ComPrivateKey_Lock_Result : int {
  ComPrivateKey_Lock_OK = 0,
  ComPrivateKey_Lock_Locked = -1,         // already locked
  ComPrivateKey_Lock_NoKey = -2,          // no key bytes
  ComPrivateKey_Lock_NoDerivation = -3,   // the key derivation failed
  ComPrivateKey_Lock_EncryptFailed = -5,  // also a ciphertext above 1224 bytes
};

// Locks an unlocked record: 64 random salt bytes, 16 random IV bytes, the AES
// key from the passphrase, the DER replaced by its AES-256-CBC ciphertext, lock
// type 1, the clear DER and the unlocked key wiped. 0; -1 already locked; -2
// no key bytes; -3 key derivation; -5 encryption (also a ciphertext above
// 1224 bytes). On failure the record is unchanged.
int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase, size_t length);
// The unlocked key: returned at once when present; else the passphrase given,
// or without one the whole of "<id>.pwd"; derives the AES key, decrypts and
// imports the DER and keeps the key in the record until it is disposed. None
// when there is no passphrase, or it does not open the key (logged by id).
ComKey* _ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase);
// _ComPrivateKey_Unlock through the passphrase file. None on failure.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key);
// Drops the unlocked key (the locked bytes stay). Can't fail.
void ComPrivateKey_DropUnlocked(ComPrivateKey* key);
// Results of ComPrivateKey_ExportPublicKey (a failure leaves pub unchanged).
enum ComPrivateKey_Export_Result : int {
  ComPrivateKey_Export_OK = 0,
  ComPrivateKey_Export_NotUnlocked = -1,
  ComPrivateKey_Export_Failed = -2,  // the export failed
  ComPrivateKey_Export_NoHolder = -3,
  ComPrivateKey_Export_ImportFailed = -4,
};

// Unlocks, exports the public part into pub (same key id and key size;
// unsigned; expiry 0). 0; -1 no unlocked key; -2 export failed ("rsa_export:
// %i\r\n", "ComKey_Export: %i\r\n" with 253 or 254); -3 no holder; -4 import.
// On failure pub is unchanged.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub);

// Results of ComPrivateKey_ToBytes.
enum ComPrivateKey_Image_Result : int {
  ComPrivateKey_Image_OK = 0,
  ComPrivateKey_Image_BadKeySize = -1,  // unknown key size
  ComPrivateKey_Image_SizeOverflow = -2,
  ComPrivateKey_Image_NoRoom = -3,
  ComPrivateKey_Image_LengthMismatch = -4,
};

// Failures of ComPrivateKey_FromBytes and ComPublicKey_FromBytes (which
// otherwise return the image length); each record adds -6 to -8 of its own.
enum ComKey_Read_Result : int {
  ComKey_Read_Short = -1,       // fewer than 5 bytes
  ComKey_Read_Version = -2,     // version not 1 or 2
  ComKey_Read_Overrun = -3,     // the image is longer than the bytes, or a field runs past its data size
  ComKey_Read_CheckValue = -4,  // the check value is wrong
  ComKey_Read_KeySize = -5,     // key size not 1024 or 2048
};

// The private image's own failures of ComPrivateKey_FromBytes.
enum ComPrivateKey_Read_Result : int {
  ComPrivateKey_Read_KeyLength = -6,  // key length above 1224
  ComPrivateKey_Read_BadKey = -7,     // an unlocked key that cannot be imported (or not a private key of the size)
  ComPrivateKey_Read_LockType = -8,   // unknown lock type
};

// The image (version 2). *size gives the room and returns the length. 0; -1
// unknown key size; -2 size overflow; -3 no room; -4 length mismatch
// ("resultSize: %i, dataSize: %i\r\n").
int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, size_t* size);
// Reads an image: the image length; -1 fewer than 5 bytes; -2 version not 1 or
// 2 ("ComPrivateKey_FromBytes: version read = %u current = %u\r\n"); -3 the
// image is longer than the bytes, or a field runs past its data size; -4 check
// value wrong; -5 key size not 1024 or 2048; -6 key length above 1224; -7 an
// unlocked key that cannot be imported (or is not a private key of the key
// size); -8 unknown lock type. A locked image keeps the ciphertext, IV and
// salt and drops any unlocked key; an unlocked image is imported at once. On
// failure the record is unchanged.
int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, size_t size);

// Results of ComPrivateKey_SaveToFile and ComPublicKey_SaveToFile (the old file stays on failure).
enum ComKey_Save_Result : int {
  ComKey_Save_OK = 0,
  ComKey_Save_CannotCreate = -1,
  ComKey_Save_NoImage = -2,
  ComKey_Save_WriteFailed = -3,
  ComKey_Save_NotPlaced = -4,  // short write, flush or rename failed
};

// Results of ComPrivateKey_LoadFromFile and ComPublicKey_LoadFromFile (the
// record keeps its old key on failure).
enum ComKey_Load_Result : int {
  ComKey_Load_OK = 0,
  ComKey_Load_CannotOpen = -1,
  ComKey_Load_Empty = -2,
  ComKey_Load_TooLarge = -3,  // ComPrivateKey_LoadFromFile: larger than 4096 bytes
  ComKey_Load_ReadFailed = -4,
  ComKey_Load_BadImage = -5,  // a bad (or oversized) image, or the image of another key id
};

// Writes the image to path, or to "certs/<id>.private" when path is none:
// logs "Writing private key to: \"%s\"", writes a new 0600 file (O_EXCL) in
// the same folder, flushes it and renames it over the target. 0; -1 cannot
// create ("File_Open(%s): %i\r\n"); -2 image; -3 write error ("File_WriteAll:
// %i\r\n"); -4 short write, flush or rename failed. On failure the old file stays.
int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path);
// Loads "certs/<id>.private" (logs "Loading private key from: \"%s\"\r\n"). 0;
// -1 cannot open; -2 empty ("File_GetSize: %i\r\n"); -3 larger than 4096
// bytes; -4 read ("File_ReadAll: %i\r\n"); -5 bad image, or the image of another
// key id ("ComPrivateKey_FromBytes: %i\r\n"). On failure the record keeps its
// old key and the file stays.
int ComPrivateKey_LoadFromFile(ComPrivateKey* key);

// MD5 of the image; 16 zero bytes when it cannot be made ("ComPrivateKey_ToBytes: %i\r\n").
void ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t out[16]);
// Sets the mail (cut at 64 characters); empty by default.
void ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail = "");
// Prints "ComPrivateKey", the id, the mail and the lock type (no key bytes).
void ComPrivateKey_Printf(const ComPrivateKey* key);
// Frees the unlocked key (wiping the record's key bytes) and a heap record; clears *key.
void ComPrivateKey_DisposePtr(ComPrivateKey** key);

// --- public keys -------------------------------------------------------------------

struct ComPublicKey {
  uint8_t allocated;                       // heap record; ComPublicKey_DisposePtr frees it
  wUUID id;                                // key id and its text
  char mail[ComKey_MaxMail + 1];           // NUL-terminated
  uint64_t expiry;                         // seconds since 1970; 0 none
  uint32_t keySize;                        // ComKey_Size index
  uint16_t derLength;                      // bytes of the RSAPublicKey DER
  ComKey* key;                             // the public key (owned), or none
  wUUID signerId;                          // signed only
  uint32_t signatureSize;                  // index into ComKey_Sign_Size_Value; 0 unsigned
  uint8_t signature[ComKey_MaxSignature];  // the first ComKey_Sign_Size_Value[signatureSize] bytes
  uint8_t isSigned;                        // the image carried a signature
  uint8_t isVerified;                      // ComPublicKey_SignVerify succeeded
  uint8_t isSelfSigned;                    // signed by the key itself (signer id = key id), verified
};

// As ComPrivateKey_InitializePtr, with "certs/<id>.public" and
// "ComPublicKey_Initialize: %i\r\n".
int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out);
// Results of ComPublicKey_ToBytes.
enum ComPublicKey_Image_Result : int {
  ComPublicKey_Image_OK = 0,
  ComPublicKey_Image_NoKey = -1,
  ComPublicKey_Image_BadSize = -2,
  ComPublicKey_Image_NoRoom = -3,
  ComPublicKey_Image_NoDer = -4,  // the DER could not be made
  ComPublicKey_Image_LengthMismatch = -5,
};

// The public image's own failures of ComPublicKey_FromBytes.
enum ComPublicKey_Read_Result : int {
  ComPublicKey_Read_NoHolder = -6,
  ComPublicKey_Read_BadDer = -7,         // cannot be imported or does not match the key size
  ComPublicKey_Read_SignatureSize = -8,  // not 0, 1024 or 2048
};

// The image (version 2). *size gives the room and returns the length. 0; -1 no
// key; -2 size ("ComPublicKey_GetBytesSize: %i\r\n"); -3 no room; -4 the DER
// could not be made ("ComKey_ToBytes(%i): %i\r\n", "rsa_export: %i\r\n"); -5
// length mismatch ("resultSize: %i, totalSize: %i\r\n").
int ComPublicKey_ToBytes(const ComPublicKey* key, uint8_t* out, size_t* size);
// Reads an image: the image length; -1, -2, -3, -4 as the private image; -5
// key size; -6 no holder ("ComKey_InitializePtr: %i\r\n"); -7 the DER cannot be
// imported or does not match the key size ("ComKey_FromBytes(%u): %i\r\n"); -8
// signature size not 0, 1024 or 2048. A private DER keeps only its public
// part. Signature size 0 clears the signature fields; a signed image sets
// isSigned and, when the signer id is the key id and the signature verifies
// with the key itself, isVerified and isSelfSigned. On failure the record is
// unchanged.
int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, size_t size);
// Results of ComPublicKey_ToBuffer (a failure leaves the buffer unchanged).
enum ComPublicKey_Buffer_Result : int {
  ComPublicKey_Buffer_OK = 0,
  ComPublicKey_Buffer_NoKey = -1,
  ComPublicKey_Buffer_BadSize = -2,
  ComPublicKey_Buffer_NoRoom = -3,
  ComPublicKey_Buffer_CannotGrow = -4,
  ComPublicKey_Buffer_NoImage = -5,
  ComPublicKey_Buffer_NotWritten = -6,  // Buffer_ForwardWrite failed
};

// Appends the image to buffer (growing it when it may grow); *outSize gets
// the length. 0; -1 no key; -2 size; -3 no room; -4 cannot grow; -5 image
// failed ("ComPublicKey_ToBytes: %i\r\n"); -6 ("Buffer_ForwardWrite: %i\r\n").
// On failure the buffer is unchanged.
int ComPublicKey_ToBuffer(const ComPublicKey* key, Buffer* buffer, size_t* outSize);

// As ComPrivateKey_SaveToFile with "Writing public key to: \"%s\"" and
// "certs/<id>.public" (a new file 0644 less the umask).
int ComPublicKey_SaveToFile(const ComPublicKey* key, const char* path);
// Loads "certs/<id>.public" (logs "Loading public key from: \"%s\"\r\n"). 0;
// -1 cannot open; -2 empty (the file is deleted: "File size is %i, deleting
// file!\r\n"); -4 read; -5 bad or oversized image, or one of another key id
// (the file is deleted so that it can be fetched again: "ComPublicKey_FromBytes:
// %i\r\n", then "File removed: %s\r\n" or "Failed to remove file: %s\r\n"). At
// most 4096 bytes are read. On failure the record keeps its old key.
int ComPublicKey_LoadFromFile(ComPublicKey* key);

// Results of ComPublicKey_SignVerify.
enum ComPublicKey_Verify_Result : int {
  ComPublicKey_Verify_OK = 0,
  ComPublicKey_Verify_NoKey = -1,  // no key or no verifier
  ComPublicKey_Verify_NoDer = -2,  // the DER cannot be made
  ComPublicKey_Verify_Unsigned = -5,
  ComPublicKey_Verify_Bad = -6,
};

// Verifies the key's signature over its signed part with verifier: 0, and
// isVerified set and isSelfSigned = (signer id = key id); -1 no key or no
// verifier; -2 the DER cannot be made; -5 unsigned; -6 bad
// ("ComKey_VerifySignature: %i\r\n").
int ComPublicKey_SignVerify(ComPublicKey* key, const ComKey* verifier);
// MD5 of the image; 16 zero bytes when it cannot be made ("ComPublicKey_ToBytes: %i\r\n").
void ComPublicKey_GetHash(const ComPublicKey* key, uint8_t out[16]);
// Sets the mail (cut at 64 characters); empty by default.
void ComPublicKey_SetMail(ComPublicKey* key, const char* mail = "");
// Prints "ComPublicKey", id, mail, expiry, key size, flags, the DER and the
// signature in hex.
void ComPublicKey_Printf(const ComPublicKey* key);
// Frees the key and a heap record; clears *key.
void ComPublicKey_DisposePtr(ComPublicKey** key);

// --- the controller's key pair -----------------------------------------------------

// The core's start-up step: opens "certs/<id>.private"; when it does not load
// and neither key file exists, makes (or reuses) the passphrase file
// "<id>.pwd" (0600, O_EXCL), generates a 1024-bit pair, locks the private key,
// checks the lock, saves both files, prints both records and registers the new
// key with the key-server client. After a generation attempt the id is
// registered again ("Auth_Client_AddKey(%s): %i\r\n"). Returns the result of
// ComPrivateKey_InitializePtr when it ends the step (1 loaded, negative
// failure), else 0 after a generation attempt.
int ComKey_DeviceKeyStep(const char* idText);

// File names of a key id text: "certs/<id>.private", "certs/<id>.public" and
// "<id>.pwd".
ComKey_Path ComKey_PrivatePath(const char* idText);
ComKey_Path ComKey_PublicPath(const char* idText);
ComKey_Path ComKey_PassphrasePath(const char* idText);
