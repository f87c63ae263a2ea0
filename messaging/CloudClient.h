// The cloud client: the controller's message road to the cloud. One TCP
// connection to "cloud_host" on port 8080 carries link frames, a network
// layer and, above it, the main bus interface "Cloud". Over that road the
// controller is present in several networks, each a CloudClientNetwork with a
// device of the controller's id on the main bus transport: the configured
// network (g_CloudNetwork, where every module opens its sessions), "Central"
// (heartbeat and status document), the key server's network and the
// file-transfer network. The client's priority task steps the link and sends
// the heartbeat.
//
// Messages on the "Central" session (function STRING(Central), no channel,
// remote UUID(c513baf4-063a-4786-b5d7-63859641fc44)):
//   "Heartbeat"  Request, 5000 ms, 1 retry: [1][1][MD5 of the status text], or
//                [1][0] without a document; an answer [1][1] asks for "Data"
//   "Data"       Ack, 10000 ms, 1 retry: [1][status text][NUL] ([1] alone when
//                the text cannot be made)
// The first heartbeat goes 10 s after the task's first visit, then one every
// 60 s; a heartbeat answered [1][1] is followed within 100 ms by "Data".
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "core/foundation/MD5.h"
#include "messaging/ComMessage.h"
#include "messaging/wComLink.h"
#include "messaging/wComNetwork.h"
#include "net/ClientInterface.h"

struct StateMachineTask;
struct TCPClient;
struct wBusInterface;
struct wComDevice;
struct wComSession;
struct CloudClient;
struct CloudClientNetwork;

constexpr int32_t CloudClient_Port = 8080;
constexpr const char* CloudClient_InterfaceName = "Cloud";
constexpr uint64_t CloudClient_WorkMS = 100;              // heartbeat and data are looked at this often
constexpr uint64_t CloudClient_FirstHeartbeatMS = 10000;  // after the task's first visit
constexpr uint64_t CloudClient_HeartbeatMS = 60000;       // between heartbeats
constexpr uint64_t CloudClient_HeartbeatTimeoutMS = 5000;
constexpr uint64_t CloudClient_DataTimeoutMS = 10000;
constexpr uint8_t CloudClient_CentralVersion = 1;  // first byte of "Heartbeat", its answer and "Data"

constexpr const char* CloudClient_CentralNetworkId = "e783dbb2-759a-4c5d-8226-250fbb24cd88";
constexpr const char* CloudClient_CentralFunction = "Central";
constexpr const char* CloudClient_CentralRemoteId = "c513baf4-063a-4786-b5d7-63859641fc44";

// The status document's fixed members.
constexpr const char* CloudClient_ProductTypeId = "50469327-b707-45bf-b54c-c5d8fd31c66c";
constexpr json_int_t CloudClient_Firmware = 132262;

struct CloudClientSession {
  uint8_t allocated;            // heap record; closing frees it
  CloudClientNetwork* network;  // the network it was opened on (borrowed)
  wComSession* session;         // on the network's device (owned: disposed on close)
};

struct CloudClientNetwork {
  uint8_t allocated;    // heap record (the client's list and g_CloudNetwork)
  CloudClient* client;  // whose device id the device carries (borrowed)
  ComValue networkId;   // the network
  wComDevice* device;   // on the main bus transport, the client's device id and this network id;
                        // the transport owns it and frees it once marked for disposal
  LinkedList sessions;  // of CloudClientSession (owned)
};

struct CloudClient {
  uint8_t allocated;                   // heap record
  TCPClient* tcp;                      // to "cloud_host":8080 (owned); none with a road given from outside
  ClientInterface transport;           // the four operations the link runs over (over tcp, or given)
  uint8_t hasLink;                     // link, network layer and "Cloud" are built
  wComLink link;                       // frames over the transport
  wComNetwork network;                 // header and network-ID service, between the link and "Cloud"
  wBusInterface* cloud;                // "Cloud" on the main bus (destroyed by the client), or none
  ComValue deviceId;                   // UUID of the controller's device id
  LinkedList networks;                 // of CloudClientNetwork (owned)
  StateMachineTask* task;              // the priority task CloudClient_Work (the worker's)
  uint64_t nextWork;                   // ms, monotonic
  json_t* status;                      // the status document (owned), or none
  uint8_t statusMD5[MD5_DigestSize];   // MD5 of its text
  CloudClientNetwork* central;         // "Central" (in networks), or none
  CloudClientSession* centralSession;  // the "Central" session, or none
  uint64_t nextHeartbeat;              // ms, monotonic; 0 until the first visit
  uint8_t sendData;                    // the cloud asked for the status document
};

