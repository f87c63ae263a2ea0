/*
 * Keeps a list of key pairs in step with a key server reached over an encrypted cloud session.
 * Auth_Client_AddKey finds an entry or builds it from the key files; Auth_Client_Work opens the
 * network and session and, once an event reports encryption, sends "GetKey" for entries that are
 * due. The callback checks the answer, then stores the delivered images or uploads the
 * controller's own pair with "SetKey". An entry's busy field holds back new requests until the
 * message's REMOVED event. The key server's own public key file is downloaded separately. All of
 * it hangs on one client, g_AuthClient.
 */
#include "messaging/Auth_Client.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "messaging/CloudClient.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "net/SimpleHTTPClient.h"

// Set by Auth_Client_InitializeGlobal, which Auth_Client_AddKey calls on demand, and cleared by
// Auth_Client_DisposeGlobal. FindKey and SendNotification do not create it and have to cope with
// null.
Auth_Client* g_AuthClient = nullptr;

namespace {

Auth_ClientKeyStamp StampOf(const char* path) {
  struct stat st {};
  // A missing file gives an all-zero stamp; Refresh reads inode 0 as "no file".
  if (stat(path, &st) != 0) return {};
  // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005, and two writes
  // within one second can still be told apart.
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool SameStamp(const Auth_ClientKeyStamp& a, const Auth_ClientKeyStamp& b) {
  // The inode catches a file that was replaced by a rename, even when size and time happen to
  // agree.
  return a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

// A record can exist without holding a key, so both the pointer and the content are tested.
bool HasPublicKey(const Auth_ClientKey* entry) {
  return entry->publicKey != nullptr && ComKey_HasKey(entry->publicKey->key);
}

bool HasSizedPrivateKey(const Auth_ClientKey* entry) {
  return entry->privateKey != nullptr && entry->privateKey->keySize != ComKey_Size_None;
}

// Two levels: the client holds the cloud session's record, and that holds the wComSession. Null
// means that no session is open.
wComSession* AuthSession(const Auth_Client* client) {
  return client->session != nullptr ? client->session->session : nullptr;
}

// --- key images from outside ----------------------------------------------------

// What it takes to read one kind of key image into a scratch record.
template <class Record>
struct ImageReader {
  int (*init)(const char* idText, Record** out);
  void (*dispose)(Record** record);
  int (*from)(Record* record, const uint8_t* bytes, size_t size);
  const char* name;  // logged with a reader's failure
  // Has to be negative, because CheckImage returns it through the same int as a length.
  int bad;           // the result for an image that does not read
};
constexpr ImageReader<ComPrivateKey> k_PrivateReader{ComPrivateKey_InitializePtr, ComPrivateKey_DisposePtr,
                                                     ComPrivateKey_FromBytes, "ComPrivateKey_FromBytes",
                                                     Auth_Client_Answer_PrivateImage};
constexpr ImageReader<ComPublicKey> k_PublicReader{ComPublicKey_InitializePtr, ComPublicKey_DisposePtr,
                                                   ComPublicKey_FromBytes, "ComPublicKey_FromBytes",
                                                   Auth_Client_Answer_PublicImage};

// Checks one image at p (n bytes on) for key id: its length, or a negative
// result; more(record, length) may refuse it further.
template <class Record, class More>
int CheckImage(const ImageReader<Record>& reader, const uint8_t* p, size_t n, const uint8_t id[UUID_Size],
               More&& more) {
  Record* scratch = nullptr;
  // No id is passed in: the id compared below has to come out of the image. Using a scratch record
  // also means that a refused image never touches the key in use.
  reader.init(nullptr, &scratch);
  const int length = scratch != nullptr ? reader.from(scratch, p, n) : -1;
  int result = length;
  // Length 0 counts as a failure too. Passed on as 0, it would equal the size of an empty
  // download, and InstallDownload would accept that file.
  if (length <= 0) {
    wrintf("%s: %i\r\n", reader.name, length);
    result = reader.bad;
  } else if (memcmp(scratch->id.bytes, id, UUID_Size) != 0) {
    result = Auth_Client_Answer_OtherId;
  } else {
    // Runs only for an image that was read and carries the expected id, so the callable needs to
    // check neither again.
    result = more(scratch, length);
  }
  reader.dispose(&scratch);
  return result;
}

// Adds one demand to the common checks: the private key must arrive locked with AES-256-CBC. This
// mirrors UploadKey, which sends it in no other form.
int CheckPrivate(const uint8_t* p, size_t n, const uint8_t id[UUID_Size]) {
  return CheckImage(k_PrivateReader, p, n, id, [](const ComPrivateKey* k, int length) {
    return k->lockType == ComPrivateKey_Lock_AES_256_CBC ? length : static_cast<int>(Auth_Client_Answer_Unlocked);
  });
}

int CheckPublic(const uint8_t* p, size_t n, const uint8_t id[UUID_Size]) {
  return CheckImage(k_PublicReader, p, n, id, [](const ComPublicKey*, int length) { return length; });
}

// --- the key server's public key file --------------------------------------------

// One download at a time, and at most one start per retry period: the lookups
// that ask for the file come with every signed message.
struct ServerKeyDownload {
  // While this is set StartDownload returns at once; DownloadDone and StopDownload clear it.
  SimpleHTTPClient* client = nullptr;  // in flight, or none
  // Counts attempts, not successes: it is also set when the configured address is then refused.
  uint64_t lastStart = 0;              // ms, monotonic; 0 none yet
};
ServerKeyDownload g_Download;

std::string DownloadPath() {
  // The final path plus a suffix, so a half-written download never lies under the name that
  // CheckServerKey looks for.
  return std::string(ComKey_PublicPath(Auth_Client_KeyServerId).c_str()) + Auth_Client_DownloadSuffix;
}

// The downloaded file becomes the key server's key file only when it is one
// good public image of the key server's id, and nothing more.
void InstallDownload(const std::string& from) {
  const ComKey_Path target = ComKey_PublicPath(Auth_Client_KeyServerId);
  // One byte more than the largest image, so that an oversized file shows up as n >
  // ComKey_MaxImage instead of being cut to a size that fits.
  std::vector<uint8_t> image(ComKey_MaxImage + 1);
  size_t n = 0;
  if (FILE* f = fopen(from.c_str(), "rb"); f != nullptr) {
    n = fread(image.data(), 1, image.size(), f);
    fclose(f);
  }
  wUUID serverId{};
  uuid_Parse(&serverId, Auth_Client_KeyServerId);
  const int read = n <= ComKey_MaxImage ? CheckPublic(image.data(), n, serverId.bytes) : Auth_Client_Answer_PublicImage;
  // One comparison covers both refusals: a negative result never equals n, and an image of 300
  // bytes in a file of 310 gives 300 against 310.
  if (read != static_cast<int>(n)) {
    wrintf("Auth_Client: the downloaded key file is no public key of %s (%i); not installed", Auth_Client_KeyServerId,
           read);
    unlink(from.c_str());
    return;
  }
  // The file takes its final name only after the check, so whoever finds it under that name finds
  // a complete image.
  if (File_Rename(from.c_str(), target.c_str()) != 0) {
    unlink(from.c_str());
    return;
  }
  wrintf("Auth_Client: installed the key server's public key %s", target.c_str());
}

// The client is disposed here rather than on its next pass, which a core that
// shuts down right after the callback would never give it (its task does not
// touch the client after the callback).
void DownloadDone(void*, int event, SimpleHTTPClient* client) {
  // Frees the slot for a later attempt; after a failure the retry period still has to pass before
  // StartDownload begins one.
  g_Download.client = nullptr;
  if (event == SimpleHTTPClient_Event_Done) {
    InstallDownload(DownloadPath());
  } else {
    wrintf("Auth_Client: the key server's key file was not downloaded: %i (%s)", client->status,
           SimpleHTTPClient_StatusText(client->status));
    unlink(DownloadPath().c_str());
  }
  // Comes last, because the log line above still reads the status from the client.
  SimpleHTTPClient_Dispose(client);
}

// True for an address whose scheme is https: only a verified server may hand
// over the key that every answer of the key server is checked with.
bool IsHttps(const char* url) { return strncasecmp(url, "https://", 8) == 0; }

void StartDownload() {
  if (g_Download.client != nullptr) return;
  const uint64_t now = SystemMonotonicMS(nullptr);
  // lastStart 0 means that none was started yet, so the first call is never held back by the
  // period.
  if (g_Download.lastStart != 0 && now < g_Download.lastStart + Auth_Client_DownloadRetryMS) return;
  // Set before the address is looked at, so a missing or refused setting is logged once per retry
  // period and not on each key lookup.
  g_Download.lastStart = now;
  const char* base = DorvCore_GetSetting("key_distribution");
  if (base == nullptr || !IsHttps(base)) {
    wrintf("Auth_Client: key_distribution \"%s\" is not an https address; the key server's key is not fetched",
           base != nullptr ? SimpleHTTPClient_LogSafeURL(base).c_str() : "");
    return;
  }
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so a setting that ends in "keys//" still gives "keys/", the
  // id and ".public" with a single slash.
  url += std::string("/") + Auth_Client_KeyServerId + ".public";
  SimpleHTTPRequest request{};
  // Equal to the array size is already too long, since the closing zero needs a byte. Without this
  // test snprintf would cut the address or the path silently.
  if (url.size() >= sizeof request.url || DownloadPath().size() >= sizeof request.destination) {
    wrintf("Auth_Client: key_distribution is too long; the key server's key is not fetched");
    return;
  }
  snprintf(request.url, sizeof request.url, "%s", url.c_str());
  snprintf(request.destination, sizeof request.destination, "%s", DownloadPath().c_str());
  request.callback = DownloadDone;
  request.timeout = Auth_Client_DownloadTimeoutMS;
  const int rc = SimpleHTTPClient_DOWNLOAD(&request, &g_Download.client);
  if (rc != 0) wrintf("SimpleHTTPClient_DOWNLOAD: %i", rc);
}

void StopDownload() {
  SimpleHTTPClient* c = g_Download.client;
  // Resets lastStart as well, so a client created later may start a download without waiting out
  // the retry period.
  g_Download = {};
  SimpleHTTPClient_Dispose(c);
}

// The key server's public key file: present, or asked for.
void CheckServerKey() {
  const ComKey_Path path = ComKey_PublicPath(Auth_Client_KeyServerId);
  // Only the presence of the file is tested here. Returning from this function does not mean that
  // the key is there: the download ends later, in DownloadDone.
  if (File_Exist(path.c_str())) {
    wrintf("Public key file already exists: %s\r\n", path.c_str());
    return;
  }
  StartDownload();
}

// --- the key list ----------------------------------------------------------------

// Reloads the entry's key files that changed on disk since they were last
// loaded; a file that fails to load leaves the record's key as it was.
void Refresh(Auth_ClientKey* entry) {
  // The stamp is taken before the file is loaded. If the file changes during the load, the next
  // stamp differs and it is loaded again; taken afterwards, the stamp would hide that change.
  const Auth_ClientKeyStamp privateStamp = StampOf(ComKey_PrivatePath(entry->id.text).c_str());
  if (!SameStamp(privateStamp, entry->privateStamp)) {
    entry->privateStamp = privateStamp;
    // A deleted file only updates the stamp: the key already loaded stays in use, and a file that
    // reappears is seen as changed.
    if (privateStamp.inode != 0) ComPrivateKey_LoadFromFile(entry->privateKey);
  }
  const Auth_ClientKeyStamp publicStamp = StampOf(ComKey_PublicPath(entry->id.text).c_str());
  if (!SameStamp(publicStamp, entry->publicStamp)) {
    entry->publicStamp = publicStamp;
    if (publicStamp.inode != 0) ComPublicKey_LoadFromFile(entry->publicKey);
  }
}

// The entry must be out of the key list, or never have been in it. NewEntry sets client last, so
// an entry that failed half-way skips the session step.
void FreeEntry(Auth_ClientKey* entry) {
  // Requests of the entry still queued drop it as their user first.
  if (wComSession* s = entry->client != nullptr ? AuthSession(entry->client) : nullptr; s != nullptr) {
    wComSession_RemoveCallbacks(s, entry);
  }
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
    // Keys of the controller itself (noUpload 0) and entries that have a public key are neither
    // counted nor dropped.
    if (entry->noUpload == 0 || HasPublicKey(entry)) return;
    unknown++;
    // An entry with a request under way is passed over, since that message still has it as its
    // user.
    if (entry->busy == Auth_ClientKey_Idle && (oldest == nullptr || entry->lastUsed < oldest->lastUsed)) {
      oldest = entry;
    }
  });
  // The new entry is not in the list yet, so the limit is compared with "<": at the limit one goes
  // and the new one takes its place.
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
  entry->id = id;
  // Stamp first, then load, for the same reason as in Refresh.
  entry->privateStamp = StampOf(ComKey_PrivatePath(id.text).c_str());
  int rc = ComPrivateKey_InitializePtr(id.text, &entry->privateKey);
  // Only negative results give up. An entry whose records hold no key is valid, and RequestKey
  // then reports that it has no pair.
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
  // lastRequest stays 0 from calloc, so the first "GetKey" is due as soon as the clock is past one
  // period, normally on the next pass with an encrypted session.
  entry->client = client;
  entry->noUpload = remote;
  entry->busy = Auth_ClientKey_Idle;
  entry->period = Auth_ClientKey_PeriodMS;
  *out = entry;
  return 0;
}

// --- messages to the key server ----------------------------------------------------

// Creates a message on session, fills it and sends it; a failure is logged and
// removes the message. 0 sent; -3 not created; -4 not sent.
template <class Fill>
int SendOn(wComSession* session, uint32_t type, const char* method, uint64_t timeout, int32_t retries,
           ComMessage_EventFunc callback, void* user, Fill&& fill) {
  ComMessage* m = nullptr;
  int rc = wComSession_CreateMessage(session, nullptr, type, method, -1, &m);
  if (rc != 0) {
    wrintf("wComSession_CreateMessage: %i", rc);
    return -3;
  }
  // The callback is not attached yet, so user hears nothing of this message. No line is logged
  // here either: a fill that fails has to log its own reason.
  if (!fill(&m->buffer)) {
    m->state = ComMessage_State_REMOVE;
    return -4;
  }
  rc = wComSession_SendMessage(session, m, timeout, retries, callback, user);
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i", rc);
    // Detaches user before the message is marked for removal. The caller treats -4 as "never
    // sent", and a late event would change an entry that is not waiting for one.
    ComMessage_RemoveCallback(m, user);
    m->state = ComMessage_State_REMOVE;
    return -4;
  }
  return 0;
}

