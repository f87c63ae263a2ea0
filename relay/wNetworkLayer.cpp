/*
 * Signs the client in with the relay, joins its virtual networks and hands received packets to the
 * networks they address. wNetworkLayer_Work drives this by timers: vendor request, network
 * registration, channel listening, segmented transfers. wNetworkLayer_PacketReceived moves the
 * same status and state fields on from the relay's answers, so a request that goes unanswered is
 * simply repeated by a later pass. wNetworkLayer_Initialize must come first, and nothing is
 * requested until wNetworkLayer_LinkUp. Either path can free a network, so a network pointer held
 * across a pass or a delivery has to be read again from its slot.
 */
#include "relay/wNetworkLayer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkChannel.h"

// Indexed by the wNetworkSubLayer_Status value, so the order must match that enum: state 2 gives
// "REGISTERED".
const char* const wNetworkSubLayer_Status_STR[8] = {"UNREGISTERED", "REGISTERING", "REGISTERED", "UNREGISTERING",
                                                    "DISCONNECTED", "REMOVED",     "DELETED",    "MOVING"};

namespace {

// Big-endian, as wNetworkSubLayer_Register writes its address: bytes 0x01, 0x02 give 258. The
// caller checks that two bytes are there.
uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A control packet to the relay (message type 0, tag 1, packet id 1) with its
// payload, queued at once. 0, or the create code.
int QueueControl(TesselLayer* packetLayer, uint8_t protocol, const char* network, uint32_t networkLength,
                 uint8_t channel, uint16_t source, const char* method, const uint8_t* payload, uint32_t length) {
  TesselPacket packet;
  const int rc = TesselLayer_CreatePacket(packetLayer, &packet, 1, TesselLayer_Type_Control, protocol, 0, 0, 1, network,
                                          networkLength, channel, source, 0, method,
                                          static_cast<uint32_t>(strlen(method)), length);
  if (rc != 0) return rc;
  TesselLayer_AddBuffer(&packet, payload, length);
  packet.m_PlainLength = length;
  // Set last, once the payload and its length are in place. Control packets bypass
  // wNetworkSubLayer_SendPacket, which would release the slot because the network is not yet
  // REGISTERED while it is still asking to join.
  packet.m_Message->ready = 1;
  return 0;
}

// Changes the state alone; keys, transfers and callbacks of the channels stay as they are.
void SetAllChannels(wNetworkSubLayer* network, int32_t state) {
  for (wNetworkChannel* channel : network->channels) {
    if (channel != nullptr) channel->state = state;
  }
}

// Broadcasts and all-requests reach networks of every name, events and net-requests those of the
// packet's name; everything else needs both the name and the network's own address.
bool Addresses(const wNetworkSubLayer* network, const TesselPacket* packet) {
  switch (packet->m_MessageType) {
    case TesselLayer_Type_Broadcast:
    case TesselLayer_Type_AllRequest: return true;
    case TesselLayer_Type_Event:
    case TesselLayer_Type_NetRequest: return TesselLayer_NetworkIs(packet, network->name, network->nameLength);
    default:
      return TesselLayer_NetworkIs(packet, network->name, network->nameLength) &&
             network->address == packet->m_DestDevice;
  }
}

// Lets wNetworkLayer_Route stop at the first match. The four types listed here are the ones for
// which Addresses ignores the destination, so they may have several receivers.
bool Unicast(const TesselPacket* packet) {
  switch (packet->m_MessageType) {
    case TesselLayer_Type_Broadcast:
    case TesselLayer_Type_AllRequest:
    case TesselLayer_Type_Event:
    case TesselLayer_Type_NetRequest: return false;
    default: return true;
  }
}

// Network discovery answer: the open channels and the device kind.
void AnswerNetworkDiscover(wNetworkSubLayer* network, const TesselPacket* request) {
  std::vector<uint8_t> payload;
  // Holds the place of the channel count, which is known only after the loop.
  payload.push_back(0);
  for (const wNetworkChannel* channel : network->channels) {
    if (channel != nullptr && channel->state == wNetworkChannel_State_Open) payload.push_back(channel->number);
  }
  payload[0] = static_cast<uint8_t>(payload.size() - 1);
  // Length of the device kind, 36 characters and the zero byte. With channels 5 and 9 open the
  // payload is 2, 5, 9, 37 and those 37 bytes, 41 in all.
  payload.push_back(37);
  payload.insert(payload.end(), network->deviceKind, network->deviceKind + 37);  // with its zero byte
  TesselPacket response;
  if (wNetworkSubLayer_CreateResponse(network, &response, request, static_cast<uint32_t>(payload.size())) != 0) {
    return;
  }
  TesselLayer_AddBuffer(&response, payload.data(), static_cast<uint32_t>(payload.size()));
  response.m_PlainLength = static_cast<uint32_t>(payload.size());
  wNetworkSubLayer_SendPacket(network, &response);
}

// An announcement: a discovery request to the announcing device's channel.
void AnswerAnnounce(wNetworkSubLayer* network, const TesselPacket* packet) {
  // Byte 1 is the channel the discovery request goes to, so a shorter payload can't be answered.
  if (packet->m_PayloadLength < 2) return;
  wrintf("Got NETWORK ANNOUNCE %u, %u\r\n", packet->m_Payload[0], packet->m_Payload[1]);
  TesselPacket discover;
  if (TesselLayer_CreatePacket(network->layer->packetLayer, &discover, wNetworkSubLayer_NextPacketID(network),
                               TesselLayer_Type_Discovery, TesselLayer_Protocol_Channel, 0, 0, 0, network->name,
                               network->nameLength, packet->m_Payload[1], network->address, packet->m_SrcDevice,
                               TesselMethod::DISCOVER, sizeof TesselMethod::DISCOVER - 1, 0) != 0) {
    return;
  }
  wNetworkSubLayer_SendPacket(network, &discover);
}

}  // namespace

