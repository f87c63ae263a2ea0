// The key-server client: the list of key ids the controller knows (its own key
// and the keys of peers whose signatures or sessions it has met), each with
// the private and public key records of its files in "certs". Sessions and the
// signature check find a peer's public key through Auth_Client_AddKey. The
// exchange with the key server ("GetKey", "SetKey", "SetPublicKey",
// "SendNotification" on the encrypted "Auth" session) keeps those files in
// step; it runs in the task "Auth_Client".
//
// The list is bounded for ids without a public key: a peer that signs with
// ever new unknown ids makes at most Auth_Client_MaxUnknownKeys such entries,
// the least recently used going first. Entries that hold a public key, and the
// controller's own entry, stay until shutdown.
#pragma once

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/EventHooks.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComKey.h"

struct Auth_Client;
struct CloudClientNetwork;
struct CloudClientSession;
struct StateMachineTask;
struct wComSession;

constexpr const char* Auth_Client_NetworkId = "d1a199ae-22d0-47fa-bcff-130f29a76cd4";    // the auth network
constexpr const char* Auth_Client_KeyServerId = "53455256-0000-0000-0000-ff2a05746b16";  // the key server
constexpr uint64_t Auth_Client_SetupPeriodMS = 1000;  // network and session set-up retries
constexpr uint64_t Auth_ClientKey_PeriodMS = 10000;   // "GetKey" per entry
constexpr int32_t Auth_Client_MaxUnknownKeys = 32;    // entries without a public key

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

// The task: network and session set-up every 1000 ms, then "GetKey" for each
// idle entry whose period has passed once the encrypted session is up.
void Auth_Client_Work(StateMachineTask* task, uint64_t now);

// Shutdown: logs "Auth_Client_DisposePtr(%p)", sets disposing, frees every
// entry with its records, ends the task and frees the client (g_AuthClient
// becomes none). Harmless without a client.
void Auth_Client_DisposeGlobal();
