// The relay's WebSocket link (RFC 6455, client side) over a byte-stream
// transport: the opening handshake, the frame parser, frames written in place
// in a ring of send slots, pings and pongs. Every outgoing relay packet is
// built directly in a slot's buffer behind room reserved for its frame header
// and is "sent" by marking the slot ready; the connection task (TesselClient)
// frames and writes ready slots one by one. Each complete incoming text or
// binary message goes up through the message callback.
#pragma once

#include <cstddef>
#include <cstdint>

struct ClientInterface;

constexpr int wLinkLayer_Slots = 128;                   // send ring
constexpr int wLinkLayer_OrdinarySlots = 125;           // the slots a kind-2 message may take
constexpr uint32_t wLinkLayer_ReadSizeHandshake = 128;  // bytes per read while the handshake runs
constexpr uint32_t wLinkLayer_ReadSizeFrames = 127;     // bytes per read once open
constexpr uint64_t wLinkLayer_MaxPayload = 10240;       // largest frame payload taken; longer ones reset the link
constexpr uint32_t wLinkLayer_MaxLine = 1022;           // characters kept of one handshake answer line
constexpr uint32_t wLinkLayer_PingSeconds = 2;          // a ping after this long since the last one
constexpr uint32_t wLinkLayer_SilenceSeconds = 20;      // nothing received for longer: the link is dead
constexpr uint32_t wLinkLayer_StallSeconds = 5;         // the request makes no write progress for longer: fail
constexpr uint32_t wLinkLayer_MaxControlPayload = 125;
constexpr uint32_t wLinkLayer_ControlFrameMax = 2 + 4 + wLinkLayer_MaxControlPayload;

// Send-slot kinds.
constexpr int32_t wLinkLayer_Kind_Ordinary = 2;  // any message type but 0: the first 125 slots
constexpr int32_t wLinkLayer_Kind_Control = 3;   // message type 0: any of the 128 slots

// Link states.
enum wLinkLayer_State : int32_t {
  wLinkLayer_State_AwaitAnswer = 0,  // request sent, reading the handshake answer
  wLinkLayer_State_SendRequest = 1,  // writing the handshake request
  wLinkLayer_State_Open = 2,         // frames flow
};

// Frame-parser states.
enum wLinkLayer_Frame : int32_t {
  wLinkLayer_Frame_Start = 0,     // waiting for a first byte of the accepted form
  wLinkLayer_Frame_Length = 1,    // mask bit and 7-bit length
  wLinkLayer_Frame_Extended = 2,  // 2 or 8 extended-length bytes
  wLinkLayer_Frame_Mask = 3,      // 4 masking-key bytes
  wLinkLayer_Frame_Payload = 4,   // payload bytes
  wLinkLayer_Frame_Skip = 5,      // payload bytes counted and dropped (no memory for them)
  wLinkLayer_Frame_Broken = 6,    // a length beyond the limit: the stream cannot be followed, reset
};

// Opcodes.
enum wLinkLayer_Opcode : uint8_t {
  wLinkLayer_Op_Continuation = 0,
  wLinkLayer_Op_Text = 1,
  wLinkLayer_Op_Binary = 2,
  wLinkLayer_Op_Close = 8,
  wLinkLayer_Op_Ping = 9,
  wLinkLayer_Op_Pong = 10,
};

// One send slot; all fields zero when free.
struct wLinkLayer_Message {
  int32_t kind;           // wLinkLayer_Kind_*
  uint8_t* buffer;        // header reserve, then the payload (owned); none when free
  uint8_t* cursor;        // filling: the payload start; sending: the next byte to write
  uint64_t length;        // filling: payload bytes; sending: bytes still to write
  uint8_t ready;          // 1: complete, may be sent
  uint8_t sending;        // 1: taken by the writer
  uint8_t headerReserve;  // bytes in front of the payload kept for the frame header
  uint8_t maskingKey[4];  // the key of this frame
};

// The frame being parsed.
struct wLinkLayer_FrameParser {
  int32_t state;          // wLinkLayer_Frame
  uint8_t opcode;         // of the frame being read
  uint8_t masked;         // mask bit
  uint8_t mask[4];        // masking key
  uint8_t maskCount;      // key bytes read
  uint8_t extended[8];    // extended-length bytes
  uint8_t extendedCount;  // of them read
  uint8_t extendedSize;   // 2 or 8
  uint8_t skip;           // 1: the payload was dropped
  uint8_t* payload;       // the payload (owned until handed up); none while skipping
  uint8_t* cursor;        // where the next payload byte goes
  uint64_t length;        // payload bytes of the frame
  uint64_t index;         // payload bytes read so far
};

