// The log and the small codecs every layer needs: hex text to bytes and back,
// debugging hex dumps and base64.
#pragma once

#include <cstddef>
#include <cstdint>

// One log message on standard output: "%Y-%m-%d %H:%M:%S: " (UTC, from
// SystemTime) and the formatted message, at most 2047 characters in all;
// "\r\n" is added when the format is longer than one character and does not
// end in "\r\n", and also when a message whose format ends in "\r\n" was cut.
void wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The value of one hex digit (either case), or -1 for any other character.
// The one digit rule of every hex and id reader.
constexpr int hex_DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Writes n bytes as 2 * n lower-case hex digits at out, without a NUL. Can't fail.
inline void hex_Write(const uint8_t* data, size_t n, char* out) {
  constexpr char k_Digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = k_Digits[data[i] >> 4];
    out[2 * i + 1] = k_Digits[data[i] & 0x0F];
  }
}

// Reads pairs of hex digits, skipping ":" separators, until fewer than two
// characters remain or max bytes are stored. Returns the bytes stored, or -1
// at the first pair that is not two hex digits (bytes before it stay stored).
// consumed (when given) receives the characters read.
int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed);

// Writes 16 bytes as 32 lower-case hex digits and a NUL into out (size bytes),
// or into a shared 1024-character buffer when out is none. Returns the text,
// or none when size is below 33.
char* hex_toString(const uint8_t* data, char* out, int size);

// Debug dumps on standard output.
void hex_printf(const uint8_t* data, size_t n);  // "aa:bb:..", no line end, "..." after 4088 characters
void hex_printf2(const char* name, const uint8_t* data, size_t n);  // "%s(%u): %s\r\n", cut with "..." after 1016
void hex_printf_ex(const uint8_t* data, size_t n);  // "aabb..", no line end, at most 508 bytes then "..."

// Standard base64 (RFC 4648, "=" padding) of n bytes into out, NUL-terminated.
// Returns the characters written (without the NUL), or -1 when out is none,
// data is none with n > 0, the count would not fit an int, or out_size cannot
// hold 4 * ceil(n / 3) + 1 characters (out is then left untouched).
int base64_encode_s(const uint8_t* data, size_t n, char* out, size_t out_size);
