/*
 * Connects the sessions of one device to its transport. An incoming message first passes the
 * device's own services and the segment receivers, then is offered to each session with the same
 * function and channel, and last to the device's received. For a session, a signature block is
 * stepped over and the body decrypted before the JSON handler or the plain received sees it.
 * Outgoing messages are only marked here, as queued whole or as split by a segment sender, once
 * their body has been measured against the layer below. The lists of sessions, receivers and
 * senders, the keys and the transport pointer live in the device, so it must be initialized before
 * use and cleaned up before its memory goes.
 */
#include "messaging/wComDevice.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/foundation/DateTime.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "messaging/wComSegment.h"
#include "messaging/wComTransport.h"

namespace {

// --- configuration -------------------------------------------------------------------------

struct Config {
  // Looks up a setting by key. The text it returns is read at once and never freed here, so it
  // stays the property of whoever supplied the function.
  const char* (*text)(const char* key) = nullptr;
  // Senders allowed to use "Sign". An empty list refuses everyone.
  std::vector<wUUID> signPeers;
  Config() { SetPeers({std::begin(wComDevice_DefaultSignPeers), std::end(wComDevice_DefaultSignPeers)}); }
  // Replaces the whole list instead of adding to it. An entry that is no valid id is logged and
  // skipped, so one bad entry does not cost the others their place.
  void SetPeers(const std::vector<std::string>& texts) {
    signPeers.clear();
    for (const std::string& t : texts) {
      wUUID u{};
      if (uuid_Validate(t.c_str()) == 1 && uuid_Parse(&u, t.c_str()) == 0) {
        signPeers.push_back(u);
      } else {
        wrintf("sign_peers: \"%s\" is not a device id, ignored", t.c_str());
      }
    }
  }
};

// Built on first use, so the default peers apply until wComDevice_SetConfig replaces them.
Config& TheConfig() {
  static Config config;
  return config;
}

// Never returns null, whether the lookup function or the key is missing, because AddText runs
// strlen on the result.
const char* ConfigText(const char* key) {
  const char* t = TheConfig().text != nullptr ? TheConfig().text(key) : nullptr;
  return t != nullptr ? t : "";
}

// The type is checked first because the comparison reads the value as raw id bytes; a sender
// address of another type is refused without being compared.
bool MaySign(const ComValue& src) {
  if (src.type != ComValue_Type_UUID) return false;
  for (const wUUID& u : TheConfig().signPeers) {
    if (memcmp(u.bytes, src.value, UUID_Size) == 0) return true;
  }
  return false;
}

// --- small helpers --------------------------------------------------------------------------

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// Decides two things: whether a string method is handled as session control instead of going to
// the handlers, and whether a message no session took stops before the device's received.
bool IsServiceType(uint32_t type) {
  return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
         type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

bool HasStringMethod(const ComMessage* m) { return m->method.type == ComValue_Type_STRING; }

// Room for the body: what the layer below can carry, less the share reserved for the header. The
// result can be zero or negative when that layer reports very little; wComDevice_SendMessage then
// sends the message whole.
int BodyLimit(wComDevice* d, const ComMessage* m) {
  const ComMessage_FuncIn& below = d->transport->m_FuncIn;
  if (below.getMaxSize == nullptr) return wComDevice_DefaultBodyLimit;
  ComMessage probe = *m;  // the layer below may stamp fields while counting
  return below.getMaxSize(below.user, &probe) - wComDevice_HeaderReserve;
}

// A device-service answer with the given body bytes, sent with 1000 ms and 1 retry.
void SendServiceAnswer(wComDevice* d, ComMessage* request, const Buffer& body, const char* what) {
  ComMessage* a = nullptr;
  const int r = wComTransport_CreateReponseMessage(d->transport, -1, request, &a);
  if (r != 0) {
    wrintf("%s: wComTransport_CreateReponseMessage: %i", what, r);
    return;
  }
  const int w = Buffer_AddBuffer(&a->buffer, body.m_Buffer, body.m_DataSize);
  const int s = w == 0 ? wComDevice_SendMessage(d, a, wComDevice_ServiceTimeoutMS, 1) : w;
  if (s != 0) {
    // The answer was created through the transport, so on failure it is marked for removal and not
    // freed here. A refused send leaves its state as it was, which is why the mark has to be set
    // by the caller.
    a->state = ComMessage_State_REMOVE;
    wrintf("%s: wComDevice_SendMessage: %i", what, s);
  }
}

// --- device services ------------------------------------------------------------------------

void AddSessionEntries(wComDevice* d, const ComMessage* request, Buffer* body) {
  LinkedList_ForEach<wComSession>(&d->sessions, [&](wComSession* s) {
    if (!IsNone(s->remoteId) && !Same(s->remoteId, request->src)) return;
    Buffer_AddBuffer(body, s->sessionId.bytes, UUID_Size);
    Buffer_AddComValue(body, &s->function);
    Buffer_AddComValue(body, &s->channel);
  });
}

// The terminating NUL is sent too and marks where the text ends: "Lamp" takes 5 bytes.
void AddText(Buffer* body, const char* text) { Buffer_AddBuffer(body, text, static_cast<uint32_t>(strlen(text)) + 1); }

// The old form is the name and then the session entries. The new form puts a byte 1 and 16 zero
// bytes in front and adds the area after the name: with name "A" and area "B" the entries start at
// offset 1 + 16 + 2 + 2 = 21. Peers read by position, so the order is part of the protocol.
void AnswerDiscover(wComDevice* d, ComMessage* request, bool old) {
  ScopedBuffer body(-1);
  Buffer* b = const_cast<Buffer*>(body.get());
  if (!old) {
    static constexpr uint8_t k_Reserved[16] = {};  // no value is defined for these bytes
    Buffer_AddUInt8(b, 1);
    Buffer_AddBuffer(b, k_Reserved, sizeof k_Reserved);
  }
  AddText(b, ConfigText("name"));
  if (!old) AddText(b, ConfigText("area"));
  AddSessionEntries(d, request, b);
  SendServiceAnswer(d, request, *b, old ? "Discover_old" : "Discover");
}

// "Sign" from an allowed sender: false when the request is malformed and gets no answer.
bool AnswerSign(wComDevice* d, ComMessage* request) {
  Buffer& in = request->buffer;
  // The request is a byte 1, a length n and n bytes to sign. For 01 03 aa bb cc there are 5 bytes
  // left and 5 - 2 = 3 covers n = 3; with one byte fewer the request is malformed. Testing for two
  // bytes first keeps the later subtraction from going below zero. The read position is not moved,
  // so sessions offered the same message still see the full body.
  if (in.m_BytesLeft < 2 || in.m_ReadPtr[0] != 1) return false;
  const uint8_t n = in.m_ReadPtr[1];
  if (in.m_BytesLeft - 2 < n) return false;
  const uint8_t* data = in.m_ReadPtr + 2;

  ScopedBuffer body(-1);
  Buffer* b = const_cast<Buffer*>(body.get());
  // From here on there is always an answer, and its first byte is the outcome: the refusal code,
  // 255 without a private key, 254 when it cannot be unlocked, 253 when signing fails, 252 when
  // the signature is too long, or 0 followed by size and signature. The permission test comes
  // first so that a refused sender learns nothing about the key.
  if (!MaySign(request->src)) {
    wrintf("Sign: refused for %s (not in \"sign_peers\")", ComValue_ToString(&request->src).c_str());
    Buffer_AddUInt8(b, wComDevice_SignRefused);
  } else if (d->privateKey == nullptr) {
    Buffer_AddUInt8(b, 255);
  } else if (ComKey* key = ComPrivateKey_SoftUnlock(d->privateKey); key == nullptr) {
    Buffer_AddUInt8(b, 254);
  } else {
    uint8_t signature[ComKey_MaxModulus];
    // Goes in as the capacity of the array and comes back as the length of the signature.
    size_t size = sizeof signature;
    const int r = ComKey_CreateSignature(key, data, n, signature, &size);
    wrintf("ComKey_CreateSignature(%i): size = %i\r\n", r, static_cast<int>(size));
    if (r != 0) {
      // The size field is a single byte, so a signature of 256 bytes is reported as 252 and not
      // sent with a truncated length.
      Buffer_AddUInt8(b, 253);
    } else if (size > 255) {
      Buffer_AddUInt8(b, 252);
    } else {
      Buffer_AddUInt8(b, 0);
      Buffer_AddUInt8(b, static_cast<uint8_t>(size));
      Buffer_AddBuffer(b, signature, static_cast<uint32_t>(size));
    }
  }
  SendServiceAnswer(d, request, *b, "Sign");
  return true;
}

// --- segments ---------------------------------------------------------------------------------

wComSegmentReceiver* FindReceiver(wComDevice* d, const ComMessage* m, int* fromSender) {
  wComSegmentReceiver* found = nullptr;
  *fromSender = 0;
  LinkedList_ForEach<wComSegmentReceiver>(&d->segmentReceivers, [&](wComSegmentReceiver* r) {
    if (!Same(r->src, m->src)) return;
    (*fromSender)++;
    if (found == nullptr && Same(r->segmentId, m->segment.id)) found = r;
  });
  return found;
}

int SegmentReceived(wComDevice* d, ComMessage* m, uint64_t now) {
  int fromSender = 0;
  if (wComSegmentReceiver* r = FindReceiver(d, m, &fromSender)) return wComSegmentReceiver_MessageReceived(r, m, now);
  // Only a message with address 0 and a size other than 0 may open a transfer. Anything else
  // without a receiver is a leftover, and the result 1 reports it as dealt with.
  if (m->segment.address != 0 || m->segment.size == 0) {
    // No transfer under way and no first phase: nothing of this belongs to a session.
    wrintf("wComDevice: stray segment %s from %s dropped", ComValue_ToString(&m->segment.id).c_str(),
           ComValue_ToString(&m->src).c_str());
    return 1;
  }
  // Limits how much one sender can tie up here. Transfers already under way never reach this test,
  // so reaching the limit does not disturb them.
  if (fromSender >= wComSegment_MaxReceiversPerSender) {
    wrintf("wComDevice: %i transfers from %s under way, another refused", fromSender,
           ComValue_ToString(&m->src).c_str());
    return wComSegmentReceiver_Refuse(d, m, 5);
  }
  wComSegmentReceiver* r = nullptr;
  if (wComSegmentReceiver_InitializePtr(d, m, &r) != 0) return wComSegmentReceiver_Refuse(d, m, 5);
  // The receiver must be in the list before it gets the first message, because later phases find
  // it only through FindReceiver. If it cannot be appended it is disposed here and the sender is
  // told so.
  if (LinkedList_AddLast(&d->segmentReceivers, r) != 0) {
    wComSegmentReceiver_DisposePtr(&r);
    return wComSegmentReceiver_Refuse(d, m, 5);
  }
  return wComSegmentReceiver_MessageReceived(r, m, now);
}

// --- signatures -------------------------------------------------------------------------------

// Reads the signature block at the read position and steps over it; verifies
// it once (RSA_Validated and the signer on success). False when the block is
// malformed: the session is skipped.
bool ReadSignature(ComMessage* m) {
  // The block is the key id, a size byte and the signature; everything after it is the signed
  // data. Reading moves the position of the message itself, so on success it stands at the body.
  Buffer& b = m->buffer;
  uint8_t keyId[UUID_Size];
  uint8_t size = 0;
  if (Buffer_ReadBytes(&b, keyId, sizeof keyId) != 0) {
    wrintf("Failed to read signature id data from message!\r");
    return false;
  }
  if (Buffer_ReadUInt8(&b, &size) != 0) {
    wrintf("Failed to read signature size from message!\r");
    return false;
  }
  if (size != wComDevice_SignatureSize) {
    wrintf("Invalid signature size: %i\r\n", size);
    return false;
  }
  // Remembered before the skip, because afterwards the read position marks the start of the data
  // that the signature covers.
  const uint8_t* signature = b.m_ReadPtr;
  if (Buffer_Skip(&b, size) != 0) {
    wrintf("Failed to read signature from message!\r");
    return false;
  }
  // A message can be offered to several sessions, each starting at the block again. The block has
  // to be stepped over every time, but a successful check is not repeated.
  if (m->cryptography.RSA_Validated) return true;
  char idText[UUID_TextLength + 1];
  uuid_ToString(keyId, idText);
  wrintf("Verifying signature with %s\r\n", idText);
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_AddKey(idText, 1, &entry) != 0 || entry == nullptr || entry->publicKey == nullptr) {
    wrintf("No valid public key for id %s", idText);
    // True means that the block was well formed, not that it was verified. Without a usable key,
    // or when the check fails, the message goes on with RSA_Validated still 0, so a handler that
    // depends on the signature has to look at that flag.
    return true;
  }
  if (entry->publicKey->key == nullptr || !ComKey_HasKey(entry->publicKey->key)) {
    wrintf("Failed to get rsaKey from ComPublicKey!");
    return true;
  }
  if (ComKey_VerifySignature(entry->publicKey->key, b.m_ReadPtr, b.m_BytesLeft, signature, size) == 0) {
    m->cryptography.RSA_Validated = 1;
    memcpy(m->cryptography.signer, keyId, sizeof keyId);
  }
  return true;
}

// --- JSON requests ------------------------------------------------------------------------------

// The body as JSON text: read within the unread bytes, up to the first NUL.
JanssonPtr ReadJSON(const ComMessage* m) {
  const Buffer& b = m->buffer;
  if (b.m_Buffer == nullptr || b.m_BytesLeft == 0) {
    wrintf("ComMessage_ReadJSON: Buffer is empty or not allocated.\r\n");
    return nullptr;
  }
  const void* nul = memchr(b.m_ReadPtr, 0, b.m_BytesLeft);
  // The text may or may not carry its NUL. It has to be cut off, since the parser rejects data
  // after the value: {"a":1} with its NUL is 8 bytes, of which 7 are parsed. Without a NUL the
  // unread length is the bound.
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - b.m_ReadPtr) : b.m_BytesLeft;
  json_error_t error{};
  // JSON_DECODE_ANY also admits a bare number, string, true, false or null, so a handler cannot
  // assume an object.
  JanssonPtr json(json_loadb(reinterpret_cast<const char*>(b.m_ReadPtr), n, JSON_DECODE_ANY, &error));
  if (json == nullptr) wrintf("ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n%s\r\n", error.text);
  return json;
}

