#include "messaging/quilClient.h"

#include <jansson.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/foundation/Buffer.h"
#include "core/foundation/ComID.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "core/foundation/MD5.h"
#include "messaging/CloudClient.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"
#include "net/SimpleHTTPClient.h"
#include "net/yuarel.h"

const char* const quilClientFile_State_PRI[quilClientFile_State_Count] = {
    "Init",         "NoLocalFile",  "Send",          "SendTimeout", "SendRequested",
    "SendAccepted", "SendRejected", "SendNotNeeded", "Sending",     "Sent",
    "Timeout",      "Failed",       "Restart",       "Error",       "Done",
};

quilClient* g_QuilClient = nullptr;

// The link between a running PUT and its entry: the upload's callback owns it,
// the entry forgets it by clearing entry when it goes first.
struct quilClientFile_Upload {
  quilClientFile* entry;  // none once the entry has gone or started another upload
};

namespace {

constexpr int k_PathMax = FolderBuffer_Size - 1;  // longer paths cannot be opened anyway
constexpr const char* k_Mask = "******";

// Results of HashWithin (the File_Hash codes where they mean the same).
enum HashResult : int {
  Hash_OK = 0,
  Hash_Seek = -3,        // the start cannot be set
  Hash_NotRegular = -4,  // not a regular file (a folder, a pipe, a device)
  Hash_Read = -5,
  Hash_TooLarge = -6,  // over quilClient_MaxFileSize
  Hash_Changed = -7,   // the file changed while it was read
};

ComValue UuidValue(const char* text) {
  wUUID u{};
  uuid_Parse(&u, text);
  ComValue v{};
  ComValue_SetUUID(&v, u.bytes);
  return v;
}

const char* StateName(int32_t state) {
  return state >= 0 && state < quilClientFile_State_Count ? quilClientFile_State_PRI[state] : "?";
}

// Every change of state is logged, so that an entry's way through the table
// can be read back from the log.
void SetState(quilClientFile* e, int32_t state) {
  if (e->state == state) return;
  wrintf("quilClientFile(%p): %s > %s", static_cast<void*>(e), StateName(e->state), StateName(state));
  e->state = state;
}

// True when the session, or the child that carries its traffic, sends encrypted.
bool SessionEncrypted(const wComSession* s) {
  for (; s != nullptr; s = s->encryptedChild) {
    if (s->encryption == wComSession_Encryption_Encrypted) return true;
  }
  return false;
}

quilClientFile_Stamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool SameStamp(const quilClientFile_Stamp& a, const quilClientFile_Stamp& b) {
  return a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

// True when the file at path still is the one announced.
bool Unchanged(const quilClientFile* e) {
  struct stat st {};
  return stat(e->path.text, &st) == 0 && S_ISREG(st.st_mode) && SameStamp(StampOf(st), e->stamp);
}

// The MD5 of a regular file read from its start, never more than the size cap
// (plus the one byte that shows it is over): Hash_OK with the digest and the
// file's stamp, whose size is the bytes hashed; both are written only then.
int HashWithin(FILE* f, uint8_t digest[MD5_DigestSize], quilClientFile_Stamp* stamp) {
  struct stat before {};
  if (fstat(fileno(f), &before) != 0 || !S_ISREG(before.st_mode)) return Hash_NotRegular;
  if (before.st_size > quilClient_MaxFileSize) return Hash_TooLarge;
  if (fseek(f, 0, SEEK_SET) != 0) return Hash_Seek;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  uint8_t chunk[MD5_FileChunk];
  int64_t total = 0;
  for (;;) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof chunk), quilClient_MaxFileSize + 1 - total));
    const size_t got = fread(chunk, 1, want, f);
    MD5_Update(&ctx, chunk, got);
    total += static_cast<int64_t>(got);
    if (total > quilClient_MaxFileSize) return Hash_TooLarge;
    if (got < want) break;
  }
  if (ferror(f)) return Hash_Read;
  struct stat after {};
  if (fstat(fileno(f), &after) != 0) return Hash_Read;
  const quilClientFile_Stamp read = StampOf(after);
  if (read.size != total || !SameStamp(StampOf(before), read)) return Hash_Changed;
  MD5_Final(digest, &ctx);
  *stamp = read;
  return Hash_OK;
}

