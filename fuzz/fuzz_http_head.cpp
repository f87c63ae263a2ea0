// The HTTP response head and the chunked body on any bytes: a result code for
// everything, nothing read beyond the input, the head's own limits kept, and
// a chunked decode that never yields more bytes than it was given, whatever
// the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzQuiet.h"
#include "net/SimpleHTTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> head(data, data + size);  // exact size: a read past the end is caught
  SimpleHTTPResponseHead parsed;
  const int rc = SimpleHTTPClient_ParseHead(head.data(), head.size(), &parsed);
  if (rc != 0 && rc != SimpleHTTPClient_Error_InvalidCode && rc != SimpleHTTPClient_Error_InvalidHeader &&
      rc != SimpleHTTPClient_Error_InvalidContentLength && rc != SimpleHTTPClient_Error_InvalidTransferEncoding)
    abort();
  if (rc == 0) {
    if (parsed.headLength > size || parsed.headerCount > SimpleHTTPClient_MaxHeaders) abort();
    if (!SimpleHTTPClient_IsKnownStatus(parsed.status)) abort();
    if (parsed.chunked && parsed.contentLength != -1) abort();
    for (int i = 0; i < parsed.headerCount; ++i) {
      for (char c : parsed.headers[i].name) {
        if (c >= 'A' && c <= 'Z') abort();  // names are lower-cased
      }
    }
  }

  // The whole input as a chunked body, first in one piece, then in pieces
  // whose sizes come from the first byte: the same body both ways.
  std::vector<uint8_t> whole(data, data + size);
  SimpleHTTPChunked d;
  SimpleHTTPChunked_Initialize(&d);
  size_t out = 0, used = 0;
  const int whole_rc = SimpleHTTPChunked_Decode(&d, whole.data(), whole.size(), &out, &used);
  if (out > used || used > size) abort();
  const std::vector<uint8_t> body(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(out));

  const size_t piece = size > 0 ? data[0] % 17 + 1 : 1;
  SimpleHTTPChunked_Initialize(&d);
  std::vector<uint8_t> pieced;
  int piece_rc = SimpleHTTPChunked_More;
  for (size_t at = 0; at < size && piece_rc == SimpleHTTPChunked_More; at += piece) {
    std::vector<uint8_t> part(data + at, data + std::min(size, at + piece));
    size_t got = 0, took = 0;
    piece_rc = SimpleHTTPChunked_Decode(&d, part.data(), part.size(), &got, &took);
    if (got > took || took > part.size()) abort();
    pieced.insert(pieced.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (piece_rc != whole_rc || pieced != body) abort();
  return 0;
}
