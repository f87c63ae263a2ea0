// The NTP client's answer reader on any datagram: a result code for
// everything, nothing read beyond it, and an accepted answer's time within
// the two eras it maps to (1970 to 2106).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzQuiet.h"
#include "net/NTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* datagram = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(datagram, data, size);
  uint64_t ms = 1;
  const int rc = NTPClient_ParseReply(datagram, size, &ms);
  if (rc != NTPClient_Parse_OK && rc != NTPClient_Parse_BadSize && rc != NTPClient_Parse_NotCounted) abort();
  if (rc != NTPClient_Parse_OK && ms != 1) abort();  // a refused datagram leaves the time alone
  if (rc == NTPClient_Parse_OK && (ms % 1000 != 0 || ms > 4294967295000ull)) abort();
  if (rc == NTPClient_Parse_OK && (size != NTPClient_PacketSize || !NTPClient_IsValidReply(datagram))) abort();
  free(datagram);
  return 0;
}
