/*
 * Opens a client WebSocket over the transport's read and write functions and moves messages both
 * ways in small steps, keeping partial progress in the link record between calls. Initialize comes
 * first, then Reset, which allocates the handshake record that writing the request and checking
 * the answer depend on. Once the answer is accepted, received bytes run through a resumable parser
 * that hands up complete payloads and stores a ping for the writer to answer. Outgoing messages
 * wait in slots; the writer frames a ready one in place and drains it before a control frame or
 * another message may start.
 */
#include "relay/wLinkLayer.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "net/ClientInterface.h"
#include "relay/SHA1.h"

namespace {

constexpr char k_Guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // RFC 6455 section 1.3
constexpr char k_StatusLine[] = "HTTP/1.1 101 Switching Protocols";
constexpr char k_AcceptHeader[] = "Sec-WebSocket-Accept";
// Base64 turns 3 bytes into 4 characters, rounded up: the 16 key bytes give 24 characters, and a
// 20-byte SHA-1 digest gives 28.
constexpr uint32_t k_KeyBytes = 16;
constexpr uint32_t k_KeyTextLength = 24;
constexpr uint32_t k_AcceptLength = 28;

bool AcceptedOpcode(uint8_t op) {
  return op == wLinkLayer_Op_Continuation || op == wLinkLayer_Op_Text || op == wLinkLayer_Op_Binary ||
         op == wLinkLayer_Op_Close || op == wLinkLayer_Op_Ping || op == wLinkLayer_Op_Pong;
}

// The parser has the whole length: where it goes next.
void AfterLength(wLinkLayer_FrameParser* p) {
  // The limit is tested before the mask bit, so an oversized frame breaks the stream without its
  // key or payload being read. An unmasked empty frame goes straight back to Start, which
  // HeaderByte reports as Complete.
  if (p->length > wLinkLayer_MaxPayload) {
    p->state = wLinkLayer_Frame_Broken;
  } else if (p->masked) {
    p->state = wLinkLayer_Frame_Mask;
  } else {
    p->state = p->length > 0 ? wLinkLayer_Frame_Payload : wLinkLayer_Frame_Start;
  }
}

// The frame is complete when its state went back to the start with a frame read.
enum class Step { Taken, Complete };

// One header byte of the frame parser.
Step HeaderByte(wLinkLayer_FrameParser* p, uint8_t b) {
  switch (p->state) {
    case wLinkLayer_Frame_Start:
      // The high nibble must be 8: final-fragment bit set, reserved bits clear. 0x82 starts a
      // binary frame; 0x02 is consumed and the state stays at Start.
      if ((b & 0xF0) == 0x80 && AcceptedOpcode(b & 0x0F)) {
        *p = wLinkLayer_FrameParser{};
        p->opcode = b & 0x0F;
        p->state = wLinkLayer_Frame_Length;
      }
      return Step::Taken;
    case wLinkLayer_Frame_Length: {
      p->masked = b >> 7;
      const uint8_t len = b & 0x7F;
      // Lengths 0 to 125 stand for themselves; 126 announces two more length bytes and 127
      // announces eight.
      if (len >= 126) {
        p->extendedSize = len == 126 ? 2 : 8;
        p->state = wLinkLayer_Frame_Extended;
        return Step::Taken;
      }
      p->length = len;
      AfterLength(p);
      return p->state == wLinkLayer_Frame_Start ? Step::Complete : Step::Taken;
    }
    case wLinkLayer_Frame_Extended:
      p->extended[p->extendedCount++] = b;
      if (p->extendedCount < p->extendedSize) return Step::Taken;
      p->length = 0;
      // Big-endian: extended bytes 01 00 give (1 << 8) | 0 = 256. Eight bytes exactly fill the
      // 64-bit length, so the shift loses nothing.
      for (uint8_t i = 0; i < p->extendedSize; ++i) p->length = (p->length << 8) | p->extended[i];
      AfterLength(p);
      return p->state == wLinkLayer_Frame_Start ? Step::Complete : Step::Taken;
    case wLinkLayer_Frame_Mask:
      p->mask[p->maskCount++] = b;
      if (p->maskCount < 4) return Step::Taken;
      // A masked frame carries its key even when it has no payload, so an empty one is complete
      // only here, after the fourth key byte.
      if (p->length > 0) {
        p->state = wLinkLayer_Frame_Payload;
        return Step::Taken;
      }
      p->state = wLinkLayer_Frame_Start;
      return Step::Complete;
    default: return Step::Taken;
  }
}

void FreeHandshake(wLinkLayer_Handshake* h) {
  if (h == nullptr) return;
  free(h->request);
  free(h);
}

// A complete answer line; -1 fails the answer, 1 ends it, 0 goes on.
int AnswerLine(wLinkLayer_Handshake* h) {
  const char* line = h->line;
  const uint32_t n = h->lineLength;
  if (h->parseState == 0) {
    // Only the leading part of the line is compared, so text after the listed status phrase
    // doesn't matter. The line is NUL-terminated by the caller, which keeps strncmp inside it when
    // it is short.
    if (n <= 5 || strncmp(line, k_StatusLine, sizeof k_StatusLine - 1) != 0) return -1;
    h->parseState = 3;
    return 0;
  }
  if (n == 0) return 1;
  const char* colon = static_cast<const char*>(memchr(line, ':', n));
  if (colon == nullptr || colon == line) return 0;
  const uint32_t nameLength = static_cast<uint32_t>(colon - line);
  // The length test must come first, as it guarantees that colon[1] and the value's first
  // character exist. "A: x" has n = 4 and passes with 1 + 2 < 4; "A: " has n = 3 and is ignored.
  if (nameLength + 2 >= n || colon[1] != ' ') return 0;  // ": " and at least one character
  if (nameLength == sizeof k_AcceptHeader - 1 && memcmp(line, k_AcceptHeader, nameLength) == 0) {
    // A 50-character accept line gives 50 - 20 - 2 = 28. The accept buffer is as large as the line
    // buffer, so whatever fitted in the line fits here with its NUL.
    h->acceptLength = n - nameLength - 2;
    memcpy(h->accept, colon + 2, h->acceptLength);
    h->accept[h->acceptLength] = '\0';
    h->haveAccept = 1;
  }
  return 0;
}

}  // namespace

