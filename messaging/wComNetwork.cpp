/*
 * Puts the message header in front of outgoing bodies, takes it off incoming packets, and settles
 * the network and device id with the peer. wComNetwork_NextMessage sends a service message of its
 * own when one is due; otherwise it pulls a message from the layer above and lets
 * wComNetwork_BuildMessage write header and body. wComNetwork_MessageReceived parses the header,
 * keeps high-speed service messages for ServiceReceived and hands the others up. Both directions
 * meet in serviceState, which holds either idle, the version of an assignment to send, or the time
 * of the next request. wComNetwork_Initialize has to run first.
 */
#include "messaging/wComNetwork.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/foundation/Log.h"

namespace {

// The present fields in wire order, with their presence bit and the codes of
// the writer and the reader.
struct FieldRow {
  // A pointer to member lets one loop reach the same field in whichever message is being written
  // or read.
  ComValue ComMessage::*field;
  uint8_t bit;
  int buildError;
  int receiveError;
  const char* name;
};

// WriteHeader and wComNetwork_ParseHeader both walk this table, so the order of the rows is the
// order on the wire: moving a row breaks the exchange with peers that keep the old order. Each row
// needs its own bit in the one-byte presence mask.
constexpr FieldRow k_Fields[] = {
    {&ComMessage::id, wComNetwork_Presence_Id, wComNetwork_Build_Id, wComNetwork_Rx_Id, "id"},
    {&ComMessage::sequence, wComNetwork_Presence_Sequence, wComNetwork_Build_Sequence, wComNetwork_Rx_Sequence,
     "sequence"},
    {&ComMessage::network, wComNetwork_Presence_Network, wComNetwork_Build_Network, wComNetwork_Rx_Network, "network"},
    {&ComMessage::src, wComNetwork_Presence_Src, wComNetwork_Build_Src, wComNetwork_Rx_Src, "src"},
    {&ComMessage::dst, wComNetwork_Presence_Dst, wComNetwork_Build_Dst, wComNetwork_Rx_Dst, "dst"},
    {&ComMessage::function, wComNetwork_Presence_Function, wComNetwork_Build_Function, wComNetwork_Rx_Function,
     "function"},
    {&ComMessage::channel, wComNetwork_Presence_Channel, wComNetwork_Build_Channel, wComNetwork_Rx_Channel, "channel"},
    {&ComMessage::method, wComNetwork_Presence_Method, wComNetwork_Build_Method, wComNetwork_Rx_Method, "method"},
};

// A field value from the wire. Beyond Buffer_ReadComValue this refuses a
// STRING that has no NUL within 129 bytes (128 characters and the end), which
// the reader would otherwise end by taking the next byte as its NUL.
int ReadField(Buffer* b, ComValue* v) {
  // Looks at the type byte without consuming it, so the normal reader still starts at the type.
  // With 200 bytes left the search covers min(199, 129) = 129 bytes, with 10 left only 9. A
  // refused value is cleared and the read position stays where it was.
  if (b->m_BytesLeft >= 1 && b->m_ReadPtr[0] == ComValue_Type_STRING) {
    const uint32_t span = std::min<uint32_t>(b->m_BytesLeft - 1, ComValue_MaxText + 1);
    if (memchr(b->m_ReadPtr + 1, 0, span) == nullptr) {
      ComValue_Clear(v);
      return -1;
    }
  }
  return Buffer_ReadComValue(b, v);
}

bool HasCryptography(const ComMessage* m) {
  const ComMessage_Cryptography& c = m->cryptography;
  return c.RSA_Signed || c.RSA_Encrypted || c.AES_Encrypted;
}

// The header of m into out; a failed write leaves out's data size as it was.
int WriteHeader(const ComMessage* m, Buffer* out) {
  // Remembered so that a failure at a late field also removes the fields written before it.
  const uint32_t start = out->m_DataSize;
  auto fail = [&](int code) {
    Buffer_SetDataSize(out, start);
    return code;
  };

  // The sequence is flagged as present even when its type is NONE; the other fields only when set.
  // A message with just src and dst set therefore carries sequence, src and dst, in table order.
  uint8_t presence = wComNetwork_Presence_Sequence;
  for (const FieldRow& f : k_Fields) {
    if (f.bit != wComNetwork_Presence_Sequence && (m->*f.field).type != ComValue_Type_NONE) presence |= f.bit;
  }
  uint8_t options = 0;
  // The segment id alone decides: address and size are not sent while the id is NONE.
  if (m->segment.id.type != ComValue_Type_NONE) options |= wComNetwork_Option_Segment;
  if (m->highSpeed) options |= wComNetwork_Option_HighSpeed;
  if (HasCryptography(m)) options |= wComNetwork_Option_Cryptography;

  // The reader expects these bytes in exactly this order. The hop count goes out one higher than
  // in m, which itself stays unchanged: a message with hops 0 arrives with 1.
  const uint8_t fixed[wComNetwork_FixedHeader] = {
      wComNetwork_Version,
      presence,
      options,
      static_cast<uint8_t>(m->hops + 1),
      static_cast<uint8_t>(m->type),
      static_cast<uint8_t>(m->proto),
      static_cast<uint8_t>(m->content),
  };
  if (Buffer_AddBuffer(out, fixed, sizeof fixed) != 0) return fail(wComNetwork_Build_Fixed);

  // Walks the same table as the mask above, so the bits and the values that follow them agree.
  for (const FieldRow& f : k_Fields) {
    if ((presence & f.bit) == 0) continue;
    const int r = Buffer_AddComValue(out, &(m->*f.field));
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.%s: %i\r\n", f.name, r);
      return fail(f.buildError);
    }
  }

