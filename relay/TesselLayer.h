// The relay packet layer: the byte layout of a relay packet, built in place in
// a send slot of the WebSocket link, and parsed from each received message
// into a TesselPacket for the network layer.
//
// Packet (multi-byte fields big-endian; version 2 written, 1 accepted):
//   [version][protocol << 4 | message type][segment counter u16][tag]
//   [packet id u16][encryption flag][identity kind]          (the last two: version 2)
//   [identity block: none | 2 x 16 bytes | 16 bytes, L, L bytes, 0]
//   [name length N][N bytes][0][channel][source u16][destination u16]
//   [method length M][M bytes][0][payload length P u16][P bytes]
#pragma once

#include <cstdint>

struct wLinkLayer;
struct wLinkLayer_Message;

constexpr uint8_t TesselLayer_Version = 2;
constexpr uint32_t TesselLayer_HeaderBase = 20;  // a version-2 packet without identity: 20 + N + M + P
constexpr uint32_t TesselLayer_MaxPayloadField = 0xFFFF;

// Message types (low four bits of byte 1).
enum TesselLayer_MessageType : uint8_t {
  TesselLayer_Type_Control = 0,        // the client's own control packets, to the relay
  TesselLayer_Type_Discovery = 1,      // discovery request after an announcement
  TesselLayer_Type_Request = 2,        // answered with an empty type 3 after the owner has seen it
  TesselLayer_Type_Response = 3,       // response to 2
  TesselLayer_Type_Event = 4,          // channel event: every network of the same name
  TesselLayer_Type_NetRequest = 5,     // request to all members of the network
  TesselLayer_Type_NetResponse = 6,    // response to 5
  TesselLayer_Type_Broadcast = 7,      // message to every network
  TesselLayer_Type_AllRequest = 8,     // request to every network
  TesselLayer_Type_AllResponse = 9,    // response to 8
  TesselLayer_Type_Unicast = 10,       // request
  TesselLayer_Type_UnicastReply = 11,  // response to 10
  TesselLayer_Type_SegRequest = 12,    // segmented-transfer request "SEG"
  TesselLayer_Type_SegAnswer = 13,     // answer to 12
  TesselLayer_Type_Segment = 14,       // a segment that is not the last one
  TesselLayer_Type_SegAck = 15,        // segment acknowledgement
};

// Protocols (high four bits of byte 1).
enum TesselLayer_Protocol : uint8_t {
  TesselLayer_Protocol_Info = 1,     // relay information ("IP", "NTC")
  TesselLayer_Protocol_Vendor = 2,   // vendor registration
  TesselLayer_Protocol_Network = 3,  // virtual network
  TesselLayer_Protocol_Channel = 4,  // channel control
  TesselLayer_Protocol_Data = 5,     // channel data
};

// Method names of the relay.
namespace TesselMethod {
constexpr char IP[] = "IP";
constexpr char NTC[] = "NTC";
constexpr char RV_REQ[] = "RV_REQ";
constexpr char RV_RESP[] = "RV_RESP";
constexpr char CHA_REQ[] = "CHA_REQ";
constexpr char CHA_RESP[] = "CHA_RESP";
constexpr char VNW_REQ[] = "VNW_REQ";
constexpr char VNW_RESP[] = "VNW_RESP";
constexpr char VNW_INFO[] = "VNW_INFO";
constexpr char UNREGISTER[] = "UNREGISTER";
constexpr char DISCOVER[] = "DISCOVER";
constexpr char ANNOUNCE[] = "ANNOUNCE";
constexpr char LISTEN[] = "LISTEN";
constexpr char UNLISTEN[] = "UNLISTEN";
constexpr char SEG[] = "SEG";
}  // namespace TesselMethod

