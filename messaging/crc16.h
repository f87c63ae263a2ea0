// CRC-16/X-25 (reflected polynomial 0x8408, start 0xFFFF, final complement),
// shared by link frames, UDP datagrams and the time-series file headers, and
// the masked variant that starts from another value S and finishes with
// (NOT crc) AND S (key images 0xFAFA and 0xAFAF, board-settings blocks 0x0539).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint16_t crc16_Polynomial = 0x8408;  // CCITT 0x1021, reflected

constexpr uint16_t crc16_OfByte(uint32_t byte) {
  uint16_t crc = static_cast<uint16_t>(byte);
  for (int bit = 0; bit < 8; bit++) {
    crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ crc16_Polynomial) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

constexpr std::array<uint64_t, 256> crc16_MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint32_t b = 0; b < 256; b++) t[b] = crc16_OfByte(b);
  return t;
}

// Entry i is the CRC of the byte i, each in a 64-bit word. The running value is
// updated per byte as crc = (crc >> 8) ^ crc16_table[(crc ^ byte) & 0xFF].
inline constexpr std::array<uint64_t, 256> crc16_table = crc16_MakeTable();
static_assert(crc16_table[1] == 0x1189 && crc16_table[255] == 0x0F78);

constexpr uint16_t crc16_X25_Start = 0xFFFF;
constexpr uint16_t crc16_MaskPrivateKey = 0xFAFA;
constexpr uint16_t crc16_MaskPublicKey = 0xAFAF;
constexpr uint16_t crc16_MaskBoardBlock = 0x0539;

// The running value after n more bytes (no final complement). Can't fail.
uint16_t crc16_Update(uint16_t crc, const uint8_t* data, size_t n);
// CRC-16/X-25 of n bytes: ~crc16_Update(0xFFFF, ...). "123456789" gives 0x906E.
uint16_t crc16_X25(const uint8_t* data, size_t n);
// (~crc16_Update(start, ...)) & start.
uint16_t crc16_Masked(uint16_t start, const uint8_t* data, size_t n);