// {"code":C,"data":D} and its NUL as a Response through the session: 0; -1 the
// text could not be made; -2 no transport or no answer; -3 the text did not fit.
int AnswerJSON(wComSession* s, ComMessage* request, int code, json_t* data, ComMessage** out) {
  *out = nullptr;
  JanssonPtr reply(json_object());
  if (reply == nullptr) return -1;
  json_object_set_new(reply.get(), "code", json_integer(code));
  // json_object_set takes a reference of its own, so the caller keeps and must still release data.
  // The variant ending in _new would take over the caller's reference, and data would be released
  // twice.
  if (data != nullptr) json_object_set(reply.get(), "data", data);
  JanssonText text(json_dumps(reply.get(), JSON_COMPACT));
  if (text == nullptr) {
    wrintf("Failed to dump JSON data!\r");
    return -1;
  }
  ComMessage* a = nullptr;
  if (wComSession_CreateResponseMessage(s, -1, request, &a) != 0) return -2;
  if (Buffer_AddBuffer(&a->buffer, text.get(), static_cast<uint32_t>(strlen(text.get())) + 1) != 0) {
    a->state = ComMessage_State_REMOVE;
    return -3;
  }
  a->content = ComMessage_Content_JSON;
  *out = a;
  return 0;
}

// Unreadable lets the message fall to the session's received. NotTaken does not: the JSON handler
// saw the message and declined it.
enum class JSONResult { Unreadable, NotTaken, Taken };

