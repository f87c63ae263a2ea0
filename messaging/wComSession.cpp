/*
 * Runs device-to-device sessions and their encryption. A session that wants encryption sends an
 * RSA-encrypted "Encrypt" request carrying a fresh AES key; the peer spawns a child session under
 * a new UUID and answers with that UUID, and the asking side then creates its own child with the
 * same key. From then on messages sent through the parent are handed down to the child, which
 * encrypts the body, and a callback decrypts replies before other callbacks see them.
 * wComSession_Work drives keep-alives, expiry and handshake retries, and disposal cuts queued
 * callbacks before a session is freed.
 */
#include "messaging/wComSession.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/EventHooks.h"
#include "core/foundation/Log.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSegment.h"
#include "messaging/wComTransport.h"

// Indexed by the event number, so the order has to follow the event enum.
const char* const wComSession_Event_PRI[wComSession_Event_Count] = {
    "NewEncryptSpawn",        "EncryptUnSpawned", "Encrypted",    "EncryptFailed", "Uncrypted",
    "RemoteMissingPublicKey", "RemoteValidated",  "Reconfigured", "Disposed",      "Signed"};

namespace {

constexpr uint64_t k_HandshakeSignedTimeoutMS = 4000;
constexpr int32_t k_HandshakeSignedRetries = 4;
constexpr uint64_t k_HandshakeUnsignedTimeoutMS = 2000;
constexpr uint64_t k_AnswerTimeoutMS = 1000;
constexpr uint32_t k_EmptyBodyFill = 15;  // random bytes that stand for an empty body

// Mapping INT32_MIN to 0 matters to EncryptRequestReceived: it treats a negative result as a
// refusal and would otherwise destroy the new child whenever no hook is installed.
int32_t RaiseEvent(wComSession* s, int32_t event, void* argument) {
  const int32_t r = EventHooks_NewEvent(&s->hooks, event, argument);
  return r == INT32_MIN ? 0 : r;  // no hook ran
}

// Follows the same chain that wComSession_SendMessage descends, so a message is created with the
// function and channel of the session that will finally encrypt it.
wComSession* LastChild(wComSession* s) {
  while (s->encryptedChild != nullptr) s = s->encryptedChild;
  return s;
}

// The remote id as a key id text ("" when it is not a UUID).
IdText RemoteKeyText(const wComSession* s) {
  IdText t{};
  if (s->remoteId.type == ComValue_Type_UUID) uuid_ToString(s->remoteId.value, t.text);
  return t;
}

// Removes every event slot in the device's queue that names one of users.
void ForgetInQueue(wComDevice* d, const std::vector<void*>& users) {
  // Clears the slots only; the messages stay queued and run their course without calling back.
  if (d == nullptr || d->transport == nullptr) return;
  LinkedList_ForEach<ComMessage>(&d->transport->queue, [&](ComMessage* m) {
    for (ComMessage_EventSlot& slot : m->events) {
      for (void* u : users) {
        if (slot.callback != nullptr && slot.user == u) slot = {};
      }
    }
  });
}

// Gathers the session itself, its encrypted child and its spawned children, depth first. It reads
// the live links, so it has to run before they are cut.
void CollectFamily(wComSession* s, std::vector<void*>* out) {
  out->push_back(s);
  if (s->encryptedChild != nullptr) CollectFamily(s->encryptedChild, out);
  LinkedList_ForEach<wComSession>(&s->spawned, [&](wComSession* c) { CollectFamily(c, out); });
}

// Encrypts the whole written body in place as [IV][ciphertext]: 0, -6 the
// cipher failed, -7 the buffer cannot hold the result.
int EncryptBody(wComSession* s, ComMessage* m) {
  // Each message gets a new random IV. It travels unencrypted in front of the ciphertext, where
  // wComSession_DecryptMessage reads it back.
  arc4random_buf(s->aes.iv, sizeof s->aes.iv);
  std::vector<uint8_t> plain;
  // An empty body is replaced by 15 random bytes, so the receiver decrypts 15 bytes and not an
  // empty body.
  if (m->buffer.m_DataSize == 0) {
    plain.resize(k_EmptyBodyFill);
    arc4random_buf(plain.data(), plain.size());
  } else {
    plain.assign(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
  }
  // Room for the IV plus the body rounded up to the next whole block, with an extra block when it
  // already fits exactly. With 16-byte blocks, 20 bytes give 16 + 2 * 16 = 48, and 16 bytes also
  // give 48.
  std::vector<uint8_t> out(Vyx_AES_BlockSize + (plain.size() / Vyx_AES_BlockSize + 1) * Vyx_AES_BlockSize);
  memcpy(out.data(), s->aes.iv, Vyx_AES_BlockSize);
  // Goes in as the space behind the IV and comes back as the ciphertext length.
  size_t n = out.size() - Vyx_AES_BlockSize;
  const int r = Vyx_AESEncryption_QuickEncrypt(&s->aes, plain.data(), plain.size(), out.data() + Vyx_AES_BlockSize, &n);
  if (r != 0) {
    wrintf("Vyx_AESEncryption_QuickEncrypt: %i", r);
    return wComSession_Send_EncryptFailed;
  }
  // The body is cleared only after the cipher succeeded, so a cipher failure leaves the plain body
  // as it was.
  Buffer_Clear(&m->buffer);
  if (Buffer_AddBuffer(&m->buffer, out.data(), static_cast<uint32_t>(Vyx_AES_BlockSize + n)) != 0)
    return wComSession_Send_NotQueued;
  m->cryptography.AES_Encrypted = 1;
  return wComSession_Send_OK;
}

// A copy of the message's header (its time-out and time too) with room for bytes.
int CopyHeader(const ComMessage* m, uint32_t bytes, ComMessage** out) {
  if (ComMessage_InitializePtr(m->type, bytes > 0 ? static_cast<int32_t>(bytes) : -1, out) != 0) return -1;
  ComMessage_Set(*out, m);
  (*out)->timeout = m->timeout;
  (*out)->time = m->time;
  (*out)->state = m->state;
  return 0;
}

// --- server side of "Encrypt" ------------------------------------------------------------------

void AnswerBytes(wComSession* s, ComMessage* request, const uint8_t* body, uint32_t n) {
  // Answers through the session's normal send path. Once created, the answer is given up by
  // marking it REMOVE, not by freeing it; a body that cannot be stored skips the send.
  ComMessage* a = nullptr;
  const int r = wComSession_CreateResponseMessage(s, -1, request, &a);
  if (r != 0) {
    wrintf("wComSession_CreateResponseMessage: %i", r);
    return;
  }
  if (Buffer_AddBuffer(&a->buffer, body, n) != 0 ||
      wComSession_SendMessage(s, a, k_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
    a->state = ComMessage_State_REMOVE;
  }
}

void AnswerCode(wComSession* s, ComMessage* request, uint8_t code) { AnswerBytes(s, request, &code, 1); }

void DestroyChild(wComSession* child) {
  printf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(child));
  wComSession_Dispose(child);
}

// Checks the decrypted handshake block, creates a child under a new UUID, gives it the key, lets
// the hooks refuse it, links it and answers with the UUID. The expected block is [1][1][key
// length][key].
void EncryptRequestReceived(wComSession* s, ComMessage* m, uint64_t now) {
  // The flag is set by wComSession_DecryptMessage on its copy. A request that did not arrive
  // RSA-encrypted is logged and gets no answer.
  if (!m->cryptography.RSA_Decrypted) {
    wrintf("Warning! Received non RSA encrypted message!");
    ComMessage_Print("wComSession_MessageReceived", m);
    return;
  }
  // Three cases: signed and validated goes on, signed but not validated is refused, and unsigned
  // goes on with validated left at 0.
  const bool isSigned = m->cryptography.RSA_Signed != 0;
  const bool validated = m->cryptography.RSA_Validated != 0;
  if (isSigned && !validated) {
    AnswerCode(s, m, wComSession_EncryptAnswer_NotValidated);
    return;
  }
  s->validated = isSigned && validated;
  Buffer& b = m->buffer;
  // The length test comes first so that the two marker bytes are not read past the end. A wrong
  // type or marker gets no answer at all.
  if (m->type != ComMessage_Type_ServiceRequest || b.m_BytesLeft < 2 || b.m_ReadPtr[0] != 1 || b.m_ReadPtr[1] != 1) {
    return;
  }
  if (b.m_BytesLeft < 3 || b.m_ReadPtr[2] != wComSession_HandshakeKeySize) {
    AnswerCode(s, m, wComSession_EncryptAnswer_KeyLength);
    return;
  }
  // The check above ensured at least 3 bytes, so the subtraction cannot wrap below zero.
  if (b.m_BytesLeft - 3 < wComSession_HandshakeKeySize) {
    AnswerCode(s, m, wComSession_EncryptAnswer_ShortKey);
    return;
  }
  // Caps the live children one session can hold, before anything is allocated for another.
  if (s->spawned.count >= wComSession_MaxSpawned) {
    wrintf("wComSession: %i encrypted sessions spawned on %s, another from %s refused", s->spawned.count,
           ComValue_ToString(&s->function).c_str(), ComValue_ToString(&m->src).c_str());
    AnswerCode(s, m, wComSession_EncryptAnswer_NoChild);
    return;
  }
  // The new UUID becomes the child's function. The client creates its own child under the same id,
  // which is how the two ends address each other.
  wUUID childId{};
  uuid_Generate(&childId);
  ComValue function{};
  ComValue_SetUUID(&function, childId.bytes);
  wComSession* child = nullptr;
  if (s->device == nullptr ||
      wComDevice_CreateSession(s->device, s->sessionId.text, &function, &s->channel, &m->src, &child) != 0) {
    AnswerCode(s, m, wComSession_EncryptAnswer_NoChild);
    return;
  }
  // Only a validated signature ties the child to a signer's key entry. If the entry cannot be had,
  // the handshake still continues without it.
  if (validated) {
    char signer[UUID_TextLength + 1];
    uuid_ToString(m->cryptography.signer, signer);
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_AddKey(signer, 1, &entry) == 0) child->signerKey = entry;
  }
  // Skips the two markers and the length byte. This also raises Encrypted on the child itself,
  // before the parent's hooks hear of it.
  wComSession_SetEncryptionKey(child, b.m_ReadPtr + 3);
  // A negative result refuses the child, 1 lets it inherit the parent's m_FuncOut, and other
  // values accept it without that.
  const int32_t r = RaiseEvent(s, wComSession_Event_NewEncryptSpawn, child);
  if (r < 0) {
    wrintf("EventHooks_NewEvent: %i", r);
    // The child has no parent link yet, so disposing of it leaves the spawned list alone.
    DestroyChild(child);
    // The hook's result travels as one signed byte: -5 is sent as 251.
    const uint8_t refused[2] = {wComSession_EncryptAnswer_HookRefused, static_cast<uint8_t>(static_cast<int8_t>(r))};
    AnswerBytes(s, m, refused, sizeof refused);
    return;
  }
  if (r == 1) {
    child->m_FuncOut = s->m_FuncOut;
  }
  // A nonzero expiry is what makes the child subject to time-out; "CF" messages from the peer then
  // push it forward.
  child->expiry = now + wComSession_ExpiryMS;
  child->parent = s;
  if (LinkedList_AddLast(&s->spawned, child) != 0) {
    DestroyChild(child);
    AnswerCode(s, m, wComSession_EncryptAnswer_NoChild);
    return;
  }
  printf("Encrypted session(%p) spawned to %s\r\n", static_cast<void*>(child),
         ComValue_ToString(&child->function).c_str());
  // Holds the answer code, then the child's id as a ComValue. The borrowed buffer starts at ok +
  // 1, so its m_DataSize leaves out the code: an id that fills all 18 bytes is sent as 19.
  uint8_t ok[1 + 2 + UUID_Size];
  ok[0] = wComSession_EncryptAnswer_OK;
  Buffer answer{};
  Buffer_SetBorrowed(&answer, ok + 1, sizeof ok - 1, 0);
  Buffer_AddComValue(&answer, &function);
  // Goes out through s and not the child, because the client needs this id before it can create
  // its own end.
  AnswerBytes(s, m, ok, 1 + answer.m_DataSize);
}

// --- client side of "Encrypt" ------------------------------------------------------------------

void SendHandshake(wComSession* s, uint64_t now) {
  // Builds the block of header and random key, encrypts it with the remote's public key, signs the
  // ciphertext if this device has a private key, and sends it with wComSession_Encrypt_Callback
  // waiting for the answer.
  const IdText remote = RemoteKeyText(s);
  Auth_ClientKey* entry = nullptr;
  // Without the remote's public key the state stays Wanted, so wComSession_Work comes back here
  // after wComSession_KeyWaitMS.
  if (Auth_Client_AddKey(remote.c_str(), 1, &entry) != 0 || entry == nullptr || entry->publicKey == nullptr ||
      !ComKey_HasKey(entry->publicKey->key)) {
    wrintf("Waiting for remote key to be set before establishing encrypted session to %s...\r\n", remote.c_str());
    s->nextEncryptAttempt = now + wComSession_KeyWaitMS;
    return;
  }
  wrintf("Establishing encrypted session to %s...", remote.c_str());
  // Set before the steps that can fail; otherwise a failure that leaves the state at Wanted would
  // start a new handshake on every step.
  s->nextEncryptAttempt = now + wComSession_HandshakeRetryMS;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m) != 0) {
    wrintf("Failed to create message for encrypting session!\r\n");
    return;
  }
  uint8_t block[ComKey_HandshakeBlockSize];
  memcpy(block, ComKey_HandshakeHeader, sizeof ComKey_HandshakeHeader);
  // A fresh key for each attempt. The session keeps it until the answer arrives, since
  // HandshakeAccepted needs it for the child.
  arc4random_buf(s->handshakeKey.key, sizeof s->handshakeKey.key);
  s->handshakeKey.length = wComSession_HandshakeKeySize;
  memcpy(block + sizeof ComKey_HandshakeHeader, s->handshakeKey.key, wComSession_HandshakeKeySize);
  uint8_t cipher[ComKey_MaxModulus];
  size_t cipherLength = sizeof cipher;
  const int e = ComKey_Encrypt(entry->publicKey->key, block, sizeof block, cipher, &cipherLength);
  // The block holds the AES key in the clear and is no longer needed once the ciphertext exists.
  memset(block, 0, sizeof block);
  if (e != 0 || Buffer_AddBuffer(&m->buffer, cipher, static_cast<uint32_t>(cipherLength)) != 0) {
    wrintf("ComKey_Encrypt: %i", e != 0 ? e : -2);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  m->cryptography.RSA_Encrypted = 1;
  // Set before sending, because the callback ignores any response that finds another state. A
  // failed send puts it back to Wanted below.
  s->encryption = wComSession_Encryption_RequestSent;

  wComDevice* d = s->device;
  int result = 0;
  if (d->privateKey != nullptr) {
    ComKey* key = ComPrivateKey_SoftUnlock(d->privateKey);
    uint8_t signature[ComKey_MaxModulus];
    size_t size = sizeof signature;
    if (key == nullptr) {
      // The signature covers the ciphertext, not the plain key block.
      result = -2;
    } else if (int r = ComKey_CreateSignature(key, cipher, cipherLength, signature, &size); r != 0) {
      wrintf("ComKey_CreateSignature(%i): size = %i\r\n", r, static_cast<int>(size));
      result = -3;
    } else {
      uint8_t head[UUID_Size + 1];
      memcpy(head, d->privateKey->id.bytes, UUID_Size);
      head[UUID_Size] = static_cast<uint8_t>(size);
      // Pushed in reverse order: the signature goes before the ciphertext, then the head with
      // signer id and signature length goes before the signature.
      int p = Buffer_PushDataForward(&m->buffer, signature, static_cast<uint32_t>(size));
      if (p == 0) p = Buffer_PushDataForward(&m->buffer, head, sizeof head);
      if (p != 0) {
        wrintf("Buffer_PushDataForward(%u): %i\r\n", static_cast<unsigned>(size + sizeof head), p);
        result = -4;
      } else {
        m->cryptography.RSA_Signed = 1;
        const int sent = wComSession_SendMessage(s, m, k_HandshakeSignedTimeoutMS, k_HandshakeSignedRetries,
                                                 wComSession_Encrypt_Callback, s);
        if (sent != 0) {
          wrintf("wComSession_SendMessage: %i\r\n", sent);
          result = -5;
        }
      }
    }
    wrintf("wComSession_SendSignedMessage: %i\r\n", result);
  } else {
    wrintf("Cannot encrypt session! No private key set! (DeviceID: %s)\r\n", ComValue_ToString(&d->deviceId).c_str());
    // Despite the log line, the request still goes out, only unsigned and with a shorter time-out.
    // The peer's handler accepts it but does not count the session as validated.
    result = wComSession_SendMessage(s, m, k_HandshakeUnsignedTimeoutMS, 1, wComSession_Encrypt_Callback, s);
    wrintf("wComSession_SendMessage: %i\r\n", result);
  }
  if (result != 0) {
    s->encryption = wComSession_Encryption_Wanted;
    // The callback has to go first, so that the removal of this message cannot be reported as
    // EncryptFailed for a handshake that was never sent.
    ComMessage_RemoveCallback(m, s);
    m->state = ComMessage_State_REMOVE;
  }
}

