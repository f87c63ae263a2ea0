/*
 * Carries out one HTTP/1.1 exchange per client object, as a state machine that a worker task
 * advances one state per pass. SimpleHTTPClient_Initiate parses the URL, puts a TLS or TCP client
 * behind one set of operations and creates the task; the GET, DOWNLOAD and UPLOAD starters then
 * add the request head, which must be complete before the Prepare state takes its length. The
 * response buffer keeps the head with an in-memory body right behind it, while a download's body
 * goes to a temporary file. Steps report trouble through Fail, and the task ends a started
 * exchange with one callback and then frees the client.
 */
#include "net/SimpleHTTPClient.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "net/TCPClient.h"
#include "net/TLSClient.h"

namespace {

constexpr int32_t k_InitialBufferSize = 32;
// What a plain socket's write gives while its connect has not completed (or
// failed): worth waiting on until the first byte has gone out. The TLS layer's
// own errors are final.
constexpr int k_SocketNotReady = -1;

// Only records the failure; the callback follows when the task handles the Error state. The code
// shares the status field with HTTP statuses, so the client's own codes must stay below the first
// HTTP status code, which SimpleHTTPClient_Body relies on.
void Fail(SimpleHTTPClient* c, int32_t code) {
  c->status = code;
  c->state = SimpleHTTPClient_State_Error;
}

bool IsSuccess(int32_t status) { return status >= 200 && status <= 299; }

// An upload's filePath names the source, so the answer to an upload is kept in memory.
bool ToFile(const SimpleHTTPClient* c) { return c->filePath != nullptr && !c->upload; }

// Room for want more bytes after the data, growing at least by the data held,
// so that a long body is copied a logarithmic number of times.
bool EnsureRoom(Buffer* b, uint32_t want) {
  if (Buffer_FreeSpace(b) >= want) return true;
  // Example: with 1000 bytes held, 50 free and 200 wanted, it asks for the larger of 150 and 1000,
  // so 1000 more.
  return Buffer_Expand(b, std::max(want - Buffer_FreeSpace(b), b->m_DataSize)) == 0;
}

// Takes n body bytes lying at the response buffer's write position: decodes
// the chunked framing in place or cuts at the declared length, then keeps the
// bytes (memory) or writes them to the file. 0, or an error code.
int32_t TakeBody(SimpleHTTPClient* c, size_t n) {
  Buffer* b = &c->responseBuffer;
  size_t decoded = n;
  if (c->response.chunked) {
    size_t used = 0;
    const int rc = SimpleHTTPChunked_Decode(&c->chunkedState, b->m_WritePtr, n, &decoded, &used);
    if (rc < 0) return SimpleHTTPClient_Error_InvalidTransferEncoding;
  } else if (c->response.contentLength >= 0) {
    // Example: with 100 bytes declared, 90 received and 15 arriving, 10 are taken and the other 5
    // dropped.
    decoded = static_cast<size_t>(std::min<uint64_t>(n, c->contentLength - c->bodyReceived));
  }
  // A piece may hold nothing but chunk framing; that is progress without body bytes, not an error.
  if (decoded == 0) return 0;
  // The write position is not moved for a file, so each read reuses the same room and the buffer
  // does not grow with the download.
  if (c->file != nullptr) {
    if (fwrite(b->m_WritePtr, 1, decoded, c->file) != decoded) return SimpleHTTPClient_Error_FailedOnSave;
  } else {
    // A chunked body has no total known in advance, so its limit can only be enforced while it
    // grows.
    if (c->bodyReceived + decoded > SimpleHTTPClient_BodyMax) return SimpleHTTPClient_Error_BodyTooLarge;
    Buffer_ForwardWrite(b, static_cast<uint32_t>(decoded));
  }
  c->bodyReceived += decoded;
  return 0;
}

bool BodyComplete(const SimpleHTTPClient* c) {
  // Chunked framing goes before a declared length, in the same order as in TakeBody. A declared
  // length of 0 is complete at once.
  if (c->response.chunked) return c->chunkedState.step == SimpleHTTPChunked_Step_Done;
  if (c->response.contentLength >= 0) return c->bodyReceived >= c->contentLength;
  return true;  // no framing: the bytes that came with the head
}

void PrintDownloadProgress(const SimpleHTTPClient* c) {
  // Also keeps the division below from a zero total. With 250 of 1000 bytes received it prints 750
  // as the rest and 25.00%.
  if (c->response.contentLength <= 0) return;
  const double done = 100.0 * static_cast<double>(c->bodyReceived) / static_cast<double>(c->contentLength);
  printf("\rDownloading(%i): %2.2f%%        ", static_cast<int>(c->contentLength - c->bodyReceived), done);
}

// The download's temporary file beside the destination, with the mode a new
// file would get.
FILE* OpenTemporary(SimpleHTTPClient* c) {
  // Being in the destination's directory keeps both names on one file system, which a rename
  // needs; mkstemp replaces the six X.
  c->tempPath = std::string(c->filePath) + ".XXXXXX";
  const int fd = mkstemp(c->tempPath.data());
  if (fd < 0) {
    c->tempPath.clear();
    return nullptr;
  }
  // The mask can only be read by setting it, so it is put back at once. mkstemp gives mode 0600;
  // with a mask of 022 the file gets 0644 instead.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    unlink(c->tempPath.c_str());
    // An empty path tells SimpleHTTPClient_Dispose that there is no temporary file to remove.
    c->tempPath.clear();
  }
  return f;
}