extern CloudClient* g_CloudClient;          // none before CloudClient_InitializePtr and after dispose
extern CloudClientNetwork* g_CloudNetwork;  // the configured network; not in the client's list

// --- the client --------------------------------------------------------------------

// Start-up, after the main bus: g_CloudClient with a TCP client to host on
// port 8080, the link over it, the network layer (logs "wComNetwork_Initialize:
// %p\r\n") and the interface "Cloud" on the main bus, wired link -> network ->
// "Cloud"; the priority task; the "Central" network and session (failures log
// "CloudClient_NewNetwork: %i" and "CloudClientNetwork_OpenSession: %i"). 0;
// -1 no memory for the record ("CloudClient_InitializePtr: %i"); -2 a client
// exists already. Missing pieces (no TCP client, no main bus) are logged and
// left absent; the rest is built.
int CloudClient_InitializePtr(const char* host, const ComValue* deviceId);
// The same over a byte road given by the caller (kept by value; its context
// stays the caller's): what tests run the client over.
int CloudClient_InitializeWith(const ClientInterface& transport, const ComValue* deviceId);

// Replaces the status document by the one of these texts (none counts as "")
// and stores the MD5 of its text. 0; -1 no client; -2 the document or its text
// cannot be made (the old one is released: heartbeats then carry [1][0]).
int CloudClient_SetStatus(CloudClient* client, const ComValue* network, const char* name, const char* area,
                          const char* rights);
// The status document, keys in this order: "version" 1, "device" (the
// product-type id), "network" (TYPE(value) text), "name", "area", "rights",
// "firmware" 132262, "boot" 0, "localIPs" "", "publicIP" 0. None when out of memory.
json_t* CloudClient_StatusDocument(const ComValue* network, const char* name, const char* area, const char* rights);
// The text the digest is taken over and "Data" carries: jansson's dump
// without formatting flags. "" without a document or when it cannot be made.
std::string CloudClient_StatusText(const CloudClient* client);

// The priority task: the link's step on every pass; every 100 ms "Data" when
// asked for, else the heartbeat when due.
void CloudClient_Work(StateMachineTask* task, uint64_t now);
// The heartbeat's callback: a RESPONSE whose body starts [1][1] sets sendData.
// Anything else changes nothing. 0.
int DorvCentralHeartbeat_Callback(void* client, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t now);

// Shutdown: closes the "Central" session and removes its network, ends the
// task, disposes every network of the list and g_CloudNetwork, frees the
// network layer ("wComNetwork_Dispose: %p\r\n"), destroys "Cloud", disposes
// the TCP client, then the buses (wBusHandler_Dispose), releases the status
// document and frees the client. Harmless without a client.
void CloudClient_DisposeGlobal();

// --- networks ----------------------------------------------------------------------

// A network record with a new device on the main bus transport that carries
// the client's device id and networkId (so it holds the controller's key
// pair); logs "CloudClientNetwork_Initialize(%p): %s". Not put in any list.
// 0; -1 out of memory; -2 the device cannot be made ("wComTransport_CreateDevice:
// %i", "CloudClientNetwork_Initialize: %i\r\n" with -1), also without a client
// or a main bus. *out is none on failure.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// The same on client (g_CloudClient when none is given), appended to its
// networks. 0; -1 no client (or the list cannot grow); -2 the record failed
// ("CloudClientNetwork_InitializePtr: %i").
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// g_CloudNetwork: logs "CloudClientNetwork_InitializeGlobal: %s" with the
// network text and makes the network on g_CloudClient (failure
// "CloudClientNetwork_InitializePtr: %i"). 0, 1 it exists already, or the
// failure's code.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId);

// A session on the network's device (no service id text; channel and remote
// id may be none, and a session without remote id talks to any peer), kept in
// the network's sessions; logs "CloudClientSession_Initialize(%p): %s" and
// "CloudClientNetwork_OpenSession(%p): %p". 0 with *out; -1 the session or
// its record cannot be made (logged as the description says; nothing is left).
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remoteId, CloudClientSession** out);
// Unlinks the session from the network and its device, disposes it and frees
// the record (logs "CloudClientNetwork_CloseSession(%p): %p" and
// "CloudClientSession_Dispose(%p)"). Nothing for a session of another network.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// Closes every session, logs "CloudClientNetwork_Dispose(%p)" and
// "wComTransport_RemoveDevice: %p > %p\r\n", marks the device for disposal
// (the transport cleans it up on its next step) and clears the record.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
// Unlinks the network from g_CloudClient's list, disposes and frees it and
// clears *network. Nothing when it is none.
void CloudClient_RemoveNetwork(CloudClientNetwork** network);
