// The network layer's packet parser (and its network-ID service) on any
// packet: a result code for everything, nothing read beyond the packet, the
// record changed only by a good assignment, and every accepted header written
// back out parses again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzQuiet.h"
#include "messaging/wComNetwork.h"

namespace {

int Received(void*, ComMessage* m, uint64_t) {
  // The header written again must read back with the same body.
  const std::vector<uint8_t> body(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
  ComMessage_Set(&out, m);
  ComMessage src;
  ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
  std::vector<uint8_t> copy = body;
  ComMessage_SetBody(&src, copy.data(), static_cast<uint32_t>(copy.size()), static_cast<uint32_t>(copy.size()));
  if (wComNetwork_BuildMessage(&out, &src) != 0) abort();
  ComMessage again;
  ComMessage_Initialize(&again, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&again, out.buffer.m_Buffer, out.buffer.m_DataSize, out.buffer.m_DataSize);
  if (wComNetwork_ParseHeader(&again) != 0) abort();
  if (again.buffer.m_BytesLeft != body.size() ||
      (!body.empty() && memcmp(again.buffer.m_ReadPtr, body.data(), body.size()) != 0)) {
    abort();
  }
  ComMessage_Dispose(&out);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: any read past the end is caught.
  uint8_t* packet = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(packet, data, size);
  wComNetwork net;
  wComNetwork_Initialize(&net);
  net.m_FuncOut.received = Received;
  ComValue_SetString(&net.networkId, "before", 0);
  const wComNetwork saved = net;

  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&m, packet, static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  const int r = wComNetwork_MessageReceived(&net, &m, 5000);
  if (r < -24 || r > 1) abort();
  if (r != 1 && (memcmp(&net.networkId, &saved.networkId, sizeof net.networkId) != 0 ||
                 memcmp(&net.deviceId, &saved.deviceId, sizeof net.deviceId) != 0)) {
    abort();  // a refused packet changed the stored ids
  }
  free(packet);
  return 0;
}
