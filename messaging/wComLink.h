// The lowest layer of the message protocol: turns a byte channel (serial port,
// TCP connection, logic carrier block) into a stream of CRC-checked frames,
// keeps the connection alive, reopens it after silence and can switch to a
// polled mode for half-duplex lines. It pulls the next packet from the layer
// above and hands each received data packet up, in place: both frame slots
// live in the record, so nothing is allocated per frame.
//
// Frame (multi-byte fields big-endian):
//   [code][length L (u16)][CRC-16/X-25 of the 3 bytes before]
//   [L payload bytes][CRC-16/X-25 of the payload]   (both absent when L is 0)
#pragma once

#include <cstdint>

#include "messaging/ComMessage.h"

constexpr uint8_t wComLink_Code_KeepAlive = 0xAA;
constexpr uint8_t wComLink_Code_Poll = 0xAB;
constexpr uint8_t wComLink_Code_PollAck = 0xAC;
constexpr uint8_t wComLink_Code_Data = 0xFF;

constexpr uint32_t wComLink_MaxPayload = 500;  // largest payload of a frame
constexpr uint32_t wComLink_HeaderSize = 5;    // code, length, header CRC
constexpr uint32_t wComLink_CrcSize = 2;       // payload CRC
constexpr uint32_t wComLink_FrameMax = wComLink_HeaderSize + wComLink_MaxPayload + wComLink_CrcSize;
constexpr uint32_t wComLink_ReadChunk = 512;      // bytes asked of read per pass
constexpr uint64_t wComLink_SilenceMS = 6000;     // no complete frame for this long: reopen
constexpr uint64_t wComLink_KeepAliveMS = 1000;   // a keep-alive after this long without sending
constexpr uint64_t wComLink_PollMS = 1000;        // poll and acknowledge life time
constexpr uint64_t wComLink_StatisticsMS = 1000;  // counter period

// Receive machine states.
enum wComLink_RxState : uint32_t {
  wComLink_RxState_Reset = 0,    // clear the slot, then hunt with the same byte
  wComLink_RxState_Hunt = 1,     // skip to a code byte
  wComLink_RxState_Header = 2,   // length and header CRC
  wComLink_RxState_Payload = 3,  // L payload bytes
  wComLink_RxState_Crc = 4,      // payload CRC
};

using wComLink_OpenFunc = int (*)(void* port);  // 0 connected, 2 still connecting, else failed
using wComLink_ReadFunc = int (*)(void* port, uint8_t* buffer, int capacity);     // bytes read; <= 0 nothing
using wComLink_WriteFunc = int (*)(void* port, const uint8_t* bytes, int count);  // bytes written; <= 0 none now
using wComLink_CloseFunc = int (*)(void* port);                                   // negative on error

struct wComLink_RxSlot {
  uint8_t enabled;                   // receiving on
  uint8_t ready;                     // a complete frame is being handled
  uint8_t code;                      // code byte of the frame
  uint8_t bytes[wComLink_FrameMax];  // header, payload, CRC as received
  uint32_t cursor;                   // bytes collected into bytes
  uint32_t length;                   // payload length from the header
};

struct wComLink_TxSlot {
  uint8_t enabled;                   // transmitting on
  uint8_t pending;                   // a frame is (partly) unwritten
  uint8_t bytes[wComLink_FrameMax];  // the frame; the payload goes at bytes + 5
  uint32_t cursor;                   // bytes of the frame already written
  uint32_t left;                     // bytes still to write
  uint32_t length;                   // payload length L
};

struct wComLink_RxCounters {
  uint32_t reads;   // read calls
  uint32_t bytes;   // bytes read
  uint32_t frames;  // data frames received
  uint32_t errors;  // CRC errors and refused lengths
};

struct wComLink_TxCounters {
  uint32_t passes;  // transmit passes
  uint32_t bytes;   // bytes written
  uint32_t frames;  // frames completed
};

