#include "core/foundation/wString.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"

namespace {

// A record whose step was never set (all zeros) still grows, one byte at a time.
uint32_t GrowthStep(const wString* s) { return s->step != 0 ? s->step : 1; }

void SetLength(wString* s, uint32_t length) {
  s->length = length;
  s->size = length;
  s->data[length] = '\0';
}

// True when p points into the buffer (appending the record's own text).
bool PointsInto(const wString* s, const char* p) {
  return s->data != nullptr && p >= s->data && p <= s->data + s->capacity;
}

// Escape letter of each byte: 0 copied as it is, 'u' written as \u00XX,
// anything else written as a backslash and that character.
constexpr auto k_JsonEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['/'] = '/';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

int wString_Initialize(wString* s, uint32_t capacity) {
  if (capacity == std::numeric_limits<uint32_t>::max()) return wString_NoMemory;
  auto* buffer = static_cast<char*>(calloc(static_cast<size_t>(capacity) + 1, 1));
  if (buffer == nullptr) return wString_NoMemory;
  *s = wString{buffer, buffer, buffer, capacity, capacity != 0 ? capacity : 1, 0, 0};
  return wString_OK;
}

int wString_ExtendBuffer(wString* s, uint32_t n) {
  if (s->data == nullptr) {  // never initialized or disposed: start from nothing
    s->capacity = 0;
    s->length = 0;
    s->size = 0;
  }
  uint64_t room = s->capacity - s->length;
  uint64_t need = uint64_t{n} + 2;
  if (s->data != nullptr && room >= need) return wString_OK;
  uint64_t step = GrowthStep(s);
  uint64_t growth = n < step ? step : step * (n / step + 1);
  // The step rule leaves n + 2 bytes of room whenever any room was left; a
  // buffer that was full (capacity 0) takes whole steps more.
  if (room + growth < need) growth += (need - room - growth + step - 1) / step * step;
  uint64_t capacity = s->capacity + growth;
  if (capacity >= std::numeric_limits<uint32_t>::max()) return wString_NoMemory;
  auto* buffer = static_cast<char*>(calloc(capacity + 1, 1));
  if (buffer == nullptr) return wString_NoMemory;
  if (s->data != nullptr) {
    memcpy(buffer, s->data, s->length);
    free(s->data);
  }
  s->data = s->text = s->cursor = buffer;
  s->capacity = static_cast<uint32_t>(capacity);
  return wString_OK;
}

int wString_sprintf(wString* s, const char* format, ...) {
  if (format == nullptr) return wString_FormatFailed;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // Free space after the text, as the growth rule keeps two bytes spare.
  int64_t space = s->data ? int64_t{s->capacity} - s->length - 1 : 0;
  if (space < 0) space = 0;
  int result = vsnprintf(space > 0 ? s->data + s->length : nullptr, static_cast<size_t>(space), format, args);
  va_end(args);
  if (result >= 0 && result >= space) {
    if (s->data != nullptr) memset(s->data + s->length, 0, static_cast<size_t>(space));  // drop the cut attempt
    if (wString_ExtendBuffer(s, static_cast<uint32_t>(result)) != 0) {
      va_end(again);
      return wString_NoMemory;
    }
    space = int64_t{s->capacity} - s->length - 1;
    result = vsnprintf(s->data + s->length, static_cast<size_t>(space), format, again);
  }
  va_end(again);
  if (result < 0) {
    if (s->data != nullptr) s->data[s->length] = '\0';
    return wString_FormatFailed;
  }
  SetLength(s, s->length + static_cast<uint32_t>(result));
  return wString_OK;
}

void wString_Append(wString* s, const char* text, uint32_t n) {
  if (text == nullptr) return;
  if (n == 0) n = static_cast<uint32_t>(strlen(text));
  if (n == 0) return;
  // The text may be part of this buffer, which moves when it grows.
  bool own = PointsInto(s, text);
  size_t offset = own ? static_cast<size_t>(text - s->data) : 0;
  if (wString_ExtendBuffer(s, n) != 0) return;
  if (own) text = s->data + offset;
  memmove(s->data + s->length, text, n);
  SetLength(s, s->length + n);
}

void wString_Set(wString* s, const char* text) {
  if (text == nullptr) return;
  if (PointsInto(s, text)) {
    std::string copy(text);
    wString_Set(s, copy.c_str());
    return;
  }
  if (s->data != nullptr) {
    memset(s->data, 0, static_cast<size_t>(s->capacity) + 1);
    SetLength(s, 0);
  }
  wString_Append(s, text, 0);
}

void wString_ToJSONSafe(wString* s) {
  if (s->data == nullptr) return;
  std::string out;
  out.reserve(s->length + s->length / 8 + 16);
  for (uint32_t i = 0; i < s->length; ++i) {
    unsigned char c = static_cast<unsigned char>(s->data[i]);
    char e = k_JsonEscape[c];
    if (e == 0) {
      out += static_cast<char>(c);
    } else if (e == 'u') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += '\\';
      out += e;
    }
  }
  if (out.size() == s->length) return;  // nothing to escape
  if (out.size() >= std::numeric_limits<uint32_t>::max() - 2) return;
  // Make room first, so that a failure leaves the old text in place.
  if (out.size() + 2 > s->capacity && wString_ExtendBuffer(s, static_cast<uint32_t>(out.size() - s->length)) != 0) {
    return;
  }
  memset(s->data, 0, static_cast<size_t>(s->capacity) + 1);
  memcpy(s->data, out.data(), out.size());
  SetLength(s, static_cast<uint32_t>(out.size()));
}