void KeyHex(const uint8_t key[quilClient_KeySize], char out[2 * quilClient_KeySize + 1]) {
  hex_Write(key, quilClient_KeySize, out);
  out[2 * quilClient_KeySize] = '\0';
}

// --- the answer to "req" ------------------------------------------------------------

// Why a base URL named by the server cannot be used, or none when it can:
// printable text of a bounded length, http or https with a host, and no query
// or fragment of its own (the key is appended as the query).
const char* UrlRefusal(const char* text, size_t n) {
  if (n == 0) return "empty";
  if (n > quilClient_UrlMax) return "too long";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7F) return "not printable text";
    if (c == '?' || c == '#') return "has a query or a fragment";
  }
  yuarel u{};
  if (yuarel_init(&u, text) != yuarel_Result_OK) return "malformed";
  const bool web = u.scheme != nullptr && (strcasecmp(u.scheme, "http") == 0 || strcasecmp(u.scheme, "https") == 0);
  const bool host = u.host != nullptr && u.host[0] != '\0';
  yuarel_dispose(&u);
  if (!web) return "neither http nor https";
  if (!host) return "no host";
  return nullptr;
}

void TakeAnswer(quilClientFile* e, const ComMessage* reply) {
  quilClient_Answer a{};
  if (quilClient_ReadAnswer(reply->buffer.m_ReadPtr, reply->buffer.m_BytesLeft, &a) != 0) {
    SetState(e, quilClientFile_State_Failed);
    return;
  }
  wString_Set(&e->url, a.url);
  wrintf("URL: \"%s\"", e->url.text);
  memcpy(e->readKey, a.readKey, quilClient_KeySize);
  if (a.code == 1) {
    wrintf("quilTransfer not neccessary!");
    SetState(e, quilClientFile_State_SendNotNeeded);
  } else {
    memcpy(e->writeKey, a.writeKey, quilClient_KeySize);
    SetState(e, quilClientFile_State_SendAccepted);
  }
  explicit_bzero(&a, sizeof a);
}

// --- the steps of an entry -------------------------------------------------------------

// Marks a message that will not be sent for removal, without the entry in its slots.
void Drop(wComSession* session, ComMessage* m, quilClientFile* e) {
  ComMessage_RemoveCallback(m, e);
  wComSession_DestroyMessage(session->device, m);
}

// Forgets the "req" in flight, so that its late events do not reach the entry.
void ForgetRequest(quilClientFile* e) {
  if (e->request == nullptr) return;
  ComMessage_RemoveCallback(e->request, e);
  e->request = nullptr;
}

// Forgets the upload in flight; its callback then only frees its ticket.
void ForgetUpload(quilClientFile* e) {
  if (e->upload == nullptr) return;
  e->upload->entry = nullptr;
  e->upload = nullptr;
}

int WriteRequest(Buffer* b, const quilClientFile* e) {
  int rc = Buffer_AddUInt8(b, quilClient_Version);
  rc |= Buffer_AddUInt32(b, static_cast<uint32_t>(e->stamp.size));
  rc |= Buffer_AddUInt8(b, quilClient_DigestMD5);
  rc |= Buffer_AddBuffer(b, e->digest, MD5_DigestSize);
  rc |= Buffer_AddBuffer(b, e->path.text, e->path.length + 1);
  return rc;
}

