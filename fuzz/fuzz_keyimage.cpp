// Key images as they come from key files and the key server: the private and
// the public reader on any bytes. Neither may read outside the bytes, and an
// image either reader accepts must be written again and read back.
//
// The first input byte chooses: bit 0 the public reader (else the private
// one); bit 1 seals the image (its data size and check value made to fit the
// bytes), so that the fuzzer reaches the fields behind the check value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzQuiet.h"
#include "messaging/ComKey.h"
#include "messaging/crc16.h"

namespace {

void Seal(std::vector<uint8_t>& image, uint16_t start) {
  if (image.size() < 5 || image.size() - 5 > UINT16_MAX) return;
  const size_t dataSize = image.size() - 5;
  image[1] = static_cast<uint8_t>(dataSize >> 8);
  image[2] = static_cast<uint8_t>(dataSize);
  const uint16_t check = crc16_Masked(start, image.data() + 3, dataSize);
  image[3 + dataSize] = static_cast<uint8_t>(check >> 8);
  image[4 + dataSize] = static_cast<uint8_t>(check);
}

template <class T>
void RoundTrip(T* record, const std::vector<uint8_t>& image, int (*from)(T*, const uint8_t*, size_t),
               int (*to)(const T*, uint8_t*, size_t*)) {
  const int length = from(record, image.data(), image.size());
  if (length > static_cast<int>(image.size())) abort();
  if (length <= 0) return;
  uint8_t out[ComKey_MaxImage];
  size_t n = sizeof out;
  if (to(record, out, &n) != 0) return;  // an unsigned key with a mail over 64 characters, etc.
  if (from(record, out, n) != static_cast<int>(n)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static ComPrivateKey* priv = [] {
    ComPrivateKey* k = nullptr;
    ComPrivateKey_InitializePtr(nullptr, &k);
    return k;
  }();
  static ComPublicKey* pub = [] {
    ComPublicKey* k = nullptr;
    ComPublicKey_InitializePtr(nullptr, &k);
    return k;
  }();
  const uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  const bool isPublic = (mode & 1) != 0;
  if ((mode & 2) != 0) Seal(image, isPublic ? crc16_MaskPublicKey : crc16_MaskPrivateKey);
  if (isPublic) {
    RoundTrip(pub, image, ComPublicKey_FromBytes, ComPublicKey_ToBytes);
  } else {
    RoundTrip(priv, image, ComPrivateKey_FromBytes, ComPrivateKey_ToBytes);
  }
  return 0;
}
