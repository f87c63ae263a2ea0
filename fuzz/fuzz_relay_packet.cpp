// One received relay message through the packet parser and the whole
// receive path above it: routing, a registered network with an open plain
// channel and an open encrypting one, the channel cipher, segmented-transfer
// receivers and their answers. Nothing may read or write outside the
// message, and the send ring must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/FuzzQuiet.h"
#include "relay/TesselLayer.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkChannel.h"
#include "relay/wNetworkLayer.h"

namespace {

void Touch(wNetworkChannel*, TesselPacket* p) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < p->m_PayloadLength; i++) sum = static_cast<uint8_t>(sum + p->m_Payload[i]);
  for (uint32_t i = 0; i < p->m_MethodLength; i++) sum = static_cast<uint8_t>(sum + p->m_Method[i]);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wLinkLayer link;
  static TesselLayer packets;
  static auto net = std::make_unique<wNetworkLayer>();
  wLinkLayer_Initialize(&link, nullptr, 1, TesselLayer_MessageReceived, &packets);
  TesselLayer_Initialize(&packets, &link, wNetworkLayer_PacketReceived, net.get());
  wNetworkLayer_Initialize(net.get(), &packets, nullptr, nullptr);
  net->status = wNetworkLayer_Status_Registered;
  wNetworkSubLayer* network = wNetworkLayer_CreateNetwork(net.get(), "n");
  network->state = wNetworkSubLayer_Status_REGISTERED;
  network->address = 1;
  for (uint8_t number : {1, 2}) {
    wNetworkChannel* ch = wNetworkSubLayer_Listen(network, number);
    ch->state = wNetworkChannel_State_Open;
    ch->packetReceived = Touch;
    if (number == 2) {
      const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      wNetworkChannel_SetKey(ch, key);
    }
  }
  // The input may hold several messages: each is a 2-byte length and its bytes.
  while (size >= 2) {
    const size_t n = std::min<size_t>((size_t{data[0]} << 8 | data[1]), size - 2);
    uint8_t* copy = static_cast<uint8_t*>(malloc(n ? n : 1));
    memcpy(copy, data + 2, n);
    TesselLayer_MessageReceived(&packets, copy, static_cast<uint32_t>(n));
    free(copy);
    data += 2 + n;
    size -= 2 + n;
  }
  for (const wLinkLayer_Message& m : link.messages) {
    if (m.buffer != nullptr && m.length > (uint64_t{1} << 24)) abort();
  }
  wNetworkLayer_Dispose(net.get());
  wLinkLayer_Dispose(&link);
  return 0;
}