bool AddPublicImage(const ComPublicKey* key, Buffer* b) {
  size_t n = 0;
  return ComPublicKey_ToBuffer(key, b, &n) == 0;
}

// One "GetKey" request for the entry on the encrypted session. True when it went out.
bool RequestKey(Auth_Client* client, Auth_ClientKey* entry, uint64_t now) {
  if (client->encrypted == nullptr) return false;
  // Set before sending, so that a failed send also waits a full period instead of being repeated
  // on each pass.
  entry->lastRequest = now;
  const int rc = SendOn(client->encrypted, ComMessage_Type_Request, "GetKey", Auth_Client_RequestTimeoutMS,
                        Auth_Client_KeyRetries, Auth_ClientKet_GetKey_Callback, entry, [&](Buffer* b) {
                          Buffer_AddUInt8(b, Auth_Client_GetKeyVersion);
                          Buffer_AddBuffer(b, entry->id.bytes, UUID_Size);
                          // Without a complete pair the body ends in a single 0. Otherwise a 1,
                          // the two signature flags and both hashes follow, so the key itself is
                          // not sent to say which pair is held.
                          if (!HasSizedPrivateKey(entry) || !HasPublicKey(entry)) return Buffer_AddUInt8(b, 0) == 0;
                          uint8_t privateHash[MD5_DigestSize];
                          uint8_t publicHash[MD5_DigestSize];
                          ComPrivateKey_GetHash(entry->privateKey, privateHash);
                          ComPublicKey_GetHash(entry->publicKey, publicHash);
                          const uint8_t flags[3] = {1, entry->publicKey->isSigned, entry->publicKey->isSelfSigned};
                          return Buffer_AddBuffer(b, flags, sizeof flags) == 0 &&
                                 Buffer_AddBuffer(b, privateHash, sizeof privateHash) == 0 &&
                                 Buffer_AddBuffer(b, publicHash, sizeof publicHash) == 0;
                        });
  return rc == 0;
}

