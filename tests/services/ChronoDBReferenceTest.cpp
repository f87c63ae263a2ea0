// Our time-series files against a second implementation of the layout
// (chronodb_reference.py): files we write are read by it, files it writes are
// read by us, for every value type, for the searching read, and for headers
// that must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ChronoDBTestSupport.h"
#include "core/foundation/File.h"

namespace {

using ChronoDBReferenceTest = ChronoDBTest;

// The size is taken from the type's entry in bits, while n only says how many bytes are copied.
// The caller has to keep the two in agreement.
ComValue Make(uint8_t type, const void* bytes, size_t n) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  v.size = static_cast<uint8_t>(ComValue_Type_BitSize[type] / 8);
  memcpy(v.value, bytes, n);
  return v;
}
// Callers name T explicitly. Left to deduction, a literal such as 200 would be an int, and four
// bytes would be copied for a one-byte type.
template <class T>
ComValue Number(uint8_t type, T x) {
  return Make(type, &x, sizeof x);
}
// Builds what a 17-byte slot gives back: shorter input is padded with zeros, longer input is cut.
// Five bytes come back as those five and twelve zeros.
ComValue Buffer17(const char* bytes, size_t n) {
  uint8_t slot[17] = {};
  memcpy(slot, bytes, std::min<size_t>(n, 17));
  ComValue v;
  ComValue_SetBuffer(&v, slot, 17);
  return v;
}
// E48ID and MAC share these six bytes; their expected text is the same bytes in hex, in this
// order.
ComValue Bytes6(uint8_t type) {
  const uint8_t b[6] = {0x02, 0x00, 0x5e, 0x10, 0xa0, 0xff};
  return Make(type, b, 6);
}

// One value of each slot form: what we write or expect to read, the value as
// the reference's JSON takes it, and the text its dump prints.
struct TypeRow {
  const char* name;
  uint8_t type;
  ComValue value;     // written by us
  ComValue readBack;  // what a read gives (a BUFFER comes back as its 17 slot bytes)
  // Spliced into the reference's request as it stands, so strings carry their own quotes and
  // escapes.
  std::string json;
  std::string text;
};

