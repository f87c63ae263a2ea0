// The system's own small HTTP/1.1 client: one request per client record,
// driven by its own task, over plain TCP or TLS (chosen by the URL's scheme
// and used only through the transport table). GET fetches a body into
// memory, DOWNLOAD writes it to a file, UPLOAD sends a file with PUT. The
// caller hears the outcome through exactly one callback; the client frees
// itself as soon as the callback returns, so nobody keeps the pointer past it.
// A dispose from inside the callback is taken as that same end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/foundation/Buffer.h"
#include "net/ClientInterface.h"
#include "net/yuarel.h"

struct StateMachineTask;
struct SimpleHTTPClient;

enum SimpleHTTPClient_Event : int {
  SimpleHTTPClient_Event_Done = 0,   // a status from 200 to 299, the whole body received
  SimpleHTTPClient_Event_Error = 1,  // status holds the HTTP status or one of SimpleHTTPClient_Error
};

using SimpleHTTPClient_Callback = void (*)(void* user, int event, SimpleHTTPClient* client);

// What a caller fills for GET, DOWNLOAD and UPLOAD.
struct SimpleHTTPRequest {
  char url[1024];                      // the full URL
  void* user;                          // handed back to the callback
  SimpleHTTPClient_Callback callback;  // called once with the outcome
  int32_t timeout;                     // ms without activity that end the exchange; 0 or less: 10000
  char destination[1024];              // DOWNLOAD: the file the body goes to
};

// The client's own error codes (kept in status, apart from the HTTP statuses
// 100 to 599). 9, 10 and 12 are for callers' own checks of a result.
enum SimpleHTTPClient_Error : int32_t {
  SimpleHTTPClient_Error_Timeout = 1,
  SimpleHTTPClient_Error_ConnectionFailed = 2,
  SimpleHTTPClient_Error_WriteFailed = 3,  // also: the upload file cannot be read or ends early
  SimpleHTTPClient_Error_ReadFailed = 4,   // also: the upload file cannot be opened
  SimpleHTTPClient_Error_OutOfMemory = 5,
  SimpleHTTPClient_Error_InvalidCode = 6,    // status code not in SimpleHTTPClient_HTTPStatusCodes
  SimpleHTTPClient_Error_InvalidHeader = 7,  // malformed status line or header line
  SimpleHTTPClient_Error_InvalidContentType = 9,
  SimpleHTTPClient_Error_InvalidJSON = 10,
  SimpleHTTPClient_Error_FailedOnSave = 11,  // the destination cannot be written
  SimpleHTTPClient_Error_LocalFileNotExists = 12,
  SimpleHTTPClient_Error_HeadTooLarge = 13,             // no end of the head within SimpleHTTPClient_HeadMax
  SimpleHTTPClient_Error_BodyTooLarge = 14,             // an in-memory body beyond SimpleHTTPClient_BodyMax
  SimpleHTTPClient_Error_InvalidContentLength = 15,     // not all digits, too large, or two that differ
  SimpleHTTPClient_Error_InvalidTransferEncoding = 16,  // a coding other than chunked, or broken chunk framing
};

// The client's task states.
enum SimpleHTTPClient_State : int32_t {
  SimpleHTTPClient_State_Start = 0,
  SimpleHTTPClient_State_Prepare = 1,  // the request length is taken
  SimpleHTTPClient_State_Connect = 2,
  SimpleHTTPClient_State_Connected = 3,
  SimpleHTTPClient_State_Send = 4,      // request, then the upload file
  SimpleHTTPClient_State_ReadHead = 5,  // up to the empty line
  SimpleHTTPClient_State_ParseHead = 6,
  SimpleHTTPClient_State_OpenFile = 7,  // a download's temporary file
  SimpleHTTPClient_State_Body = 8,
  SimpleHTTPClient_State_Done = 9,
  SimpleHTTPClient_State_Error = 10,
  SimpleHTTPClient_State_Dispose = 11,
};

constexpr int32_t SimpleHTTPClient_DefaultTimeoutMS = 10000;
constexpr int32_t SimpleHTTPClient_HeadChunk = 64;        // head bytes read per pass
constexpr int32_t SimpleHTTPClient_BodyChunk = 10240;     // body (and upload file) bytes per pass
constexpr uint32_t SimpleHTTPClient_HeadMax = 16u << 10;  // a longer head is refused
constexpr uint64_t SimpleHTTPClient_BodyMax = 16u << 20;  // an in-memory body beyond it is refused
constexpr int SimpleHTTPClient_MaxHeaders = 16;           // headers kept; later ones are skipped

