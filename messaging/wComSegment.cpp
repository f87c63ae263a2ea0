/*
 * Carries one message body across as a series of small request and answer messages, and puts it
 * together again at the other end. The sender half is a state machine: its Work function queues
 * one phase message at a time (Request, then Transfers, then Confirm), and the phase callbacks
 * choose the next state from the peer's answer. The receiver half takes those phase messages,
 * collects the bytes in a message of its own and gives that to the transport once the Confirm
 * matches. Both halves end by deadline, so Work has to be called repeatedly for either to finish
 * or be freed. Phase messages sit in the transport's queue and point back at the sender, so a
 * sender clears those pointers before it is freed.
 */
#include "messaging/wComSegment.h"

#include <cstdio>
#include <cstdlib>

#include "core/foundation/Log.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"

// Indexed by the state value, so the order must follow the state enum. The fixed array size
// rejects a surplus name, but a missing one would leave a null pointer at the end.
const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count] = {
    "Initiated",  "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done",    "Timeout",    "Error",    "Remove",      "Dispose"};

const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose"};

namespace {

// One limit for the whole process, shared by the receivers of all devices. It is checked only when
// a Request arrives, so changing it does not affect a body already being received.
uint32_t g_MaxBody = wComSegment_DefaultMaxBody;

constexpr uint8_t k_PhaseVersion = 1;  // first byte of every phase body

// The phase has no field of its own; it follows from which of segment address and size are zero.
// Request is (0, total), Transfer is (offset + 1, 0) and Confirm is (1, total).
enum class Phase { None, Request, Transfer, Confirm };

// Transfer addresses count from 1 because address 0 marks a Request. The first chunk, at offset 0,
// therefore travels as address 1, and the receiver subtracts the 1 again.
Phase PhaseOf(const ComMessage* m) {
  if (m->segment.address == 0) return m->segment.size != 0 ? Phase::Request : Phase::None;
  return m->segment.size == 0 ? Phase::Transfer : Phase::Confirm;
}

const char* SenderStateText(uint32_t s) {
  return s < wComSegmentSender_State_Count ? wComSegmentSender_State_PRI[s] : "?";
}
// The range check matters because the result goes straight into a %s, and an index past the table
// would read a stray pointer.
const char* ReceiverStateText(uint32_t s) {
  return s < wComSegmentReceiver_State_Count ? wComSegmentReceiver_State_PRI[s] : "?";
}

// The deadline after progress: 2T + 2000 from now.
uint64_t Deadline(const wComSegmentSender* s, uint64_t now) {
  return now + 2 * s->message->timeout + wComSegment_DeadlineExtraMS;
}

// The peer gets the same span that the sender allows itself: a time-out of 3000 ms gives 8000. The
// value travels as 32 bits, so a larger one is capped; cutting off its high bits could turn a very
// long wait into a very short one.
uint32_t ReceiverTimeout(const ComMessage* m) {
  const uint64_t t = 2 * m->timeout + wComSegment_DeadlineExtraMS;
  return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

// Types whose sender still waits for a reply after the body has arrived. HandBack keeps these
// messages queued and lets the others go.
bool ExpectsAnswer(uint32_t type) {
  return type == ComMessage_Type_ServiceRequest || type == ComMessage_Type_Ack || type == ComMessage_Type_Request;
}

void Unlink(LinkedList* list, void* record) { LinkedList_Remove(list, record); }

// Every queued message forgets the sender as a callback user, so that nothing
// calls into it once it is freed.
void ForgetSender(wComSegmentSender* s) {
  if (s->device == nullptr || s->device->transport == nullptr) return;
  LinkedList_ForEach<ComMessage>(&s->device->transport->queue, [&](ComMessage* m) {
    for (ComMessage_EventSlot& slot : m->events) {
      if (slot.user == s) slot = {};
    }
  });
}

// The order matters: the slots are cleared while the record still exists, because ForgetSender
// reaches the queue through s->device.
void FreeSender(wComSegmentSender* s) {
  ForgetSender(s);
  free(s);
}

// A phase message addressed like the segmented one, queued in state INIT
// (not yet sent): 0, or the transport's code.
int CreatePhase(wComSegmentSender* s, uint32_t address, uint32_t size, ComMessage** out) {
  *out = nullptr;
  wComTransport* t = s->device->transport;
  ComMessage* p = nullptr;
  const int r = wComTransport_CreateMessage(t, ComMessage_Type_SegmentRequest, -1, &p);
  if (r != 0) return r;
  // ComMessage_Set gives the phase message the segmented message's addressing, so the id it was
  // created with is saved first and put back after. Type, source and segment fields are also set
  // after that call, or they would not hold the phase's own values.
  const ComValue ownId = p->id;
  ComMessage_Set(p, s->message);
  p->type = ComMessage_Type_SegmentRequest;
  p->id = ownId;
  p->src = s->device->deviceId;
  p->segment.id = s->segmentId;
  p->segment.address = address;
  p->segment.size = size;
  *out = p;
  return 0;
}

// Registers the callback and queues the phase message with the segmented
// message's time-out and retries; true when it went into the queue.
bool EnqueuePhase(wComSegmentSender* s, ComMessage* p, ComMessage_EventFunc callback, uint32_t nextState,
                  uint32_t event, uint64_t now) {
  if (p->state != ComMessage_State_INIT) {
    wrintf("wComSegmentSender error! State: %s", SenderStateText(s->state));
    p->state = ComMessage_State_REMOVE;
    s->nextTime = now + wComSegment_BadPhaseWaitMS;
    return false;
  }
  // The callback is registered before sending, so that no event of the phase is missed, and taken
  // off again if queuing fails. State, busy and phase change only after success, so a failed
  // attempt leaves the sender in the same state to try again at nextTime.
  ComMessage_AddCallback(p, s, callback);
  if (wComDevice_SendMessage(s->device, p, s->message->timeout, s->message->retries) != 0) {
    ComMessage_RemoveCallback(p, s);
    p->state = ComMessage_State_REMOVE;
    s->nextTime = now + wComSegment_QueueRetryMS;
    return false;
  }
  s->state = nextState;
  // Holds the sender in its Remove state until the REMOVED event of this phase message arrives.
  s->busy = 1;
  s->phase = p;
  ComMessage_EventCallback(s->message, event, p, now);
  return true;
}

// Announces the body. The phase body is [version][type][id][receiver time-out], which
// ReceiveRequest reads in the same order; the total length travels in the segment size.
void StepRequest(wComSegmentSender* s, uint64_t now) {
  ComMessage* p = nullptr;
  if (CreatePhase(s, 0, s->message->buffer.m_DataSize, &p) != 0) {
    s->nextTime = now + wComSegment_QueueRetryMS;
    return;
  }
  // A new Request starts the body over: nothing is acknowledged before it.
  Buffer_ResetRead(&s->message->buffer);
  ComValue id = s->message->id;
  if (Buffer_AddUInt8(&p->buffer, k_PhaseVersion) != 0 ||
      Buffer_AddUInt8(&p->buffer, static_cast<uint8_t>(s->message->type)) != 0 ||
      Buffer_AddComValue(&p->buffer, &id) != 0 || Buffer_AddUInt32(&p->buffer, ReceiverTimeout(s->message)) != 0) {
    // No callback is registered yet, so marking the message REMOVE is all the clean-up needed, and
    // busy stays as it was.
    p->state = ComMessage_State_REMOVE;
    s->nextTime = now + wComSegment_QueueRetryMS;
    return;
  }
  EnqueuePhase(s, p, wComSegmentSender_RequestCallback, wComSegmentSender_State_Requesting, ComMessage_Event_REQUESTING,
               now);
}

// The chunk room of a phase message: getMaxSize below minus the version byte.
uint32_t ChunkRoom(wComSegmentSender* s, ComMessage* p) {
  const ComMessage_FuncIn& below = s->device->transport->m_FuncIn;
  if (below.getMaxSize == nullptr) return wComSegment_DefaultChunk;
  ComMessage probe = *p;  // the layer below may stamp fields while counting
  const int max = below.getMaxSize(below.user, &probe);
  return max > 1 ? static_cast<uint32_t>(max - 1) : 1;
}

// The read pointer of the body marks what the peer has acknowledged. Sending a chunk does not move
// it; only the answer does, so a lost chunk is built again from the same offset. With 1000 bytes
// and room for 459, the addresses are 1, 460 and 919, and the last chunk has 82 bytes.
void StepTransfer(wComSegmentSender* s, uint64_t now) {
  Buffer& body = s->message->buffer;
  // Everything is acknowledged. The Confirm itself is queued by the next Work call.
  if (body.m_BytesLeft == 0) {
    s->state = wComSegmentSender_State_Confirm;
    return;
  }
  const uint32_t offset = static_cast<uint32_t>(body.m_ReadPtr - body.m_Buffer);
  ComMessage* p = nullptr;
  if (CreatePhase(s, offset + 1, 0, &p) != 0) {
    s->nextTime = now + wComSegment_QueueRetryMS;
    return;
  }
  const uint32_t room = ChunkRoom(s, p);
  const uint32_t n = body.m_BytesLeft < room ? body.m_BytesLeft : room;
  if (Buffer_AddUInt8(&p->buffer, k_PhaseVersion) != 0 || Buffer_AddBuffer(&p->buffer, body.m_ReadPtr, n) != 0) {
    p->state = ComMessage_State_REMOVE;
    s->nextTime = now + wComSegment_QueueRetryMS;
    return;
  }
  EnqueuePhase(s, p, wComSegmentSender_TransferCallback, wComSegmentSender_State_Transfering,
               ComMessage_Event_TRANSFERING, now);
}

// Address 1 is no offset here; together with the non-zero size it marks the message as a Confirm.
// The size repeats the total, while the receiver compares its own count with the length announced
// in the Request.
void StepConfirm(wComSegmentSender* s, uint64_t now) {
  ComMessage* p = nullptr;
  if (CreatePhase(s, 1, s->message->buffer.m_DataSize, &p) != 0 || Buffer_AddUInt8(&p->buffer, k_PhaseVersion) != 0) {
    if (p != nullptr) p->state = ComMessage_State_REMOVE;
    s->nextTime = now + wComSegment_QueueRetryMS;
    return;
  }
  EnqueuePhase(s, p, wComSegmentSender_ConfirmCallback, wComSegmentSender_State_Confirming,
               ComMessage_Event_TRANSFERING, now);
}

// The segmented message goes back to the transport: after a delivered body a
// request waits for its reply from now on (its time-out restarts, no
// repetitions of the whole body); everything else is removed.
void HandBack(wComSegmentSender* s, uint64_t now, bool delivered) {
  ComMessage* m = s->message;
  if (delivered && ExpectsAnswer(m->type)) {
    m->state = ComMessage_State_WAITING;
    m->time = now;
    m->nextRetry = 0;
  } else {
    m->state = ComMessage_State_REMOVE;
  }
}

// Sets the state and the earliest time at which Work acts on it. Called with delay and now both 0,
// it lets the next Work call act at once.
void Retry(wComSegmentSender* s, uint32_t state, uint64_t delay, uint64_t now) {
  s->state = state;
  s->nextTime = now + delay;
}

// The callbacks act only on the phase message now queued and only in the
// state that waits for it; a late answer to an earlier phase is ignored.
wComSegmentSender* Current(void* user, ComMessage* message, uint32_t waiting) {
  auto* s = static_cast<wComSegmentSender*>(user);
  if (s->phase != message || s->state != waiting) return nullptr;
  return s;
}

// Work may queue the next phase before the previous message has left the queue, so only the
// removal of the newest one clears busy. An older message may outlive the sender; ForgetSender
// covers that case.
void PhaseRemoved(void* user, ComMessage* message) {
  auto* s = static_cast<wComSegmentSender*>(user);
  if (s->phase == message) {
    s->phase = nullptr;
    s->busy = 0;
  }
}

// What a phase callback does when its phase message is lost.
struct PhaseRow {
  const char* name;      // the callback's name in its logs
  uint32_t waiting;      // the state that waits for this phase
  uint32_t retryState;   // where a lost phase goes back to
  uint64_t retryDelay;   // ms
  bool timeoutTextOnly;  // ERROR is logged as TIMEOUT too
};
constexpr PhaseRow k_RequestPhase = {"wComSegmentSender_RequestCallback", wComSegmentSender_State_Requesting,
                                     wComSegmentSender_State_Request, wComSegment_RequestRetryMS, false};
constexpr PhaseRow k_TransferPhase = {"wComSegmentSender_TransferCallback", wComSegmentSender_State_Transfering,
                                      wComSegmentSender_State_Transfer, wComSegment_PhaseRetryMS, false};
constexpr PhaseRow k_ConfirmPhase = {"wComSegmentSender_ConfirmCallback", wComSegmentSender_State_Confirming,
                                     wComSegmentSender_State_Confirm, wComSegment_PhaseRetryMS, true};

// The sender when the event is an answer to the phase message now queued.
// The phase's removal, a late answer to an earlier phase and a lost phase
// (TIMEOUT, ERROR: the phase is repeated) are dealt with here and give none.
wComSegmentSender* AnswerOf(const PhaseRow& row, void* user, uint32_t event, ComMessage* message,
                            const ComMessage* other, uint64_t now) {
  // Handled before the state check, since the removal can arrive when the sender has already moved
  // on, for example to Timeout. Filtered out there, busy would stay set and the sender would never
  // leave Remove.
  if (event == ComMessage_Event_REMOVED) {
    PhaseRemoved(user, message);
    return nullptr;
  }
  wComSegmentSender* s = Current(user, message, row.waiting);
  if (s == nullptr) return nullptr;
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
    const bool timeout = event == ComMessage_Event_TIMEOUT || row.timeoutTextOnly;
    wrintf("%s: %s", row.name, timeout ? "ComMessage_Event_TIMEOUT" : "ComMessage_Event_ERROR");
    Retry(s, row.retryState, row.retryDelay, now);
    return nullptr;
  }
  return event == ComMessage_Event_RESPONSE && other != nullptr ? s : nullptr;
}

// --- receiver -----------------------------------------------------------------------------

struct AnswerLogs {
  const char* create;
  const char* queue;
};
constexpr AnswerLogs k_RequestLogs = {"Failed to initialize wComSegment. Failed to create response message!\r\n",
                                      "Failed to initialize wComSegment. Failed to add response message to queue!\r\n"};
constexpr AnswerLogs k_TransferLogs = {
    "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!\r\n",
    "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!\r\n"};
constexpr AnswerLogs k_ConfirmLogs = {"Failed to initialize wComSegment. Failed to create confirm message!\r\n",
                                      "Failed to initialize wComSegment. Failed to add confirm message to queue!\r\n"};

// A SegmentResponse with the given body: 1, -2 not created, -3 not queued.
int Answer(wComDevice* d, ComMessage* request, const uint8_t* body, uint32_t n, const AnswerLogs& logs) {
  // The answer is a queued message like any other. The codes returned here tell the caller about
  // queuing only; the peer's verdict is the first body byte, where 0 means success.
  ComMessage* a = nullptr;
  if (d->transport == nullptr || wComTransport_CreateReponseMessage(d->transport, -1, request, &a) != 0) {
    wrintf("%s", logs.create);
    return wComSegment_Answer_NotCreated;
  }
  if (Buffer_AddBuffer(&a->buffer, body, n) != 0 || wComDevice_SendMessage(d, a, wComSegment_AnswerTimeoutMS, 1) != 0) {
    a->state = ComMessage_State_REMOVE;
    wrintf("%s", logs.queue);
    return wComSegment_Answer_NotQueued;
  }
  return wComSegment_Answer_Handled;
}

// The one-byte form, used for each refusal and for the Confirm's success. On the other side a
// non-zero byte ends up in the callback's "success" branch.
int AnswerCode(wComDevice* d, ComMessage* request, uint8_t code, const AnswerLogs& logs) {
  return Answer(d, request, &code, 1, logs);
}

// The queued Request that the reassembled Response answers, looked up afresh
// (the transport may have freed the one seen before).
ComMessage* LocalRequest(wComSegmentReceiver* r) {
  // Cleared first, so the record never keeps an old pointer when the lookup fails. A request
  // already marked REMOVE counts as gone.
  r->localRequest = nullptr;
  if (r->message == nullptr || r->message->type != ComMessage_Type_Response || r->device->transport == nullptr) {
    return nullptr;
  }
  ComMessage* q = nullptr;
  if (wComTransport_GetRequestMessage(&r->device->transport->queue, r->message, &q) != 0) return nullptr;
  if (q->state == ComMessage_State_REMOVE) return nullptr;
  r->localRequest = q;
  return q;
}

// After an answer: the receiver's deadline moves on and the local request's
// own time-out starts again, so that it does not expire while its answer is
// still arriving.
void Progress(wComSegmentReceiver* r, uint64_t now, bool touchRequest) {
  r->deadline = now + r->timeout;
  if (!touchRequest) return;
  if (ComMessage* q = LocalRequest(r)) q->time = now;
}

// Opens the reassembly. Refusal codes: 1 a body is already under way, 2 empty phase body, 3 wrong
// version or cut short, 4 unknown type, 5 too large or no memory, 6 a Response whose request is no
// longer queued. Code 1 leaves the running reassembly untouched.
int ReceiveRequest(wComSegmentReceiver* r, ComMessage* m, uint64_t now) {
  wComDevice* d = r->device;
  if (r->message != nullptr) return AnswerCode(d, m, 1, k_RequestLogs);
  uint8_t version = 0, type = 0;
  ComValue id{};
  uint32_t timeout = 0;
  if (m->buffer.m_BytesLeft == 0) return AnswerCode(d, m, 2, k_RequestLogs);
  Buffer_ReadUInt8(&m->buffer, &version);
  if (version != k_PhaseVersion || Buffer_ReadUInt8(&m->buffer, &type) != 0) return AnswerCode(d, m, 3, k_RequestLogs);
  if (type >= ComMessage_Type_Count) return AnswerCode(d, m, 4, k_RequestLogs);
  if (Buffer_ReadComValue(&m->buffer, &id) != 0 || Buffer_ReadUInt32(&m->buffer, &timeout) != 0) {
    return AnswerCode(d, m, 3, k_RequestLogs);
  }
  const uint32_t length = m->segment.size;
  // Checked before anything is allocated, because the length comes from the peer and the buffer is
  // created in that size.
  if (length > g_MaxBody) {
    wrintf("wComSegmentReceiver: announced body of %u bytes from %s exceeds %u", length,
           ComValue_ToString(&m->src).c_str(), g_MaxBody);
    return AnswerCode(d, m, 5, k_RequestLogs);
  }
  ComMessage* re = nullptr;
  if (ComMessage_InitializePtr(type, static_cast<int32_t>(length), &re) != 0) return AnswerCode(d, m, 5, k_RequestLogs);
  ComMessage_Set(re, m);
  // Type and id come from the phase body, because the header of m describes the phase message and
  // not the one being rebuilt.
  re->type = type;
  re->id = id;
  // The peer proposes the time-out, and these bounds decide how briefly or how long an idle
  // reassembly may hold its buffer.
  if (timeout < wComSegment_MinTimeoutMS) timeout = wComSegment_MinTimeoutMS;
  if (timeout > wComSegment_MaxTimeoutMS) timeout = wComSegment_MaxTimeoutMS;
  // Must be set before LocalRequest, which searches for the request by r->message.
  r->message = re;
  r->received = 0;
  if (type == ComMessage_Type_Response) {
    ComMessage* q = LocalRequest(r);
    if (q == nullptr) {
      ComMessage_DisposePtr(&r->message);
      r->state = wComSegmentReceiver_State_Error;
      return AnswerCode(d, m, 6, k_RequestLogs);
    }
    ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, re, now);
  }
  r->timeout = timeout;
  r->state = wComSegmentReceiver_State_Requested;
  // Success and allow, in the order in which wComSegmentSender_RequestCallback reads them; allow 0
  // means that the transfer may start.
  const uint8_t ok[2] = {0, 0};
  const int result = Answer(d, m, ok, sizeof ok, k_RequestLogs);
  Progress(r, now, true);
  return result;
}

