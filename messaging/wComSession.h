// A conversation on a device: a function and a channel that name a service,
// optionally the remote device it talks to, and the owner's callbacks. Modules
// open sessions on a device (wComDevice_CreateSession), create messages
// through them, send them and answer requests; the session fills in the
// addressing. A session keeps itself alive with the keep-alive "CF" and can be
// made encrypted: the client sends an RSA-encrypted and signed "Encrypt"
// request carrying a fresh AES-256 key, the server spawns a child session for
// that key, and from then on every body the child sends is
// [16-byte IV][AES-256-CBC ciphertext] (no MAC: peers read exactly this form).
#pragma once

#include <cstdint>

#include "Libs/Encryption/Vyx.h"
#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"

struct wComDevice;
struct Auth_ClientKey;

constexpr uint64_t wComSession_KeepAliveRetryMS = 100;       // a keep-alive that could not go out
constexpr uint64_t wComSession_KeepAliveYoungMS = 1000;      // period during the first 10 s
constexpr uint64_t wComSession_YoungMS = 10000;              // a session is young this long
constexpr uint64_t wComSession_KeepAliveMS = 10000;          // period afterwards
constexpr uint64_t wComSession_KeepAliveEncryptedMS = 2000;  // period in encryption state 4
constexpr uint64_t wComSession_ExpiryMS = 10000;             // children live this long after the last "CF"
constexpr uint64_t wComSession_KeyWaitMS = 5000;             // no peer key yet: ask again after this
constexpr uint64_t wComSession_HandshakeRetryMS = 2500;      // next handshake attempt after a request
constexpr uint64_t wComSession_RehandshakeMS = 1000;         // after the encrypted child expired
constexpr int wComSession_MaxSpawned = 32;                   // server-side children per session
constexpr uint8_t wComSession_HandshakeKeySize = 32;         // AES-256

enum wComSession_Event : int32_t {
  wComSession_Event_NewEncryptSpawn = 0,         // server: a child was spawned (argument: the child)
  wComSession_Event_EncryptUnSpawned = 1,        // server: a spawned child expired (the child)
  wComSession_Event_Encrypted = 2,               // client: the encrypted child is up (the child); also on key set
  wComSession_Event_EncryptFailed = 3,           // client (the session)
  wComSession_Event_Uncrypted = 4,               // client: the encrypted child expired (the session)
  wComSession_Event_RemoteMissingPublicKey = 5,  // client: the server lacks this device's key (the session)
  wComSession_Event_RemoteValidated = 6,         // named only
  wComSession_Event_Reconfigured = 7,            // named only
  wComSession_Event_Disposed = 8,                // the session
  wComSession_Event_Signed = 9,                  // named only
};
constexpr int wComSession_Event_Count = 10;
extern const char* const wComSession_Event_PRI[wComSession_Event_Count];

enum wComSession_Encryption : uint32_t {
  wComSession_Encryption_None = 0,
  wComSession_Encryption_Wanted = 1,
  wComSession_Encryption_RequestSent = 2,
  wComSession_Encryption_ChildEstablished = 3,
  wComSession_Encryption_Encrypted = 4,
};

// "Encrypt" answer codes (first body byte).
enum wComSession_EncryptAnswer : uint8_t {
  wComSession_EncryptAnswer_OK = 0,
  wComSession_EncryptAnswer_NotValidated = 1,
  wComSession_EncryptAnswer_HookRefused = 252,
  wComSession_EncryptAnswer_NoChild = 253,
  wComSession_EncryptAnswer_ShortKey = 254,
  wComSession_EncryptAnswer_KeyLength = 255,
};

struct wComSession {
  uint8_t allocated;         // heap record; dispose frees it
  uint8_t disposeRequested;  // the next step disposes the session
  uint8_t validated;         // server side: the peer's "Encrypt" request was signed and checked good
  wComDevice* device;        // owning device; cleared when the device is cleaned up
  wUUID sessionId;           // service id for plain sessions, random for spawned ones
  ComValue function;
  ComValue channel;
  ComValue remoteId;             // the peer's device id; NONE = any peer
  ComMessage_FuncOut m_FuncOut;  // the owner's next, received and receivedJSON
  uint64_t created;              // ms
  uint64_t nextKeepAlive;        // ms; 0 at creation: the first "CF" goes out on the first step
  uint64_t expiry;               // ms; 0 = none; spawned and encrypted children end when it passes
  uint64_t nextEncryptAttempt;   // ms
  uint32_t encryption;           // wComSession_Encryption
  struct {
    uint8_t key[wComSession_HandshakeKeySize];
    uint8_t length;
  } handshakeKey;               // client: the key offered in the last "Encrypt" request (never logged)
  Vyx_AESKey aes;               // the session key and the IV of the next body
  Auth_ClientKey* signerKey;    // server child: the key-server entry that signed "Encrypt", or none
  LinkedList spawned;           // server: children spawned by "Encrypt" requests (of wComSession)
  wComSession* encryptedChild;  // client: the child that carries the encrypted traffic
  LinkedList hooks;             // of EventHook (owned by their registrants)
  wComSession* parent;          // the session that spawned this child, or none
};