// Closes the download; the destination is replaced only by a complete body of
// a successful answer. 0 or SimpleHTTPClient_Error_FailedOnSave.
int32_t CloseDownload(SimpleHTTPClient* c) {
  // The data is forced to disk before the rename, so the destination's name does not come to stand
  // for contents still unwritten. The close is a statement of its own, so that it also runs after
  // a failed flush.
  const bool flushed = fflush(c->file) == 0 && fsync(fileno(c->file)) == 0;
  const bool closed = fclose(c->file) == 0;
  // Cleared along with the path below, so that SimpleHTTPClient_Dispose neither closes the file
  // again nor removes the name a second time.
  c->file = nullptr;
  const std::string temp = std::move(c->tempPath);
  c->tempPath.clear();
  // The rename comes last in the chain and is not tried after a failed flush or close or an answer
  // outside 200 to 299. A 404 thus has its file removed, and the client ends with status 404
  // rather than a save error.
  if (!flushed || !closed || !IsSuccess(c->status) || File_Rename(temp.c_str(), c->filePath) != 0) {
    unlink(temp.c_str());
    return flushed && closed ? 0 : SimpleHTTPClient_Error_FailedOnSave;
  }
  return 0;
}

// One call does one thing: it writes from the request buffer, or refills the drained buffer from
// the file, or moves on to the answer.
void StepSend(SimpleHTTPClient* c, uint64_t now) {
  Buffer* req = &c->request;
  if (req->m_BytesLeft > 0) {
    const int count = static_cast<int>(std::min<uint32_t>(req->m_BytesLeft, INT_MAX));
    const int n = c->connection.ops.write(c->connection.ops.context, req->m_ReadPtr, count);
    if (n > 0) {
      // A short write is normal; the rest stays in the buffer for the next pass.
      Buffer_Skip(req, static_cast<uint32_t>(n));
      c->bytesSent += static_cast<uint64_t>(n);
      c->lastActivity = now;
    } else if (n < 0 && (c->bytesSent > 0 || n != k_SocketNotReady)) {
      Fail(c, SimpleHTTPClient_Error_WriteFailed);
      return;
    }
  } else if (c->upload && c->file != nullptr) {
    // The next piece of the file, never beyond the length the head announced.
    Buffer_Clear(req);
    // A file that grew after the start is cut at the announced length. An empty file gives 0 here
    // straight away, so only the head is sent.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(SimpleHTTPClient_BodyChunk, c->uploadLeft));
    if (want == 0) {
      fclose(c->file);
      c->file = nullptr;
      c->state = SimpleHTTPClient_State_ReadHead;
      return;
    }
    if (Buffer_Reserve(req, want) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    const size_t got = fread(req->m_WritePtr, 1, want, c->file);
    if (got == 0) {  // a read error, or a file shorter than announced
      Fail(c, SimpleHTTPClient_Error_WriteFailed);
      return;
    }
    Buffer_ForwardWrite(req, static_cast<uint32_t>(got));
    // Counts what was read, not what was wanted, so a short read is made up for in later passes.
    c->uploadLeft -= got;
  } else {
    c->state = SimpleHTTPClient_State_ReadHead;
    return;
  }
  if (c->upload && c->contentLength > 0) {
    // bytesSent includes the head. Example: with a head of 120 bytes, 1120 sent and a file of
    // 4000, the body stands at 1000, or 25.00%.
    const uint64_t body = c->bytesSent > c->requestLength ? c->bytesSent - c->requestLength : 0;
    printf("\rUploading(%i): %2.2f%%              ", static_cast<int>(body),
           100.0 * static_cast<double>(body) / static_cast<double>(c->contentLength));
  }
}

void StepReadHead(SimpleHTTPClient* c, uint64_t now) {
  Buffer* b = &c->responseBuffer;
  if (!EnsureRoom(b, SimpleHTTPClient_HeadChunk)) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  const int n = c->connection.ops.read(c->connection.ops.context, b->m_WritePtr, SimpleHTTPClient_HeadChunk);
  if (n < 0) {
    Fail(c, SimpleHTTPClient_Error_ReadFailed);
    return;
  }
  // Nothing has arrived yet; the state stays, and the unrenewed lastActivity lets the time-out
  // run.
  if (n == 0) return;
  const uint32_t before = b->m_DataSize;
  Buffer_ForwardWrite(b, static_cast<uint32_t>(n));
  c->lastActivity = now;
  // The blank line may be split between two reads, so the search goes back over the last three old
  // bytes: with 100 held before, it starts at 97.
  const uint32_t from = before > 3 ? before - 3 : 0;
  const void* end = memmem(b->m_Buffer + from, b->m_DataSize - from, "\r\n\r\n", 4);
  if (end != nullptr) {
    const size_t headLength = static_cast<const uint8_t*>(end) - b->m_Buffer + 4;
    // Measures the head alone, because the buffer may already hold body bytes read along with it.
    if (headLength > SimpleHTTPClient_HeadMax)
      Fail(c, SimpleHTTPClient_Error_HeadTooLarge);
    else
      c->state = SimpleHTTPClient_State_ParseHead;
  } else if (b->m_DataSize >= SimpleHTTPClient_HeadMax) {
    Fail(c, SimpleHTTPClient_Error_HeadTooLarge);
  }
}

void StepParseHead(SimpleHTTPClient* c) {
  Buffer* b = &c->responseBuffer;
  const int rc = SimpleHTTPClient_ParseHead(reinterpret_cast<const char*>(b->m_Buffer), b->m_DataSize, &c->response);
  if (rc != 0) {
    Fail(c, rc);
    return;
  }
  c->status = c->response.status;
  // For an upload this replaces the file's length, which only sending needed, with that of the
  // answer.
  c->contentLength = c->response.contentLength >= 0 ? static_cast<uint64_t>(c->response.contentLength) : 0;
  SimpleHTTPChunked_Initialize(&c->chunkedState);
  // The bytes read past the head stay where they are, just after the data,
  // and are taken as the first body bytes.
  const uint32_t head = c->response.headLength;
  // Example: of 1500 bytes with a head of 300, 1200 are pending. Cutting the data size to 300 puts
  // the write position on the first of them, where TakeBody expects its input.
  c->pendingBody = b->m_DataSize - head;
  Buffer_SetDataSize(b, head);
  // From here on the unread part of the buffer is the body alone, which is what
  // SimpleHTTPClient_Body returns.
  Buffer_SetReadPtr(b, b->m_Buffer + head);
  if (!ToFile(c) && c->response.contentLength >= 0) {
    // Must come before the narrowing to 32 bits below. The room is then made in one go, with one
    // byte more for the zero that StepBody puts after the body.
    if (c->contentLength > SimpleHTTPClient_BodyMax) {
      Fail(c, SimpleHTTPClient_Error_BodyTooLarge);
      return;
    }
    if (!EnsureRoom(b, static_cast<uint32_t>(c->contentLength) + 1)) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
  }
  c->state = ToFile(c) ? SimpleHTTPClient_State_OpenFile : SimpleHTTPClient_State_Body;
}

void StepOpenFile(SimpleHTTPClient* c) {
  // Opened only after a valid head, so a failed connection or a malformed answer leaves no
  // temporary file.
  c->file = OpenTemporary(c);
  if (c->file == nullptr) {
    printf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, c->filePath);
    Fail(c, SimpleHTTPClient_Error_FailedOnSave);
    return;
  }
  c->state = SimpleHTTPClient_State_Body;
}