// The caller has already read the answer code, so the buffer stands at the child's id. An early
// return leaves the state at RequestSent, and the REMOVED event of the request later brings it
// back to Wanted.
void HandshakeAccepted(wComSession* s, ComMessage* reply, uint64_t now) {
  ComValue id{};
  if (Buffer_ReadComValue(&reply->buffer, &id) != 0 || id.type != ComValue_Type_UUID) {
    wrintf("Failed to encrypt session! Failed to read sessionID from response.");
    return;
  }
  wComSession* child = nullptr;
  if (s->device == nullptr ||
      wComDevice_CreateSession(s->device, s->sessionId.text, &id, &s->channel, &reply->src, &child) != 0) {
    wrintf("Failed to encrypt session! Failed to create a new session.");
    return;
  }
  // The child takes its own copy of the key, so the handshake copy can be wiped right after.
  wComSession_SetEncryptionKey(child, s->handshakeKey.key);
  memset(&s->handshakeKey, 0, sizeof s->handshakeKey);
  child->m_FuncOut = s->m_FuncOut;
  child->expiry = now + wComSession_ExpiryMS;
  child->parent = s;
  // From here on wComSession_CreateMessage and wComSession_SendMessage go through the child. The
  // event comes last, so a hook can already send encrypted messages.
  s->encryptedChild = child;
  s->encryption = wComSession_Encryption_ChildEstablished;
  wrintf("Encrypted session spawned to %s", ComValue_ToString(&reply->src).c_str());
  RaiseEvent(s, wComSession_Event_Encrypted, child);
}

}  // namespace