// "SetKey" with the controller's own pair, locked: an unlocked private key
// never leaves the controller.
void UploadKey(Auth_Client* client, Auth_ClientKey* entry) {
  // Gives up without a word; the entry stays in the list, so a later "GetKey" answer can lead here
  // again.
  if (client->encrypted == nullptr || !HasSizedPrivateKey(entry) || !HasPublicKey(entry)) return;
  if (entry->privateKey->lockType != ComPrivateKey_Lock_AES_256_CBC) {
    wrintf("Auth_Client: the private key %s is not locked; it is not uploaded", entry->id.text);
    return;
  }
  const int rc = SendOn(client->encrypted, ComMessage_Type_Request, "SetKey", Auth_Client_RequestTimeoutMS,
                        Auth_Client_KeyRetries, Auth_ClientKet_SetKey_Callback, entry, [&](Buffer* b) {
                          uint8_t image[ComKey_MaxImage];
                          size_t n = sizeof image;
                          if (const int r = ComPrivateKey_ToBytes(entry->privateKey, image, &n); r != 0) {
                            wrintf("ComPrivateKey_ToBytes: %i\r\n", r);
                            return false;
                          }
                          int r = Buffer_AddUInt8(b, Auth_Client_SetVersion);
                          if (r == 0) r = Buffer_AddBuffer(b, image, static_cast<uint32_t>(n));
                          memset(image, 0, sizeof image);
                          if (r != 0) {
                            wrintf("Buffer_ForwardWrite: %i\r\n", r);
                            return false;
                          }
                          return AddPublicImage(entry->publicKey, b);
                        });
  // Taken over from the "GetKey" whose answer led here. That message is still to be removed, and
  // its callback leaves this state alone.
  if (rc == 0) entry->busy = Auth_ClientKey_SetKey;
}

