// An addressable node on a transport: a device id and a network id, its key
// pair, the sessions opened on it and its segmented transfers in both
// directions. Sending, it stamps its id on each message and chooses between a
// plain and a segmented transfer. Receiving, it answers the device services
// "Discover", "Discover_old" and "Sign" itself, hands segment messages to
// their receivers, checks signatures and dispatches every other message to
// the sessions whose function and channel it names; JSON requests become calls
// of the session's JSON handler, answered with {"code","data"}.
//
// Signatures cover the body after the signature block only (RSA-1024,
// SHA-256): that is what peers produce and check.
//
// Device service bodies (ServiceRequest, STRING method; answers ServiceResponse):
//   "Discover_old"  any -> name NUL, then per listed session [16-byte id][function][channel]
//   "Discover"      any -> [1][16 zero bytes] name NUL area NUL, then the sessions
//   "Sign"          [1][n][n bytes] -> [0][s][signature] | 255 no key, 254 locked, 253 failed or the
//                   sender is not allowed ("sign_peers"), 252 signature over 255 bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"
#include "messaging/wComSession.h"

struct wComTransport;
struct ComPrivateKey;
struct ComPublicKey;
struct wComSegmentReceiver;
struct wComSegmentSender;

constexpr uint64_t wComDevice_SessionWorkMS = 100;      // sessions are stepped this often
constexpr int wComDevice_HeaderReserve = 12;            // body limit = getMaxSize - this
constexpr int wComDevice_DefaultBodyLimit = 488;        // without getMaxSize below
constexpr uint64_t wComDevice_ServiceTimeoutMS = 1000;  // device-service answers
constexpr uint64_t wComDevice_JSONTimeoutMS = 2000;     // JSON answers
constexpr uint8_t wComDevice_SignatureSize = 128;       // RSA-1024
constexpr uint8_t wComDevice_SignRefused = 253;         // "Sign" from a sender not on "sign_peers"
// Default "sign_peers": the key server and the central service.
constexpr const char* wComDevice_DefaultSignPeers[] = {"53455256-0000-0000-0000-ff2a05746b16",
                                                       "c513baf4-063a-4786-b5d7-63859641fc44"};

enum wComDevice_State : uint8_t {
  wComDevice_State_Normal = 0,
  wComDevice_State_Dispose = 1,  // the transport cleans it up on its next step
  // other values: the transport skips the device
};

struct wComDevice {
  uint8_t state;                   // wComDevice_State
  wComTransport* transport;        // owning transport (borrowed)
  ComValue networkId;              // NONE = member of every network
  ComValue deviceId;               // a random UUID when none is given
  ComMessage_FuncOut m_FuncOut;    // device-level next and received (messages no session took)
  LinkedList sessions;             // of wComSession (owned by the modules that opened them)
  LinkedList_Node* sessionCursor;  // round robin of the transport's next; none = at the end
  uint64_t nextSessionWork;        // ms: next step of the sessions
  LinkedList segmentReceivers;     // of wComSegmentReceiver
  LinkedList segmentSenders;       // of wComSegmentSender
  ComPrivateKey* privateKey;
  ComPublicKey* publicKey;
  uint8_t allocated;  // made by wComTransport_CreateDevice: the transport frees it
};

// Where the device reads the controller's configuration; the core installs it
// at start-up. Until then "name" and "area" are empty and "sign_peers" and
// "segment_max" have their defaults.
struct wComDevice_Config {
  const char* (*text)(const char* key);  // "name", "area": the configured text, none when unset
  std::vector<std::string> signPeers;    // device id texts allowed to ask for "Sign"
};
void wComDevice_SetConfig(const wComDevice_Config& config);

// Clears the record and copies the ids (a new random UUID as device id when
// none is given; NONE as network id when none is given); loads the key pair of a
// UUID device id. 0, or -1 when it cannot be initialised.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceId,
                          const ComValue* networkId);
// Results of wComDevice_CreateSession.
enum wComDevice_Session_Result : int {
  wComDevice_Session_OK = 0,
  wComDevice_Session_NoMemory = -1,
  wComDevice_Session_NotAppended = -2,  // disposed again
};

// A new heap session appended to the device: the id parsed from the UUID text
// (the zero UUID when none), function, channel and remote id copied (NONE when
// absent), created now. Logs "wComSession_Initialize: %p\r\n". 0; -1 out of
// memory; -2 it cannot be appended (disposed again).
int wComDevice_CreateSession(wComDevice* device, const char* serviceId, const ComValue* function,
                             const ComValue* channel, const ComValue* remoteId, wComSession** out);
// Results of wComDevice_SendMessage.
enum wComDevice_Send_Result : int {
  wComDevice_Send_Queued = 0,
  wComDevice_Send_NotInit = 1,    // the message is not in state INIT
  wComDevice_Send_NoAddress = 2,  // a segmented transfer without device id or dst
  wComDevice_Send_Broadcast = 3,  // a segmented broadcast
  wComDevice_Send_NoMemory = -1,
  wComDevice_Send_NoTransport = -2,
};

// Stamps the device id as src and queues the message, plainly or as a
// segmented transfer. 0 queued; 1 not in state INIT; -2 no transport; 2 a
// segmented transfer without device id or dst; 3 a segmented broadcast; -1 out
// of memory.
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int32_t retries);
// Takes a received message: device services, segment receivers, then the
// sessions, then the device's own received. 1 when taken.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
// Unlinks a session from the device's list (cursor reset); logs
// "wComDevice_RemoveSession(%p)\r\n".
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);
// Detaches every session, drops the segment transfers (queued phase messages
// REMOVE, a SEGMENTED message handed back as ERROR), resets the cursors, state
// 0. The record itself and its keys stay.
void wComDevice_Cleanup(wComDevice* device);
// Frees the key records (when the record itself is about to go).
void wComDevice_DisposeKeys(wComDevice* device);

// One step of a session (keep-alive, encryption); run every 100 ms by the transport.
void wComSession_Work(wComSession* session, uint64_t now);
// One step of a segment receiver / sender; a finished one unlinks itself from
// its device and is freed.
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);