// Stores one chunk and acknowledges its size. In the wrong state it sends no answer, so the sender
// learns of it only through the phase's time-out; a bad chunk is answered with a code instead.
int ReceiveTransfer(wComSegmentReceiver* r, ComMessage* m, uint64_t now) {
  wComDevice* d = r->device;
  if (r->state == wComSegmentReceiver_State_Initiated || r->message == nullptr) {
    wrintf("Warning! SegmentReceiver received transfer segment before request message!\r\n");
    r->state = wComSegmentReceiver_State_Error;
    return wComSegment_Answer_Handled;
  }
  if (r->state != wComSegmentReceiver_State_Requested && r->state != wComSegmentReceiver_State_Receiving) {
    wrintf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
           ReceiverStateText(r->state));
    return wComSegment_Answer_Handled;
  }
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->buffer, &version) != 0) return AnswerCode(d, m, 1, k_TransferLogs);
  if (version != k_PhaseVersion) return AnswerCode(d, m, 2, k_TransferLogs);
  r->state = wComSegmentReceiver_State_Receiving;
  Buffer& body = r->message->buffer;
  // Kept in 64 bits so that offset + n cannot wrap. In 32 bits, an address near the top of the
  // range could pass the size check with a small sum.
  const uint64_t offset = m->segment.address - 1u;
  const uint32_t n = m->buffer.m_BytesLeft;
  if (offset + n > r->message->segment.size) {
    wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", -4);
    return AnswerCode(d, m, 3, k_TransferLogs);
  }
  // Chunks come in order and may be repeated; one that starts past the bytes
  // held so far would leave a hole that nothing fills, so it is refused.
  if (offset > r->received) {
    wrintf("wComSegmentReceiver: chunk at %llu from %s leaves a gap after %u bytes; refused",
           static_cast<unsigned long long>(offset), ComValue_ToString(&m->src).c_str(), r->received);
    return AnswerCode(d, m, 3, k_TransferLogs);
  }
  // A repeated chunk must not lower the count: with 918 bytes held, the chunk at offset 0 with 459
  // bytes leaves it at 918.
  const uint32_t held = offset + n > r->received ? static_cast<uint32_t>(offset + n) : r->received;
  const int w = Buffer_WriteBuffer(&body, static_cast<uint32_t>(offset), m->buffer.m_ReadPtr, n);
  if (w < 0 || Buffer_SetDataSize(&body, held) != 0) {
    wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", w < 0 ? w : -5);
    return AnswerCode(d, m, 3, k_TransferLogs);
  }
  r->received = held;
  // [0][bytes written, big-endian]. The sender moves its read pointer on by this number; 459 bytes
  // give 00 00 01 CB after the zero.
  uint8_t ok[5] = {0};
  Memory_Store<uint32_t>(ok + 1, n, std::endian::big);
  const int result = Answer(d, m, ok, sizeof ok, k_TransferLogs);
  if (ComMessage* q = LocalRequest(r)) ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
  Progress(r, now, true);
  return result;
}

