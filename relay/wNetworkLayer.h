// The relay's network layer: vendor registration of the client, and the
// virtual networks (wNetworkSubLayer) it joins. A virtual network is a named
// group on the relay in which the device has a 16-bit address and opens up to
// 256 numbered channels (wNetworkChannel.h). Every parsed relay packet comes
// here from the packet layer and is routed by its protocol and message type.
#pragma once

#include <cstdint>

#include "relay/TesselLayer.h"

struct wNetworkChannel;

constexpr int wNetworkLayer_MaxNetworks = 4096;
constexpr int wNetworkSubLayer_MaxChannels = 256;
constexpr uint32_t wNetworkSubLayer_MaxName = 64;
constexpr uint16_t wNetworkLayer_VendorId = 1;
constexpr uint64_t wNetworkLayer_RegisterMS = 5000;       // "RV_REQ" again after this long while not registered
constexpr uint32_t wNetworkSubLayer_RegisterSeconds = 5;  // "VNW_REQ" again after this long unanswered
constexpr uint32_t wNetworkSubLayer_UnregisterSeconds = 2;
constexpr uint16_t wNetworkSubLayer_AnyAddress = 65535;
constexpr char wNetworkSubLayer_DeviceKind[] = "50469327-b707-45bf-b54c-c5d8fd31c66c";  // the product type

// Status of the network layer.
enum wNetworkLayer_Status : int32_t {
  wNetworkLayer_Status_Disconnected = 1,  // no WebSocket
  wNetworkLayer_Status_LinkUp = 2,        // WebSocket open, vendor not registered
  wNetworkLayer_Status_Registered = 3,    // vendor registered
};

// States of a virtual network (names in wNetworkSubLayer_Status_STR).
enum wNetworkSubLayer_Status : int32_t {
  wNetworkSubLayer_Status_UNREGISTERED = 0,
  wNetworkSubLayer_Status_REGISTERING = 1,
  wNetworkSubLayer_Status_REGISTERED = 2,
  wNetworkSubLayer_Status_UNREGISTERING = 3,
  wNetworkSubLayer_Status_DISCONNECTED = 4,
  wNetworkSubLayer_Status_REMOVED = 5,
  wNetworkSubLayer_Status_DELETED = 6,
  wNetworkSubLayer_Status_MOVING = 7,
};
extern const char* const wNetworkSubLayer_Status_STR[8];

struct wNetworkLayer;
using wNetworkLayer_Callback = void (*)(wNetworkLayer* layer);

struct wNetworkSubLayer;

struct wNetworkLayer {
  uint16_t vendorId;                                      // 1
  TesselLayer* packetLayer;                               // where packets are built (borrowed)
  int32_t status;                                         // wNetworkLayer_Status
  uint64_t lastRegistration;                              // monotonic ms of the last "RV_REQ"; 0 when the link came up
  wNetworkLayer_Callback registered;                      // vendor registration succeeded
  wNetworkLayer_Callback disconnected;                    // a connected link was lost
  uint16_t networkCount;                                  // networks present
  wNetworkSubLayer* networks[wNetworkLayer_MaxNetworks];  // owned; empty slots are none
};

struct wNetworkSubLayer {
  uint16_t index;                                           // its slot in the network layer
  wNetworkLayer* layer;                                     // owner
  char name[wNetworkSubLayer_MaxName + 1];                  // name on the relay, NUL-terminated
  uint8_t nameLength;                                       // bytes of name
  uint32_t nextAction;                                      // monotonic seconds: timer of the state machine
  int32_t state;                                            // wNetworkSubLayer_Status
  uint16_t packetCounter;                                   // id of the next channel packet or discovery request
  uint8_t addressFlag;                                      // 1: ask for the address below; 0: any
  uint16_t address;                                         // own address; 65535 until assigned
  char deviceKind[37];                                      // reported in network discovery answers
  wNetworkChannel* channels[wNetworkSubLayer_MaxChannels];  // owned; empty slots are none
};

// --- network layer ----------------------------------------------------------------

