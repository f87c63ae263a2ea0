// URL splitting for the HTTP clients: one copy of the URL, cut in place into
// scheme, user information, host, port, path, query and fragment.
#pragma once

#include <cstdint>

// The parts of one URL. Every text points into `copy`; an absent part is none.
struct yuarel {
  char* scheme;    // before "://"; none for a bare path
  char* username;  // before the ":" of the user information
  char* password;  // after it
  char* host;      // host name or dotted quad
  int32_t port;    // 1 to 65535 (0 given or none: 443 for "https", 80 otherwise)
  char* path;      // after the first "/" behind the host, without that "/"
  char* query;     // after the first "?"
  char* fragment;  // after the first "#"
  char* copy;      // the URL's own copy that the parts point into (malloc, owned)
};

// yuarel_init results.
enum yuarel_Result {
  yuarel_Result_OK = 0,
  yuarel_Result_NoURL = -1,      // url is none
  yuarel_Result_TooShort = -2,   // fewer than 9 characters
  yuarel_Result_NoMemory = -3,   // the copy cannot be made
  yuarel_Result_Malformed = -4,  // a rule below is broken
};

constexpr int32_t yuarel_MinLength = 9;

// Splits url into parts (whatever parts held before is overwritten, not freed).
// Refused as malformed: a control character, space or DEL anywhere; a scheme
// that is empty or not followed by "//"; an empty host; user information that
// starts with "@" or has no ":"; a ":" with nothing behind it at the end of
// the URL; a port that is not all digits or lies above 65535. One of
// yuarel_Result; on failure parts is all zero and owns nothing.
int yuarel_init(yuarel* parts, const char* url);
// Frees the copy and zeroes parts (logs "yuarel_dispose: %p"). Can't fail.
void yuarel_dispose(yuarel* parts);
// The default port of a scheme: 443 for "https" (any case), 80 for any other or none.
int32_t yuarel_DefaultPort(const char* scheme);