// --- lifecycle ------------------------------------------------------------------

void wLinkLayer_Initialize(wLinkLayer* link, ClientInterface* transport, uint8_t masking, wLinkLayer_MessageFunc func,
                           void* context) {
  // Overwrites the slot, parser and handshake pointers without freeing them, so a link already in
  // use must go through wLinkLayer_Dispose first.
  memset(link, 0, sizeof *link);
  link->transport = transport;
  link->masking = masking;
  link->messageFunc = func;
  link->messageContext = context;
  link->state = wLinkLayer_State_SendRequest;
}

int wLinkLayer_Reset(wLinkLayer* link) {
  const uint32_t now = SystemMonotonic();
  // Starting the three clocks at now keeps time spent before the reset from counting as a stall or
  // silence, and puts the first ping a full interval away.
  link->lastPing = now;
  link->lastProgress = now;
  link->lastReceive = now;
  wLinkLayer_DisposeRequest(link);
  link->state = wLinkLayer_State_SendRequest;
  // A frame half written on the old connection cannot be finished on a new one.
  if (link->current != nullptr) wLinkLayer_ReleaseMessage(link, link->current);
  link->current = nullptr;
  link->control = wLinkLayer_Control{};
  link->pongPending = 0;
  link->closed = 0;
  wLinkLayer_ResetParser(link);
  link->handshake = static_cast<wLinkLayer_Handshake*>(calloc(1, sizeof(wLinkLayer_Handshake)));
  return link->handshake != nullptr ? 0 : 1;
}

void wLinkLayer_DisposeRequest(wLinkLayer* link) {
  FreeHandshake(link->handshake);
  link->handshake = nullptr;
}

void wLinkLayer_ClearMessages(wLinkLayer* link) {
  for (wLinkLayer_Message& m : link->messages) {
    free(m.buffer);
    m = wLinkLayer_Message{};
  }
  link->current = nullptr;
  link->nextSlot = 0;
}

void wLinkLayer_Dispose(wLinkLayer* link) {
  wLinkLayer_DisposeRequest(link);
  wLinkLayer_ResetParser(link);
  wLinkLayer_ClearMessages(link);
}

