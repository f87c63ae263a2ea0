// Numbered channels of a virtual network: kept open on the relay ("LISTEN"
// after every registration), with their owner's packets, discovery answers,
// segmented transfers for payloads above one packet (stop-and-wait, one
// segment in flight) and the optional channel cipher (AES-128-CBC, PKCS #7,
// a 16-byte IV and a checksum byte in front).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "relay/TesselLayer.h"

struct wNetworkSubLayer;
struct wNetworkChannel;
struct wNetworkSegmentation;

constexpr uint32_t wNetworkChannel_MaxWhole = 9222;       // plain payloads up to this go as one packet
constexpr uint32_t wNetworkChannel_SegmentSize = 9216;    // payload bytes of one segment
constexpr uint32_t wNetworkChannel_SegmentHead = 6;       // offset u32, size u16
constexpr uint32_t wNetworkChannel_TransferSeconds = 10;  // a transfer step waits this long
constexpr uint8_t wNetworkChannel_SegmentRetries = 2;     // resends of one segment
constexpr uint32_t wNetworkChannel_MaxTotal = 1u << 20;   // largest segmented payload taken
constexpr size_t wNetworkChannel_MaxJobs = 16;            // transfers at once per channel
constexpr uint32_t wNetworkChannel_CipherOverhead = 33;   // IV, checksum and at most one block of padding
constexpr uint32_t wNetworkChannel_ServiceLength = 36;

// Channel states.
enum wNetworkChannel_State : int32_t {
  wNetworkChannel_State_New = 0,
  wNetworkChannel_State_Listening = 1,  // "LISTEN" sent
  wNetworkChannel_State_Open = 2,
  wNetworkChannel_State_Closing = 3,  // "UNLISTEN" sent
  wNetworkChannel_State_Disconnected = 4,
  wNetworkChannel_State_CloseRequested = 5,  // set by the owner
};

// Results of wNetworkChannel_SendPacket.
enum wNetworkChannel_Result : int {
  wNetworkChannel_Result_OK = 0,
  wNetworkChannel_Result_NotRegistered = 1,
  wNetworkChannel_Result_NoMemory = -1,
  wNetworkChannel_Result_NotQueued = -2,
  wNetworkChannel_Result_Overwritten = -3,
};

// Result codes carried in "SEG" answers and acknowledgements.
enum wNetworkChannel_SegResult : uint8_t {
  wNetworkChannel_Seg_OK = 0,
  wNetworkChannel_Seg_Overrun = 2,
  wNetworkChannel_Seg_BadVersion = 11,
  wNetworkChannel_Seg_Empty = 12,
  wNetworkChannel_Seg_NoRoom = 13,  // no memory, above wNetworkChannel_MaxTotal, or too many transfers
};

using wNetworkChannel_Event = void (*)(wNetworkChannel* channel);
using wNetworkChannel_Receive = void (*)(wNetworkChannel* channel, TesselPacket* packet);

struct wNetworkChannel {
  uint8_t index;                                    // its slot in the network
  uint8_t number;                                   // the channel number on the relay
  int32_t state;                                    // wNetworkChannel_State
  wNetworkSubLayer* network;                        // owner
  wNetworkSegmentation* segmentation;               // the transfers (owned)
  void* userData;                                   // the owner's record (set by the owner)
  char service[wNetworkChannel_ServiceLength + 1];  // the owner's service id text (set by the owner)
  uint8_t firstOpen;                                // 1 until the first "LISTEN" answer after Listen
  uint8_t encryption;                               // 1: payloads are encrypted with key
  uint8_t* key;                                     // 16 bytes (owned, malloc); none without encryption
  wNetworkChannel_Event opened;                     // the first "LISTEN" answer
  wNetworkChannel_Event reopened;                   // every later one
  wNetworkChannel_Event reserved;                   // never called
  wNetworkChannel_Receive packetReceived;           // a data packet for the owner
};

// Transfer-job states.
enum wNetworkSegment_State : int32_t {
  wNetworkSegment_State_Request = 0,      // sender: "SEG" request to send
  wNetworkSegment_State_AwaitAnswer = 1,  // sender: waiting for its answer
  wNetworkSegment_State_Failed = 2,
  wNetworkSegment_State_GaveUp = 3,
  wNetworkSegment_State_Send = 4,        // sender: next segment to send
  wNetworkSegment_State_AwaitAck = 5,    // sender: waiting for the acknowledgement
  wNetworkSegment_State_Receive = 6,     // receiver: waiting for segments
  wNetworkSegment_State_Sent = 7,        // sender: every byte acknowledged
  wNetworkSegment_State_AwaitReply = 8,  // sender: waiting for the reply to the request sent
  wNetworkSegment_State_Done = 9,        // receiver: delivered
};

