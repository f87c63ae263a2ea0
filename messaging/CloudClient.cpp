/*
 * Keeps one global client that carries bus traffic over a TCP connection or a supplied transport
 * and reports the device's status on a "Central" session. Bytes pass from the transport through a
 * link and a network layer into a bus interface, and outgoing messages are pulled back down the
 * same way. Networks are devices on the main bus's transport, and each owns the sessions opened on
 * it. A periodic task drives the link and sends heartbeats carrying a digest of the status
 * document; the reply can ask for the full text, which a later pass of the task sends. The bus
 * handler must have its main bus before the client is made, or neither the interface nor the
 * networks can be created.
 */
#include "messaging/CloudClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"
#include "net/TCPClient.h"

CloudClient* g_CloudClient = nullptr;
// Made by CloudClientNetwork_InitializeGlobal and kept outside the client's network list, so
// shutdown has to free it separately.
CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {

// Text that does not parse leaves the value zeroed; the caller gets no error.
ComValue UuidValue(const char* text) {
  ComValue v{};
  wUUID u{};
  if (uuid_Parse(&u, text) == 0) ComValue_SetUUID(&v, u.bytes);
  return v;
}

// Gives null while there is no bus handler or main bus, which CloudClientNetwork_InitializePtr
// turns into result -2.
wComTransport* MainTransport() {
  return g_BusHandler != nullptr && g_BusHandler->mainBus != nullptr ? g_BusHandler->mainBus->transport : nullptr;
}

// Link -> network layer -> "Cloud": the network layer uses "Cloud" as its
// upper side, and "Cloud" counts the network layer's header.
void BuildRoad(CloudClient* c) {
  // The layers hold pointers into the client itself (&c->network, &c->link), so the client must
  // stay at its address until they are taken down.
  wComLink_Initialize(&c->link, c->transport.context, c->transport.connect, c->transport.read, c->transport.write,
                      c->transport.disconnect);
  wComNetwork_Initialize(&c->network);
  // m_FuncOut faces the upper layer: the link pulls its next outgoing message from the network
  // layer and hands received ones to it. m_FuncIn faces down and answers how large a message may
  // be, so a size query runs from "Cloud" through the network layer to the link.
  c->link.m_FuncOut = {.reserved = nullptr,
                       .user = &c->network,
                       .next = wComNetwork_NextMessage,
                       .received = wComNetwork_MessageReceived,
                       .receivedJSON = nullptr};
  c->network.m_FuncIn = {.reserved = nullptr, .user = &c->link, .getMaxSize = wComLink_GetMaxSize};
  // Set before the bus is checked: without a main bus the link is still worked by the task and the
  // network layer still disposed at shutdown, just with no interface above them.
  c->hasLink = 1;
  if (g_BusHandler == nullptr || g_BusHandler->mainBus == nullptr) {
    wrintf("CloudClient: no main bus, the interface \"%s\" is not made", CloudClient_InterfaceName);
    return;
  }
  const int rc = wBus_CreateInterface(g_BusHandler->mainBus, CloudClient_InterfaceName, 0, &c->cloud);
  if (rc != 0) {
    wrintf("wBus_CreateInterface: %i", rc);
    return;
  }
  c->network.m_FuncOut = {.reserved = nullptr,
                          .user = c->cloud,
                          .next = wBusInterface_NextMessage,
                          .received = wBusInterface_MessageReceived,
                          .receivedJSON = nullptr};
  c->cloud->m_FuncIn = {.reserved = nullptr, .user = &c->network, .getMaxSize = wComNetwork_GetMaxSize};
}

// The task and the "Central" network and session.
void BuildCentral(CloudClient* c) {
  // A failure here is logged and building goes on, since the network and session do not depend on
  // the task; without it, though, nothing drives the link or sends heartbeats.
  c->task = StateMachineWorker_CreatePrio(c, CloudClient_Work);
  if (c->task == nullptr) wrintf("CloudClient: the priority task cannot be made");
  const ComValue centralId = UuidValue(CloudClient_CentralNetworkId);
  int rc = CloudClient_NewNetwork(c, &centralId, &c->central);
  if (rc != 0) {
    wrintf("CloudClient_NewNetwork: %i", rc);
    return;
  }
  ComValue function{};
  ComValue_SetString(&function, CloudClient_CentralFunction, 0);
  const ComValue remote = UuidValue(CloudClient_CentralRemoteId);
  rc = CloudClientNetwork_OpenSession(c->central, &function, nullptr, &remote, &c->centralSession);
  // After a failure centralSession stays null, and CloudClient_Work then stops before its status
  // and heartbeat steps.
  if (rc != 0) wrintf("CloudClientNetwork_OpenSession: %i", rc);
}

// Shared by both public initializers: a given transport is used as it is, otherwise a TCP client
// is made for host. Returns -2 when a client exists and -1 when memory runs out. Later failures
// are logged but still give 0, so 0 means that the client exists, not that it is connected.
int Initialize(const char* host, const ClientInterface* given, const ComValue* deviceId) {
  if (g_CloudClient != nullptr) return -2;
  // Zeroed memory matters: nextWork at 0 lets the first pass of the task run at once, and
  // nextHeartbeat at 0 marks the heartbeat as not yet scheduled.
  auto* c = static_cast<CloudClient*>(calloc(1, sizeof(CloudClient)));
  if (c == nullptr) {
    wrintf("CloudClient_InitializePtr: %i", -1);
    return -1;
  }
  c->allocated = 1;
  g_CloudClient = c;
  // Must be set before BuildCentral, because the "Central" network's device is created with this
  // id. Without a given id it stays zero.
  if (deviceId != nullptr) c->deviceId = *deviceId;
  if (given != nullptr) {
    // c->tcp stays null here, so whatever stands behind a given transport remains the caller's to
    // dispose of.
    c->transport = *given;
  } else if (const int rc = TCPClient_InitializePtr(host, CloudClient_Port, &c->tcp); rc == 0) {
    c->transport = TCPClient_Interface(c->tcp);
  } else {
    wrintf("Failed to initialize TCPClient! Errorcode: %i\r\n", rc);
  }
  // If the TCP client could not be made, the zeroed transport has no read or write and the road is
  // skipped; hasLink stays 0 and the task leaves the link alone.
  if (c->transport.read != nullptr && c->transport.write != nullptr) BuildRoad(c);
  BuildCentral(c);
  return 0;
}

// A message on the "Central" session, sent; failures are logged and the
// message is removed.
void SendCentral(CloudClient* c, uint32_t type, const char* method, const Buffer& body, uint64_t timeout,
                 ComMessage_EventFunc callback) {
  // The caller must make sure centralSession is set; CloudClient_Work checks it before either kind
  // of message is sent.
  ComMessage* m = nullptr;
  int rc = wComSession_CreateMessage(c->centralSession->session, nullptr, type, method, -1, &m);
  if (rc != 0) {
    wrintf("wComSession_CreateMessage: %i", rc);
    return;
  }
  rc = Buffer_AddBuffer(&m->buffer, body.m_Buffer, body.m_DataSize);
  // A body that could not be added skips the send, so a truncated message never goes out; both
  // failures share the log line below.
  if (rc == 0) rc = wComSession_SendMessage(c->centralSession->session, m, timeout, 1, callback, c);
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i", rc);
    // The message was created through the session, so it is marked for removal here instead of
    // being freed.
    m->state = ComMessage_State_REMOVE;
  }
}

