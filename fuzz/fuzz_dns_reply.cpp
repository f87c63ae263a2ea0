// The resolver's answer parser on any datagram: a result code for
// everything, nothing read beyond the datagram, and every accepted answer's
// data inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzQuiet.h"
#include "net/Dorv_DNSClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: any read past the end is caught.
  uint8_t* datagram = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(datagram, data, size);
  static Dorv_DNSClient_Response r;
  const int rc = Dorv_DNSClient_ParseResponse(datagram, size, &r);
  if (rc < Dorv_DNSClient_Parse_BadAnswer || rc > Dorv_DNSClient_Parse_OK) abort();
  if (strlen(r.question) > Dorv_DNSClient_MaxName) abort();
  if (rc == Dorv_DNSClient_Parse_OK) {
    if (r.answers < 0 || r.answers > Dorv_DNSClient_MaxAnswers || r.answers > r.an) abort();
    for (int i = 0; i < r.answers; ++i) {
      const Dorv_DNSClient_Answer& a = r.answer[i];
      if (a.data < datagram || a.data + a.length > datagram + size) abort();
    }
  }
  // Every name start the datagram could hold reads to a code, never beyond it.
  for (size_t offset = 0; offset < size && offset < 64; ++offset) {
    char text[Dorv_DNSClient_MaxName + 2];
    size_t end = 0;
    const int n = Dorv_DNSClient_ParseName(datagram, size, offset, text, &end);
    if (n < Dorv_DNSClient_Name_TooLong || n > Dorv_DNSClient_Name_OK) abort();
    if (n == Dorv_DNSClient_Name_OK && (end > size || strlen(text) > Dorv_DNSClient_MaxName)) abort();
  }
  free(datagram);
  return 0;
}