  if (options & wComNetwork_Option_Segment) {
    int r = Buffer_AddComValue(out, &m->segment.id);
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.id: %i\r\n", r);
      return fail(wComNetwork_Build_SegmentId);
    }
    r = Buffer_AddUInt32(out, m->segment.address);
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.address: %i\r\n", r);
      return fail(wComNetwork_Build_SegmentAddress);
    }
    r = Buffer_AddUInt32(out, m->segment.size);
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.size: %i\r\n", r);
      return fail(wComNetwork_Build_SegmentSize);
    }
  }

  // The block has a version byte of its own in front of the bits, so a reader can refuse an
  // unknown layout before it interprets them.
  if (options & wComNetwork_Option_Cryptography) {
    int r = Buffer_AddUInt8(out, wComNetwork_CryptoVersion);
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.cryptography.version: %i\r\n", r);
      return fail(wComNetwork_Build_CryptoVersion);
    }
    const ComMessage_Cryptography& c = m->cryptography;
    const uint8_t bits = (c.RSA_Signed ? wComNetwork_Crypto_RSA_Signed : 0) |
                         (c.RSA_Encrypted ? wComNetwork_Crypto_RSA_Encrypted : 0) |
                         (c.AES_Encrypted ? wComNetwork_Crypto_AES_Encrypted : 0);
    r = Buffer_AddUInt8(out, bits);
    if (r != 0) {
      wrintf("wComNetwork_BuildMessage.ComMessage_WriteValue.cryptographyBits: %i\r\n", r);
      return fail(wComNetwork_Build_CryptoBits);
    }
  }
  return 0;
}

bool IsService(const ComMessage* m) { return m->type == ComMessage_Type_Service; }

void DumpSent(const wComNetwork* net, const ComMessage* m) {
  // Sent messages are printed from level 3, received ones from level 1, and service messages one
  // level later in both cases. Level 2, for example, shows everything received and nothing sent.
  if (net->debugLevel > 3 || (net->debugLevel == 3 && !IsService(m))) ComMessage_Print("wComNetwork_NextMessage", m);
}