// Relies on the caller having checked that r->message is set. A non-zero answer makes the sender
// start again with a new Request.
int ReceiveConfirm(wComSegmentReceiver* r, ComMessage* m, uint64_t now) {
  wComDevice* d = r->device;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->buffer, &version) != 0) return AnswerCode(d, m, 1, k_ConfirmLogs);
  if (version != k_PhaseVersion) return AnswerCode(d, m, 2, k_ConfirmLogs);
  ComMessage* re = r->message;
  if (r->state == wComSegmentReceiver_State_Done) return AnswerCode(d, m, 0, k_ConfirmLogs);  // our [0] was lost
  if (r->received != re->segment.size) {
    wrintf("wComSegmentReceiver: confirm after %u of %u bytes from %s refused", r->received, re->segment.size,
           ComValue_ToString(&m->src).c_str());
    return AnswerCode(d, m, 2, k_ConfirmLogs);
  }
  // Writing the chunks is no reading, so the rebuilt message is rewound and marked RECEIVED before
  // the transport gets it. The record keeps its pointer to the message and frees it in
  // wComSegmentReceiver_DisposePtr.
  Buffer_ResetRead(&re->buffer);
  re->state = ComMessage_State_RECEIVED;
  re->time = now;
  if (d->transport != nullptr) wComTransport_MessageReceived(d->transport, re, now);
  const int result = AnswerCode(d, m, 0, k_ConfirmLogs);
  r->state = wComSegmentReceiver_State_Done;
  // The response has just gone to the transport, so the local request's clock is left alone here.
  Progress(r, now, false);
  return result;
}

}  // namespace