// Body: the version byte, then the status JSON with its terminating NUL. When there is no text,
// the message still goes out with the version byte alone.
void SendData(CloudClient* c) {
  ScopedBuffer body(-1);
  Buffer* b = const_cast<Buffer*>(body.get());
  Buffer_AddUInt8(b, CloudClient_CentralVersion);
  const std::string text = CloudClient_StatusText(c);
  if (text.empty()) {
    wrintf("Failed to dump Central JSON-data to string!");
  } else {
    // The added 1 takes in the NUL: a text of 200 characters adds 201 bytes after the version
    // byte.
    Buffer_AddBuffer(b, text.c_str(), static_cast<uint32_t>(text.size()) + 1);
  }
  SendCentral(c, ComMessage_Type_Ack, "Data", *b, CloudClient_DataTimeoutMS, nullptr);
}

// Body: the version byte, a flag telling whether a status exists, and with flag 1 the 16-byte MD5
// of its text. That makes 18 bytes with a status and 2 without one.
void SendHeartbeat(CloudClient* c) {
  uint8_t body[2 + MD5_DigestSize] = {CloudClient_CentralVersion, 0};
  uint32_t n = 2;
  if (c->status != nullptr) {
    body[1] = 1;
    memcpy(body + 2, c->statusMD5, MD5_DigestSize);
    n += MD5_DigestSize;
  }
  Buffer b{};
  // The buffer borrows the stack array: its capacity is the full array, while n limits the content
  // to the bytes that were filled in.
  Buffer_SetBorrowed(&b, body, sizeof body, n);
  SendCentral(c, ComMessage_Type_Request, "Heartbeat", b, CloudClient_HeartbeatTimeoutMS,
              DorvCentralHeartbeat_Callback);
}

