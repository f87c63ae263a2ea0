// The key-server client: the list of key ids the controller knows (its own key
// and the keys of peers whose signatures or sessions it has met), each with
// the private and public key records of its files in "certs". Sessions and the
// signature check find a peer's public key through Auth_Client_AddKey. The
// exchange with the key server keeps those files in step; it runs in the task
// "Auth_Client" over the cloud network d1a199ae-22d0-47fa-bcff-130f29a76cd4 and
// the session "Auth" to the key server, encrypted once the handshake is done.
//
// Messages (multi-byte fields big-endian; images as in ComKey.h):
//   "GetKey"   Request 4000 ms, 4 retries, on the encrypted session:
//              [2][key id 16][1][isSigned][isSelfSigned][MD5 private image][MD5 public image]
//              when the entry holds a private key of known size and a public key, else [2][key id 16][0]
//   answer     v1 [1][code][private image][public image] (images with code 0 only)
//              v2 [2][code][has private][private image][has public][public image] (code 0 only)
//              code 0 delivers, 1 nothing to do, any other asks for an upload
//   "SetKey"   Request 4000 ms, 4 retries: [1][private image][public image] (the controller's own, locked)
//   "SetPublicKey"  Ack 4000 ms, 4 retries: [1][public image of the controller's key]
//   "SendNotification"  Request 4000 ms, 1 retry: [1][recipient id 16][text][NUL][description][NUL]
//
// Key images from the server are taken only from answers that arrived
// decrypted on the encrypted session, only for the id that was asked for, and
// a private image only when it is locked: a refused answer changes nothing.
// The key server's own public key file is fetched only over https (the
// "key_distribution" setting; the server's certificate is verified) and is
// installed only when it holds a good public image of the key server's id.
//
// The list is bounded for ids without a public key: a peer that signs with
// ever new unknown ids makes at most Auth_Client_MaxUnknownKeys such entries,
// the least recently used idle one going first. Entries that hold a public
// key, and the controller's own entry, stay until shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/EventHooks.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComKey.h"
#include "messaging/ComMessage.h"

struct Auth_Client;
struct CloudClientNetwork;
struct CloudClientSession;
struct StateMachineTask;
struct wComSession;

constexpr const char* Auth_Client_NetworkId = "d1a199ae-22d0-47fa-bcff-130f29a76cd4";    // the auth network
constexpr const char* Auth_Client_KeyServerId = "53455256-0000-0000-0000-ff2a05746b16";  // the key server
constexpr uint64_t Auth_Client_SetupPeriodMS = 1000;     // network and session set-up retries
constexpr uint64_t Auth_ClientKey_PeriodMS = 10000;      // "GetKey" per entry
constexpr int32_t Auth_Client_MaxUnknownKeys = 32;       // entries without a public key
constexpr const char* Auth_Client_Function = "Auth";     // the session to the key server
constexpr uint64_t Auth_Client_RequestTimeoutMS = 4000;  // "GetKey", "SetKey", "SetPublicKey", "SendNotification"
constexpr int32_t Auth_Client_KeyRetries = 4;            // "GetKey", "SetKey", "SetPublicKey"
constexpr int32_t Auth_Client_NotificationRetries = 1;
constexpr uint64_t Auth_Client_PublicKeySentPauseMS = 4000;      // set-up waits after "SetPublicKey"
constexpr int32_t Auth_Client_DownloadTimeoutMS = 5000;          // the key server's key file, ms without progress
constexpr uint64_t Auth_Client_DownloadRetryMS = 5000;           // between two starts of that download
constexpr const char* Auth_Client_DownloadSuffix = ".download";  // the file is checked here before it is installed

// The first bytes of the "GetKey" request and of the answers.
constexpr uint8_t Auth_Client_GetKeyVersion = 2;
constexpr uint8_t Auth_Client_SetVersion = 1;  // "SetKey", "SetPublicKey", "SendNotification"

