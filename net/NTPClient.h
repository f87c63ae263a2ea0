// The NTP client: one SNTP exchange over UDP port 123 with the server of the
// setting "ntp_server", its outcome handed to a callback. One client,
// g_NTPClient, made by core start-up; a query runs in the task "NTPClient"
// with a short-lived UDPClient and ends by itself, answered or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundation/wString.h"
#include "net/Socket.h"

struct StateMachineTask;

constexpr uint16_t NTPClient_Port = 123;
constexpr int NTPClient_PacketSize = 48;
constexpr uint32_t NTPClient_UnixOffset = 2208988800u;  // s from 1900-01-01 to 1970-01-01
constexpr uint64_t NTPClient_ResolveTimeoutMS = 15000;  // longer than the resolver's own 10 s
constexpr uint64_t NTPClient_ReplyTimeoutMS = 5000;     // after the request went out

// The UDP client of a query; the same fields as TCPClient.
enum UDPClient_State : int32_t {
  UDPClient_State_New = 0,
  UDPClient_State_Open = 2,
  UDPClient_State_Closed = 3,
};
struct UDPClient {
  wString host;    // host name or dotted quad
  int32_t port;    // host byte order (123)
  int32_t state;   // UDPClient_State
  Socket* socket;  // owned; connected to the server, so only its datagrams arrive
};
// 0; -1 out of memory; -2 the host text cannot be set up (prints "UDPClient_Initialize: %i\r\n").
int UDPClient_InitializePtr(const char* host, int32_t port, UDPClient** out);
// Logs "UDPClient_Dispose(%p)" and "UDPClient_Disconnect(%s:%u);\r\n", closes
// the socket, frees the record and clears the pointer; nothing when absent.
void UDPClient_DisposePtr(UDPClient** client);

enum NTPClient_State : int32_t {
  NTPClient_State_Idle = 0,
  NTPClient_State_Resolving = 1,  // resolving and opening
  NTPClient_State_Sending = 2,
  NTPClient_State_Waiting = 3,  // for the answer
  NTPClient_State_Finishing = 4,
  NTPClient_State_Disposing = 5,
};

enum NTPClient_Status : int {
  NTPClient_Status_Success = 0,  // time = the server's transmit time in Unix ms
  NTPClient_Status_Failure = 1,  // time 0
};

struct NTPClient;
using NTPClient_Callback = void (*)(NTPClient* client, uint64_t now_ms, int status, void* user, uint64_t time_ms);

struct NTPClient {
  UDPClient* udp;                        // owned; present while a query runs
  int32_t state;                         // NTPClient_State
  StateMachineTask* task;                // the task "NTPClient" while a query runs
  uint8_t packet[NTPClient_PacketSize];  // the request, then the answer
  void* user;                            // handed back to the callback
  NTPClient_Callback callback;
  uint64_t deadline;    // monotonic ms at which the running step gives up
  uint8_t in_callback;  // the callback is running (a dispose then waits for state 5)
};

// The one client; none before start-up and after shutdown.
extern NTPClient* g_NTPClient;

// Core start-up: the empty record when none exists. 0, or -1 out of memory.
int NTPClient_InitializeGlobal();
// Results of NTPClient_Get.
enum NTPClient_Get_Result : int {
  NTPClient_Get_Started = 0,
  NTPClient_Get_Running = 1,  // a query is already running (nothing changes)
  NTPClient_Get_NoMemory = -1,
  NTPClient_Get_NoTask = -3,  // the task cannot be created
};

// Starts a query to the "ntp_server" host: 0 started; 1 a query is already
// running (nothing changes); -1 out of memory; -3 the task cannot be created.
// Logged as "NTPClient_Get: %i\r\n".
int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
// The task: one step per turn.
void NTPClient_Work(StateMachineTask* task, uint64_t now);
// Unix milliseconds of an NTP transmit time's seconds. Seconds below
// 2208988800 (before 1970 in era 0) belong to era 1, which begins
// 2036-02-07 06:28:16 UTC, so the result covers 1970 to 2106.
uint64_t NTPClient_ToUnixMS(uint32_t ntp_seconds);
// Whether a 48-byte datagram is an answer to take: mode 4 (server), leap
// indicator not 3 (unsynchronised), stratum 1 to 15 and a non-zero transmit time.
bool NTPClient_IsValidReply(const uint8_t* packet);
// Results of NTPClient_ParseReply.
enum NTPClient_Parse_Result : int {
  NTPClient_Parse_OK = 0,
  NTPClient_Parse_BadSize = -1,     // not exactly 48 bytes
  NTPClient_Parse_NotCounted = -2,  // an answer that does not count (NTPClient_IsValidReply)
};

// Reads a datagram as an answer: 0 and its transmit time in Unix ms into
// unix_ms; -1 not exactly 48 bytes; -2 an answer that does not count
// (NTPClient_IsValidReply). unix_ms is untouched on failure.
int NTPClient_ParseReply(const uint8_t* data, size_t size, uint64_t* unix_ms);
// Core shutdown: ends the task, disposes the UDP client and frees the record,
// clearing the pointer. From inside the callback it only asks for it (state
// 5), and the task does it right after.
void NTPClient_DisposePtr(NTPClient** client);