// The caller must already have taken the session off its network's list, since only the device
// side is unlinked here.
void FreeSession(CloudClientSession* s) {
  wrintf("CloudClientSession_Dispose(%p)", static_cast<void*>(s));
  if (s->session != nullptr) {
    wrintf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(s->session));
    wComSession_Dispose(s->session);  // unlinks it from its device, resetting the cursor
  }
  free(s);
}

}  // namespace

// --- the client --------------------------------------------------------------------

int CloudClient_InitializePtr(const char* host, const ComValue* deviceId) {
  return Initialize(host, nullptr, deviceId);
}

int CloudClient_InitializeWith(const ClientInterface& transport, const ComValue* deviceId) {
  return Initialize(nullptr, &transport, deviceId);
}

json_t* CloudClient_StatusDocument(const ComValue* network, const char* name, const char* area, const char* rights) {
  ComValue none{};
  const ComValueText networkText = ComValue_ToString(network != nullptr ? network : &none);
  // Missing strings are replaced by "" because json_pack fails as a whole when a plain "s" value
  // is null. The "I" format reads a json_int_t from the variable arguments, so
  // CloudClient_Firmware has to be of that width.
  return json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:I, s:i, s:s, s:i}", "version", 1, "device",
                   CloudClient_ProductTypeId, "network", networkText.c_str(), "name", name ? name : "", "area",
                   area ? area : "", "rights", rights ? rights : "", "firmware", CloudClient_Firmware, "boot", 0,
                   "localIPs", "", "publicIP", 0);
}

// Replaces the status document and its digest; nothing is sent from here. The next heartbeat
// carries the new digest, and the full text follows if the reply asks for it. Returns -1 without a
// client and -2 when the document cannot be built or dumped, in which case the old status is gone
// too and heartbeats carry flag 0.
int CloudClient_SetStatus(CloudClient* client, const ComValue* network, const char* name, const char* area,
                          const char* rights) {
  if (client == nullptr) return -1;
  if (client->status != nullptr) json_decref(client->status);
  client->status = CloudClient_StatusDocument(network, name, area, rights);
  memset(client->statusMD5, 0, sizeof client->statusMD5);
  const std::string text = CloudClient_StatusText(client);
  if (text.empty()) {
    if (client->status != nullptr) json_decref(client->status);
    client->status = nullptr;
    return -2;
  }
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // The digest covers the text without its NUL, although "Data" sends the NUL as well.
  MD5_Update(&ctx, text.data(), text.size());
  MD5_Final(client->statusMD5, &ctx);
  return 0;
}

// Dumps the document afresh on each call. Both the digest and the "Data" body come from here with
// the same flags, so they describe the same text. An empty string means no client, no status or a
// failed dump.
std::string CloudClient_StatusText(const CloudClient* client) {
  if (client == nullptr || client->status == nullptr) return {};
  JanssonText text(json_dumps(client->status, 0));
  return text != nullptr ? std::string(text.get()) : std::string();
}

void CloudClient_Work(StateMachineTask* task, uint64_t now) {
  auto* c = static_cast<CloudClient*>(task->ctx);
  if (c == nullptr) return;
  // The link is worked on each call, ahead of the pause check, so traffic is not held back to the
  // CloudClient_WorkMS rhythm of the steps below.
  if (c->hasLink) wComLink_Work(&c->link, now);
  if (now < c->nextWork) return;
  c->nextWork = now + CloudClient_WorkMS;
  if (c->centralSession == nullptr) return;
  if (c->sendData) {
    // Cleared before sending, so a failed send is not repeated by itself; the status goes out
    // again once another heartbeat reply asks for it.
    c->sendData = 0;
    SendData(c);
    // One message per pass: a heartbeat that is also due waits for the next one.
    return;
  }
  // Zero means not scheduled yet. The first pass that gets here sets the time and falls out at the
  // next check, which delays the first heartbeat by CloudClient_FirstHeartbeatMS.
  if (c->nextHeartbeat == 0) c->nextHeartbeat = now + CloudClient_FirstHeartbeatMS;
  if (now < c->nextHeartbeat) return;
  // Counted from now and not from the planned time, so a late pass does not lead to a burst of
  // catch-up heartbeats.
  c->nextHeartbeat = now + CloudClient_HeartbeatMS;
  SendHeartbeat(c);
}