void StepBody(SimpleHTTPClient* c, uint64_t now) {
  Buffer* b = &c->responseBuffer;
  // These bytes must be taken before any read, because a read writes to the same position and
  // would overwrite them.
  if (c->pendingBody > 0) {
    const uint32_t n = c->pendingBody;
    c->pendingBody = 0;
    if (const int32_t rc = TakeBody(c, n); rc != 0) {
      Fail(c, rc);
      return;
    }
  } else if (!BodyComplete(c)) {
    uint32_t want = SimpleHTTPClient_BodyChunk;
    // Asks for no more than the declared rest. The subtraction cannot wrap, since BodyComplete has
    // just found fewer bytes received than declared.
    if (!c->response.chunked)
      want = static_cast<uint32_t>(std::min<uint64_t>(want, c->contentLength - c->bodyReceived));
    // The extra byte leaves space for the closing zero.
    if (!EnsureRoom(b, want + 1)) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    const int n = c->connection.ops.read(c->connection.ops.context, b->m_WritePtr, static_cast<int>(want));
    if (n < 0) {
      Fail(c, SimpleHTTPClient_Error_ReadFailed);
      return;
    }
    if (n > 0) {
      c->lastActivity = now;
      if (const int32_t rc = TakeBody(c, static_cast<size_t>(n)); rc != 0) {
        Fail(c, rc);
        return;
      }
    }
  }
  PrintDownloadProgress(c);
  // The body can be complete without a read, as when all of it came with the head, so this is
  // checked after either branch.
  if (!BodyComplete(c)) return;
  printf("\r");
  if (c->file != nullptr) {
    if (const int32_t rc = CloseDownload(c); rc != 0) {
      Fail(c, rc);
      return;
    }
  } else if (EnsureRoom(b, 1)) {
    *b->m_WritePtr = 0;  // after the body, not counted in it
  }
  // An answer such as 404 ends in the Error state with its HTTP status kept, and an in-memory body
  // stays readable in the callback.
  c->state = IsSuccess(c->status) ? SimpleHTTPClient_State_Done : SimpleHTTPClient_State_Error;
}