void SendRequest(quilClientFile* e, uint64_t now) {
  wComSession* session = e->client->session;
  if (session == nullptr || !SessionEncrypted(session)) return;
  ComMessage* m = nullptr;
  if (const int rc = wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "req", -1, &m); rc != 0) {
    wrintf("wComSession_CreateMessage: %i", rc);
    e->restartTime = now + quilClient_SetupPeriodMS;  // a full queue: try again later, not on every pass
    return;
  }
  FILE* opened = nullptr;
  if (e->path.length > k_PathMax || File_Open(&opened, e->path.text, "rb") != 0) {
    wrintf("File_Open(\"%s\") failed! (%i)", e->path.text, -1);
    Drop(session, m, e);
    SetState(e, quilClientFile_State_Error);
    return;
  }
  FilePtr file(opened);
  if (const int rc = HashWithin(file.get(), e->digest, &e->stamp); rc != Hash_OK) {
    wrintf("File_Hash: %i", rc);
    if (rc == Hash_TooLarge)
      wrintf("quilClientFile: \"%s\" is over %lld bytes", e->path.text, static_cast<long long>(quilClient_MaxFileSize));
    Drop(session, m, e);
    // A file being written may settle; anything else will not mend itself.
    SetState(e, rc == Hash_Changed ? quilClientFile_State_Failed : quilClientFile_State_Error);
    return;
  }
  e->size = static_cast<int32_t>(e->stamp.size);
  if (WriteRequest(&m->buffer, e) != 0) {
    wrintf("quilClientFile: the request for \"%s\" cannot be written", e->path.text);
    Drop(session, m, e);
    SetState(e, quilClientFile_State_Error);
    return;
  }
  ForgetRequest(e);
  if (const int rc = wComSession_SendMessage(session, m, quilClient_RequestTimeoutMS, quilClient_RequestTries,
                                             quilClientFile_req_callback, e);
      rc != 0) {
    wrintf("wComSession_SendMessage: %i", rc);
    Drop(session, m, e);
    SetState(e, quilClientFile_State_Error);
    return;
  }
  e->request = m;
  SetState(e, quilClientFile_State_SendRequested);
}

void PrintUrlParts(const yuarel& u) {
  auto part = [](const char* p) { return p != nullptr ? p : "NULL"; };
  printf("----------yuarel-----------\r");
  printf("scheme: %s\r\n", part(u.scheme));
  printf("username: %s\r\n", part(u.username));
  printf("password: %s\r\n", u.password != nullptr ? k_Mask : "NULL");
  printf("host: %s\r\n", part(u.host));
  printf("port: %i\r\n", u.port);
  printf("path: %s\r\n", part(u.path));
  printf("query: %s\r\n", part(u.query));
  printf("fragment: %s\r\n", part(u.fragment));
  printf("---------------------------\r");
}

// Starts the PUT of the announced file: true, or false after a log line.
bool StartUpload(quilClientFile* e) {
  yuarel u{};
  if (yuarel_init(&u, e->url.text) != yuarel_Result_OK) {
    wrintf("quilClientFile: the URL of \"%s\" cannot be split", e->path.text);
    return false;
  }
  PrintUrlParts(u);
  const std::string host = u.host;
  const std::string target = std::string("/") + (u.path != nullptr ? u.path : "") + "?key=" + k_Mask;
  yuarel_dispose(&u);
  char key[2 * quilClient_KeySize + 1];
  KeyHex(e->writeKey, key);
  SimpleHTTPRequest r{};
  char shown[sizeof r.url];
  const bool fits = quilClient_UploadURL(e->url.text, key, r.url, sizeof r.url) > 0 &&
                    quilClient_UploadURL(e->url.text, k_Mask, shown, sizeof shown) > 0;
  explicit_bzero(key, sizeof key);
  if (!fits) {
    wrintf("quilClientFile: the upload URL of \"%s\" is too long", e->path.text);
    return false;
  }
  wrintf("quilClientFile_PostCallback: Uploading file \"%s\" to URL: \"%s\"\r\n", e->path.text, shown);
  // The upload sends what was announced or nothing: a file changed since it
  // was hashed starts the whole exchange again.
  if (!Unchanged(e)) {
    wrintf("quilClientFile: \"%s\" changed after it was announced", e->path.text);
    return false;
  }
  auto* ticket = new (std::nothrow) quilClientFile_Upload{e};
  if (ticket == nullptr) return false;
  r.user = ticket;
  r.callback = quilClientFile_UPLOAD_Callback;
  r.timeout = quilClient_UploadTimeoutMS;
  printf("SimpleHTTPClient: Uploading file: %s, size: %u bytes\r\n", e->path.text,
         static_cast<unsigned>(e->stamp.size));
  printf("SimpleHTTPClient: \"PUT %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n\r\n\"\r\n", target.c_str(),
         host.c_str(), static_cast<unsigned>(e->stamp.size));
  if (SimpleHTTPClient_UPLOAD(&r, e->path.text) != 0) {
    delete ticket;  // no client, no callback
    return false;
  }
  ForgetUpload(e);
  e->upload = ticket;
  e->progress = 0;
  return true;
}

