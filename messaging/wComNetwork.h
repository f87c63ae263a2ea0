// The network layer between a link and a transport (or a bus interface).
// Outgoing it pulls the next message from above and writes it as one packet:
// a header of flags and ComValue fields, optional segment and cryptography
// blocks, then the body. Incoming it parses a packet back into the message in
// place and hands it up. It also runs the network-ID service: at start it asks
// the peer for a network id and device id (holding back other traffic while it
// asks) and it answers such requests of the peer.
//
// Packet, version 1 (multi-byte integers big-endian, ComValues in message form):
//   [version][presence flags][option flags][hops + 1][type][proto][content]
//   [id][sequence][network][src][dst][function][channel][method]   (those present)
//   [segment id][segment address u32][segment size u32]             (option bit 0)
//   [1][cryptography bits]                                          (option bit 2)
//   [body]
#pragma once

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "messaging/ComMessage.h"

constexpr uint8_t wComNetwork_Version = 1;
constexpr uint32_t wComNetwork_FixedHeader = 7;   // version to content
constexpr uint32_t wComNetwork_PacketMax = 500;   // limit without one from below
constexpr uint32_t wComNetwork_HeaderMax = 1280;  // room for the largest header of any message

// Presence flags: a field is written when its bit is set.
enum wComNetwork_Presence : uint8_t {
  wComNetwork_Presence_Id = 1 << 0,
  wComNetwork_Presence_Sequence = 1 << 1,  // always set when sending
  wComNetwork_Presence_Network = 1 << 2,
  wComNetwork_Presence_Src = 1 << 3,
  wComNetwork_Presence_Dst = 1 << 4,
  wComNetwork_Presence_Function = 1 << 5,
  wComNetwork_Presence_Channel = 1 << 6,
  wComNetwork_Presence_Method = 1 << 7,
};

enum wComNetwork_Option : uint8_t {
  wComNetwork_Option_Segment = 1 << 0,  // segment block follows the fields
  wComNetwork_Option_HighSpeed = 1 << 1,
  wComNetwork_Option_Cryptography = 1 << 2,  // cryptography block follows
};

constexpr uint8_t wComNetwork_CryptoVersion = 1;
enum wComNetwork_CryptoBit : uint8_t {
  wComNetwork_Crypto_RSA_Signed = 1 << 0,
  wComNetwork_Crypto_RSA_Encrypted = 1 << 1,
  wComNetwork_Crypto_AES_Encrypted = 1 << 2,
};
constexpr uint8_t wComNetwork_CryptoBitsMax = 7;

// Network-ID service: a Service message with highSpeed and the body
// [version][command] (+ [network id][device id] for an assignment).
constexpr uint8_t wComNetwork_Service_RequestVersion = 2;  // version our requests carry
constexpr uint8_t wComNetwork_Service_Request = 1;
constexpr uint8_t wComNetwork_Service_Assign = 2;
constexpr uint32_t wComNetwork_Service_MaxRequests = 6;
constexpr uint64_t wComNetwork_Service_IntervalMS = 1000;
constexpr uint64_t wComNetwork_Service_Idle = 0;
constexpr uint64_t wComNetwork_Service_AssignV1 = 1;  // an assignment of version 1 is due
constexpr uint64_t wComNetwork_Service_AssignV2 = 2;
constexpr uint64_t wComNetwork_Service_Start = 3;  // first request at once; later values are due times

// wComNetwork_BuildMessage codes.
enum wComNetwork_BuildError : int {
  wComNetwork_Build_Id = -1,
  wComNetwork_Build_Sequence = -2,
  wComNetwork_Build_Network = -3,
  wComNetwork_Build_Function = -4,
  wComNetwork_Build_Channel = -5,
  wComNetwork_Build_Src = -6,
  wComNetwork_Build_Dst = -7,
  wComNetwork_Build_Method = -8,
  wComNetwork_Build_SegmentId = -9,
  wComNetwork_Build_SegmentAddress = -10,
  wComNetwork_Build_SegmentSize = -11,
  wComNetwork_Build_CryptoVersion = -12,
  wComNetwork_Build_CryptoBits = -13,
  wComNetwork_Build_Body = -14,
  wComNetwork_Build_Fixed = -15,  // the seven fixed bytes do not fit
};