// --- sender -----------------------------------------------------------------------------------

int wComSegmentSender_InitializePtr(wComDevice* device, ComMessage* message, const ComValue* segmentId,
                                    wComSegmentSender** out) {
  *out = nullptr;
  // Zeroed memory matters: deadline 0 means not set yet, and nextTime 0 lets the first Work call
  // act at once. The sender does not own the message; it only changes its state and leaves the
  // freeing to the transport.
  auto* s = static_cast<wComSegmentSender*>(calloc(1, sizeof(wComSegmentSender)));
  if (s == nullptr) return -1;
  s->device = device;
  s->segmentId = *segmentId;
  s->message = message;
  s->state = wComSegmentSender_State_Initiated;
  *out = s;
  return 0;
}

// Runs one step per call. The deadline is checked before nextTime, so it also ends a sender that
// is pausing before a retry or waiting for an answer. Remove and Dispose are exempt, or an ending
// sender would be thrown back to Timeout and raise its event again.
void wComSegmentSender_Work(wComSegmentSender* s, uint64_t now) {
  if (s->deadline == 0) s->deadline = Deadline(s, now);
  if (s->state != wComSegmentSender_State_Remove && s->state != wComSegmentSender_State_Dispose && now >= s->deadline) {
    s->state = wComSegmentSender_State_Timeout;
  } else if (now < s->nextTime) {
    return;
  }
  switch (s->state) {
    case wComSegmentSender_State_Initiated:
      s->deadline = Deadline(s, now);
      ComMessage_EventCallback(s->message, ComMessage_Event_SEGMENTED, nullptr, now);
      s->state = wComSegmentSender_State_Request;
      break;
    case wComSegmentSender_State_Request: StepRequest(s, now); break;
    case wComSegmentSender_State_Transfer: StepTransfer(s, now); break;
    case wComSegmentSender_State_Confirm: StepConfirm(s, now); break;
    case wComSegmentSender_State_Requesting:
    case wComSegmentSender_State_Transfering:
    case wComSegmentSender_State_Confirming: break;  // the callbacks move on
    case wComSegmentSender_State_Done:
      ComMessage_EventCallback(s->message, ComMessage_Event_CONFIRMED, nullptr, now);
      // Remembered for HandBack, because the state alone no longer tells in Remove whether the
      // body arrived.
      s->delivered = 1;
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Timeout:
      ComMessage_EventCallback(s->message, ComMessage_Event_TIMEOUT, nullptr, now);
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Error:
      ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, nullptr, now);
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Remove:
      // The phase message still points at this sender, so the record stays until that message is
      // gone. Once this case runs through, s is freed and the caller must not touch it after the
      // call.
      if (s->busy) break;
      HandBack(s, now, s->delivered != 0);
      s->state = wComSegmentSender_State_Dispose;
      Unlink(&s->device->segmentSenders, s);
      FreeSender(s);
      break;
    default:
      wrintf("wComSegmentSender error! State: %s", SenderStateText(s->state));
      s->state = wComSegmentSender_State_Error;
      break;
  }
}

