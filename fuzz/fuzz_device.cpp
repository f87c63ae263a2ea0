// Device service requests and session messages from a peer: "Discover",
// "Discover_old", "Sign", "CF", "Encrypt", JSON requests and signed bodies of
// any content. A result for every input, nothing read past a body, answers
// only where the services give them.
//
// Input: [selector][flags][body...]: the selector's low 3 bits pick the
// method and type, flags bit 0 marks the body signed, bit 1 RSA-encrypted,
// bit 2 AES-encrypted, bit 3 sends it to the session's encrypted child.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzQuiet.h"
#include "messaging/Auth_Client.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"

namespace {

int Json(void*, ComMessage*, json_t* json, json_t** data, uint64_t) {
  *data = json_deep_copy(json);
  return json_is_object(json) ? 0 : 3;
}

struct Method {
  uint32_t type;
  const char* name;  // none: no method
  uint32_t content;
};
constexpr Method k_Methods[8] = {
    {ComMessage_Type_ServiceRequest, "Discover", ComMessage_Content_RAW},
    {ComMessage_Type_ServiceRequest, "Discover_old", ComMessage_Content_RAW},
    {ComMessage_Type_ServiceRequest, "Sign", ComMessage_Content_RAW},
    {ComMessage_Type_Service, "CF", ComMessage_Content_RAW},
    {ComMessage_Type_ServiceRequest, "Encrypt", ComMessage_Content_RAW},
    {ComMessage_Type_Request, "json", ComMessage_Content_JSON},
    {ComMessage_Type_Ack, nullptr, ComMessage_Content_JSON},
    {ComMessage_Type_UnAck, "raw", ComMessage_Content_RAW},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Method& method = k_Methods[data[0] & 7];
  const uint8_t flags = data[1];
  const size_t n = size - 2;

  wComTransport t;
  wComTransport_Initialize(&t);
  ComValue self{}, peer{}, function{}, channel{};
  const uint8_t selfId[16] = {0x0a, 1},
                peerId[16] = {0x53, 0x45, 0x52, 0x56, 0, 0, 0, 0, 0, 0, 0xff, 0x2a, 5, 0x74, 0x6b, 0x16};
  ComValue_SetUUID(&self, selfId);
  ComValue_SetUUID(&peer, peerId);  // the key server: allowed to ask for "Sign"
  ComValue_SetString(&function, "F", 0);
  ComValue_SetUI8(&channel, 1);
  wComDevice* device = nullptr;
  if (wComTransport_CreateDevice(&t, &self, nullptr, &device) != 0) abort();
  wComSession* session = nullptr;
  if (wComDevice_CreateSession(device, nullptr, &function, &channel, nullptr, &session) != 0) abort();
  session->m_FuncOut.receivedJSON = Json;
  session->m_FuncOut.received = [](void*, ComMessage* m, uint64_t) {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < m->buffer.m_BytesLeft; i++) sum = sum + m->buffer.m_ReadPtr[i];
    return 1;
  };
  // A child with a key, as after a handshake.
  wComSession* child = nullptr;
  ComValue childFunction{};
  const uint8_t childId[16] = {0xc0};
  ComValue_SetUUID(&childFunction, childId);
  if (wComDevice_CreateSession(device, nullptr, &childFunction, &channel, &peer, &child) != 0) abort();
  const uint8_t key[32] = {7};
  wComSession_SetEncryptionKey(child, key);
  child->m_FuncOut = session->m_FuncOut;

  uint8_t* exact = static_cast<uint8_t*>(malloc(n == 0 ? 1 : n));
  if (n > 0) memcpy(exact, data + 2, n);
  ComMessage m;
  ComMessage_Initialize(&m, method.type, 0);
  m.state = ComMessage_State_RECEIVED;
  m.proto = ComMessage_ProtoType_WCOM;
  m.content = method.content;
  m.src = peer;
  m.dst = self;
  m.function = (flags & 8) ? childFunction : function;
  m.channel = channel;
  if (method.name != nullptr) ComMessage_SetMethodString(&m, method.name);
  m.cryptography.RSA_Signed = flags & 1;
  m.cryptography.RSA_Encrypted = (flags >> 1) & 1;
  m.cryptography.AES_Encrypted = (flags >> 2) & 1;
  ComMessage_SetBody(&m, exact, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  const int r = wComTransport_MessageReceived(&t, &m, 5000);
  if (r != wComTransport_Rx_Taken && r != wComTransport_Rx_Unsettled && r != wComTransport_Rx_NotTaken) abort();
  free(exact);

  wComTransport_Work(&t, 5100);
  wComSession_Dispose(child);
  wComSession_Dispose(session);
  wComTransport_Dispose(&t);
  Auth_Client_DisposeGlobal();
  return 0;
}