// --- network layer ----------------------------------------------------------------

void wNetworkLayer_Initialize(wNetworkLayer* layer, TesselLayer* packetLayer, wNetworkLayer_Callback registered,
                              wNetworkLayer_Callback disconnected) {
  wrintf("wNetworkLayer_Initialize();\r\n");
  // Empties the network slots without freeing anything, so the layer must not own networks at this
  // point.
  memset(layer, 0, sizeof *layer);
  layer->vendorId = wNetworkLayer_VendorId;
  layer->packetLayer = packetLayer;
  layer->status = wNetworkLayer_Status_Disconnected;
  layer->registered = registered;
  layer->disconnected = disconnected;
}

void wNetworkLayer_LinkUp(wNetworkLayer* layer) {
  layer->status = wNetworkLayer_Status_LinkUp;
  layer->lastRegistration = 0;
}

void wNetworkLayer_LinkLost(wNetworkLayer* layer) {
  // Makes the callback run once per loss, however often the loss is reported.
  if (layer->status == wNetworkLayer_Status_Disconnected) return;
  layer->status = wNetworkLayer_Status_Disconnected;
  // The networks stay allocated. They wait in DISCONNECTED until the next successful "CHA_RESP"
  // sets them to UNREGISTERED.
  for (wNetworkSubLayer* network : layer->networks) {
    if (network == nullptr) continue;
    network->state = wNetworkSubLayer_Status_DISCONNECTED;
    SetAllChannels(network, wNetworkChannel_State_Disconnected);
  }
  if (layer->disconnected) layer->disconnected(layer);
}

int wNetworkLayer_RegisterVendor(wNetworkLayer* layer) {
  const uint8_t payload[2] = {static_cast<uint8_t>(layer->vendorId >> 8), static_cast<uint8_t>(layer->vendorId)};
  return QueueControl(layer->packetLayer, TesselLayer_Protocol_Vendor, "", 0, 0, 0, TesselMethod::RV_REQ, payload,
                      sizeof payload);
}

