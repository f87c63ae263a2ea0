/*
 * Asks one server for the time and hands the outcome to a callback, as a state machine that the
 * worker drives one step per turn. NTPClient_Get makes the UDP client and the task and sets the
 * first deadline; NTPClient_Work then goes through resolving, sending and waiting, and Report
 * tells the outcome. Report leaves the clean-up to a following turn, so the client still stands
 * while the callback runs. The record outlives its queries and goes back to idle, ready for
 * another NTPClient_Get.
 */
#include "net/NTPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <new>

#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/Buffer.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "net/HostClient.h"

NTPClient* g_NTPClient = nullptr;

namespace {

constexpr const char* k_Kind = "UDPClient";
// In bits 00 011 011: two for the leap indicator, three for the version, three for the mode.
constexpr uint8_t k_Request = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
constexpr int k_TransmitOffset = 40;
constexpr uint8_t k_ModeServer = 4;
constexpr uint8_t k_LeapUnsynchronised = 3;

void EndTask(NTPClient* c) {
  // Only marks the task for removal; dropping the pointer makes the next NTPClient_Get create a
  // new one.
  if (c->task != nullptr) c->task->removed = 1;
  c->task = nullptr;
}

void InternalDispose(NTPClient* c) {
  wrintf("NTPClient_Internal_Dispose\r\n");
  EndTask(c);
  UDPClient_DisposePtr(&c->udp);
  if (g_NTPClient == c) g_NTPClient = nullptr;
  delete c;
}

// Hands the outcome to the callback; the callback may ask for disposal.
void Report(NTPClient* c, uint64_t now, int status, uint64_t time) {
  // Set before the call, so that a disposal asked for by the callback can replace it with state 5,
  // and an NTPClient_Get made from there is answered with 1.
  c->state = NTPClient_State_Finishing;
  if (c->callback == nullptr) return;
  c->in_callback = 1;
  c->callback(c, now, status, c->user, time);
  c->in_callback = 0;
}

void StepResolve(NTPClient* c, uint64_t now) {
  UDPClient* u = c->udp;
  if (u->state == UDPClient_State_Open && u->socket != nullptr) {
    c->state = NTPClient_State_Sending;
    return;
  }
  int rc = HostClient_Open(k_Kind, u, SOCK_DGRAM, IPPROTO_UDP);
  if (rc == Dorv_DNSClient_Pending) {
    // The deadline counts only while the name is pending, so a name resolved late is still used.
    if (now < c->deadline) return;
    wrintf("NTPClient: \"%s\" not resolved within %u ms\r\n", u->host.text,
           static_cast<unsigned>(NTPClient_ResolveTimeoutMS));
    Report(c, now, NTPClient_Status_Failure, 0);
    return;
  }
  // An unresolvable name and a socket that cannot be opened both end the query at once, without
  // waiting for the deadline.
  if (rc != Dorv_DNSClient_Resolved && rc != Dorv_DNSClient_StaleResolved) {
    Report(c, now, NTPClient_Status_Failure, 0);
    return;
  }
  u->state = UDPClient_State_Open;
  c->state = NTPClient_State_Sending;
}

void StepSend(NTPClient* c, uint64_t now) {
  memset(c->packet, 0, sizeof c->packet);
  c->packet[0] = k_Request;
  int n = Socket_Write(c->udp->socket, c->packet, NTPClient_PacketSize);
  if (n != NTPClient_PacketSize) return;  // would block, short or failed: again next turn
  // The reply time starts here, once all 48 bytes went out, so turns spent retrying the send take
  // nothing from it.
  c->deadline = now + NTPClient_ReplyTimeoutMS;
  c->state = NTPClient_State_Waiting;
}

void StepWait(NTPClient* c, uint64_t now) {
  uint8_t datagram[NTPClient_PacketSize + 1];  // one more: a longer datagram shows as such
  // Read before the deadline is looked at, so an answer already waiting is taken even when this
  // turn runs late. Of a 60-byte datagram at most 49 bytes are stored, which then fails the size
  // check.
  int n = Socket_Read(c->udp->socket, datagram, sizeof datagram);
  uint64_t time = 0;
  int rc = n > 0 ? NTPClient_ParseReply(datagram, static_cast<size_t>(n), &time) : -1;
  if (rc == 0) {
    memcpy(c->packet, datagram, sizeof c->packet);
    Report(c, now, NTPClient_Status_Success, time);
    return;
  }
  // A refused reply does not end the query; reading goes on until the deadline. The code -2 comes
  // only after the size check, so the bytes printed were really received.
  if (rc == -2) {
    wrintf("NTPClient: reply refused (mode %u, leap %u, stratum %u)\r\n", datagram[0] & 7u, datagram[0] >> 6,
           datagram[1]);
  }
  if (now >= c->deadline) {
    wrintf("NTPClient: no answer within %u ms\r\n", static_cast<unsigned>(NTPClient_ReplyTimeoutMS));
    Report(c, now, NTPClient_Status_Failure, 0);
  }
}

}  // namespace

