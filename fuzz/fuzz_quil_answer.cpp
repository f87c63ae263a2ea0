// Answers to the file-transfer request of any bytes: every body is read or
// refused, and an accepted one gives a base URL from which the upload URL and
// the reader URL are built without a byte that could break a request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzQuiet.h"
#include "messaging/quilClient.h"
#include "net/yuarel.h"

namespace {

void CheckText(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p <= ' ' || *p >= 0x7F) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  quilClient_Answer a{};
  memset(&a, 0x5A, sizeof a);
  const quilClient_Answer before = a;
  const int rc = quilClient_ReadAnswer(data, static_cast<uint32_t>(size), &a);
  if (rc != 0) {
    if (rc != -1 || memcmp(&a, &before, sizeof a) != 0) abort();  // a refusal leaves nothing behind
    return 0;
  }
  if (a.code > 1 || strlen(a.url) == 0 || strlen(a.url) > quilClient_UrlMax) abort();
  CheckText(a.url);
  char upload[1024];
  const int n = quilClient_UploadURL(a.url, "00112233445566778899aabbccddeeff", upload, sizeof upload);
  if (n <= 0 || static_cast<size_t>(n) != strlen(upload)) abort();
  CheckText(upload);
  yuarel parts;
  if (yuarel_init(&parts, upload) != 0 || parts.query == nullptr ||
      strcmp(parts.query, "key=00112233445566778899aabbccddeeff") != 0)
    abort();
  yuarel_dispose(&parts);
  quilClientFile entry{};
  wString_Initialize(&entry.url, 16);
  wString_Set(&entry.url, a.url);
  memcpy(entry.readKey, a.readKey, sizeof entry.readKey);
  CheckText(quilClientFile_GetURL(&entry));
  wString_Dispose(&entry.url);
  return 0;
}