// One segmented transfer.
struct wNetworkSegment_Job {
  int32_t state;                // wNetworkSegment_State
  uint8_t role;                 // 1 sender, 0 receiver
  uint16_t peer;                // the other side's address
  uint16_t packetId;            // id of the whole packet
  uint32_t time;                // monotonic seconds of the last progress
  uint32_t responseWait;        // sender: seconds to wait for the reply to a request (1 to 255)
  uint32_t timeout;             // seconds: 10
  uint8_t retries;              // resends of the current segment
  uint8_t packetType;           // message type of the whole packet
  uint8_t tag;                  // tag of the whole packet
  std::vector<uint8_t> method;  // sender: the method
  std::vector<uint8_t> data;    // the whole payload (sender: a copy; receiver: being filled)
  uint32_t cursor;              // sender: first byte not acknowledged; receiver: 0
};

// The transfers of one channel.
struct wNetworkSegmentation {
  wNetworkChannel* channel;                                // owner
  std::vector<std::unique_ptr<wNetworkSegment_Job>> jobs;  // in the order made
};

// --- channels ---------------------------------------------------------------------

// The channel of that number, reset (state new, first open 1, key freed,
// encryption off, callbacks cleared; user data, service and transfers stay),
// or a new one in the first free slot. None when all 256 slots are taken or
// memory is short.
wNetworkChannel* wNetworkSubLayer_Listen(wNetworkSubLayer* network, uint8_t number);
// Sets the channel's key (16 bytes) and turns encryption on. 0, or -1 out of memory.
int wNetworkChannel_SetKey(wNetworkChannel* channel, const uint8_t key[16]);
// Builds a channel event (protocol 5, type 4, tag 0, the network's next
// packet id, destination 0) of plainLength payload bytes (on an encrypting
// channel (plainLength & ~15) + 33, or 0 for an empty payload). 0; 1 no slot;
// 2 no header.
int wNetworkChannel_CreatePacket(wNetworkChannel* channel, TesselPacket* packet, const char* method,
                                 uint32_t methodLength, uint32_t plainLength);
// The payload length of plainLength bytes on a channel with this flag.
uint32_t wNetworkChannel_PayloadLength(uint8_t encryption, uint32_t plainLength);
// Sends a built packet: above 9222 plain bytes (and not a type-14 segment)
// as a segmented transfer, else whole (encrypted on an encrypting channel).
// responseWait: seconds a sender waits for the reply to a segmented request.
// 0 sent or queued; 1 the network is not registered (dropped); -1 out of
// memory; -2 the transfer cannot be queued, the key cannot be set up or the
// payload is too large to go whole; -3 more payload bytes written than the
// plain length. The slot is used up in every case.
int wNetworkChannel_SendPacket(wNetworkChannel* channel, TesselPacket* packet, uint32_t responseWait);
// Builds a protocol-5 "SEG" transfer packet (payload 33 bytes when encrypted). 0; 1; 2 as above.
int wNetworkChannel_CreatePacketID(uint8_t channelNumber, wNetworkSubLayer* network, uint8_t encrypted,
                                   TesselPacket* packet, uint16_t packetId, uint8_t messageType, uint8_t tag,
                                   uint16_t destination, uint32_t payloadLength);
// Frees the channel's transfers, its key and the channel. Can't fail.
void wNetworkChannel_Dispose(wNetworkChannel* channel);

// The channel pass of a REGISTERED network: "LISTEN" for new channels,
// "UNLISTEN" for those whose owner asked to close. false when a packet found
// no send slot (the pass stops there).
bool wNetworkChannel_ListenPass(wNetworkSubLayer* network);
// A protocol 4 or 5 packet routed to the network.
void wNetworkChannel_PacketReceived(wNetworkSubLayer* network, TesselPacket* packet);

// Advances the channel's transfers, one step per job. Can't fail.
void wNetworkSegmentation_Work(wNetworkSegmentation* segmentation, uint32_t now);

// --- the channel cipher ------------------------------------------------------------

// Encrypts n plain bytes at payload in place: IV (16, random), checksum byte,
// AES-128-CBC with PKCS #7. payload must have room for 17 + 16 * (n / 16 + 1)
// bytes; that count is returned, or -1 when the key cannot be set up.
int wNetworkChannel_Encrypt(const uint8_t key[16], uint8_t* payload, uint32_t n);
// Failures of wNetworkChannel_Decrypt (which otherwise returns the plaintext length).
enum wNetworkChannel_Decrypt_Result : int {
  wNetworkChannel_Decrypt_Bad = -1,       // a bad length, padding or empty plaintext (or no key schedule)
  wNetworkChannel_Decrypt_Checksum = -2,  // the checksum differs
};

// Decrypts a payload of length bytes in place; the plaintext then starts at
// payload. Its length; -1 a bad length, padding or empty plaintext (logs
// "Encryptionerror!\r\n"); -2 the checksum differs (no message).
int wNetworkChannel_Decrypt(const uint8_t key[16], uint8_t* payload, uint32_t length);
// The checksum byte over n bytes: c = ((c ^ b) + 1) mod 256 from 0.
uint8_t wNetworkChannel_Checksum(const uint8_t* bytes, uint32_t n);