// --- entries of the client ------------------------------------------------------------

void FreeEntry(quilClient* c, quilClientFile* e) {
  ForgetRequest(e);
  ForgetUpload(e);
  LinkedList_Remove(&c->entries, e);
  LinkedList_Dispose(&e->holders);
  wString_Dispose(&e->path);
  wString_Dispose(&e->url);
  explicit_bzero(e->writeKey, sizeof e->writeKey);
  explicit_bzero(e->readKey, sizeof e->readKey);
  delete e;
}

int AddHolder(quilClientFile* e, quilClientFile** holder) {
  for (LinkedList_Node* n = e->holders.head; n != nullptr; n = n->next) {
    if (n->data == holder) return 0;
  }
  return LinkedList_AddLast(&e->holders, holder);
}

// A new entry for path: 0; -1 with 11 entries already or out of memory, -2 a
// file over the size cap (logged as "quilClientFile_Initialize: %i").
int NewEntry(quilClient* c, const char* path, quilClientFile** out) {
  if (c->entries.count >= quilClient_MaxFiles) {
    wrintf("quilClientFile_Initialize: %i\r\n", -1);
    return -2;
  }
  int64_t size = 0;
  if (FILE* f = path[0] != '\0' ? fopen(path, "rb") : nullptr) {
    struct stat st {};
    if (fstat(fileno(f), &st) == 0) size = static_cast<int64_t>(st.st_size);
    fclose(f);
  }
  if (size > quilClient_MaxFileSize) {
    wrintf("quilClientFile_Initialize: %i\r\n", -2);
    return -2;
  }
  auto* e = new (std::nothrow) quilClientFile{};
  if (e == nullptr || wString_Initialize(&e->path, 64) != 0 || wString_Initialize(&e->url, 64) != 0) {
    if (e != nullptr) {
      wString_Dispose(&e->path);
      delete e;
    }
    return -1;
  }
  wString_Set(&e->path, path);
  if (e->path.length != strlen(path) || LinkedList_AddLast(&c->entries, e) != 0) {
    wString_Dispose(&e->path);
    wString_Dispose(&e->url);
    delete e;
    return -1;
  }
  e->client = c;
  e->noPath = path[0] == '\0' ? 1 : 0;
  e->size = static_cast<int32_t>(size);
  const bool exists = !e->noPath && File_Exist(path);
  e->state = exists ? quilClientFile_State_Send : quilClientFile_State_NoLocalFile;
  wrintf("quilClientFile_Send: %i", exists ? 0 : -2);
  wrintf("quilClientFile_Initialize(%p): \"%s\" > %s", static_cast<void*>(e), e->path.text, StateName(e->state));
  *out = e;
  return 0;
}

}  // namespace

// --- the upload URL and the answer to "req" -------------------------------------------