// Codes of a "GetKey" answer.
constexpr int32_t Auth_ClientKey_Code_Deliver = 0;
constexpr int32_t Auth_ClientKey_Code_Nothing = 1;
constexpr int32_t Auth_ClientKey_Code_Missing = -1;  // no code byte: counted as an upload request

// Auth_Client_ReadKeyAnswer results.
enum Auth_Client_AnswerResult : int {
  Auth_Client_Answer_OK = 0,
  Auth_Client_Answer_Version = -1,       // empty, or a version other than 1 and 2
  Auth_Client_Answer_PrivateImage = -2,  // the private image does not read
  Auth_Client_Answer_PublicImage = -3,   // the public image does not read
  Auth_Client_Answer_OtherId = -4,       // an image of another key id than the one asked for
  Auth_Client_Answer_Unlocked = -5,      // a private image with lock type 0: never stored
  Auth_Client_Answer_Presence = -6,      // version 2: a presence byte missing or other than 0 and 1
};

enum Auth_ClientKey_Busy : uint32_t {
  Auth_ClientKey_Idle = 0,
  Auth_ClientKey_GetKey = 1,  // "GetKey" outstanding
  Auth_ClientKey_SetKey = 2,  // "SetKey" outstanding
};

// A key file's identity when it was last loaded (all zero: none).
struct Auth_ClientKeyStamp {
  uint64_t inode;
  int64_t size;
  int64_t mtimeNs;
};

struct Auth_ClientKey {
  Auth_Client* client;        // the owning client
  wUUID id;                   // key id and its text
  ComPrivateKey* privateKey;  // records of that id (owned); never none once listed
  ComPublicKey* publicKey;
  uint32_t noUpload;                 // 1 keys of other devices, 0 the controller's own key
  uint32_t busy;                     // Auth_ClientKey_Busy
  uint64_t period;                   // ms between "GetKey" requests
  uint64_t lastRequest;              // ms, monotonic
  uint64_t lastUsed;                 // lookup sequence number (least recently used goes first)
  Auth_ClientKeyStamp privateStamp;  // of the files as last loaded
  Auth_ClientKeyStamp publicStamp;
};

// A "GetKey" answer as read and checked: the images lie inside the body.
struct Auth_ClientKeyAnswer {
  uint8_t version;              // 1 or 2
  int32_t code;                 // the server's code, or Auth_ClientKey_Code_Missing
  const uint8_t* privateImage;  // none when absent
  size_t privateLength;
  const uint8_t* publicImage;  // none when absent
  size_t publicLength;
};

struct Auth_Client {
  uint8_t disposing;            // set while the client is being freed
  CloudClientNetwork* network;  // the cloud network of the auth network id, or none
  CloudClientSession* session;  // the "Auth" session to the key server, or none
  EventHook* hook;              // registered on that session (owned), or none
  wComSession* encrypted;       // the session's encrypted child, set by "Encrypted"
  LinkedList keys;              // of Auth_ClientKey (owned)
  StateMachineTask* task;       // "Auth_Client" (owned by the worker)
  uint64_t nextSetup;           // ms, monotonic
  ComValue authNetworkId;       // UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)
  ComValue keyServerId;         // UUID(53455256-0000-0000-0000-ff2a05746b16)
  uint8_t started;              // Auth_Client_Initialize has run
  uint64_t lookups;             // lookups so far (the lastUsed clock)
};

extern Auth_Client* g_AuthClient;  // none until Auth_Client_InitializeGlobal

// Creates g_AuthClient when there is none (logs "Auth_Client_InitializePtr(%p)";
// on failure "Auth_Client_Initialize: %i\r\n" and no client); later calls keep
// the client that exists. Can be called at any time after the task worker.
void Auth_Client_InitializeGlobal();
// Creates "certs" (failure -1), sets the two ids, checks the key server's
// public key file (logs "Public key file already exists: %s\r\n" when present)
// and creates the task "Auth_Client". 0; -1 folder; -3 no task.
int Auth_Client_Initialize(Auth_Client* client);

