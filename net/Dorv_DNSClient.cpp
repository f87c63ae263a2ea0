/*
 * Resolves host names to IPv4 addresses over UDP without blocking, keeping the results in a fixed
 * table of entries inside one global client. Resolve answers from the table or has Send issue a
 * query and returns at once, so callers ask again until the address is there. A worker task reads
 * at most one datagram per step, parses it, matches it to its entry and then ages the table.
 * Initialize comes first, and nothing here locks the table, so Resolve must not run at the same
 * time as the task's step.
 */
#include "net/Dorv_DNSClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/StateMachineWorker.h"
#include "core/foundation/Buffer.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "core/foundation/wString.h"

Dorv_DNSClient* g_Dorv_DNSClient = nullptr;

namespace {

// Id, flags and four counts, two bytes each; the first question starts right behind them.
constexpr size_t k_HeaderSize = 12;
constexpr uint16_t k_FlagResponse = 0x8000;          // QR
constexpr uint16_t k_FlagRecursionDesired = 0x0100;  // RD
constexpr uint16_t k_TypeA = 1;
constexpr uint16_t k_ClassIN = 1;
constexpr size_t k_MaxDatagram = 4096;
constexpr int k_MaxPointers = 64;  // more jumps than any honest name needs: a loop
// As a wake time this never comes due, so the task sleeps until Wake sets its time to 0.
constexpr uint64_t k_Asleep = UINT64_MAX;

const char* StateText(int32_t state) { return state == Dorv_DNSClient_Entry_Resolved ? "Resolved" : "Error"; }

// Gives the address in host byte order and leaves *address untouched on failure, which lets
// Resolve try any host here first and fall through to a lookup.
bool ParseDottedQuad(const char* text, uint32_t* address) {
  in_addr parsed{};
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// The plain fields keep host byte order and the sockaddr network order. Recv compares senders with
// the sockaddr, so after a change replies from the previous server are ignored and queries still
// open there end by their time-out.
void SetServer(Dorv_DNSClient* c, uint32_t address, uint16_t port) {
  c->server_address = address;
  c->server_port = port;
  c->server = sockaddr_in{};
  c->server.sin_family = AF_INET;
  c->server.sin_port = htons(port);
  c->server.sin_addr.s_addr = htonl(address);
}

uint16_t RandomId() { return static_cast<uint16_t>(arc4random_uniform(65536)); }

void Wake(Dorv_DNSClient* c) {
  if (c->task != nullptr) c->task->wake_ms = 0;
}

// Case does not matter but the length must match, so "example.com" and "example.com." get separate
// entries.
Dorv_DNSClient_Entry* Find(Dorv_DNSClient* c, const char* name) {
  size_t length = strlen(name);
  for (Dorv_DNSClient_Entry& e : c->entries) {
    if (e.name != nullptr && e.length == length && strcasecmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

// A free entry, else the least recently asked-for one that has no query
// running (its name is disposed); none when every entry waits for an answer.
Dorv_DNSClient_Entry* TakeEntry(Dorv_DNSClient* c) {
  Dorv_DNSClient_Entry* oldest = nullptr;
  for (Dorv_DNSClient_Entry& e : c->entries) {
    if (e.name == nullptr) return &e;
    // A pending entry is never evicted, because its reply would then find no entry to settle.
    if (e.state == Dorv_DNSClient_Entry_Pending) continue;
    if (oldest == nullptr || e.used < oldest->used) oldest = &e;
  }
  if (oldest != nullptr) Dorv_DNSClient_DisposeItem(oldest);
  return oldest;
}

// 0, -1 no entry can be had, -2 the name cannot be stored.
int NewItem(Dorv_DNSClient* c, const char* name, uint64_t now, Dorv_DNSClient_Entry** out) {
  Dorv_DNSClient_Entry* e = TakeEntry(c);
  if (e == nullptr) return -1;
  char* copy = strdup_(name);
  if (copy == nullptr) return -2;
  *e = Dorv_DNSClient_Entry{};
  e->name = copy;
  e->length = strlen(copy);
  e->state = Dorv_DNSClient_Entry_New;
  e->time = now;
  wrintf("\r\nDorv_DNSClient allocated new entry \"%s\"\r\n\r\n", name);
  *out = e;
  return 0;
}

// The question name as labels: 0, -2 too long, -3 a label too long or empty.
int WriteName(Buffer* b, const char* name) {
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '.') --length;  // a fully qualified name
  if (length > Dorv_DNSClient_MaxName) return Dorv_DNSClient_Send_NameTooLong;
  size_t start = 0;
  while (start < length) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', length - start));
    size_t end = dot ? static_cast<size_t>(dot - name) : length;
    size_t label = end - start;
    // An empty label, as in the middle of "a..b", would be written as a zero byte and end the name
    // early.
    if (label == 0 || label > Dorv_DNSClient_MaxLabel) return Dorv_DNSClient_Send_BadLabel;
    Buffer_AddUInt8(b, static_cast<uint8_t>(label));
    Buffer_AddBuffer(b, name + start, static_cast<uint32_t>(label));
    start = end + 1;
  }
  // The loop does not run for "" or ".", so the missing label is caught here.
  if (length == 0) return Dorv_DNSClient_Send_BadLabel;
  Buffer_AddUInt8(b, 0);
  return Dorv_DNSClient_Send_OK;
}

uint16_t Load16(const uint8_t* p) { return Memory_Load<uint16_t>(p, std::endian::big); }
uint32_t Load32(const uint8_t* p) { return Memory_Load<uint32_t>(p, std::endian::big); }

// Takes a parsed response for the entry it answers: 0 resolved; -1 no entry
// asked it; 1 it holds no usable A record.
int HandleResponse(Dorv_DNSClient* c, const Dorv_DNSClient_Response& r, uint64_t now) {
  Dorv_DNSClient_Entry* e = nullptr;
  for (Dorv_DNSClient_Entry& candidate : c->entries) {
    // An entry in state New has sent nothing, so its query_id means nothing yet. The other states
    // are accepted, so an answer that arrives after the time-out still resolves a held entry.
    if (candidate.name != nullptr && candidate.query_id == r.id && candidate.state != Dorv_DNSClient_Entry_New &&
        r.qd >= 1 && r.qtype == k_TypeA && r.qclass == k_ClassIN) {
      // The id alone is guessable; the echoed question must name this entry.
      char asked[Dorv_DNSClient_MaxName + 2];
      snprintf(asked, sizeof asked, "%s", candidate.name);
      size_t n = strlen(asked);
      // ParseName yields no trailing dot, so one on the stored name is cut before the comparison.
      if (n > 0 && asked[n - 1] == '.') asked[n - 1] = '\0';
      if (strcasecmp(asked, r.question) == 0) e = &candidate;
    }
  }
  if (e == nullptr) return -1;
  for (int i = 0; i < r.answers; ++i) {
    const Dorv_DNSClient_Answer& a = r.answer[i];
    // Records of other types, such as aliases, may come before the address; the first usable A
    // record is the one taken.
    if (a.type != k_TypeA) {
      wrintf("Ignore answer type %u\r\n", a.type);
      continue;
    }
    if (a.length != 4) {
      wrintf("Warning! Wrong A type answer data length! > %u\r\n", a.length);
      continue;
    }
    // A TTL with the top bit set counts as 0.
    int32_t ttl = a.ttl > 0x7FFFFFFFu ? 0 : static_cast<int32_t>(a.ttl);
    e->time = now;
    // The minimum keeps an answer with TTL 0 in the table for a while, so that callers who poll
    // get to see it before it expires.
    e->ttl = ttl < Dorv_DNSClient_MinTTL ? Dorv_DNSClient_MinTTL : ttl;
    e->address = Load32(a.data);
    e->stale = 0;
    e->state = Dorv_DNSClient_Entry_Resolved;
    in_addr shown{htonl(e->address)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &shown, text, sizeof text);
    wrintf("%s resolved to %s (TTL: %i)\r\n\r\n\r\n", e->name, text, static_cast<int32_t>(a.ttl));
    return 0;
  }
  // The entry stays pending here, so a reply without an address ends the same way as no reply,
  // through the time-out in Maintain.
  return 1;
}

// Moves entries on by time alone. An unanswered query falls back to the old address if there is
// one; otherwise the entry is held for Dorv_DNSClient_HoldMS and then freed.
void Maintain(Dorv_DNSClient* c, uint64_t now) {
  for (Dorv_DNSClient_Entry& e : c->entries) {
    if (e.name == nullptr) continue;
    switch (e.state) {
      // An entry still New at this point had its send fail, since a successful Send makes it
      // pending at once.
      case Dorv_DNSClient_Entry_New: Dorv_DNSClient_DisposeItem(&e); break;
      case Dorv_DNSClient_Entry_Pending:
        if (now - e.sent < Dorv_DNSClient_QueryTimeoutMS) break;
        // Address 0 stands for "never resolved".
        if (e.address != 0) {
          e.state = Dorv_DNSClient_Entry_Resolved;  // the old address goes on being handed out
          e.stale = 1;
        } else {
          e.state = Dorv_DNSClient_Entry_Held;
          e.time = now;
        }
        break;
      case Dorv_DNSClient_Entry_Failed: e.state = Dorv_DNSClient_Entry_Held; break;
      case Dorv_DNSClient_Entry_Held:
        if (now - e.time >= Dorv_DNSClient_HoldMS) Dorv_DNSClient_DisposeItem(&e);
        break;
      default: break;
    }
  }
}

// Held entries count because a later step must free them. Resolved ones need no step, as Resolve
// checks their expiry itself.
bool AnyOutstanding(const Dorv_DNSClient* c) {
  for (const Dorv_DNSClient_Entry& e : c->entries) {
    if (e.name != nullptr && (e.state == Dorv_DNSClient_Entry_Pending || e.state == Dorv_DNSClient_Entry_Held))
      return true;
  }
  return false;
}

}  // namespace

// Replaces any existing client. The result is none only when memory runs out: without a valid
// server or a socket the client is still returned, and then literal addresses and "localhost"
// resolve while other names give an error.
Dorv_DNSClient* Dorv_DNSClient_Initialize(const char* server, uint16_t port) {
  Dorv_DNSClient_Dispose();
  Dorv_DNSClient* c = new (std::nothrow) Dorv_DNSClient{};
  wrintf("Dorv_DNSClient_Initialize: %p\r\n", static_cast<void*>(c));
  if (c == nullptr) return nullptr;
  c->socket = -1;
  c->next_id = RandomId();
  g_Dorv_DNSClient = c;
  uint32_t address = 0;
  if (!ParseDottedQuad(server, &address)) {
    wrintf("Dorv_DNSClient: the server \"%s\" is no IPv4 address\r\n", server ? server : "");
    return c;
  }
  SetServer(c, address, port);
  c->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (c->socket < 0) {
    wrintf("Dorv_DNSClient socket: %i\r\n", errno);
    return c;
  }
  c->task = StateMachineWorker_CreateTask(c, &Dorv_DNSClient_Work, "Dorv_DNSClient", nullptr);
  if (c->task != nullptr) c->task->wake_ms = k_Asleep;
  return c;
}

// Changes only the destination and keeps the port; it opens no socket.
int Dorv_DNSClient_SetServer(const char* server) {
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  uint32_t address = 0;
  if (c == nullptr || !ParseDottedQuad(server, &address)) return -1;
  SetServer(c, address, c->server_port);
  return 0;
}

// Never waits: a name not in the table starts a query and returns pending, and the caller repeats
// the call. *address is written only when a literal, cached or stale address is handed out.
int Dorv_DNSClient_Resolve(const char* host, uint32_t* address) {
  if (host == nullptr || address == nullptr) return Dorv_DNSClient_Error;
  if (strcasecmp(host, "localhost") == 0) {
    *address = INADDR_LOOPBACK;
    return Dorv_DNSClient_Resolved;
  }
  if (ParseDottedQuad(host, address)) return Dorv_DNSClient_Resolved;
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  if (c == nullptr) return Dorv_DNSClient_Error;

  uint64_t now = SystemMonotonicMS(nullptr);
  Dorv_DNSClient_Entry* e = Find(c, host);
  if (e == nullptr) {
    int rc = NewItem(c, host, now, &e);
    if (rc != 0) {
      wrintf("Dorv_DNSClient_NewItem: %i\r\n", rc);
      return Dorv_DNSClient_Error;
    }
  }
  // A counter instead of the time gives each call its own rank, so TakeEntry can order entries
  // used within the same millisecond.
  e->used = ++c->use_clock;

  switch (e->state) {
    case Dorv_DNSClient_Entry_Resolved:
      // The TTL is in seconds and the clock in milliseconds: with a TTL of 300 the entry serves
      // for 300000 ms after `time`.
      if (now < e->time + static_cast<uint64_t>(e->ttl) * 1000) {
        wrintf("Found cache entry \"%s\". Entry is in state: %s\r\n", e->name, "Resolved");
        *address = e->address;
        return Dorv_DNSClient_Resolved;
      }
      if (e->stale) {
        wrintf("Found cache entry \"%s\". Entry is in state (STALE): %s\r\n", e->name, "Resolved");
        *address = e->address;
      }
      break;
    case Dorv_DNSClient_Entry_Pending:
      if (!e->stale) return Dorv_DNSClient_Pending;
      // An expired address goes on serving while its new query runs.
      *address = e->address;
      return Dorv_DNSClient_StaleResolved;
    case Dorv_DNSClient_Entry_Failed: e->state = Dorv_DNSClient_Entry_Held; break;
    case Dorv_DNSClient_Entry_Held:
      wrintf("Found cache entry \"%s\". Entry is in state: %s\r\n", e->name, StateText(e->state));
      break;
    default: break;
  }

  // Reached by new, expired, failed and held entries. If the send fails the entry keeps its state,
  // and a stale address is still reported as usable.
  int rc = Dorv_DNSClient_Send(e);
  if (rc != 0) {
    wrintf("Dorv_DNSClient_Send: %i\r\n", rc);
    return e->stale ? Dorv_DNSClient_StaleResolved : Dorv_DNSClient_Error;
  }
  Wake(c);
  // Send has just made the state pending, so this hands an entry state out as a result code; the
  // two enumerations must agree on that value.
  return e->stale ? Dorv_DNSClient_StaleResolved : e->state;
}

int Dorv_DNSClient_Send(Dorv_DNSClient_Entry* entry) {
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  if (entry == nullptr || entry->name == nullptr) return Dorv_DNSClient_Send_NotSent;
  // Header, the longest name with its two extra bytes, then type and class.
  uint8_t memory[k_HeaderSize + Dorv_DNSClient_MaxName + 2 + 4];
  Buffer b{};
  Buffer_SetBorrowed(&b, memory, sizeof memory, 0);
  uint16_t id = c != nullptr ? c->next_id : RandomId();
  Buffer_AddUInt16(&b, id);
  Buffer_AddUInt16(&b, k_FlagRecursionDesired);
  Buffer_AddUInt16(&b, 1);  // one question
  Buffer_AddUInt16(&b, 0);
  Buffer_AddUInt16(&b, 0);
  Buffer_AddUInt16(&b, 0);
  int rc = WriteName(&b, entry->name);
  if (rc != Dorv_DNSClient_Send_OK) {
    wrintf("Dorv_DNSClient_WriteName: %i\r\n", rc);
    return rc;
  }
  Buffer_AddUInt16(&b, k_TypeA);
  Buffer_AddUInt16(&b, k_ClassIN);
  // Checked after the name is encoded, so a malformed name gets its own error code even without a
  // socket.
  if (c == nullptr || c->socket < 0) return Dorv_DNSClient_Send_NotSent;
  ssize_t n =
      sendto(c->socket, b.m_Buffer, b.m_DataSize, 0, reinterpret_cast<const sockaddr*>(&c->server), sizeof c->server);
  if (n != static_cast<ssize_t>(b.m_DataSize)) {
    wrintf("sendto: %i\r\n", static_cast<int>(n));
    return Dorv_DNSClient_Send_NotSent;
  }
  c->next_id = RandomId();  // a counter would let anyone predict the next id
  uint64_t now = SystemMonotonicMS(nullptr);
  // The entry changes only once the datagram has gone out, so a failed send leaves an earlier
  // result intact.
  entry->query_id = id;
  entry->state = Dorv_DNSClient_Entry_Pending;
  entry->sent = now;
  // A stale entry keeps its old time and so stays expired; a new time would make the old address
  // count as fresh for another TTL.
  if (!entry->stale) entry->time = now;
  return Dorv_DNSClient_Send_OK;
}

// Reads a possibly compressed name into dotted text, which needs room for Dorv_DNSClient_MaxName
// characters and the terminator. *end is where the record continues after the name, and is to be
// used only when the result is OK.
int Dorv_DNSClient_ParseName(const uint8_t* data, size_t size, size_t offset, char* text, size_t* end) {
  size_t length = 0;  // characters written to text
  size_t at = offset;
  bool jumped = false;
  int pointers = 0;
  text[0] = '\0';
  for (;;) {
    if (at >= size) return Dorv_DNSClient_Name_PastEnd;
    uint8_t b = data[at];
    if ((b & 0xC0) == 0xC0) {
      if (size - at < 2) return Dorv_DNSClient_Name_PastEnd;
      // The low 14 bits are an offset from the start of the message: C0 0C points to 12, the name
      // right after the header.
      size_t target = Load16(data + at) & 0x3FFF;
      if (target >= size) return Dorv_DNSClient_Name_PointerPastEnd;
      if (++pointers > k_MaxPointers) return Dorv_DNSClient_Name_PointerLoop;
      // The record goes on behind the first pointer, wherever later jumps lead, so only that one
      // sets *end.
      if (!jumped) *end = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((b & 0xC0) != 0) return Dorv_DNSClient_Name_BadLabelType;
    if (b == 0) break;
    if (size - at - 1 < b) return Dorv_DNSClient_Name_PastEnd;
    // The separating dot counts too: with "www" in text, the label "example" adds 8 and makes 11
    // characters.
    size_t added = (length > 0 ? 1 : 0) + b;
    if (length + added > Dorv_DNSClient_MaxName) return Dorv_DNSClient_Name_TooLong;
    if (length > 0) text[length++] = '.';
    memcpy(text + length, data + at + 1, b);
    length += b;
    at += 1 + static_cast<size_t>(b);
  }
  text[length] = '\0';
  if (!jumped) *end = at + 1;
  return Dorv_DNSClient_Name_OK;
}

// Walks the questions and answers, checking each length against what is left of the datagram, so a
// false count in the header fails at the end of the data. The answers point into `data` and are
// valid only as long as that buffer.
int Dorv_DNSClient_ParseResponse(const uint8_t* data, size_t size, Dorv_DNSClient_Response* out) {
  auto fail = [](const char* step, int code, int result) {
    wrintf("%s: %i\r\n", step, code);
    wrintf("Dorv_DNSClient_ParseResponse: %i\r\n", result);
    return result;
  };
  // Cleared first because Recv reuses one response object, and an early failure must not leave the
  // previous datagram's answers in it.
  out->answers = 0;
  out->question[0] = '\0';
  out->qtype = 0;
  out->qclass = 0;
  if (data == nullptr || size < k_HeaderSize) return fail("Dorv_DNSClient_ParseHeader", -1, Dorv_DNSClient_Parse_Short);
  out->id = Load16(data);
  out->flags = Load16(data + 2);
  out->qd = Load16(data + 4);
  out->an = Load16(data + 6);
  out->ns = Load16(data + 8);
  out->ar = Load16(data + 10);

  size_t offset = k_HeaderSize;
  char name[Dorv_DNSClient_MaxName + 2];
  for (unsigned i = 0; i < out->qd; ++i) {
    size_t end = 0;
    int rc = Dorv_DNSClient_ParseName(data, size, offset, name, &end);
    if (rc != 0) return fail("Dorv_DNSClient_ParseName", rc, Dorv_DNSClient_Parse_BadName);
    // ParseName leaves end at or below size, so this subtraction cannot wrap.
    if (size - end < 4) return fail("Dorv_DNSClient_ParseQuestion", -1, Dorv_DNSClient_Parse_BadQuestion);
    if (i == 0) {
      // Copies the whole array, so `question` must be at least as large as `name`.
      memcpy(out->question, name, sizeof name);
      out->qtype = Load16(data + end);
      out->qclass = Load16(data + end + 2);
    }
    offset = end + 4;
  }
  for (unsigned i = 0; i < out->an; ++i) {
    size_t end = 0;
    int rc = Dorv_DNSClient_ParseName(data, size, offset, name, &end);
    if (rc != 0) return fail("Dorv_DNSClient_ParseName", rc, Dorv_DNSClient_Parse_BadName);
    if (size - end < 10) return fail("Dorv_DNSClient_ParseAnswer", -1, Dorv_DNSClient_Parse_BadAnswer);
    uint16_t length = Load16(data + end + 8);
    if (size - end - 10 < length) return fail("Dorv_DNSClient_ParseAnswer", -2, Dorv_DNSClient_Parse_BadAnswer);
    // Answers beyond the limit are not stored but are still walked and checked, so a malformed one
    // rejects the whole response.
    if (out->answers < Dorv_DNSClient_MaxAnswers) {
      Dorv_DNSClient_Answer& a = out->answer[out->answers++];
      a.type = Load16(data + end);
      a.klass = Load16(data + end + 2);
      a.ttl = Load32(data + end + 4);
      a.length = length;
      a.data = data + end + 10;
    }
    offset = end + 10 + length;
  }
  printf("header.an: %u\r\n", out->an);
  return Dorv_DNSClient_Parse_OK;
}

// Takes at most one datagram. 0 also covers nothing to read, a foreign sender and a reply without
// a usable address; negative results are receive, parse, not-a-response and no-matching-entry
// failures.
int Dorv_DNSClient_Recv(uint64_t now) {
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  if (c == nullptr || c->socket < 0) return 0;
  uint8_t datagram[k_MaxDatagram];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = recvfrom(c->socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    wrintf("Dorv_DNSClient recvfrom: %i\r\n", errno);
    return -1;
  }
  // Only the configured server's answers count: address and port.
  if (fromLength != sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != c->server.sin_addr.s_addr ||
      from.sin_port != c->server.sin_port) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    wrintf("Dorv_DNSClient: datagram from %s:%u ignored\r\n", text, ntohs(from.sin_port));
    return 0;
  }
  // Too large to keep whole on the stack of a task step; one per turn.
  static Dorv_DNSClient_Response response;
  if (Dorv_DNSClient_ParseResponse(datagram, static_cast<size_t>(n), &response) != 0) return -2;
  if ((response.flags & k_FlagResponse) == 0) {
    wrintf("Dorv_DNSClient_Recv: %i\r\n", -3);  // a query, not an answer
    return -3;
  }
  int rc = HandleResponse(c, response, now);
  if (rc != 0) wrintf("Dorv_DNSClient_HandleResponse: %i\r\n", rc);
  return rc < 0 ? -4 : 0;
}

void Dorv_DNSClient_Work(StateMachineTask* task, uint64_t now) {
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  if (c == nullptr || task == nullptr) return;
  // Wake can bring the task here early, but steps stay at least one period apart: woken at 1000
  // with next_run 1040, it goes back to sleep until 1040.
  if (now < c->next_run) {
    task->wake_ms = c->next_run;
    return;
  }
  c->next_run = now + Dorv_DNSClient_PeriodMS;
  // Reading before ageing lets an answer that is already waiting count, even if its query would
  // time out in this same step.
  Dorv_DNSClient_Recv(now);
  Maintain(c, now);
  // Without a query running or a failure held, nothing is due until the next send.
  task->wake_ms = AnyOutstanding(c) ? c->next_run : k_Asleep;
}

// Frees the name and resets the entry; a null name is what marks it as free for TakeEntry and
// Find.
void Dorv_DNSClient_DisposeItem(Dorv_DNSClient_Entry* entry) {
  if (entry == nullptr) return;
  wrintf("\r\nDorv_DNSClient dispose entry \"%s\"\r\n", entry->name ? entry->name : "");
  free(entry->name);
  *entry = Dorv_DNSClient_Entry{};
}

void Dorv_DNSClient_Dispose() {
  Dorv_DNSClient* c = g_Dorv_DNSClient;
  if (c == nullptr) return;
  wrintf("Dorv_DNSClient_Dispose: %p\r\n", static_cast<void*>(c));
  // The task is only marked as removed here. Work looks the client up through the global pointer,
  // so a step that runs while there is no client returns at once.
  if (c->task != nullptr) c->task->removed = 1;
  for (Dorv_DNSClient_Entry& e : c->entries) {
    if (e.name != nullptr) Dorv_DNSClient_DisposeItem(&e);
  }
  if (c->socket >= 0) close(c->socket);
  delete c;
  g_Dorv_DNSClient = nullptr;
}
