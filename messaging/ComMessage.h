// The message record every layer of the message protocol, every bus interface
// and every module that talks over it passes around, the two callback records
// that chain the layers (FuncOut upwards, FuncIn downwards) and the name
// tables of its enumerations.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/foundation/Buffer.h"
#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"

struct json_t;
struct ComMessage;

// --- enumerations (values are on the wire and in logs) -------------------------

enum ComMessage_Type : uint32_t {
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,
  ComMessage_Type_ServiceRequest = 2,
  ComMessage_Type_ServiceResponse = 3,
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,
  ComMessage_Type_Ack = 6,
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,
  ComMessage_Type_Response = 9,
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,
  ComMessage_Type_SegmentResponse = 12,
  ComMessage_Type_ConfirmSegmentResponse = 13,
};
constexpr uint32_t ComMessage_Type_Count = 14;

enum ComMessage_State : uint32_t {
  ComMessage_State_INIT = 0,
  ComMessage_State_ENQUEUED = 1,
  ComMessage_State_WAITING = 2,
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,
  ComMessage_State_ERROR = 7,
  ComMessage_State_RECEIVED = 8,
};
constexpr uint32_t ComMessage_State_Count = 9;

enum ComMessage_ProtoType : uint32_t {
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_WCOM = 1,
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_ZEBRIX = 7,
  ComMessage_ProtoType_KOVRAN = 8,
};
constexpr uint32_t ComMessage_ProtoType_Count = 9;

enum ComMessage_Content : uint32_t {
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
};
constexpr uint32_t ComMessage_Content_Count = 3;

enum ComMessage_Event : uint32_t {
  ComMessage_Event_SENDING = 0,  // named only
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,  // 13 to 17 named only
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
};
constexpr uint32_t ComMessage_Event_Count = 18;

extern const char* const ComMessage_Type_PRI[ComMessage_Type_Count];
extern const char* const ComMessage_State_PRI[ComMessage_State_Count];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_Count];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_Count];

// The table's name of a value, or the value as a decimal number when it lies
// outside the table (type and proto come from the wire and may be anything).
using ComMessage_NameText = FixedText<24>;
ComMessage_NameText ComMessage_TypeText(uint32_t type);
ComMessage_NameText ComMessage_StateText(uint32_t state);
ComMessage_NameText ComMessage_ProtoText(uint32_t proto);
ComMessage_NameText ComMessage_ContentText(uint32_t content);
ComMessage_NameText ComMessage_EventText(uint32_t event);

// True for the types that wait for a reply (ServiceRequest, ServiceResponse,
// Ack, Request, Response, SegmentRequest, SegmentResponse).
bool ComMessage_ExpectsReply(uint32_t type);

// --- callbacks -------------------------------------------------------------------

// (user, event, message, other message, now ms): 0 lets the next slot see the
// event. The other message is the reply, segment or reassembled message that
// caused it, or none.
using ComMessage_EventFunc = int (*)(void* user, uint32_t event, ComMessage* message, ComMessage* other, uint64_t now);

struct ComMessage_EventSlot {
  void* user;                     // handed back to the callback
  ComMessage_EventFunc callback;  // none: the slot is free
};

constexpr int ComMessage_EventSlots = 4;

// A layer's record towards the layer above it; the upper layer puts its own
// functions and itself as user into the lower layer's record.
struct ComMessage_FuncOut {
  void* reserved;  // zero
  void* user;      // the upper layer
  // Fill message with the next message to send: 1 produced, 0 nothing, < 0 error.
  int (*next)(void* user, ComMessage* message, uint64_t now);
  // Take a received message: 1 consumed.
  int (*received)(void* user, ComMessage* message, uint64_t now);
  // Sessions only: a JSON request with its parsed body; the result is the reply
  // code, and a JSON value for "data" may be stored in the out slot.
  int (*receivedJSON)(void* user, ComMessage* message, json_t* json, json_t** data, uint64_t now);
};

// A layer's record towards the layer below it.
struct ComMessage_FuncIn {
  void* reserved;  // zero
  void* user;      // the lower layer
  // The largest body the layers below can carry for this message, after their headers.
  int (*getMaxSize)(void* user, ComMessage* message);
};

// --- the record --------------------------------------------------------------------

struct ComMessage_Segment {
  ComValue id;       // segmented-transfer id (UI16), or NONE
  uint32_t size;     // total body size of the transfer
  uint32_t address;  // phase or position within the transfer
};

struct ComMessage_Cryptography {
  uint8_t RSA_Signed;     // the body starts with a signature block
  uint8_t RSA_Validated;  // that signature was checked good; signer holds the key id
  uint8_t RSA_Encrypted;  // the body is RSA-encrypted for the receiving device
  uint8_t RSA_Decrypted;  // set on the decrypted copy
  uint8_t AES_Encrypted;  // the body is [16-byte IV][AES-256-CBC ciphertext]
  uint8_t AES_Decrypted;  // set on the decrypted copy
  uint8_t signer[16];     // key id (a UUID) of the validated signer
};

