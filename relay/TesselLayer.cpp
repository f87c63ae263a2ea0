/*
 * Translates between TesselPacket records and the relay's big-endian wire form. For sending,
 * TesselLayer_CreatePacket takes a message slot from the link, places the name and method in it
 * and has TesselLayer_CreatePacketBuffer write the header around them; the caller then appends the
 * payload through the Add functions and may shorten it with TesselLayer_SetPayloadLength. For
 * receiving, TesselLayer_MessageReceived parses a message in place and passes the packet to the
 * receive callback. In both directions the packet's pointers refer to the message bytes and are
 * valid only as long as those are.
 */
#include "relay/TesselLayer.h"

#include <cstring>

#include "core/foundation/DateTime.h"
#include "relay/wLinkLayer.h"

namespace {

constexpr uint32_t k_IdSize = 16;

// A bounded big-endian reader over a received message.
struct Reader {
  uint8_t* at;
  uint8_t* end;
  // Once false it stays false: later reads return 0 or nullptr and do not move, so
  // TesselLayer_Parse can read all fields and check once at the end.
  bool ok = true;

  bool Need(uint64_t n) {
    // Compares with the bytes left instead of advancing first, so at never passes end.
    if (ok && static_cast<uint64_t>(end - at) < n) ok = false;
    return ok;
  }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return *at++;
  }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>((at[0] << 8) | at[1]);
    at += 2;
    return v;
  }
  uint8_t* Bytes(uint32_t n) {
    if (!Need(n)) return nullptr;
    uint8_t* p = at;
    at += n;
    return p;
  }
  // Consumes a separator byte, which must be 0; another value fails the whole message.
  void Zero() {
    if (U8() != 0) ok = false;
  }
};

void PutU16(uint8_t* w, uint16_t v) {
  w[0] = static_cast<uint8_t>(v >> 8);
  w[1] = static_cast<uint8_t>(v);
}

// Copies only what still fits and returns that count: with a payload length of 10 and 8 bytes
// written, adding 5 copies 2. Callers see a cut by comparing the result with count.
uint32_t Add(TesselPacket* packet, const void* bytes, uint32_t count) {
  if (packet->m_WritePtr == nullptr || packet->m_Payload == nullptr) return 0;
  // Relies on the written count never exceeding m_PayloadLength, or the subtraction would wrap.
  // The limit below and TesselLayer_SetPayloadLength keep it so.
  const uint32_t room = packet->m_PayloadLength - TesselLayer_Written(packet);
  const uint32_t n = count < room ? count : room;
  if (n > 0) memcpy(packet->m_WritePtr, bytes, n);
  packet->m_WritePtr += n;
  return n;
}

}  // namespace

void TesselLayer_Initialize(TesselLayer* layer, wLinkLayer* link, TesselLayer_ReceiveFunc receive,
                            void* receiveContext) {
  *layer = TesselLayer{};
  layer->link = link;
  layer->receive = receive;
  layer->receiveContext = receiveContext;
  layer->version = TesselLayer_Version;
}