// --- send slots -----------------------------------------------------------------

uint32_t wLinkLayer_HeaderSize(uint64_t length, uint8_t masking) {
  // With masking, 100 payload bytes need 2 + 4 = 6 header bytes, 300 need 8 and 70000 need 14.
  const uint32_t base = length < 126 ? 2 : length < 65536 ? 4 : 10;
  return base + (masking ? 4 : 0);
}

wLinkLayer_Message* wLinkLayer_CreateMessage(wLinkLayer* link, uint64_t length, int32_t kind) {
  int slots = 0;
  // An unknown kind leaves the count at 0, so the loop is skipped and no slot is returned.
  if (kind == wLinkLayer_Kind_Ordinary) slots = wLinkLayer_OrdinarySlots;
  if (kind == wLinkLayer_Kind_Control) slots = wLinkLayer_Slots;
  for (int i = 0; i < slots; ++i) {
    wLinkLayer_Message* m = &link->messages[i];
    if (m->buffer != nullptr) continue;
    const uint32_t reserve = wLinkLayer_HeaderSize(length, link->masking);
    // Keeps reserve + length from wrapping around to a small allocation.
    if (length > SIZE_MAX - reserve) return nullptr;
    auto* buffer = static_cast<uint8_t*>(calloc(1, reserve + length));
    // The slot is still untouched here, so it stays free when memory is short. A non-null buffer
    // is what marks a slot as taken.
    if (buffer == nullptr) return nullptr;
    *m = wLinkLayer_Message{};
    m->kind = kind;
    m->buffer = buffer;
    m->headerReserve = static_cast<uint8_t>(reserve);
    m->cursor = buffer + reserve;
    // The slot isn't ready yet: NextFrame passes over it until the caller has filled the payload
    // and set the ready flag.
    m->length = length;
    return m;
  }
  return nullptr;
}

void wLinkLayer_ReleaseMessage(wLinkLayer* link, wLinkLayer_Message* message) {
  if (link->current == message) link->current = nullptr;
  // Frees through buffer, not cursor, because cursor moves into the allocation during framing and
  // writing.
  free(message->buffer);
  *message = wLinkLayer_Message{};
}

// --- handshake --------------------------------------------------------------------

int wLinkLayer_BuildRequest(wLinkLayer* link, const char* host, int port) {
  wLinkLayer_Handshake* h = link->handshake;
  if (h == nullptr) return -1;
  uint8_t key[k_KeyBytes];
  arc4random_buf(key, sizeof key);
  char keyText[k_KeyTextLength + 1];
  if (base64_encode_s(key, sizeof key, keyText, sizeof keyText) != static_cast<int>(k_KeyTextLength)) return -1;
  char portText[16] = "";
  // The default port is left out of the Host header; port 8080 appends ":8080".
  if (port != 80) snprintf(portText, sizeof portText, ":%d", port);
  static constexpr char k_Format[] =
      "GET /Tessel HTTP/1.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Host: %s%s\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "Sec-WebSocket-Key: %s\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  // The first snprintf only measures, so the allocation fits a host name of any length; the second
  // one writes the text.
  const int n = snprintf(nullptr, 0, k_Format, host, portText, keyText);
  if (n <= 0) return -1;
  char* request = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (request == nullptr) return -1;
  snprintf(request, static_cast<size_t>(n) + 1, k_Format, host, portText, keyText);
  free(h->request);
  h->request = request;
  h->requestLength = static_cast<uint32_t>(n);  // sent without the NUL
  h->requestSent = 0;
  // Fills the field exactly: 24 key characters, 36 GUID characters and the NUL make 61.
  snprintf(h->keyText, sizeof h->keyText, "%s%s", keyText, k_Guid);
  return 0;
}

void wLinkLayer_AcceptValue(const char* keyText, char out[29]) {
  SHA1Context sha;
  SHA1Reset(&sha);
  SHA1Input(&sha, reinterpret_cast<const uint8_t*>(keyText), static_cast<uint32_t>(strlen(keyText)));
  SHA1Result(&sha);
  uint8_t digest[SHA1HashSize];
  SHA1Digest(&sha, digest);
  // Writes out only after the digest is finished, so out may be the same buffer as keyText.
  // wLinkLayer_HandshakeInput relies on this.
  base64_encode_s(digest, sizeof digest, out, k_AcceptLength + 1);
}