// --- the answer to "GetKey" --------------------------------------------------------

// Takes the checked images into the entry's records and files.
void StoreAnswer(Auth_ClientKey* entry, const Auth_ClientKeyAnswer& answer) {
  if (answer.privateImage != nullptr) {
    // The result is not tested, because CheckImage has already read these same bytes into a
    // scratch record.
    ComPrivateKey_FromBytes(entry->privateKey, answer.privateImage, answer.privateLength);
    const int rc = ComPrivateKey_SaveToFile(entry->privateKey, nullptr);
    if (rc != 0) wrintf("ComPrivateKey_Save: %i", rc);
    // Taken after the save, so Refresh does not reload what was just written. If the save failed,
    // this is the stamp of the file still on disk, and that file does not replace the new key
    // until it changes.
    entry->privateStamp = StampOf(ComKey_PrivatePath(entry->id.text).c_str());
    ComPrivateKey_Printf(entry->privateKey);
  }
  if (answer.publicImage != nullptr) {
    ComPublicKey_FromBytes(entry->publicKey, answer.publicImage, answer.publicLength);
    const int rc = ComPublicKey_SaveToFile(entry->publicKey, nullptr);
    wrintf("ComPublicKey_Save: %i", rc);
    entry->publicStamp = StampOf(ComKey_PublicPath(entry->id.text).c_str());
    ComPublicKey_Printf(entry->publicKey);
  }
}