void wNetworkLayer_Work(wNetworkLayer* layer, uint64_t nowMs) {
  if (layer->status == wNetworkLayer_Status_LinkUp &&
      (layer->lastRegistration == 0 || nowMs - layer->lastRegistration > wNetworkLayer_RegisterMS)) {
    // The time is taken only when the request was queued; without a free slot the next pass tries
    // again. After a request at 10000 ms the next one goes out from 15001 ms on.
    if (wNetworkLayer_RegisterVendor(layer) == 0) layer->lastRegistration = nowMs;
  }
  if (layer->networkCount == 0) return;
  // The state machines and transfers count in whole seconds: 12999 ms is 12.
  const uint32_t now = static_cast<uint32_t>(nowMs / 1000);
  for (int i = 0; i < wNetworkLayer_MaxNetworks; ++i) {
    if (layer->networks[i] == nullptr) continue;
    wNetworkSubLayer_Work(layer->networks[i], now);
    wNetworkSubLayer* network = layer->networks[i];  // the pass may have disposed it
    if (network == nullptr) continue;
    for (wNetworkChannel* channel : network->channels) {
      if (channel != nullptr) wNetworkSegmentation_Work(channel->segmentation, now);
    }
  }
}

// Works in two steps, first collecting slot numbers and then delivering. A delivery can dispose a
// network, so the slots are looked up again, and checked for null, just before use.
void wNetworkLayer_Route(wNetworkLayer* layer, TesselPacket* packet, const wNetworkSubLayer* skip,
                         int32_t skipAddress) {
  std::vector<uint16_t> targets;
  for (int i = 0; i < wNetworkLayer_MaxNetworks && targets.size() < layer->networkCount; ++i) {
    const wNetworkSubLayer* network = layer->networks[i];
    // address is 16 bits wide, so a skipAddress of -1 matches no network, while 65535 would match
    // those without an assigned address.
    if (network == nullptr || network == skip || network->address == skipAddress) continue;
    if (!Addresses(network, packet)) continue;
    targets.push_back(static_cast<uint16_t>(i));
    if (Unicast(packet)) break;
  }
  // A single receiver gets the packet itself, which saves the copy; its payload may be changed in
  // place.
  if (targets.size() == 1) {
    if (layer->networks[targets[0]] != nullptr) wNetworkSubLayer_PacketReceived(layer->networks[targets[0]], packet);
    return;
  }
  // Several receivers: each gets its own payload, since a channel decrypts in place.
  for (uint16_t i : targets) {
    if (layer->networks[i] == nullptr) continue;
    std::vector<uint8_t> payload(packet->m_Payload, packet->m_Payload + packet->m_PayloadLength);
    TesselPacket copy = *packet;
    // Only the payload is private to the receiver; the copy's other pointers still lead into the
    // original packet. The buffer ends with this round of the loop, so a receiver must copy what
    // it wants to keep.
    copy.m_Payload = payload.data();
    wNetworkSubLayer_PacketReceived(layer->networks[i], &copy);
  }
}