int TesselLayer_CreatePacket(TesselLayer* layer, TesselPacket* packet, uint16_t packetId, uint8_t messageType,
                             uint8_t protocol, uint8_t encrypted, uint16_t segmentCounter, uint8_t tag,
                             const void* network, uint32_t networkLength, uint8_t channel, uint16_t source,
                             uint16_t destination, const void* method, uint32_t methodLength, uint32_t payloadLength) {
  *packet = TesselPacket{};
  packet->m_Version = layer->version;
  packet->m_MessageType = messageType;
  packet->m_ProtocolMessageType = protocol;
  packet->m_SegmentCounter = segmentCounter;
  packet->m_Tag = tag;
  packet->m_PacketID = packetId;
  packet->m_Encrypted = encrypted;
  packet->m_ChannelID = channel;
  packet->m_SrcDevice = source;
  packet->m_DestDevice = destination;
  packet->m_PayloadLength = payloadLength;
  // Both lengths travel in one byte each, and the two types share one byte with 4 bits each.
  if (networkLength > 255 || methodLength > 255 || messageType > 15 || protocol > 15) {
    return TesselLayer_Result_NoHeader;
  }
  packet->m_NetworkLength = static_cast<uint8_t>(networkLength);
  packet->m_MethodLength = static_cast<uint8_t>(methodLength);
  const int32_t kind = messageType == TesselLayer_Type_Control ? wLinkLayer_Kind_Control : wLinkLayer_Kind_Ordinary;
  wLinkLayer_Message* m =
      wLinkLayer_CreateMessage(layer->link, TesselLayer_PacketSize(networkLength, methodLength, payloadLength), kind);
  if (m == nullptr) return TesselLayer_Result_NoSlot;
  packet->m_Message = m;
  // The name and method are copied in first, so that the packet's pointers
  // may point into the slot; the caller's texts need not outlive the call.
  uint8_t* w = m->cursor;
  packet->m_Network = w + 10;
  // The 7 bytes between name and method are a zero, the channel, two 2-byte devices and the method
  // length. A 3-byte name at offset 10 puts the method at offset 20.
  packet->m_Method = w + 10 + networkLength + 7;
  if (networkLength > 0) memcpy(packet->m_Network, network, networkLength);
  if (methodLength > 0) memcpy(packet->m_Method, method, methodLength);
  if (TesselLayer_CreatePacketBuffer(layer, packet) != 0) {
    // The slot belongs to this call until it succeeds, so it goes back to the link; zeroing the
    // packet then removes the pointers into it.
    wLinkLayer_ReleaseMessage(layer->link, m);
    *packet = TesselPacket{};
    return TesselLayer_Result_NoHeader;
  }
  return TesselLayer_Result_OK;
}

// Writes the header around a name and method that must already stand in the slot at their final
// offsets. With a 3-byte name and a 4-byte method, the payload length lands at offset 25 and the
// payload at 27.
int TesselLayer_CreatePacketBuffer(TesselLayer* layer, TesselPacket* packet) {
  wLinkLayer_Message* m = packet->m_Message;
  if (m == nullptr || layer->version != TesselLayer_Version) return -1;
  const uint32_t n = packet->m_NetworkLength;
  const uint32_t mlen = packet->m_MethodLength;
  // The slot must hold the header and the whole payload, because later Add calls check only
  // against m_PayloadLength.
  if (m->length < TesselLayer_PacketSize(n, mlen, packet->m_PayloadLength)) return -1;
  uint8_t* w = m->cursor;
  w[0] = layer->version;
  // Protocol type in the high half, message type in the low half: 2 and 3 give 0x23.
  w[1] = static_cast<uint8_t>((packet->m_ProtocolMessageType << 4) | packet->m_MessageType);
  PutU16(w + 2, packet->m_SegmentCounter);
  w[4] = packet->m_Tag;
  PutU16(w + 5, packet->m_PacketID);
  w[7] = packet->m_Encrypted;
  w[8] = 0;  // identity kind: none
  w[9] = static_cast<uint8_t>(n);
  // w[10 .. 10 + n) holds the name already.
  w += 10 + n;
  *w++ = 0;
  *w++ = packet->m_ChannelID;
  PutU16(w, packet->m_SrcDevice);
  PutU16(w + 2, packet->m_DestDevice);
  w += 4;
  *w++ = static_cast<uint8_t>(mlen);
  w += mlen;  // the method is there already
  *w++ = 0;
  const uint32_t p = packet->m_PayloadLength;
  // Only the field is capped; m_PayloadLength keeps the full size, which is also the room the Add
  // functions work with.
  PutU16(w, static_cast<uint16_t>(p < TesselLayer_MaxPayloadField ? p : TesselLayer_MaxPayloadField));
  w += 2;
  packet->m_Payload = w;
  packet->m_WritePtr = w;
  return 0;
}

uint32_t TesselLayer_AddString(TesselPacket* packet, const void* bytes, uint32_t count) {
  return Add(packet, bytes, count);
}

uint32_t TesselLayer_AddBuffer(TesselPacket* packet, const void* bytes, uint32_t count) {
  return Add(packet, bytes, count);
}

uint32_t TesselLayer_Written(const TesselPacket* packet) {
  if (packet->m_WritePtr == nullptr || packet->m_Payload == nullptr) return 0;
  return static_cast<uint32_t>(packet->m_WritePtr - packet->m_Payload);
}