// A relay packet: on the caller's stack while it is built for sending, filled
// by the parser for a received one (then everything it points at lives only
// for the receive call).
struct TesselPacket {
  uint8_t m_Version;              // of a received packet: 1 or 2
  uint8_t m_MessageType;          // TesselLayer_MessageType
  uint8_t m_ProtocolMessageType;  // TesselLayer_Protocol
  uint16_t m_SegmentCounter;      // 0 whole; for segments those still to come, this one included
  uint8_t m_Tag;                  // copied from a request into its response
  uint16_t m_PacketID;            // the sender's packet number; copied into the response
  uint8_t m_NetworkLength;        // bytes of m_Network
  uint8_t* m_Network;             // the virtual network's name (not NUL-terminated)
  uint8_t m_ChannelID;            // channel number
  uint16_t m_SrcDevice;           // source address on the virtual network
  uint16_t m_DestDevice;          // destination address (0 for channel events)
  uint8_t m_MethodLength;         // bytes of m_Method
  uint8_t* m_Method;              // the method name (not NUL-terminated)
  uint8_t m_Encrypted;            // 1: the payload is encrypted with the channel key
  uint8_t m_IdentityKind;         // 0 none, 1 or 2 (received only)
  uint32_t m_PayloadLength;       // payload bytes
  uint8_t* m_Payload;             // the payload
  uint32_t m_PlainLength;         // payload bytes meant before encryption (set when sending)
  uint8_t* m_WritePtr;            // where the next payload byte goes while building
  wLinkLayer_Message* m_Message;  // the send slot the packet is built in; none for received ones
  uint32_t m_ReceiveTime;         // monotonic seconds of arrival
};

struct TesselLayer;
// The network layer's receive function; the packet lives only for the call.
using TesselLayer_ReceiveFunc = void (*)(TesselLayer* layer, TesselPacket* packet);

struct TesselLayer {
  wLinkLayer* link;                 // where packets are built (borrowed)
  TesselLayer_ReceiveFunc receive;  // wNetworkLayer_PacketReceived
  void* receiveContext;             // the network layer
  uint8_t version;                  // written version: 2
  uint32_t dropped;                 // malformed messages dropped
};

// Result codes of TesselLayer_CreatePacket.
enum TesselLayer_Result : int {
  TesselLayer_Result_OK = 0,
  TesselLayer_Result_NoSlot = 1,    // no free send slot, or no memory
  TesselLayer_Result_NoHeader = 2,  // the header cannot be written (the slot is released)
};

// Sets the layer up over a link, version 2. Can't fail.
void TesselLayer_Initialize(TesselLayer* layer, wLinkLayer* link, TesselLayer_ReceiveFunc receive,
                            void* receiveContext);

// Bytes of a version-2 packet without identity.
inline uint64_t TesselLayer_PacketSize(uint32_t nameLength, uint32_t methodLength, uint64_t payloadLength) {
  return TesselLayer_HeaderBase + uint64_t{nameLength} + methodLength + payloadLength;
}

// Records the fields in packet, takes a send slot (kind 3 for message type 0,
// else kind 2) of the packet's size and writes the header through the
// payload-length field; payload and write pointer then point at the payload
// in the slot. A payload above 65535 bytes can leave only as a segmented
// transfer: its length field then holds 65535. 0; 1 no free slot; 2 the
// header cannot be written (a name or method above 255 bytes, a protocol or
// type above 15; the slot is released).
int TesselLayer_CreatePacket(TesselLayer* layer, TesselPacket* packet, uint16_t packetId, uint8_t messageType,
                             uint8_t protocol, uint8_t encrypted, uint16_t segmentCounter, uint8_t tag,
                             const void* network, uint32_t networkLength, uint8_t channel, uint16_t source,
                             uint16_t destination, const void* method, uint32_t methodLength, uint32_t payloadLength);
// Writes the header of packet into its slot (part of TesselLayer_CreatePacket). 0, or -1.
int TesselLayer_CreatePacketBuffer(TesselLayer* layer, TesselPacket* packet);

// Append count bytes at the write pointer, clipped to the declared payload
// length. The bytes written.
uint32_t TesselLayer_AddString(TesselPacket* packet, const void* bytes, uint32_t count);
uint32_t TesselLayer_AddBuffer(TesselPacket* packet, const void* bytes, uint32_t count);
// Payload bytes written so far.
uint32_t TesselLayer_Written(const TesselPacket* packet);
// Shrinks the packet's payload to length bytes (at most the declared length):
// the length field and the slot's frame length follow. Can't fail.
void TesselLayer_SetPayloadLength(TesselPacket* packet, uint32_t length);

// Parses one received message into packet (its pointers into data). 0, or -1
// for a malformed packet (a version other than 1 or 2, a zero byte that is
// not zero, a length past the end).
int TesselLayer_Parse(uint8_t* data, uint32_t length, TesselPacket* packet);
// The link's receive function: parses and hands the packet to the network
// layer; malformed messages are counted and dropped.
void TesselLayer_MessageReceived(void* layer, uint8_t* data, uint32_t length);

// True when the packet's method is text (compared whole).
bool TesselLayer_MethodIs(const TesselPacket* packet, const char* text);
// True when the packet's network name equals name of nameLength bytes.
bool TesselLayer_NetworkIs(const TesselPacket* packet, const char* name, uint32_t nameLength);