// The entry of a key id text, made when missing. An existing entry reloads
// its key files when they changed on disk since they were last loaded, and is
// returned. A new entry (logs "Auth_ClientKey_Initialize: %s\r\n") loads the
// private and public records of the id and is appended with noUpload =
// remote, idle, period 10000 ms; an unknown id may push out the least recently
// used entry without a public key. 0 with the entry in *out (when out is
// given); -2 the id does not parse (255) or a record cannot be made (255 or
// 254), logged as "Auth_ClientKey_Initialize: %i\r\n" and
// "Auth_ClientKey_InitializePtr: %i"; -1 out of memory or no client; -3 the
// list of unknown keys is full of entries with requests outstanding.
// An entry pointer stays valid while the entry holds a public key, or until
// the next call that makes a new entry.
int Auth_Client_AddKey(const char* idText, uint32_t remote, Auth_ClientKey** out = nullptr);
// The entry of a key id, or none; no files are read and nothing is made.
Auth_ClientKey* Auth_Client_FindKey(const uint8_t id[UUID_Size]);

// The task: every 1000 ms the auth network (on g_CloudClient) and the "Auth"
// session with its hook and its wish for encryption, each when missing; then
// "GetKey" for each idle entry whose period has passed once the encrypted
// session is up. It sleeps until the next of those times.
void Auth_Client_Work(StateMachineTask* task, uint64_t now);

// The hook on the "Auth" session (every event): "RemoteMissingPublicKey"
// sends "SetPublicKey"; "Encrypted" keeps the encrypted child; "EncryptFailed"
// and "Uncrypted" forget it; "Disposed" unhooks and forgets the session. 0.
int32_t Auth_Client_SessionEvent(LinkedList* hooks, int32_t event, EventHook* hook, void* argument);

// Reads a "GetKey" answer body for the key id asked for; every image is
// checked whole (and a private one for its lock) before anything is taken.
// 0 with *out; an Auth_Client_AnswerResult otherwise (out then undefined).
int Auth_Client_ReadKeyAnswer(const uint8_t* body, size_t n, const uint8_t id[UUID_Size], Auth_ClientKeyAnswer* out);

// Event callbacks of the messages (the entry, or the client, as user). A
// "GetKey" answer is taken only decrypted (a plain one is left: 2); codes 0,
// 1 and others as the header says; result 1 for a known version, else 0;
// REMOVED makes the entry idle again (unless "SetKey" is outstanding) and
// restarts its period.
int Auth_ClientKet_GetKey_Callback(void* entry, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t now);
// REMOVED: idle again (unless "GetKey" is outstanding), period restarted. 0.
int Auth_ClientKet_SetKey_Callback(void* entry, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t now);
// Does nothing. 0.
int Auth_Client_SetPublicKey_Callback(void* client, uint32_t event, ComMessage* request, ComMessage* reply,
                                      uint64_t now);
// Logs "Auth_Client_SendNotification_Callback: %s" with the event name. 0.
int Auth_Client_SendNotification_Callback(void* client, uint32_t event, ComMessage* request, ComMessage* reply,
                                          uint64_t now);

// One "SendNotification" to recipient through the "Auth" session (encrypted
// once it is): 0 sent; -1 no auth network; -2 no "Auth" session; -3 the
// message cannot be made ("wComSession_CreateMessage: %i"); -4 it cannot be
// sent ("wComSession_SendMessage: %i"; removed). Logs
// "Auth_Client_SendNotification: %i\r\n" with the result.
int Auth_Client_SendNotification(const uint8_t recipient[UUID_Size], const char* text, const char* description);

// Shutdown, before the cloud client's: logs "Auth_Client_DisposePtr(%p)",
// sets disposing, takes every entry's callbacks off the queued messages and
// frees it with its records, unhooks and closes the "Auth" session, removes
// the auth network from the cloud client, stops a download of the key
// server's key file, ends the task and frees the client (g_AuthClient becomes
// none). Harmless without a client.
void Auth_Client_DisposeGlobal();