// A JSON message for a session's handler; a Request that the handler takes
// (a code or data) is answered.
JSONResult JSONReceived(wComSession* s, ComMessage* m, uint64_t now) {
  JanssonPtr json = ReadJSON(m);
  if (json == nullptr) {
    wrintf("Failed to read JSON from message!\r");
    return JSONResult::Unreadable;
  }
  json_t* data = nullptr;
  const int code = s->m_FuncOut.receivedJSON(s->m_FuncOut.user, m, json.get(), &data, now);
  // The handler hands over its reference to data. Taking ownership at once releases it on every
  // return below, including the ones that send no answer.
  JanssonPtr dataOwner(data);
  // Code 0 without data means the handler declined. Code 0 with data is a proper result and is
  // answered as {"code":0,"data":...}.
  if (code == 0 && data == nullptr) return JSONResult::NotTaken;
  if (m->type != ComMessage_Type_Request) return JSONResult::Taken;
  ComMessage* a = nullptr;
  const int r = AnswerJSON(s, m, code, data, &a);
  if (r != 0) {
    wrintf("Failed to create JSON response message! Errorcode: %i", r);
    // Still Taken: the handler has already acted on the message, so a failed answer must not pass
    // it on to someone else.
    return JSONResult::Taken;
  }
  const int sent = wComSession_SendMessage(s, a, wComDevice_JSONTimeoutMS, 1, nullptr, nullptr);
  if (sent != 0) {
    wrintf("Failed to send response message! Errorcode: %i", sent);
    a->state = ComMessage_State_REMOVE;
  }
  return JSONResult::Taken;
}