// One response header: the name lower-cased, the value without leading blanks.
struct SimpleHTTPHeader {
  std::string name;
  std::string value;
};

// A parsed response head.
struct SimpleHTTPResponseHead {
  std::string version;                                    // "HTTP/1.1"
  int32_t status;                                         // the status code
  std::string reason;                                     // the reason phrase
  SimpleHTTPHeader headers[SimpleHTTPClient_MaxHeaders];  // the first 16 headers
  int32_t headerCount;                                    // headers kept (at most 16)
  int64_t contentLength;                                  // from "content-length"; -1 none
  uint8_t chunked;                                        // 1: "transfer-encoding: chunked"
  uint32_t headLength;                                    // bytes up to and including the empty line
};

// Steps of the chunked-body decoder: where in the framing the next byte falls.
enum SimpleHTTPChunked_Step : int32_t {
  SimpleHTTPChunked_Step_Size = 0,         // hex digits of the size
  SimpleHTTPChunked_Step_Extension = 1,    // blanks or ";name=value" up to the CR
  SimpleHTTPChunked_Step_SizeLF = 2,       // the LF of the size line
  SimpleHTTPChunked_Step_Data = 3,         // the chunk's data
  SimpleHTTPChunked_Step_DataCR = 4,       // the CR after the data
  SimpleHTTPChunked_Step_DataLF = 5,       // its LF
  SimpleHTTPChunked_Step_Trailer = 6,      // a trailer line, or the CR of the closing empty line
  SimpleHTTPChunked_Step_TrailerLine = 7,  // inside a trailer line, up to its CR
  SimpleHTTPChunked_Step_TrailerLF = 8,    // the LF after a trailer line
  SimpleHTTPChunked_Step_LastLF = 9,       // the LF of the closing empty line
  SimpleHTTPChunked_Step_Done = 10,        // the body is complete
  SimpleHTTPChunked_Step_Broken = 11,      // the framing was broken
};

// The chunked-body decoder: a step machine that keeps its place across reads.
struct SimpleHTTPChunked {
  int32_t step;        // SimpleHTTPChunked_Step
  uint64_t remaining;  // data bytes of the current chunk still to come
  uint32_t lineBytes;  // bytes of the current size line or trailer section so far
  uint8_t digits;      // hex digits of the current size
};

// Connection of a client: the transport table and the record's dispose.
struct SimpleHTTPClient_Connection {
  ClientInterface ops;              // over a TCPClient or a TLSClient
  void (*dispose)(void** context);  // frees the record behind ops.context and clears it
};

struct SimpleHTTPClient {
  yuarel url;                              // the URL's parts (first member)
  SimpleHTTPClient_Connection connection;  // owned
  uint8_t upload;                          // 1: the body comes from file (PUT)
  SimpleHTTPClient_Callback callback;      // from the request
  void* user;                              // from the request
  uint64_t lastActivity;                   // monotonic ms of creation and of every read or write that moved bytes
  int32_t timeout;                         // ms without activity that end the exchange
  char* filePath;                          // a download's destination or an upload's source (malloc, owned)
  FILE* file;                              // the open upload source or download temporary file (owned)
  std::string tempPath;                    // a download's temporary file beside the destination
  int32_t status;                          // the HTTP status, or a SimpleHTTPClient_Error
  int32_t state;                           // SimpleHTTPClient_State
  StateMachineTask* task;                  // "SimpleHTTPClient/<URL>"; ended by dispose
  bool inCallback;                         // the final callback runs: dispose waits for its return
  SimpleHTTPResponseHead response;         // status line and headers
  uint64_t contentLength;                  // an upload's file size; a response's declared body length
  Buffer request;                          // the request, then chunks of the upload file
  uint32_t requestLength;                  // bytes of the request text
  uint64_t bytesSent;                      // request and body bytes written
  uint64_t bodyReceived;                   // body bytes received (decoded)
  uint64_t uploadLeft;                     // upload file bytes still to be read
  uint32_t pendingBody;                    // bytes read with the head, not yet taken as body
  Buffer responseBuffer;                   // the head, then (GET) the body from m_ReadPtr
  SimpleHTTPChunked chunkedState;          // decoder of a chunked body
};

// --- the status table ------------------------------------------------------------

struct SimpleHTTPStatusCode {
  int32_t code;
  const char* text;  // the IANA reason phrase
};
extern const SimpleHTTPStatusCode SimpleHTTPClient_HTTPStatusCodes[62];
// Texts of the client's own codes, indexed by code (0 and 8: "Unknown error").
extern const char* const g_SimpleHTTPClient_ErrorStrings[17];
// The text of a code: a client error, a status of the table, or "Unknown error".
const char* SimpleHTTPClient_StatusText(int32_t code);
// 1 when the code is in SimpleHTTPClient_HTTPStatusCodes, else 0.
int SimpleHTTPClient_IsKnownStatus(int32_t code);

