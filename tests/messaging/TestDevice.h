// Helpers around the tests' own small device (TestDeviceImpl.h): sessions
// owned by the test, the enqueueing a device does, and the session-step hook.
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
