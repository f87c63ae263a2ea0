/*
 * Queues outgoing messages until the network layer pulls them, matches incoming replies to the
 * messages waiting for them, and passes other traffic to the devices of the transport. A queued
 * message is created in state INIT, filled and ENQUEUED by its creator, copied out by
 * wComTransport_NextMessage, and repeated, expired and freed by wComTransport_Work. When nothing
 * queued can go, the pull asks the layer above, the devices and their sessions in turn, through
 * cursors kept between calls. In wComTransport_MessageReceived a reply reaches its requester as an
 * event on the queued message, while anything else is offered to each addressed device and, if
 * none takes it, to the layer above.
 */
#include "messaging/wComTransport.h"

#include <cstdio>
#include <cstdlib>

#include "core/foundation/Log.h"
#include "messaging/wComDevice.h"

namespace {

// Replies, the queued type each settles, and the confirmation a WCOM reply gets.
struct ReplyRow {
  uint32_t reply;
  uint32_t settles;
  bool bySegment;    // matched by the segment id as well
  bool isConfirm;    // a confirmation: raises CONFIRMED and removes at once
  uint32_t confirm;  // the confirmation we send back, NONE for none
};

// Traced for a request: the Response that arrives settles our queued Request and makes us queue a
// ConfirmResponse. At the other end that ConfirmResponse settles the queued Response, and the
// exchange ends, because confirmation rows send nothing back. The segment rows keep requests with
// equal message ids but different segment ids apart.
constexpr ReplyRow k_Replies[] = {
    {ComMessage_Type_ServiceResponse, ComMessage_Type_ServiceRequest, false, false,
     ComMessage_Type_ConfirmServiceResponse},
    {ComMessage_Type_ConfirmServiceResponse, ComMessage_Type_ServiceResponse, false, true, ComMessage_Type_NONE},
    {ComMessage_Type_ConfirmAck, ComMessage_Type_Ack, false, true, ComMessage_Type_NONE},
    {ComMessage_Type_Response, ComMessage_Type_Request, false, false, ComMessage_Type_ConfirmResponse},
    {ComMessage_Type_ConfirmResponse, ComMessage_Type_Response, false, true, ComMessage_Type_NONE},
    {ComMessage_Type_SegmentResponse, ComMessage_Type_SegmentRequest, true, false,
     ComMessage_Type_ConfirmSegmentResponse},
    {ComMessage_Type_ConfirmSegmentResponse, ComMessage_Type_SegmentResponse, true, true, ComMessage_Type_NONE},
};

// Doubles as the test for whether a type is a reply at all: wComTransport_MessageReceived treats a
// type without a row as traffic for the devices.
const ReplyRow* ReplyOf(uint32_t type) {
  for (const ReplyRow& row : k_Replies) {
    if (row.reply == type) return &row;
  }
  return nullptr;
}

uint32_t AnswerTypeOf(uint32_t request) {
  switch (request) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    default: return ComMessage_Type_NONE;
  }
}

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The life time has run out (now at or past time + timeout, without overflow).
bool Expired(const ComMessage* m, uint64_t now) { return now >= m->time && now - m->time >= m->timeout; }

// Counts messages in whatever state: one already marked REMOVE takes up room until SweepQueue
// frees it.
bool Full(const wComTransport* t) { return static_cast<uint32_t>(t->queue.count) >= t->queueLimit; }

// A new message appended to the queue: a wComTransport_Create_Result.
int NewQueued(wComTransport* t, uint32_t type, int32_t size, ComMessage** out) {
  *out = nullptr;
  if (Full(t)) return wComTransport_Create_NoRoom;
  ComMessage* m = nullptr;
  if (ComMessage_InitializePtr(type, size, &m) != 0) return wComTransport_Create_NoRoom;
  // INIT keeps a half-filled message away from NextQueued and from the expiry in SweepQueue, so it
  // stays until its creator makes it ENQUEUED or marks it REMOVE.
  m->state = ComMessage_State_INIT;
  if (LinkedList_AddLast(&t->queue, m) != 0) {
    ComMessage_DisposePtr(&m);
    return wComTransport_Create_NotAppended;
  }
  *out = m;
  return wComTransport_Create_OK;
}

