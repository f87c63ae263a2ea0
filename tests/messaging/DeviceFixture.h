// One transport with one device, fed hand-made messages from a peer; what the
// device queues in answer is read back from the transport's queue.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "TestDevice.h"
#include "TestSessions.h"
#include "messaging/Auth_Client.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSegment.h"
#include "messaging/wComTransport.h"
#include "support/ComValues.h"
#include "support/TestSupport.h"

inline Bytes BodyOf(const ComMessage* m) {
  return Bytes(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
}
inline Bytes WrittenOf(const ComMessage* m) {
  return Bytes(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
}

struct DeviceFixture : ::testing::Test {
  TempDir dir{true};  // no key files of these ids
  VirtualClock clock;
  wComTransport t{};
  wComDevice* device = nullptr;
  ComValue self = UuidValue("0a0a0a0a-0000-4000-8000-00000000000a");
  ComValue peer = UuidValue("0b0b0b0b-0000-4000-8000-00000000000b");
  std::vector<wComSession*> sessions;
  std::string log;  // what the last Receive printed

  void SetUp() override {
    CaptureStdout q;
    wComTransport_Initialize(&t);
    wComTransport_CreateDevice(&t, &self, nullptr, &device);
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    for (wComSession* s : sessions) wComSession_Dispose(s);
    wComTransport_Dispose(&t);
    Auth_Client_DisposeGlobal();  // made by the first key lookup
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  wComSession* AddSession(const ComValue& function, const ComValue& channel, const ComValue* remote = nullptr) {
    return TestDevice_AddSession(device, function, channel, remote, &sessions, "5e551011-0000-4000-8000-000000000001");
  }

  // A message from the peer to our device with the given body.
  struct Incoming {
    ComMessage m{};
    Bytes body;
    Incoming(uint32_t type, const ComValue& src, const ComValue& dst, Bytes b) : body(std::move(b)) {
      ComMessage_Initialize(&m, type, 0);
      m.state = ComMessage_State_RECEIVED;
      m.proto = ComMessage_ProtoType_WCOM;
      ComValue_SetUI16(&m.id, 40);
      m.src = src;
      m.dst = dst;
      ComMessage_SetBody(&m, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    }
  };
  int Receive(ComMessage* m) {
    CaptureStdout q;
    const int r = wComTransport_MessageReceived(&t, m, Now());
    log = q.Take();
    return r;
  }
  // A phase message of the peer's transfer `id`.
  int Segment(uint16_t id, uint32_t address, uint32_t size, Bytes body, const ComValue* from = nullptr) {
    Incoming in(ComMessage_Type_SegmentRequest, from != nullptr ? *from : peer, self, std::move(body));
    ComValue_SetUI16(&in.m.segment.id, id);
    in.m.segment.address = address;
    in.m.segment.size = size;
    in.m.function = StringValue("F");
    in.m.channel = UI8Value(1);
    return Receive(&in.m);
  }
  static Bytes RequestPhase(uint8_t type, uint16_t id, uint32_t timeout) {
    Bytes b = {1, type, ComValue_Type_UI16, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(timeout >> shift));
    return b;
  }

  // The answers the device queued (of the given type), oldest first; they are
  // marked REMOVE so that the next call sees only new ones.
  std::vector<Bytes> Answers(uint32_t type) {
    std::vector<Bytes> out;
    for (LinkedList_Node* n = t.queue.head; n != nullptr; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->data);
      if (m->type != type || m->state == ComMessage_State_REMOVE) continue;
      out.push_back(WrittenOf(m));
      m->state = ComMessage_State_REMOVE;
    }
    return out;
  }
  void Work() {
    CaptureStdout q;
    wComTransport_Work(&t, Now());
    log = q.Take();
  }
};
