// A small device of the tests' own for the transport's device calls (the
// program's device module is built separately): it dispatches plain messages to
// the sessions whose function and channel they name (a session with a remote
// id takes only its peer's messages), then to the device's own received. Its
// sessions and segment transfers do nothing when stepped but count the steps.
//
// Include in exactly one source file of a binary that links the transport
// without the device module.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/foundation/ComID.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"

// Session steps seen, for tests of the 100 ms session cadence; a test may hook
// them to act during a step (dispose a device, remove a session).
inline int g_TestSessionSteps = 0;
inline void (*g_TestSessionStepHook)(wComSession* session, uint64_t now) = nullptr;

int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceId,
                          const ComValue* networkId) {
  memset(device, 0, sizeof *device);
  device->transport = transport;
  if (deviceId != nullptr && deviceId->type != ComValue_Type_NONE) {
    device->deviceId = *deviceId;
  } else {
    wUUID u;
    uuid_Generate(&u);
    ComValue_SetUUID(&device->deviceId, u.bytes);
  }
  if (networkId != nullptr) device->networkId = *networkId;
  return 0;
}

int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now) {
  bool taken = false;
  const uint8_t* mark = message->buffer.m_ReadPtr;
  for (LinkedList_Node* n = device->sessions.head; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSession*>(n->data);
    if (ComValue_Compare(&s->function, &message->function) != 0 ||
        ComValue_Compare(&s->channel, &message->channel) != 0) {
      continue;
    }
    if (s->remoteId.type != ComValue_Type_NONE && ComValue_Compare(&s->remoteId, &message->src) != 0) continue;
    if (s->m_FuncOut.received != nullptr && s->m_FuncOut.received(s->m_FuncOut.user, message, now) == 1) {
      taken = true;
    }
    Buffer_SetReadPtr(&message->buffer, mark);
  }
  if (taken) return 1;
  if (device->m_FuncOut.received == nullptr) return 0;
  return device->m_FuncOut.received(device->m_FuncOut.user, message, now);
}

void wComDevice_Cleanup(wComDevice* device) {
  LinkedList_ForEach<wComSession>(&device->sessions, [](wComSession* s) { s->device = nullptr; });
  LinkedList_Dispose(&device->sessions);
  device->sessionCursor = nullptr;
  device->state = wComDevice_State_Normal;
}

void wComSession_Work(wComSession* session, uint64_t now) {
  g_TestSessionSteps++;
  if (g_TestSessionStepHook != nullptr) g_TestSessionStepHook(session, now);
}

void wComSegmentReceiver_Work(wComSegmentReceiver*, uint64_t) {}
void wComSegmentSender_Work(wComSegmentSender*, uint64_t) {}

// A session on a device, owned by the caller (the test).
inline void TestDevice_AddSession(wComDevice* device, wComSession* session, const ComValue& function,
                                  const ComValue& channel, const ComValue* remote = nullptr) {
  memset(session, 0, sizeof *session);
  session->device = device;
  session->function = function;
  session->channel = channel;
  if (remote != nullptr) session->remoteId = *remote;
  LinkedList_AddLast(&device->sessions, session);
}

// What sending through a device does with a small body: the time-out (at
// least 100 ms), repetitions (R below 2 stored as 0) and, with R of 2 or more,
// the first repetition T / R after now; the message becomes ENQUEUED.
inline void TestDevice_Enqueue(ComMessage* m, uint64_t timeout, int32_t retries, uint64_t now) {
  m->timeout = timeout < 100 ? 100 : timeout;
  m->retries = retries < 2 ? 0 : retries;
  m->retry = 0;
  m->time = now;
  m->nextRetry = retries >= 2 ? now + m->timeout / static_cast<uint32_t>(retries) : 0;
  m->state = ComMessage_State_ENQUEUED;
}