// --- session dispatch -------------------------------------------------------------------------

bool Matches(const wComSession* s, const ComMessage* m) {
  return Same(s->function, m->function) && Same(s->channel, m->channel);
}

// One session's handling of the message: true when it took it.
bool OfferToSession(wComSession* s, ComMessage* m, uint64_t now) {
  // A session without a remote id accepts any sender; a bound one accepts only its peer. This
  // comes first so that no signature or decryption work is spent on another peer's messages.
  if (!IsNone(s->remoteId) && !Same(s->remoteId, m->src)) return false;
  // Must run before decryption: the signature covers the bytes as they arrived, and the block
  // itself lies unencrypted ahead of them.
  if (m->cryptography.RSA_Signed && !ReadSignature(m)) return false;
  // What the handlers get: the message itself, or its decrypted copy. The original stays
  // encrypted, because other sessions may still have to decrypt it for themselves.
  ComMessage* plain = m;
  ComMessage* copy = nullptr;
  if (m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted) {
    const int r = wComSession_DecryptMessage(s, m, &copy);
    if (r != 0) {
      ComMessage_Print("wComSession_DecryptMessage", m);
      wrintf("wComSession_DecryptMessage: %i", r);
      return false;
    }
    plain = copy;
  }
  bool taken = false;
  if (IsServiceType(plain->type) && HasStringMethod(plain)) {
    // Handled by the session itself and not counted as taken. Other string methods of service
    // messages are ignored here and reach neither handler.
    if (ComMessage_MethodIs(plain, "CF") || ComMessage_MethodIs(plain, "Encrypt")) {
      wComSession_ServiceReceived(s, plain, now);
    }
  } else {
    // The JSON handler's verdict stands; an unreadable body or a session
    // without a JSON handler falls to the session's received.
    JSONResult json = JSONResult::Unreadable;
    if (plain->content == ComMessage_Content_JSON) {
      if (s->m_FuncOut.receivedJSON == nullptr) {
        wrintf("No JSON function set for session %s\r\n", ComValue_ToString(&s->function).c_str());
      } else {
        json = JSONReceived(s, plain, now);
        taken = json == JSONResult::Taken;
      }
    }
    if (json == JSONResult::Unreadable && s->m_FuncOut.received != nullptr) {
      // Only a result of exactly 1 counts as taken.
      taken = s->m_FuncOut.received(s->m_FuncOut.user, plain, now) == 1;
    }
  }
  // The handlers have returned by now. One that needs the message later must have copied it,
  // because the decrypted copy ends here.
  ComMessage_DisposePtr(&copy);
  return taken;
}

}  // namespace