// Needs receiveContext to be the wNetworkLayer. The vendor handshake runs "RV_REQ", "RV_RESP",
// "CHA_REQ", "CHA_RESP", with the payload of "RV_RESP" sent back unchanged in "CHA_REQ".
void wNetworkLayer_PacketReceived(TesselLayer* packetLayer, TesselPacket* packet) {
  auto* layer = static_cast<wNetworkLayer*>(packetLayer->receiveContext);
  switch (packet->m_ProtocolMessageType) {
    case TesselLayer_Protocol_Info: return;  // "IP" and "NTC" are not used
    case TesselLayer_Protocol_Vendor:
      if (TesselLayer_MethodIs(packet, TesselMethod::RV_RESP)) {
        QueueControl(layer->packetLayer, TesselLayer_Protocol_Vendor, "", 0, 0, 0, TesselMethod::CHA_REQ,
                     packet->m_Payload, packet->m_PayloadLength);
      } else if (TesselLayer_MethodIs(packet, TesselMethod::CHA_RESP)) {
        // Only a first byte of 1 means success. Otherwise the status stays as it was, and while
        // that is link up wNetworkLayer_Work keeps repeating "RV_REQ".
        if (packet->m_PayloadLength < 1 || packet->m_Payload[0] != 1) return;
        // A repeated answer must not throw networks that are already registered back to
        // UNREGISTERED.
        if (layer->status == wNetworkLayer_Status_Registered) return;
        layer->status = wNetworkLayer_Status_Registered;
        for (wNetworkSubLayer* network : layer->networks) {
          if (network == nullptr) continue;
          // Registration starts over for every network, and with its channels new again the listen
          // pass sends "LISTEN" for them once the network is REGISTERED.
          network->state = wNetworkSubLayer_Status_UNREGISTERED;
          SetAllChannels(network, wNetworkChannel_State_New);
        }
        if (layer->registered) layer->registered(layer);
      } else if (TesselLayer_MethodIs(packet, TesselMethod::RV_REQ)) {
        wNetworkLayer_RegisterVendor(layer);
      }
      return;
    default:
      if (packet->m_ProtocolMessageType >= TesselLayer_Protocol_Network)
        wNetworkLayer_Route(layer, packet, nullptr, -1);
      return;
  }
}

void wNetworkLayer_Dispose(wNetworkLayer* layer) {
  wrintf("wNetworkLayer_Dispose();\r\n");
  for (wNetworkSubLayer* network : layer->networks) {
    if (network != nullptr) wNetworkLayer_DisposeNetwork(network);
  }
}

wNetworkSubLayer* wNetworkLayer_CreateNetwork(wNetworkLayer* layer, const char* name) {
  for (int i = 0; i < wNetworkLayer_MaxNetworks; ++i) {
    if (layer->networks[i] != nullptr) continue;
    // The zeroed memory matters: it makes the channel slots empty, starts the packet counter at 0
    // and supplies the name's terminator, which the memcpy below doesn't write.
    auto* network = static_cast<wNetworkSubLayer*>(calloc(1, sizeof(wNetworkSubLayer)));
    if (network == nullptr) return nullptr;
    network->index = static_cast<uint16_t>(i);
    network->layer = layer;
    // A name of 100 bytes is cut to 64, which leaves the last of the 65 bytes of name as its zero.
    const size_t n = strnlen(name, wNetworkSubLayer_MaxName);
    memcpy(network->name, name, n);
    network->nameLength = static_cast<uint8_t>(n);
    memcpy(network->deviceKind, wNetworkSubLayer_DeviceKind, sizeof network->deviceKind);
    network->addressFlag = 0;
    network->address = wNetworkSubLayer_AnyAddress;
    network->state = layer->status == wNetworkLayer_Status_Registered ? wNetworkSubLayer_Status_UNREGISTERED
                                                                      : wNetworkSubLayer_Status_DISCONNECTED;
    layer->networks[i] = network;
    ++layer->networkCount;
    return network;
  }
  return nullptr;
}

// Sends nothing to the relay; the REMOVED state is the way to leave with an "UNREGISTER". The
// pointer is invalid afterwards, also for callers further up the stack.
void wNetworkLayer_DisposeNetwork(wNetworkSubLayer* network) {
  for (wNetworkChannel*& channel : network->channels) {
    if (channel == nullptr) continue;
    wNetworkChannel_Dispose(channel);
    channel = nullptr;
  }
  wNetworkLayer* layer = network->layer;
  if (layer->networks[network->index] == network) {
    layer->networks[network->index] = nullptr;
    --layer->networkCount;
  }
  free(network);
}

// --- virtual network ----------------------------------------------------------------