// A client with the request's time-out, callback and user data, its request
// composed from format: 0, -1 no client, -3 the request cannot be composed.
int Compose(SimpleHTTPClient* c, const SimpleHTTPRequest* r) {
  // Zero or a negative time-out selects the default.
  c->timeout = r->timeout > 0 ? r->timeout : SimpleHTTPClient_DefaultTimeoutMS;
  c->callback = r->callback;
  c->user = r->user;
  const yuarel& u = c->url;
  // Absent parts print as nothing: path a/b with query x=1 gives "GET /a/b?x=1", and neither gives
  // "GET /".
  const int n = Buffer_Addsprintf(&c->request, "GET /%s%s%s HTTP/1.1\r\nHost: %s\r\n\r\n", u.path ? u.path : "",
                                  u.query ? "?" : "", u.query ? u.query : "", u.host);
  return n < 0 ? -3 : 0;
}

}  // namespace

SimpleHTTPClient* SimpleHTTPClient_Initiate(int upload, const char* url) {
  SimpleHTTPClient* c = new (std::nothrow) SimpleHTTPClient{};
  if (c == nullptr) {
    printf("SimpleHTTPClient: Failed to allocate memory for client\r");
    return nullptr;
  }
  c->upload = upload ? 1 : 0;
  if (const int rc = yuarel_init(&c->url, url); rc != 0) {
    printf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", rc, SimpleHTTPClient_LogSafeURL(url).c_str());
    delete c;
    return nullptr;
  }
  // The time-out counts from this moment; left at zero, the first pass could already take the
  // client for timed out.
  c->lastActivity = SystemMonotonicMS(nullptr);
  c->timeout = SimpleHTTPClient_DefaultTimeoutMS;

  bool made = false;
  // The scheme is compared without regard to case; any scheme other than https gets a plain TCP
  // connection.
  if (c->url.host != nullptr && c->url.scheme != nullptr && strcasecmp(c->url.scheme, "https") == 0) {
    TLSClient* tls = nullptr;
    made = TLSClient_InitializePtr(c->url.host, c->url.port, DorvCore_GetSetting("ca_bundle"), &tls) == 0;
    if (made) c->connection = {.ops = TLSClient_Interface(tls), .dispose = TLSClient_Interface_DisposePtr};
  } else if (c->url.host != nullptr) {
    TCPClient* tcp = nullptr;
    made = TCPClient_InitializePtr(c->url.host, c->url.port, &tcp) == 0;
    if (made) c->connection = {.ops = TCPClient_Interface(tcp), .dispose = TCPClient_Interface_DisposePtr};
  }
  if (made && Buffer_Allocate(&c->request, k_InitialBufferSize) == 0 &&
      Buffer_Allocate(&c->responseBuffer, k_InitialBufferSize) == 0) {
    c->request.m_AutoExpand = 1;
    c->responseBuffer.m_AutoExpand = 1;
    // Created last, so that a task exists only for a client with a connection and both buffers.
    c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient",
                                            SimpleHTTPClient_LogSafeURL(url).c_str());
  }
  // A missing task stands for whichever step above failed, including a URL without a host.
  // Disposal copes with a half-built client because its fields started out zeroed.
  if (c->task == nullptr) {
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  c->state = SimpleHTTPClient_State_Start;
  return c;
}