void DumpReceived(const wComNetwork* net, const ComMessage* m) {
  if (net->debugLevel > 1 || (net->debugLevel == 1 && !IsService(m))) {
    ComMessage_Print("wComNetwork_MessageReceived", m);
  }
}

// The body of an assignment of the given version: [version][2][network id][device id].
int WriteAssignment(const wComNetwork* net, uint8_t version, Buffer* body) {
  // Both versions share version byte, command and network id and differ only in the form of the
  // device id, so ServiceReceived can read the common part before it looks at the version.
  if (Buffer_AddUInt8(body, version) != 0 || Buffer_AddUInt8(body, wComNetwork_Service_Assign) != 0 ||
      Buffer_AddComValue(body, &net->networkId) != 0) {
    return -1;
  }
  if (version == 1) {
    // The device id's text read as a UUID: the same 16 bytes as the packed id.
    uint8_t packed[ComID_PackedSize];
    ComID_Pack(&net->deviceId, packed);
    ComValue uuid;
    ComValue_SetUUID(&uuid, packed);
    return Buffer_AddComValue(body, &uuid) == 0 ? 0 : -1;
  }
  // Version 2 writes the packed id directly, without the value wrapper of version 1.
  return Buffer_AddComID(body, &net->deviceId) == 0 ? 0 : -1;
}

// A service message of the peer. The ids of an assignment are read into
// temporaries and stored only when both read.
int ServiceReceived(wComNetwork* net, ComMessage* m) {
  // The header has already been consumed, so reading starts at the service body. Returns 1 when
  // the message was taken, otherwise the code of the step that failed.
  Buffer* b = &m->buffer;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    wrintf("wComNetwork_MessageReceived: Failed to read version from service message!\r\n");
    return wComNetwork_Rx_ServiceVersionMissing;
  }
  if (version != 1 && version != 2) {
    wrintf("wComNetwork_MessageReceived: Unknown service message version: %u\r\n", version);
    return wComNetwork_Rx_ServiceVersion;
  }
  uint8_t command = 0;
  if (Buffer_ReadUInt8(b, &command) != 0) {
    wrintf("wComNetwork_MessageReceived: Failed to read command from service message!\r\n");
    return wComNetwork_Rx_ServiceCommandMissing;
  }
  if (command == wComNetwork_Service_Request) {
    // Only noted here; the next call of wComNetwork_NextMessage sends the answer. Several requests
    // before that call lead to one assignment, in the version asked for last. The field also held
    // the time of our own next request, so our asking ends too.
    net->serviceState = version;  // an assignment of that version is due
    return 1;
  }
  if (command != wComNetwork_Service_Assign) {
    wrintf("wComNetwork_MessageReceived: Unknown command in service message: %u\r\n", command);
    return wComNetwork_Rx_ServiceCommand;
  }

  ComValue networkId;
  if (ReadField(b, &networkId) != 0) {
    wrintf("wComNetwork_MessageReceived: Failed to read networkID from service message!\r\n");
    return wComNetwork_Rx_ServiceNetworkId;
  }
  ComID deviceId;
  if (version == 1) {
    ComValue text;
    if (ReadField(b, &text) != 0) {
      wrintf("wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
      return wComNetwork_Rx_ServiceDeviceId;
    }
    // Version 1 carries the device id as a value, so it goes through its text form. A value that
    // reads well but is no id is refused here, before anything is stored.
    if (ComID_Parse(ComValue_ToString_ex(&text).c_str(), &deviceId) != 1) {
      wrintf("wComNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n");
      return wComNetwork_Rx_ServiceDeviceId;
    }
  } else if (Buffer_ReadComID(b, &deviceId) != 0) {
    wrintf("wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
    return wComNetwork_Rx_ServiceDeviceId;
  }

  // Only a changed device id is logged and stored; the network id below is taken over in either
  // case.
  if (ComID_Equals(&deviceId, &net->deviceId) != 1) {
    wrintf("wComNetwork_MessageReceived: DeviceID changed from: %s to: %s\r\n", ComID_ToString(&net->deviceId).c_str(),
           ComID_ToString(&deviceId).c_str());
    net->deviceId = deviceId;
  }
  net->networkId = networkId;
  wrintf("wComNetwork_MessageReceived: Network ID set to: %s\r\n", ComValue_ToString(&net->networkId).c_str());
  // The assignment answers our own request, so no further ones are sent.
  net->serviceState = wComNetwork_Service_Idle;
  return 1;
}

}  // namespace

