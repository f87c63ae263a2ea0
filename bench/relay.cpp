// The relay's hot paths: a 9216-byte segment framed, masked and parsed back
// by the WebSocket link, and the channel cipher (encrypt, then decrypt) over
// payloads of one segment. Both report bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/BenchSupport.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkChannel.h"

namespace {

constexpr uint32_t k_Segment = 9216;

void Count(void* total, uint8_t*, uint32_t length) { *static_cast<uint64_t*>(total) += length; }

void BM_FrameMaskParse(benchmark::State& state) {
  static wLinkLayer writer, reader;
  uint64_t received = 0;
  wLinkLayer_Initialize(&writer, nullptr, 1, nullptr, nullptr);
  wLinkLayer_Initialize(&reader, nullptr, 1, Count, &received);
  reader.state = wLinkLayer_State_Open;
  std::vector<uint8_t> payload(k_Segment, 0x5A);
  for (auto _ : state) {
    wLinkLayer_Message* m = wLinkLayer_CreateMessage(&writer, k_Segment, wLinkLayer_Kind_Ordinary);
    memcpy(m->cursor, payload.data(), k_Segment);
    m->ready = 1;
    writer.nextSlot = 0;
    wLinkLayer_NextFrame(&writer);
    // Fed as the connection task reads: 127 bytes at a time.
    for (uint64_t at = 0; at < m->length; at += wLinkLayer_ReadSizeFrames) {
      const uint64_t n = std::min<uint64_t>(wLinkLayer_ReadSizeFrames, m->length - at);
      wLinkLayer_FrameInput(&reader, m->cursor + at, static_cast<uint32_t>(n));
    }
    wLinkLayer_ReleaseMessage(&writer, m);
  }
  if (received != uint64_t{k_Segment} * state.iterations()) state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_Segment);
  wLinkLayer_Dispose(&reader);
}
BENCHMARK(BM_FrameMaskParse);

void BM_ChannelCipher(benchmark::State& state) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buf(n + 33);
  for (auto _ : state) {
    memset(buf.data(), 0x33, n);
    const int length = wNetworkChannel_Encrypt(key, buf.data(), n);
    if (wNetworkChannel_Decrypt(key, buf.data(), static_cast<uint32_t>(length)) != static_cast<int>(n)) {
      state.SkipWithError("round trip failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);  // both directions
}
BENCHMARK(BM_ChannelCipher)->Arg(1024)->Arg(9216);

}  // namespace