// An unknown version does not come here: the callback handles it before it calls this.
void LogRefusal(const Auth_ClientKey* entry, int result) {
  switch (result) {
    case Auth_Client_Answer_PrivateImage: wrintf("ComPrivateKey_FromBuffer: %i", -1); break;
    case Auth_Client_Answer_PublicImage: wrintf("ComPublicKey_FromBuffer: %i", -1); break;
    case Auth_Client_Answer_OtherId:
      wrintf("Auth_ClientKet_GetKey_Callback: an image of another key than %s is refused", entry->id.text);
      break;
    case Auth_Client_Answer_Unlocked:
      wrintf("Auth_ClientKet_GetKey_Callback: an unlocked private key for %s is refused", entry->id.text);
      break;
    default:
      wrintf("Auth_ClientKet_GetKey_Callback: a malformed answer for %s is refused (%i)", entry->id.text, result);
  }
}

// --- set-up ------------------------------------------------------------------------

void SetUp(Auth_Client* client) {
  // Each step is skipped once its result exists, so Auth_Client_Work can call this again and
  // again; after a failure the next pass carries on from the step that failed.
  if (client->network == nullptr) {
    const int rc = CloudClient_NewNetwork(nullptr, &client->authNetworkId, &client->network);
    if (rc != 0) {
      wrintf("CloudClient_NewNetwork: %i", rc);
      return;
    }
  }
  if (client->session != nullptr) return;
  ComValue function{};
  ComValue_SetString(&function, Auth_Client_Function, 0);
  if (CloudClientNetwork_OpenSession(client->network, &function, nullptr, &client->keyServerId, &client->session) !=
      0) {
    return;
  }
  auto* hook = static_cast<EventHook*>(calloc(1, sizeof(EventHook)));
  if (hook != nullptr) {
    *hook = {.event = EventHook_AllEvents, .user = client, .callback = Auth_Client_SessionEvent};
    // The list refers to the hook but the client owns it: Unhook takes it out and frees it, and it
    // is freed right here when it could not be added.
    if (LinkedList_AddLast(&client->session->session->hooks, hook) != 0) {
      free(hook);
      hook = nullptr;
    }
  }
  client->hook = hook;
  // Comes after the hook is in place, because client->encrypted is set only from
  // Auth_Client_SessionEvent and an event raised earlier would go unnoticed.
  if (const int rc = wComSession_Encrypt(client->session->session); rc != 0) wrintf("wComSession_Encrypt: %i", rc);
}

void Unhook(Auth_Client* client) {
  if (client->hook == nullptr) return;
  // With the session already gone there is no list left to leave, and only the hook's memory is
  // freed.
  if (wComSession* s = AuthSession(client); s != nullptr) LinkedList_Remove(&s->hooks, client->hook);
  free(client->hook);
  client->hook = nullptr;
}

void SendPublicKey(Auth_Client* client) {
  const wComDevice* device = client->network != nullptr ? client->network->device : nullptr;
  wrintf("Remote auth server wants this device public key. (%s)",
         device != nullptr ? uuid_Text(device->deviceId.value).c_str() : "");
  // Takes the session itself and not client->encrypted, so the key can go out before encryption is
  // established.
  wComSession* session = AuthSession(client);
  if (session == nullptr) return;
  if (device == nullptr || device->publicKey == nullptr || !ComKey_HasKey(device->publicKey->key)) {
    wrintf("Warning! Remote auth server wants this device public key, but we do not have it!");
    return;
  }
  const int rc =
      SendOn(session, ComMessage_Type_Ack, "SetPublicKey", Auth_Client_RequestTimeoutMS, Auth_Client_KeyRetries,
             Auth_Client_SetPublicKey_Callback, client, [&](Buffer* b) {
               return Buffer_AddUInt8(b, Auth_Client_SetVersion) == 0 && AddPublicImage(device->publicKey, b);
             });
  if (rc != 0) return;
  // Replaces the deadline that Auth_Client_Work had set, counted from now, so the next set-up pass
  // follows this pause and not the usual period.
  client->nextSetup = SystemMonotonicMS(nullptr) + Auth_Client_PublicKeySentPauseMS;
  wrintf("Auth_Client_SessionEvent: Sent public key to remote auth server.");
}

}  // namespace