int wLinkLayer_HandshakeInput(wLinkLayer* link, const uint8_t* bytes, uint32_t n, uint32_t* used) {
  wLinkLayer_Handshake* h = link->handshake;
  *used = n;
  if (h == nullptr || h->parseState < 0) return wLinkLayer_Input_Failed;
  const auto fail = [h] {
    h->parseState = -1;  // refused: every later pass fails too, until the connect deadline resets
    return wLinkLayer_Input_Failed;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i];
    if (c != '\n') {
      // Dropping control characters removes the '\r', so "\r\n" and a bare '\n' end a line alike.
      // Characters beyond the limit are cut off, leaving room for the NUL. The partial line stays
      // in the record, so a line may span several reads.
      if (c >= 0x20 && h->lineLength < wLinkLayer_MaxLine) h->line[h->lineLength++] = static_cast<char>(c);
      continue;
    }
    h->line[h->lineLength] = '\0';
    const int r = AnswerLine(h);
    h->lineLength = 0;
    if (r < 0) return fail();
    if (r == 0) continue;
    // The empty line: the answer is complete.
    if (!h->haveAccept) return fail();
    // Replaces the key text with the expected accept value, so this can run only once per
    // handshake. Both outcomes respect that: a mismatch sets parseState to -1, and a match frees
    // the record.
    wLinkLayer_AcceptValue(h->keyText, h->keyText);
    if (h->acceptLength != k_AcceptLength || memcmp(h->accept, h->keyText, k_AcceptLength) != 0) {
      wrintf("Client handshake key fail!\r\n");
      return fail();
    }
    // Frees the record h points to, so h must not be used after this call.
    wLinkLayer_DisposeRequest(link);
    link->state = wLinkLayer_State_Open;
    *used = i + 1;
    return wLinkLayer_Input_Opened;
  }
  return wLinkLayer_Input_More;
}

// --- frames -----------------------------------------------------------------------

void wLinkLayer_ResetParser(wLinkLayer* link) {
  // The payload must be freed before the record is overwritten, which would lose the only pointer
  // to it.
  free(link->parser.payload);
  link->parser = wLinkLayer_FrameParser{};
}

int wLinkLayer_MessageEnd(wLinkLayer* link) {
  wLinkLayer_FrameParser* p = &link->parser;
  p->state = wLinkLayer_Frame_Start;
  uint8_t* payload = p->payload;
  // Detached from the parser before the callback, so a parser reset during it can't free this
  // buffer as well. The local pointer is freed below, which makes the payload valid only for the
  // duration of the callback.
  p->payload = nullptr;
  int result = 0;
  if (!p->skip) {
    switch (p->opcode) {
      case wLinkLayer_Op_Text:
      case wLinkLayer_Op_Binary:
        // An empty frame arrives here with a null payload and length 0, since the buffer is
        // allocated only when payload bytes come in.
        if (link->messageFunc) link->messageFunc(link->messageContext, payload, static_cast<uint32_t>(p->length));
        break;
      case wLinkLayer_Op_Close: result = 1; break;
      case wLinkLayer_Op_Ping:
        // Only the latest ping is answered; a ping longer than a control frame may be is not.
        if (p->length <= wLinkLayer_MaxControlPayload) {
          // The limit above equals the size of pongPayload and also fits the 8-bit pongLength. A
          // newer ping overwrites an unanswered one.
          if (p->length > 0) memcpy(link->pongPayload, payload, p->length);
          link->pongLength = static_cast<uint8_t>(p->length);
          link->pongPending = 1;
        }
        break;
      case wLinkLayer_Op_Pong: break;
      default: wrintf("Message discarded!\r\n"); break;
    }
  }
  free(payload);
  return result;
}