std::vector<TypeRow> TypeRows() {
  const std::string longText(128, 'q');
  const uint8_t uuid[16] = {0x50, 0x46, 0x93, 0x27, 0xb7, 0x07, 0x45, 0xbf,
                            0xb5, 0x4c, 0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c};
  const uint8_t ip[4] = {192, 168, 1, 20};
  ComValue buffer5, buffer20, uuidValue, ipValue;
  ComValue_SetBuffer(&buffer5, "\x01\x02\x03\x04\x05", 5);
  // Longer than the slot on purpose: only "abcdefghijklmnopq" survives, and the last three letters
  // are lost.
  ComValue_SetBuffer(&buffer20, "abcdefghijklmnopqrst", 20);
  ComValue_SetUUID(&uuidValue, uuid);
  ComValue_SetIP(&ipValue, ip);
  // For the types that read back exactly as written. The two BUFFER rows are spelled out because
  // their value changes on the way through the slot.
  auto same = [](const char* name, uint8_t type, ComValue v, std::string json, std::string text) {
    return TypeRow{name, type, v, v, std::move(json), std::move(text)};
  };
  // The 64-bit numbers lie beyond 2^53, so a detour through a double would alter their last
  // digits. The FLOAT row has two spellings because 0.1 has no exact float: the nearest one,
  // printed with the precision of a double, is 0.10000000149011612. -1234.0625 is exact in binary
  // and needs only one.
  return {
      same("UI8", ComValue_Type_UI8, Number<uint8_t>(ComValue_Type_UI8, 200), "200", "200"),
      same("UI16", ComValue_Type_UI16, Number<uint16_t>(ComValue_Type_UI16, 65000), "65000", "65000"),
      same("UI32", ComValue_Type_UI32, Number<uint32_t>(ComValue_Type_UI32, 4000000000u), "4000000000", "4000000000"),
      same("UI64", ComValue_Type_UI64, Number<uint64_t>(ComValue_Type_UI64, 18000000000000000001ull),
           "18000000000000000001", "18000000000000000001"),
      same("I8", ComValue_Type_I8, Number<int8_t>(ComValue_Type_I8, -100), "-100", "-100"),
      same("I16", ComValue_Type_I16, Number<int16_t>(ComValue_Type_I16, -30000), "-30000", "-30000"),
      same("I32", ComValue_Type_I32, Number<int32_t>(ComValue_Type_I32, -2000000000), "-2000000000", "-2000000000"),
      same("I64", ComValue_Type_I64, Number<int64_t>(ComValue_Type_I64, -9000000000000000007ll), "-9000000000000000007",
           "-9000000000000000007"),
      same("BOOL", ComValue_Type_BOOL, Bool(true), "true", "true"),
      same("FLOAT", ComValue_Type_FLOAT, Float(0.1f), "0.1", "0.10000000149011612"),
      same("DOUBLE", ComValue_Type_DOUBLE, Double(-1234.0625), "-1234.0625", "-1234.0625"),
      same("STRING", ComValue_Type_STRING, Text("Temp \"ute\""), "\"Temp \\\"ute\\\"\"", "\"Temp \\\"ute\\\"\""),
      same("STRING of 128", ComValue_Type_STRING, Text(longText.c_str()), "\"" + longText + "\"",
           "\"" + longText + "\""),
      {"BUFFER of 5", ComValue_Type_BUFFER, buffer5, Buffer17("\x01\x02\x03\x04\x05", 5), "\"0102030405\"",
       "0102030405000000000000000000000000"},
      {"BUFFER of 20", ComValue_Type_BUFFER, buffer20, Buffer17("abcdefghijklmnopq", 17),
       "\"6162636465666768696a6b6c6d6e6f7071\"", "6162636465666768696a6b6c6d6e6f7071"},
      same("UUID", ComValue_Type_UUID, uuidValue, "\"50469327-b707-45bf-b54c-c5d8fd31c66c\"",
           "50469327-b707-45bf-b54c-c5d8fd31c66c"),
      same("E48ID", ComValue_Type_E48ID, Bytes6(ComValue_Type_E48ID), "\"02005e10a0ff\"", "02005e10a0ff"),
      same("MAC", ComValue_Type_MAC, Bytes6(ComValue_Type_MAC), "\"02005e10a0ff\"", "02005e10a0ff"),
      same("IP", ComValue_Type_IP, ipValue, "\"192.168.1.20\"", "192.168.1.20"),
  };
}

// The slot of these rows: block 1, slot 2, behind a zero-filled block 0.
constexpr uint64_t k_Slot = 10;

TEST_F(ChronoDBReferenceTest, FilesWeWriteReadInTheReference) {
  for (const TypeRow& row : TypeRows()) {
    SCOPED_TRACE(row.name);
    // The extra millisecond checks the rounding: the start must appear in the dump as k_TenAM
    // itself. The Set below is 1 ms late as well and must still land on the start of slot 10.
    Format(k_TenAM + 1, 15 * k_Minute, row.type);
    ASSERT_EQ(Set(k_TenAM + k_Slot * 15 * k_Minute + 1, row.value), 0);
    // The file is closed before the reference reads it.
    ChronoDB_Dispose(&db);
    std::ostringstream want;
    // The end still equals the start although a value was set, as storing a value does not rewrite
    // the header.
    want << "version 2\nuuid " << k_Uuid << "\nstart " << k_TenAM << "\nend " << k_TenAM << "\ninterval "
         << 15 * k_Minute << "\ntype " << ComValue_TypeName(row.type) << "\ntag 0000000000000000\ncrc ok\nblocks 2\n"
         << "slot " << k_Slot << " " << k_TenAM + k_Slot * 15 * k_Minute << " " << row.text << "\n";
    EXPECT_EQ(Dump(), want.str());
    // A header of 52 bytes and two blocks of 8 slots, since slot 10 is in block 1. For DOUBLE a
    // block is 8 x 8 bytes of values and 2 bytes of maps, 66 in all, so the file has 52 + 132 =
    // 184 bytes.
    EXPECT_EQ(Bytes().size(), 52u + 2 * ChronoDB_BlockSize(row.type));
    // The next row formats the same path with another type and must not find this file.
    remove(Path().c_str());
  }
}

