// The relay link's handshake answer parser and frame parser on any byte
// stream, cut into reads at places the input chooses: no read or write
// outside the payload handed up, no message above the frame limit, and a
// parser that stays within its states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzQuiet.h"
#include "relay/wLinkLayer.h"

namespace {

void Received(void*, uint8_t* payload, uint32_t length) {
  if (length > wLinkLayer_MaxPayload) abort();
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + payload[i]);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static wLinkLayer link;
  wLinkLayer_Initialize(&link, nullptr, 1, Received, nullptr);
  if (wLinkLayer_Reset(&link) != 0) return 0;
  // First byte: the largest piece fed at once; second: bit 0 starts with the handshake.
  const size_t piece = data[0] == 0 ? 1 : data[0];
  if (data[1] & 1) {
    wLinkLayer_BuildRequest(&link, "h", 80);
    link.state = wLinkLayer_State_AwaitAnswer;
  } else {
    link.state = wLinkLayer_State_Open;
  }
  data += 2;
  size -= 2;
  while (size > 0) {
    const uint32_t n = static_cast<uint32_t>(size < piece ? size : piece);
    uint32_t used = n;
    int r = wLinkLayer_Input_More;
    if (link.state != wLinkLayer_State_Open) {
      r = wLinkLayer_HandshakeInput(&link, data, n, &used);
      if (r == wLinkLayer_Input_Opened && used < n) r = wLinkLayer_FrameInput(&link, data + used, n - used);
    } else {
      r = wLinkLayer_FrameInput(&link, data, n);
    }
    if (link.parser.state < wLinkLayer_Frame_Start || link.parser.state > wLinkLayer_Frame_Broken) abort();
    if (r == wLinkLayer_Input_Broken) break;
    data += n;
    size -= n;
  }
  wLinkLayer_Dispose(&link);
  return 0;
}
