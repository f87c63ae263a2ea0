// What sending through a device does with a small body, for tests that queue
// messages on a transport directly: the time-out (at least 100 ms),
// repetitions (R below 2 stored as 0) and, with R of 2 or more, the first
// repetition T / R after now; the message becomes ENQUEUED.
#pragma once

#include "messaging/ComMessage.h"

inline void TestDevice_Enqueue(ComMessage* m, uint64_t timeout, int32_t retries, uint64_t now) {
  m->timeout = timeout < 100 ? 100 : timeout;
  m->retries = retries < 2 ? 0 : retries;
  m->retry = 0;
  m->time = now;
  m->nextRetry = retries >= 2 ? now + m->timeout / static_cast<uint32_t>(retries) : 0;
  m->state = ComMessage_State_ENQUEUED;
}