// A confirmation of a received message, addressed back to its sender and
// queued for one transmission: 0, or -1 when it cannot be had.
int QueueConfirmation(wComTransport* t, const ComMessage* received, uint32_t type, bool withSegment, uint64_t now) {
  ComMessage* c = nullptr;
  if (NewQueued(t, type, 0, &c) != 0) return -1;
  c->proto = ComMessage_ProtoType_WCOM;
  c->id = received->id;
  c->sequence = received->sequence;
  c->network = received->network;
  c->function = received->function;
  c->channel = received->channel;
  if (withSegment) c->segment = received->segment;
  // The peer finds its queued message by comparing that message's src with our dst, so the two
  // addresses must be swapped.
  c->src = received->dst;
  c->dst = received->src;
  c->timeout = wComTransport_ConfirmTimeoutMS;
  // With 0 retries NextQueued marks the message REMOVE as soon as it has gone out, provided its
  // type expects no reply.
  c->retries = 0;
  c->time = now;
  c->state = ComMessage_State_ENQUEUED;
  return 0;
}

// The node is only compared by address and not read, so the question may be asked about a node
// that has been freed meanwhile.
bool Contains(const LinkedList* list, const LinkedList_Node* node) {
  for (const LinkedList_Node* n = list->head; n != nullptr; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

// Calls fn(T*) for each element while it returns true. The callee may remove
// the current element or others: when the list changed during a call, the walk
// goes on only if the follower is still in the list (the rest waits for the
// next step).
template <class T, class Fn>
void WalkGuarded(LinkedList* list, Fn&& fn) {
  // The list's changed flag serves as the detector: it is cleared before each call and read after
  // it. At the end it is set again if it was set before the walk or by a call, so other readers of
  // the flag miss nothing.
  const bool changedBefore = list->changed != 0;
  bool changedAny = false;
  for (LinkedList_Node* n = list->head; n != nullptr;) {
    LinkedList_Node* follower = n->next;
    list->changed = 0;
    const bool go = fn(static_cast<T*>(n->data));
    const bool changed = list->changed != 0;
    changedAny = changedAny || changed;
    // With elements A, B and C: if the call for A removes A, B is still found and the walk goes
    // on. If it removes B, the saved follower is a dead node and the walk stops, leaving C for the
    // next step.
    if (!go || (changed && follower != nullptr && !Contains(list, follower))) break;
    n = follower;
  }
  list->changed = (changedBefore || changedAny) ? 1 : 0;
}

void MoveToTail(wComTransport* t, ComMessage* m) {
  // Append first, then drop the first (older) node: a failed append leaves the
  // message where it was instead of losing it.
  if (LinkedList_AddLast(&t->queue, m) == 0) LinkedList_Remove(&t->queue, m);
}

void RemoveDevice(wComTransport* t, wComDevice* d) {
  for (LinkedList_Node* n = t->devices.head; n != nullptr; n = n->next) {
    if (n->data == d) {
      // Moves the pull cursor off a node that is about to go. Past the last device it becomes
      // null, which wComTransport_NextMessage reads as the end of the round.
      if (t->deviceCursor == n) t->deviceCursor = n->next;
      break;
    }
  }
  wComDevice_Cleanup(d);
  LinkedList_Remove(&t->devices, d);
  // Records made by wComTransport_CreateDevice carry this mark; storage without it stays with its
  // owner.
  if (d->allocated) free(d);
}

// The empty message a session, a device or the layer above fills. Its body
// area lives on the stack; a filler may still give the buffer memory of its
// own, which is freed on the next reset and at the end of the pull.
struct Scratch {
  ComMessage m{};
  uint8_t body[wComTransport_ScratchBody];
  ComMessage* Reset() {
    // Must come before the message is set up anew, or memory attached by the previous filler would
    // be lost.
    Buffer_Dispose(&m.buffer);
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
    ComMessage_SetBody(&m, body, wComTransport_ScratchBody, 0);
    return &m;
  }
  Scratch() = default;
  // The buffer points into this object's own body array, so a copy would refer to the storage of
  // the original.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { Buffer_Dispose(&m.buffer); }
};

// One device's turn in the round robin: its sessions from the cursor on, or,
// once the cursor has run off them, the device's own next.
bool AskDevice(wComDevice* d, Scratch& pad, uint64_t now) {
  ComMessage* scratch = &pad.m;
  if (d->sessionCursor != nullptr) {
    for (LinkedList_Node* n = d->sessionCursor; n != nullptr;) {
      auto* s = static_cast<wComSession*>(n->data);
      LinkedList_Node* follower = n->next;
      // Moved on before the session is asked: the next turn then starts behind it whatever it
      // answers, and a cursor reset by the callee is not overwritten.
      d->sessionCursor = follower;
      if (s->m_FuncOut.next != nullptr) {
        pad.Reset();
        if (s->m_FuncOut.next(s->m_FuncOut.user, scratch, now) == 1) {
          // The session's addressing replaces what the filler wrote; src and network are added
          // from the device in wComTransport_NextMessage.
          scratch->function = s->function;
          scratch->channel = s->channel;
          scratch->dst = s->remoteId;
          return true;
        }
      }
      n = d->sessionCursor;  // the callee may have reset the cursor
    }
    return false;
  }
  // The sessions have had their turn, so this one belongs to the device itself. With two silent
  // sessions, one turn asks both, the next asks the device, and the one after starts at the first
  // session again.
  d->sessionCursor = d->sessions.head;
  if (d->m_FuncOut.next == nullptr) return false;
  return d->m_FuncOut.next(d->m_FuncOut.user, pad.Reset(), now) == 1;
}

int Deliver(ComMessage* out, const ComMessage* scratch) {
  ComMessage_Set(out, scratch);
  if (ComMessage_CopyBody(out, scratch) != 0) {
    wrintf("wComTransport_NextMessage: body of %u bytes does not fit\r\n", scratch->buffer.m_DataSize);
    return 0;
  }
  return 1;
}

// The first queued message that may go now; messages that cannot fit below
// are failed instead of being reported as sent.
int NextQueued(wComTransport* t, ComMessage* out, uint64_t now) {
  for (LinkedList_Node* n = t->queue.head; n != nullptr; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->data);
    // Expired messages are left to SweepQueue, which raises their event.
    if (m->state != ComMessage_State_ENQUEUED || Expired(m, now)) continue;
    ComMessage_Set(out, m);
    if (t->m_FuncIn.getMaxSize != nullptr) {
      // Asked on a copy: the network layer stamps a NONE sequence to count its
      // room, which must not reach the wire.
      ComMessage probe = *out;
      const int max = t->m_FuncIn.getMaxSize(t->m_FuncIn.user, &probe);
      // A negative result sets no limit. A message that is too large is passed over, so it does
      // not block those behind it; SweepQueue later raises its ERROR event.
      if (max >= 0 && m->buffer.m_DataSize > static_cast<uint32_t>(max)) {
        wrintf("wComTransport_NextMessage: %s %s of %u bytes exceeds %i", ComMessage_TypeText(m->type).c_str(),
               ComValue_ToString(&m->id).c_str(), m->buffer.m_DataSize, max);
        m->state = ComMessage_State_ERROR;
        continue;
      }
    }
    if (ComMessage_CopyBody(out, m) != 0) {
      wrintf("wComTransport_NextMessage: %s %s of %u bytes does not fit the packet",
             ComMessage_TypeText(m->type).c_str(), ComValue_ToString(&m->id).c_str(), m->buffer.m_DataSize);
      m->state = ComMessage_State_ERROR;
      continue;
    }
    out->timeout = m->timeout;
    // Without retries, a type that expects no reply is finished after this one transmission. With
    // retries it waits for its repeats, and a type that expects a reply waits even with 0 retries.
    const bool waits = m->retries >= 1 || ComMessage_ExpectsReply(m->type);
    m->state = waits ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
    // Raised after the state change, so a state set by the callback is kept. The retry count is 0
    // on the first transmission and is raised by SweepQueue before each repeat.
    ComMessage_EventCallback(m, m->retry != 0 ? ComMessage_Event_RESENT : ComMessage_Event_SENT, nullptr, now);
    return 1;
  }
  return 0;
}

// A reply: raise its event on the request it settles and settle it.
int ReplyReceived(wComTransport* t, const ReplyRow& row, ComMessage* reply, uint64_t now) {
  ComMessage* q = nullptr;
  // A message marked REMOVE is already settled, so a repeated reply raises no second event and
  // queues no further confirmation.
  if (wComTransport_GetRequestMessage(&t->queue, reply, &q) != 0 || q->state == ComMessage_State_REMOVE)
    return wComTransport_Rx_Unsettled;
  const int r =
      ComMessage_EventCallback(q, row.isConfirm ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE, reply, now);
  // Read after the callback, which may have changed the state. A SEGMENTED message is left to its
  // segment sender and is not settled here.
  const bool segmented = q->state == ComMessage_State_SEGMENTED;
  if (row.isConfirm) {
    if (!segmented) q->state = ComMessage_State_REMOVE;
    return wComTransport_Rx_Taken;
  }
  // Sent whatever the callback returned, so that the peer can settle its queued answer. The result
  // is ignored because the reply has been handled even when the confirmation finds no room.
  if (reply->proto == ComMessage_ProtoType_WCOM) QueueConfirmation(t, reply, row.confirm, true, now);
  if (!IsNone(q->dst)) {
    if (r == wComTransport_Callback_Leave) {
      // as it is
    } else if (r == wComTransport_Callback_KeepWaiting) {
      if (!segmented) {
        q->state = ComMessage_State_WAITING;
        // 0 switches off the repeats in SweepQueue; the message now ends with a later reply or
        // when its time runs out.
        q->nextRetry = 0;
      }
    } else if (!segmented) {
      q->state = ComMessage_State_REMOVE;
    }
  } else if (r == wComTransport_Callback_Settled && !segmented) {
    q->state = ComMessage_State_REMOVE;  // a broadcast collects replies until then
  }
  return wComTransport_Rx_Taken;
}

void CaptureUTC(wComTransport* t, const ComMessage* m) {
  if (m->type != ComMessage_Type_Service || !IsNone(m->network) || !IsNone(m->src) || !IsNone(m->dst)) return;
  if (!ComMessage_MethodIs(m, "UTC")) return;
  const Buffer& b = m->buffer;
  // Needs 9 bytes: a leading 1 and an 8-byte value. They are read without moving the read pointer,
  // so the devices still get the whole body.
  if (b.m_BytesLeft < 9 || b.m_ReadPtr[0] != 1) return;
  Memory_ParseUInt64(b.m_ReadPtr + 1, &t->utcTime);
}

bool Addressed(const wComDevice* d, const ComMessage* m) {
  if (d->state != wComDevice_State_Normal) return false;
  // The network excludes a message only when both sides name one.
  if (!IsNone(d->networkId) && !IsNone(m->network) && !Same(d->networkId, m->network)) return false;
  if (!IsNone(d->deviceId) && Same(d->deviceId, m->src)) return false;  // never its own messages
  return IsNone(m->dst) || Same(m->dst, d->deviceId);
}

void SweepQueue(wComTransport* t, uint64_t now) {
  for (LinkedList_Node* n = t->queue.head; n != nullptr;) {
    // Saved first because removal drops the node and a repeat moves the message to the tail. If
    // the walk meets it again there, it is ENQUEUED and left alone.
    LinkedList_Node* follower = n->next;
    auto* m = static_cast<ComMessage*>(n->data);
    switch (m->state) {
      case ComMessage_State_INIT:
      case ComMessage_State_SEGMENTED: break;  // still being filled, or carried by a segment sender
      case ComMessage_State_REMOVE:
        ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
        LinkedList_Remove(&t->queue, m);
        ComMessage_DisposePtr(&m);
        break;
      case ComMessage_State_ERROR:
        ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
        // Set after the event, so the message stays for one more step and then raises REMOVED as
        // well; a state set by the callback is overwritten.
        m->state = ComMessage_State_REMOVE;
        break;
      default:
        if (!Expired(m, now)) {
          if (m->state == ComMessage_State_WAITING && m->nextRetry != 0 && now >= m->nextRetry) {
            m->retry++;
            // With retries 3 and a timeout of 3000 ms the repeats are 1000 ms apart: the count
            // reaches 1 and 2 with a new transmission each, three in all, and at 3 the message is
            // dropped without a TIMEOUT event. The count is at least 1 here, so retries cannot be
            // 0 in the division below.
            if (m->retry < m->retries && m->retry != UINT8_MAX) {
              m->state = ComMessage_State_ENQUEUED;
              m->nextRetry = now + m->timeout / static_cast<uint32_t>(m->retries);
              // Puts the repeat behind messages that are still waiting for their first
              // transmission.
              MoveToTail(t, m);
            } else {
              m->nextRetry = 0;
              m->state = ComMessage_State_REMOVE;
            }
          }
        } else {
          // With retries 3 all transmissions are made once retry is 2, and a type that expects no
          // reply then ends with DONE; at retry 1 it ends with TIMEOUT. With retries 0 such a
          // message is marked REMOVE on sending, so expiring here means it never went out, which
          // is a TIMEOUT too.
          const bool allMade = m->retries >= 1 && m->retry + 1 >= m->retries;
          const uint32_t event =
              (ComMessage_ExpectsReply(m->type) || !allMade) ? ComMessage_Event_TIMEOUT : ComMessage_Event_DONE;
          ComMessage_EventCallback(m, event, nullptr, now);
          m->state = ComMessage_State_REMOVE;
        }
        break;
    }
    n = follower;
  }
}

// The devices' step; ends at a device that is to be disposed (the others are
// served on the next step).
void WorkDevices(wComTransport* t, uint64_t now) {
  WalkGuarded<wComDevice>(&t->devices, [&](wComDevice* d) {
    if (d->state == wComDevice_State_Dispose) {
      RemoveDevice(t, d);
      return false;
    }
    if (d->state != wComDevice_State_Normal) return true;
    // Sessions are worked at this slower pace, while the segment receivers and senders below run
    // on every step.
    if (now >= d->nextSessionWork) {
      d->nextSessionWork = now + wComDevice_SessionWorkMS;
      WalkGuarded<wComSession>(&d->sessions, [&](wComSession* s) {
        wComSession_Work(s, now);
        return true;
      });
    }
    WalkGuarded<wComSegmentReceiver>(&d->segmentReceivers, [&](wComSegmentReceiver* r) {
      wComSegmentReceiver_Work(r, now);
      return true;
    });
    WalkGuarded<wComSegmentSender>(&d->segmentSenders, [&](wComSegmentSender* s) {
      wComSegmentSender_Work(s, now);
      return true;
    });
    // Tested again because the work above may have asked for disposal, and only after the inner
    // walks, which still write to the device's lists when they end.
    if (d->state == wComDevice_State_Dispose) {
      RemoveDevice(t, d);
      return false;
    }
    return true;
  });
}

}  // namespace