void wComNetwork_Initialize(wComNetwork* network) {
  wrintf("wComNetwork_Initialize: %p\r\n", static_cast<void*>(network));
  ComMessage_FuncOut_Clear(&network->m_FuncOut);
  ComMessage_FuncIn_Clear(&network->m_FuncIn);
  ComValue_Clear(&network->networkId);
  ComID_Clear(&network->deviceId);
  // Makes the first calls of wComNetwork_NextMessage ask the peer for its ids before other traffic
  // leaves.
  network->serviceState = wComNetwork_Service_Start;
  network->requestCount = 0;
  network->debugLevel = 0;
}

uint32_t wComNetwork_GetHeaderSize(const ComMessage* message) {
  // Runs the real header writer on a stack buffer and takes the resulting size, so the answer
  // cannot drift from what wComNetwork_BuildMessage writes.
  uint8_t memory[wComNetwork_HeaderMax];
  Buffer scratch;
  Buffer_SetBorrowed(&scratch, memory, sizeof memory, 0);
  WriteHeader(message, &scratch);  // the room above holds every possible header
  return scratch.m_DataSize;
}

int wComNetwork_GetMaxSize(void* user, ComMessage* message) {
  auto* net = static_cast<wComNetwork*>(user);
  // This query changes the message: a missing sequence becomes a 64-bit zero, so that the header
  // is measured with a full-size sequence in it. A smaller one is only logged and measured as it
  // is.
  if (message->sequence.type == ComValue_Type_NONE) {
    ComValue_SetUI64(&message->sequence, 0);
  } else {
    const int size = ComValue_GetSize(&message->sequence);
    if (size < 8) wrintf("wComNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (%i)\r\n", size);
  }
  int limit = static_cast<int>(wComNetwork_PacketMax);
  if (net->m_FuncIn.getMaxSize != nullptr) limit = net->m_FuncIn.getMaxSize(net->m_FuncIn.user, message);
  // The limit from below covers header and body together. A limit of 500 with a header of 60
  // leaves 440 bytes for the body; a limit of 40 gives 0 instead of a negative size.
  return std::max(limit - static_cast<int>(wComNetwork_GetHeaderSize(message)), 0);
}

// The header comes from the fields of dst and only the body from src, so the caller has to fill in
// dst first. Both are appended to what dst's buffer already holds.
int wComNetwork_BuildMessage(ComMessage* dst, const ComMessage* src) {
  Buffer* out = &dst->buffer;
  const uint32_t start = out->m_DataSize;
  const int r = WriteHeader(dst, out);
  if (r != 0) return r;
  const Buffer& body = src->buffer;
  // An empty body is no error: the packet then consists of the header alone.
  if (body.m_DataSize > 0) {
    const int a = Buffer_AddBuffer(out, body.m_Buffer, body.m_DataSize);
    if (a != 0) {
      ComMessage_Print("wComNetwork_BuildMessage", dst);
      wrintf("_Dst->buffer.m_DataSize: %u\r\n", out->m_DataSize);
      wrintf("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", a);
      // start was taken before the header was written, so this removes the header along with any
      // part of the body.
      Buffer_SetDataSize(out, start);
      return wComNetwork_Build_Body;
    }
  }
  return 0;
}

