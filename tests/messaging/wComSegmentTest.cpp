// The receiving side of segmented transfers, phase by phase, and the sender's
// steps against a hand-driven receiver: answers, refusals, limits and time-outs.

#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

constexpr uint8_t k_Request = ComMessage_Type_Request;
constexpr uint8_t k_Response = ComMessage_Type_Response;

// Plays the sending peer against a device with one session. Address and size tell the phases
// apart: address 0 with the total length is the Request, offset + 1 with size 0 a Transfer, and
// address 1 with the total length the Confirm. So address 1 means the first chunk when the size is
// 0, and the end of an 11-byte body when it is 11.
struct SegmentFixture : DeviceFixture {
  std::vector<Bytes> delivered;  // bodies the session got whole
  wComSession* session = nullptr;
  void SetUp() override {
    DeviceFixture::SetUp();
    session = AddSession(StringValue("F"), UI8Value(1));
    session->m_FuncOut = {nullptr, this, nullptr,
                          [](void* u, ComMessage* m, uint64_t) {
                            static_cast<SegmentFixture*>(u)->delivered.push_back(BodyOf(m));
                            return 1;
                          },
                          nullptr};
  }
  Bytes Answer() {
    // Takes the answers given since the last call. Any number but one comes back as 0xEE and the
    // count, so two answers where one was due show up as {0xEE, 2}.
    std::vector<Bytes> a = Answers(ComMessage_Type_SegmentResponse);
    return a.size() == 1 ? a[0] : Bytes{0xEE, static_cast<uint8_t>(a.size())};
  }
  wComSegmentReceiver* Receiver() {
    // Simply the head of the list, or null when it is empty; a test with several receivers must
    // search for its own.
    return device->segmentReceivers.head ? static_cast<wComSegmentReceiver*>(device->segmentReceivers.head->data)
                                         : nullptr;
  }
};

Bytes Transferred(uint32_t n) {
  // The answer to an accepted chunk: 0, then that chunk's byte count, high byte first.
  // Transferred(300) is {0, 0, 0, 1, 44}.
  return Bytes{0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
}

}  // namespace