int wString_Internal_SaveToFile(wString* s, const char* path, int timeout_s, const char* mode) {
  const char* text = s->data ? s->data : "";
  size_t n = s->data ? s->length : 0;
  if (mode == nullptr) return wString_Save_CannotOpen;
  if (mode[0] == 'w') {
    // A whole-file write replaces the file through a temporary one, so that a
    // crash or a failure never leaves half a file.
    switch (File_SaveAllTimed(path, text, n, timeout_s)) {
      case File_Save_OK: return wString_Save_OK;
      case File_Save_CannotCreate: return wString_Save_CannotOpen;
      case File_Save_TimedOut: return wString_Save_TimedOut;
      default: return wString_Save_WriteFailed;
    }
  }
  if (Folder_SetBuffer(path) != 0) return wString_Save_CannotOpen;
  FilePtr file(fopen(g_FolderBuffer, mode));
  if (!file) return wString_Save_CannotOpen;
  // Written straight to the descriptor: nothing is buffered in the stream.
  switch (File_WriteFd(fileno(file.get()), text, n, timeout_s)) {
    case File_Write_OK: return wString_Save_OK;
    case File_Write_TimedOut: return wString_Save_TimedOut;
    default: return wString_Save_WriteFailed;
  }
}

int wString_AppendToFile(wString* s, const char* path) { return wString_Internal_SaveToFile(s, path, 2, "a+b"); }

int wString_ReadFromFile(wString* s, const char* path, int timeout_s) {
  if (Folder_SetBuffer(path) != 0) return wString_Read_CannotOpen;
  FilePtr file(fopen(g_FolderBuffer, "rb"));
  if (!file) return wString_Read_CannotOpen;
  long size = File_Length(file.get());
  if (size < 0) return wString_Read_ReadFailed;
  if (size == 0) return wString_Read_Empty;
  if (static_cast<uint64_t>(size) >= std::numeric_limits<uint32_t>::max() - 2) return wString_Read_Empty;
  if (wString_ExtendBuffer(s, static_cast<uint32_t>(size - 1)) != 0) return wString_Read_Empty;  // text and its NUL
  // Appended after any text already there; a failure takes the partial read back.
  const uint32_t start_length = s->length;
  auto fail = [&](int code) {
    memset(s->data + start_length, 0, s->length - start_length);
    SetLength(s, start_length);
    return code;
  };
  const uint32_t start = SystemMonotonic();
  const uint32_t total = static_cast<uint32_t>(size);
  uint32_t got = 0;
  int idle = 0;  // reads in a row that returned nothing
  while (got < total) {
    if (File_TimedOut(start, timeout_s)) return fail(wString_Read_TimedOut);
    size_t k = fread(s->data + start_length + got, 1, total - got, file.get());
    if (k == 0) {
      if (++idle >= File_MaxIdleTries) return fail(wString_Read_ReadFailed);
      clearerr(file.get());
      continue;
    }
    idle = 0;
    got += static_cast<uint32_t>(k);
    SetLength(s, start_length + got);
  }
  return wString_Read_OK;
}

void wString_Dispose(wString* s) {
  free(s->data);
  s->data = s->text = s->cursor = nullptr;
  s->capacity = 0;
  s->length = 0;
  s->size = 0;
}

char* strdup_(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

void String_ToLowerCase(char* text, size_t n) {
  if (text == nullptr) return;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
    } else if (c == 0x8E) {  // code page 437: Ä -> ä
      c = 0x84;
    } else if (c == 0x8F) {  // Å -> å
      c = 0x86;
    } else if (c == 0x99) {  // Ö -> ö
      c = 0x94;
    }
    text[i] = static_cast<char>(c);
  }
}