int wComNetwork_NextMessage(void* user, ComMessage* out, uint64_t now) {
  auto* net = static_cast<wComNetwork*>(user);
  // Body and header are built apart: the layer above writes its body into this stack memory, and
  // the build then appends it behind the header in out. The memory ends with this call, so out
  // must hold a copy by then.
  uint8_t body[wComNetwork_PacketMax];
  ComMessage scratch;
  ComMessage_Initialize(&scratch, ComMessage_Type_UnAck, 0);
  ComMessage_SetBody(&scratch, body, sizeof body, 0);

  bool service = false;
  if (net->serviceState == wComNetwork_Service_AssignV1 || net->serviceState == wComNetwork_Service_AssignV2) {
    const auto version = static_cast<uint8_t>(net->serviceState);
    scratch.type = ComMessage_Type_Service;
    // Together with the service type this flag makes the receiving side handle the message in
    // ServiceReceived; a service message without it goes to the layer above.
    scratch.highSpeed = 1;
    WriteAssignment(net, version, &scratch.buffer);  // at most 2 + 131 + 17 bytes: always fits
    // Cleared as soon as the assignment is written, so it goes out once per request.
    net->serviceState = wComNetwork_Service_Idle;
    wrintf("wComNetwork_NextMessage: Sending network ID: %s\r\n", ComValue_ToString(&net->networkId).c_str());
    service = true;
  } else if (net->serviceState >= wComNetwork_Service_Start) {
    if (now < net->serviceState) return 0;  // asking the peer: nothing else leaves meanwhile
    // Requests are spaced by the interval and limited in number. The last one also gets its full
    // interval to be answered; after that the state turns idle and this same call goes on to
    // ordinary messages.
    if (net->requestCount < wComNetwork_Service_MaxRequests) {
      net->requestCount++;
      net->serviceState = now + wComNetwork_Service_IntervalMS;
      scratch.type = ComMessage_Type_Service;
      scratch.highSpeed = 1;
      Buffer_AddUInt8(&scratch.buffer, wComNetwork_Service_RequestVersion);
      Buffer_AddUInt8(&scratch.buffer, wComNetwork_Service_Request);
      wrintf("wComNetwork_NextMessage: Requesting network ID from service.\r\n");
      service = true;
    } else {
      net->serviceState = wComNetwork_Service_Idle;
      wrintf("wComNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n");
    }
  }

  if (!service) {
    if (net->m_FuncOut.next == nullptr) return 0;
    const int r = net->m_FuncOut.next(net->m_FuncOut.user, &scratch, now);
    // Only 1 means that a message was supplied. Other values than 0 are logged, but the caller
    // sees both cases as nothing to send.
    if (r != 1) {
      if (r != 0) wrintf("wComNetwork_NextMessage.m_FuncOut.next: %i\r\n", r);
      Buffer_Dispose(&scratch.buffer);
      return 0;
    }
  }

  // Has to come before the build, which takes the header fields from out and not from scratch.
  ComMessage_Set(out, &scratch);
  const int r = wComNetwork_BuildMessage(out, &scratch);
  Buffer_Dispose(&scratch.buffer);  // borrowed unless the layer above gave it memory
  if (r != 0) {
    // Dropped: the engines below see "nothing to send", as for an empty pass.
    wrintf("wComNetwork_NextMessage.wComNetwork_BuildMessage: %i\r\n", r);
    return 0;
  }
  DumpSent(net, out);
  return 1;
}

