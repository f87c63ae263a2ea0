// Two stacks joined over a socket pair and the main bus: discovery, JSON
// requests and their answers, and bodies that travel in segments both ways.

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>

#include "BusStack.h"
#include "core/foundation/JSON.h"
#include "support/ComValues.h"

namespace {

constexpr const char* k_Service = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";

struct TwoStacks : BusStackFixture {
  wComSession* server = nullptr;  // on B: the service
  wComSession* client = nullptr;  // on A: talks to B's service
  std::vector<Bytes> requests;    // raw bodies the server got
  uint64_t answerTimeout = 4000;
  bool answerRaw = true;

  void SetUp() override {
    BusStackFixture::SetUp();
    server = b.Session(k_Service, StringValue("WLOG"), StringValue("HNDL"));
    server->m_FuncOut = {nullptr, this, nullptr, ServerReceived, ServerJSON};
    client = a.Session(k_Service, StringValue("WLOG"), StringValue("HNDL"), &idB);
  }
  // Raw requests are answered with their body reversed.
  static int ServerReceived(void* u, ComMessage* m, uint64_t) {
    auto* f = static_cast<TwoStacks*>(u);
    if (m->type != ComMessage_Type_Request) return 0;
    Bytes body(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    f->requests.push_back(body);
    if (!f->answerRaw) return 1;
    ComMessage* r = nullptr;
    if (wComSession_CreateResponseMessage(f->server, -1, m, &r) != wComSession_Response_OK) return 1;
    std::reverse(body.begin(), body.end());
    Buffer_AddBuffer(&r->buffer, body.data(), static_cast<uint32_t>(body.size()));
    if (wComSession_SendMessage(f->server, r, f->answerTimeout, 4, nullptr, nullptr) != wComSession_Send_OK) {
      r->state = ComMessage_State_REMOVE;
    }
    return 1;
  }
  // JSON requests: {"echo": the request} with code 7 for "fail".
  static int ServerJSON(void*, ComMessage*, json_t* json, json_t** data, uint64_t) {
    if (json_is_string(json_object_get(json, "fail"))) return 7;
    *data = json_pack("{sO}", "echo", json);
    return 0;
  }
  ComMessage* NewRequest(wComSession* s, uint32_t type, const char* method, const Bytes& body) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(s, nullptr, type, method, -1, &m), wComSession_Create_OK);
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    return m;
  }
  void Send(wComSession* s, ComMessage* m, Watch* w, uint64_t timeout = 4000, int32_t retries = 4) {
    EXPECT_EQ(wComSession_SendMessage(s, m, timeout, retries, Watch::Callback, w), wComSession_Send_OK);
  }
  // Steps until the side's "Cloud" queue holds a Transfer phase beyond the first
  // chunk at its head: that phase, or none.
  ComMessage* SecondTransferPhase(BusSide& side, uint64_t within) {
    const bool found = Run(within, [&] {
      wBusInterface_QueueNode* head = side.cloud->queue.head;
      return head != nullptr && head->message->type == ComMessage_Type_SegmentRequest &&
             head->message->segment.size == 0 && head->message->segment.address > 1;
    });
    return found ? side.cloud->queue.head->message : nullptr;
  }
  // Loses that phase's frame on the line.
  bool DropATransferPhase(BusSide& side, uint64_t within) {
    const bool found = SecondTransferPhase(side, within) != nullptr;
    side.shim.dropData = 1;
    return found;
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

}  // namespace

TEST_F(TwoStacks, DiscoverFindsTheServiceAcrossTheBus) {
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, &idB, ComMessage_Type_ServiceRequest, "Discover", -1, &m),
            wComSession_Create_OK);
  Watch w;
  Send(client, m, &w, 2000, 1);
  Run(300, [&] { return !w.replies.empty(); });
  ASSERT_EQ(w.replies.size(), 1u);
  const Bytes& r = w.replies[0];
  // [1][16 bytes] name NUL area NUL, then [session id][function][channel].
  ASSERT_GE(r.size(), 19u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 17), Bytes(16, 0));
  EXPECT_EQ(r[17], 0);  // no name configured here
  EXPECT_EQ(r[18], 0);
  const Bytes entry(r.begin() + 19, r.end());
  Bytes expect(server->sessionId.bytes, server->sessionId.bytes + 16);
  for (const Bytes& part :
       {Bytes{ComValue_Type_STRING, 'W', 'L', 'O', 'G', 0}, Bytes{ComValue_Type_STRING, 'H', 'N', 'D', 'L', 0}}) {
    expect.insert(expect.end(), part.begin(), part.end());
  }
  EXPECT_EQ(entry, expect);
  EXPECT_EQ(ComValue_Compare(&w.replyHeaders[0].src, &idB), 0);
}

TEST_F(TwoStacks, JSONRequestsGetCodeAndData) {
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"{\"method\":\"GetList\",\"n\":1}", "{\"code\":0,\"data\":{\"echo\":{\"method\":\"GetList\",\"n\":1}}}"},
      {"{\"fail\":\"yes\"}", "{\"code\":7}"},
  };
  for (const Case& c : cases) {
    Bytes body(c.request, c.request + strlen(c.request) + 1);
    ComMessage* m = NewRequest(client, ComMessage_Type_Request, "json", body);
    m->content = ComMessage_Content_JSON;
    Watch w;
    Send(client, m, &w);
    Run(500, [&] { return w.Has(ComMessage_Event_REMOVED); });
    ASSERT_EQ(w.replies.size(), 1u) << c.request;
    EXPECT_EQ(std::string(w.replies[0].begin(), w.replies[0].end()), std::string(c.answer) + '\0');
    EXPECT_EQ(w.replyHeaders[0].content, ComMessage_Content_JSON);
    EXPECT_EQ(w.events,
              (std::vector<uint32_t>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}));
  }
}

