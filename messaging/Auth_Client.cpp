#include "messaging/Auth_Client.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"

Auth_Client* g_AuthClient = nullptr;

namespace {

Auth_ClientKeyStamp StampOf(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool SameStamp(const Auth_ClientKeyStamp& a, const Auth_ClientKeyStamp& b) {
  return a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

bool HasPublicKey(const Auth_ClientKey* entry) {
  return entry->publicKey != nullptr && ComKey_HasKey(entry->publicKey->key);
}

// The key server's public key file: present, or asked for.
void CheckServerKey() {
  const ComKey_Path path = ComKey_PublicPath(Auth_Client_KeyServerId);
  if (File_Exist(path.c_str())) {
    wrintf("Public key file already exists: %s\r\n", path.c_str());
    return;
  }
  // The download of the file from the "key_distribution" address plugs in here.
}

// Reloads the entry's key files that changed on disk since they were last
// loaded; a file that fails to load leaves the record's key as it was.
void Refresh(Auth_ClientKey* entry) {
  const Auth_ClientKeyStamp privateStamp = StampOf(ComKey_PrivatePath(entry->id.text).c_str());
  if (!SameStamp(privateStamp, entry->privateStamp)) {
    entry->privateStamp = privateStamp;
    if (privateStamp.inode != 0) ComPrivateKey_LoadFromFile(entry->privateKey);
  }
  const Auth_ClientKeyStamp publicStamp = StampOf(ComKey_PublicPath(entry->id.text).c_str());
  if (!SameStamp(publicStamp, entry->publicStamp)) {
    entry->publicStamp = publicStamp;
    if (publicStamp.inode != 0) ComPublicKey_LoadFromFile(entry->publicKey);
  }
}

void FreeEntry(Auth_ClientKey* entry) {
  // Requests of the entry that are still queued drop it as their user here,
  // once the exchange with the key server runs.
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  free(entry);
}

// Makes room for one more entry without a public key: the least recently
// used idle one of them goes when the list already holds the most allowed.
// false when every one of them has a request outstanding.
bool MakeRoomForUnknown(Auth_Client* client) {
  int32_t unknown = 0;
  Auth_ClientKey* oldest = nullptr;
  LinkedList_ForEach<Auth_ClientKey>(&client->keys, [&](Auth_ClientKey* entry) {
    if (entry->noUpload == 0 || HasPublicKey(entry)) return;
    unknown++;
    if (entry->busy == Auth_ClientKey_Idle && (oldest == nullptr || entry->lastUsed < oldest->lastUsed)) {
      oldest = entry;
    }
  });
  if (unknown < Auth_Client_MaxUnknownKeys) return true;
  if (oldest == nullptr) return false;
  wrintf("Auth_Client: forgetting unknown key %s\r\n", oldest->id.text);
  LinkedList_Remove(&client->keys, oldest);
  FreeEntry(oldest);
  return true;
}

// A new entry for a parsed id, its records loaded: 0, 255 (private record)
// or 254 (public record), or -1 out of memory.
int NewEntry(Auth_Client* client, const wUUID& id, uint32_t remote, Auth_ClientKey** out) {
  auto* entry = static_cast<Auth_ClientKey*>(calloc(1, sizeof(Auth_ClientKey)));
  if (entry == nullptr) return -1;
  entry->client = client;
  entry->id = id;
  entry->privateStamp = StampOf(ComKey_PrivatePath(id.text).c_str());
  int rc = ComPrivateKey_InitializePtr(id.text, &entry->privateKey);
  if (rc < 0) {
    wrintf("ComPrivateKey_InitializePtr: %i", rc);
    FreeEntry(entry);
    return 255;
  }
  entry->publicStamp = StampOf(ComKey_PublicPath(id.text).c_str());
  rc = ComPublicKey_InitializePtr(id.text, &entry->publicKey);
  if (rc < 0) {
    wrintf("ComPublicKey_InitializePtr: %i", rc);
    FreeEntry(entry);
    return 254;
  }
  ComPrivateKey_Printf(entry->privateKey);
  ComPublicKey_Printf(entry->publicKey);
  entry->noUpload = remote;
  entry->busy = Auth_ClientKey_Idle;
  entry->period = Auth_ClientKey_PeriodMS;
  *out = entry;
  return 0;
}

// One "GetKey" request for the entry, once the encrypted session is up.
// Returns true when a request went out.
bool RequestKey(Auth_Client* client, Auth_ClientKey* entry, uint64_t now) {
  if (client->encrypted == nullptr) return false;
  entry->lastRequest = now;
  // The "GetKey" message on the encrypted session plugs in here.
  return false;
}

}  // namespace

void Auth_Client_InitializeGlobal() {
  if (g_AuthClient != nullptr) return;
  auto* client = static_cast<Auth_Client*>(calloc(1, sizeof(Auth_Client)));
  wrintf("Auth_Client_InitializePtr(%p)", static_cast<void*>(client));
  if (client == nullptr) {
    wrintf("Auth_Client_Initialize: %i\r\n", -1);
    return;
  }
  const int rc = Auth_Client_Initialize(client);
  if (rc != 0) {
    wrintf("Auth_Client_Initialize: %i\r\n", rc);
    free(client);
    return;
  }
  g_AuthClient = client;
}

int Auth_Client_Initialize(Auth_Client* client) {
  if (client == nullptr) return -1;
  if (Folder_Create(ComKey_Folder) < 0) return -1;
  wUUID id{};
  uuid_Parse(&id, Auth_Client_NetworkId);
  ComValue_SetUUID(&client->authNetworkId, id.bytes);
  uuid_Parse(&id, Auth_Client_KeyServerId);
  ComValue_SetUUID(&client->keyServerId, id.bytes);
  CheckServerKey();
  client->task = StateMachineWorker_CreateTask(client, Auth_Client_Work, "Auth_Client", nullptr);
  if (client->task == nullptr) return -3;
  client->started = 1;
  return 0;
}

int Auth_Client_AddKey(const char* idText, uint32_t remote, Auth_ClientKey** out) {
  if (out != nullptr) *out = nullptr;
  Auth_Client_InitializeGlobal();
  Auth_Client* client = g_AuthClient;
  if (client == nullptr) return -1;
  CheckServerKey();

  wUUID id{};
  if (idText == nullptr || uuid_Parse(&id, idText) != 0) {
    wrintf("Auth_ClientKey_Initialize: %i\r\n", 255);
    wrintf("Auth_ClientKey_InitializePtr: %i", -2);
    return -2;
  }
  Auth_ClientKey* entry = Auth_Client_FindKey(id.bytes);
  if (entry != nullptr) {
    Refresh(entry);
  } else {
    wrintf("Auth_ClientKey_Initialize: %s\r\n", id.text);
    if (!MakeRoomForUnknown(client)) {
      wrintf("Auth_ClientKey_InitializePtr: %i", -3);
      return -3;
    }
    const int rc = NewEntry(client, id, remote, &entry);
    if (rc != 0) {
      if (rc > 0) wrintf("Auth_ClientKey_Initialize: %i\r\n", rc);
      wrintf("Auth_ClientKey_InitializePtr: %i", rc > 0 ? -2 : -1);
      return rc > 0 ? -2 : -1;
    }
    if (LinkedList_AddLast(&client->keys, entry) != 0) {
      FreeEntry(entry);
      wrintf("Auth_ClientKey_InitializePtr: %i", -1);
      return -1;
    }
  }
  entry->lastUsed = ++client->lookups;
  if (out != nullptr) *out = entry;
  return 0;
}

Auth_ClientKey* Auth_Client_FindKey(const uint8_t id[UUID_Size]) {
  if (g_AuthClient == nullptr || id == nullptr) return nullptr;
  for (LinkedList_Node* n = g_AuthClient->keys.head; n != nullptr; n = n->next) {
    auto* entry = static_cast<Auth_ClientKey*>(n->data);
    if (memcmp(entry->id.bytes, id, UUID_Size) == 0) return entry;
  }
  return nullptr;
}

void Auth_Client_Work(StateMachineTask* task, uint64_t now) {
  auto* client = static_cast<Auth_Client*>(task->ctx);
  if (client == nullptr || client->disposing) return;
  if (now >= client->nextSetup) {
    client->nextSetup = now + Auth_Client_SetupPeriodMS;
    // The auth cloud network and the encrypted "Auth" session to the key
    // server are set up here once the cloud client runs.
  }
  if (client->encrypted == nullptr) {
    // Nothing can be asked before the session is up: sleep until the next set-up.
    task->wake_ms = client->nextSetup;
    return;
  }
  LinkedList_ForEach<Auth_ClientKey>(&client->keys, [&](Auth_ClientKey* entry) {
    if (entry->busy != Auth_ClientKey_Idle || now < entry->lastRequest + entry->period) return;
    if (RequestKey(client, entry, now)) entry->busy = Auth_ClientKey_GetKey;
  });
}

void Auth_Client_DisposeGlobal() {
  Auth_Client* client = g_AuthClient;
  if (client == nullptr) return;
  wrintf("Auth_Client_DisposePtr(%p)", static_cast<void*>(client));
  client->disposing = 1;
  while (client->keys.count > 0) FreeEntry(static_cast<Auth_ClientKey*>(LinkedList_RemoveLast(&client->keys)));
  LinkedList_Dispose(&client->keys);
  // The "Auth" session and the auth network are closed here once they exist.
  if (client->task != nullptr) client->task->removed = 1;
  free(client->hook);
  free(client);
  g_AuthClient = nullptr;
}