int wNetworkSubLayer_Register(wNetworkSubLayer* network) {
  // Drops an address assigned earlier, so that the request asks for any address again.
  if (!network->addressFlag) network->address = wNetworkSubLayer_AnyAddress;
  uint8_t payload[1 + wNetworkSubLayer_MaxName + 3];
  uint32_t n = 0;
  // Payload: name length, name, flag, address high byte first. For "lab" with flag 0 that is 3,
  // 'l', 'a', 'b', 0, 255, 255; the longest is 68 bytes.
  payload[n++] = network->nameLength;
  memcpy(payload + n, network->name, network->nameLength);
  n += network->nameLength;
  payload[n++] = network->addressFlag;
  payload[n++] = static_cast<uint8_t>(network->address >> 8);
  payload[n++] = static_cast<uint8_t>(network->address);
  const int rc = QueueControl(network->layer->packetLayer, TesselLayer_Protocol_Network, "", 0, 0, 0,
                              TesselMethod::VNW_REQ, payload, n);
  if (rc == 0) network->state = wNetworkSubLayer_Status_REGISTERING;
  return rc;
}

void wNetworkSubLayer_Work(wNetworkSubLayer* network, uint32_t now) {
  switch (network->state) {
    case wNetworkSubLayer_Status_UNREGISTERED:
      // Set before the request, because REGISTERING measures its wait against it. Queued at second
      // 100, the request counts as unanswered from 105 on, and the pass after that sends a new
      // one. If no slot was free, the state is still UNREGISTERED and the next pass retries.
      network->nextAction = now + wNetworkSubLayer_RegisterSeconds;
      wNetworkSubLayer_Register(network);
      return;
    case wNetworkSubLayer_Status_REGISTERING:
      if (now >= network->nextAction) network->state = wNetworkSubLayer_Status_UNREGISTERED;
      return;
    case wNetworkSubLayer_Status_REGISTERED:
      if (now < network->nextAction) return;
      // Limits the listen pass to once a second. Its result isn't needed: channels left over when
      // the slots ran out get their turn in a later pass.
      network->nextAction = now + 1;
      wNetworkChannel_ListenPass(network);
      return;
    case wNetworkSubLayer_Status_UNREGISTERING:
      if (now >= network->nextAction) network->state = wNetworkSubLayer_Status_DELETED;
      return;
    case wNetworkSubLayer_Status_REMOVED:
      // Without vendor registration no "UNREGISTER" is sent, so the network is freed at once.
      if (network->layer->status != wNetworkLayer_Status_Registered) {
        wNetworkLayer_DisposeNetwork(network);
        return;
      }
      if (QueueControl(network->layer->packetLayer, TesselLayer_Protocol_Network, network->name, network->nameLength, 0,
                       network->address, TesselMethod::UNREGISTER, nullptr, 0) == 0) {
        network->state = wNetworkSubLayer_Status_UNREGISTERING;
        // Waits two seconds for the relay's answer, which frees the network on arrival. Without
        // one, the state becomes DELETED and the following pass frees it.
        network->nextAction = now + wNetworkSubLayer_UnregisterSeconds;
      }
      return;
    case wNetworkSubLayer_Status_DELETED: wNetworkLayer_DisposeNetwork(network); return;
    default: return;  // DISCONNECTED and MOVING wait
  }
}

