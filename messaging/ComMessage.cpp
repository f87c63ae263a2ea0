/*
 * Manages the life of a message record: creation on the stack or heap, copying of header and body,
 * callbacks, a text dump and disposal. Initialization zeroes the record and may allocate a body
 * buffer, which disposal releases before zeroing the record again. The allocated flag, set only by
 * the heap constructor, tells ComMessage_DisposePtr whether to free the record too. Events run
 * through a fixed array of slots in the message, where a null callback marks a free slot. The name
 * tables turn numeric fields into text for the dump.
 */
#include "messaging/ComMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"

// NameOf indexes these tables with the raw enum value, so their order must follow the enums. A
// name missing at the end would leave a null pointer that NameOf hands to snprintf as a string.
const char* const ComMessage_Type_PRI[ComMessage_Type_Count] = {
    "NONE",
    "Service",
    "ServiceRequest",
    "ServiceResponse",
    "ConfirmServiceResponse",
    "UnAck",
    "Ack",
    "ConfirmAck",
    "Request",
    "Response",
    "ConfirmResponse",
    "SegmentRequest",
    "SegmentResponse",
    "ConfirmSegmentResponse",
};
const char* const ComMessage_State_PRI[ComMessage_State_Count] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};
const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "ZEBRIX", "KOVRAN",
};
const char* const ComMessage_Content_PRI[ComMessage_Content_Count] = {"RAW", "STRING", "JSON"};
const char* const ComMessage_Event_PRI[ComMessage_Event_Count] = {
    "SENDING",           "SENT",       "RESENT",    "SEGMENTED",        "REQUESTING", "TRANSFERING", "RESPONSE",
    "SEGMENTEDRESPONSE", "CONFIRMED",  "DONE",      "TIMEOUT",          "ERROR",      "REMOVED",     "CHUNK_START",
    "CHUNK_NEXT",        "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR",
};

namespace {

// N is deduced from the table, so the bound follows its declared size, and because value is
// unsigned one comparison covers the whole range. Content 1 gives "STRING"; a value past the table
// gives its decimal digits, so unknown numbers stay readable.
template <uint32_t N>
ComMessage_NameText NameOf(const char* const (&table)[N], uint32_t value) {
  ComMessage_NameText t;
  if (value < N) {
    snprintf(t.text, sizeof t.text, "%s", table[value]);
  } else {
    snprintf(t.text, sizeof t.text, "%" PRIu32, value);
  }
  return t;
}

const char* TrueFalse(uint8_t flag) { return flag ? "True" : "False"; }

}  // namespace

ComMessage_NameText ComMessage_TypeText(uint32_t type) { return NameOf(ComMessage_Type_PRI, type); }
ComMessage_NameText ComMessage_StateText(uint32_t state) { return NameOf(ComMessage_State_PRI, state); }
ComMessage_NameText ComMessage_ProtoText(uint32_t proto) { return NameOf(ComMessage_ProtoType_PRI, proto); }
ComMessage_NameText ComMessage_ContentText(uint32_t content) { return NameOf(ComMessage_Content_PRI, content); }
ComMessage_NameText ComMessage_EventText(uint32_t event) { return NameOf(ComMessage_Event_PRI, event); }

// Ack counts as expecting a reply while UnAck and the Confirm types do not, which ends an exchange
// at its confirmation. Unknown types fall to false.
bool ComMessage_ExpectsReply(uint32_t type) {
  switch (type) {
    case ComMessage_Type_ServiceRequest:
    case ComMessage_Type_ServiceResponse:
    case ComMessage_Type_Ack:
    case ComMessage_Type_Request:
    case ComMessage_Type_Response:
    case ComMessage_Type_SegmentRequest:
    case ComMessage_Type_SegmentResponse: return true;
    default: return false;
  }
}

// Overwrites the record without releasing anything, so a message that already owns a buffer must
// go through ComMessage_Dispose first. Size 0 allocates nothing and leaves the buffer zeroed,
// ready for ComMessage_SetBody.
int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t size) {
  memset(message, 0, sizeof *message);
  message->type = type;
  if (size != 0 && Buffer_Allocate(&message->buffer, size) != 0) return ComMessage_Init_NoMemory;
  return ComMessage_Init_OK;
}