TEST_F(SegmentFixture, AWholeTransferArrivesAsOneMessage) {
  const Bytes body = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(Segment(7, 0, 11, RequestPhase(k_Request, 300, 6000)), 1);
  EXPECT_EQ(Answer(), (Bytes{0, 0}));
  EXPECT_EQ(Receiver()->timeout, 6000u);
  Segment(7, 1, 0, Bytes{1, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(Answer(), Transferred(5));
  // Offset 5 travels as address 6. The answer counts the 6 bytes of this chunk, not the 11 held so
  // far.
  Segment(7, 6, 0, Bytes{1, ' ', 'w', 'o', 'r', 'l', 'd'});
  EXPECT_EQ(Answer(), Transferred(6));
  EXPECT_TRUE(delivered.empty());
  // All bytes are there already, but the session gets nothing before the Confirm.
  Segment(7, 1, 11, Bytes{1});
  EXPECT_EQ(Answer(), (Bytes{0}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], body);
  // A repeated Confirm (our answer was lost) is answered again, not delivered twice.
  Segment(7, 1, 11, Bytes{1});
  EXPECT_EQ(Answer(), (Bytes{0}));
  EXPECT_EQ(delivered.size(), 1u);
  // Done, Remove, Dispose: gone after two steps.
  Work();
  Work();
  EXPECT_EQ(device->segmentReceivers.count, 0);
}

// Each row: the phases sent in order, and the answer to the last one.
TEST_F(SegmentFixture, RefusalsOfEachPhase) {
  struct Phase {
    uint32_t address, size;
    Bytes body;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    Bytes answer;
  };
  const Phase request = {0, 10, RequestPhase(k_Request, 1, 4000)};
  // A number means different things in different phases: 1 is a transfer under way for a Request,
  // but an empty body for a Transfer or Confirm. Address 6 is offset 5, and 6 bytes from there end
  // at 11, past the announced 10. The last row brings 3 of 10 bytes before its Confirm.
  const std::vector<Case> cases = {
      {"request under way", {request, request}, {1}},
      {"request empty", {{0, 10, {}}}, {2}},
      {"request first byte", {{0, 10, {2, k_Request, 0}}}, {3}},
      {"request cut short", {{0, 10, {1, k_Request, ComValue_Type_UI16, 0}}}, {3}},
      {"request type above 13", {{0, 10, RequestPhase(14, 1, 4000)}}, {4}},
      {"response without request", {{0, 10, RequestPhase(k_Response, 1, 4000)}}, {6}},
      {"transfer empty", {request, {1, 0, {}}}, {1}},
      {"transfer first byte", {request, {1, 0, {0, 9}}}, {2}},
      {"transfer beyond the length", {request, {6, 0, {1, 1, 2, 3, 4, 5, 6}}}, {3}},
      {"transfer far beyond", {request, {0xFFFFFFFF, 0, {1, 1}}}, {3}},
      {"confirm empty", {request, {1, 10, {}}}, {1}},
      {"confirm first byte", {request, {1, 10, {0}}}, {2}},
      {"confirm before all bytes", {request, {1, 0, {1, 1, 2, 3}}, {1, 10, {1}}}, {2}},
  };
  uint16_t id = 100;
  for (const Case& c : cases) {
    id++;
    ComValue from = peer;  // a sender of its own for each row
    // The last byte of the address makes it a new sender, so receivers left by earlier rows do not
    // use up the limit per sender.
    from.value[15] = static_cast<uint8_t>(id);
    for (const Phase& p : c.phases) Segment(id, p.address, p.size, p.body, &from);
    std::vector<Bytes> answers = Answers(ComMessage_Type_SegmentResponse);
    ASSERT_FALSE(answers.empty()) << c.name;
    EXPECT_EQ(answers.back(), c.answer) << c.name;
    EXPECT_TRUE(delivered.empty()) << c.name;
  }
}

TEST_F(SegmentFixture, AnAnnouncedBodyOverTheLimitIsRefused) {
  EXPECT_EQ(wComSegment_MaxBody(), wComSegment_DefaultMaxBody);
  // One byte over is refused, while exactly the limit is accepted below. The refused transfer
  // still leaves a receiver, whose message is then checked.
  Segment(1, 0, wComSegment_DefaultMaxBody + 1, RequestPhase(k_Request, 1, 4000));
  EXPECT_EQ(Answer(), (Bytes{5}));
  EXPECT_NE(log.find("exceeds"), std::string::npos);
  EXPECT_EQ(Receiver()->message, nullptr);  // nothing was allocated for it
  Segment(2, 0, wComSegment_DefaultMaxBody, RequestPhase(k_Request, 1, 4000));
  EXPECT_EQ(Answer(), (Bytes{0, 0}));
}

TEST_F(SegmentFixture, TheAnnouncedTimeoutIsClamped) {
  struct Case {
    uint32_t announced, kept;
  };
  const Case cases[] = {{0, wComSegment_MinTimeoutMS},
                        {1999, wComSegment_MinTimeoutMS},
                        {10000, 10000},
                        {0xFFFFFFFF, wComSegment_MaxTimeoutMS}};
  uint16_t id = 0;
  for (const Case& c : cases) {
    Segment(++id, 0, 4, RequestPhase(k_Request, 1, c.announced));
    wComSegmentReceiver* r = nullptr;
    // The receivers of earlier rows are still in the list, so this row's is picked by segment id;
    // null means the Request made none.
    LinkedList_ForEach<wComSegmentReceiver>(&device->segmentReceivers, [&](wComSegmentReceiver* x) {
      if (ComValue_Get<uint16_t>(&x->segmentId) == id) r = x;
    });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->timeout, c.kept) << c.announced;
  }
}

TEST_F(SegmentFixture, TransfersPerSenderAreCapped) {
  for (uint16_t id = 1; id <= wComSegment_MaxReceiversPerSender; id++) {
    Segment(id, 0, 4, RequestPhase(k_Request, id, 4000));
    EXPECT_EQ(Answer(), (Bytes{0, 0})) << id;
  }
  // The same answer 5 as for an oversized body, but here no receiver is added, as the unchanged
  // count shows.
  Segment(99, 0, 4, RequestPhase(k_Request, 99, 4000));
  EXPECT_EQ(Answer(), (Bytes{5}));
  EXPECT_EQ(device->segmentReceivers.count, wComSegment_MaxReceiversPerSender);
  // Another sender is not held up by the first one's transfers.
  const ComValue other = UuidValue("0c0c0c0c-0000-4000-8000-00000000000c");
  // Only the sender differs from the refused Request, so the cap has to be counted per sender and
  // not over the whole list.
  Segment(99, 0, 4, RequestPhase(k_Request, 99, 4000), &other);
  EXPECT_EQ(Answer(), (Bytes{0, 0}));
}

// A body is whole only when every byte of its announced length arrived: a peer
// that skips a chunk gets it refused and its Confirm refused, never a
// delivery with a gap; repeats and overlaps of chunks already held are fine.
TEST_F(SegmentFixture, OnlyABodyWithEveryByteIsDelivered) {
  struct Chunk {
    uint32_t offset;
    Bytes bytes;
    Bytes answer;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    Bytes confirm;  // the answer to the Confirm phase
    Bytes body;     // delivered, or empty for none
  };
  const Bytes ok4 = Transferred(4), refused = {3};
  // A chunk that starts beyond the bytes held is refused and not kept: in "skipped, then the rest"
  // bytes 0 to 3 are held at the end, 4 to 7 are not, and the Confirm gets 2. Summing the answers
  // would not show wholeness: the overlapping row acknowledges 5 + 5 = 10 bytes for a body of 8,
  // whose end is reached at 3 + 5. A late repeat of the first chunk must not move that end back to
  // 4.
  const std::vector<Case> cases = {
      {"in order", {{0, {1, 2, 3, 4}, ok4}, {4, {5, 6, 7, 8}, ok4}}, {0}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"first chunk skipped", {{4, {5, 6, 7, 8}, refused}}, {2}, {}},
      {"middle chunk skipped",
       {{0, {1, 2}, Transferred(2)}, {2, {3, 4}, Transferred(2)}, {6, {7, 8}, refused}},
       {2},
       {}},
      {"skipped, then the rest",
       {{0, {1, 2}, Transferred(2)}, {4, {5, 6, 7, 8}, refused}, {2, {3, 4}, Transferred(2)}},
       {2},
       {}},
      {"a chunk repeated",
       {{0, {1, 2, 3, 4}, ok4}, {0, {1, 2, 3, 4}, ok4}, {4, {5, 6, 7, 8}, ok4}},
       {0},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a late repeat of the first",
       {{0, {1, 2, 3, 4}, ok4}, {4, {5, 6, 7, 8}, ok4}, {0, {1, 2, 3, 4}, ok4}},
       {0},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"overlapping chunks",
       {{0, {1, 2, 3, 4, 5}, Transferred(5)}, {3, {4, 5, 6, 7, 8}, Transferred(5)}},
       {0},
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  uint16_t id = 200;
  for (const Case& c : cases) {
    id++;
    ComValue from = peer;  // a sender of its own for each row
    from.value[15] = static_cast<uint8_t>(id);
    delivered.clear();
    Segment(id, 0, 8, RequestPhase(k_Request, id, 4000), &from);
    EXPECT_EQ(Answer(), (Bytes{0, 0})) << c.name;
    for (const Chunk& k : c.chunks) {
      Bytes phase = {1};
      phase.insert(phase.end(), k.bytes.begin(), k.bytes.end());
      // Address 0 belongs to the Request phase, so offsets are shifted by one: offset 4 goes out
      // as 5.
      Segment(id, k.offset + 1, 0, phase, &from);
      EXPECT_EQ(Answer(), k.answer) << c.name << " at " << k.offset;
    }
    Segment(id, 1, 8, Bytes{1}, &from);
    EXPECT_EQ(Answer(), c.confirm) << c.name;
    if (c.body.empty()) {
      EXPECT_TRUE(delivered.empty()) << c.name;
    } else {
      ASSERT_EQ(delivered.size(), 1u) << c.name;
      EXPECT_EQ(delivered[0], c.body) << c.name;
    }
  }
}

TEST_F(SegmentFixture, StraySegmentsAreDroppedNotHandedToSessions) {
  // A Transfer, a Confirm, and a Request address that announces no length, with no receiver for
  // any of them.
  const struct { uint32_t address, size; } strays[] = {{5, 0}, {1, 10}, {0, 0}};
  for (const auto& s : strays) {
    EXPECT_EQ(Segment(50, s.address, s.size, Bytes{1, 2, 3}), 1);
    EXPECT_NE(log.find("stray segment"), std::string::npos);
  }
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(Answers(ComMessage_Type_SegmentResponse).empty());
  EXPECT_EQ(device->segmentReceivers.count, 0);
}

TEST_F(SegmentFixture, AReceiverThatHearsNothingRemovesItself) {
  Segment(4, 0, 8, RequestPhase(k_Request, 1, 3000));
  // Takes out the answer to the Request, so that the last check sees only what the late chunk
  // brings.
  Answers(ComMessage_Type_SegmentResponse);
  Work();
  clock.Advance(2999);
  Work();
  EXPECT_EQ(device->segmentReceivers.count, 1);
  clock.Advance(1);
  Work();  // deadline: Remove
  EXPECT_EQ(Receiver()->previousState, wComSegmentReceiver_State_Timeout);
  Work();  // Dispose
  EXPECT_EQ(device->segmentReceivers.count, 0);
  // A transfer phase after that has no receiver: dropped.
  Segment(4, 1, 0, Bytes{1, 1});
  EXPECT_TRUE(Answers(ComMessage_Type_SegmentResponse).empty());
}

// A segmented Response is tied to our queued Request: its arrival restarts the
// request's time-out and raises SEGMENTEDRESPONSE, and the whole Response
// settles it.
TEST_F(SegmentFixture, AReassembledResponseAnswersTheQueuedRequest) {
  ComMessage* q = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, -1, &q), wComTransport_Create_OK);
  q->dst = peer;
  q->function = StringValue("F");
  q->channel = UI8Value(1);
  ASSERT_EQ(wComDevice_SendMessage(device, q, 4000, 0), wComDevice_Send_Queued);
  std::vector<uint32_t> events;
  std::vector<Bytes> replies;
  struct Seen {
    std::vector<uint32_t>* events;
    std::vector<Bytes>* replies;
  } seen{&events, &replies};
  ComMessage_AddCallback(q, &seen, [](void* u, uint32_t e, ComMessage*, ComMessage* other, uint64_t) {
    auto* s = static_cast<Seen*>(u);
    s->events->push_back(e);
    if (e == ComMessage_Event_RESPONSE) s->replies->push_back(BodyOf(other));
    return 0;
  });
  // This id travels in the Request phase of the segmented Response, and by it the receiver finds
  // the queued request.
  const uint16_t qid = ComValue_Get<uint16_t>(&q->id);
  clock.Advance(3000);
  Segment(9, 0, 6, RequestPhase(k_Response, qid, 4000));
  EXPECT_EQ(Answer(), (Bytes{0, 0}));
  EXPECT_EQ(q->time, Now());
  clock.Advance(3000);  // past the request's own 4000 ms had it not restarted
  Segment(9, 1, 0, Bytes{1, 'a', 'b', 'c'});
  EXPECT_EQ(q->time, Now());
  // A pass in which an expired request would be dropped: 6000 ms have gone by since it was sent,
  // but none since the last chunk.
  Work();
  EXPECT_EQ(q->state, ComMessage_State_ENQUEUED);
  Segment(9, 4, 0, Bytes{1, 'd', 'e', 'f'});
  Segment(9, 1, 6, Bytes{1});
  // One event for the Request phase and one for each of the two chunks; the Confirm raises only
  // RESPONSE.
  EXPECT_EQ(events, (std::vector<uint32_t>{ComMessage_Event_SEGMENTEDRESPONSE, ComMessage_Event_SEGMENTEDRESPONSE,
                                           ComMessage_Event_SEGMENTEDRESPONSE, ComMessage_Event_RESPONSE}));
  EXPECT_EQ(replies, (std::vector<Bytes>{Bytes{'a', 'b', 'c', 'd', 'e', 'f'}}));
  EXPECT_EQ(q->state, ComMessage_State_REMOVE);
}

// --- the sender, against answers made by hand ------------------------------------------

namespace {

// Here the device sends and the test plays the receiver: Step brings the sender to its next phase
// message, and Answer replies to it.
struct SenderFixture : DeviceFixture {
  ComMessage* message = nullptr;  // the segmented message
  std::vector<uint32_t> events;
  std::vector<Bytes> chunks;  // bodies of the Transfer phases sent

  void SetUp() override {
    DeviceFixture::SetUp();
    ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, -1, &message), wComTransport_Create_OK);
    message->dst = peer;
    // Long enough for several chunks. The pattern i * 7, cut to a byte, repeats only after 256
    // positions, so a chunk read a few bytes off shows.
    Bytes body(1200);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 7);
    Buffer_AddBuffer(&message->buffer, body.data(), static_cast<uint32_t>(body.size()));
    ComMessage_AddCallback(message, this, [](void* u, uint32_t e, ComMessage*, ComMessage*, uint64_t) {
      static_cast<SenderFixture*>(u)->events.push_back(e);
      return 0;
    });
    ASSERT_EQ(wComDevice_SendMessage(device, message, 1000, 0), wComDevice_Send_Queued);
    ASSERT_EQ(message->state, ComMessage_State_SEGMENTED);
  }
  wComSegmentSender* Sender() {
    return device->segmentSenders.head ? static_cast<wComSegmentSender*>(device->segmentSenders.head->data) : nullptr;
  }
  // The phase message the sender has queued, pulled as the layer below would.
  ComMessage* Phase() {
    wComSegmentSender* s = Sender();
    return s != nullptr ? s->phase : nullptr;
  }
  int Answer(ComMessage* phase, Bytes body) {
    // The reply carries the id and segment of the phase message it answers, so both are copied
    // from there.
    Incoming in(ComMessage_Type_SegmentResponse, peer, self, std::move(body));
    in.m.id = phase->id;
    in.m.segment = phase->segment;
    return Receive(&in.m);
  }
  // A pass is one Work and 10 ms, so Step(n) also brings the time-outs 10 * n ms nearer.
  void Step(int n = 1) {
    for (int i = 0; i < n; i++) {
      Work();
      clock.Advance(10);
    }
  }
};

}  // namespace