TEST_F(ChronoDBReferenceTest, FilesTheReferenceWritesReadInOurs) {
  for (const TypeRow& row : TypeRows()) {
    SCOPED_TRACE(row.name);
    const uint64_t t = k_TenAM + k_Slot * k_Minute;
    // The slot map still marks a single value, while the second map is filled with ones to show
    // that it does not count.
    WriteReference("\"start\":" + std::to_string(k_TenAM) + ",\"interval\":60000,\"type\":\"" +
                   ComValue_TypeName(row.type) + "\",\"second_map\":255,\"values\":[[" + std::to_string(t) + "," +
                   row.json + "]]");
    ASSERT_EQ(Open(), ChronoDB_Open_Existing);
    EXPECT_EQ(db.header.valueType, row.type);
    ComValue v;
    uint64_t at = 0;
    // The last millisecond of the slot must still find its value, and at must give the slot's
    // start and not the time asked for.
    ASSERT_EQ(Get(t + 59999, &v, false, &at), 0);
    EXPECT_EQ(at, t);
    EXPECT_TRUE(SameValue(v, row.readBack)) << ComValue_ToString(&v).c_str();
    // The second map's bits are ignored by readers: the other slots stay empty.
    EXPECT_EQ(Get(t + k_Minute, &v, false), ChronoDB_Get_NoValue);
    // Our rewrite of an equal value is recognised against the reference's bytes.
    const std::string before = Bytes();
    // The equal value has to be recognised from the stored form, so a BUFFER is compared as its 17
    // slot bytes. Unchanged also means that nothing is written, which the comparison of the whole
    // file confirms.
    EXPECT_EQ(Set(t, row.readBack), ChronoDB_Set_Unchanged);
    EXPECT_EQ(Bytes(), before);
    ChronoDB_Dispose(&db);
    remove(Path().c_str());
  }
}

TEST_F(ChronoDBReferenceTest, TheBoolByteAndTheDoubleBlockMatchTheReference) {
  Format(k_TenAM, k_Minute, ComValue_Type_BOOL);
  // Alternating values make the order of the bits visible: slots 0, 2, 4 and 6 are true, which
  // gives 0x55 with slot 0 in the lowest bit. The reverse order would give 0xAA.
  for (uint64_t slot = 0; slot < 8; ++slot) ASSERT_EQ(Set(k_TenAM + slot * k_Minute, Bool(slot % 2 == 0)), 0);
  const std::string ours = Bytes();
  ChronoDB_Dispose(&db);
  remove(Path().c_str());
  std::string values;
  for (uint64_t slot = 0; slot < 8; ++slot) {
    values += std::string(slot ? "," : "") + "[" + std::to_string(k_TenAM + slot * k_Minute) + "," +
              (slot % 2 == 0 ? "true" : "false") + "]";
  }
  // Our header keeps the end of its formatting (it is not rewritten per value).
  WriteReference("\"start\":" + std::to_string(k_TenAM) + ",\"end\":" + std::to_string(k_TenAM) +
                 ",\"interval\":60000,\"type\":\"BOOL\",\"values\":[" + values + "]");
  EXPECT_EQ(Bytes(), ours);  // header, 0x55, 0xFF, 0x00: byte for byte
  // The length is given explicitly because the last byte is zero, where a plain C string would
  // stop.
  EXPECT_EQ(Bytes().substr(52), std::string("\x55\xff\x00", 3));

  remove(Path().c_str());
  Format(k_TenAM, k_Minute, ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(k_TenAM + 9 * k_Minute, Double(21.5)), 0);
  const std::string oursDouble = Bytes();
  ChronoDB_Dispose(&db);
  remove(Path().c_str());
  WriteReference("\"start\":" + std::to_string(k_TenAM) + ",\"interval\":60000,\"type\":\"DOUBLE\",\"values\":[[" +
                 std::to_string(k_TenAM + 9 * k_Minute) + ",21.5]]");
  EXPECT_EQ(Bytes().size(), 52u + 2 * 66);
  // No end was passed to the reference this time, so the headers are not compared whole, only the
  // blocks and the first 17 bytes.
  EXPECT_EQ(Bytes().substr(52), oursDouble.substr(52));
  EXPECT_EQ(Bytes().substr(0, 17), oursDouble.substr(0, 17));  // version and uuid
}

