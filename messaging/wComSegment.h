// Segmented transfer: a body larger than one packet travels as a Request
// phase (announcing type, id and length), Transfer phases (the chunks) and a
// Confirm phase, each a SegmentRequest that the receiving device answers with
// a SegmentResponse. The receiver reassembles the body and hands the whole
// message to its transport as if it had arrived in one piece. Senders and
// receivers belong to a device; the transport steps them.
//
// Phase bodies:
//   Request   address 0,            size L  [1][type u8][id ComValue][receiver time-out u32 = 2T + 2000]
//   Transfer  address offset + 1,   size 0  [1][chunk]
//   Confirm   address 1,            size L  [1]
// Answers (first byte 0 is success):
//   Request   [0][0] | [1] under way, [2] empty, [3] not 1, [4] type above 13, [5] out of memory or over a
//             limit, [6] a Response whose Request is not queued here
//   Transfer  [0][bytes written u32] | [1] empty, [2] not 1, [3] the chunk cannot be stored (beyond the
//             length, or past the bytes held so far: chunks come in order, repeats are fine)
//   Confirm   [0] | [1] empty, [2] not 1 or not every byte of the length arrived
#pragma once

#include <cstdint>

#include "core/foundation/ComValue.h"
#include "messaging/ComMessage.h"

struct wComDevice;

constexpr uint64_t wComSegment_DeadlineExtraMS = 2000;  // deadline = 2T + this after each progress
constexpr uint32_t wComSegment_AnswerTimeoutMS = 1000;  // life of a SegmentResponse
constexpr uint64_t wComSegment_RequestRetryMS = 1000;   // a refused or lost Request phase
constexpr uint64_t wComSegment_PhaseRetryMS = 100;      // a lost Transfer or Confirm phase
constexpr uint64_t wComSegment_QueueRetryMS = 100;      // the queue was full
constexpr uint64_t wComSegment_BadPhaseWaitMS = 1000;   // a phase message found out of INIT
constexpr uint32_t wComSegment_ReceiverStartTimeoutMS = 2000;
constexpr uint32_t wComSegment_DefaultChunk = 499;  // without getMaxSize below
// Limits on what a peer may announce.
constexpr uint32_t wComSegment_DefaultMaxBody = 1u << 20;  // bytes of a reassembled body (setting "segment_max")
constexpr uint32_t wComSegment_MinTimeoutMS = 2000;        // announced receiver time-outs are clamped to this range
constexpr uint32_t wComSegment_MaxTimeoutMS = 120000;
constexpr int wComSegment_MaxReceiversPerSender = 8;  // transfers under way from one sender on one device

enum wComSegmentSender_State : uint32_t {
  wComSegmentSender_State_Initiated = 0,
  wComSegmentSender_State_Request = 1,
  wComSegmentSender_State_Requesting = 2,
  wComSegmentSender_State_Transfer = 3,
  wComSegmentSender_State_Transfering = 4,
  wComSegmentSender_State_Confirm = 5,
  wComSegmentSender_State_Confirming = 6,
  wComSegmentSender_State_Done = 7,
  wComSegmentSender_State_Timeout = 8,
  wComSegmentSender_State_Error = 9,
  wComSegmentSender_State_Remove = 10,
  wComSegmentSender_State_Dispose = 11,
};
constexpr uint32_t wComSegmentSender_State_Count = 12;
extern const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count];

enum wComSegmentReceiver_State : uint32_t {
  wComSegmentReceiver_State_Initiated = 0,
  wComSegmentReceiver_State_Requested = 1,
  wComSegmentReceiver_State_Receiving = 2,
  wComSegmentReceiver_State_Done = 3,
  wComSegmentReceiver_State_Timeout = 4,
  wComSegmentReceiver_State_Error = 5,
  wComSegmentReceiver_State_Remove = 6,
  wComSegmentReceiver_State_Dispose = 7,
};
constexpr uint32_t wComSegmentReceiver_State_Count = 8;
extern const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count];

struct wComSegmentSender {
  uint8_t busy;         // a phase message is in the queue
  wComDevice* device;   // owning device (borrowed)
  ComValue segmentId;   // UI16 from the transport's segment counter
  ComMessage* message;  // the segmented message; SEGMENTED in the transport queue until handed back
  uint32_t state;       // wComSegmentSender_State
  uint64_t nextTime;    // ms: the sender waits until then
  uint64_t deadline;    // ms; 0 until the first step
  uint32_t allow;       // from the Request answer
  ComMessage* phase;    // the phase message now queued (owned by the transport), or none
  uint8_t delivered;    // the Confirm phase was answered [0]
};

struct wComSegmentReceiver {
  wComDevice* device;        // owning device (borrowed)
  ComMessage* message;       // the reassembled message (owned), none before the Request phase
  uint32_t state;            // wComSegmentReceiver_State
  uint32_t previousState;    // Timeout once the deadline passed
  uint64_t deadline;         // ms; 0 until the first step
  uint64_t pause;            // ms (kept for the record; not used)
  uint32_t timeout;          // ms; 2000 until the Request phase sets it
  ComMessage* localRequest;  // the queued Request a reassembled Response answers (looked up again on each use)
  ComValue segmentId;        // the transfer this receiver serves
  ComValue src;              // its sender
  uint32_t received;         // bytes of the body held without a gap from its start
};

// A sender for a SEGMENTED message in state Initiated: 0, or -1 out of memory.
int wComSegmentSender_InitializePtr(wComDevice* device, ComMessage* message, const ComValue* segmentId,
                                    wComSegmentSender** out);
// Phase-message event callbacks, with the sender as user.
int wComSegmentSender_RequestCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* other,
                                      uint64_t now);
int wComSegmentSender_TransferCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* other,
                                       uint64_t now);
int wComSegmentSender_ConfirmCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* other,
                                      uint64_t now);
// The steps of senders and receivers, wComSegmentSender_Work and
// wComSegmentReceiver_Work, are declared with the device (the transport calls them).
// Drops the sender without handing its message back as sent: its queued phase
// messages become REMOVE and forget the sender, the segmented message is handed
// back as REMOVE with ERROR. Frees the record (not unlinked).
void wComSegmentSender_Abort(wComSegmentSender* sender);

// A receiver for the transfer of message's segment id and src: 0, or -1 out of memory.
int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out);
// Results of wComSegmentReceiver_MessageReceived and wComSegmentReceiver_Refuse.
enum wComSegment_Answer_Result : int {
  wComSegment_Answer_Handled = 1,
  wComSegment_Answer_NotCreated = -2,  // the answer could not be created
  wComSegment_Answer_NotQueued = -3,   // the answer could not be queued
};

// One SegmentRequest of this transfer: 1 handled, -2 the answer could not be
// created, -3 it could not be queued.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* message, uint64_t now);
// Answers a Request phase that gets no receiver with one refusal code; 1, -2 or -3 as above.
int wComSegmentReceiver_Refuse(wComDevice* device, ComMessage* message, uint8_t code);
// Frees the receiver and its reassembled message (not unlinked).
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);

// The largest body a reassembled message may announce (setting "segment_max";
// wComSegment_DefaultMaxBody until set).
void wComSegment_SetMaxBody(uint32_t bytes);
uint32_t wComSegment_MaxBody();