TEST_F(SenderFixture, PhasesFollowTheAnswers) {
  Step(2);  // Initiated, Request
  ASSERT_NE(Phase(), nullptr);
  EXPECT_EQ(Phase()->segment.address, 0u);
  EXPECT_EQ(Phase()->segment.size, 1200u);
  // After the leading 1 come the type of the segmented message, an id of UI16(0) and the time-out:
  // 0x0FA0 is 4000 ms, twice the message's own 1000 plus 2000.
  EXPECT_EQ(WrittenOf(Phase()), (Bytes{1, ComMessage_Type_Request, ComValue_Type_UI16, 0, 0, 0, 0, 0x0F, 0xA0}));
  EXPECT_EQ(Answer(Phase(), {0, 0}), wComSegment_Answer_Handled);
  uint32_t offset = 0;
  // Advances by the bytes really written, so it ends when the body is covered; the last chunk
  // carries only what is left.
  while (offset < 1200) {
    Step(2);
    ComMessage* p = Phase();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->segment.address, offset + 1);
    const Bytes w = WrittenOf(p);
    ASSERT_EQ(w[0], 1);
    EXPECT_EQ(w.size() - 1, std::min<size_t>(wComSegment_DefaultChunk, 1200 - offset));
    for (size_t i = 1; i < w.size(); i++) ASSERT_EQ(w[i], static_cast<uint8_t>((offset + i - 1) * 7));
    chunks.push_back(w);
    offset += static_cast<uint32_t>(w.size() - 1);
    // Acknowledges exactly this chunk's bytes, which moves the sender to the next offset or, after
    // the last one, to the Confirm.
    Answer(p, Transferred(static_cast<uint32_t>(w.size() - 1)));
  }
  EXPECT_EQ(chunks.size(), 3u);
  Step(2);
  ASSERT_NE(Phase(), nullptr);
  EXPECT_EQ(Phase()->segment.address, 1u);
  EXPECT_EQ(Phase()->segment.size, 1200u);
  Answer(Phase(), {0});
  Step(4);  // Done, Remove (after the phase's REMOVED), Dispose
  EXPECT_EQ(device->segmentSenders.count, 0);
  EXPECT_EQ(events.front(), ComMessage_Event_SEGMENTED);
  EXPECT_EQ(events.back(), ComMessage_Event_CONFIRMED);
  // Handed back as a request waiting for its reply, its time-out starting now.
  EXPECT_EQ(message->state, ComMessage_State_WAITING);
  // Step(4) has moved the clock 40 ms since the Confirm was answered, so a time-out restarted in
  // those passes lies at most 50 ms back.
  EXPECT_GE(message->time + 50, Now());
}