// Ends the sender at once, without waiting for busy. Its phase messages are marked for removal,
// and FreeSender then clears their slots, so their later events no longer reach it. It does not
// take s off device->segmentSenders; that is left to the caller.
void wComSegmentSender_Abort(wComSegmentSender* s) {
  if (s->device != nullptr && s->device->transport != nullptr) {
    LinkedList_ForEach<ComMessage>(&s->device->transport->queue, [&](ComMessage* m) {
      bool ours = false;
      for (const ComMessage_EventSlot& slot : m->events) ours = ours || slot.user == s;
      if (ours && m != s->message) m->state = ComMessage_State_REMOVE;
    });
  }
  // Only a message still in SEGMENTED is changed; one that has already moved to another state
  // keeps it.
  if (s->message != nullptr && s->message->state == ComMessage_State_SEGMENTED) {
    s->message->state = ComMessage_State_ERROR;  // the transport raises ERROR, then removes it
  }
  FreeSender(s);
}

// The answer is [success][allow][reason]: allow 0 starts the transfer, allow 1 is a refusal with a
// reason from 0 to 3. Each other outcome falls through to the Retry at the end. The deadline moves
// only on acceptance, so repeated refusals run into the time-out.
int wComSegmentSender_RequestCallback(void* user, uint32_t event, ComMessage* message, ComMessage* other,
                                      uint64_t now) {
  wComSegmentSender* s = AnswerOf(k_RequestPhase, user, event, message, other, now);
  if (s == nullptr) return 0;
  Buffer* b = &other->buffer;
  uint8_t success = 0, allow = 0, reason = 0;
  if (Buffer_ReadUInt8(b, &success) != 0) {
    wrintf("wComSegment_RequestCallback: Buffer_Read success error!\r\n");
  } else if (success != 0) {
    wrintf("wComSegment_RequestCallback: success = %i\r\n", success);
  } else if (Buffer_ReadUInt8(b, &allow) != 0) {
    wrintf("wComSegment_RequestCallback: Buffer_Read allow error!\r\n");
  } else if (allow == 0) {
    s->allow = 0;
    s->state = wComSegmentSender_State_Transfer;
    s->nextTime = 0;
    s->deadline = Deadline(s, now);
    return 1;
  } else if (allow > 1) {
    wrintf("wComSegment_RequestCallback: allow = %u\r\n", allow);
  } else if (Buffer_ReadUInt8(b, &reason) != 0) {
    wrintf("wComSegment_RequestCallback: Buffer_Read reason error!\r\n");
  } else if (reason > 3) {
    wrintf("wComSegment_RequestCallback: reason = %u\r\n", reason);
  } else {
    ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, other, now);  // refused with a reason
  }
  Retry(s, wComSegmentSender_State_Request, wComSegment_RequestRetryMS, now);
  return 0;
}