// --- parsers of the response ----------------------------------------------------

// Parses the head at data (n bytes that hold "\r\n\r\n"; bytes after it are
// not looked at) into head: 0; SimpleHTTPClient_Error_InvalidCode,
// _InvalidHeader (also: no "\r\n\r\n"), _InvalidContentLength or
// _InvalidTransferEncoding. On failure head holds what was read so far.
int SimpleHTTPClient_ParseHead(const char* data, size_t n, SimpleHTTPResponseHead* head);
// Strict Content-Length value: decimal digits only, no sign, at most
// 2^53, optional trailing blanks. 0 with the value, or -1.
int SimpleHTTPClient_ParseContentLength(const char* text, size_t n, uint64_t* out);

// Starts a decoder.
void SimpleHTTPChunked_Initialize(SimpleHTTPChunked* d);
// Results of SimpleHTTPChunked_Decode.
enum SimpleHTTPChunked_Result : int {
  SimpleHTTPChunked_More = 0,     // more is needed
  SimpleHTTPChunked_Done = 1,     // the last chunk and the trailers are complete
  SimpleHTTPChunked_Broken = -1,  // the framing is broken
};

// Decodes n bytes of a chunked body in place: the data bytes move to the
// front of data (*out of them); *used receives the input bytes taken (all of
// them unless the body ended inside them). 0 more is needed; 1 the last
// chunk and the trailers are complete; -1 the framing is broken (a size that
// is not hex or too large, a line without "\r\n", over-long lines or
// trailers). After 1 or -1 further calls take nothing.
int SimpleHTTPChunked_Decode(SimpleHTTPChunked* d, uint8_t* data, size_t n, size_t* out, size_t* used);

// --- the client -------------------------------------------------------------------

// A new client for url with its task, or none after a printed line (out of
// memory, a URL that yuarel_init refuses, a connection record that cannot be
// made). "https" takes TLS against the "ca_bundle" setting; any other scheme TCP.
SimpleHTTPClient* SimpleHTTPClient_Initiate(int upload, const char* url);
// Results of SimpleHTTPClient_GET, SimpleHTTPClient_DOWNLOAD and SimpleHTTPClient_UPLOAD.
enum SimpleHTTPClient_Start_Result : int {
  SimpleHTTPClient_Start_OK = 0,            // the callback follows
  SimpleHTTPClient_Start_NoClient = -1,     // GET: the client cannot be made
  SimpleHTTPClient_Start_NoTransfer = -2,   // DOWNLOAD, UPLOAD: the client cannot be made
  SimpleHTTPClient_Start_NotComposed = -3,  // the request cannot be composed (the client is disposed)
};

// A GET of the request's URL into memory: 0; -1 the client cannot be made; -3
// the request cannot be composed (the client is disposed, no callback).
int SimpleHTTPClient_GET(const SimpleHTTPRequest* request);
// A GET whose body goes to request->destination, through a temporary file
// beside it that replaces the destination only after a complete 2xx body:
// 0; -2 the client cannot be made; -3 the request cannot be composed. With
// out given, *out is the client until its callback (an owner that goes first
// may dispose it, and then no callback comes; the callback may dispose it
// too, and an owner that must free everything at its own end does); none on
// failure.
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPRequest* request, SimpleHTTPClient** out = nullptr);
// A PUT of the file at source to the request's URL: 0 (the callback follows;
// a source that cannot be opened ends with error 4 through it); -2 the client
// cannot be made; -3 the request cannot be composed. out as for DOWNLOAD.
int SimpleHTTPClient_UPLOAD(const SimpleHTTPRequest* request, const char* source, SimpleHTTPClient** out = nullptr);
// The task's step (one per pass, now in monotonic ms).
void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now);
// A response header's value by its lower-case name, or none.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);
// The body of a GET (followed by a zero byte that is not counted) and its
// size; size 0 after one of the client's own errors.
const uint8_t* SimpleHTTPClient_Body(const SimpleHTTPClient* client, uint32_t* size);
// Prints "SimpleHTTPClient_Dispose: %p\r\n", ends the task, closes the file
// (an unfinished download's temporary file is removed), frees the buffers, the
// connection and the record. Nothing when client is none.
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);
// A URL as it may be printed: control bytes as "?", a password and query
// values as "******".
std::string SimpleHTTPClient_LogSafeURL(const char* url);