TEST_F(SenderFixture, ARefusedRequestIsAskedAgainAfterASecond) {
  Step(2);
  ComMessage* first = Phase();
  // Read now, because the phase message may be gone by the time the ids are compared.
  const uint16_t firstId = ComValue_Get<uint16_t>(&first->id);
  Answer(first, {1});  // already under way
  Step(2);
  // Only 20 ms have passed, so the sender is still in its Request state, waiting to ask again.
  EXPECT_EQ(Sender()->state, wComSegmentSender_State_Request);
  clock.Advance(1000);
  Step(2);
  ASSERT_NE(Phase(), nullptr);
  EXPECT_NE(ComValue_Get<uint16_t>(&Phase()->id), firstId);
  EXPECT_EQ(Phase()->segment.address, 0u);
  // A refusal with a reason also raises ERROR on the segmented message.
  Answer(Phase(), {0, 1, 2});
  EXPECT_EQ(events.back(), ComMessage_Event_ERROR);
}

TEST_F(SenderFixture, ARefusedChunkEndsTheTransferWithError) {
  Step(2);
  Answer(Phase(), {0, 0});
  Step(2);
  // The receiver gives 3 for a chunk that leaves a gap or runs past the end. Unlike a refused
  // Request it ends the transfer, and 40 passes suffice to remove the sender.
  Answer(Phase(), {3});
  Step(40);
  EXPECT_EQ(device->segmentSenders.count, 0);
  EXPECT_NE(std::find(events.begin(), events.end(), ComMessage_Event_ERROR), events.end());
  EXPECT_EQ(events.back(), ComMessage_Event_REMOVED);  // failed: not waited for
}

