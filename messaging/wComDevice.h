// An addressable node on a transport: a device id and a network id, its key
// pair, the sessions opened on it and its segmented transfers. This header
// holds what the transport relies on: the device and session records as far
// as the transport reads them, and the functions it calls to create, dispatch
// to, step and clean up devices.
#pragma once

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"

struct wComTransport;
struct ComPrivateKey;
struct ComPublicKey;
struct wComSegmentReceiver;
struct wComSegmentSender;

constexpr uint64_t wComDevice_SessionWorkMS = 100;  // sessions are stepped this often

enum wComDevice_State : uint8_t {
  wComDevice_State_Normal = 0,
  wComDevice_State_Dispose = 1,  // the transport cleans it up on its next step
  // other values: the transport skips the device
};

struct wComDevice {
  uint8_t state;               // wComDevice_State
  wComTransport* transport;    // owning transport (borrowed)
  ComValue networkId;          // NONE = member of every network
  ComValue deviceId;           // a random UUID when none is given
  ComMessage_FuncOut m_FuncOut;  // device-level next and received (messages no session took)
  LinkedList sessions;           // of wComSession (owned by the modules that opened them)
  LinkedList_Node* sessionCursor;  // round robin of the transport's next; none = at the end
  uint64_t nextSessionWork;        // ms: next step of the sessions
  LinkedList segmentReceivers;     // of wComSegmentReceiver
  LinkedList segmentSenders;       // of wComSegmentSender
  ComPrivateKey* privateKey;
  ComPublicKey* publicKey;
  uint8_t allocated;  // made by wComTransport_CreateDevice: the transport frees it
};

// A conversation on a device. The fields the transport reads come first; the
// session-security state follows them in the sessions' own module.
struct wComSession {
  uint8_t allocated;          // heap record; dispose frees it
  uint8_t disposeRequested;   // the next step disposes the session
  uint8_t validated;          // server side: the peer's "Encrypt" request was validated
  wComDevice* device;         // owning device; cleared when the device is cleaned up
  wUUID sessionId;            // service id for plain sessions, random for spawned ones
  ComValue function;
  ComValue channel;
  ComValue remoteId;          // the peer's device id; NONE = any peer
  ComMessage_FuncOut m_FuncOut;  // the owner's next, received and receivedJSON
};

// Clears the record and copies the ids (a new random UUID as device id when
// none is given; NONE as network id when none is given); loads the key pair of a
// UUID device id. 0, or -1 when it cannot be initialised.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceId,
                          const ComValue* networkId);
// Takes a received message: session dispatch, device services, then the
// device's own received. 1 when taken.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
// Detaches every session, frees the segment receivers and senders, state 0.
// The record itself stays.
void wComDevice_Cleanup(wComDevice* device);

// One step of a session (keep-alive, encryption); run every 100 ms by the transport.
void wComSession_Work(wComSession* session, uint64_t now);
// One step of a segment receiver / sender; a finished one unlinks itself from
// its device and is freed.
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);