void wComTransport_Initialize(wComTransport* transport) {
  wrintf("wComTransport_Initialize: %p\r\n", static_cast<void*>(transport));
  *transport = {};
  // The reset above clears the whole record, m_FuncIn and m_FuncOut included, so callbacks have to
  // be set after this call.
  transport->queueLimit = wComTransport_QueueLimit;
  ComValue_SetUI16(&transport->segmentIdCounter, 0);
}

int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int32_t size, ComMessage** out) {
  const int r = NewQueued(transport, type, size, out);
  if (r == wComTransport_Create_NotAppended) printf("FAILED 1!\r");
  if (r != wComTransport_Create_OK) return r;
  // Taken only on success, so a failed creation uses up no id. Replies are matched by this id.
  ComValue_SetUI16(&(*out)->id, transport->messageIdCounter++);
  return wComTransport_Create_OK;
}

int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t size, const ComMessage* request,
                                       ComMessage** out) {
  *out = nullptr;
  const uint32_t type = AnswerTypeOf(request->type);
  if (type == ComMessage_Type_NONE) return wComTransport_Response_NoAnswer;
  // Tested here as well so that a full queue gets its own result; NoRoom from NewQueued can then
  // only mean that memory ran out.
  if (Full(transport)) {
    wrintf("Transport queue is full!");
    return wComTransport_Response_QueueFull;
  }
  ComMessage* m = nullptr;
  const int r = NewQueued(transport, type, size, &m);
  if (r == wComTransport_Create_NoRoom) return wComTransport_Response_NoMemory;
  if (r == wComTransport_Create_NotAppended) {
    printf("FAILED 2!\r");
    return wComTransport_Response_NotQueued;
  }
  // Id, segment and the swapped addresses are what wComTransport_GetRequestMessage compares at the
  // requester's end.
  m->id = request->id;
  m->sequence = request->sequence;
  m->network = request->network;
  m->function = request->function;
  m->channel = request->channel;
  m->method = request->method;
  m->segment = request->segment;
  m->src = request->dst;
  m->dst = request->src;
  *out = m;
  return wComTransport_Response_OK;
}

