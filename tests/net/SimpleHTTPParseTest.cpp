// The parts of the HTTP client that read a response without the network: the
// status table and its texts, the head, Content-Length and the chunked framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SimpleHTTPClient.h"

namespace {

TEST(SimpleHTTPStatus, TableHoldsTheSixtyTwoCodesInOrderWithTheirTexts) {
  std::vector<int32_t> want = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206,
                               207, 208, 226, 300, 301, 302, 303, 304, 305, 307, 308};
  for (int32_t c = 400; c <= 418; ++c) want.push_back(c);
  for (int32_t c : {421, 422, 423, 424, 425, 426, 428, 429, 431, 451}) want.push_back(c);
  for (int32_t c = 500; c <= 508; ++c) want.push_back(c);
  want.push_back(510);
  want.push_back(511);
  ASSERT_EQ(want.size(), std::size(SimpleHTTPClient_HTTPStatusCodes));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(SimpleHTTPClient_HTTPStatusCodes[i].code, want[i]);
    EXPECT_GT(strlen(SimpleHTTPClient_HTTPStatusCodes[i].text), 1u);
    EXPECT_EQ(SimpleHTTPClient_IsKnownStatus(want[i]), 1);
  }
  for (int32_t code : {0, 99, 104, 209, 299, 306, 419, 420, 427, 509, 512, 600, -1}) {
    EXPECT_EQ(SimpleHTTPClient_IsKnownStatus(code), 0) << code;
  }
}