int SimpleHTTPClient_GET(const SimpleHTTPRequest* request) {
  wrintf("SimpleHTTPClient_GET(%s)", SimpleHTTPClient_LogSafeURL(request->url).c_str());
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(0, request->url);
  if (c == nullptr) {
    printf("SimpleHTTPClient: Failed to initiate GET request for URL: %s\r\n",
           SimpleHTTPClient_LogSafeURL(request->url).c_str());
    return SimpleHTTPClient_Start_NoClient;
  }
  if (Compose(c, request) != 0) {
    printf("SimpleHTTPClient: Failed to create request buffer for GET request\r");
    // No callback is made for a start that fails; the return value is the only report.
    SimpleHTTPClient_Dispose(c);
    return SimpleHTTPClient_Start_NotComposed;
  }
  return SimpleHTTPClient_Start_OK;
}

int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPRequest* request, SimpleHTTPClient** out) {
  if (out != nullptr) *out = nullptr;
  wrintf("SimpleHTTPClient_DOWNLOAD(%s)", SimpleHTTPClient_LogSafeURL(request->url).c_str());
  // An empty destination is refused before a client is made; the null client then takes the common
  // failure path, and SimpleHTTPClient_Dispose ignores it.
  SimpleHTTPClient* c = request->destination[0] != '\0' ? SimpleHTTPClient_Initiate(0, request->url) : nullptr;
  if (c != nullptr) c->filePath = strdup(request->destination);
  if (c == nullptr || c->filePath == nullptr) {
    printf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n",
           SimpleHTTPClient_LogSafeURL(request->url).c_str());
    SimpleHTTPClient_Dispose(c);
    return SimpleHTTPClient_Start_NoTransfer;
  }
  if (Compose(c, request) != 0) {
    printf("SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request\r");
    SimpleHTTPClient_Dispose(c);
    return SimpleHTTPClient_Start_NotComposed;
  }
  // The pointer is good only until the final callback returns, since the client is freed right
  // after it.
  if (out != nullptr) *out = c;
  return SimpleHTTPClient_Start_OK;
}

