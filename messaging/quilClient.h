// The file-transfer client: hands local files to the file-transfer service so
// that remote users can fetch them by URL. A module opens an entry for a file
// path; the client asks the file server, over an encrypted session on the
// service's own cloud network, for an upload slot ("req"), uploads the file
// with HTTP PUT to the address the server names and then offers the reader
// URL. One client (g_QuilClient, made on first use) serves every entry from
// its task "quilClient".
//
// "req" body (big-endian):  [1][file size u32][1 = MD5][16-byte digest][path NUL]
// Answer body:              [1][code][base URL NUL][16-byte readKey][16-byte writeKey]
//   code 0: upload wanted (writeKey present); 1: the server has the file
//   already (no writeKey needed); above 1: refused.
// Upload: PUT "<scheme>://<host>[:<port>]/<path>?key=<writeKey hex>";
// readers get "<base URL>?key=<readKey hex>". The keys never reach the log.
//
// The client lives in messaging/ beside the cloud client whose network and
// session it rides on; the HTTP upload below it comes from net/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundation/ComValue.h"
#include "core/foundation/EventHooks.h"
#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"
#include "messaging/ComMessage.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct SimpleHTTPClient;
struct StateMachineTask;
struct wComSession;

constexpr const char* quilClient_NetworkId = "506e99e1-aea1-4ad0-bc63-3a938a01d1ea";  // the service's network
constexpr const char* quilClient_ServerId = "53455256-0000-0000-0000-5155494c0a01";   // the file server
constexpr const char* quilClient_Function = "Global";                                 // STRING function

constexpr int32_t quilClient_MaxFiles = 11;             // entries at a time
constexpr int64_t quilClient_MaxFileSize = 10485760;    // bytes (10 MiB) a file may have
constexpr uint64_t quilClientFile_LifeMS = 10000;       // an unheld entry lives this long
constexpr uint64_t quilClientFile_RestartMS = 5000;     // a failed exchange starts again after this
constexpr uint64_t quilClient_RequestTimeoutMS = 4000;  // "req": time-out ...
constexpr int32_t quilClient_RequestTries = 4;          // ... spread over this many transmissions
constexpr int32_t quilClient_UploadTimeoutMS = 10000;   // PUT: ms without progress
constexpr uint64_t quilClient_SetupPeriodMS = 1000;     // network and session set-up retries
constexpr uint32_t quilClient_UrlMax = 960;             // characters of a base URL (room for "?key=<hex>")
constexpr uint8_t quilClient_Version = 1;               // of "req" and its answer
constexpr uint8_t quilClient_DigestMD5 = 1;             // digest kind of "req"
constexpr int quilClient_KeySize = 16;                  // readKey and writeKey bytes

// Entry states; their names are quilClientFile_State_PRI. Users compare
// against these numbers (Sending 8, Error 13, Done 14, NoLocalFile 1).
enum quilClientFile_State : int32_t {
  quilClientFile_State_Init = 0,
  quilClientFile_State_NoLocalFile = 1,    // waits for the file to appear
  quilClientFile_State_Send = 2,           // "req" goes out once the session is encrypted
  quilClientFile_State_SendTimeout = 3,    // "req" got no answer: asked again
  quilClientFile_State_SendRequested = 4,  // "req" is out
  quilClientFile_State_SendAccepted = 5,   // the server wants the file: upload next
  quilClientFile_State_SendRejected = 6,
  quilClientFile_State_SendNotNeeded = 7,  // the server has the file already
  quilClientFile_State_Sending = 8,        // the PUT is running
  quilClientFile_State_Sent = 9,
  quilClientFile_State_Timeout = 10,  // unheld past its deadline: freed by the client's task
  quilClientFile_State_Failed = 11,   // the exchange starts again after 5 s
  quilClientFile_State_Restart = 12,
  quilClientFile_State_Error = 13,  // the local file cannot be read or announced; a holder may set Send
  quilClientFile_State_Done = 14,   // quilClientFile_GetURL gives the reader address
};
constexpr int32_t quilClientFile_State_Count = 15;
extern const char* const quilClientFile_State_PRI[quilClientFile_State_Count];

// What the entry announced in its last "req": the file as it was hashed.
// The upload goes ahead, and counts as done, only while the file still is
// exactly this (same inode, size and modification time).
struct quilClientFile_Stamp {
  uint64_t inode;
  int64_t size;     // bytes hashed and announced
  int64_t mtimeNs;  // modification time, ns since the epoch
};

struct quilClient;
struct quilClientFile_Upload;

// One upload entry per local path. Every change of state is logged as
// "quilClientFile(%p): <old> > <new>".
struct quilClientFile {
  quilClient* client;                    // the owning client
  wString path;                          // local file path
  wString url;                           // base URL named by the file server ("" until an answer)
  uint8_t noPath;                        // opened without a path: never sent
  int32_t size;                          // bytes of the file when opened (0 when it could not be opened)
  int32_t state;                         // quilClientFile_State
  uint64_t deadline;                     // monotonic ms of the entry's life timer; 0 = restart it
  uint64_t restartTime;                  // monotonic ms a failed exchange may start again; 0 = none
  uint8_t writeKey[quilClient_KeySize];  // key of the upload (never logged)
  uint8_t readKey[quilClient_KeySize];   // key of the readers (never logged)
  float progress;                        // percent; 100 after a successful upload
  LinkedList holders;                    // of quilClientFile**: the callers' variables that refer to the entry
  uint8_t digest[16];                    // MD5 of the announced file
  quilClientFile_Stamp stamp;            // the announced file
  ComMessage* request;                   // the "req" in flight (owned by the transport), or none
  quilClientFile_Upload* upload;         // the ticket of the PUT in flight (its callback frees it), or none
};