// --- messages -----------------------------------------------------------------------------------

int wComSession_CreateMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t size, ComMessage** out) {
  *out = nullptr;
  // Everything below is taken from the deepest encrypted child, while the caller keeps using the
  // parent for sending.
  wComSession* s = LastChild(session);
  if (s->device == nullptr) return wComSession_Create_NoDevice;
  wComTransport* t = s->device->transport;
  if (t == nullptr) return wComSession_Create_NoTransport;
  ComMessage* m = nullptr;
  if (wComTransport_CreateMessage(t, type, size, &m) != 0) return wComSession_Create_NoTransport;
  m->proto = ComMessage_ProtoType_WCOM;
  m->src = s->device->deviceId;
  m->network = s->device->networkId;
  m->dst = dst != nullptr ? *dst : s->remoteId;
  m->function = s->function;
  m->channel = s->channel;
  if (method != nullptr && ComMessage_SetMethodString(m, method) != 0) {
    // The message already exists in the transport, so it is marked for removal. The caller gets no
    // pointer and has nothing to clean up.
    m->state = ComMessage_State_REMOVE;
    return wComSession_Create_MethodTooLong;
  }
  *out = m;
  return wComSession_Create_OK;
}

int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t retries,
                            ComMessage_EventFunc callback, void* user) {
  // Keep-alives skip the child and the encryption, and their callback is not registered.
  if (message->type == ComMessage_Type_Service && ComMessage_MethodIs(message, "CF")) {
    if (session->device == nullptr) return wComSession_Send_NoDevice;
    return wComDevice_SendMessage(session->device, message, timeout, retries);
  }
  if (session->encryptedChild != nullptr) {
    const int r = wComSession_SendMessage(session->encryptedChild, message, timeout, retries, callback, user);
    // Any failure further down comes back as ChildFailed; the child's own code appears only in the
    // log.
    if (r != 0) {
      wrintf("EncryptedSession > wComSession_SendMessage: %i\r\n", r);
      return wComSession_Send_ChildFailed;
    }
    return wComSession_Send_OK;
  }
  // Registered before sending, and left in place when a later step fails. The caller then has to
  // remove the callback or mark the message REMOVE.
  if (callback != nullptr) ComMessage_AddCallback(message, user, callback);
  if (session->device == nullptr) return wComSession_Send_NoDevice;
  if (session->encryption == wComSession_Encryption_Encrypted) {
    // Replaces the body in place, so a message whose send fails afterwards must not be sent again:
    // its body would be encrypted twice.
    const int e = EncryptBody(session, message);
    if (e != 0) return e;
    // Only Request messages get the decrypting callback, which passes the plain reply on to the
    // other slots.
    if (message->type == ComMessage_Type_Request) {
      ComMessage_AddCallback(message, session, wComSession_EncryptedMessageCallback);
    }
  }
  const int r = wComDevice_SendMessage(session->device, message, timeout, retries);
  if (r != 0) {
    wrintf("wComDevice_SendMessage: %i\r\n", r);
    return wComSession_Send_NotQueued;
  }
  return wComSession_Send_OK;
}