int SimpleHTTPClient_UPLOAD(const SimpleHTTPRequest* request, const char* source, SimpleHTTPClient** out) {
  if (out != nullptr) *out = nullptr;
  SimpleHTTPClient* c = source != nullptr ? SimpleHTTPClient_Initiate(1, request->url) : nullptr;
  if (c != nullptr) c->filePath = strdup(source);
  if (c == nullptr || c->filePath == nullptr) {
    printf("SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s\r\n",
           SimpleHTTPClient_LogSafeURL(request->url).c_str());
    SimpleHTTPClient_Dispose(c);
    return SimpleHTTPClient_Start_NoTransfer;
  }
  // Set before the file is opened, because a file that cannot be opened is reported through this
  // callback while the start itself returns OK.
  c->timeout = request->timeout > 0 ? request->timeout : SimpleHTTPClient_DefaultTimeoutMS;
  c->callback = request->callback;
  c->user = request->user;
  c->file = fopen(source, "rb");
  const long size = c->file != nullptr ? File_Length(c->file) : -1;
  if (size < 0) {
    printf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, source);
    Fail(c, SimpleHTTPClient_Error_ReadFailed);  // told through the callback
    if (out != nullptr) *out = c;
    return SimpleHTTPClient_Start_OK;
  }
  c->contentLength = static_cast<uint64_t>(size);
  // Counts down as the file is read, while contentLength keeps the total for the progress display.
  c->uploadLeft = c->contentLength;
  const yuarel& u = c->url;
  if (Buffer_Addsprintf(&c->request, "PUT /%s%s%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %llu\r\n\r\n",
                        u.path ? u.path : "", u.query ? "?" : "", u.query ? u.query : "", u.host,
                        static_cast<unsigned long long>(c->contentLength)) < 0) {
    printf("SimpleHTTPClient: Failed to create request buffer for UPLOAD request\r");
    SimpleHTTPClient_Dispose(c);
    return SimpleHTTPClient_Start_NotComposed;
  }
  if (out != nullptr) *out = c;
  return SimpleHTTPClient_Start_OK;
}

// The one final callback, then the client goes (a dispose the callback asks
// for is this one).
static void Finally(SimpleHTTPClient* c, int event) {
  // Makes SimpleHTTPClient_Dispose return without effect while the callback still uses the client.
  c->inCallback = true;
  if (c->callback != nullptr) c->callback(c->user, event, c);
  c->inCallback = false;
  SimpleHTTPClient_Dispose(c);
}

