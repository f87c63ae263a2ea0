// Segment messages from a peer, in any order and shape, against a device's
// receivers, and any answers against a sender of our own: a result for every
// input, no read outside a message, the limits on length and transfers held,
// and everything freed at the end (the leak checker sees the rest).
//
// Input: a sequence of records [kind][segment id][address u32][size u32][n][n body bytes];
// kind bit 0 picks an answer to our sender's phase instead of a peer's phase,
// bit 1 steps the transport 500 ms first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzQuiet.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSegment.h"
#include "messaging/wComTransport.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t k) {
    if (n < k) return false;
    if (k > 0) memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
};

uint32_t BigEndian(const uint8_t b[4]) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wComTransport t;
  wComTransport_Initialize(&t);
  ComValue self{}, peer{};
  const uint8_t selfId[16] = {0x0a, 1}, peerId[16] = {0x0b, 2};
  ComValue_SetUUID(&self, selfId);
  ComValue_SetUUID(&peer, peerId);
  wComDevice* device = nullptr;
  if (wComTransport_CreateDevice(&t, &self, nullptr, &device) != 0) abort();
  wComSegment_SetMaxBody(4096);

  // A segmented request of ours, so that answers have a sender to reach.
  ComMessage* big = nullptr;
  if (wComTransport_CreateMessage(&t, ComMessage_Type_Request, -1, &big) != 0) abort();
  big->dst = peer;
  std::vector<uint8_t> body(1500, 0x61);
  Buffer_AddBuffer(&big->buffer, body.data(), static_cast<uint32_t>(body.size()));
  if (wComDevice_SendMessage(device, big, 1000, 2) != 0) abort();

  uint64_t now = 1000;
  Reader in{data, size};
  for (;;) {
    uint8_t head[10];
    uint8_t n = 0;
    if (!in.Take(head, sizeof head) || !in.Take(&n, 1)) break;
    std::vector<uint8_t> payload(n);
    if (!in.Take(payload.data(), n)) break;
    if (head[0] & 2) now += 500;
    wComTransport_Work(&t, now);

    // An exact-size heap copy of the body: any read past it is caught.
    uint8_t* exact = static_cast<uint8_t*>(malloc(n == 0 ? 1 : n));
    if (n > 0) memcpy(exact, payload.data(), n);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, 0);
    m.state = ComMessage_State_RECEIVED;
    m.src = peer;
    m.dst = self;
    ComValue_SetUI16(&m.segment.id, head[1]);
    m.segment.address = BigEndian(head + 2);
    m.segment.size = BigEndian(head + 6);
    if (head[0] & 1) {
      // An answer to whatever phase message our sender has queued.
      wComSegmentSender* s =
          device->segmentSenders.head ? static_cast<wComSegmentSender*>(device->segmentSenders.head->data) : nullptr;
      if (s != nullptr && s->phase != nullptr) {
        m.type = ComMessage_Type_SegmentResponse;
        m.id = s->phase->id;
        m.segment = s->phase->segment;
      }
    }
    ComMessage_SetBody(&m, exact, n, n);
    wComTransport_MessageReceived(&t, &m, now);
    free(exact);

    int fromPeer = 0;
    LinkedList_ForEach<wComSegmentReceiver>(&device->segmentReceivers, [&](wComSegmentReceiver* r) {
      fromPeer++;
      if (r->message != nullptr && r->message->buffer.m_BufferSize > wComSegment_MaxBody()) abort();
      if (r->timeout > wComSegment_MaxTimeoutMS) abort();
    });
    if (fromPeer > wComSegment_MaxReceiversPerSender) abort();
    // Drain what the device queued, as the layer below would.
    uint8_t area[wComTransport_ScratchBody];
    for (int i = 0; i < 8; i++) {
      ComMessage out;
      ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
      ComMessage_SetBody(&out, area, sizeof area, 0);
      if (wComTransport_NextMessage(&t, &out, now) != 1) break;
    }
  }
  wComTransport_Dispose(&t);
  return 0;
}