// --- lifecycle ----------------------------------------------------------------------------

// Results of wComSession_CreateMessage.
enum wComSession_Create_Result : int {
  wComSession_Create_OK = 0,
  wComSession_Create_NoTransport = -1,  // no transport, a full queue or no memory
  wComSession_Create_NoDevice = -2,
  wComSession_Create_MethodTooLong = -3,  // above 128 characters (the message is marked REMOVE)
};

// Results of wComSession_SendMessage.
enum wComSession_Send_Result : int {
  wComSession_Send_OK = 0,
  wComSession_Send_ChildFailed = -1,  // the encrypted child could not send it
  wComSession_Send_NoDevice = -2,
  wComSession_Send_EncryptFailed = -6,
  wComSession_Send_NotQueued = -7,  // the buffer cannot grow or the device refused it
};

// Results of wComSession_CreateResponseMessage.
enum wComSession_Response_Result : int {
  wComSession_Response_OK = 0,
  wComSession_Response_NoTransport = -2,  // no transport, or the answer was not created
  wComSession_Response_NoDevice = -4,
};

// A message on the transport of the last child of the encrypted chain, with
// proto WCOM, src and network of the device, dst as given (else the remote
// id), the session's function and channel and the method text. 0; -1 no
// transport, a full queue or no memory; -2 no device; -3 the method is longer
// than 128 characters (the message is marked REMOVE).
int wComSession_CreateMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t size, ComMessage** out);
// Sends through the encrypted child when there is one, else: {user, callback}
// into the first free slot, the body encrypted in state 4, queued with
// wComDevice_SendMessage. A Service "CF" goes straight to the device. 0; -1
// the child failed; -2 no device; -6 encryption failed; -7 the buffer cannot
// grow or the device refused it.
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t retries,
                            ComMessage_EventFunc callback, void* user);
// The answer to a received request on the transport of the encrypted child's
// device, else the session's: 0; -4 no device; -2 no transport or not created.
int wComSession_CreateResponseMessage(wComSession* session, int32_t size, const ComMessage* request, ComMessage** out);
// Marks an unsent message REMOVE (the transport frees it).
void wComSession_DestroyMessage(wComDevice* device, ComMessage* message);

// Results of wComSession_Encrypt.
enum wComSession_Encrypt_Result : int {
  wComSession_Encrypt_Asked = 0,
  wComSession_Encrypt_NotIdle = 1,       // the encryption state is not 0
  wComSession_Encrypt_BadRemoteId = -3,  // the remote id is not a UUID
};

// Asks for encryption: -3 the remote id is not a UUID (logged); 1 the state is
// not 0; else state 1 with the first attempt due at once, 0.
int wComSession_Encrypt(wComSession* session);
// In state 0: stores the 32-byte key, state 4, raises "Encrypted" with the
// session, next keep-alive 0, and returns the hooks' result; else the state.
int wComSession_SetEncryptionKey(wComSession* session, const uint8_t* key);
// Results of wComSession_DecryptMessage.
enum wComSession_Decrypt_Result : int {
  wComSession_Decrypt_OK = 0,
  wComSession_Decrypt_NoPrivateKey = 255,
  wComSession_Decrypt_KeyLocked = 254,  // the private key does not unlock
  wComSession_Decrypt_RSAFailed = 253,
  wComSession_Decrypt_NotEncrypted = 252,  // the session is not in state 4
  wComSession_Decrypt_Short = 251,         // fewer than 16 bytes
  wComSession_Decrypt_AESFailed = 250,
  wComSession_Decrypt_NoMemory = 249,
};

// Decrypts into a new copy of the message (header, RSA_Signed, RSA_Validated
// and the signer kept): 0 and *out; 255 no private key; 254 it does not
// unlock; 253 RSA decryption failed; 252 not in state 4; 251 fewer than 16
// bytes; 250 AES decryption failed; 249 out of memory. *out is none on failure.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out);

// Event callbacks: the client's "Encrypt" answer, and the decryption of replies
// to encrypted Requests (a plain or undecryptable reply is held back: result
// 2, the request keeps waiting; the parts of a segmented answer are not
// offered on, only the whole answer once decrypted).
int wComSession_Encrypt_Callback(void* session, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t now);
int wComSession_EncryptedMessageCallback(void* session, uint32_t event, ComMessage* request, ComMessage* reply,
                                         uint64_t now);

// The server side of "CF" and "Encrypt" for a session whose function and
// channel match (called by the device's dispatch with the decrypted copy).
void wComSession_ServiceReceived(wComSession* session, ComMessage* message, uint64_t now);

// Before an owner frees user: removes it from every event slot that holds it,
// in the session's children and on its device's transfers and queue.
void wComSession_RemoveCallbacks(wComSession* session, void* user);

// The step, wComSession_Work (disposal, keep-alive, expiry, handshake), is
// declared with the device (the transport calls it every 100 ms).

// Raises "Disposed", disposes every child, removes every queued callback that
// names the session or a child, unlinks it from its device and frees a heap
// record. 0.
int wComSession_Dispose(wComSession* session);