void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now) {
  SimpleHTTPClient* c = static_cast<SimpleHTTPClient*>(task->ctx);
  // A finished exchange keeps its outcome even when the clock jumps now.
  if (c->state < SimpleHTTPClient_State_Done && now >= c->lastActivity + static_cast<uint64_t>(c->timeout)) {
    // The limit is on inactivity, not on the whole exchange, as each transfer renews lastActivity.
    // The switch below sees the Error state at once, so the callback comes in this same pass. The
    // test relies on the running states being numbered below Done.
    Fail(c, SimpleHTTPClient_Error_Timeout);
  }
  switch (c->state) {
    case SimpleHTTPClient_State_Start: c->state = SimpleHTTPClient_State_Prepare; break;
    case SimpleHTTPClient_State_Prepare:
      // Taken before anything is written, while the buffer holds just the head; StepSend uses it
      // to tell head bytes from body bytes.
      c->requestLength = c->request.m_DataSize;
      c->state = SimpleHTTPClient_State_Connect;
      break;
    case SimpleHTTPClient_State_Connect: {
      // A result that is neither connected nor failed leaves the state as it is, and the next pass
      // asks again.
      const int rc = c->connection.ops.connect(c->connection.ops.context);
      if (rc == ClientInterface_Connected)
        c->state = SimpleHTTPClient_State_Connected;
      else if (rc == ClientInterface_Failed)
        Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
      break;
    }
    case SimpleHTTPClient_State_Connected: c->state = SimpleHTTPClient_State_Send; break;
    case SimpleHTTPClient_State_Send: StepSend(c, now); break;
    case SimpleHTTPClient_State_ReadHead: StepReadHead(c, now); break;
    case SimpleHTTPClient_State_ParseHead: StepParseHead(c); break;
    case SimpleHTTPClient_State_OpenFile: StepOpenFile(c); break;
    case SimpleHTTPClient_State_Body: StepBody(c, now); break;
    // The client goes right after its callback, in the same pass: left for a
    // later pass, it leaked whenever the worker stopped first (a pass visits
    // one normal task), and its owner no longer knows of it to free it.
    case SimpleHTTPClient_State_Done:
      c->state = SimpleHTTPClient_State_Dispose;
      // The client is freed when this returns, so nothing after it may touch c; the same holds for
      // the Error state.
      Finally(c, SimpleHTTPClient_Event_Done);
      break;
    case SimpleHTTPClient_State_Error:
      // The status is either one of the client's own codes or an HTTP status outside 200 to 299.
      printf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", c->status, SimpleHTTPClient_StatusText(c->status));
      c->state = SimpleHTTPClient_State_Dispose;
      Finally(c, SimpleHTTPClient_Event_Error);
      break;
    case SimpleHTTPClient_State_Dispose: SimpleHTTPClient_Dispose(c); break;
    default:
      wrintf("SimpleHTTPClient: invalid state %i\r\n", c->state);
      Fail(c, SimpleHTTPClient_Error_ReadFailed);
      break;
  }
}

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name) {
  for (int i = 0; i < client->response.headerCount; ++i) {
    // The comparison is exact, including case, and the first of several equal names wins. The text
    // belongs to the client and goes with it.
    if (client->response.headers[i].name == name) return client->response.headers[i].value.c_str();
  }
  return nullptr;
}

const uint8_t* SimpleHTTPClient_Body(const SimpleHTTPClient* client, uint32_t* size) {
  // The client's own errors leave no body worth reading (a head, part of one).
  const bool own = client->status > 0 && client->status < SimpleHTTPClient_HTTPStatusCodes[0].code;
  *size = own ? 0 : client->responseBuffer.m_BytesLeft;
  // The pointer is returned even when the size is 0, so callers must go by the size. A download
  // gives 0 too, as its bytes went to the file.
  return client->responseBuffer.m_ReadPtr;
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* client) {
  if (client == nullptr || client->inCallback) return;
  printf("SimpleHTTPClient_Dispose: %p\r\n", static_cast<void*>(client));
  // Marks the task so that the worker drops it; its ctx still points to the client freed below.
  if (client->task != nullptr) client->task->removed = 1;
  if (client->file != nullptr) fclose(client->file);
  // A path is left only when a download was cut short; the partial file goes and the destination
  // stays untouched.
  if (!client->tempPath.empty()) unlink(client->tempPath.c_str());
  free(client->filePath);
  Buffer_Dispose(&client->request);
  Buffer_Dispose(&client->responseBuffer);
  // There is no context when the start failed before a connection object was made. Otherwise the
  // connection is closed first and freed after.
  if (client->connection.ops.context != nullptr) {
    client->connection.ops.disconnect(client->connection.ops.context);
    client->connection.dispose(&client->connection.ops.context);
  }
  yuarel_dispose(&client->url);
  delete client;
}
