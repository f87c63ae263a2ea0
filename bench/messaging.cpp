// Speed of the message road: CRC-16/X-25, a 500-byte data frame with its
// header encoded and decoded through link and network layer, and a transport
// with a full queue matching a response. Run by hand: build/bench/bench_messaging
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/BenchSupport.h"
#include "messaging/crc16.h"
#include "messaging/wComLink.h"
#include "messaging/wComNetwork.h"
#include "messaging/wComTransport.h"
#include "tests/messaging/TestDevice.h"

namespace {

// Measures the message layers in memory, with no port or peer behind them. For encoding,
// wComLink_Work asks the network for a message, which asks Source, and the finished frame goes to
// Discard; for decoding, wComLink_Receive is fed one prepared frame and the message climbs to
// Sink. The transport is measured by itself, with its queue filled by hand. The library may call a
// benchmark several times, so the static link, network and transport objects are initialized anew
// at each call, and the counts of frames and matches are checked against the iterations.
void BM_Crc16X25(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  // The sum is cut to eight bits: the bytes run 7, 38, 69 and so on, and byte 9 wraps from 286 to
  // 30.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc16_X25(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16X25)->Arg(500)->Arg(4096);

// The header every benchmark packet carries: id, sequence, src, dst, function,
// channel and method, as a session's request has them.
void FillHeader(ComMessage* m) {
  // Both frame benchmarks also fill a message with this header just to measure it, so a field
  // added here makes the body smaller and leaves the packet at 500 bytes.
  m->type = ComMessage_Type_Request;
  m->proto = ComMessage_ProtoType_WCOM;
  m->content = ComMessage_Content_JSON;
  ComValue_SetUI16(&m->id, 77);
  ComValue_SetUI64(&m->sequence, 12345);
  const uint8_t a[16] = {0x50, 0x46, 0x93, 0x27, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const uint8_t b[16] = {0x50, 0x46, 0x93, 0x27, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2};
  ComValue_SetUUID(&m->src, a);
  ComValue_SetUUID(&m->dst, b);
  ComValue_SetString(&m->function, "G2IO", 0);
  ComValue_SetUI8(&m->channel, 1);
  ComMessage_SetMethodString(m, "GetValue");
}

// The layer above the network: always has a request whose packet is 500 bytes.
struct Source {
  uint32_t body = 0;
  uint8_t bytes[500];
  static int Next(void* u, ComMessage* m, uint64_t) {
    auto* s = static_cast<Source*>(u);
    FillHeader(m);
    return Buffer_AddBuffer(&m->buffer, s->bytes, s->body) == 0 ? 1 : -1;
  }
};

// Claims every byte as written, so no frame waits for room.
int Discard(void*, const uint8_t*, int count) { return count; }
int Nothing(void*, uint8_t*, int) { return 0; }

void BM_EncodeDataFrame500(benchmark::State& state) {
  Silence quiet;
  Source source;
  memset(source.bytes, 0x5A, sizeof source.bytes);
  ComMessage probe;
  ComMessage_Initialize(&probe, ComMessage_Type_NONE, 0);
  FillHeader(&probe);
  // The body takes what the header leaves: a header of 100 bytes would give a body of 400.
  source.body = 500 - wComNetwork_GetHeaderSize(&probe);

  static wComLink link;
  static wComNetwork net;
  wComLink_Initialize(&link, nullptr, nullptr, Nothing, Discard, nullptr);
  wComNetwork_Initialize(&net);
  // Set by hand, after wComNetwork_Initialize: Nothing never delivers a byte, so no peer can take
  // part.
  net.serviceState = wComNetwork_Service_Idle;
  link.m_FuncOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
  net.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
  net.m_FuncOut = {nullptr, &source, Source::Next, nullptr, nullptr};
  // Time stands still during the loop, so after the keep-alive below no further one comes due. The
  // frame count is read after that keep-alive, which leaves only the loop's own frames to compare.
  const uint64_t now = 1000;
  wComLink_Work(&link, now);  // the first keep-alive
  const uint32_t before = link.txCount.frames;
  for (auto _ : state) wComLink_Work(&link, now);
  if (link.txCount.frames - before != static_cast<uint64_t>(state.iterations()) || link.tx.length != 500) {
    state.SkipWithError("not one 500-byte frame per pass");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeDataFrame500);

struct Sink {
  uint64_t frames = 0;
  static int Received(void* u, ComMessage* m, uint64_t) {
    // Adds 1 only if body bytes are left to read, so a frame decoded without its body shows up as
    // lost.
    static_cast<Sink*>(u)->frames += m->buffer.m_BytesLeft > 0;
    return 1;
  }
};

void BM_DecodeDataFrame500(benchmark::State& state) {
  Silence quiet;
  // One frame as the encoder writes it.
  ComMessage head;
  ComMessage_Initialize(&head, ComMessage_Type_NONE, 0);
  FillHeader(&head);
  wComLink_TxSlot slot{};
  std::vector<uint8_t> body(500 - wComNetwork_GetHeaderSize(&head), 0xA5);
  ComMessage src;
  ComMessage_Initialize(&src, ComMessage_Type_NONE, 0);
  ComMessage_SetBody(&src, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
  // head writes into the slot just behind the space for the link header, so the packet is built in
  // place.
  ComMessage_SetBody(&head, slot.bytes + wComLink_HeaderSize, 500, 0);
  wComNetwork_BuildMessage(&head, &src);
  // The length must be set before wComLink_PrepareBuffer, which finishes the frame and leaves its
  // size in slot.left, 0 until then.
  slot.length = head.buffer.m_DataSize;
  wComLink_PrepareBuffer(&slot, wComLink_Code_Data);
  const std::vector<uint8_t> frame(slot.bytes, slot.bytes + slot.left);

  static wComLink link;
  static wComNetwork net;
  Sink sink;
  wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr);
  wComNetwork_Initialize(&net);
  link.m_FuncOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
  net.m_FuncOut = {nullptr, &sink, nullptr, Sink::Received, nullptr};
  for (auto _ : state) wComLink_Receive(&link, frame.data(), static_cast<uint32_t>(frame.size()), 1000);
  if (sink.frames != static_cast<uint64_t>(state.iterations())) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeDataFrame500);

// 256 requests wait for their reply (255 with a WCOM reply, whose confirmation
// takes the last place); the reply matches the last one queued, the longest walk.
void BM_TransportMatchResponse(benchmark::State& state) {
  Silence quiet;
  const bool wcom = state.range(0) != 0;
  static wComTransport t;
  wComTransport_Initialize(&t);
  ComValue self, peer;
  ComValue_SetUI32(&self, 1);
  ComValue_SetUI32(&peer, 2);
  const int queued = wcom ? 255 : 256;
  ComMessage* last = nullptr;
  for (int i = 0; i < queued; i++) {
    ComMessage* m = nullptr;
    wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &m);
    m->src = self;
    m->dst = peer;
    m->proto = ComMessage_ProtoType_WCOM;
    TestDevice_Enqueue(m, 60000, 0, 0);
    // Nothing sends the requests here, so each is put by hand into the state in which it awaits
    // its reply.
    m->state = ComMessage_State_WAITING;
    last = m;
  }
  ComMessage reply;
  ComMessage_Initialize(&reply, ComMessage_Type_Response, 0);
  reply.id = last->id;
  // A reply comes back with the request's addresses swapped.
  reply.src = peer;
  reply.dst = self;
  reply.proto = wcom ? ComMessage_ProtoType_WCOM : ComMessage_ProtoType_NONE;
  int64_t matched = 0;
  for (auto _ : state) {
    matched += wComTransport_MessageReceived(&t, &reply, 1000);
    last->state = ComMessage_State_WAITING;  // wait again for the next round
    if (wcom) {
      // Takes away the confirmation that the reply queued. Left in, it would keep the queue at 256
      // with no place for the next one; if none had been queued, this would remove last itself.
      auto* c = static_cast<ComMessage*>(LinkedList_RemoveLast(&t.queue));
      ComMessage_DisposePtr(&c);
    }
  }
  if (matched != state.iterations()) state.SkipWithError("the reply did not match");
  wComTransport_Dispose(&t);
}
BENCHMARK(BM_TransportMatchResponse)->Arg(0)->Arg(1);

}  // namespace
