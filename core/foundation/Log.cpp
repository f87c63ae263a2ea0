#include "core/foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/foundation/DateTime.h"

namespace {

constexpr size_t k_LogLineSize = 2048;  // the stamp and the message, with the NUL
char g_LogLine[k_LogLineSize];
char g_HexString[1024];

// Writes "aa:bb:.." (colons) or "aabb.." into out, NUL-terminated; once more
// than limit characters are written and bytes remain, appends "..." and stops.
// out_size must hold limit + 3 more characters and "...". Returns the length.
size_t HexJoin(const uint8_t* data, size_t n, bool colons, size_t limit, char* out, size_t out_size) {
  size_t len = 0;
  if (data == nullptr) n = 0;
  for (size_t i = 0; i < n; ++i) {
    if (len > limit) {
      memcpy(out + len, "...", 3);
      len += 3;
      break;
    }
    if (len + 7 > out_size) break;  // never with the sizes used here
    if (colons && i > 0) out[len++] = ':';
    hex_Write(data + i, 1, out + len);
    len += 2;
  }
  out[len] = '\0';
  return len;
}

}  // namespace

void wrintf(const char* format, ...) {
  if (format == nullptr) return;
  memset(g_LogLine, 0, sizeof g_LogLine);
  time_t now = static_cast<time_t>(SystemTime());
  SystemTimeMS(nullptr);  // read for its backward-step warning only
  tm utc{};
  gmtime_r(&now, &utc);
  size_t stamp = strftime(g_LogLine, sizeof g_LogLine, "%Y-%m-%d %H:%M:%S: ", &utc);
  va_list args;
  va_start(args, format);
  int full = vsnprintf(g_LogLine + stamp, sizeof g_LogLine - stamp, format, args);
  va_end(args);
  fputs(g_LogLine, stdout);
  size_t flen = strlen(format);
  bool ends_line = flen >= 2 && format[flen - 2] == '\r' && format[flen - 1] == '\n';
  // A cut message lost the line end of its format: it still gets one, so that
  // the next line does not run on after it.
  bool cut = full > 0 && stamp + static_cast<size_t>(full) >= sizeof g_LogLine;
  if ((flen > 1 && !ends_line) || (ends_line && cut)) fputs("\r\n", stdout);
}

int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed) {
  if (out == nullptr) max = 0;
  int stored = 0;
  size_t pos = 0;
  size_t len = text ? strlen(text) : 0;
  while (stored < max) {
    while (pos < len && text[pos] == ':') ++pos;
    if (len - pos < 2) break;
    int hi = hex_DigitValue(text[pos]);
    int lo = hex_DigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) {
      if (consumed) *consumed = static_cast<int>(pos);
      return -1;
    }
    out[stored++] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  if (consumed) *consumed = static_cast<int>(pos);
  return stored;
}

char* hex_toString(const uint8_t* data, char* out, int size) {
  if (out == nullptr) {
    out = g_HexString;
    size = sizeof g_HexString;
  }
  if (data == nullptr || size < 33) return nullptr;
  hex_Write(data, 16, out);
  out[32] = '\0';
  return out;
}

void hex_printf(const uint8_t* data, size_t n) {
  static char text[4096 + 8];
  HexJoin(data, n, true, 4088, text, sizeof text);
  fputs(text, stdout);
}

void hex_printf2(const char* name, const uint8_t* data, size_t n) {
  char text[1024 + 8];
  HexJoin(data, n, true, 1016, text, sizeof text);
  printf("%s(%u): %s\r\n", name, static_cast<unsigned>(n), text);
}

void hex_printf_ex(const uint8_t* data, size_t n) {
  constexpr size_t k_Max = 508;
  char text[2 * k_Max + 8];
  HexJoin(data, n < k_Max ? n : k_Max, false, 2 * k_Max, text, sizeof text);
  fputs(text, stdout);
  if (n > k_Max) fputs("...", stdout);
}

int base64_encode_s(const uint8_t* data, size_t n, char* out, size_t out_size) {
  static constexpr char k_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The result count is an int: larger inputs are refused before 4 * ceil(n / 3) can wrap.
  constexpr size_t k_MaxInput = size_t{0x7FFFFFFF} / 4 * 3 - 3;
  if (out == nullptr || (data == nullptr && n > 0) || n > k_MaxInput) return -1;
  size_t need = 4 * ((n + 2) / 3) + 1;
  if (out_size < need) return -1;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out[o++] = k_Alphabet[v >> 18 & 63];
    out[o++] = k_Alphabet[v >> 12 & 63];
    out[o++] = k_Alphabet[v >> 6 & 63];
    out[o++] = k_Alphabet[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t{data[i]} << 16 | (i + 1 < n ? uint32_t{data[i + 1]} << 8 : 0u);
    out[o++] = k_Alphabet[v >> 18 & 63];
    out[o++] = k_Alphabet[v >> 12 & 63];
    out[o++] = i + 1 < n ? k_Alphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}