int ComMessage_InitializePtr(uint32_t type, int32_t size, ComMessage** out) {
  *out = nullptr;
  auto* m = static_cast<ComMessage*>(calloc(1, sizeof(ComMessage)));
  if (m == nullptr) return ComMessage_Init_NoMemory;
  if (ComMessage_Initialize(m, type, size) != 0) {
    free(m);
    return ComMessage_Init_NoBuffer;
  }
  // Has to follow ComMessage_Initialize, whose memset would clear the flag and leave the heap
  // record unfreed on disposal.
  m->allocated = 1;
  *out = m;
  return ComMessage_Init_OK;
}

void ComMessage_SetBody(ComMessage* message, uint8_t* memory, uint32_t capacity, uint32_t data_size) {
  Buffer_SetBorrowed(&message->buffer, memory, capacity, data_size);
}

// Copies the descriptive fields only. State, time, callbacks, buffer and the allocated flag stay
// the target's own: a copied flag could make ComMessage_DisposePtr free a stack record, and a
// copied buffer would give one block two owners.
void ComMessage_Set(ComMessage* to, const ComMessage* from) {
  to->highSpeed = from->highSpeed;
  to->type = from->type;
  to->proto = from->proto;
  to->content = from->content;
  to->id = from->id;
  to->sequence = from->sequence;
  to->network = from->network;
  to->src = from->src;
  to->dst = from->dst;
  to->function = from->function;
  to->channel = from->channel;
  to->method = from->method;
  to->segment = from->segment;
  to->hops = from->hops;
  to->retry = from->retry;
  to->cryptography = from->cryptography;
}

// Takes the whole stored data from the start of the source buffer, whatever its read position. The
// two messages must differ, because the target is cleared before the source is read. An empty
// source leaves an empty target and returns 0.
int ComMessage_CopyBody(ComMessage* to, const ComMessage* from) {
  Buffer_Clear(&to->buffer);
  if (from->buffer.m_DataSize == 0) return 0;
  return Buffer_AddBuffer(&to->buffer, from->buffer.m_Buffer, from->buffer.m_DataSize);
}

int ComMessage_SetMethodString(ComMessage* message, const char* text) {
  if (text == nullptr || text[0] == '\0') {
    ComValue_Clear(&message->method);
    return 0;
  }
  return ComValue_SetString(&message->method, text, 0);  // refuses over 128 characters, method unchanged
}

// The limit of one more than the longest text brings the terminator into the comparison, so a
// method that merely begins with text does not match.
bool ComMessage_MethodIs(const ComMessage* message, const char* text) {
  return message->method.type == ComValue_Type_STRING &&
         strncmp(reinterpret_cast<const char*>(message->method.value), text, ComValue_MaxText + 1) == 0;
}

// Takes the lowest free slot and returns -1 when none is left. Duplicates are not detected, so a
// callback added twice runs twice per event.
int ComMessage_AddCallback(ComMessage* message, void* user, ComMessage_EventFunc callback) {
  for (auto& slot : message->events) {
    if (slot.callback == nullptr) {
      slot.user = user;
      slot.callback = callback;
      return 0;
    }
  }
  return -1;
}

// Matches on user alone, so every callback registered with that pointer goes. The gaps are
// refilled by later additions, so slot order need not be registration order.
void ComMessage_RemoveCallback(ComMessage* message, void* user) {
  for (auto& slot : message->events) {
    if (slot.callback != nullptr && slot.user == user) {
      wrintf("ComMessage_RemoveCallback(%p)", user);
      slot = {};
    }
  }
}

// Runs from the highest slot down and stops at the first nonzero result, which it returns. With
// callbacks in slots 0 and 1, slot 1 runs first; if it returns 5, slot 0 is skipped and the result
// is 5. A callback that disposes of the message must return nonzero, since the loop otherwise
// reads the slots again.
int ComMessage_EventCallback(ComMessage* message, uint32_t event, ComMessage* other, uint64_t now) {
  int result = 0;
  for (int i = ComMessage_EventSlots - 1; i >= 0; i--) {
    // The copy keeps function and user stable even if the callback removes its own slot during the
    // call.
    ComMessage_EventSlot slot = message->events[i];
    if (slot.callback == nullptr) continue;
    result = slot.callback(slot.user, event, message, other, now);
    if (result != 0) break;
  }
  return result;
}