int wLinkLayer_FrameInput(wLinkLayer* link, const uint8_t* bytes, uint32_t n) {
  wLinkLayer_FrameParser* p = &link->parser;
  uint32_t i = 0;
  while (i < n) {
    // Broken persists across calls: later input is refused until wLinkLayer_ResetParser clears the
    // state.
    if (p->state == wLinkLayer_Frame_Broken) return wLinkLayer_Input_Broken;
    if (p->state == wLinkLayer_Frame_Payload || p->state == wLinkLayer_Frame_Skip) {
      if (p->state == wLinkLayer_Frame_Payload && p->payload == nullptr) {
        // Length is between 1 and wLinkLayer_MaxPayload here: AfterLength has refused larger
        // frames, and empty ones never enter the payload state.
        p->payload = static_cast<uint8_t*>(malloc(p->length));
        if (p->payload == nullptr) p->state = wLinkLayer_Frame_Skip;
        p->cursor = p->payload;
      }
      // The payload bytes of this read in one run.
      const uint64_t run = p->length - p->index < n - i ? p->length - p->index : n - i;
      if (p->state == wLinkLayer_Frame_Payload) {
        memcpy(p->cursor, bytes + i, run);
        // Passing the payload index as offset keeps the key in step when a frame is split over
        // reads.
        if (p->masked) wLinkLayer_Mask(p->cursor, run, p->mask, p->index);
        p->cursor += run;
      }
      p->index += run;
      i += static_cast<uint32_t>(run);
      if (p->index < p->length) continue;
      // Bytes were counted but not stored, so the parser stays aligned with the next frame while
      // MessageEnd ignores this one.
      if (p->state == wLinkLayer_Frame_Skip) p->skip = 1;
    } else {
      const Step step = HeaderByte(p, bytes[i++]);
      if (p->state == wLinkLayer_Frame_Broken) return wLinkLayer_Input_Broken;
      if (step == Step::Taken) continue;
    }
    if (wLinkLayer_MessageEnd(link) == 1) {
      link->closed = 1;
      return wLinkLayer_Input_Failed;
    }
  }
  return wLinkLayer_Input_More;
}

void wLinkLayer_Mask(uint8_t* bytes, uint64_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  // Rotates the key to the starting offset and repeats it: for offset 5, k begins with key[1],
  // key[2], key[3], key[0]. Eight is a multiple of four, so the same word fits each following
  // block.
  for (int j = 0; j < 8; ++j) k[j] = key[(offset + j) & 3];
  uint64_t word;
  // Key and data are both loaded with memcpy, so the result doesn't depend on byte order and the
  // data needs no alignment.
  memcpy(&word, k, 8);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, bytes + i, 8);
    v ^= word;
    memcpy(bytes + i, &v, 8);
  }
  // The block loop stops at a multiple of 8, so i & 7 starts again at k[0] for the tail.
  for (; i < n; ++i) bytes[i] ^= k[i & 7];
}

void wLinkLayer_FrameMessage(wLinkLayer* link, wLinkLayer_Message* message) {
  uint8_t* payload = message->buffer + message->headerReserve;
  const uint64_t length = message->length;
  const uint32_t header = wLinkLayer_HeaderSize(length, link->masking);
  // The header ends directly before the payload, which never moves. A masked slot created for
  // 70000 bytes reserves 14; shrunk to 100 bytes it needs 6, so the frame starts at buffer + 8.
  uint8_t* frame = payload - header;  // the reserve is at least as large: the length only shrinks
  const uint8_t maskBit = link->masking ? 0x80 : 0x00;
  uint8_t* w = frame;
  *w++ = 0x80 | wLinkLayer_Op_Binary;
  if (length <= 125) {
    *w++ = static_cast<uint8_t>(maskBit | length);
  } else if (length < 65536) {
    *w++ = maskBit | 126;
    *w++ = static_cast<uint8_t>(length >> 8);
    *w++ = static_cast<uint8_t>(length);
  } else {
    *w++ = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *w++ = static_cast<uint8_t>(length >> shift);
  }
  if (link->masking) {
    arc4random_buf(message->maskingKey, sizeof message->maskingKey);
    memcpy(w, message->maskingKey, 4);
    wLinkLayer_Mask(payload, length, message->maskingKey, 0);
  }
  // From here the length includes the header and the payload is already masked, so framing a slot
  // twice would corrupt it. The sending flag in wLinkLayer_NextFrame prevents that.
  message->cursor = frame;
  message->length = header + length;
}

