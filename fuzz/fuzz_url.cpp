// The URL splitter on any text: a result code for everything, and an accepted
// URL's parts free of bytes that could break a request line or a header, with
// a port in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzQuiet.h"
#include "net/SimpleHTTPClient.h"
#include "net/yuarel.h"

namespace {

void CheckPart(const char* part) {
  if (part == nullptr) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part); *p != 0; ++p) {
    if (*p <= ' ' || *p == 0x7F) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as any C caller would
  yuarel parts;
  const int rc = yuarel_init(&parts, url.c_str());
  if (rc != yuarel_Result_OK && rc != yuarel_Result_TooShort && rc != yuarel_Result_Malformed) abort();
  if (rc == 0) {
    if (parts.port < 1 || parts.port > 65535) abort();
    if (parts.scheme != nullptr && (parts.host == nullptr || parts.host[0] == '\0')) abort();
    for (const char* p :
         {parts.scheme, parts.username, parts.password, parts.host, parts.path, parts.query, parts.fragment}) {
      CheckPart(p);
    }
    yuarel_dispose(&parts);
  } else if (parts.copy != nullptr) {
    abort();
  }
  const std::string safe = SimpleHTTPClient_LogSafeURL(url.c_str());
  for (unsigned char c : safe) {
    if (c < ' ' || c == 0x7F) abort();
  }
  return 0;
}