void ComMessage_FuncOut_Clear(ComMessage_FuncOut* record) { *record = {}; }
void ComMessage_FuncIn_Clear(ComMessage_FuncIn* record) { *record = {}; }

void ComMessage_Print(const char* title, const ComMessage* m) {
  printf("\r\n-----------%s-------------\r\n", title);
  printf("type(%" PRIu32 "): %s\r\n", m->type, ComMessage_TypeText(m->type).c_str());
  printf("state(%" PRIu32 "): %s\r\n", m->state, ComMessage_StateText(m->state).c_str());
  printf("proto(%" PRIu32 "): %s\r\n", m->proto, ComMessage_ProtoText(m->proto).c_str());
  printf("content(%" PRIu32 "): %s\r\n", m->content, ComMessage_ContentText(m->content).c_str());
  printf("highSpeed: %s\r\n", TrueFalse(m->highSpeed));
  printf("hops: %u\r\n", m->hops);
  printf("retry: %u\r\n", m->retry);
  printf("time: %" PRIu64 " (%s)\r\n", m->time, ms_time_to_string(nullptr, m->time, 1).c_str());
  printf("id: %s\r\n", ComValue_ToString(&m->id).c_str());
  printf("sequence: %s\r\n", ComValue_ToString(&m->sequence).c_str());
  printf("network: %s\r\n", ComValue_ToString(&m->network).c_str());
  printf("src: %s\r\n", ComValue_ToString(&m->src).c_str());
  printf("dst: %s\r\n", ComValue_ToString(&m->dst).c_str());
  printf("function: %s\r\n", ComValue_ToString(&m->function).c_str());
  printf("channel: %s\r\n", ComValue_ToString(&m->channel).c_str());
  printf("method: %s\r\n", ComValue_ToString(&m->method).c_str());
  printf("segment.id: %s\r\n", ComValue_ToString(&m->segment.id).c_str());
  printf("segment.address: %" PRIu32 "\r\n", m->segment.address);
  printf("segment.size = %" PRIu32 "\r\n", m->segment.size);
  const ComMessage_Cryptography& c = m->cryptography;
  printf("cryptography.RSA_Signed: %s\r\n", TrueFalse(c.RSA_Signed));
  printf("cryptography.RSA_Validated: %s\r\n", TrueFalse(c.RSA_Validated));
  printf("cryptography.RSA_Encrypted: %s\r\n", TrueFalse(c.RSA_Encrypted));
  printf("cryptography.RSA_Decrypted: %s\r\n", TrueFalse(c.RSA_Decrypted));
  printf("cryptography.AES_Encrypted: %s\r\n", TrueFalse(c.AES_Encrypted));
  printf("cryptography.AES_Decrypted: %s\r\n", TrueFalse(c.AES_Decrypted));
  const Buffer& b = m->buffer;
  // BODY shows what is left from the read pointer on, RAW everything from the start of the buffer,
  // so the two differ once the read pointer has moved. Printing moves neither.
  printf("BODY(%" PRIu32 "b): ", b.m_BytesLeft);
  if (b.m_BytesLeft > 0 && b.m_ReadPtr != nullptr) hex_printf_ex(b.m_ReadPtr, b.m_BytesLeft);
  printf("\r\nRAW(%" PRIu32 "b): ", b.m_DataSize);
  if (b.m_DataSize > 0 && b.m_Buffer != nullptr) hex_printf_ex(b.m_Buffer, b.m_DataSize);
  printf("\r\n-------------------------------\r\n\r");
  fflush(stdout);
}

// The buffer goes first, since the memset erases the pointers needed to release it. Callbacks are
// dropped without being notified.
void ComMessage_Dispose(ComMessage* message) {
  Buffer_Dispose(&message->buffer);
  memset(message, 0, sizeof *message);
}

void ComMessage_DisposePtr(ComMessage** message) {
  if (message == nullptr || *message == nullptr) return;
  ComMessage* m = *message;
  // Read before ComMessage_Dispose, which zeroes the flag. A record not from the heap is only
  // emptied, but the caller's pointer is cleared either way.
  const bool heap = m->allocated != 0;
  ComMessage_Dispose(m);
  if (heap) free(m);
  *message = nullptr;
}