int wComTransport_GetRequestMessage(LinkedList* queue, const ComMessage* reply, ComMessage** out) {
  *out = nullptr;
  const ReplyRow* row = ReplyOf(reply->type);
  if (row == nullptr) return 1;
  for (LinkedList_Node* n = queue->head; n != nullptr; n = n->next) {
    auto* q = static_cast<ComMessage*>(n->data);
    if (q->type != row->settles) continue;
    // A Request with id 7 from A to B is matched by a Response with id 7 from B to A, but not by
    // one from C. Had it been sent to NONE, the answer from C would match too.
    if (!Same(q->id, reply->id) || !Same(q->src, reply->dst)) continue;
    if (!IsNone(q->dst) && !Same(q->dst, reply->src)) continue;
    // Both sides must carry a segment id; two missing ids do not count as equal.
    if (row->bySegment &&
        (IsNone(q->segment.id) || IsNone(reply->segment.id) || !Same(q->segment.id, reply->segment.id))) {
      continue;
    }
    *out = q;
    return 0;
  }
  return 1;
}

int wComTransport_CreateDevice(wComTransport* transport, const ComValue* deviceId, const ComValue* networkId,
                               wComDevice** out) {
  *out = nullptr;
  auto* d = static_cast<wComDevice*>(calloc(1, sizeof(wComDevice)));
  if (d == nullptr) return wComTransport_Create_NoRoom;
  if (wComDevice_Initialize(d, transport, deviceId, networkId) != 0) {
    free(d);
    return wComTransport_Create_NoRoom;
  }
  d->allocated = 1;
  if (LinkedList_AddLast(&transport->devices, d) != 0) {
    // The list did not take the device, so its initialization is undone here before the record is
    // freed.
    wComDevice_Cleanup(d);
    free(d);
    return wComTransport_Create_NotAppended;
  }
  wrintf("wComTransport_CreateDevice: %p > %p\r\n", static_cast<void*>(transport), static_cast<void*>(d));
  *out = d;
  return wComTransport_Create_OK;
}