int quilClient_UploadURL(const char* baseUrl, const char* key, char* out, size_t size) {
  yuarel u{};
  if (baseUrl == nullptr || yuarel_init(&u, baseUrl) != yuarel_Result_OK) return -1;
  if (u.scheme == nullptr) {  // a bare path
    yuarel_dispose(&u);
    return -1;
  }
  char port[16] = "";
  if (u.port != yuarel_DefaultPort(u.scheme)) snprintf(port, sizeof port, ":%i", u.port);
  const int n =
      snprintf(out, size, "%s://%s%s/%s?key=%s", u.scheme, u.host, port, u.path != nullptr ? u.path : "", key);
  yuarel_dispose(&u);
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int quilClient_ReadAnswer(const uint8_t* body, uint32_t n, quilClient_Answer* out) {
  quilClient_Answer a{};
  Buffer b{};
  Buffer_SetBorrowed(&b, const_cast<uint8_t*>(body), n, n);  // only read
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&b, &version) != 0 || version != quilClient_Version) {
    wrintf("Failed to request a quilTransfer! Unknown response version: %i", n > 0 ? version : -1);
    return -1;
  }
  if (Buffer_ReadUInt8(&b, &a.code) != 0) {
    wrintf("Failed to request a quilTransfer! The response holds no code");
    return -1;
  }
  if (a.code > 1) {
    wrintf("Failed to request a quilTransfer! Server returned errorcode: %i", a.code);
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(b.m_ReadPtr);
  const void* nul = b.m_BytesLeft > 0 ? memchr(text, '\0', b.m_BytesLeft) : nullptr;
  if (nul == nullptr) {
    wrintf("Failed to read url from quilServer response!");
    return -1;
  }
  const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  if (const char* why = UrlRefusal(text, length); why != nullptr) {
    wrintf("Failed to read url from quilServer response! (%s)", why);
    return -1;
  }
  memcpy(a.url, text, length);
  Buffer_Skip(&b, static_cast<uint32_t>(length + 1));
  if (Buffer_ReadBytes(&b, a.readKey, quilClient_KeySize) != 0) {
    wrintf("Failed to read readKey from quilServer response!");
    return -1;
  }
  // A writeKey is needed for an upload; a server may send one with code 1 too.
  if (a.code == 0 || b.m_BytesLeft == quilClient_KeySize) {
    if (Buffer_ReadBytes(&b, a.writeKey, quilClient_KeySize) != 0) {
      wrintf("Failed to read writeKey from quilServer response!");
      return -1;
    }
  }
  if (b.m_BytesLeft != 0) {
    wrintf("Failed to request a quilTransfer! %u bytes after the response's keys", b.m_BytesLeft);
    return -1;
  }
  *out = a;
  explicit_bzero(&a, sizeof a);
  return 0;
}

// --- the client ---------------------------------------------------------------------------

int quilClient_Initialize() {
  if (g_QuilClient != nullptr) return 0;
  auto* c = new (std::nothrow) quilClient{};
  if (c == nullptr) return -1;
  c->networkId = UuidValue(quilClient_NetworkId);
  c->serverId = UuidValue(quilClient_ServerId);
  c->task = StateMachineWorker_CreateTask(c, quilClient_Work, "quilClient", nullptr);
  if (c->task == nullptr) {
    delete c;
    return -1;
  }
  g_QuilClient = c;
  quilClient_Start(c);
  return 0;
}

int quilClient_Start(quilClient* client) {
  wrintf("quilClient_Start()");
  if (client->network == nullptr) {
    CloudClientNetwork* network = nullptr;
    if (const int rc = CloudClient_NewNetwork(nullptr, &client->networkId, &network); rc != 0) {
      wrintf("CloudClient_NewNetwork: %i", rc);
      return rc;
    }
    client->network = network;
  }
  if (client->session == nullptr) {
    ComValue function{};
    ComValue_SetString(&function, quilClient_Function, 0);
    CloudClientSession* opened = nullptr;
    if (const int rc = CloudClientNetwork_OpenSession(client->network, &function, nullptr, &client->serverId, &opened);
        rc != 0) {
      wrintf("CloudClientNetwork_OpenSession: %i", rc);
      return rc;
    }
    client->cloudSession = opened;
    quilClient_AttachSession(client, opened->session);
  }
  return 0;
}

void quilClient_AttachSession(quilClient* client, wComSession* session) {
  client->session = session;
  client->sessionHook = {EventHook_AllEvents, client, quilClient_SessionEvent};
  LinkedList_AddLast(&session->hooks, &client->sessionHook);
  wrintf("wComSession_Encrypt: %i", wComSession_Encrypt(session));
  session->m_FuncOut = {.reserved = nullptr,
                        .user = client,
                        .next = nullptr,
                        .received = quilClient_MessageReceived,
                        .receivedJSON = quilClient_JSONMessageReceived};
}

int32_t quilClient_SessionEvent(LinkedList*, int32_t event, EventHook* hook, void* argument) {
  auto* c = static_cast<quilClient*>(hook->user);
  wrintf("quilClient_SessionEvent: %s",
         event >= 0 && event < wComSession_Event_Count ? wComSession_Event_PRI[event] : "?");
  if (event == wComSession_Event_Disposed && argument == c->session) {
    // Its network goes with it (the cloud client is being taken down).
    c->session = nullptr;
    c->cloudSession = nullptr;
    c->network = nullptr;
  }
  return 0;
}

