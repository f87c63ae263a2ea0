/*
 * Cuts a URL into parts that point into one heap copy, writing a terminator over each delimiter.
 * yuarel_init works from the outside in: fragment, query, scheme and path, after which
 * SplitAuthority divides the rest into user information, host and port. The result is built in a
 * local and handed over only on success, so a failure leaves the caller's parts zeroed. A filled
 * yuarel owns its copy until yuarel_dispose.
 */
#include "net/yuarel.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/foundation/Log.h"

namespace {

// Bytes that may never reach a request line or a Host header.
bool HasForbiddenByte(const char* text) {
  // Read as unsigned, so bytes from 0x80 up are not taken for negative values below the space;
  // they pass.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p <= ' ' || *p == 0x7F) return true;
  }
  return false;
}

// Decimal digits only, 0 to 65535.
bool ParsePort(const char* text, int32_t* out) {
  if (*text == '\0') return false;
  int32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and cannot
    // overflow: "65536" stops at 6553 * 10 + 6.
    if (value > 65535) return false;
  }
  *out = value;
  return true;
}

// Splits the authority part [host, end of string) of a URL that had a scheme.
// path_follows: a "/" stood behind it. false when a rule is broken.
bool SplitAuthority(yuarel* parts, char* host, bool path_follows) {
  // The last "@" ends the user information and the first ":" ends the username, so "u:a@b@h" gives
  // "u", "a@b" and host "h".
  if (char* at = strrchr(host, '@'); at != nullptr) {
    if (at == host) return false;
    *at = '\0';
    char* colon = strchr(host, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    parts->username = host;
    parts->password = colon + 1;
    host = at + 1;
  }
  if (*host == '\0' || *host == ':') return false;
  if (char* colon = strchr(host, ':'); colon != nullptr) {
    *colon = '\0';
    if (colon[1] == '\0') {
      // With a path behind it, "host:" keeps port 0 and yuarel_init fills in the default.
      if (!path_follows) return false;  // "host:" at the very end
    } else if (!ParsePort(colon + 1, &parts->port)) {
      return false;
    }
  }
  parts->host = host;
  return true;
}

}  // namespace

int32_t yuarel_DefaultPort(const char* scheme) {
  return scheme != nullptr && strcasecmp(scheme, "https") == 0 ? 443 : 80;
}

int yuarel_init(yuarel* parts, const char* url) {
  *parts = yuarel{};
  if (url == nullptr) return yuarel_Result_NoURL;
  if (strlen(url) < static_cast<size_t>(yuarel_MinLength)) return yuarel_Result_TooShort;
  if (HasForbiddenByte(url)) return yuarel_Result_Malformed;
  char* copy = strdup(url);
  if (copy == nullptr) return yuarel_Result_NoMemory;

  yuarel result{};
  result.copy = copy;
  // The fragment goes first because it may contain "?"; both go before the searches for ":" and
  // "/", which they may contain too.
  if (char* hash = strchr(copy, '#'); hash != nullptr) {
    *hash = '\0';
    result.fragment = hash + 1;
  }
  if (char* question = strchr(copy, '?'); question != nullptr) {
    *question = '\0';
    result.query = question + 1;
  }

  bool ok = true;
  if (copy[0] == '/') {
    result.path = copy + 1;
  } else {
    char* colon = strchr(copy, ':');
    ok = colon != nullptr && colon != copy && colon[1] == '/' && colon[2] == '/';
    if (ok) {
      *colon = '\0';
      result.scheme = copy;
      char* host = colon + 3;
      char* slash = strchr(host, '/');
      if (slash != nullptr) {
        *slash = '\0';
        result.path = slash + 1;
      }
      ok = SplitAuthority(&result, host, slash != nullptr);
    }
  }
  if (!ok) {
    free(copy);
    return yuarel_Result_Malformed;
  }
  if (result.port == 0) result.port = yuarel_DefaultPort(result.scheme);
  *parts = result;
  return yuarel_Result_OK;
}

void yuarel_dispose(yuarel* parts) {
  wrintf("yuarel_dispose: %p", static_cast<void*>(parts));
  free(parts->copy);
  *parts = yuarel{};
}
