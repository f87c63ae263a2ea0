// The system's own asynchronous DNS client. Standard A queries (RFC 1035)
// over UDP to one server; up to 16 names with their IPv4 addresses in a cache
// that honours the answers' TTL (at least 10 s). Callers poll
// Dorv_DNSClient_Resolve, which answers at once from the cache or reports a
// running query; the client's task "Dorv_DNSClient" collects the answers.
// "localhost" and dotted quads never cause a query.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct StateMachineTask;

constexpr int Dorv_DNSClient_Entries = 16;
constexpr uint16_t Dorv_DNSClient_Port = 53;
constexpr int32_t Dorv_DNSClient_MinTTL = 10;              // s, the least an answer is kept
constexpr uint64_t Dorv_DNSClient_PeriodMS = 100;          // the task works at most this often
constexpr uint64_t Dorv_DNSClient_QueryTimeoutMS = 10000;  // a query without answer gives up after this
constexpr uint64_t Dorv_DNSClient_HoldMS = 10000;          // a failed name is kept this long
constexpr size_t Dorv_DNSClient_MaxName = 254;             // characters of a host name
constexpr size_t Dorv_DNSClient_MaxLabel = 63;             // characters of one label

// Results of Dorv_DNSClient_Resolve.
enum Dorv_DNSClient_Result : int {
  Dorv_DNSClient_Pending = 1,        // ask again later
  Dorv_DNSClient_Resolved = 2,       // address filled
  Dorv_DNSClient_StaleResolved = 3,  // an expired address handed out while a new query runs
  Dorv_DNSClient_Error = 4,
};

enum Dorv_DNSClient_EntryState : int32_t {
  Dorv_DNSClient_Entry_New = 0,
  Dorv_DNSClient_Entry_Pending = 1,
  Dorv_DNSClient_Entry_Resolved = 2,
  Dorv_DNSClient_Entry_Failed = 3,
  Dorv_DNSClient_Entry_Held = 4,
};

// A cache entry; all zero when free.
struct Dorv_DNSClient_Entry {
  uint8_t stale;      // 1: the address has expired and is handed out while a new query runs
  char* name;         // the host name asked for (owned); none when the entry is free
  size_t length;      // characters of name (compared before the name itself)
  int32_t state;      // Dorv_DNSClient_EntryState
  uint16_t query_id;  // id of the query last sent
  uint64_t time;      // monotonic ms: address received; query sent (entry without a stale
                      // address); failure (held entry)
  uint64_t sent;      // monotonic ms the last query was sent (its time-out runs from here)
  int32_t ttl;        // s, from the answer, at least 10
  uint32_t address;   // IPv4, host byte order; 0 until the first answer
  uint64_t used;      // use stamp of the last request (the least recent one is evicted)
};

struct Dorv_DNSClient {
  uint32_t server_address;  // IPv4 of the DNS server, host byte order
  uint16_t server_port;     // 53
  int socket;               // non-blocking IPv4 UDP socket for all queries; -1 when none
  sockaddr_in server;       // where queries go and the only sender whose answers count
  uint16_t next_id;         // id of the next query, drawn at random after every use
  StateMachineTask* task;   // the task "Dorv_DNSClient"; none when the socket did not open
  uint64_t next_run;        // monotonic ms before which the task does nothing
  uint64_t use_clock;       // counts requests; stamps Dorv_DNSClient_Entry::used
  Dorv_DNSClient_Entry entries[Dorv_DNSClient_Entries];
};

// The one client of the process; none before start-up and after shutdown.
extern Dorv_DNSClient* g_Dorv_DNSClient;

// Start-up: logs "Dorv_DNSClient_Initialize: %p\r\n", sets the server (a
// dotted quad; anything else is logged and leaves the client without a
// socket) and port, opens the socket and creates the task (only when the
// socket opened). Returns g_Dorv_DNSClient, or none out of memory. A client
// that exists already is disposed first.
Dorv_DNSClient* Dorv_DNSClient_Initialize(const char* server, uint16_t port);
// Points the client at another server (a dotted quad) from now on; answers to
// queries already sent to the old one no longer count. 0, or -1 when the text
// is no IPv4 address or no client exists (nothing changes).
int Dorv_DNSClient_SetServer(const char* server);