// Can only shorten: a greater length is cut to the present one, since the slot was sized for that.
// The length field, the slot's length and the write position are all brought into line.
void TesselLayer_SetPayloadLength(TesselPacket* packet, uint32_t length) {
  if (length > packet->m_PayloadLength) length = packet->m_PayloadLength;
  packet->m_PayloadLength = length;
  if (packet->m_Payload == nullptr) return;
  // The length field stands directly before the payload, so it is found without recomputing the
  // header size.
  PutU16(packet->m_Payload - 2,
         static_cast<uint16_t>(length < TesselLayer_MaxPayloadField ? length : TesselLayer_MaxPayloadField));
  wLinkLayer_Message* m = packet->m_Message;
  // Header bytes plus the new payload: with the payload at offset 27 and a length of 5, the slot's
  // length becomes 32.
  if (m != nullptr) m->length = static_cast<uint64_t>(packet->m_Payload - m->cursor) + length;
  // Pulls the write position back when more was written than now counts, which keeps the room
  // computed in Add from wrapping.
  if (TesselLayer_Written(packet) > length) packet->m_WritePtr = packet->m_Payload + length;
}

// Reads both wire versions without copying. With empty name, method and payload, version 1 needs
// 18 bytes and version 2 needs 20, as it adds the encrypted and identity bytes. Bytes behind the
// payload are ignored.
int TesselLayer_Parse(uint8_t* data, uint32_t length, TesselPacket* packet) {
  *packet = TesselPacket{};
  if (data == nullptr || length == 0) return -1;
  Reader r{data, data + length};
  packet->m_Version = r.U8();
  if (packet->m_Version != 1 && packet->m_Version != 2) return -1;
  packet->m_ReceiveTime = SystemMonotonic();
  const uint8_t b1 = r.U8();
  packet->m_ProtocolMessageType = b1 >> 4;
  packet->m_MessageType = b1 & 0x0F;
  packet->m_SegmentCounter = r.U16();
  packet->m_Tag = r.U8();
  packet->m_PacketID = r.U16();
  if (packet->m_Version == 2) {
    packet->m_Encrypted = r.U8();
    packet->m_IdentityKind = r.U8();
    // Identity data is skipped, not kept: kind 1 is two 16-byte blocks, kind 2 is one block, a
    // length-prefixed run and a zero byte. Other kinds are read as having no data.
    if (packet->m_IdentityKind == 1) {
      r.Bytes(2 * k_IdSize);
    } else if (packet->m_IdentityKind == 2) {
      r.Bytes(k_IdSize);
      r.Bytes(r.U8());
      r.Zero();
    }
  }
  packet->m_NetworkLength = r.U8();
  packet->m_Network = r.Bytes(packet->m_NetworkLength);
  r.Zero();
  packet->m_ChannelID = r.U8();
  packet->m_SrcDevice = r.U16();
  packet->m_DestDevice = r.U16();
  packet->m_MethodLength = r.U8();
  packet->m_Method = r.Bytes(packet->m_MethodLength);
  r.Zero();
  packet->m_PayloadLength = r.U16();
  packet->m_Payload = r.Bytes(packet->m_PayloadLength);
  // A single short read or nonzero separator anywhere above ends up here, and the half-filled
  // packet is wiped.
  if (!r.ok) {
    *packet = TesselPacket{};
    return -1;
  }
  packet->m_PlainLength = packet->m_PayloadLength;
  return 0;
}

void TesselLayer_MessageReceived(void* context, uint8_t* data, uint32_t length) {
  auto* layer = static_cast<TesselLayer*>(context);
  // Lives on the stack and points into data, so the receive callback must copy whatever it wants
  // to keep.
  TesselPacket packet;
  if (TesselLayer_Parse(data, length, &packet) != 0) {
    // A message that cannot be parsed is counted and discarded; the link gets no error from it.
    ++layer->dropped;
    return;
  }
  if (layer->receive) layer->receive(layer, &packet);
}

bool TesselLayer_MethodIs(const TesselPacket* packet, const char* text) {
  const size_t n = strlen(text);
  // The length is compared first, so a mere prefix does not match, and an empty method never
  // reaches memcmp. Case matters.
  return packet->m_MethodLength == n && (n == 0 || memcmp(packet->m_Method, text, n) == 0);
}

bool TesselLayer_NetworkIs(const TesselPacket* packet, const char* name, uint32_t nameLength) {
  // The name is given with its length and needs no terminator.
  return packet->m_NetworkLength == nameLength && (nameLength == 0 || memcmp(packet->m_Network, name, nameLength) == 0);
}