// --- the client ----------------------------------------------------------------------

void Auth_Client_InitializeGlobal() {
  if (g_AuthClient != nullptr) return;
  auto* client = static_cast<Auth_Client*>(calloc(1, sizeof(Auth_Client)));
  wrintf("Auth_Client_InitializePtr(%p)", static_cast<void*>(client));
  if (client == nullptr) {
    wrintf("Auth_Client_Initialize: %i\r\n", -1);
    return;
  }
  // Set first: the key file check below may look the client up.
  g_AuthClient = client;
  const int rc = Auth_Client_Initialize(client);
  // Auth_Client_Initialize can fail only up to the creation of the task, so no task is left
  // pointing at the memory freed here.
  if (rc != 0) {
    wrintf("Auth_Client_Initialize: %i\r\n", rc);
    g_AuthClient = nullptr;
    free(client);
  }
}

int Auth_Client_Initialize(Auth_Client* client) {
  if (client == nullptr) return -1;
  // The folder comes first, since the key files, the downloaded one included, are kept under it.
  if (Folder_Create(ComKey_Folder) < 0) return -1;
  wUUID id{};
  uuid_Parse(&id, Auth_Client_NetworkId);
  ComValue_SetUUID(&client->authNetworkId, id.bytes);
  uuid_Parse(&id, Auth_Client_KeyServerId);
  ComValue_SetUUID(&client->keyServerId, id.bytes);
  client->task = StateMachineWorker_CreateTask(client, Auth_Client_Work, "Auth_Client", nullptr);
  if (client->task == nullptr) return -3;
  CheckServerKey();
  client->started = 1;
  return 0;
}

int Auth_Client_AddKey(const char* idText, uint32_t remote, Auth_ClientKey** out) {
  // Cleared before anything can fail, so on each error the caller sees null.
  if (out != nullptr) *out = nullptr;
  Auth_Client_InitializeGlobal();
  Auth_Client* client = g_AuthClient;
  if (client == nullptr) return -1;
  // Repeated on each lookup, so a failed download is tried again without a timer of its own;
  // StartDownload limits how often.
  CheckServerKey();

  wUUID id{};
  if (idText == nullptr || uuid_Parse(&id, idText) != 0) {
    wrintf("Auth_ClientKey_Initialize: %i\r\n", 255);
    wrintf("Auth_ClientKey_InitializePtr: %i", -2);
    return -2;
  }
  // For an id already in the list remote is ignored: the entry keeps the noUpload it was created
  // with.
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
      // The record codes 255 and 254 both become -2, the result for a bad id as well; -1 stays for
      // memory and -3 for a full list.
      return rc > 0 ? -2 : -1;
    }
    if (LinkedList_AddLast(&client->keys, entry) != 0) {
      FreeEntry(entry);
      wrintf("Auth_ClientKey_InitializePtr: %i", -1);
      return -1;
    }
  }
  // A counter instead of a clock, so no two entries tie. Lookups of A, B, A leave A at 3 and B at
  // 2, and MakeRoomForUnknown drops B first.
  entry->lastUsed = ++client->lookups;
  // The list keeps ownership. A later call for another id may free this entry if it is idle, not
  // the controller's own and still without a public key.
  if (out != nullptr) *out = entry;
  return 0;
}

Auth_ClientKey* Auth_Client_FindKey(const uint8_t id[UUID_Size]) {
  if (g_AuthClient == nullptr || id == nullptr) return nullptr;
  // Compares the id bytes, so the spelling of the text does not matter. Finding an entry here does
  // not count as a use; only Auth_Client_AddKey updates lastUsed.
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
    // Set before SetUp runs, so a pause that SendPublicKey sets during that call is not
    // overwritten.
    client->nextSetup = now + Auth_Client_SetupPeriodMS;
    SetUp(client);
  }
  // The earliest deadline wins: with set-up due at 9000 and an idle entry last asked for at 2000
  // with a period of 5000, the task wakes at 7000.
  uint64_t wake = client->nextSetup;
  if (client->encrypted != nullptr) {
    LinkedList_ForEach<Auth_ClientKey>(&client->keys, [&](Auth_ClientKey* entry) {
      // Busy entries add no deadline, because theirs is counted from the REMOVED event, which has
      // not come yet.
      if (entry->busy != Auth_ClientKey_Idle) return;
      if (now >= entry->lastRequest + entry->period && RequestKey(client, entry, now)) {
        entry->busy = Auth_ClientKey_GetKey;
        return;
      }
      // Reached when the entry is not due, or when sending failed; lastRequest is then now, so the
      // deadline lies one period ahead.
      wake = std::min(wake, entry->lastRequest + entry->period);
    });
  }
  // Nothing is due before then; answers and new entries wait at most one set-up period.
  task->wake_ms = std::max(wake, now + 1);
}