wLinkLayer_Message* wLinkLayer_NextFrame(wLinkLayer* link) {
  for (int i = link->nextSlot; i < wLinkLayer_Slots; ++i) {
    wLinkLayer_Message* m = &link->messages[i];
    if (m->buffer == nullptr || !m->ready || m->sending) continue;
    m->sending = 1;
    link->current = m;
    // Continuing behind the slot just taken gives later slots their turn before earlier ones that
    // were refilled.
    link->nextSlot = i + 1 < wLinkLayer_Slots ? i + 1 : 0;
    wLinkLayer_FrameMessage(link, m);
    return m;
  }
  // With nextSlot at 5 and only slot 2 ready, this call returns none, and the next one starts at 0
  // and finds it.
  link->nextSlot = 0;
  return nullptr;
}

void wLinkLayer_BuildControl(wLinkLayer* link, uint8_t opcode, const uint8_t* payload, uint32_t length) {
  // Control frames have no extended length: at most 125 fits the 7-bit field and, with 2 header
  // and 4 key bytes, the record's buffer.
  if (length > wLinkLayer_MaxControlPayload) length = wLinkLayer_MaxControlPayload;
  wLinkLayer_Control* c = &link->control;
  uint8_t* w = c->bytes;
  *w++ = static_cast<uint8_t>(0x80 | opcode);
  *w++ = static_cast<uint8_t>((link->masking ? 0x80 : 0x00) | length);
  uint8_t key[4] = {};
  if (link->masking) {
    arc4random_buf(key, sizeof key);
    memcpy(w, key, 4);
    w += 4;
  }
  if (length > 0) memcpy(w, payload, length);
  if (link->masking) wLinkLayer_Mask(w, length, key, 0);
  // An empty masked ping comes to 2 + 4 + 0 = 6 bytes.
  c->length = static_cast<uint32_t>(w - c->bytes) + length;
  c->sent = 0;
}

// --- steps over the transport -------------------------------------------------------

namespace {

int Write(wLinkLayer* link, const uint8_t* bytes, uint64_t n) {
  ClientInterface* t = link->transport;
  if (t == nullptr || t->write == nullptr) return -1;
  // The transport takes an int count, so a larger remainder is clamped and the rest goes out on
  // later passes.
  const int count = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  return t->write(t->context, bytes, count);
}

int Read(wLinkLayer* link, uint32_t size) {
  ClientInterface* t = link->transport;
  if (t == nullptr || t->read == nullptr) return -1;
  return t->read(t->context, link->receive, static_cast<int>(size));
}

// Writes what is left of the control frame: true when none is left.
bool WriteControl(wLinkLayer* link, uint32_t now, int* result) {
  wLinkLayer_Control* c = &link->control;
  // An empty record has sent and length both 0 and so counts as fully written.
  if (c->sent >= c->length) return true;
  const int r = Write(link, c->bytes + c->sent, c->length - c->sent);
  if (r < 0) {
    *result = wLinkLayer_Input_Failed;
    return false;
  }
  if (r > 0) {
    c->sent += static_cast<uint32_t>(r);
    link->lastProgress = now;
  }
  // A partial write returns false without touching *result, so the caller ends the pass with More
  // and resumes at sent next time.
  if (c->sent < c->length) return false;
  *c = wLinkLayer_Control{};
  return true;
}

}  // namespace

int wLinkLayer_SendRequest(wLinkLayer* link, const char* host, int port, uint32_t now) {
  wLinkLayer_Handshake* h = link->handshake;
  if (h == nullptr || h->request == nullptr) {
    if (wLinkLayer_BuildRequest(link, host, port) != 0) {
      wrintf("Handshake client request alloc failed!\r\n");
      return wLinkLayer_Input_Failed;
    }
    h = link->handshake;
  }
  const int r =
      Write(link, reinterpret_cast<const uint8_t*>(h->request) + h->requestSent, h->requestLength - h->requestSent);
  if (r < 0) return wLinkLayer_Input_Failed;
  if (r == 0) {
    // Zero means the transport took nothing. The unsigned difference stays right even if the
    // seconds counter wraps.
    if (now - link->lastProgress <= wLinkLayer_StallSeconds) return wLinkLayer_Input_More;
    free(h->request);
    h->request = nullptr;
    return wLinkLayer_Input_Failed;
  }
  h->requestSent += static_cast<uint32_t>(r);
  link->lastProgress = now;
  if (h->requestSent >= h->requestLength) {
    free(h->request);
    h->request = nullptr;
    link->state = wLinkLayer_State_AwaitAnswer;
  }
  return wLinkLayer_Input_More;
}