int wComTransport_NextMessage(void* user, ComMessage* out, uint64_t now) {
  auto* t = static_cast<wComTransport*>(user);
  // Queued messages go first and leave the cursors alone, so a busy queue delays the round robin
  // without changing whose turn is next.
  if (NextQueued(t, out, now) == 1) return 1;

  Scratch pad;
  if (t->deviceCursor != nullptr) {
    for (LinkedList_Node* n = t->deviceCursor; n != nullptr;) {
      auto* d = static_cast<wComDevice*>(n->data);
      // Moved on before the device is asked, so after a device yields a message the next pull
      // continues with its follower.
      t->deviceCursor = n->next;
      if (d->state == wComDevice_State_Normal && AskDevice(d, pad, now)) {
        pad.m.src = d->deviceId;
        pad.m.network = d->networkId;
        return Deliver(out, &pad.m);
      }
      n = t->deviceCursor;
    }
    return 0;  // ran off the last device: the cursor stays at the end
  }
  if (t->m_FuncOut.next != nullptr && t->m_FuncOut.next(t->m_FuncOut.user, pad.Reset(), now) == 1) {
    return Deliver(out, &pad.m);
  }
  // The devices are asked on the next pull, so 0 does not mean that nothing is left to send. With
  // two silent devices, this pull asks the layer above, the next asks both devices, and the one
  // after asks the layer above again.
  t->deviceCursor = t->devices.head;
  return 0;
}

