/*
 * Drives the relay connection as a state machine, one step per pass. TesselClient_Pass starts the
 * first connection, and after that runs LinkStep on the link, lets Outcome turn the result into a
 * state change, and then gives the network layer its turn. Received data climbs from the link
 * through the packet layer to the network layer by the callbacks set in
 * TesselClient_InitializeWith. Repeated failures lead from Connected through Failing and ResetDue
 * to Drop, which reconnects; a broken stream goes to Drop directly.
 */
#include "relay/TesselClient.h"

#include <new>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "net/TCPClient.h"

TesselClient* g_TesselClient = nullptr;

namespace {

// A transport without a disconnect operation yields 1; the callers here ignore the result.
int Disconnect(TesselClient* client) {
  ClientInterface& t = client->transport;
  return t.disconnect ? t.disconnect(t.context) : 1;
}

// The link is reset before the new attempt, so that the handshake starts over on the new
// connection.
void ResetAndReconnect(TesselClient* client) {
  wrintf("TesselClient_Reset\r\n");
  wLinkLayer_Reset(&client->link);
  Disconnect(client);
  TesselClient_Connect(client);
}

// The connection is given up: queued frames go, the layers above learn it.
void Drop(TesselClient* client) {
  wrintf("TesselClient disconnected!\r\n");
  wLinkLayer_ClearMessages(&client->link);
  Disconnect(client);
  // The network layer is told before the reconnect, while the old connection is already closed.
  wNetworkLayer_LinkLost(&client->networkLayer);
  ResetAndReconnect(client);
}

// Any other link result, wLinkLayer_Input_More included, counts as clean.
int32_t PassOf(int input) {
  if (input == wLinkLayer_Input_Broken) return TesselClient_Pass_Broken;
  return input == wLinkLayer_Input_Failed ? TesselClient_Pass_Failed : TesselClient_Pass_Clean;
}

// One link step by the link's state.
int32_t LinkStep(TesselClient* client, uint32_t now) {
  wLinkLayer* link = &client->link;
  switch (link->state) {
    case wLinkLayer_State_SendRequest:
      return PassOf(wLinkLayer_SendRequest(link, client->host.c_str(), client->port, now));
    case wLinkLayer_State_AwaitAnswer: return PassOf(wLinkLayer_ReadAnswer(link, now));
    default: {
      const int read = wLinkLayer_ReadFrames(link, now);
      // Queued frames are written only when reading returned More; any other read result ends the
      // step, and the write result then decides the pass.
      if (read != wLinkLayer_Input_More) return PassOf(read);
      return PassOf(wLinkLayer_WriteFrames(link, now));
    }
  }
}

void Outcome(TesselClient* client, int32_t pass, uint32_t now) {
  if (pass == TesselClient_Pass_Broken) {
    Drop(client);
    return;
  }
  if (pass == TesselClient_Pass_Clean) {
    if (client->link.state != wLinkLayer_State_Open) return;  // the handshake is still running
    // Only the first clean pass after a lost link gets here with this status; later ones just
    // confirm Connected. That also ends Failing or ResetDue when the link recovers before Drop.
    if (client->networkLayer.status == wNetworkLayer_Status_Disconnected) {
      wrintf(client->firstConnection ? "TesselClient connected\r\n" : "TesselClient reconnected\r\n");
      client->firstConnection = 0;
      wNetworkLayer_LinkUp(&client->networkLayer);
    }
    client->state = TesselClient_State_Connected;
    return;
  }
  switch (client->state) {
    case TesselClient_State_Connecting:
      // The network layer needs no LinkLost on this path: LinkUp is called only in the branch that
      // also sets Connected.
      if (now < client->deadline) return;
      wrintf("TesselClient connect timeout\r\n");
      ResetAndReconnect(client);
      return;
    case TesselClient_State_Connected:
      // The first failure only starts the grace time. With a failed pass at second 100 the
      // deadline is 105; a failed pass from 105 on sets ResetDue, and the next failed one drops
      // the link.
      client->state = TesselClient_State_Failing;
      client->deadline = now + TesselClient_DeadlineSeconds;
      return;
    case TesselClient_State_Failing:
      if (now >= client->deadline) client->state = TesselClient_State_ResetDue;
      return;
    case TesselClient_State_ResetDue: Drop(client); return;
    default: return;
  }
}

}  // namespace