int quilClient_MessageReceived(void*, ComMessage* message, uint64_t) {
  // The header only: bodies on this session may carry keys.
  ComMessage header = *message;
  header.buffer = Buffer{};
  ComMessage_Print("quilClient_MessageReceived", &header);
  printf("body: %u bytes\r\n", message->buffer.m_BytesLeft);
  printf("\r");
  return 0;
}

int quilClient_JSONMessageReceived(void*, ComMessage* message, json_t* json, json_t**, uint64_t) {
  const std::string method = message->method.type == ComValue_Type_STRING
                                 ? reinterpret_cast<const char*>(message->method.value)
                                 : ComValue_ToString(&message->method).c_str();
  char* text = json != nullptr ? json_dumps(json, JSON_COMPACT) : nullptr;
  if (text != nullptr) {
    printf("quilClient_JSONMessageReceived(%s): %s\r\n", method.c_str(), text);
    free(text);
  } else {
    quilClient_MessageReceived(nullptr, message, 0);
  }
  return 0;
}

void quilClient_Work(StateMachineTask* task, uint64_t now) {
  auto* c = static_cast<quilClient*>(task->ctx);
  if (c->session == nullptr && now >= c->nextSetup) {
    c->nextSetup = now + quilClient_SetupPeriodMS;
    quilClient_Start(c);
  }
  LinkedList_ForEach<quilClientFile>(&c->entries, [&](quilClientFile* e) {
    quilClientFile_Work(e, now);
    if (e->state == quilClientFile_State_Timeout) {
      wrintf("quilClientFile_Dispose(%p)", static_cast<void*>(e));
      FreeEntry(c, e);
    }
  });
}

// --- entries -------------------------------------------------------------------------------

int quilClient_OpenFile(const char* path, quilClientFile** holder) {
  if (holder == nullptr || quilClient_Initialize() != 0) return -1;
  quilClient* c = g_QuilClient;
  const char* p = path != nullptr ? path : "";
  quilClientFile* e = nullptr;
  for (LinkedList_Node* n = c->entries.head; n != nullptr && e == nullptr; n = n->next) {
    auto* candidate = static_cast<quilClientFile*>(n->data);
    if (strcmp(candidate->path.text, p) == 0) e = candidate;
  }
  if (e != nullptr) {
    e->deadline = 0;
  } else if (const int rc = NewEntry(c, p, &e); rc != 0) {
    wrintf("quilClientFile_InitializePtr: %i", rc);
    return -1;
  }
  if (AddHolder(e, holder) != 0) return -1;  // out of memory: an unheld entry times out
  *holder = e;
  return 0;
}

void quilClientFile_Release(quilClientFile** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  quilClientFile* e = *holder;
  LinkedList_Remove(&e->holders, holder);
  e->deadline = 0;  // ten seconds from the next step
  *holder = nullptr;
}

void quilClientFile_Work(quilClientFile* e, uint64_t now) {
  if (e->deadline == 0) e->deadline = now + quilClientFile_LifeMS;
  if (e->restartTime != 0) {
    if (now < e->restartTime) return;
    e->restartTime = 0;
  }
  switch (e->state) {
    case quilClientFile_State_NoLocalFile:
      if (!e->noPath && File_Exist(e->path.text)) SetState(e, quilClientFile_State_Send);
      break;
    case quilClientFile_State_Restart: SetState(e, quilClientFile_State_Send); break;
    case quilClientFile_State_Send: SendRequest(e, now); break;
    case quilClientFile_State_SendRejected: SetState(e, quilClientFile_State_Error); break;
    case quilClientFile_State_SendTimeout:
      wrintf("quilClient failed to send file! Timeout occured when requesting to send file!");
      SetState(e, quilClientFile_State_Send);
      break;
    case quilClientFile_State_SendAccepted:
      // An upload that cannot start would leave the entry in "Sending" for good.
      SetState(e, StartUpload(e) ? quilClientFile_State_Sending : quilClientFile_State_Failed);
      break;
    case quilClientFile_State_SendNotNeeded:
    case quilClientFile_State_Sent: SetState(e, quilClientFile_State_Done); break;
    case quilClientFile_State_Failed:
      e->restartTime = now + quilClientFile_RestartMS;
      SetState(e, quilClientFile_State_Restart);
      break;
    default: break;
  }
  if (e->holders.count == 0 && now >= e->deadline) {
    if (e->state == quilClientFile_State_SendRequested || e->state == quilClientFile_State_Sending) {
      e->deadline = now + quilClientFile_LifeMS;
      wrintf("Pushed quilFile timeout 10 seconds forward!");
    } else {
      SetState(e, quilClientFile_State_Timeout);
    }
  }
}

