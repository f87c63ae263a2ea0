// The relay client: one WebSocket connection over plain TCP to the relay
// host, carrying relay packets in binary frames. TesselClient_Work is its
// priority task: each pass keeps the connection and the handshake going,
// reads and parses frames, pings every 2 s, writes queued frames, drops a
// link that stays silent for 20 s, reconnects after failures, and then runs
// the network layer's pass (registration, virtual networks, channels).
#pragma once

#include <cstdint>
#include <string>

#include "core/StateMachineWorker.h"
#include "net/ClientInterface.h"
#include "relay/TesselLayer.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkLayer.h"

struct TCPClient;

constexpr int TesselClient_Port = 80;
constexpr uint32_t TesselClient_DeadlineSeconds = 5;  // connect deadline and failing grace time

// Connection states.
enum TesselClient_State : int32_t {
  TesselClient_State_NotStarted = -1,
  TesselClient_State_Connecting = 1,
  TesselClient_State_Connected = 2,
  TesselClient_State_Failing = 3,
  TesselClient_State_ResetDue = 4,
};

// Outcome of one pass's link step.
enum TesselClient_Pass : int32_t {
  TesselClient_Pass_Clean = 0,
  TesselClient_Pass_Failed = 1,  // counts towards failing and reset
  TesselClient_Pass_Broken = 2,  // the stream cannot be followed: reset at once
};

struct TesselClient {
  StateMachineTask* task;      // the priority task running TesselClient_Work (the worker's)
  int32_t state;               // TesselClient_State
  uint8_t firstConnection;     // 1 until the first handshake: "connected" or "reconnected"
  ClientInterface transport;   // the four operations over the connection
  TCPClient* tcp;              // the relay's TCP client (owned); none with a transport given from outside
  std::string host;            // relay host, for the Host header
  int32_t port;                // relay port
  wLinkLayer link;             // the WebSocket link
  TesselLayer packetLayer;     // between the link and the network layer
  wNetworkLayer networkLayer;  // registration and virtual networks
  uint32_t deadline;           // monotonic seconds: connect deadline, or end of the failing grace
};

// The process's relay client (none before TesselClient_Initialize and after dispose).
extern TesselClient* g_TesselClient;

// Builds the client for host on port over a new TCP client, with its
// priority task, link, packet and network layers (logs each failure as it
// comes). The client, or none: already initialized ("TesselClient already
// initialized!\r\n"), the TCP client cannot be made, no memory, no task, or
// no handshake record.
TesselClient* TesselClient_Initialize(const char* host, int32_t port);
// The same over a transport given by the caller (kept by value; its context
// stays the caller's).
TesselClient* TesselClient_InitializeWith(const ClientInterface& transport, const char* host, int32_t port);
// Starts a connection attempt: connecting with a 5 s deadline when connect
// returns 0 or 2, else failing ("TesselClient_Connect_FailingConnect\r\n").
void TesselClient_Connect(TesselClient* client);
// The priority task's function.
void TesselClient_Work(StateMachineTask* task, uint64_t now_ms);
// One pass at now_ms (what the task does; callable without a worker).
void TesselClient_Pass(TesselClient* client, uint64_t now_ms);
// Ends the task, disposes every virtual network, disconnects and frees the
// transport, every queued frame and the record; clears g_TesselClient.
void TesselClient_Dispose(TesselClient* client);

// Network-layer callbacks: registration done (nothing to do), link lost
// (logs "Client disconnected!\r\n").
void TesselClient_Registered(wNetworkLayer* layer);
void TesselClient_Disconnected(wNetworkLayer* layer);