int32_t Auth_Client_SessionEvent(LinkedList*, int32_t event, EventHook* hook, void* argument) {
  auto* client = static_cast<Auth_Client*>(hook->user);
  // The number is checked against the table before it is used as an index, and an event outside it
  // is logged as "?".
  const char* name = event >= 0 && event < wComSession_Event_Count ? wComSession_Event_PRI[event] : "?";
  wrintf("Auth_Client_SessionEvent: %s", name);
  if (event != wComSession_Event_RemoteMissingPublicKey) wrintf("Auth_Client_SessionEvent: %s", name);
  if (client == nullptr || client->disposing) return 0;
  switch (event) {
    case wComSession_Event_RemoteMissingPublicKey: SendPublicKey(client); break;
    case wComSession_Event_Encrypted: client->encrypted = static_cast<wComSession*>(argument); break;
    case wComSession_Event_EncryptFailed:
    // From here on no "GetKey" or "SetKey" goes out until an Encrypted event sets the session
    // again.
    case wComSession_Event_Uncrypted: client->encrypted = nullptr; break;
    case wComSession_Event_Disposed:
      // The session goes with its hook list; the record of the cloud session
      // is freed by whoever closes it.
      Unhook(client);
      // Cleared only after Unhook, which finds the hook list through this pointer.
      client->session = nullptr;
      client->encrypted = nullptr;
      break;
    default: break;
  }
  return 0;
}

int Auth_Client_ReadKeyAnswer(const uint8_t* body, size_t n, const uint8_t id[UUID_Size], Auth_ClientKeyAnswer* out) {
  *out = {};
  // Body layout: version, code, then the private and the public image. In version 2 a byte 0 or 1
  // goes before each, so 2, Deliver, 0, 1 and an image delivers a public key only.
  if (n == 0 || (body[0] != 1 && body[0] != 2)) return Auth_Client_Answer_Version;
  out->version = body[0];
  if (n < 2) {
    // A body of the version alone is well formed; the callback treats it like other codes that
    // deliver nothing.
    out->code = Auth_ClientKey_Code_Missing;
    return Auth_Client_Answer_OK;
  }
  out->code = body[1];
  if (out->code != Auth_ClientKey_Code_Deliver) return Auth_Client_Answer_OK;
  size_t at = 2;
  // Version 1 always carries both images; version 2 says for each.
  auto take = [&](int (*check)(const uint8_t*, size_t, const uint8_t*), const uint8_t** image, size_t* length) {
    if (out->version == 2) {
      // Tests the position before reading the byte, so a body that ends early is refused here and
      // not read past its end.
      if (at >= n || body[at] > 1) return static_cast<int>(Auth_Client_Answer_Presence);
      if (body[at++] == 0) return 0;
    }
    // The check gets only the bytes that remain, and the length it returns moves at to the next
    // part.
    const int r = check(body + at, n - at, id);
    if (r < 0) return r;
    *image = body + at;
    *length = static_cast<size_t>(r);
    at += *length;
    return 0;
  };
  // The images are pointers into body, not copies, so the answer can be used only as long as the
  // reply's buffer lives. After a failure some may already be set, so the result has to be tested
  // first.
  if (const int r = take(CheckPrivate, &out->privateImage, &out->privateLength); r != 0) return r;
  return take(CheckPublic, &out->publicImage, &out->publicLength);
}

int Auth_ClientKet_GetKey_Callback(void* user, uint32_t event, ComMessage*, ComMessage* reply, uint64_t now) {
  auto* entry = static_cast<Auth_ClientKey*>(user);
  if (event == ComMessage_Event_REMOVED) {
    // The period runs from the end of a request, not from its sending, so one that took long
    // through retries is not followed by another at once.
    entry->lastRequest = now;
    // When the answer led to an upload, busy is SetKey by now. Setting it to idle would let
    // Auth_Client_Work send a new "GetKey" while the "SetKey" is still under way.
    if (entry->busy != Auth_ClientKey_SetKey) entry->busy = Auth_ClientKey_Idle;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || reply == nullptr) return 0;
  if (!reply->cryptography.AES_Decrypted) {
    // Only the key server's answer, decrypted with the session key, counts.
    wrintf("Auth_ClientKet_GetKey_Callback: a plain answer from %s is ignored", ComValue_ToString(&reply->src).c_str());
    return 2;
  }
  Auth_ClientKeyAnswer answer{};
  const int result =
      Auth_Client_ReadKeyAnswer(reply->buffer.m_ReadPtr, reply->buffer.m_BytesLeft, entry->id.bytes, &answer);
  if (result == Auth_Client_Answer_Version) {
    wrintf("Received unknown response version! > %u",
           reply->buffer.m_BytesLeft > 0 ? static_cast<unsigned>(reply->buffer.m_ReadPtr[0]) : 0u);
    return 0;
  }
  // Both images have been checked by now, so a bad public image also keeps a good private one from
  // being stored.
  if (result != Auth_Client_Answer_OK) {
    LogRefusal(entry, result);
    return 1;
  }
  if (answer.code == Auth_ClientKey_Code_Deliver) {
    StoreAnswer(entry, answer);
  } else if (answer.code != Auth_ClientKey_Code_Nothing) {
    wrintf("Auth_ClientKet_GetKey_Callback: server response code = %i", answer.code);
    // Happens only for the controller's own keys; for an entry added as remote the code is just
    // logged.
    if (entry->noUpload == 0 && entry->client != nullptr) UploadKey(entry->client, entry);
  }
  return 1;
}