int wComSession_CreateResponseMessage(wComSession* session, int32_t size, const ComMessage* request, ComMessage** out) {
  *out = nullptr;
  wComSession* s = session->encryptedChild != nullptr ? session->encryptedChild : session;
  if (s->device == nullptr) return wComSession_Response_NoDevice;
  if (s->device->transport == nullptr) return wComSession_Response_NoTransport;
  return wComTransport_CreateReponseMessage(s->device->transport, size, request, out) == 0
             ? wComSession_Response_OK
             : wComSession_Response_NoTransport;
}

// Marks the message only, so the pointer is not freed here.
void wComSession_DestroyMessage(wComDevice*, ComMessage* message) {
  if (message != nullptr) message->state = ComMessage_State_REMOVE;
}

// --- encryption ---------------------------------------------------------------------------------

int wComSession_Encrypt(wComSession* session) {
  // The peer's public key is looked up by the UUID text, so any other kind of id could never find
  // one.
  if (session->remoteId.type != ComValue_Type_UUID) {
    wrintf("Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->remoteId).c_str());
    return wComSession_Encrypt_BadRemoteId;
  }
  if (session->encryption != wComSession_Encryption_None) return wComSession_Encrypt_NotIdle;
  // Nothing is sent here. With the attempt time at 0, a following wComSession_Work starts the
  // handshake.
  session->encryption = wComSession_Encryption_Wanted;
  session->nextEncryptAttempt = 0;
  return wComSession_Encrypt_Asked;
}

int wComSession_SetEncryptionKey(wComSession* session, const uint8_t* key) {
  // A key is accepted only in state None. Otherwise the old key stays and the current state is
  // returned as a number.
  if (session->encryption != wComSession_Encryption_None) return static_cast<int>(session->encryption);
  memcpy(session->aes.key, key, wComSession_HandshakeKeySize);
  session->aes.keyLength = wComSession_HandshakeKeySize;
  session->encryption = wComSession_Encryption_Encrypted;
  // Makes a keep-alive due at the session's next step.
  session->nextKeepAlive = 0;
  return RaiseEvent(session, wComSession_Event_Encrypted, session);
}

// Works on a copy and leaves the received message untouched. On success the caller owns *out and
// must dispose of it; on failure *out is null.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out) {
  *out = nullptr;
  Buffer& in = message->buffer;
  ComMessage* copy = nullptr;
  if (CopyHeader(message, in.m_DataSize, &copy) != 0) return wComSession_Decrypt_NoMemory;
  // This path uses the device's private key, not a session key, because a handshake arrives before
  // the session has one.
  if (message->cryptography.RSA_Encrypted) {
    wComDevice* d = session->device;
    if (d == nullptr || d->privateKey == nullptr) {
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_NoPrivateKey;
    }
    ComKey* key = ComPrivateKey_SoftUnlock(d->privateKey);
    if (key == nullptr) {
      wrintf("Failed to SoftUnlock private key!\r");
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_KeyLocked;
    }
    // Implicit rejection: a block that does not decode gives a key derived from
    // the ciphertext, so the answer looks the same for good and bad paddings.
    uint8_t plain[ComKey_HandshakeBlockSize];
    const int r = ComKey_DecryptHandshake(key, in.m_ReadPtr, in.m_BytesLeft, plain);
    if (r != 0) {
      wrintf("ComKey_Decrypt(%i): %i\r\n", static_cast<int>(in.m_BytesLeft), r);
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_RSAFailed;
    }
    Buffer_AddBuffer(&copy->buffer, plain, sizeof plain);
    memset(plain, 0, sizeof plain);
    copy->cryptography.RSA_Encrypted = 0;
    copy->cryptography.RSA_Decrypted = 1;
  } else if (message->cryptography.AES_Encrypted) {
    if (session->encryption != wComSession_Encryption_Encrypted) {
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_NotEncrypted;
    }
    // The IV must be complete. A body of 48 bytes splits into a 16-byte IV and 32 bytes of
    // ciphertext.
    if (in.m_BytesLeft < Vyx_AES_BlockSize) {
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_Short;
    }
    // A local key copy takes the received IV, so the session's own IV is not overwritten. Its key
    // bytes are wiped after use.
    Vyx_AESKey key = session->aes;
    memcpy(key.iv, in.m_ReadPtr, Vyx_AES_BlockSize);
    const size_t n = in.m_BytesLeft - Vyx_AES_BlockSize;
    // At least one element, so that data() points to real storage even when nothing follows the
    // IV.
    std::vector<uint8_t> plain(n > 0 ? n : 1);
    size_t plainLength = n;
    const int r = Vyx_AESEncryption_QuickDecrypt(&key, in.m_ReadPtr + Vyx_AES_BlockSize, n, plain.data(), &plainLength);
    memset(key.key, 0, sizeof key.key);
    if (r != 0) {
      wrintf("Vyx_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(n), r);
      ComMessage_DisposePtr(&copy);
      return wComSession_Decrypt_AESFailed;
    }
    Buffer_AddBuffer(&copy->buffer, plain.data(), static_cast<uint32_t>(plainLength));
    copy->cryptography.AES_Encrypted = 0;
    copy->cryptography.AES_Decrypted = 1;
  } else {
    // A plain body is copied without setting a Decrypted flag, which lets EncryptRequestReceived
    // tell it from a decrypted one.
    Buffer_AddBuffer(&copy->buffer, in.m_ReadPtr, in.m_BytesLeft);
  }
  *out = copy;
  return wComSession_Decrypt_OK;
}

// Stands in front of the request's other callbacks: it decrypts the reply and calls them itself
// with the plain copy.
int wComSession_EncryptedMessageCallback(void* user, uint32_t event, ComMessage* request, ComMessage* reply,
                                         uint64_t now) {
  // The parts of a segmented answer are still ciphertext: only the whole,
  // decrypted answer is offered on.
  if (event == ComMessage_Event_SEGMENTEDRESPONSE) return 1;
  if (event != ComMessage_Event_RESPONSE || reply == nullptr) return 0;
  auto* s = static_cast<wComSession*>(user);
  if (!reply->cryptography.RSA_Encrypted && !reply->cryptography.AES_Encrypted) {
    // A plain answer to an encrypted request is not the peer's: keep waiting.
    wrintf("wComSession_EncryptedMessageCallback: plain reply from %s ignored", ComValue_ToString(&reply->src).c_str());
    // Both a plain reply and one that fails to decrypt leave the request waiting, so a stray
    // message cannot end it.
    return wComTransport_Callback_Leave;
  }
  ComMessage* plain = nullptr;
  const int r = wComSession_DecryptMessage(s, reply, &plain);
  if (r != 0) {
    wrintf("ComMessage_Event_DECRYPTION_ERROR: %i", r);
    ComMessage_Print("wComSession_EncryptedMessageCallback", reply);
    return wComTransport_Callback_Leave;
  }
  int result = 0;
  // Offers the plain reply from the last slot to the first, skipping this callback, until one
  // returns nonzero. The slot is copied because a callback may change the request's slots.
  for (int i = ComMessage_EventSlots - 1; i >= 0 && result == 0; i--) {
    const ComMessage_EventSlot slot = request->events[i];
    if (slot.callback == nullptr || slot.callback == wComSession_EncryptedMessageCallback) continue;
    result = slot.callback(slot.user, event, request, plain, now);
  }
  // The plain copy lives only during the calls; a callback that needs the data later has to copy
  // it.
  ComMessage_DisposePtr(&plain);
  // The ciphertext never reaches the other slots.
  return result != 0 ? result : wComTransport_Callback_Settled;
}

int wComSession_Encrypt_Callback(void* user, uint32_t event, ComMessage*, ComMessage* reply, uint64_t now) {
  auto* s = static_cast<wComSession*>(user);
  wrintf("wComSession_Encrypt_Callback: %p, Event: %s\r\n", user, ComMessage_EventText(event).c_str());
  if (event == ComMessage_Event_RESPONSE && reply != nullptr) {
    // Drops a late or repeated answer, which would otherwise create a second child.
    if (s->encryption != wComSession_Encryption_RequestSent) return 0;
    uint8_t code = 0;
    if (Buffer_ReadUInt8(&reply->buffer, &code) != 0) {
      wrintf("Failed to encrypt session! Remote returned errorcode: %i", -1);
    } else if (code == wComSession_EncryptAnswer_OK) {
      HandshakeAccepted(s, reply, now);
    } else if (code == wComSession_EncryptAnswer_NotValidated) {
      s->encryption = wComSession_Encryption_None;
      RaiseEvent(s, wComSession_Event_RemoteMissingPublicKey, s);
    } else {
      // The state stays at RequestSent here; the REMOVED event below brings it back to Wanted.
      wrintf("Failed to encrypt session! Remote returned errorcode: %i", code);
    }
  } else if (event == ComMessage_Event_REMOVED && s->encryption != wComSession_Encryption_ChildEstablished) {
    wrintf("Failed to establish encrypted session to %s", RemoteKeyText(s).c_str());
    s->encryption = wComSession_Encryption_Wanted;
    RaiseEvent(s, wComSession_Event_EncryptFailed, s);
  }
  return 0;
}

void wComSession_ServiceReceived(wComSession* session, ComMessage* message, uint64_t now) {
  if (ComMessage_MethodIs(message, "CF")) {
    // An expiry of 0 means the session does not time out, so a keep-alive must not give it one.
    if (session->expiry != 0) session->expiry = now + wComSession_ExpiryMS;
  } else if (ComMessage_MethodIs(message, "Encrypt")) {
    EncryptRequestReceived(session, message, now);
  }
}

// --- step ---------------------------------------------------------------------------------------

void wComSession_Work(wComSession* s, uint64_t now) {
  // Disposal may free s, so nothing may touch it afterwards.
  if (s->disposeRequested) {
    wComSession_Dispose(s);
    return;
  }
  // A step that has a keep-alive due does only that; expiry and handshake wait for a later step.
  if (now >= s->nextKeepAlive) {
    // The short retry time is set first and stays in force if creating or sending fails. Success
    // replaces it with the regular period below.
    s->nextKeepAlive = now + wComSession_KeepAliveRetryMS;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_Service, "CF", -1, &m) != 0) return;
    if (wComSession_SendMessage(s, m, k_AnswerTimeoutMS, 1, nullptr, nullptr) != 0) {
      m->state = ComMessage_State_REMOVE;
      return;
    }
    uint64_t period = wComSession_KeepAliveMS;
    // Age is tested first, so a young session uses the young period even when it is encrypted.
    if (now - s->created < wComSession_YoungMS) {
      period = wComSession_KeepAliveYoungMS;
    } else if (s->encryption == wComSession_Encryption_Encrypted) {
      period = wComSession_KeepAliveEncryptedMS;
    }
    s->nextKeepAlive = now + period;
    return;
  }
  LinkedList_ForEach<wComSession>(&s->spawned, [&](wComSession* child) {
    if (child->expiry == 0 || now < child->expiry) return;
    printf("%p Spawed session (%p) %s timeout\r\n", static_cast<void*>(s), static_cast<void*>(child),
           ComValue_ToString(&child->function).c_str());
    // The child is only marked, and disposes of itself in its own next step. That keeps the
    // pointer valid for the hooks, and the cleared parent link keeps that disposal away from s.
    child->disposeRequested = 1;
    child->parent = nullptr;
    LinkedList_Remove(&s->spawned, child);
    RaiseEvent(s, wComSession_Event_EncryptUnSpawned, child);
  });
  // The client side loses its child the same way, but also returns to Wanted, so a new handshake
  // starts after wComSession_RehandshakeMS.
  if (wComSession* child = s->encryptedChild; child != nullptr && child->expiry != 0 && now >= child->expiry) {
    printf("EncryptedSession %s timeout\r\n", ComValue_ToString(&child->function).c_str());
    child->disposeRequested = 1;
    child->parent = nullptr;
    s->encryptedChild = nullptr;
    s->encryption = wComSession_Encryption_Wanted;
    s->nextEncryptAttempt = now + wComSession_RehandshakeMS;
    RaiseEvent(s, wComSession_Event_Uncrypted, s);
  }
  if (s->encryption == wComSession_Encryption_Wanted && now >= s->nextEncryptAttempt && s->device != nullptr) {
    SendHandshake(s, now);
  }
}