TEST_F(SenderFixture, ARefusedConfirmStartsOverAtTheRequest) {
  Step(2);
  Answer(Phase(), {0, 0});
  for (int i = 0; i < 3; i++) {
    Step(2);
    Answer(Phase(), Transferred(static_cast<uint32_t>(WrittenOf(Phase()).size() - 1)));
  }
  Step(2);
  Answer(Phase(), {2});
  // These passes take 120 ms, far less than the second a refused Request waits, so the new Request
  // comes without that pause.
  Step(12);
  ASSERT_NE(Phase(), nullptr);
  EXPECT_EQ(Phase()->segment.address, 0u);
  EXPECT_EQ(message->buffer.m_BytesLeft, 1200u);  // the body starts over too
}

TEST_F(SenderFixture, SilenceEndsTheTransferAtItsDeadline) {
  Step(2);
  // No answer ever: the Request phase times out after 1000 ms and is asked
  // again 1000 ms later, until 2T + 2000 = 4000 ms after the start.
  Step(395);
  // The 397 passes so far make 3970 ms, just short of the deadline.
  EXPECT_EQ(device->segmentSenders.count, 1);
  // Now 4070 ms, so the deadline has passed.
  Step(10);
  EXPECT_NE(std::find(events.begin(), events.end(), ComMessage_Event_TIMEOUT), events.end());
  // Another 2000 ms give the sender time to leave the list.
  Step(200);
  EXPECT_EQ(device->segmentSenders.count, 0);
}