// wComNetwork_MessageReceived codes for malformed packets.
enum wComNetwork_ReceiveError : int {
  wComNetwork_Rx_Flags = -1,
  wComNetwork_Rx_Fixed = -2,
  wComNetwork_Rx_Content = -3,
  wComNetwork_Rx_Id = -4,
  wComNetwork_Rx_Sequence = -5,
  wComNetwork_Rx_Network = -6,
  wComNetwork_Rx_Src = -7,
  wComNetwork_Rx_Dst = -8,
  wComNetwork_Rx_Function = -9,
  wComNetwork_Rx_Channel = -10,
  wComNetwork_Rx_Method = -11,
  wComNetwork_Rx_SegmentId = -12,
  wComNetwork_Rx_SegmentAddress = -13,
  wComNetwork_Rx_SegmentSize = -14,
  wComNetwork_Rx_CryptoVersionMissing = -15,
  wComNetwork_Rx_CryptoVersion = -16,
  wComNetwork_Rx_CryptoBitsMissing = -17,
  wComNetwork_Rx_CryptoBits = -18,
  wComNetwork_Rx_ServiceVersionMissing = -19,
  wComNetwork_Rx_ServiceVersion = -20,
  wComNetwork_Rx_ServiceCommandMissing = -21,
  wComNetwork_Rx_ServiceNetworkId = -22,
  wComNetwork_Rx_ServiceDeviceId = -23,
  wComNetwork_Rx_ServiceCommand = -24,
};

struct wComNetwork {
  ComMessage_FuncOut m_FuncOut;  // the layer above (a transport or a bus interface)
  ComMessage_FuncIn m_FuncIn;    // the link below (wComLink_GetMaxSize)
  ComValue networkId;            // set by an assignment of the service
  ComID deviceId;                // sent in assignments; replaced by a received one
  uint64_t serviceState;         // wComNetwork_Service_* or ms of the next request
  uint32_t requestCount;         // requests sent
  uint8_t debugLevel;            // dumps: 1 received but Service, 2 all received, 3 sent too but Service, 4 all
};

// Logs "wComNetwork_Initialize: %p\r\n"; clears both callback records, the
// network id and the device id; service state 3, request count 0, debug level 0.
void wComNetwork_Initialize(wComNetwork* network);

// The `next` a link calls: writes one packet into message's buffer. 1 written;
// 0 nothing to send, or the message from above could not be written (it is
// dropped after logging its wComNetwork_BuildError).
int wComNetwork_NextMessage(void* network, ComMessage* message, uint64_t now);

// The `received` a link calls with a packet in message's buffer: parses it in
// place and hands it up (or to the service). 1 taken, 0 not taken or unknown
// version, a negative wComNetwork_ReceiveError for a malformed packet, which is
// never handed up and leaves the network record unchanged.
int wComNetwork_MessageReceived(void* network, ComMessage* message, uint64_t now);

// The `getMaxSize` for the layer above: the limit from below (500 without one)
// minus this message's header, never below 0. A NONE sequence first becomes
// UI64(0), so that the header is counted with the 8-byte sequence a bus stamps.
int wComNetwork_GetMaxSize(void* network, ComMessage* message);

// Bytes of the header the packet writer writes for this message (everything
// but the body); it is counted by writing it. Can't fail.
uint32_t wComNetwork_GetHeaderSize(const ComMessage* message);

// Writes the packet of dst's header fields and src's written body bytes into
// dst's buffer (appended after what it holds): 0, or a wComNetwork_BuildError
// (dst's buffer keeps only what it held before).
int wComNetwork_BuildMessage(ComMessage* dst, const ComMessage* src);

// Reads the header of the packet in message's buffer into message (fields,
// blocks, flags), leaving the body unread: 0; 1 empty buffer or version 0; a
// wComNetwork_ReceiveError from -1 to -18.
int wComNetwork_ParseHeader(ComMessage* message);

// Logs "wComNetwork_Dispose: %p\r\n" and clears the record.
void wComNetwork_Dispose(wComNetwork* network);