int wComTransport_MessageReceived(void* user, ComMessage* m, uint64_t now) {
  auto* t = static_cast<wComTransport*>(user);
  // Replies are not offered to devices or to the layer above; the requester gets them through the
  // event on its queued message.
  if (const ReplyRow* row = ReplyOf(m->type)) return ReplyReceived(t, *row, m, now);

  CaptureUTC(t, m);

  bool taken = false;
  const uint8_t* mark = m->buffer.m_ReadPtr;
  for (LinkedList_Node* n = t->devices.head; n != nullptr; n = n->next) {
    auto* d = static_cast<wComDevice*>(n->data);
    if (!Addressed(d, m)) continue;
    // The loop goes on after a device took the message, since several can be addressed. The read
    // pointer is put back each time so that the next reader starts at the same byte.
    if (wComDevice_MessageReceived(d, m, now) == 1) taken = true;
    const int r = Buffer_SetReadPtr(&m->buffer, mark);
    if (r != 0) {
      wrintf("TR. Buffer_SetReadPtr: %i\r\n", r);
      ComMessage_Print("1. wBus_MessageReceived", m);
    }
  }
  if (!taken) {
    if (t->m_FuncOut.received == nullptr || t->m_FuncOut.received(t->m_FuncOut.user, m, now) != 1)
      return wComTransport_Rx_NotTaken;
  }
  // An Ack is confirmed only once a device or the layer above took it. If no confirmation can be
  // queued, the message is reported as not taken.
  if (m->type == ComMessage_Type_Ack && QueueConfirmation(t, m, ComMessage_Type_ConfirmAck, false, now) != 0) {
    return wComTransport_Rx_NotTaken;
  }
  return wComTransport_Rx_Taken;
}

void wComTransport_Work(wComTransport* transport, uint64_t now) {
  // The sweep runs first, so what the devices' work marks or queues is looked at on the next step.
  SweepQueue(transport, now);
  WorkDevices(transport, now);
}

void wComTransport_Dispose(wComTransport* transport) {
  wrintf("wComTransport_Dispose: %p\r\n", static_cast<void*>(transport));
  // Devices are cleaned up while the queue still exists. The messages are then freed without
  // raising REMOVED from here, so an owner must not wait for that event after disposal.
  LinkedList_ForEach<wComDevice>(&transport->devices, [](wComDevice* d) {
    wComDevice_Cleanup(d);
    if (d->allocated) free(d);
  });
  LinkedList_Dispose(&transport->devices);
  transport->deviceCursor = nullptr;
  LinkedList_ForEach<ComMessage>(&transport->queue, [](ComMessage* m) { ComMessage_DisposePtr(&m); });
  LinkedList_Dispose(&transport->queue);
}