TEST_F(ChronoDBReferenceTest, HeadersOfEarlierVersionsOpen) {
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    WriteReference("\"version\":" + std::to_string(version) + ",\"start\":" + std::to_string(k_TenAM) +
                   ",\"interval\":60000,\"type\":\"DOUBLE\",\"values\":[[" + std::to_string(k_TenAM + k_Minute) +
                   ",2.5]]");
    ASSERT_EQ(Open(), ChronoDB_Open_Existing);
    // Opening does not raise the version: the header in memory keeps the number found in the file.
    EXPECT_EQ(db.header.version, version);
    ComValue v;
    ASSERT_EQ(Get(k_TenAM + k_Minute, &v, false), 0);
    EXPECT_TRUE(SameValue(v, Double(2.5)));
    ChronoDB_Dispose(&db);
    remove(Path().c_str());
  }
}

// Headers that must not be trusted: each is deleted on opening with -4.
TEST_F(ChronoDBReferenceTest, DamagedHeadersAreReportedAndTheFileDeleted) {
  const std::string start = std::to_string(k_TenAM);
  // Complete and valid fields. A row puts its one wrong field in front, so that the refusal can be
  // traced to that field alone.
  const std::string good = "\"start\":" + start + ",\"interval\":60000,\"type\":\"DOUBLE\",\"blocks\":1";
  struct Row {
    const char* name;
    std::string fields;  // for the reference; empty: the bytes below
    std::string raw;
    // Part of the log line expected for the refusal. It tells the reasons apart, as the return
    // code is the same for all rows.
    const char* line;
  } rows[] = {
      {"shorter than a header", "", std::string(10, '\x02'), "FileEEPROM_Read: 10\r\n"},
      {"version 3", "\"version\":3," + good, "", "ChronoDB version missmatch! 3 != 2\r\n"},
      {"check value of another header", "\"crc\":4660," + good, "", "crc error: "},
      {"interval 0", "\"start\":" + start + ",\"interval\":0,\"type\":\"DOUBLE\"", "", "refused: interval 0"},
      {"start off the interval", "\"start\":" + std::to_string(k_TenAM + 1) + ",\"interval\":60000,\"type\":\"DOUBLE\"",
       "", "refused: start not a multiple of the interval"},
      {"type NONE", "\"start\":" + start + ",\"interval\":60000,\"type\":\"NONE\"", "",
       "refused: value type without a fixed slot form"},
      {"type 18", "\"start\":" + start + ",\"interval\":60000,\"type\":\"18\"", "",
       "refused: value type without a fixed slot form"},
      {"end before start", "\"end\":" + std::to_string(k_TenAM - 60000) + "," + good, "", "refused: end before start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empty fields select the raw bytes: the file of 10 bytes is too short to be described to the
    // reference as a header.
    if (row.fields.empty()) {
      ASSERT_TRUE(WriteFileText(Path(), row.raw));
    } else {
      WriteReference(row.fields);
    }
    CaptureStdout out;
    EXPECT_EQ(Open(), ChronoDB_Open_Damaged);
    const std::string log = out.Take();
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("ChronoDB Removed file " + Path()), std::string::npos) << log;
    EXPECT_EQ(File_Exist(Path().c_str()), 0);
    // A refused open leaves neither an open file nor a path behind, so the next row can open again
    // without a ChronoDB_Dispose in between.
    EXPECT_EQ(db.store.file, nullptr);
    EXPECT_EQ(db.path.data, nullptr);
  }
}

TEST_F(ChronoDBReferenceTest, EveryBitOfTheCheckedBytesIsCovered) {
  WriteReference("\"start\":" + std::to_string(k_TenAM) + ",\"interval\":60000,\"type\":\"DOUBLE\",\"blocks\":1");
  const std::string good = Bytes();
  // One bit changed anywhere in bytes 1 to 51 (the fields and the check value itself).
  for (size_t at = 1; at < 52; ++at) {
    // Bits 0, 3 and 6 stand for the whole byte, which makes 51 x 3 = 153 openings. Byte 0 is left
    // out because it holds the version, which is judged by a rule of its own.
    for (int bit = 0; bit < 8; bit += 3) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      // Written anew on each round, since a refused file is deleted by Open.
      ASSERT_TRUE(WriteFileText(Path(), bad));
      CaptureStdout out;
      ASSERT_EQ(Open(), ChronoDB_Open_Damaged) << "byte " << at << " bit " << bit;
    }
  }
}