TEST(SimpleHTTPStatus, TextsOfErrorsAndStatuses) {
  const std::pair<int32_t, const char*> rows[] = {
      {1, "Timeout"},
      {2, "Connection failed"},
      {3, "Write failed"},
      {4, "Read failed"},
      {5, "Out of memory"},
      {6, "Invalid code"},
      {7, "Invalid header"},
      {8, "Unknown error"},
      {9, "Invalid content type"},
      {10, "Invalid JSON"},
      {11, "Failed on save"},
      {12, "Local file not exists"},
      {13, "Response head too large"},
      {14, "Response body too large"},
      {15, "Invalid content length"},
      {16, "Invalid transfer encoding"},
      {17, "Unknown error"},
      {200, "OK"},
      {226, "IM Used"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
      {299, "Unknown error"},
      {-5, "Unknown error"},
  };
  for (const auto& [code, text] : rows) EXPECT_STREQ(SimpleHTTPClient_StatusText(code), text) << code;
}

struct LengthCase {
  const char* text;
  int result;
  uint64_t value;
};

TEST(SimpleHTTPContentLength, DigitsOnlyAndNoOverflow) {
  const LengthCase rows[] = {
      {"0", 0, 0},
      {"5", 0, 5},
      {"0012", 0, 12},
      {"1048576  ", 0, 1048576},  // trailing blanks are allowed
      {"9007199254740992", 0, 9007199254740992ull},
      {"9007199254740993", -1, 0},  // beyond 2^53
      {"99999999999999999999999", -1, 0},
      {"", -1, 0},
      {"   ", -1, 0},
      {"-1", -1, 0},
      {"+5", -1, 0},
      {"12abc", -1, 0},
      {"1 2", -1, 0},
      {"0x10", -1, 0},
      {"5,5", -1, 0},
      {"1e3", -1, 0},
  };
  for (const LengthCase& r : rows) {
    uint64_t value = 777;
    EXPECT_EQ(SimpleHTTPClient_ParseContentLength(r.text, strlen(r.text), &value), r.result) << r.text;
    EXPECT_EQ(value, r.result == 0 ? r.value : 777) << r.text;
  }
}

struct HeadCase {
  const char* name;
  std::string head;
  int result;
  int32_t status;
  int64_t contentLength;
  int chunked;
};

TEST(SimpleHTTPHead, StatusLineHeadersAndFraming) {
  const HeadCase rows[] = {
      {"Plain", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0, 200, 3, 0},
      {"ReasonWithSpaces", "HTTP/1.1 404 Not Found\r\n\r\n", 0, 404, -1, 0},
      {"EmptyReason", "HTTP/1.1 204 \r\n\r\n", 0, 204, -1, 0},
      {"NoSecondSpace", "HTTP/1.1 200\r\n\r\n", 7, 200, -1, 0},
      {"UnknownCode", "HTTP/1.1 299 Odd\r\nContent-Length: 5\r\n\r\n", 6, 299, -1, 0},
      {"CodeNotDigits", "HTTP/1.1 2x0 OK\r\n\r\n", 6, 0, -1, 0},
      {"CodeTooLong", "HTTP/1.1 2000 OK\r\n\r\n", 6, 0, -1, 0},
      {"NoSpaceAtAll", "HTTP/1.1\r\n\r\n", 7, 0, -1, 0},
      {"LeadingSpace", " 200 OK\r\n\r\n", 7, 0, -1, 0},
      {"NoHeadEnd", "HTTP/1.1 200 OK\r\nA: b\r\n", 7, 0, -1, 0},
      {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", 7, 200, -1, 0},
      {"HeaderEmptyName", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", 7, 200, -1, 0},
      {"FoldedLine", "HTTP/1.1 200 OK\r\nA: b\r\n  c\r\n\r\n", 7, 200, -1, 0},
      {"LengthLowerCase", "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", 0, 200, 7, 0},
      {"LengthLetters", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 15, 200, -1, 0},
      {"LengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 15, 200, -1, 0},
      {"LengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 15, 200, -1, 0},
      {"LengthOverflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n", 15, 200, -1, 0},
      {"TwoEqualLengths", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n", 0, 200, 4, 0},
      {"TwoDifferentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", 15, 200, 4, 0},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 200, -1, 1},
      {"ChunkedAnyCase", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked \r\n\r\n", 0, 200, -1, 1},
      {"ChunkedWinsOverLength", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 200,
       -1, 1},
      {"OtherCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 16, 200, -1, 0},
  };
  for (const HeadCase& r : rows) {
    SCOPED_TRACE(r.name);
    SimpleHTTPResponseHead head;
    EXPECT_EQ(SimpleHTTPClient_ParseHead(r.head.data(), r.head.size(), &head), r.result);
    EXPECT_EQ(head.status, r.status);
    EXPECT_EQ(head.contentLength, r.contentLength);
    EXPECT_EQ(head.chunked, r.chunked);
  }
}

TEST(SimpleHTTPHead, KeepsSixteenLowerCasedHeadersAndStillReadsLaterFraming) {
  std::string text = "HTTP/1.0 201 Created Here\r\n";
  for (int i = 1; i <= 20; ++i) text += "X-Header-" + std::to_string(i) + ":   Value " + std::to_string(i) + "\r\n";
  text += "CONTENT-LENGTH: 2\r\n\r\nok";
  SimpleHTTPResponseHead head;
  ASSERT_EQ(SimpleHTTPClient_ParseHead(text.data(), text.size(), &head), 0);
  EXPECT_EQ(head.version, "HTTP/1.0");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.reason, "Created Here");
  ASSERT_EQ(head.headerCount, 16);
  EXPECT_EQ(head.headers[0].name, "x-header-1");
  EXPECT_EQ(head.headers[0].value, "Value 1");
  EXPECT_EQ(head.headers[15].name, "x-header-16");
  EXPECT_EQ(head.contentLength, 2) << "the 21st header still frames the body";
  EXPECT_EQ(head.headLength, text.size() - 2);
}

// Decodes text fed in pieces of `piece` bytes: the result of the last call,
// the body, and the input bytes left over after the end.
struct Decoded {
  int result;
  std::string body;
  size_t unused;
};

Decoded Decode(const std::string& text, size_t piece) {
  SimpleHTTPChunked d;
  SimpleHTTPChunked_Initialize(&d);
  Decoded out{SimpleHTTPChunked_More, "", 0};
  for (size_t at = 0; at < text.size(); at += piece) {
    std::vector<uint8_t> bytes(text.begin() + at, text.begin() + std::min(text.size(), at + piece));
    size_t got = 0, used = 0;
    out.result = SimpleHTTPChunked_Decode(&d, bytes.data(), bytes.size(), &got, &used);
    out.body.append(reinterpret_cast<char*>(bytes.data()), got);
    out.unused += bytes.size() - used;
    if (out.result != SimpleHTTPChunked_More) {
      out.unused += text.size() - std::min(text.size(), at + piece);
      break;
    }
  }
  return out;
}

struct ChunkCase {
  const char* name;
  std::string text;
  int result;
  std::string body;
  size_t unused;
};

TEST(SimpleHTTPChunked, DecodesWholeAndInEveryPieceSize) {
  const std::string big(70000, 'q');
  const ChunkCase rows[] = {
      {"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", SimpleHTTPChunked_Done, "hello world", 0},
      {"UpperHexAndExtension", "A;name=value\r\n0123456789\r\n0\r\n\r\n", SimpleHTTPChunked_Done, "0123456789", 0},
      {"Trailers", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", SimpleHTTPChunked_Done, "abc", 0},
      {"BytesAfterTheEndAreLeft", "1\r\nz\r\n0\r\n\r\nHTTP/1.1", SimpleHTTPChunked_Done, "z", 8},
      {"Large", "11170\r\n" + big + "\r\n0\r\n\r\n", SimpleHTTPChunked_Done, big, 0},
      {"EmptyBody", "0\r\n\r\n", SimpleHTTPChunked_Done, "", 0},
      {"Unfinished", "5\r\nhel", SimpleHTTPChunked_More, "hel", 0},
      {"NoLastChunk", "2\r\nab\r\n", SimpleHTTPChunked_More, "ab", 0},
      {"NotHex", "zz\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"NoSize", "\r\nab\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"MissingCRAfterData", "2\r\nabX\r\n0\r\n\r\n", SimpleHTTPChunked_Broken, "ab", 0},
      {"BareLFAfterSize", "2\nab\r\n0\r\n\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"SizeOverflow", "1000000000000000\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"SixteenHexDigits", "ffffffffffffffff\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"BareLFInTrailer", "0\r\nX: 1\n\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"EndsWithoutLastLF", "0\r\n\rX", SimpleHTTPChunked_Broken, "", 0},
      {"LongExtension", "1;" + std::string(5000, 'e') + "\r\nz\r\n0\r\n\r\n", SimpleHTTPChunked_Broken, "", 0},
      {"LongTrailers", "0\r\nX: " + std::string(20000, 't') + "\r\n\r\n", SimpleHTTPChunked_Broken, "", 0},
  };
  for (const ChunkCase& r : rows) {
    for (size_t piece : {r.text.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
      if (piece == 0) continue;
      SCOPED_TRACE(std::string(r.name) + " in pieces of " + std::to_string(piece));
      const Decoded d = Decode(r.text, piece);
      EXPECT_EQ(d.result, r.result);
      EXPECT_EQ(d.body.size(), r.body.size());
      EXPECT_TRUE(d.body == r.body);
      if (r.result == SimpleHTTPChunked_Done) {
        EXPECT_EQ(d.unused, r.unused);
      }
    }
  }
}

TEST(SimpleHTTPChunked, TakesNothingOnceEndedOrBroken) {
  for (const char* text : {"0\r\n\r\n", "x"}) {
    SimpleHTTPChunked d;
    SimpleHTTPChunked_Initialize(&d);
    std::string first(text);
    size_t got = 0, used = 0;
    const int r = SimpleHTTPChunked_Decode(&d, reinterpret_cast<uint8_t*>(first.data()), first.size(), &got, &used);
    ASSERT_NE(r, SimpleHTTPChunked_More);
    uint8_t more[] = "5\r\nhello\r\n";
    EXPECT_EQ(SimpleHTTPChunked_Decode(&d, more, sizeof more - 1, &got, &used), r);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(used, 0u);
  }
}

TEST(SimpleHTTPLogSafeURL, HidesPasswordsAndQueryValuesAndControlBytes) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://h.test/p", "http://h.test/p"},
      {"http://u:pw@h.test/p", "http://u:******@h.test/p"},
      {"http://h.test/up?key=00ff&x=1#f", "http://h.test/up?key=******&x=******#f"},
      {"http://h.test/?token", "http://h.test/?******"},
      {"http://h.test/a\r\nb", "http://h.test/a??b"},
      {"http://h.test/a@b:c", "http://h.test/a@b:c"},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(SimpleHTTPClient_LogSafeURL(url), want) << url;
}

}  // namespace