// Reacts to a response whose first two bytes are the known version and 1, the request for the full
// status. It just raises a flag, and the sending is left to CloudClient_Work. Shorter bodies,
// other versions and other events change nothing.
int DorvCentralHeartbeat_Callback(void* client, uint32_t event, ComMessage*, ComMessage* reply, uint64_t) {
  auto* c = static_cast<CloudClient*>(client);
  if (event != ComMessage_Event_RESPONSE || reply == nullptr || c == nullptr) return 0;
  const Buffer& b = reply->buffer;
  if (b.m_BytesLeft >= 2 && b.m_ReadPtr[0] == CloudClient_CentralVersion && b.m_ReadPtr[1] == 1) c->sendData = 1;
  return 0;
}

// Takes things down from the top: sessions and networks first, then the layers and the bus
// interface, then the TCP client they read and write through, and the bus handler after that. Does
// nothing without a client.
void CloudClient_DisposeGlobal() {
  CloudClient* c = g_CloudClient;
  if (c == nullptr) return;
  if (c->central != nullptr && c->centralSession != nullptr) {
    CloudClientNetwork_CloseSession(c->central, c->centralSession);
    c->centralSession = nullptr;
  }
  // Also takes "Central" off the network list, so the loop below cannot free it a second time.
  CloudClient_RemoveNetwork(&c->central);
  if (c->task != nullptr) c->task->removed = 1;
  c->task = nullptr;
  while (c->networks.count > 0) {
    auto* n = static_cast<CloudClientNetwork*>(LinkedList_RemoveLast(&c->networks));
    CloudClientNetwork_Dispose(n);
    free(n);
  }
  LinkedList_Dispose(&c->networks);
  if (g_CloudNetwork != nullptr) {
    CloudClientNetwork_Dispose(g_CloudNetwork);
    free(g_CloudNetwork);
    g_CloudNetwork = nullptr;
  }
  if (c->hasLink) {
    wComNetwork_Dispose(&c->network);
    c->hasLink = 0;
  }
  if (c->cloud != nullptr && g_BusHandler != nullptr && g_BusHandler->mainBus != nullptr) {
    wBus_DestroyInterface(g_BusHandler->mainBus, &c->cloud);
  }
  // Comes after the link is out of use, because c->transport was taken from this TCP client.
  TCPClient_DisposePtr(&c->tcp);
  wBusHandler_Dispose();
  if (c->status != nullptr) json_decref(c->status);
  free(c);
  // Cleared last, because CloudClient_RemoveNetwork reaches the network list through this global.
  g_CloudClient = nullptr;
}

// --- networks ----------------------------------------------------------------------

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  *out = nullptr;
  auto* n = static_cast<CloudClientNetwork*>(calloc(1, sizeof(CloudClientNetwork)));
  if (n == nullptr) return -1;
  n->allocated = 1;
  n->client = client;
  if (networkId != nullptr) n->networkId = *networkId;
  // The device lives on the main bus's transport, not on the client's own connection.
  wComTransport* transport = MainTransport();
  // The client is tested before its deviceId is used, so a null client or a missing transport ends
  // in the same failure path as a refused device: -2, with the network freed.
  const int rc = client != nullptr && transport != nullptr
                     ? wComTransport_CreateDevice(transport, &client->deviceId, &n->networkId, &n->device)
                     : -1;
  if (rc != 0) {
    wrintf("wComTransport_CreateDevice: %i", rc);
    wrintf("CloudClientNetwork_Initialize: %i\r\n", -1);
    free(n);
    return -2;
  }
  wrintf("CloudClientNetwork_Initialize(%p): %s", static_cast<void*>(n), ComValue_ToString(&n->networkId).c_str());
  *out = n;
  return 0;
}

