/*
 * Checks the CRC-16 code from three sides: known values over the nine digits "123456789", the
 * lookup table against a separate Python implementation, and the fast update against a plain loop
 * over that table. The table test is the base of the others, because ByTable is only as good as
 * the table it reads. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GoldenWire.h"
#include "messaging/crc16.h"
#include "support/TestSupport.h"

namespace {

// The running value one byte at a time straight from the table, as the
// table's contract defines it.
uint16_t ByTable(uint16_t crc, const uint8_t* p, size_t n) {
  while (n-- > 0) crc = static_cast<uint16_t>((crc >> 8) ^ crc16_table[(crc ^ *p++) & 0xFF]);
  return crc;
}

const uint8_t* Check() { return reinterpret_cast<const uint8_t*>("123456789"); }

}  // namespace

TEST(Crc16, X25CheckValue) {
  EXPECT_EQ(crc16_X25(Check(), 9), 0x906E);
  EXPECT_EQ(crc16_X25(Check(), 9), k_GoldenCrcX25);
  EXPECT_EQ(crc16_X25(nullptr, 0), 0x0000);  // ~0xFFFF
}

TEST(Crc16, MaskedVariantsMatchTheReference) {
  EXPECT_EQ(crc16_Masked(crc16_MaskPrivateKey, Check(), 9), k_GoldenCrcMaskedFAFA);
  EXPECT_EQ(crc16_Masked(crc16_MaskPublicKey, Check(), 9), k_GoldenCrcMaskedAFAF);
  EXPECT_EQ(crc16_Masked(crc16_MaskBoardBlock, Check(), 9), k_GoldenCrcMasked0539);
}

TEST(Crc16, TableEntriesAreCrcsOfSingleBytes) {
  EXPECT_EQ(crc16_table[0], 0u);
  // 0x80 has only the top bit of the byte set: seven right shifts bring it to bit 0, and the
  // eighth shifts it out and XORs the polynomial in.
  EXPECT_EQ(crc16_table[0x80], 0x8408u);  // the polynomial itself
  // Every entry against the bitwise CRC of the reference (start 0, no complement).
  const std::string command = "/usr/bin/python3 -B -c \"import sys; sys.path.insert(0, '" +
                              std::string(DORV_TEST_DATA) +
                              "'); import wire_reference as w; "
                              "print(' '.join('%04x' % (~w.crc16_x25(bytes([i]), 0) & 0xFFFF) for i in range(256)))\"";
  std::string reference;
  // crc16_x25 complements its result, so the command complements it back; the & 0xFFFF is needed
  // because Python's ~ gives a negative number.
  ASSERT_EQ(RunCommand(command, &reference), 0);
  std::string ours;
  for (int i = 0; i < 256; i++) {
    char entry[8];
    // The space goes before each entry but the first, as Python's ' '.join places it.
    snprintf(entry, sizeof entry, i == 0 ? "%04x" : " %04x", static_cast<unsigned>(crc16_table[i]));
    ours += entry;
  }
  EXPECT_EQ(ours + "\n", reference);
}

TEST(Crc16, WordWiseUpdateEqualsByteWise) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(1031);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 500, 1031}) {
    for (size_t offset : {0, 1, 3}) {
      // The 1031-byte run fits only at offset 0; the shorter ones are tried at all three
      // alignments.
      if (offset + n > data.size()) continue;
      const uint16_t start = static_cast<uint16_t>(rng());
      EXPECT_EQ(crc16_Update(start, data.data() + offset, n), ByTable(start, data.data() + offset, n))
          << "n=" << n << " offset=" << offset;
    }
  }
}

TEST(Crc16, UpdateChainsAcrossPieces) {
  const uint16_t whole = crc16_Update(0xFFFF, Check(), 9);
  // crc16_Update returns the running value uncomplemented, so it can be fed straight back in as
  // the next start.
  const uint16_t parts = crc16_Update(crc16_Update(0xFFFF, Check(), 4), Check() + 4, 5);
  EXPECT_EQ(whole, parts);
}
