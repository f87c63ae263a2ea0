// The typed value's readers on any input: the text form (as configuration
// files and peers give it), the message form and the fixed-slot form, plus the
// identifier texts. Every input gives a result code; whatever parses prints
// and is written again without reading or writing beyond its memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/foundation/Buffer.h"
#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "fuzz/FuzzQuiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text form: a NUL-terminated copy of the input.
  std::string text(reinterpret_cast<const char*>(data), size);
  ComValue v;
  ComValue_Clear(&v);
  const int parsed = ComValue_Parse(text.c_str(), &v);
  if (parsed > 0) {
    if (static_cast<size_t>(parsed) > strlen(text.c_str())) abort();  // consumed more than there is
    (void)ComValue_ToString(&v);
    (void)ComValue_ToString_ex(&v);
  }
  ComID id;
  (void)ComID_Parse(text.c_str(), &id);
  wUUID u;
  (void)uuid_Parse(&u, text.c_str());

  // Message form: an exact-size heap copy, so a read past the end is caught.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(bytes, data, size);
  Buffer in;
  Buffer_SetBorrowed(&in, bytes, static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  while (in.m_BytesLeft > 0) {
    ComValue r;
    const uint32_t before = in.m_BytesLeft;
    if (Buffer_ReadComValue(&in, &r) != 0) break;
    if (in.m_BytesLeft >= before) abort();  // a successful read always takes its type byte
    uint8_t out_mem[160];
    Buffer out;
    Buffer_SetBorrowed(&out, out_mem, sizeof out_mem, 0);
    if (Buffer_AddComValue(&out, &r) != 0) abort();  // any value read must fit its own wire form
  }

  // Fixed-slot form for every type over the same bytes.
  for (uint8_t type = 0; type <= 18; ++type) {
    ComValue s;
    ComValue_Clear(&s);
    s.type = type;
    (void)ComValue_ReadFromBuffer(&s, bytes, static_cast<uint32_t>(size));
  }
  free(bytes);
  return 0;
}