// Prints "wNetworkLayer_Initialize();\r\n" and sets the layer up: vendor id 1,
// disconnected, the callbacks, every network slot empty. Can't fail.
void wNetworkLayer_Initialize(wNetworkLayer* layer, TesselLayer* packetLayer, wNetworkLayer_Callback registered,
                              wNetworkLayer_Callback disconnected);
// The link opened: status link up, the registration timer cleared (the first
// "RV_REQ" goes out on the next pass). Can't fail.
void wNetworkLayer_LinkUp(wNetworkLayer* layer);
// A connected link was lost: status disconnected, every network and channel
// disconnected, the disconnected callback; nothing when already disconnected.
void wNetworkLayer_LinkLost(wNetworkLayer* layer);
// Queues an "RV_REQ"; nothing when no send slot is free. 0, or the
// TesselLayer_CreatePacket code.
int wNetworkLayer_RegisterVendor(wNetworkLayer* layer);
// One pass (now in monotonic ms): "RV_REQ" while the link is up and not
// registered, then every network's state machine and every channel's transfers.
void wNetworkLayer_Work(wNetworkLayer* layer, uint64_t nowMs);
// The packet layer's receive callback: routes by protocol and message type.
void wNetworkLayer_PacketReceived(TesselLayer* packetLayer, TesselPacket* packet);
// Prints "wNetworkLayer_Dispose();\r\n" and disposes every network. Can't fail.
void wNetworkLayer_Dispose(wNetworkLayer* layer);

// A new virtual network in the first free slot: name (cut to 64 bytes), the
// device kind, address flag 0, address 65535, DISCONNECTED, or UNREGISTERED
// when the vendor is registered already. None when every slot is taken or
// memory is short.
wNetworkSubLayer* wNetworkLayer_CreateNetwork(wNetworkLayer* layer, const char* name);
// Disposes every channel of the network, clears its slot and frees it. Can't fail.
void wNetworkLayer_DisposeNetwork(wNetworkSubLayer* network);

// Routes a packet to the networks it addresses: types 7 and 8 all, 4 and 5
// those of the same name, others the first of the same name whose address is
// the destination. skip (when given) and networks whose address is skipAddress
// (when below 65536) are passed over.
void wNetworkLayer_Route(wNetworkLayer* layer, TesselPacket* packet, const wNetworkSubLayer* skip, int32_t skipAddress);

// --- virtual network ----------------------------------------------------------------

// Queues a "VNW_REQ" (address 65535 first when the flag is 0) and enters
// REGISTERING; without a free slot the state stays. 0, or the create code.
int wNetworkSubLayer_Register(wNetworkSubLayer* network);
// One pass of the state machine (now in monotonic seconds).
void wNetworkSubLayer_Work(wNetworkSubLayer* network, uint32_t now);
// A packet routed to this network: protocol 3 here, 4 and 5 on its channels.
void wNetworkSubLayer_PacketReceived(wNetworkSubLayer* network, TesselPacket* packet);
// Sends a packet built in a send slot: delivers it to the device's other
// networks it addresses, then marks the slot ready when this network is
// REGISTERED (0); otherwise the slot is released (1).
int wNetworkSubLayer_SendPacket(wNetworkSubLayer* network, TesselPacket* packet);
// wNetworkSubLayer_CreateResponse's own failure beside the TesselLayer_Result codes.
enum wNetworkSubLayer_Response_Result : int {
  wNetworkSubLayer_Response_NoAnswer = -1,  // a request type that has no answer
};

// Builds the answer to a received request: type 2 -> 3, 5 -> 6, 8 -> 9,
// 10 -> 11; the request's protocol, tag, id, channel, method and encryption
// flag; this network's name and address as source, the request's source as
// destination; payloadLength bytes of payload in an ordinary slot. 0; 1 no
// slot; 2 no header; -1 a request type that has no answer. The caller writes
// the payload, sets m_PlainLength and sends it.
int wNetworkSubLayer_CreateResponse(wNetworkSubLayer* network, TesselPacket* response, const TesselPacket* request,
                                    uint32_t payloadLength);
// The packet counter's next value (used, then incremented).
uint16_t wNetworkSubLayer_NextPacketID(wNetworkSubLayer* network);