// The client (g_QuilClient).
struct quilClient {
  ComValue networkId;                // UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)
  ComValue serverId;                 // UUID(53455256-0000-0000-0000-5155494c0a01)
  StateMachineTask* task;            // "quilClient" (owned by the worker)
  CloudClientNetwork* network;       // the cloud client's network of networkId, or none
  CloudClientSession* cloudSession;  // its session to the file server, or none
  wComSession* session;              // the session the client talks on (the cloud session's), or none
  EventHook sessionHook;             // on session: every event, logged
  LinkedList entries;                // of quilClientFile (owned)
  uint64_t nextSetup;                // monotonic ms of the next network and session set-up attempt
};

extern quilClient* g_QuilClient;  // none until first use

// The answer to "req", read and checked.
struct quilClient_Answer {
  uint8_t code;                     // 0 upload wanted, 1 the server has the file already
  char url[quilClient_UrlMax + 1];  // the base URL: http or https, a host, no query or fragment
  uint8_t readKey[quilClient_KeySize];
  uint8_t writeKey[quilClient_KeySize];  // code 0 (zeros when a code-1 answer has none)
};

// --- the client -----------------------------------------------------------------

// Creates g_QuilClient when missing (ids, empty lists, task "quilClient") and
// starts it: 0, or -1 out of memory (no client then). Later calls keep the
// client that exists.
int quilClient_Initialize();
// Logs "quilClient_Start()"; makes the network and the session to the file
// server on the cloud client when they do not exist yet, and attaches the
// client to that session. 0; the cloud client's negative code when the
// network or the session cannot be made (the task tries again every 1000 ms).
int quilClient_Start(quilClient* client);
// Makes session the client's session: registers the logging hook, asks for
// encryption (logs "wComSession_Encrypt: %i") and installs the handlers that
// print what the server sends unasked. The session stays its opener's.
void quilClient_AttachSession(quilClient* client, wComSession* session);
// The task: sets the session up while it is missing, runs quilClientFile_Work
// for every entry and frees the entries that reached "Timeout" (logging
// "quilClientFile_Dispose(%p)").
void quilClient_Work(StateMachineTask* task, uint64_t now);
// The session's hook: logs "quilClient_SessionEvent: %s" with the event name; 0.
int32_t quilClient_SessionEvent(LinkedList* list, int32_t event, EventHook* hook, void* argument);
// The session's handlers: print what arrives (the binary one prints the
// header and the body's size, never the body); neither takes nor answers it.
int quilClient_MessageReceived(void* user, ComMessage* message, uint64_t now);
int quilClient_JSONMessageReceived(void* user, ComMessage* message, json_t* json, json_t** data, uint64_t now);
// Frees every entry (in-flight requests and uploads forget them) and the
// client, closes its session and network and ends its task; clears
// g_QuilClient when it is the one. Nothing for none.
void quilClient_Dispose(quilClient* client);

// --- entries ------------------------------------------------------------------------

// The entry of path, made when missing, into *holder, with holder added to
// its holders (once): 0, or -1 (*holder untouched) with
// "quilClientFile_Initialize: %i\r\n" (-1 with 11 entries already, -2 a file
// over 10485760 bytes) and "quilClientFile_InitializePtr: %i" (-2, or -1 out
// of memory). A known path restarts the entry's life timer. A new entry is in
// "Send" when the file exists, else in "NoLocalFile".
int quilClient_OpenFile(const char* path, quilClientFile** holder);
// Drops the hold of the variable at holder: removes it from the entry's
// holders, restarts the entry's life timer and clears *holder. Nothing when
// *holder is none.
void quilClientFile_Release(quilClientFile** holder);
// One step of an entry (the state table); now in monotonic ms.
void quilClientFile_Work(quilClientFile* entry, uint64_t now);
// "<base URL>?key=<readKey hex>" in a shared text buffer (valid until the next call).
const char* quilClientFile_GetURL(const quilClientFile* entry);
// The upload URL of a base URL with the key text (the writeKey in hex, or
// "******" for the log): "<scheme>://<host>[:<port>]/<path>?key=<key>", the
// port named only when it is not the scheme's default, in out. Its length,
// or -1 when the base URL does not split or the text does not fit size.
int quilClient_UploadURL(const char* baseUrl, const char* key, char* out, size_t size);
// Reads an answer body of n bytes, every field checked (version 1, code 0 or
// 1, a printable http or https base URL of at most quilClient_UrlMax
// characters with its NUL, 16 bytes of readKey, 16 of writeKey for code 0,
// nothing after them): 0 with *out, or -1 after a log line (*out untouched).
int quilClient_ReadAnswer(const uint8_t* body, uint32_t n, quilClient_Answer* out);
// The answer to "req" (message events; user is the entry). Nothing of a bad
// answer is kept: the entry goes to "Failed".
int quilClientFile_req_callback(void* user, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t now);
// The outcome of the PUT (user is the upload's ticket; an entry that has gone
// or started another upload meanwhile is left alone). A PUT that succeeded
// counts only while the file is still exactly what was announced.
void quilClientFile_UPLOAD_Callback(void* user, int event, SimpleHTTPClient* client);