// A null client stands for the global one. Returns -1 when there is no client or the list cannot
// grow, and -2 when the network cannot be made. On success the client's list owns the network.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  *out = nullptr;
  if (client == nullptr) client = g_CloudClient;
  if (client == nullptr) return -1;
  CloudClientNetwork* n = nullptr;
  const int rc = CloudClientNetwork_InitializePtr(client, networkId, &n);
  if (rc != 0) {
    wrintf("CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  if (LinkedList_AddLast(&client->networks, n) != 0) {
    CloudClientNetwork_Dispose(n);
    free(n);
    return -1;
  }
  *out = n;
  return 0;
}

// Returns 1 and keeps the existing network, whatever id is passed; otherwise 0 or the error of
// CloudClientNetwork_InitializePtr.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId) {
  ComValue none{};
  wrintf("CloudClientNetwork_InitializeGlobal: %s",
         ComValue_ToString(networkId != nullptr ? networkId : &none).c_str());
  if (g_CloudNetwork != nullptr) return 1;
  const int rc = CloudClientNetwork_InitializePtr(g_CloudClient, networkId, &g_CloudNetwork);
  if (rc != 0) wrintf("CloudClientNetwork_InitializePtr: %i", rc);
  return rc;
}

// The network's list owns the new session; the pointer in out stays valid until the session is
// closed or the network disposed. Each failure gives -1 and leaves out null.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remoteId, CloudClientSession** out) {
  *out = nullptr;
  if (network == nullptr || network->device == nullptr) return -1;
  auto* s = static_cast<CloudClientSession*>(calloc(1, sizeof(CloudClientSession)));
  if (s == nullptr) {
    wrintf("CloudClientSession_InitializePtr: %i", -1);
    return -1;
  }
  s->allocated = 1;
  s->network = network;
  wrintf("CloudClientSession_Initialize(%p): %s", static_cast<void*>(s),
         ComValue_ToString(&network->networkId).c_str());
  const int rc = wComDevice_CreateSession(network->device, nullptr, function, channel, remoteId, &s->session);
  if (rc != 0) {
    wrintf("wComDevice_CreateSession: %i", rc);
    wrintf("CloudClientSession_Initialize: %i\r\n", -1);
    wrintf("CloudClientSession_InitializePtr: %i", -2);
    free(s);
    return -1;
  }
  if (LinkedList_AddLast(&network->sessions, s) != 0) {
    // The bus session already exists at this point, so it has to be destroyed along with the
    // wrapper.
    FreeSession(s);
    wrintf("CloudClientSession_InitializePtr: %i", -1);
    return -1;
  }
  wrintf("CloudClientNetwork_OpenSession(%p): %p", static_cast<void*>(network), static_cast<void*>(s));
  *out = s;
  return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (network == nullptr || session == nullptr) return;
  wrintf("CloudClientNetwork_CloseSession(%p): %p", static_cast<void*>(network), static_cast<void*>(session));
  // A session that is not on this network's list is left untouched, so passing the wrong network
  // frees nothing.
  if (LinkedList_Remove(&network->sessions, session) == nullptr) return;
  FreeSession(session);
}

// Frees the sessions and empties the struct, but not the struct itself: callers free it
// afterwards.
void CloudClientNetwork_Dispose(CloudClientNetwork* network) {
  if (network == nullptr) return;
  // Sessions go before the device is given up, because disposing of one unlinks it from that
  // device.
  while (network->sessions.count > 0) {
    FreeSession(static_cast<CloudClientSession*>(LinkedList_RemoveLast(&network->sessions)));
  }
  LinkedList_Dispose(&network->sessions);
  wrintf("CloudClientNetwork_Dispose(%p)", static_cast<void*>(network));
  if (wComDevice* d = network->device; d != nullptr) {
    wrintf("wComTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(d->transport), static_cast<void*>(d));
    // The device is not freed here, only marked for disposal.
    d->state = wComDevice_State_Dispose;
  }
  const uint8_t allocated = network->allocated;
  memset(network, 0, sizeof *network);
  // Survives the wipe, while device and the session count are now zero, so a second call before
  // the free finds nothing left to release.
  network->allocated = allocated;
}

void CloudClient_RemoveNetwork(CloudClientNetwork** network) {
  if (network == nullptr || *network == nullptr) return;
  // Unlinked before it is freed, so the client's list never holds a dangling pointer. The caller's
  // own pointer is cleared at the end.
  if (g_CloudClient != nullptr) LinkedList_Remove(&g_CloudClient->networks, *network);
  CloudClientNetwork_Dispose(*network);
  free(*network);
  *network = nullptr;
}