// Replaces both settings as a whole, including the default peers. A null text function makes the
// settings read as empty.
void wComDevice_SetConfig(const wComDevice_Config& config) {
  TheConfig().text = config.text;
  TheConfig().SetPeers(config.signPeers);
}

int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceId,
                          const ComValue* networkId) {
  // Clears lists and key pointers without freeing what they held, so this is for fresh memory or a
  // device already cleaned up with its keys disposed.
  memset(device, 0, sizeof *device);
  device->transport = transport;
  if (deviceId != nullptr && deviceId->type != ComValue_Type_NONE) {
    device->deviceId = *deviceId;
  } else {
    // Without a given id the device gets a newly generated one, so its address differs after each
    // initialization.
    wUUID u;
    uuid_Generate(&u);
    ComValue_SetUUID(&device->deviceId, u.bytes);
  }
  if (networkId != nullptr) device->networkId = *networkId;
  if (device->deviceId.type == ComValue_Type_UUID) {
    char idText[UUID_TextLength + 1];
    uuid_ToString(device->deviceId.value, idText);
    // Only a record whose file loaded is kept: none means "no key of this id".
    int r = ComPrivateKey_InitializePtr(idText, &device->privateKey);
    wrintf("ComPrivateKey_InitializePtr: %i", r);
    if (r != 1) ComPrivateKey_DisposePtr(&device->privateKey);
    r = ComPublicKey_InitializePtr(idText, &device->publicKey);
    wrintf("ComPublicKey_InitializePtr: %i", r);
    if (r != 1) ComPublicKey_DisposePtr(&device->publicKey);
    printf(">>>>>>>>>>>>>>>>>>>wComDevice_SetKey: %s\n", idText);
  }
  return 0;
}

