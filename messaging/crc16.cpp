#include "messaging/crc16.h"

#include <array>
#include <cstring>

namespace {

// Slicing by 8: slice[k][b] is the contribution of byte b followed by k zero
// bytes, so eight bytes fold in with eight independent look-ups instead of a
// chain of eight dependent ones.
using Slices = std::array<std::array<uint16_t, 256>, 8>;

constexpr Slices MakeSlices() {
  Slices s{};
  for (uint32_t b = 0; b < 256; b++) s[0][b] = static_cast<uint16_t>(crc16_table[b]);
  for (int k = 1; k < 8; k++) {
    for (uint32_t b = 0; b < 256; b++) {
      const uint16_t prev = s[k - 1][b];
      s[k][b] = static_cast<uint16_t>((prev >> 8) ^ s[0][prev & 0xFF]);
    }
  }
  return s;
}

alignas(64) constexpr Slices k_Slices = MakeSlices();

}  // namespace

uint16_t crc16_Update(uint16_t crc, const uint8_t* data, size_t n) {
  uint32_t c = crc;
  while (n >= 8) {
    uint64_t v;
    memcpy(&v, data, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    v ^= c;
    c = k_Slices[7][v & 0xFF] ^ k_Slices[6][(v >> 8) & 0xFF] ^ k_Slices[5][(v >> 16) & 0xFF] ^
        k_Slices[4][(v >> 24) & 0xFF] ^ k_Slices[3][(v >> 32) & 0xFF] ^ k_Slices[2][(v >> 40) & 0xFF] ^
        k_Slices[1][(v >> 48) & 0xFF] ^ k_Slices[0][v >> 56];
    data += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ k_Slices[0][(c ^ *data++) & 0xFF];
  return static_cast<uint16_t>(c);
}

uint16_t crc16_X25(const uint8_t* data, size_t n) {
  return static_cast<uint16_t>(~crc16_Update(crc16_X25_Start, data, n));
}

uint16_t crc16_Masked(uint16_t start, const uint8_t* data, size_t n) {
  return static_cast<uint16_t>(~crc16_Update(start, data, n) & start);
}
