// Answers of the key server to "GetKey", as the encrypted session hands them
// over: the reader on any bytes. It may not read outside the bytes, and the
// images it accepts lie inside them, belong to the id asked for and read again
// as images of that length.
//
// The first input byte chooses the id asked for: bit 0 the id of the seeds
// (00112233-4455-6677-8899-aabbccddeeff), else another one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzQuiet.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"

namespace {

constexpr uint8_t k_Seeded[UUID_Size] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint8_t k_Other[UUID_Size] = {0x53, 0x45, 0x52, 0x56, 0, 0, 0, 0, 0, 0, 0xff, 0x2a, 0x05, 0x74, 0x6b, 0x16};

bool Inside(const uint8_t* p, size_t n, const uint8_t* body, size_t size) {
  return p >= body && n <= size && static_cast<size_t>(p - body) <= size - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* id = (data[0] & 1) != 0 ? k_Seeded : k_Other;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  Auth_ClientKeyAnswer answer{};
  if (Auth_Client_ReadKeyAnswer(body, n, id, &answer) != Auth_Client_Answer_OK) return 0;
  if (answer.version != 1 && answer.version != 2) abort();
  if (answer.privateImage != nullptr) {
    if (!Inside(answer.privateImage, answer.privateLength, body, n)) abort();
    ComPrivateKey* key = nullptr;
    ComPrivateKey_InitializePtr(nullptr, &key);
    const int length = ComPrivateKey_FromBytes(key, answer.privateImage, answer.privateLength);
    if (length != static_cast<int>(answer.privateLength) || memcmp(key->id.bytes, id, UUID_Size) != 0 ||
        key->lockType != ComPrivateKey_Lock_AES_256_CBC) {
      abort();
    }
    ComPrivateKey_DisposePtr(&key);
  }
  if (answer.publicImage != nullptr) {
    if (!Inside(answer.publicImage, answer.publicLength, body, n)) abort();
    ComPublicKey* key = nullptr;
    ComPublicKey_InitializePtr(nullptr, &key);
    const int length = ComPublicKey_FromBytes(key, answer.publicImage, answer.publicLength);
    if (length != static_cast<int>(answer.publicLength) || memcmp(key->id.bytes, id, UUID_Size) != 0) abort();
    ComPublicKey_DisposePtr(&key);
  }
  return 0;
}