int wComDevice_CreateSession(wComDevice* device, const char* serviceId, const ComValue* function,
                             const ComValue* channel, const ComValue* remoteId, wComSession** out) {
  *out = nullptr;
  auto* s = static_cast<wComSession*>(calloc(1, sizeof(wComSession)));
  if (s == nullptr) return wComDevice_Session_NoMemory;
  s->allocated = 1;
  s->device = device;
  // A missing or unreadable service id does not fail the call; the session gets the all-zero id,
  // with its text form made to match.
  if (serviceId == nullptr || uuid_tryParse(&s->sessionId, serviceId) != 1) {
    memset(&s->sessionId, 0, sizeof s->sessionId);
    uuid_ToString(s->sessionId.bytes, s->sessionId.text);
  }
  if (function != nullptr) s->function = *function;
  if (channel != nullptr) s->channel = *channel;
  if (remoteId != nullptr) s->remoteId = *remoteId;
  s->created = SystemMonotonicMS(nullptr);
  printf("wComSession_Initialize: %p\r\n", static_cast<void*>(s));
  if (LinkedList_AddLast(&device->sessions, s) != 0) {
    // The session never joined the list, so its link to the device is cut before it is disposed.
    s->device = nullptr;
    wComSession_Dispose(s);
    return wComDevice_Session_NotAppended;
  }
  *out = s;
  return wComDevice_Session_OK;
}

// Only prepares the message; nothing is transmitted here. Every error return comes before the
// state is changed, so the message is still INIT and the caller has to mark it for removal or try
// again.
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int32_t retries) {
  if (message->state != ComMessage_State_INIT) return wComDevice_Send_NotInit;
  if (device->transport == nullptr) return wComDevice_Send_NoTransport;
  // Set before the size is measured, because the source address belongs to the header that the
  // layer below may count.
  message->src = device->deviceId;
  const uint64_t now = SystemMonotonicMS(nullptr);
  const int limit = BodyLimit(device, message);
  message->timeout = timeout < 100 ? 100 : timeout;
  // Fewer than 2 retries means none, so the single retry that the answers in this code ask for is
  // stored as 0.
  message->retries = retries < 2 ? 0 : retries;
  message->retry = 0;
  message->time = now;
  message->nextRetry = 0;
  // Phase messages of a transfer carry their segment fields already and are
  // sized by their sender: they always go whole.
  const bool phase = message->type >= ComMessage_Type_SegmentRequest;
  if (phase || limit <= 0 || message->buffer.m_DataSize <= static_cast<uint32_t>(limit)) {
    // Spreads the retries evenly over the timeout: 1000 ms with 4 retries puts the first one 250
    // ms from now. With retries stored as 0, nextRetry stays 0 and the division is never reached.
    if (message->retries >= 2) message->nextRetry = now + message->timeout / static_cast<uint32_t>(message->retries);
    message->state = ComMessage_State_ENQUEUED;
    return wComDevice_Send_Queued;
  }
  // Pieces are matched by sender and segment id and need one receiver to answer them, so a split
  // message must have both a source and a destination.
  if (IsNone(device->deviceId)) return wComDevice_Send_NoAddress;
  if (IsNone(message->dst)) {
    wrintf("No segmented broadcast!\r\n");
    return wComDevice_Send_Broadcast;
  }
  if (message->type == ComMessage_Type_UnAck) message->type = ComMessage_Type_Ack;
  // The counter belongs to the transport and is shared by the devices on it. It is raised before
  // use, so each transfer gets a new id; one that fails below just leaves a gap.
  ComValue_Increment(&device->transport->segmentIdCounter);
  wComSegmentSender* sender = nullptr;
  if (wComSegmentSender_InitializePtr(device, message, &device->transport->segmentIdCounter, &sender) != 0)
    return wComDevice_Send_NoMemory;
  if (LinkedList_AddLast(&device->segmentSenders, sender) != 0) {
    free(sender);
    return wComDevice_Send_NoMemory;
  }
  message->segment.id = device->transport->segmentIdCounter;
  // Set last, when the sender is already in the list, so a message in this state has a sender
  // working on it.
  message->state = ComMessage_State_SEGMENTED;
  return wComDevice_Send_Queued;
}