// May free the network (an "UNREGISTER" answer), so callers must not use the pointer after this
// returns.
void wNetworkSubLayer_PacketReceived(wNetworkSubLayer* network, TesselPacket* packet) {
  if (packet->m_ProtocolMessageType != TesselLayer_Protocol_Network) {
    wNetworkChannel_PacketReceived(network, packet);
    return;
  }
  const uint8_t* p = packet->m_Payload;
  const uint32_t n = packet->m_PayloadLength;
  if (TesselLayer_MethodIs(packet, TesselMethod::VNW_REQ)) {
    wNetworkSubLayer_Register(network);
  } else if (TesselLayer_MethodIs(packet, TesselMethod::VNW_RESP)) {
    if (n < 3) return;
    // A refusal leaves the state alone; a network in REGISTERING then runs into its timeout and
    // asks again.
    if (p[0] != 0) {
      wrintf("Error connecting to VNW: %u\r\n", p[0]);
      return;
    }
    network->address = LoadU16(p + 1);
    // Clears the registration timeout, so the first listen pass runs on the next pass instead of
    // up to five seconds later.
    network->nextAction = 0;
    network->state = wNetworkSubLayer_Status_REGISTERED;
  } else if (TesselLayer_MethodIs(packet, TesselMethod::UNREGISTER)) {
    if (n < 1 || p[0] != 0) return;
    if (network->state == wNetworkSubLayer_Status_UNREGISTERING) {
      wrintf("Unregistered from VNW(%u): %s\r\n", network->address, network->name);
      wNetworkLayer_DisposeNetwork(network);
    } else {
      // Not asked for by this side, so the network goes back to the start and registers again.
      network->state = wNetworkSubLayer_Status_UNREGISTERED;
    }
  } else if (TesselLayer_MethodIs(packet, TesselMethod::DISCOVER)) {
    if (packet->m_MessageType == TesselLayer_Type_AllRequest) AnswerNetworkDiscover(network, packet);
  } else if (TesselLayer_MethodIs(packet, TesselMethod::ANNOUNCE)) {
    AnswerAnnounce(network, packet);
  }
  // "VNW_INFO" is not used.
}

int wNetworkSubLayer_SendPacket(wNetworkSubLayer* network, TesselPacket* packet) {
  wNetworkLayer* layer = network->layer;
  wLinkLayer_Message* m = packet->m_Message;
  if (m == nullptr) return 1;
  // With one network there is no other local receiver, so the copy and the parsing are skipped.
  // Local delivery doesn't depend on this network being REGISTERED.
  if (layer->networkCount > 1) {
    // Local delivery from a copy, so that nothing a receiver does touches the slot.
    std::vector<uint8_t> bytes(m->cursor, m->cursor + m->length);
    TesselPacket local;
    if (TesselLayer_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &local) == 0) {
      // Leaves out the sender itself and any network whose address equals the packet's source.
      // Receivers may answer from inside this call, which comes back here through their own send.
      wNetworkLayer_Route(layer, &local, network, packet->m_SrcDevice);
    }
  }
  if (network->state == wNetworkSubLayer_Status_REGISTERED) {
    m->ready = 1;
    return 0;
  }
  wLinkLayer_ReleaseMessage(layer->packetLayer->link, m);
  // The slot may be reused once released, so the packet must not keep pointing at it.
  packet->m_Message = nullptr;
  return 1;
}

int wNetworkSubLayer_CreateResponse(wNetworkSubLayer* network, TesselPacket* response, const TesselPacket* request,
                                    uint32_t payloadLength) {
  uint8_t type;
  switch (request->m_MessageType) {
    case TesselLayer_Type_Request: type = TesselLayer_Type_Response; break;
    case TesselLayer_Type_NetRequest: type = TesselLayer_Type_NetResponse; break;
    case TesselLayer_Type_AllRequest: type = TesselLayer_Type_AllResponse; break;
    case TesselLayer_Type_Unicast: type = TesselLayer_Type_UnicastReply; break;
    // Broadcasts, events and replies end here, before a slot is taken, so an answer never triggers
    // another answer.
    default: return wNetworkSubLayer_Response_NoAnswer;
  }
  // Keeps the request's packet id and tag, so the requester can match the answer. The source is
  // this network's own address rather than the request's destination, which need not name this
  // device in a net-request or all-request.
  return TesselLayer_CreatePacket(network->layer->packetLayer, response, request->m_PacketID, type,
                                  request->m_ProtocolMessageType, request->m_Encrypted, 0, request->m_Tag,
                                  network->name, network->nameLength, request->m_ChannelID, network->address,
                                  request->m_SrcDevice, request->m_Method, request->m_MethodLength, payloadLength);
}

// Starts at 0 and wraps from 65535 back to 0, so an id is unique only within 65536 packets of a
// network.
uint16_t wNetworkSubLayer_NextPacketID(wNetworkSubLayer* network) { return network->packetCounter++; }