// --- callbacks and disposal ---------------------------------------------------------------------

void wComSession_RemoveCallbacks(wComSession* session, void* user) {
  // Goes through the whole family first, as children may sit on a device of their own setting.
  if (session->encryptedChild != nullptr) wComSession_RemoveCallbacks(session->encryptedChild, user);
  LinkedList_ForEach<wComSession>(&session->spawned, [&](wComSession* c) { wComSession_RemoveCallbacks(c, user); });
  wComDevice* d = session->device;
  if (d == nullptr || d->transport == nullptr) return;
  // The segment senders' messages and the receivers' local requests are queued
  // messages too: one walk of the queue reaches them all.
  LinkedList_ForEach<ComMessage>(&d->transport->queue, [&](ComMessage* m) {
    for (const ComMessage_EventSlot& slot : m->events) {
      if (slot.callback != nullptr && slot.user == user) {
        ComMessage_RemoveCallback(m, user);
        // One call per message is made, and the loop is left because that call changes the slots
        // being walked.
        break;
      }
    }
  });
}

int wComSession_Dispose(wComSession* session) {
  printf("wComSession_Dispose(%p): %s\r\n", static_cast<void*>(session), ComValue_ToString(&session->function).c_str());
  // Raised while links, hooks and keys are still intact, so a hook can still look at the session.
  RaiseEvent(session, wComSession_Event_Disposed, session);
  // Nothing queued may call back into this session or its children once they are gone.
  std::vector<void*> family;
  // Must come before the child links are cut below, or the children's callbacks would stay in the
  // queue.
  CollectFamily(session, &family);
  ForgetInQueue(session->device, family);

  // The children are copied out and the links emptied first. Each child is then disposed of
  // without a parent, so it cannot change a list that is being walked.
  std::vector<wComSession*> children;
  LinkedList_ForEach<wComSession>(&session->spawned, [&](wComSession* c) { children.push_back(c); });
  if (session->encryptedChild != nullptr) children.push_back(session->encryptedChild);
  LinkedList_Dispose(&session->spawned);
  session->encryptedChild = nullptr;
  for (wComSession* c : children) {
    c->parent = nullptr;
    DestroyChild(c);
  }
  LinkedList_Dispose(&session->hooks);
  // A session is either in its parent's spawned list or its encrypted child, so both links are
  // cleared.
  if (wComSession* parent = session->parent) {
    LinkedList_Remove(&parent->spawned, session);
    if (parent->encryptedChild == session) parent->encryptedChild = nullptr;
  }
  if (session->device != nullptr) wComDevice_RemoveSession(session->device, session);
  // The key material is wiped before the memory is given back.
  memset(&session->aes, 0, sizeof session->aes);
  memset(&session->handshakeKey, 0, sizeof session->handshakeKey);
  // Only heap sessions are freed; for others the storage stays with its owner. After this call the
  // pointer must not be used if the session was allocated.
  if (session->allocated) free(session);
  return 0;
}