TesselClient* TesselClient_InitializeWith(const ClientInterface& transport, const char* host, int32_t port) {
  if (g_TesselClient != nullptr) {
    wrintf("TesselClient already initialized!\r\n");
    return nullptr;
  }
  auto* client = new (std::nothrow) TesselClient{};
  if (client == nullptr) {
    wrintf("Failed to allocate memory for TesselClient!\r\n");
    return nullptr;
  }
  // The task carries the client as its ctx, so each later failure must mark the task removed
  // before the client is deleted.
  client->task = StateMachineWorker_CreatePrio(client, TesselClient_Work);
  if (client->task == nullptr) {
    wrintf("Failed to create StatemachinWorkerTask for TesselClient!\r\n");
    wrintf("Failed to initialize TesselClient! Errorcode: %i\r\n", -1);
    delete client;
    return nullptr;
  }
  client->transport = transport;
  client->host = host;
  client->port = port;
  // The layers keep addresses of one another inside this record, so a TesselClient must stay where
  // it was allocated and never be copied or moved.
  wLinkLayer_Initialize(&client->link, &client->transport, 1, TesselLayer_MessageReceived, &client->packetLayer);
  const int rc = wLinkLayer_Reset(&client->link);
  if (rc != 0) {
    wrintf("Failed to initialize wLinkLayer! Errorcode: %i\r\n", rc);
    client->task->removed = 1;
    wrintf("Failed to initialize TesselClient! Errorcode: %i\r\n", -2);
    delete client;
    return nullptr;
  }
  TesselLayer_Initialize(&client->packetLayer, &client->link, wNetworkLayer_PacketReceived, &client->networkLayer);
  wNetworkLayer_Initialize(&client->networkLayer, &client->packetLayer, TesselClient_Registered,
                           TesselClient_Disconnected);
  client->state = TesselClient_State_NotStarted;
  client->firstConnection = 1;
  // Published last, so a failed initialization leaves g_TesselClient none and can be tried again.
  g_TesselClient = client;
  return client;
}

TesselClient* TesselClient_Initialize(const char* host, int32_t port) {
  // Checked here as well as in TesselClient_InitializeWith, so that no TCP client is made in vain.
  if (g_TesselClient != nullptr) {
    wrintf("TesselClient already initialized!\r\n");
    return nullptr;
  }
  TCPClient* tcp = nullptr;
  const int rc = TCPClient_InitializePtr(host, port, &tcp);
  if (rc != 0) {
    wrintf("Failed to initialize TCPClient! Errorcode: %i\r\n", rc);
    return nullptr;
  }
  TesselClient* client = TesselClient_InitializeWith(TCPClient_Interface(tcp), host, port);
  if (client == nullptr) {
    // The client never took ownership, since tcp is assigned only after success, so it is disposed
    // here.
    TCPClient_DisposePtr(&tcp);
    return nullptr;
  }
  client->tcp = tcp;
  return client;
}

void TesselClient_Connect(TesselClient* client) {
  ClientInterface& t = client->transport;
  // Taken before the connect call, so time spent in that call counts against the 5 seconds.
  const uint32_t now = SystemMonotonic();
  const int rc = t.connect ? t.connect(t.context) : ClientInterface_Failed;
  client->deadline = now + TesselClient_DeadlineSeconds;
  if (rc == ClientInterface_Connected || rc == ClientInterface_Pending) {
    client->state = TesselClient_State_Connecting;
    return;
  }
  wrintf("TesselClient_Connect_FailingConnect\r\n");
  // The deadline is set here too: failed passes wait it out, then reach ResetDue and Drop, which
  // tries again.
  client->state = TesselClient_State_Failing;
}

void TesselClient_Pass(TesselClient* client, uint64_t now_ms) {
  if (client->state == TesselClient_State_NotStarted) {
    TesselClient_Connect(client);
    return;
  }
  // Compared with deadlines that TesselClient_Connect takes from SystemMonotonic, so now_ms must
  // run on the same clock.
  const uint32_t now = static_cast<uint32_t>(now_ms / 1000);
  Outcome(client, LinkStep(client, now), now);
  wNetworkLayer_Work(&client->networkLayer, now_ms);
}

void TesselClient_Work(StateMachineTask* task, uint64_t now_ms) {
  TesselClient_Pass(static_cast<TesselClient*>(task->ctx), now_ms);
}

// Takes the client down from the top: the network layer goes while the link still exists, and the
// TCP client goes only after the transport was disconnected. None is accepted and does nothing.
void TesselClient_Dispose(TesselClient* client) {
  if (client == nullptr) return;
  if (client->task != nullptr) client->task->removed = 1;
  wNetworkLayer_Dispose(&client->networkLayer);
  wrintf("TesselClient_Destroy\r\n");
  Disconnect(client);
  wLinkLayer_Dispose(&client->link);
  if (client->tcp != nullptr) TCPClient_DisposePtr(&client->tcp);
  if (g_TesselClient == client) g_TesselClient = nullptr;
  delete client;
}

void TesselClient_Registered(wNetworkLayer*) {}

// Only logs; reconnecting is the work of Drop.
void TesselClient_Disconnected(wNetworkLayer*) { wrintf("Client disconnected!\r\n"); }
