// Growable, NUL-terminated text with printf-style append, JSON escaping and
// whole-file load and save. The record lives with its owner (embedded or on the
// stack); its address is stable, and `text` is what readers take (a "STRING"
// pin's value is a wString).
#pragma once

#include <cstddef>
#include <cstdint>

struct wString {
  char* data;         // capacity + 1 bytes, always NUL-terminated; none until initialized
  char* text;         // = data; readers take the text from here
  char* cursor;       // = data
  uint32_t capacity;  // bytes of text the buffer can hold
  uint32_t step;      // growth unit of capacity (never 0 once initialized)
  uint32_t length;    // bytes of text
  uint64_t size;      // = length, kept beside it
};

// Result codes of wString_Initialize, wString_ExtendBuffer (0 or -1) and wString_sprintf.
enum wString_Result : int {
  wString_OK = 0,
  wString_NoMemory = -1,      // the buffer cannot be allocated or grow (or beyond 32 bits)
  wString_FormatFailed = -2,  // wString_sprintf: the formatting itself fails
};

// Result codes of wString_Internal_SaveToFile and wString_AppendToFile.
enum wString_Save_Result : int {
  wString_Save_OK = 0,
  wString_Save_CannotOpen = -2,  // also a path of 1024 characters or more
  wString_Save_WriteFailed = -3,
  wString_Save_TimedOut = -4,
};

// Result codes of wString_ReadFromFile.
enum wString_Read_Result : int {
  wString_Read_OK = 0,
  wString_Read_CannotOpen = -1,  // also a path of 1024 characters or more
  wString_Read_Empty = -2,       // empty file, or the buffer cannot grow
  wString_Read_ReadFailed = -3,
  wString_Read_TimedOut = -4,
};

// 0, or -1 when the buffer cannot be allocated: capacity + 1 zero bytes,
// capacity and growth step both = capacity (a capacity of 0 takes a step of 1).
int wString_Initialize(wString* s, uint32_t capacity);
// 0 when n + 2 bytes of room are free after the text (growing by whole steps:
// the step when n < step, else step * (n / step + 1)), or -1 out of memory or
// over the 32-bit capacity (old buffer stays valid). A record without a buffer
// (all zeros or disposed) gets one.
int wString_ExtendBuffer(wString* s, uint32_t n);
// 0; -1 the buffer cannot grow; -2 the formatting itself fails. The arguments
// must not point into s's own text (the buffer moves when it grows).
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes of text (n = 0: its whole length); nothing when text is none
// or the buffer cannot grow.
void wString_Append(wString* s, const char* text, uint32_t n);
// Empties the text and appends text; nothing when text is none.
void wString_Set(wString* s, const char* text);
// Replaces the content by its JSON-escaped form: \b \t \n \f \r \" \/ \\ and
// \u00XX for the other bytes below 0x20 (NUL included), so that the result is
// always valid JSON string content. Out of memory leaves the text unchanged.
void wString_ToJSONSafe(wString* s);
// Writes the text (without the NUL): 0; -2 cannot open (also a path of 1024
// characters or more); -3 writing fails (the 12th write that moves nothing);
// -4 the monotonic seconds reached the start + timeout_s (timeout_s < 0: no
// time-out). A mode beginning with "w" ("w+b") replaces the file through a
// temporary file and a rename (on failure the old file stays); others ("a+b")
// open the file with that mode and append.
int wString_Internal_SaveToFile(wString* s, const char* path, int timeout_s, const char* mode);
// Appends the text to a file ("a+b", 2 s): the result of wString_Internal_SaveToFile.
int wString_AppendToFile(wString* s, const char* path);
// Loads a whole file (opened read-only) after the text, normally into an empty
// wString: 0; -1 cannot open (also a path of 1024 characters or more); -2
// empty file or the buffer cannot grow; -3 reading fails (12 reads in a row
// that return nothing); -4 the time-out passed. On failure the text is as before.
int wString_ReadFromFile(wString* s, const char* path, int timeout_s);
// Frees the buffer; data, text and cursor become none, sizes 0 (the step stays).
void wString_Dispose(wString* s);

// A new heap copy of text (free() it), or none when memory runs out or text is none.
char* strdup_(const char* text);
// Lower-cases at most n characters in place (ASCII and the code-page-437
// capitals Ä, Å, Ö), stopping at the NUL.
void String_ToLowerCase(char* text, size_t n);