// 1 pending; 2 resolved (address filled); 3 an expired address handed out
// while a new query runs (address filled); 4 error (no client, cache full of
// pending names, the name cannot be stored or sent). "localhost" and a dotted
// quad give 2 without any query.
int Dorv_DNSClient_Resolve(const char* host, uint32_t* address);

// Results of Dorv_DNSClient_Send.
enum Dorv_DNSClient_Send_Result : int {
  Dorv_DNSClient_Send_OK = 0,
  Dorv_DNSClient_Send_NameTooLong = -2,  // longer than 254 characters
  Dorv_DNSClient_Send_BadLabel = -3,     // a label longer than 63 characters, or empty
  Dorv_DNSClient_Send_NotSent = -4,
};

// Sends the query for an entry: 0; -2 name longer than 254 characters; -3 a
// label longer than 63 characters (or empty); -4 the datagram was not sent
// whole (or there is no socket). On success the entry is pending.
int Dorv_DNSClient_Send(Dorv_DNSClient_Entry* entry);

// A parsed response: the header, the first question and the answers.
struct Dorv_DNSClient_Answer {
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;         // s, as received
  uint16_t length;      // bytes of data
  const uint8_t* data;  // into the datagram
};
constexpr int Dorv_DNSClient_MaxAnswers = 64;  // answers past these are not looked at
struct Dorv_DNSClient_Response {
  uint16_t id;
  uint16_t flags;
  uint16_t qd, an, ns, ar;                    // section counts as received
  char question[Dorv_DNSClient_MaxName + 2];  // the first question's name
  uint16_t qtype;
  uint16_t qclass;
  int answers;  // answers stored below
  Dorv_DNSClient_Answer answer[Dorv_DNSClient_MaxAnswers];
};

// Results of Dorv_DNSClient_ParseName.
enum Dorv_DNSClient_Name_Result : int {
  Dorv_DNSClient_Name_OK = 0,
  Dorv_DNSClient_Name_PastEnd = -1,       // the name runs past the datagram
  Dorv_DNSClient_Name_BadLabelType = -2,  // neither length nor pointer
  Dorv_DNSClient_Name_PointerPastEnd = -3,
  Dorv_DNSClient_Name_PointerLoop = -4,  // too many pointers
  Dorv_DNSClient_Name_TooLong = -5,      // longer than 254 characters
};

// Results of Dorv_DNSClient_ParseResponse.
enum Dorv_DNSClient_Parse_Result : int {
  Dorv_DNSClient_Parse_OK = 0,
  Dorv_DNSClient_Parse_Short = -1,  // shorter than the header
  Dorv_DNSClient_Parse_BadName = -2,
  Dorv_DNSClient_Parse_BadQuestion = -3,
  Dorv_DNSClient_Parse_BadAnswer = -4,
};

// Reads the (possibly compressed) name at offset into text (at least 256
// bytes), dotted, without the final dot ("" for the root); end receives the
// offset after the name where it stands in the datagram. 0; -1 the name runs
// past the datagram; -2 a label type other than length or pointer; -3 a
// pointer past the datagram; -4 too many pointers (a loop); -5 longer than 254.
int Dorv_DNSClient_ParseName(const uint8_t* data, size_t size, size_t offset, char* text, size_t* end);
// Parses a whole datagram into out: 0; -1 shorter than the header; -2 a bad
// name; -3 a bad question; -4 a bad answer record. Each failure is logged.
int Dorv_DNSClient_ParseResponse(const uint8_t* data, size_t size, Dorv_DNSClient_Response* out);
// Receives and handles one datagram at now: 0 none waiting or handled; < 0
// the codes logged on the way.
int Dorv_DNSClient_Recv(uint64_t now);

// The task: at most every 100 ms one datagram, then the entries' upkeep;
// sleeps while no entry is pending or held.
void Dorv_DNSClient_Work(StateMachineTask* task, uint64_t now);

// Logs "\r\nDorv_DNSClient dispose entry \"%s\"\r\n", frees the name and clears the entry.
void Dorv_DNSClient_DisposeItem(Dorv_DNSClient_Entry* entry);
// Shutdown: logs "Dorv_DNSClient_Dispose: %p\r\n", ends the task, disposes
// every entry, closes the socket and frees the client. Nothing without one.
void Dorv_DNSClient_Dispose();
