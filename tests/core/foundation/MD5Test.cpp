/*
 * Checks MD5 over memory, over pieces and over files against published digests and the system's
 * md5sum. The piecewise tests follow the order Init, Update as often as needed, then Final, and
 * expect the same digest however the data is split. The File_Hash tests share a fixture that
 * writes one random file and gets its reference digest; they also check that the stream position
 * is kept and that failures leave the digest alone. Fixed seeds make the input repeatable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/Log.h"
#include "core/foundation/MD5.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Hex(const uint8_t digest[MD5_DigestSize]) {
  char text[MD5_StringSize];
  // Returned as std::string, so the text is copied before the local buffer goes away.
  return hex_toString(digest, text, sizeof text);
}

// md5sum's digest of a file, run now: the independent reference.
std::string Md5sum(const std::string& path) {
  FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  // The line starts with the 32 digits, followed by the file name. Failure gives an empty string,
  // which callers catch by checking for a size of 32.
  return got ? std::string(line, 32) : "";
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Feeds data in pieces of random sizes (0 to 130 bytes, so that pieces both
// fill and overrun the 64-byte buffer).
std::string DigestInRandomPieces(const std::vector<uint8_t>& data, std::mt19937& rng) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  std::uniform_int_distribution<size_t> piece(0, 130);
  size_t at = 0;
  while (at < data.size()) {
    // The last piece is cut to what is left. A piece of 0 leaves the position as it is and tests
    // an empty Update.
    const size_t n = std::min(piece(rng), data.size() - at);
    MD5_Update(&ctx, data.data() + at, n);
    at += n;
  }
  uint8_t digest[MD5_DigestSize];
  MD5_Final(digest, &ctx);
  return Hex(digest);
}

TEST(MD5, Rfc1321TestSuite) {
  // RFC 1321 appendix A.5.
  struct Row {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& row : rows) {
    // Compares pointers: the result lives in the shared g_MD5_String, which the next call
    // overwrites, so a digest needed later must be copied.
    EXPECT_EQ(MD5_HashToString(row.text, strlen(row.text)), g_MD5_String);
    EXPECT_STREQ(g_MD5_String, row.digest) << '"' << row.text << '"';
  }
  EXPECT_STREQ(MD5_HashToString(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, PiecesAroundTheBlockEdgesMatchMd5sum) {
  TempDir dir;
  std::mt19937 rng(1321);
  // MD5 padding takes at least 9 bytes: 55 + 9 = 64 still fits one block, while 56 needs a second.
  // The other sizes lie around one block and around 8192 bytes, which is 128 blocks.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 8191u, 8192u, 8193u}) {
    const std::vector<uint8_t> data = RandomBytes(n, rng);
    const std::string path = dir / ("data" + std::to_string(n));
    ASSERT_TRUE(WriteFileText(path, std::string(data.begin(), data.end())));
    const std::string expected = Md5sum(path);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(MD5_HashToString(data.data(), data.size()), expected) << n;
    // The generator runs on between rounds, so the same data is split differently in the four
    // rounds.
    for (int round = 0; round < 4; ++round) EXPECT_EQ(DigestInRandomPieces(data, rng), expected) << n;
  }
}

TEST(MD5, FixedPieceSizesMatchOneCall) {
  std::mt19937 rng(5);
  const std::vector<uint8_t> data = RandomBytes(1000, rng);
  const std::string whole = MD5_HashToString(data.data(), data.size());
  // 1 fills the buffer byte by byte, 63 shifts against the block edge with each call, and 200
  // spans three whole blocks and 8 bytes more.
  for (size_t step : {1u, 63u, 200u}) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (size_t at = 0; at < data.size(); at += step)
      MD5_Update(&ctx, data.data() + at, std::min(step, data.size() - at));
    uint8_t digest[MD5_DigestSize];
    MD5_Final(digest, &ctx);
    EXPECT_EQ(Hex(digest), whole) << step;
  }
}

TEST(MD5, FinalClearsTheContext) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, "abc", 3);
  uint8_t digest[MD5_DigestSize];
  MD5_Final(digest, &ctx);
  const MD5_CTX zero{};
  // The whole context must be zero afterwards, so it cannot take more data until MD5_Init has run
  // again.
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
  MD5_Init(&ctx);  // reusable after a new start
  MD5_Update(&ctx, "abc", 3);
  MD5_Final(digest, &ctx);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// Over 2^29 bytes the count leaves the low word; the length in the padding
// must carry into the high word. Reference: md5sum over /dev/zero.
TEST(MD5, CountCarriesPast512MiB) {
  // 2^29 bytes are 2^32 bits, so the bit count ends with 1 in the high word and 100 * 8 = 800 in
  // the low one.
  constexpr size_t k_Total = (size_t{1} << 29) + 100;
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // 100 bytes leave 36 in the 64-byte buffer, so the 512 pieces of 1 MiB that follow all start in
  // the middle of a block.
  MD5_Update(&ctx, zeros.data(), 100);
  for (size_t left = k_Total - 100; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    MD5_Update(&ctx, zeros.data(), n);
    left -= n;
  }
  uint8_t digest[MD5_DigestSize];
  MD5_Final(digest, &ctx);
  FILE* p = popen(("head -c " + std::to_string(k_Total) + " /dev/zero | md5sum").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_EQ(Hex(digest), std::string(line, 32));
}

// --- File_Hash ---------------------------------------------------------------

class FileHash : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on the file and a
  // full reference digest.
  void SetUp() override {
    std::mt19937 rng(1114);
    data_ = RandomBytes(3 * MD5_FileChunk + 17, rng);  // several read blocks and a tail
    path_ = dir_ / "file.bin";
    ASSERT_TRUE(WriteFileText(path_, std::string(data_.begin(), data_.end())));
    expected_ = Md5sum(path_);
    ASSERT_EQ(expected_.size(), 32u);
  }
  TempDir dir_;
  std::vector<uint8_t> data_;
  std::string path_;
  std::string expected_;
};

TEST_F(FileHash, ByPath) {
  uint8_t digest[MD5_DigestSize];
  ASSERT_EQ(File_Hash(nullptr, path_.c_str(), digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), expected_);
  // An empty file.
  ASSERT_TRUE(WriteFileText(dir_ / "empty", ""));
  ASSERT_EQ(File_Hash(nullptr, (dir_ / "empty").c_str(), digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileHash, StreamInTheMiddleKeepsItsPosition) {
  FILE* f = fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Starting halfway shows that the hash covers the file from its beginning and not from the
  // current position.
  const long middle = static_cast<long>(data_.size() / 2);
  ASSERT_EQ(fseek(f, middle, SEEK_SET), 0);
  uint8_t digest[MD5_DigestSize];
  ASSERT_EQ(File_Hash(f, nullptr, digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), expected_);
  EXPECT_EQ(ftell(f), middle);
  EXPECT_EQ(fgetc(f), data_[middle]);  // reading goes on from there
  EXPECT_FALSE(feof(f));
  // A stream wins over a path.
  ASSERT_EQ(File_Hash(f, "/no/such/file", digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), expected_);
  fclose(f);
}

TEST_F(FileHash, StreamWithUnflushedWrites) {
  FILE* f = fopen((dir_ / "w.bin").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data_.data(), 1, data_.size(), f), data_.size());
  // The data was written through this same stream, which now stands at 100. The hash must cover it
  // from byte 0 and then return to 100.
  ASSERT_EQ(fseek(f, 100, SEEK_SET), 0);
  uint8_t digest[MD5_DigestSize];
  ASSERT_EQ(File_Hash(f, nullptr, digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), expected_);
  EXPECT_EQ(ftell(f), 100);
  fclose(f);
}

// An error flag left on the stream by an earlier call is not a read error of the hash.
TEST_F(FileHash, EarlierStreamErrorIsNotAReadError) {
  FILE* f = fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fputc('x', f), EOF);  // writing to a read-only stream sets its error flag
  ASSERT_TRUE(ferror(f));
  uint8_t digest[MD5_DigestSize];
  // The flag is already set on entry, so File_Hash must tell a failure of its own reads from one
  // left by the caller.
  EXPECT_EQ(File_Hash(f, nullptr, digest), File_Hash_OK);
  EXPECT_EQ(Hex(digest), expected_);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
}

TEST_F(FileHash, Failures) {
  uint8_t digest[MD5_DigestSize];
  memset(digest, 0xAA, sizeof digest);
  // Compared at the end: the calls between here and there all fail, and none may write to digest.
  const std::string untouched = Hex(digest);

  EXPECT_EQ(File_Hash(nullptr, nullptr, digest), File_Hash_NoInput);

  const std::string missing = dir_ / "missing.bin";
  {
    CaptureStdout out;
    EXPECT_EQ(File_Hash(nullptr, missing.c_str(), digest), File_Hash_CannotOpen);
    EXPECT_EQ(out.Take(), "File_Open(" + missing + ", rb): No such file or directory\r\n");
  }
  {
    // Would be cut at 1023 characters: refused rather than opening another file.
    const std::string longer = std::string(1100, 'x');
    CaptureStdout out;
    EXPECT_EQ(File_Hash(nullptr, longer.c_str(), digest), File_Hash_CannotOpen);
    // rfind with position 0 tests for a prefix, so the system's error text after the colon is left
    // open.
    EXPECT_EQ(out.Take().rfind("File_Open(" + longer + ", rb): ", 0), 0u);
  }

  // A pipe cannot be set to its start.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* pipe_in = fdopen(fds[0], "rb");
  ASSERT_NE(pipe_in, nullptr);
  EXPECT_EQ(File_Hash(pipe_in, nullptr, digest), File_Hash_NoPosition);
  // Closes fds[0] as well, since the stream took it over; the write end has to be closed
  // separately.
  fclose(pipe_in);
  close(fds[1]);

  // A write-only stream fails to read; its position is put back.
  FILE* w = fopen((dir_ / "wo.bin").c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(fwrite(data_.data(), 1, 1000, w), 1000u);
  // Position 300 differs from both the start and the end of the 1000 bytes, so the check below
  // shows a real restore.
  ASSERT_EQ(fseek(w, 300, SEEK_SET), 0);
  EXPECT_EQ(File_Hash(w, nullptr, digest), File_Hash_ReadFailed);
  EXPECT_EQ(ftell(w), 300);
  fclose(w);

  EXPECT_EQ(Hex(digest), untouched);
}

}  // namespace