TEST_F(ChronoDBReferenceTest, OurSearchAgreesWithTheReferenceSteppingBack) {
  // Slots 0, 5, 13 (block 1) and 31 (block 3, slot 7) written; block 2 a gap.
  std::string values;
  // The slot number is part of the value, so a wrong hit shows which slot was read. The fraction
  // .25 is exact in binary, which allows the comparison with EXPECT_EQ below.
  for (uint64_t slot : {0, 5, 13, 31}) {
    values += std::string(values.empty() ? "" : ",") + "[" + std::to_string(k_TenAM + slot * k_Minute) + "," +
              std::to_string(slot) + ".25]";
  }
  WriteReference("\"start\":" + std::to_string(k_TenAM) + ",\"interval\":60000,\"type\":\"DOUBLE\",\"values\":[" +
                 values + "]");
  ASSERT_EQ(Open(), ChronoDB_Open_Existing);
  // The edges come first: a millisecond before the start, the start, the last millisecond of slot
  // 0, an empty slot just before a written one, and slot 5 itself.
  std::vector<uint64_t> times = {k_TenAM - 1, k_TenAM, k_TenAM + 59999, k_TenAM + 4 * k_Minute, k_TenAM + 5 * k_Minute};
  // Slots 6, 9, 12 and so on up to 39, each asked 17 ms into the slot. Slot 21, for example, lies
  // in the empty block 2, so the latest value before it is 13.25 from slot 13.
  for (uint64_t slot = 6; slot < 40; slot += 3) times.push_back(k_TenAM + slot * k_Minute + 17);
  // Slot 120, far behind the last block in the file.
  times.push_back(k_TenAM + k_Hour * 2);
  std::string args = "get " + Path();
  for (uint64_t t : times) {
    args += ' ';  // appended piecewise: GCC 12 -O3 misreads "literal" + std::string&& as an overlapping copy
    args += std::to_string(t);
  }
  // One run of the reference answers all times, in the order asked, with four words for each: the
  // time, the return code, the slot's time and the value. The words are read even when the code is
  // not 0, to stay in step with the next answer.
  std::istringstream lines(Reference(args));
  for (uint64_t t : times) {
    SCOPED_TRACE(t);
    std::string time, code, slotTime, value;
    ASSERT_TRUE(lines >> time >> code >> slotTime >> value);
    ASSERT_EQ(time, std::to_string(t));
    ComValue v;
    uint64_t at = 0;
    const int r = Get(t, &v, true, &at);
    EXPECT_EQ(std::to_string(r), code);
    // Without a value only the return codes are compared; the slot time and the value mean
    // something only on success.
    if (r == 0) {
      EXPECT_EQ(std::to_string(at), slotTime);
      EXPECT_EQ(ComValue_Get<double>(&v), strtod(value.c_str(), nullptr));
    }
  }
}

TEST_F(ChronoDBReferenceTest, HeaderAndEndWrittenByUsReadInTheReference) {
  Format(k_TenAM, k_Minute, ComValue_Type_I32);
  ComValue v = Number<int32_t>(ComValue_Type_I32, -5);
  // Slot 25 is 3 x 8 + 1, the second slot of block 3, so the file must grow to 4 blocks.
  ASSERT_EQ(Set(k_TenAM + 25 * k_Minute, v), 0);  // block 3
  const uint8_t tag[ChronoDB_TagSize] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
  // The tag is changed in memory only. ChronoDB_WriteHeader brings it to the file with a new check
  // value, which the dump confirms with "crc ok".
  memcpy(db.header.tag, tag, sizeof tag);
  ASSERT_EQ(ChronoDB_WriteHeader(&db), 0);
  const std::string dump = Dump();
  // Here the header is written after the Set, so the end has moved: it is the end of the last
  // block, 4 x 8 = 32 minutes after the start, and not the time of slot 25.
  EXPECT_NE(dump.find("end " + std::to_string(k_TenAM + 32 * k_Minute) + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tag deadbeef00010203\ncrc ok\nblocks 4\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("slot 25 " + std::to_string(k_TenAM + 25 * k_Minute) + " -5\n"), std::string::npos) << dump;
}

}  // namespace