int wComSegmentSender_TransferCallback(void* user, uint32_t event, ComMessage* message, ComMessage* other,
                                       uint64_t now) {
  wComSegmentSender* s = AnswerOf(k_TransferPhase, user, event, message, other, now);
  if (s == nullptr) return 0;
  Buffer* b = &other->buffer;
  uint8_t success = 0;
  uint32_t written = 0;
  if (Buffer_ReadUInt8(b, &success) != 0) {
    wrintf("wComSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
  } else if (success != 0) {
    wrintf("wComSegmentSender_TransferCallback: success = %i\r\n", success);
  } else if (Buffer_ReadUInt32(b, &written) != 0) {
    wrintf("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
  } else if (written == 0) {
    wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
  } else if (s->message == nullptr) {
    wrintf("wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
  } else {
    // The acknowledged count decides the next offset, not the size that was sent. A count above
    // what is left moves nothing, and the same chunk goes out again.
    if (written <= s->message->buffer.m_BytesLeft) Buffer_Skip(&s->message->buffer, written);
    s->deadline = Deadline(s, now);
    Retry(s, wComSegmentSender_State_Transfer, 0, 0);
    return 1;
  }
  // An unusable answer ends the whole transfer with an ERROR event, unlike a lost phase, which is
  // repeated.
  Retry(s, wComSegmentSender_State_Error, wComSegment_PhaseRetryMS, now);
  return 0;
}

int wComSegmentSender_ConfirmCallback(void* user, uint32_t event, ComMessage* message, ComMessage* other,
                                      uint64_t now) {
  wComSegmentSender* s = AnswerOf(k_ConfirmPhase, user, event, message, other, now);
  if (s == nullptr) return 0;
  uint8_t success = 0;
  if (Buffer_ReadUInt8(&other->buffer, &success) != 0) {
    wrintf("wComSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
    // An answer without a readable code says nothing about the body, so only the Confirm is
    // repeated.
    Retry(s, wComSegmentSender_State_Confirm, wComSegment_PhaseRetryMS, now);
    return 0;
  }
  if (success == 0) {
    Retry(s, wComSegmentSender_State_Done, 0, 0);
    return 1;
  }
  wrintf("wComSegmentSender_ConfirmCallback: success = %i\r\n", success);
  // The peer did not accept the body as complete. Going back to Request rewinds the read pointer,
  // so all of it is sent again.
  Retry(s, wComSegmentSender_State_Request, wComSegment_PhaseRetryMS, now);
  return 1;
}

// --- receiver ---------------------------------------------------------------------------------

int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out) {
  *out = nullptr;
  auto* r = static_cast<wComSegmentReceiver*>(calloc(1, sizeof(wComSegmentReceiver)));
  if (r == nullptr) return -1;
  r->device = device;
  r->state = wComSegmentReceiver_State_Initiated;
  r->timeout = wComSegment_ReceiverStartTimeoutMS;
  r->segmentId = message->segment.id;
  r->src = message->src;
  *out = r;
  return 0;
}

// Request and Transfer go before the null check: a Request is expected to find no message, and
// ReceiveTransfer tests for one itself. ReceiveConfirm depends on the check here.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* r, ComMessage* m, uint64_t now) {
  const Phase phase = PhaseOf(m);
  if (phase == Phase::Request) return ReceiveRequest(r, m, now);
  if (phase == Phase::Transfer) return ReceiveTransfer(r, m, now);
  if (r->message == nullptr) {
    r->state = wComSegmentReceiver_State_Error;  // nothing under way to confirm
    return wComSegment_Answer_Handled;
  }
  if (phase == Phase::Confirm) return ReceiveConfirm(r, m, now);
  return wComSegment_Answer_Handled;  // no phase at all: ignored
}

// Answers a Request without any receiver record. The code takes the place of the success byte, so
// the peer's sender logs it and asks again later.
int wComSegmentReceiver_Refuse(wComDevice* device, ComMessage* message, uint8_t code) {
  return AnswerCode(device, message, code, k_RequestLogs);
}

// Moves an ended receiver one state per call: Done becomes Remove, and the next call disposes of
// it. An expired deadline does the same to a waiting one, so a peer that falls silent cannot hold
// the buffer for good. The record may be freed in this call, so the caller must not use r
// afterwards.
void wComSegmentReceiver_Work(wComSegmentReceiver* r, uint64_t now) {
  if (r->deadline == 0) r->deadline = now + r->timeout;
  if (now >= r->deadline) {
    r->previousState = wComSegmentReceiver_State_Timeout;
    const bool ending = r->state == wComSegmentReceiver_State_Remove || r->state == wComSegmentReceiver_State_Dispose;
    r->state = ending ? wComSegmentReceiver_State_Dispose : wComSegmentReceiver_State_Remove;
  } else {
    switch (r->state) {
      case wComSegmentReceiver_State_Done:
      case wComSegmentReceiver_State_Timeout:
      case wComSegmentReceiver_State_Error: r->state = wComSegmentReceiver_State_Remove; break;
      case wComSegmentReceiver_State_Remove: r->state = wComSegmentReceiver_State_Dispose; break;
      default: break;  // Initiated, Requested and Receiving wait
    }
  }
  if (r->state == wComSegmentReceiver_State_Dispose) {
    Unlink(&r->device->segmentReceivers, r);
    wComSegmentReceiver_DisposePtr(&r);
  }
}

// Frees the reassembled message together with the record. It does not unlink the record from the
// device's list, so Work does that first.
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver) {
  if (*receiver == nullptr) return;
  ComMessage_DisposePtr(&(*receiver)->message);
  free(*receiver);
  *receiver = nullptr;
}

void wComSegment_SetMaxBody(uint32_t bytes) { g_MaxBody = bytes; }
uint32_t wComSegment_MaxBody() { return g_MaxBody; }