// The handshake in progress; present from a link reset until the link opens.
struct wLinkLayer_Handshake {
  int32_t parseState;                   // 0 before the status line, 3 after it
  char line[wLinkLayer_MaxLine + 1];    // the current answer line
  uint32_t lineLength;                  // characters in line
  char keyText[61];                     // the 24-character key and the GUID; after the answer the expected accept value
  char accept[wLinkLayer_MaxLine + 1];  // the answer's accept header value
  uint32_t acceptLength;                // its length; 0 while none was seen
  uint8_t haveAccept;                   // 1: an accept header was seen
  char* request;                        // the request text (owned), none before it is built
  uint32_t requestLength;               // its bytes
  uint32_t requestSent;                 // bytes of it written
};

// A frame of our own beside the ring: the ping, or the pong to the last ping.
struct wLinkLayer_Control {
  uint8_t bytes[wLinkLayer_ControlFrameMax];  // the whole frame, masked
  uint32_t length;                            // its bytes; 0 when there is none
  uint32_t sent;                              // bytes of it written
};

// Hands a complete message up; the payload stays the link's.
using wLinkLayer_MessageFunc = void (*)(void* context, uint8_t* payload, uint32_t length);

struct wLinkLayer {
  ClientInterface* transport;                     // the client's transport (borrowed)
  int32_t state;                                  // wLinkLayer_State
  uint8_t masking;                                // 1: every frame sent is masked
  wLinkLayer_Handshake* handshake;                // owned; none once open
  uint8_t receive[wLinkLayer_ReadSizeHandshake];  // one read's bytes
  wLinkLayer_FrameParser parser;
  wLinkLayer_MessageFunc messageFunc;                 // the packet layer's receive function
  void* messageContext;                               // its context
  uint32_t lastPing;                                  // monotonic seconds
  uint32_t lastProgress;                              // monotonic seconds: the last write that moved bytes
  uint32_t lastReceive;                               // monotonic seconds: the last byte received
  wLinkLayer_Message messages[wLinkLayer_Slots];      // the send ring
  wLinkLayer_Message* current;                        // the frame being written; none between frames
  int32_t nextSlot;                                   // where the search for the next ready slot starts (0 to 127)
  wLinkLayer_Control control;                         // ping or pong being written
  uint8_t pongPending;                                // a ping came in and its pong is not built yet
  uint8_t pongPayload[wLinkLayer_MaxControlPayload];  // the payload of that ping
  uint8_t pongLength;                                 // its bytes
  uint8_t closed;                                     // a close frame came in since the last reset
};

// Outcome of feeding received bytes.
enum wLinkLayer_Input : int32_t {
  wLinkLayer_Input_More = 0,     // all taken, nothing decided
  wLinkLayer_Input_Opened = 1,   // the handshake answer was accepted; the link is open
  wLinkLayer_Input_Failed = -1,  // the pass fails (a bad answer, a close frame)
  wLinkLayer_Input_Broken = -2,  // the stream cannot be followed: reset the connection
};

// --- lifecycle ------------------------------------------------------------------

// Clears the record and sets transport, masking and the message callback; the
// link then needs wLinkLayer_Reset. Can't fail.
void wLinkLayer_Initialize(wLinkLayer* link, ClientInterface* transport, uint8_t masking, wLinkLayer_MessageFunc func,
                           void* context);
// Last ping, progress and receive = now; a new handshake record (the old one
// freed); state SendRequest; no current frame, control frame or pending pong;
// the parser cleared (its payload freed). Queued slots stay. 0, or 1 when the
// handshake record cannot be allocated (the link then has none).
int wLinkLayer_Reset(wLinkLayer* link);
// Frees the handshake record with its texts. Can't fail.
void wLinkLayer_DisposeRequest(wLinkLayer* link);
// Frees every queued frame and clears every slot and the current frame. Can't fail.
void wLinkLayer_ClearMessages(wLinkLayer* link);
// Reset's opposite: the handshake, the parser's payload and every slot freed.
void wLinkLayer_Dispose(wLinkLayer* link);

// --- send slots -----------------------------------------------------------------