// 5000 bytes each way, in chunks that fit the 500-byte link frames; one chunk
// of each direction is lost on the line and repeated.
TEST_F(TwoStacks, ALargeBodyTravelsInSegmentsBothWays) {
  const Bytes body = Pattern(5000, 3);
  ComMessage* m = NewRequest(client, ComMessage_Type_Request, "put", body);
  Watch w;
  Send(client, m, &w);
  EXPECT_EQ(m->state, ComMessage_State_SEGMENTED);
  const std::string requestId = ComValue_ToString(&m->id).c_str();  // m is freed once answered
  ASSERT_TRUE(DropATransferPhase(a, 3000));
  ASSERT_TRUE(DropATransferPhase(b, 6000));  // the answer's transfer
  Run(20000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  EXPECT_EQ(a.shim.dropData, 0);
  EXPECT_EQ(b.shim.dropData, 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], body);
  ASSERT_EQ(w.replies.size(), 1u);
  EXPECT_EQ(w.replies[0], Bytes(body.rbegin(), body.rend()));
  EXPECT_TRUE(w.Has(ComMessage_Event_SEGMENTED));
  EXPECT_TRUE(w.Has(ComMessage_Event_CONFIRMED));
  EXPECT_TRUE(w.Has(ComMessage_Event_SEGMENTEDRESPONSE));
  EXPECT_FALSE(w.Has(ComMessage_Event_TIMEOUT));
  EXPECT_EQ(w.events.back(), ComMessage_Event_REMOVED);
  Run(3000);  // transfers and their answers wind down
  EXPECT_EQ(a.device->segmentSenders.count + a.device->segmentReceivers.count, 0);
  EXPECT_EQ(b.device->segmentSenders.count + b.device->segmentReceivers.count, 0);

  // The bytes each side put on the line, read again by the Python reference:
  // one confirmed transfer each, announcing the segmented message's type, id,
  // the receiver's time-out 2T + 2000 and the whole body.
  struct Direction {
    BusSide* side;
    std::string expect;
  };
  const Direction directions[] = {
      {&a, "type=8 id=" + requestId + " timeout=10000 length=5000 body=" + ToHex(body)},
      {&b, "type=9 id=" + requestId + " timeout=10000 length=5000 body=" + ToHex(Bytes(body.rbegin(), body.rend()))},
  };
  for (const Direction& d : directions) {
    const std::string file = dir / "stream.hex";
    ASSERT_TRUE(WriteFileText(file, ToHex(d.side->shim.log)));
    std::string out;
    ASSERT_EQ(
        RunCommand("/usr/bin/python3 " + std::string(DORV_TEST_DATA) + "/wire_reference.py reassemble " + file, &out),
        0);
    EXPECT_EQ(CountText(out, "transfer "), 1u) << out.substr(0, 300);
    EXPECT_NE(out.find(d.expect), std::string::npos) << out.substr(0, 300);
  }
}

// A transfer that takes longer than the request's own time-out (a lost chunk
// without repetitions waits the full 2000 ms): handed back, the request waits
// for its answer from then on instead of timing out at once.
TEST_F(TwoStacks, ASlowTransferStillGetsItsAnswer) {
  const Bytes body = Pattern(3000, 9);
  ComMessage* m = NewRequest(client, ComMessage_Type_Request, "put", body);
  Watch w;
  Send(client, m, &w, 2000, 0);
  answerTimeout = 2000;
  ASSERT_TRUE(DropATransferPhase(a, 3000));
  const uint64_t start = Now();
  Run(20000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  EXPECT_GT(Now() - start, 2000u);
  EXPECT_FALSE(w.Has(ComMessage_Event_TIMEOUT));
  ASSERT_EQ(w.replies.size(), 1u);
  EXPECT_EQ(w.replies[0], Bytes(body.rbegin(), body.rend()));
}

TEST_F(TwoStacks, AnUnansweredSegmentedRequestTimesOutOnce) {
  answerRaw = false;
  ComMessage* m = NewRequest(client, ComMessage_Type_Request, "put", Pattern(1500, 1));
  Watch w;
  Send(client, m, &w, 1000, 0);
  Run(10000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::count(w.events.begin(), w.events.end(), ComMessage_Event_TIMEOUT), 1);
  EXPECT_EQ(w.events.back(), ComMessage_Event_REMOVED);
}

// A sender that skips a chunk (its second chunk goes out labelled with the
// offset of the third, so the bytes of the second never arrive): the receiver
// refuses the chunk that leaves a gap, the transfer ends with ERROR, and no
// body with a hole in it reaches the service.
TEST_F(TwoStacks, ABodyWithASkippedChunkIsNeverDelivered) {
  answerRaw = false;
  ComMessage* m = NewRequest(client, ComMessage_Type_Request, "put", Pattern(3000, 5));
  Watch w;
  Send(client, m, &w, 1000, 0);
  ComMessage* phase = SecondTransferPhase(a, 3000);
  ASSERT_NE(phase, nullptr);
  ASSERT_GT(phase->buffer.m_BytesLeft, 1u);
  phase->segment.address += phase->buffer.m_BytesLeft - 1;  // [1][chunk]: skip one chunk's length
  Run(20000, [&] { return w.Has(ComMessage_Event_REMOVED); });
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(w.Has(ComMessage_Event_ERROR));
  EXPECT_FALSE(w.Has(ComMessage_Event_CONFIRMED));
  EXPECT_NE(log.find("leaves a gap"), std::string::npos);
  Run(15000);  // the receiver hears nothing more and drops the partial body
  EXPECT_EQ(b.device->segmentReceivers.count, 0);
}