const char* quilClientFile_GetURL(const quilClientFile* entry) {
  static char text[quilClient_UrlMax + 64];
  char key[2 * quilClient_KeySize + 1];
  KeyHex(entry->readKey, key);
  snprintf(text, sizeof text, "%s?key=%s", entry->url.text != nullptr ? entry->url.text : "", key);
  return text;
}

int quilClientFile_req_callback(void* user, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t) {
  auto* e = static_cast<quilClientFile*>(user);
  if (e == nullptr || request != e->request) return 0;  // a request the entry has given up
  switch (event) {
    case ComMessage_Event_RESPONSE:
      if (reply == nullptr) return 0;
      e->request = nullptr;
      if (e->state == quilClientFile_State_SendRequested) TakeAnswer(e, reply);
      return wComTransport_Callback_Settled;
    case ComMessage_Event_TIMEOUT:
      e->request = nullptr;
      SetState(e, quilClientFile_State_SendTimeout);
      return 0;
    case ComMessage_Event_ERROR:
      e->request = nullptr;
      SetState(e, quilClientFile_State_Error);
      return 0;
    case ComMessage_Event_REMOVED:
      // Removed without an answer or a time-out (its tries ran out first): asked again.
      e->request = nullptr;
      if (e->state == quilClientFile_State_SendRequested) SetState(e, quilClientFile_State_SendTimeout);
      return 0;
    default: return 0;
  }
}

void quilClientFile_UPLOAD_Callback(void* user, int event, SimpleHTTPClient* client) {
  auto* ticket = static_cast<quilClientFile_Upload*>(user);
  quilClientFile* e = ticket->entry;
  delete ticket;
  if (e == nullptr) return;  // the entry went, or started another upload
  e->upload = nullptr;
  if (e->state != quilClientFile_State_Sending) return;
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("quilClientFile: upload of \"%s\" failed: %i (%s)", e->path.text, client->status,
           SimpleHTTPClient_StatusText(client->status));
    SetState(e, quilClientFile_State_Failed);
    return;
  }
  // The PUT carried the file's length when it opened it: only a file that is
  // still what was announced was sent as announced.
  if (!Unchanged(e)) {
    wrintf("quilClientFile: \"%s\" changed during the upload", e->path.text);
    SetState(e, quilClientFile_State_Failed);
    return;
  }
  e->progress = 100;
  SetState(e, quilClientFile_State_Sent);
}

void quilClient_Dispose(quilClient* client) {
  if (client == nullptr) return;
  LinkedList_ForEach<quilClientFile>(&client->entries, [&](quilClientFile* e) { FreeEntry(client, e); });
  LinkedList_Dispose(&client->entries);
  if (client->session != nullptr) {
    LinkedList_Remove(&client->session->hooks, &client->sessionHook);
    // The encrypted child took the same handlers.
    for (wComSession* s = client->session; s != nullptr; s = s->encryptedChild) {
      if (s->m_FuncOut.user == client) ComMessage_FuncOut_Clear(&s->m_FuncOut);
    }
  }
  // The network and its session are the client's own; an attached session stays its opener's.
  if (client->network != nullptr) CloudClient_RemoveNetwork(&client->network);
  if (client->task != nullptr) client->task->removed = 1;
  if (g_QuilClient == client) g_QuilClient = nullptr;
  delete client;
}