int Auth_ClientKet_SetKey_Callback(void* user, uint32_t event, ComMessage*, ComMessage*, uint64_t now) {
  auto* entry = static_cast<Auth_ClientKey*>(user);
  if (event == ComMessage_Event_REMOVED) {
    entry->lastRequest = now;
    // The counterpart of the test in the "GetKey" callback: a "GetKey" that has taken over in the
    // meantime keeps its state.
    if (entry->busy != Auth_ClientKey_GetKey) entry->busy = Auth_ClientKey_Idle;
  }
  return 0;
}

// No state of the client waits for this message, so its events are ignored.
int Auth_Client_SetPublicKey_Callback(void*, uint32_t, ComMessage*, ComMessage*, uint64_t) { return 0; }

int Auth_Client_SendNotification_Callback(void*, uint32_t event, ComMessage*, ComMessage*, uint64_t) {
  wrintf("Auth_Client_SendNotification_Callback: %s", ComMessage_EventText(event).c_str());
  return 0;
}

int Auth_Client_SendNotification(const uint8_t recipient[UUID_Size], const char* text, const char* description) {
  Auth_Client* client = g_AuthClient;
  // 0 only says that the message was handed to the session; what becomes of it shows in the
  // callback's log. -1 means no client or network, -2 no session, -3 and -4 come from SendOn.
  int result = 0;
  if (client == nullptr || client->network == nullptr) {
    result = -1;
  } else if (AuthSession(client) == nullptr) {
    result = -2;
  } else {
    result = SendOn(AuthSession(client), ComMessage_Type_Request, "SendNotification", Auth_Client_RequestTimeoutMS,
                    Auth_Client_NotificationRetries, Auth_Client_SendNotification_Callback, client, [&](Buffer* b) {
                      const char* t = text != nullptr ? text : "";
                      const char* d = description != nullptr ? description : "";
                      // Both texts go with their closing zero, which separates them: "Hi" takes 3
                      // bytes, and a null text is sent as a single zero byte.
                      return Buffer_AddUInt8(b, Auth_Client_SetVersion) == 0 &&
                             Buffer_AddBuffer(b, recipient, UUID_Size) == 0 &&
                             Buffer_AddBuffer(b, t, static_cast<uint32_t>(strlen(t)) + 1) == 0 &&
                             Buffer_AddBuffer(b, d, static_cast<uint32_t>(strlen(d)) + 1) == 0;
                    });
  }
  wrintf("Auth_Client_SendNotification: %i\r\n", result);
  return result;
}

void Auth_Client_DisposeGlobal() {
  Auth_Client* client = g_AuthClient;
  if (client == nullptr) return;
  wrintf("Auth_Client_DisposePtr(%p)", static_cast<void*>(client));
  // Set first, so that events and task passes arriving during the steps below return without
  // touching the client's state.
  client->disposing = 1;
  while (client->keys.count > 0) FreeEntry(static_cast<Auth_ClientKey*>(LinkedList_RemoveLast(&client->keys)));
  LinkedList_Dispose(&client->keys);
  // The entries went first, while the session was still there, because FreeEntry uses it to detach
  // their requests. This call does the same for messages whose user is the client itself.
  if (wComSession* s = AuthSession(client); s != nullptr) wComSession_RemoveCallbacks(s, client);
  // Has to come before the session is closed, while its hook list still exists.
  Unhook(client);
  if (client->session != nullptr && client->network != nullptr) {
    CloudClientNetwork_CloseSession(client->network, client->session);
  }
  client->session = nullptr;
  client->encrypted = nullptr;
  CloudClient_RemoveNetwork(&client->network);
  StopDownload();
  if (client->task != nullptr) client->task->removed = 1;
  free(client);
  g_AuthClient = nullptr;
}