int UDPClient_InitializePtr(const char* host, int32_t port, UDPClient** out) {
  return HostClient_InitializePtr(k_Kind, host, port, out);
}

void UDPClient_DisposePtr(UDPClient** client) { HostClient_DisposePtr(k_Kind, client); }

int NTPClient_InitializeGlobal() {
  if (g_NTPClient != nullptr) return 0;
  g_NTPClient = new (std::nothrow) NTPClient{};
  return g_NTPClient != nullptr ? 0 : -1;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback) {
  int rc = NTPClient_Get_Started;
  if (client == nullptr) {
    rc = NTPClient_Get_NoMemory;
  } else if (client->state != NTPClient_State_Idle) {
    rc = NTPClient_Get_Running;
  } else {
    const char* host = DorvCore_GetSetting("ntp_server");
    int made = UDPClient_InitializePtr(host, NTPClient_Port, &client->udp);
    if (made != HostClient_Init_OK) {
      rc = NTPClient_Get_NoMemory;
    } else {
      if (client->task == nullptr)
        client->task = StateMachineWorker_CreateTask(client, &NTPClient_Work, "NTPClient", nullptr);
      // Without a task no later turn would free the UDP client, so it goes here and the state
      // stays idle.
      if (client->task == nullptr) {
        UDPClient_DisposePtr(&client->udp);
        rc = NTPClient_Get_NoTask;
      } else {
        client->user = user;
        client->callback = callback;
        client->deadline = SystemMonotonicMS(nullptr) + NTPClient_ResolveTimeoutMS;
        // Set last, so that each failure above leaves the client idle and a later call can start
        // afresh.
        client->state = NTPClient_State_Resolving;
      }
    }
  }
  wrintf("NTPClient_Get: %i\r\n", rc);
  return rc;
}

void NTPClient_Work(StateMachineTask* task, uint64_t now) {
  NTPClient* c = static_cast<NTPClient*>(task->ctx);
  if (c == nullptr) return;
  switch (c->state) {
    case NTPClient_State_Resolving: StepResolve(c, now); break;
    case NTPClient_State_Sending: StepSend(c, now); break;
    case NTPClient_State_Waiting: StepWait(c, now); break;
    case NTPClient_State_Finishing:
      UDPClient_DisposePtr(&c->udp);
      EndTask(c);
      c->user = nullptr;
      c->callback = nullptr;
      c->state = NTPClient_State_Idle;
      return;
    case NTPClient_State_Disposing: InternalDispose(c); return;
    default: return;
  }
}

uint64_t NTPClient_ToUnixMS(uint32_t ntp_seconds) {
  // Seconds below the Unix epoch's count belong to era 1 (from 2036-02-07
  // 06:28:16 UTC on), so every answer maps into 1970..2106.
  uint64_t since1900 = ntp_seconds;
  // Example: 0 becomes 4294967296, less the offset 2085978496 s, the start of era 1; 2208988800
  // itself stays in era 0 and gives 0.
  if (ntp_seconds < NTPClient_UnixOffset) since1900 += 1ull << 32;
  return (since1900 - NTPClient_UnixOffset) * 1000;
}

bool NTPClient_IsValidReply(const uint8_t* packet) {
  uint8_t leap = packet[0] >> 6;
  uint8_t mode = packet[0] & 7;
  uint8_t stratum = packet[1];
  // Takes seconds and fraction together, so a time is refused only when all 64 bits are zero.
  uint64_t transmit = Memory_Load<uint64_t>(packet + k_TransmitOffset, std::endian::big);
  return mode == k_ModeServer && leap != k_LeapUnsynchronised && stratum >= 1 && stratum <= 15 && transmit != 0;
}

int NTPClient_ParseReply(const uint8_t* data, size_t size, uint64_t* unix_ms) {
  if (data == nullptr || size != NTPClient_PacketSize) return NTPClient_Parse_BadSize;
  // Comes after the size check because it reads up to byte 47 without knowing the length. Only the
  // seconds are converted below, so the result is a multiple of 1000.
  if (!NTPClient_IsValidReply(data)) return NTPClient_Parse_NotCounted;
  *unix_ms = NTPClient_ToUnixMS(Memory_Load<uint32_t>(data + k_TransmitOffset, std::endian::big));
  return NTPClient_Parse_OK;
}

void NTPClient_DisposePtr(NTPClient** client) {
  if (client == nullptr || *client == nullptr) return;
  NTPClient* c = *client;
  *client = nullptr;
  // Freeing the record now would pull it from under Report, which still writes in_callback when
  // the callback returns.
  if (c->in_callback) {
    c->state = NTPClient_State_Disposing;  // the task finishes it after the callback
    return;
  }
  InternalDispose(c);
}