struct wComLink {
  uint32_t rxState;        // wComLink_RxState
  void* port;              // channel handle for the four operations (borrowed)
  wComLink_OpenFunc open;  // may be none: the channel is up from the start
  wComLink_ReadFunc read;
  wComLink_WriteFunc write;
  wComLink_CloseFunc close;      // may be none
  ComMessage_FuncOut m_FuncOut;  // the layer above: next and received
  ComMessage_FuncIn m_FuncIn;    // optional limit from below, normally empty
  int32_t m_MaxSize;             // largest payload (at most 500)
  uint8_t connected;
  wComLink_RxSlot rx;
  wComLink_RxCounters rxCount;      // this second
  wComLink_RxCounters rxCountLast;  // the last full second
  wComLink_TxSlot tx;
  wComLink_TxCounters txCount;
  wComLink_TxCounters txCountLast;
  uint64_t rxDeadline;      // ms: a complete frame (or, receiving off, a write) must come before it
  uint64_t txDeadline;      // ms: next keep-alive
  uint8_t pollMode;         // the peer polls us: poll/acknowledge before each data frame
  uint8_t pollSent;         // our poll is outstanding
  uint8_t pollRequested;    // the peer's poll waits for our acknowledge
  uint8_t pollAck;          // our poll was acknowledged
  uint64_t pollDeadline;    // ms: life of our poll or of its acknowledge
  uint64_t statisticsTime;  // ms: next counter boundary
};

// Clears the record: m_MaxSize 500, both sides enabled, callback records empty;
// connected at once when open is none (receive deadline now + 6000), else not
// connected with the deadline 0 (the first pass opens); a keep-alive goes out on
// the first connected pass. 0.
int wComLink_Initialize(wComLink* link, void* port, wComLink_OpenFunc open, wComLink_ReadFunc read,
                        wComLink_WriteFunc write, wComLink_CloseFunc close);

// One step: counters, connection, receiving, transmitting. Called from the
// owner's task on every pass.
void wComLink_Work(wComLink* link, uint64_t now);

// Feeds received bytes to the receive machine (what a pass does with the bytes
// it read). Frames split across calls and several frames in one call are both
// handled; complete frames are handled at once.
void wComLink_Receive(wComLink* link, const uint8_t* bytes, uint32_t n, uint64_t now);

// The getMaxSize for the layer above: the answer of the link's own FuncIn when
// set (passed on unchanged), else m_MaxSize (at most 500). Frames stay capped
// at 500 payload bytes whatever this answers.
int wComLink_GetMaxSize(void* link, ComMessage* message);

// Completes a frame in a transmit slot whose payload (slot->length bytes, at
// most 500) is already in place at bytes + 5: code, length, header CRC,
// payload CRC; sets the bytes to write (5, or L + 7) and marks it pending.
// 0, or -1 when the length is above 500 (slot unchanged).
int wComLink_PrepareBuffer(wComLink_TxSlot* slot, uint8_t code);

// Results of wComLink_ParseFrame.
enum wComLink_Parse_Result : int {
  wComLink_Parse_OK = 0,
  wComLink_Parse_Short = -1,
  wComLink_Parse_BadCode = -2,  // the first byte is not a code byte
  wComLink_Parse_HeaderCrc = -3,
  wComLink_Parse_TooLong = -4,       // length above max_payload
  wComLink_Parse_SizeMismatch = -5,  // the size differs from the header's
  wComLink_Parse_PayloadCrc = -6,
};

// Checks a whole frame held in memory (one UDP datagram): 0 and the payload
// (pointer into frame, length) when frame is one complete frame with good CRCs
// and length at most max_payload; -1 too short, -2 not a code byte, -3 header
// CRC, -4 length above max_payload, -5 size differs from the header's,
// -6 payload CRC.
int wComLink_ParseFrame(const uint8_t* frame, uint32_t n, uint32_t max_payload, uint8_t* code, const uint8_t** payload,
                        uint32_t* length);