int wLinkLayer_ReadAnswer(wLinkLayer* link, uint32_t now) {
  // An answer already refused fails at once, without reading more from the transport.
  if (link->handshake != nullptr && link->handshake->parseState < 0) return wLinkLayer_Input_Failed;
  const int r = Read(link, wLinkLayer_ReadSizeHandshake);
  // No data and a read error are treated alike here; only the time since the last received byte
  // decides on failure.
  if (r <= 0)
    return now - link->lastReceive > wLinkLayer_SilenceSeconds ? wLinkLayer_Input_Failed : wLinkLayer_Input_More;
  link->lastReceive = now;
  uint32_t used = 0;
  const int result = wLinkLayer_HandshakeInput(link, link->receive, static_cast<uint32_t>(r), &used);
  // If 128 bytes were read and the answer ended at byte 100, the other 28 are already frames and
  // must reach the parser now, as the next read overwrites the buffer.
  if (result != wLinkLayer_Input_Opened || used >= static_cast<uint32_t>(r)) return result;
  // Frames the relay sent right behind its answer.
  const int frames = wLinkLayer_FrameInput(link, link->receive + used, static_cast<uint32_t>(r) - used);
  // A close frame or an oversized one right behind the answer takes precedence over reporting the
  // link as opened.
  return frames == wLinkLayer_Input_More ? wLinkLayer_Input_Opened : frames;
}

int wLinkLayer_ReadFrames(wLinkLayer* link, uint32_t now) {
  const int r = Read(link, wLinkLayer_ReadSizeFrames);
  if (r <= 0) {
    if (now - link->lastReceive <= wLinkLayer_SilenceSeconds) return wLinkLayer_Input_More;
    wLinkLayer_ResetParser(link);
    return wLinkLayer_Input_Failed;
  }
  link->lastReceive = now;
  // One read holds at most 127 bytes, so a frame of 10240 payload bytes takes at least 81 passes;
  // the parser carries its state between them.
  return wLinkLayer_FrameInput(link, link->receive, static_cast<uint32_t>(r));
}

int wLinkLayer_WriteFrames(wLinkLayer* link, uint32_t now) {
  int result = wLinkLayer_Input_More;
  // A control frame left half written must be finished first, since other bytes put in between
  // would corrupt the stream.
  if (!WriteControl(link, now, &result)) return result;
  if (link->current == nullptr) {
    // Between frames: our own control frames first.
    if (link->pongPending) {
      // Cleared before building, because the payload is copied into the control record. A ping
      // arriving while this pong is still being written can then queue its own answer.
      link->pongPending = 0;
      wLinkLayer_BuildControl(link, wLinkLayer_Op_Pong, link->pongPayload, link->pongLength);
    } else if (now - link->lastPing >= wLinkLayer_PingSeconds) {
      // Counts from when the ping is built, not from when it is fully written. A pending pong goes
      // first, and a due ping waits for a later pass between frames.
      link->lastPing = now;
      wLinkLayer_BuildControl(link, wLinkLayer_Op_Ping, nullptr, 0);
    }
    // Data may follow only after the whole control frame is out; a partial write ends the pass
    // here.
    if (!WriteControl(link, now, &result)) return result;
    if (wLinkLayer_NextFrame(link) == nullptr) return wLinkLayer_Input_More;
  }
  wLinkLayer_Message* m = link->current;
  const int r = Write(link, m->cursor, m->length);
  if (r < 0) {
    // Part of the frame may already be out, so it can't be resumed elsewhere; the message is
    // dropped, not queued again.
    wLinkLayer_ReleaseMessage(link, m);
    return wLinkLayer_Input_Failed;
  }
  if (r > 0) {
    m->cursor += r;
    m->length -= static_cast<uint64_t>(r);
    link->lastProgress = now;
  }
  // Releasing the slot also clears link->current, which lets the next pass send a control frame or
  // pick another slot.
  if (m->length == 0) wLinkLayer_ReleaseMessage(link, m);
  return wLinkLayer_Input_More;
}