// Returns 1 when the message was taken, else 0 or whatever the device's received returns.
// Answering a device service does not end the handling: "Discover" and a well-formed "Sign" are
// still offered to matching sessions.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now) {
  if (ComMessage_MethodIs(message, "req")) ComMessage_Print("wComDevice_MessageReceived", message);
  if (message->type == ComMessage_Type_ServiceRequest && HasStringMethod(message) && device->transport != nullptr) {
    if (ComMessage_MethodIs(message, "Discover_old")) {
      AnswerDiscover(device, message, true);
    } else if (ComMessage_MethodIs(message, "Discover")) {
      AnswerDiscover(device, message, false);
    } else if (ComMessage_MethodIs(message, "Sign")) {
      if (!AnswerSign(device, message)) return 0;
    }
  }
  // A transfer goes to its receiver and never straight to a session, since one phase message is
  // not a complete body.
  if (message->type == ComMessage_Type_SegmentRequest) return SegmentReceived(device, message, now);

  bool taken = false;
  const uint8_t* mark = message->buffer.m_ReadPtr;
  // Every matching session gets the message, even after one has taken it. The read position is put
  // back after each, because stepping over a signature or reading the body moves it and the next
  // session would start in the middle.
  LinkedList_ForEach<wComSession>(&device->sessions, [&](wComSession* s) {
    if (!Matches(s, message)) return;
    if (OfferToSession(s, message, now)) taken = true;
    Buffer_SetReadPtr(&message->buffer, mark);
  });
  if (taken) return 1;
  // An unclaimed service message ends here, so the device's received sees only ordinary messages.
  if (IsServiceType(message->type)) return 0;
  if (device->m_FuncOut.received != nullptr) return device->m_FuncOut.received(device->m_FuncOut.user, message, now);
  if (ComMessage_MethodIs(message, "req")) wrintf("_Device->m_FuncOut.received NOT SET!\r\n");
  return 0;
}

// Only unlinks; the session is not freed. A null device is accepted because wComDevice_Cleanup
// leaves sessions that outlive their device in that state.
void wComDevice_RemoveSession(wComDevice* device, wComSession* session) {
  if (device == nullptr) return;
  printf("wComDevice_RemoveSession(%p)\r\n", static_cast<void*>(session));
  LinkedList_Remove(&device->sessions, session);
  // The cursor may stand on the entry just removed, so it is dropped.
  device->sessionCursor = nullptr;
}

void wComDevice_Cleanup(wComDevice* device) {
  printf("wComDevice_Dispose(%p): %s\r\n", static_cast<void*>(device), ComValue_ToString(&device->deviceId).c_str());
  // The sessions are not freed here. Their link to the device is cut before the list goes, so that
  // none keeps a pointer to a device that is about to disappear.
  LinkedList_ForEach<wComSession>(&device->sessions, [](wComSession* s) { s->device = nullptr; });
  LinkedList_Dispose(&device->sessions);
  device->sessionCursor = nullptr;
  LinkedList_ForEach<wComSegmentReceiver>(&device->segmentReceivers,
                                          [](wComSegmentReceiver* r) { wComSegmentReceiver_DisposePtr(&r); });
  LinkedList_Dispose(&device->segmentReceivers);
  LinkedList_ForEach<wComSegmentSender>(&device->segmentSenders,
                                        [](wComSegmentSender* s) { wComSegmentSender_Abort(s); });
  LinkedList_Dispose(&device->segmentSenders);
  // A transport cursor left on this device would outlive it once it is unlinked.
  if (wComTransport* t = device->transport;
      t != nullptr && t->deviceCursor != nullptr && t->deviceCursor->data == device) {
    t->deviceCursor = nullptr;
  }
  device->state = wComDevice_State_Normal;
  // The transport frees the devices it made right after cleaning them up.
  if (device->allocated) wComDevice_DisposeKeys(device);
}

// For a device that the transport did not allocate, wComDevice_Cleanup leaves the keys in place,
// and they stay until this is called.
void wComDevice_DisposeKeys(wComDevice* device) {
  ComPrivateKey_DisposePtr(&device->privateKey);
  ComPublicKey_DisposePtr(&device->publicKey);
}
