// The transport owns the outgoing messages of a set of devices that share one
// road (the main bus, the IO-board link, the small-device network). It numbers
// new messages, keeps them in one queue, sends them in order when the layer
// below asks, repeats them, matches replies with the request they answer and
// raises events on it, sends the protocol's confirmations, dispatches received
// messages to its devices and steps the devices' sessions and segmented
// transfers. Its owner runs wComTransport_Work from a task and chains
// wComTransport_NextMessage and wComTransport_MessageReceived into the layer
// below as that layer's next and received.
//
// The queue is a plain list walked from its head on every next, reply and
// step; its limit of 256 bounds those walks.
#pragma once

#include <cstdint>

#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"

struct wComDevice;

constexpr uint32_t wComTransport_QueueLimit = 256;
constexpr uint64_t wComTransport_ConfirmTimeoutMS = 1000;  // life of a confirmation
constexpr uint32_t wComTransport_ScratchBody = 500;        // body area of a message pulled from a device

// What an event callback may answer to RESPONSE and CONFIRMED (0: not taken).
enum wComTransport_Callback : int {
  wComTransport_Callback_Settled = 1,      // the request is done (a broadcast stops collecting)
  wComTransport_Callback_Leave = 2,        // leave it as it is (repetitions go on)
  wComTransport_Callback_KeepWaiting = 3,  // wait until the time-out, no further repetitions
};

struct wComTransport {
  ComMessage_FuncOut m_FuncOut;   // optional layer above the devices: asked last, offered what no device took
  ComMessage_FuncIn m_FuncIn;     // the layer below (wComNetwork_GetMaxSize or wBus_GetMaxSize)
  LinkedList queue;               // of ComMessage, owned by the transport
  uint32_t queueLimit;            // 256
  uint16_t messageIdCounter;      // next message id, wrapping
  ComValue segmentIdCounter;      // UI16, incremented for each segmented transfer
  LinkedList devices;             // of wComDevice
  LinkedList_Node* deviceCursor;  // round robin of next; none = at the end
  uint64_t utcTime;               // last value of a "UTC" service message (kept for the owner)
};

// Logs "wComTransport_Initialize: %p\r\n"; empty queue and device list, limit
// 256, counters 0 (segment counter UI16(0)), callback records empty.
void wComTransport_Initialize(wComTransport* transport);

// Results of wComTransport_CreateMessage and wComTransport_CreateDevice.
enum wComTransport_Create_Result : int {
  wComTransport_Create_OK = 0,
  wComTransport_Create_NoRoom = -1,       // the queue is full or memory runs out (a device: not initialised)
  wComTransport_Create_NotAppended = -2,  // it cannot be appended
};

// A new queued message in state INIT with the id UI16(counter): 0; -1 the
// queue is full or memory runs out; -2 it cannot be appended ("FAILED 1!\r").
// *out is none on failure.
int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int32_t size, ComMessage** out);

// Results of wComTransport_CreateReponseMessage.
enum wComTransport_Response_Result : int {
  wComTransport_Response_OK = 0,
  wComTransport_Response_QueueFull = 1,
  wComTransport_Response_NoMemory = -1,
  wComTransport_Response_NoAnswer = -2,  // the request's type has no answer
  wComTransport_Response_NotQueued = -3,
};

// The queued answer (state INIT, proto NONE, content RAW until the caller sets
// them) to a received ServiceRequest, Request or SegmentRequest, addressed back
// to its sender: 0; 1 the queue is full ("Transport queue is full!"); -1 out of
// memory; -2 the request's type has no answer; -3 it cannot be queued
// ("FAILED 2!\r"). *out is none unless the result is 0.
int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t size, const ComMessage* request,
                                       ComMessage** out);

// The first queued message (in queue order) that reply settles: 0 and *out, or 1.
int wComTransport_GetRequestMessage(LinkedList* queue, const ComMessage* reply, ComMessage** out);

// A new device on the transport (wComDevice_Initialize), appended to the
// devices; logs "wComTransport_CreateDevice: %p > %p\r\n". 0; -1 allocation or
// initialisation failed; -2 it cannot be appended (cleaned up and freed).
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* deviceId, const ComValue* networkId,
                               wComDevice** out);

// The `next` for the layer below: the first sendable queued message, else a
// message from the devices in round robin, else from m_FuncOut. 1 when out was
// filled. A queued message too large for the layer below is not sent: it gets
// ERROR and is removed.
int wComTransport_NextMessage(void* transport, ComMessage* out, uint64_t now);

// Results of wComTransport_MessageReceived.
enum wComTransport_Rx_Result : int {
  wComTransport_Rx_Taken = 1,
  wComTransport_Rx_Unsettled = 0,  // a reply nobody waits for
  wComTransport_Rx_NotTaken = -3,  // nobody took it (or an Ack that cannot be confirmed)
};

// The `received` for the layer below: replies settle their request; other
// messages go to the devices, then to m_FuncOut. 1 taken, 0 a reply nobody
// waits for, -3 nobody took it (or an Ack that cannot be confirmed).
int wComTransport_MessageReceived(void* transport, ComMessage* message, uint64_t now);

// The periodic step: repetitions, time-outs and removal of queued messages
// (exactly one REMOVED per message), then the devices.
void wComTransport_Work(wComTransport* transport, uint64_t now);

// Logs "wComTransport_Dispose: %p\r\n"; cleans up every device, frees the list,
// then frees every queued message without raising events.
void wComTransport_Dispose(wComTransport* transport);