struct ComMessage {
  uint32_t type;      // ComMessage_Type
  uint32_t state;     // ComMessage_State: where the transport holds the message
  uint32_t proto;     // ComMessage_ProtoType; our own protocol carries WCOM
  uint32_t content;   // ComMessage_Content
  ComValue id;        // message id (UI16 from the transport's counter)
  ComValue src;       // sender device id
  ComValue dst;       // destination device id; NONE = broadcast
  ComValue sequence;  // bus interfaces stamp their UI64 counter here
  ComValue network;   // network id
  ComValue function;  // function of the addressed session
  ComValue channel;   // channel of the addressed session
  ComValue method;    // STRING of at most 128 characters, or NONE
  ComMessage_Segment segment;
  Buffer buffer;     // the bytes; a received message's body is the unread part
  uint64_t timeout;  // ms in the transport queue, counted from time
  uint64_t time;     // monotonic ms of enqueueing (outgoing) or reception (incoming)
  ComMessage_EventSlot events[ComMessage_EventSlots];
  uint8_t highSpeed;   // header option bit 1; also marks network-ID service messages
  int32_t retries;     // transmissions spread over the time-out; below 2: one
  uint8_t retry;       // repetitions made so far
  uint64_t nextRetry;  // monotonic ms of the next repetition; 0 = none
  uint8_t hops;        // hop count; the network layer writes it plus one
  ComMessage_Cryptography cryptography;
  uint8_t allocated;  // heap record (ComMessage_InitializePtr): DisposePtr frees it
};
static_assert(std::is_trivially_copyable_v<ComMessage>);

// --- functions, in lifecycle order -----------------------------------------------

// Results of ComMessage_Initialize (0 or -1) and ComMessage_InitializePtr.
enum ComMessage_Init_Result : int {
  ComMessage_Init_OK = 0,
  ComMessage_Init_NoMemory = -1,  // the buffer memory (ComMessage_InitializePtr: the record)
  ComMessage_Init_NoBuffer = -2,  // ComMessage_InitializePtr: the buffer memory
};

// Zeroes the record in place and sets the type; a non-zero size gives the buffer
// memory of its own (size bytes, or 64 bytes growing in steps of 64 when size is
// negative). 0, or -1 out of memory (the record is then all zero but the type).
int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t size);
// The same on a new heap record: 0; -1 the record, -2 the buffer memory cannot
// be had (nothing is left allocated). *out is none on failure.
int ComMessage_InitializePtr(uint32_t type, int32_t size, ComMessage** out);
// Lets the buffer borrow memory (not owned, never grown): a body area of
// capacity bytes, of which data_size are already written and readable.
void ComMessage_SetBody(ComMessage* message, uint8_t* memory, uint32_t capacity, uint32_t data_size);

// Copies the header: highSpeed, type, proto, content, id, sequence, network,
// src, dst, function, channel, method, segment id, size and address, hops,
// retry counter, the six cryptography flags and the signer id. State, buffer,
// timeout, time, event slots, retries and next retry stay. Can't fail.
void ComMessage_Set(ComMessage* to, const ComMessage* from);
// Replaces the written bytes of to's buffer by all written bytes of from's
// (read position at the start): 0, or the Buffer_AddBuffer code when they do
// not fit (to's buffer is then empty).
int ComMessage_CopyBody(ComMessage* to, const ComMessage* from);
// -1 when text is longer than 128 characters (method unchanged); else clears the
// method and, for a non-empty text, makes it a STRING of the text; 0.
int ComMessage_SetMethodString(ComMessage* message, const char* text);
// True when the method is the STRING text.
bool ComMessage_MethodIs(const ComMessage* message, const char* text);

// Puts {user, callback} into the first free event slot: 0, or -1 when all four
// are taken (nothing changed).
int ComMessage_AddCallback(ComMessage* message, void* user, ComMessage_EventFunc callback);
// Empties every slot that holds user (logs "ComMessage_RemoveCallback(%p)" for each).
void ComMessage_RemoveCallback(ComMessage* message, void* user);
// Offers an event to slots 3, 2, 1, 0 in turn, calling each slot with a callback
// until one returns non-zero; the result of the last call (0 when none has one).
int ComMessage_EventCallback(ComMessage* message, uint32_t event, ComMessage* other, uint64_t now);

void ComMessage_FuncOut_Clear(ComMessage_FuncOut* record);
void ComMessage_FuncIn_Clear(ComMessage_FuncIn* record);

// Debug dump of the whole record on standard output.
void ComMessage_Print(const char* title, const ComMessage* message);

// Frees the buffer's own memory (borrowed memory stays) and zeroes the record.
void ComMessage_Dispose(ComMessage* message);
// ComMessage_Dispose, then frees a heap record; clears *message. Nothing for none.
void ComMessage_DisposePtr(ComMessage** message);