// Header bytes a frame of this payload length needs: 2, 4 or 10, plus 4 when masking.
uint32_t wLinkLayer_HeaderSize(uint64_t length, uint8_t masking);
// Takes the first free slot (the first 125 for kind 2, all 128 for kind 3)
// with a zeroed buffer of the header reserve plus length bytes; cursor at the
// payload, ready and sending 0. The slot, or none when none is free, the kind
// is unknown or memory is short.
wLinkLayer_Message* wLinkLayer_CreateMessage(wLinkLayer* link, uint64_t length, int32_t kind);
// Frees a slot's buffer and clears it (the current frame too when it is that). Can't fail.
void wLinkLayer_ReleaseMessage(wLinkLayer* link, wLinkLayer_Message* message);

// --- handshake --------------------------------------------------------------------

// Builds the request for host and port with a fresh 16-byte key, and keeps
// the key text for the check. 0, or -1 without a handshake record or memory.
int wLinkLayer_BuildRequest(wLinkLayer* link, const char* host, int port);
// The accept value for a key text (the 24-character key and the GUID): the
// base64 of its SHA-1, 28 characters and a NUL into out.
void wLinkLayer_AcceptValue(const char* keyText, char out[29]);
// Feeds bytes of the handshake answer (now: monotonic seconds). Opened when
// the empty line ends an answer that carries the right accept value (bytes
// after it in this call are then taken as frames: *used tells how many were
// the answer's); Failed for a wrong status line, a missing accept header or a
// wrong accept value ("Client handshake key fail!\r\n"); else More.
int wLinkLayer_HandshakeInput(wLinkLayer* link, const uint8_t* bytes, uint32_t n, uint32_t* used);

// --- frames -----------------------------------------------------------------------

// Runs received bytes through the frame parser one by one; complete frames are
// handled at once (wLinkLayer_MessageEnd). More; Failed after a close frame
// (the bytes behind it are left unread); Broken when a frame announces more
// than wLinkLayer_MaxPayload bytes (the parser then stays broken until reset).
int wLinkLayer_FrameInput(wLinkLayer* link, const uint8_t* bytes, uint32_t n);
// A frame is complete: the parser returns to its start; text and binary
// payloads go up, a ping's payload waits for its pong, pongs are dropped, a
// continuation logs "Message discarded!\r\n". 1 for a close frame, otherwise 0.
int wLinkLayer_MessageEnd(wLinkLayer* link);
// Frees the parser's payload and returns it to its start. Can't fail.
void wLinkLayer_ResetParser(wLinkLayer* link);

// Writes the frame header in front of a slot's payload and masks the payload
// with a fresh key (when masking): cursor and length then cover header and
// payload, ready to write. Can't fail.
void wLinkLayer_FrameMessage(wLinkLayer* link, wLinkLayer_Message* message);
// Takes the next ready slot from nextSlot to the end of the ring (not
// wrapping within a call; at the end nextSlot returns to 0), marks it sending
// and frames it. The slot, or none.
wLinkLayer_Message* wLinkLayer_NextFrame(wLinkLayer* link);
// Builds a control frame (ping or pong) of up to 125 payload bytes, masked
// with a fresh key when masking, into the control record. Can't fail.
void wLinkLayer_BuildControl(wLinkLayer* link, uint8_t opcode, const uint8_t* payload, uint32_t length);

// XORs n bytes with key byte (offset + i) mod 4. Can't fail.
void wLinkLayer_Mask(uint8_t* bytes, uint64_t n, const uint8_t key[4], uint64_t offset);

// --- steps over the transport (one pass of the connection task) -----------------
// Each returns a wLinkLayer_Input: More for a clean pass, Failed, or Broken.

// Writes what is left of the handshake request (building it first for host
// and port; "Handshake client request alloc failed!\r\n" when it cannot be).
// A stall of more than 5 s drops the request and fails; once it is all out
// the link awaits the answer.
int wLinkLayer_SendRequest(wLinkLayer* link, const char* host, int port, uint32_t now);
// One read of the handshake answer; silence beyond 20 s fails. Opened when
// the answer was accepted (bytes behind it already went to the frame parser).
int wLinkLayer_ReadAnswer(wLinkLayer* link, uint32_t now);
// One read of frames; silence beyond 20 s resets the parser and fails.
int wLinkLayer_ReadFrames(wLinkLayer* link, uint32_t now);
// The writer: a control frame (pong, else a due ping) only between frames,
// its unsent bytes kept for the next pass; then one write of the current
// data frame (the next ready slot when there is none). A write error fails
// (a data frame is then dropped).
int wLinkLayer_WriteFrames(wLinkLayer* link, uint32_t now);