// Consumes the header from the message's buffer, so that after success the next read starts at the
// body. A failure part way leaves the fields read so far in m, so the caller must not use the
// message then.
int wComNetwork_ParseHeader(ComMessage* m) {
  Buffer* b = &m->buffer;
  uint8_t version = 0;
  // Only a missing byte or version 0 is refused; other version numbers are read with this same
  // layout. The result 1 sets this case apart from the codes for a damaged header.
  if (Buffer_ReadUInt8(b, &version) != 0 || version == 0) {
    wrintf("Unknown message version received: %u\r\n", version);
    return 1;
  }
  uint8_t flags[2];
  if (Buffer_ReadBytes(b, flags, sizeof flags) != 0) return wComNetwork_Rx_Flags;
  const uint8_t presence = flags[0];
  const uint8_t options = flags[1];
  uint8_t fixed[4];  // hops, type, proto, content
  if (Buffer_ReadBytes(b, fixed, sizeof fixed) != 0) return wComNetwork_Rx_Fixed;
  // Tested before the first assignment, so a refused content leaves the header fields of m as they
  // were.
  if (fixed[3] >= ComMessage_Content_Count) return wComNetwork_Rx_Content;
  m->hops = fixed[0];
  m->type = fixed[1];
  m->proto = fixed[2];
  m->content = fixed[3];
  m->highSpeed = (options & wComNetwork_Option_HighSpeed) ? 1 : 0;

  for (const FieldRow& f : k_Fields) {
    ComValue* v = &(m->*f.field);
    if ((presence & f.bit) == 0) {
      // An absent field is cleared, so a reused message record keeps no value from an earlier
      // packet.
      ComValue_Clear(v);
    } else if (ReadField(b, v) != 0) {
      return f.receiveError;
    }
  }

  // Reset even when the option is missing, for the same reason as the absent fields; the
  // cryptography flags below are treated alike.
  m->segment = {};
  if (options & wComNetwork_Option_Segment) {
    if (ReadField(b, &m->segment.id) != 0) return wComNetwork_Rx_SegmentId;
    if (Buffer_ReadUInt32(b, &m->segment.address) != 0) return wComNetwork_Rx_SegmentAddress;
    if (Buffer_ReadUInt32(b, &m->segment.size) != 0) return wComNetwork_Rx_SegmentSize;
  }

  m->cryptography = {};
  if (options & wComNetwork_Option_Cryptography) {
    uint8_t cversion = 0;
    uint8_t bits = 0;
    if (Buffer_ReadUInt8(b, &cversion) != 0) return wComNetwork_Rx_CryptoVersionMissing;
    if (cversion != wComNetwork_CryptoVersion) return wComNetwork_Rx_CryptoVersion;
    if (Buffer_ReadUInt8(b, &bits) != 0) return wComNetwork_Rx_CryptoBitsMissing;
    // Refuses bits beyond the known range instead of ignoring them.
    if (bits > wComNetwork_CryptoBitsMax) {
      printf("cryptographyBits error!\r");
      return wComNetwork_Rx_CryptoBits;
    }
    m->cryptography.RSA_Signed = (bits & wComNetwork_Crypto_RSA_Signed) ? 1 : 0;
    m->cryptography.RSA_Encrypted = (bits & wComNetwork_Crypto_RSA_Encrypted) ? 1 : 0;
    m->cryptography.AES_Encrypted = (bits & wComNetwork_Crypto_AES_Encrypted) ? 1 : 0;
  }
  return 0;
}

int wComNetwork_MessageReceived(void* user, ComMessage* m, uint64_t now) {
  auto* net = static_cast<wComNetwork*>(user);
  const int r = wComNetwork_ParseHeader(m);
  // An unknown version counts as not taken, while the codes of a damaged header go back to the
  // caller unchanged.
  if (r == 1) return 0;
  if (r != 0) return r;
  m->time = now;
  DumpReceived(net, m);
  if (m->type == ComMessage_Type_Service && m->highSpeed) return ServiceReceived(net, m);
  if (net->m_FuncOut.received == nullptr) return 0;
  // The layer below gets just 1 for taken or 0, so a different result from above, an error code
  // included, ends here as 0.
  return net->m_FuncOut.received(net->m_FuncOut.user, m, now) == 1 ? 1 : 0;
}

// Sets the whole record back to its default values, callback records included. Only
// wComNetwork_Initialize sets the state that asks the peer for ids, so it has to run again before
// the record is reused.
void wComNetwork_Dispose(wComNetwork* network) {
  wrintf("wComNetwork_Dispose: %p\r\n", static_cast<void*>(network));
  *network = {};
}
