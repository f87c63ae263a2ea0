// The link's receive machine on any byte stream, cut into reads at places the
// input chooses: it must never read or write outside its frame slot, and it
// hands up only payloads that fit the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzQuiet.h"
#include "messaging/wComLink.h"

namespace {

uint32_t g_limit = 0;

int Received(void*, ComMessage* m, uint64_t) {
  if (m->buffer.m_DataSize > g_limit || m->buffer.m_BytesLeft != m->buffer.m_DataSize) abort();
  // Touch every byte handed up, so that the sanitizer sees any overrun.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->buffer.m_DataSize; i++) sum = static_cast<uint8_t>(sum + m->buffer.m_ReadPtr[i]);
  (void)sum;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static wComLink link;
  wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr);
  link.m_FuncOut.received = Received;
  // First byte: the limit (0 to 510, so that limits above the slot are tried);
  // second: the largest piece fed at once.
  link.m_MaxSize = data[0] * 2;
  g_limit = static_cast<uint32_t>(link.m_MaxSize) < wComLink_MaxPayload ? static_cast<uint32_t>(link.m_MaxSize)
                                                                        : wComLink_MaxPayload;
  const size_t piece = data[1] == 0 ? 1 : data[1];
  data += 2;
  size -= 2;
  uint64_t now = 1000;
  while (size > 0) {
    const size_t n = size < piece ? size : piece;
    wComLink_Receive(&link, data, static_cast<uint32_t>(n), now++);
    if (link.rxState > wComLink_RxState_Crc || link.rx.cursor > wComLink_FrameMax) abort();
    data += n;
    size -= n;
  }
  return 0;
}
