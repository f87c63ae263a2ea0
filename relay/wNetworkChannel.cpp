/*
 * Runs numbered channels on top of a network sublayer: it registers them with LISTEN and UNLISTEN,
 * carries their data packets, encrypts payloads once a key is set, and splits large payloads into
 * acknowledged segments. Outgoing packets go through wNetworkChannel_SendPacket, which hands them
 * to the sublayer or copies them into a sender job. Incoming packets enter at
 * wNetworkChannel_PacketReceived, which routes them to the channel state, a transfer job or the
 * owner's callback. Both directions share the job list in channel->segmentation, where a job ends
 * by changing state and is erased by a later wNetworkSegmentation_Work call. ListenPass and Work
 * have to be called repeatedly for anything to progress.
 */
#include "relay/wNetworkChannel.h"

#include <stdlib.h>

#include <cstring>
#include <new>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "relay/Rijndael.h"
#include "relay/wLinkLayer.h"
#include "relay/wNetworkLayer.h"

namespace {

constexpr uint8_t k_SegRequestVersion = 2;
constexpr uint8_t k_SegAnswerVersion = 1;
constexpr uint32_t k_IvBytes = 16;
constexpr uint32_t k_CipherHead = k_IvBytes + 1;  // IV and checksum byte

// Wire integers are big-endian, so the bytes 0x01 0x2C load as 300.
uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t LoadU32(const uint8_t* p) {
  // The widening comes before the shift because a uint8_t promotes to signed int, and a first byte
  // of 0x80 or more would reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void StoreU32(uint8_t* p, uint32_t v) {
  StoreU16(p, static_cast<uint16_t>(v >> 16));
  StoreU16(p + 2, static_cast<uint16_t>(v));
}

// Decides whether a finished sender job lingers in AwaitReply or is removed once its last segment
// is acknowledged.
bool IsRequest(uint8_t type) {
  return type == TesselLayer_Type_Request || type == TesselLayer_Type_NetRequest ||
         type == TesselLayer_Type_AllRequest || type == TesselLayer_Type_Unicast;
}

wNetworkChannel* FindChannel(wNetworkSubLayer* network, uint8_t number) {
  for (wNetworkChannel* channel : network->channels) {
    // Empty slots are skipped rather than ending the search, since a closed channel leaves a gap
    // in the middle of the table.
    if (channel != nullptr && channel->number == number) return channel;
  }
  return nullptr;
}

// A protocol-5 packet of the channel with plain payload bytes. 0, 1 or 2.
int CreateChannelPacket(wNetworkSubLayer* network, uint8_t number, uint8_t encrypted, TesselPacket* packet,
                        uint16_t packetId, uint8_t type, uint8_t tag, uint16_t counter, uint16_t destination,
                        const void* method, uint32_t methodLength, uint32_t plain) {
  // The payload is sized for the encrypted form, so wNetworkChannel_Encrypt can later work in
  // place. The plain length is kept separately in m_PlainLength because SendPacket uses it for the
  // overwrite check and for choosing segmentation.
  const int rc =
      TesselLayer_CreatePacket(network->layer->packetLayer, packet, packetId, type, TesselLayer_Protocol_Data,
                               encrypted, counter, tag, network->name, network->nameLength, number, network->address,
                               destination, method, methodLength, wNetworkChannel_PayloadLength(encrypted, plain));
  packet->m_PlainLength = plain;
  return rc;
}

// A "SEG" transfer packet with its payload, sent on the channel. 0 when sent.
int SendSeg(wNetworkChannel* channel, uint16_t packetId, uint8_t type, uint8_t tag, uint16_t destination,
            const uint8_t* payload, uint32_t length) {
  TesselPacket packet;
  if (wNetworkChannel_CreatePacketID(channel->number, channel->network, channel->encryption, &packet, packetId, type,
                                     tag, destination, length) != 0) {
    return 1;
  }
  packet.m_PlainLength = length;
  TesselLayer_AddBuffer(&packet, payload, length);
  // Control payloads take the normal send path, so on an encrypted channel they are encrypted as
  // well; the receiving side decrypts before it looks at the SEG types.
  return wNetworkChannel_SendPacket(channel, &packet, 0);
}

void AnswerSegRequest(wNetworkChannel* channel, const TesselPacket* request, uint8_t result) {
  const uint8_t payload[2] = {k_SegAnswerVersion, result};
  SendSeg(channel, request->m_PacketID, TesselLayer_Type_SegAnswer, request->m_Tag, request->m_SrcDevice, payload,
          sizeof payload);
}

// Role 1 is the sending side of a transfer and role 0 the receiving side, so the same peer and
// packet ID can be in use in both directions. Ended jobs stay in the list until Work erases them,
// and skipping them keeps late packets from reviving one.
wNetworkSegment_Job* FindJob(wNetworkSegmentation* seg, uint8_t role, uint16_t peer, uint16_t packetId) {
  for (auto& job : seg->jobs) {
    if (job->role == role && job->peer == peer && job->packetId == packetId &&
        job->state != wNetworkSegment_State_Failed && job->state != wNetworkSegment_State_GaveUp &&
        job->state != wNetworkSegment_State_Done) {
      return job.get();
    }
  }
  return nullptr;
}

// Step 6 of receiving: the owner's callback, and the automatic empty answer to a type-2 request.
void Deliver(wNetworkChannel* channel, TesselPacket* packet) {
  // The callback runs before the automatic answer, and the packet is still needed afterwards to
  // address that answer.
  if (channel->packetReceived) channel->packetReceived(channel, packet);
  if (packet->m_MessageType != TesselLayer_Type_Request) return;
  TesselPacket response;
  if (wNetworkSubLayer_CreateResponse(channel->network, &response, packet, 0) != 0) return;
  response.m_PlainLength = 0;
  wNetworkChannel_SendPacket(channel, &response, 0);
}

// A "SEG" request from a sender: a receiver job and the answer.
void ReceiveSegRequest(wNetworkChannel* channel, const TesselPacket* packet, uint32_t now) {
  // The request is six bytes: version, a four-byte total size and the message type that the
  // reassembled packet will carry.
  if (packet->m_PayloadLength < 6) return;
  const uint8_t* p = packet->m_Payload;
  if (p[0] != k_SegRequestVersion) {
    wrintf("Received unknown segment request verison!\r\n");
    AnswerSegRequest(channel, packet, wNetworkChannel_Seg_BadVersion);
    return;
  }
  const uint32_t total = LoadU32(p + 1);
  if (total == 0) {
    AnswerSegRequest(channel, packet, wNetworkChannel_Seg_Empty);
    return;
  }
  wNetworkSegmentation* seg = channel->segmentation;
  // A repeated request replaces its transfer.
  for (auto it = seg->jobs.begin(); it != seg->jobs.end(); ++it) {
    // The old job is only marked here and Work erases it later. Failed jobs are not counted below,
    // so a repeated request can still be accepted when the job limit was already reached. Requests
    // with a bad version or zero size return earlier and leave a running transfer alone.
    if ((*it)->role == 0 && (*it)->peer == packet->m_SrcDevice && (*it)->packetId == packet->m_PacketID) {
      (*it)->state = wNetworkSegment_State_Failed;
    }
  }
  size_t active = 0;
  // Jobs of both roles count here, so running senders also use up room for new receivers.
  for (auto& job : seg->jobs) active += job->state != wNetworkSegment_State_Failed;
  // The size is checked before the allocation below, because the total comes from the peer.
  if (total > wNetworkChannel_MaxTotal || active >= wNetworkChannel_MaxJobs) {
    wrintf("Segmented packet of %u bytes refused (%zu transfers running)\r\n", total, active);
    AnswerSegRequest(channel, packet, wNetworkChannel_Seg_NoRoom);
    return;
  }
  std::unique_ptr<wNetworkSegment_Job> job(new (std::nothrow) wNetworkSegment_Job{});
  if (job) {
    try {
      // The whole buffer is allocated up front, so each segment can be copied straight to its
      // offset. A failed allocation drops the job and ends in the same NoRoom answer as a failed
      // new.
      job->data.resize(total);
    } catch (const std::bad_alloc&) {
      job.reset();
    }
  }
  if (!job) {
    AnswerSegRequest(channel, packet, wNetworkChannel_Seg_NoRoom);
    return;
  }
  job->state = wNetworkSegment_State_Receive;
  job->role = 0;
  job->peer = packet->m_SrcDevice;
  job->packetId = packet->m_PacketID;
  job->time = now;
  job->timeout = wNetworkChannel_TransferSeconds;
  job->packetType = p[5];
  job->tag = packet->m_Tag;
  // The job is listed before the OK goes out, because that answer is what makes the sender start
  // with segments that FindJob must match.
  seg->jobs.push_back(std::move(job));
  AnswerSegRequest(channel, packet, wNetworkChannel_Seg_OK);
}

void FailTransfer(wNetworkSegment_Job* job, uint8_t result) {
  wrintf("Failed to send segmented packet, receiver responded with: %u\r\n", result);
  job->state = wNetworkSegment_State_Failed;
}

// Answers to a sender: the "SEG" answer (13) and the acknowledgement (15).
void ReceiveSenderAnswer(wNetworkChannel* channel, const TesselPacket* packet, uint32_t now) {
  // Both answer types start with a version and a result byte, so they share this path; an
  // acknowledgement adds the accepted size in two more bytes.
  const bool ack = packet->m_MessageType == TesselLayer_Type_SegAck;
  if (packet->m_PayloadLength < 2) return;
  wNetworkSegment_Job* job = FindJob(channel->segmentation, 1, packet->m_SrcDevice, packet->m_PacketID);
  if (job == nullptr) {
    if (ack) {
      wrintf("Received unknown segment safe response ID (%u)!\r\n", packet->m_PacketID);
    } else {
      wrintf("Received unknown segment response ID!\r\n");
    }
    return;
  }
  // Only the answer that the job waits for moves it: a repeated acknowledgement
  // must not advance the cursor twice.
  if (job->state != (ack ? wNetworkSegment_State_AwaitAck : wNetworkSegment_State_AwaitAnswer)) return;
  const uint8_t* p = packet->m_Payload;
  // Restarts the timeout for the state the job is waiting in, even if the acknowledgement turns
  // out too short below.
  job->time = now;
  if (p[0] != k_SegAnswerVersion) {
    wrintf(ack ? "Received unknown segment sage response verison!\r\n"
               : "Received unknown segment response verison!\r\n");
    job->state = wNetworkSegment_State_Failed;
    return;
  }
  // The result is tested before the four-byte length check because a refusing acknowledgement
  // carries only two bytes.
  if (p[1] != wNetworkChannel_Seg_OK) {
    FailTransfer(job, p[1]);
    return;
  }
  if (ack) {
    if (packet->m_PayloadLength < 4) return;
    const uint32_t left = static_cast<uint32_t>(job->data.size()) - job->cursor;
    const uint32_t size = LoadU16(p + 2);
    // The cursor moves by the size the peer reports, capped at what is left, so it cannot pass the
    // end of the data. With 1000 bytes, the cursor at 900 and a reported size of 200, it stops at
    // 1000.
    job->cursor += size < left ? size : left;
  }
  job->retries = 0;
  // One segment is in flight at a time: the next is built only after this return to Send, with a
  // fresh retry budget. SenderStep notices there when the cursor has reached the end.
  job->state = wNetworkSegment_State_Send;
}

void Acknowledge(wNetworkChannel* channel, const TesselPacket* segment, uint8_t result, uint16_t size) {
  uint8_t payload[4] = {k_SegAnswerVersion, result};
  StoreU16(payload + 2, size);
  // The accepted size is sent only with OK; a refusal is cut to version and result.
  SendSeg(channel, segment->m_PacketID, TesselLayer_Type_SegAck, segment->m_Tag, segment->m_SrcDevice, payload,
          result == wNetworkChannel_Seg_OK ? 4 : 2);
}

// A segment of a transfer we receive (step 5 of receiving).
void ReceiveSegment(wNetworkChannel* channel, TesselPacket* packet, uint32_t now) {
  wNetworkSegment_Job* job = FindJob(channel->segmentation, 0, packet->m_SrcDevice, packet->m_PacketID);
  if (job == nullptr) {
    Deliver(channel, packet);
    return;
  }
  job->time = now;
  if (packet->m_PayloadLength < wNetworkChannel_SegmentHead) return;
  const uint8_t* p = packet->m_Payload;
  // Kept in 64 bits so that offset + size cannot wrap: 0xFFFFFFFF plus 2 would become 1 in 32 bits
  // and pass the range check.
  const uint64_t offset = LoadU32(p);
  const uint32_t size = LoadU16(p + 4);
  const uint64_t total = job->data.size();
  // Two limits apply: the segment must fit in the announced total, and the packet must really hold
  // as many bytes as its head claims. The subtraction cannot underflow after the length check
  // above.
  if (offset + size > total || packet->m_PayloadLength - wNetworkChannel_SegmentHead < size) {
    wrintf("Segment buffer overrun detected and avoided!\r\n");
    job->state = wNetworkSegment_State_Failed;
    Acknowledge(channel, packet, wNetworkChannel_Seg_Overrun, 0);
    return;  // dropped: the owner never sees a broken segment
  }
  if (size > 0) memcpy(job->data.data() + offset, p + wNetworkChannel_SegmentHead, size);
  // The sender counts down to 1 and gives the final segment the original message type instead of
  // Segment, so both signs must agree.
  const bool last = packet->m_MessageType != TesselLayer_Type_Segment && packet->m_SegmentCounter == 1;
  if (last && offset + size != total) {
    // The sender claims to be done while the payload is not whole.
    wrintf("Segmented packet ends at %llu of %llu bytes, dropped!\r\n", static_cast<unsigned long long>(offset + size),
           static_cast<unsigned long long>(total));
    job->state = wNetworkSegment_State_Failed;
    Acknowledge(channel, packet, wNetworkChannel_Seg_Overrun, 0);
    return;
  }
  Acknowledge(channel, packet, wNetworkChannel_Seg_OK, static_cast<uint16_t>(size));
  if (!last) return;
  // The last segment's header fields serve as the template, while type and tag come from the
  // request that opened the transfer. The counter is reset to 0, the value used for unsegmented
  // packets.
  TesselPacket whole = *packet;
  whole.m_MessageType = job->packetType;
  whole.m_Tag = job->tag;
  whole.m_SegmentCounter = 0;
  // The payload points into the job's buffer, which lives until Work erases the job. An owner that
  // needs the data for longer has to copy it.
  whole.m_Payload = job->data.data();
  whole.m_PayloadLength = static_cast<uint32_t>(total);
  whole.m_PlainLength = static_cast<uint32_t>(total);
  // Set before Deliver, so that FindJob no longer returns this job while the callback runs.
  job->state = wNetworkSegment_State_Done;
  Deliver(channel, &whole);
}

// One step of a sender job. False when it is to be removed.
bool SenderStep(wNetworkChannel* channel, wNetworkSegment_Job* job, uint32_t now) {
  const uint32_t total = static_cast<uint32_t>(job->data.size());
  switch (job->state) {
    case wNetworkSegment_State_Request: {
      uint8_t payload[6] = {k_SegRequestVersion};
      StoreU32(payload + 1, total);
      payload[5] = job->packetType;
      if (SendSeg(channel, job->packetId, TesselLayer_Type_SegRequest, job->tag, job->peer, payload, 6) == 0) {
        // The clock starts only when the request was accepted for sending, so time spent retrying
        // the send does not count against the answer timeout.
        job->time = now;
        job->retries = 0;
        job->state = wNetworkSegment_State_AwaitAnswer;
      }
      return true;
    }
    case wNetworkSegment_State_AwaitAnswer:
      if (now >= job->time + job->timeout) job->state = wNetworkSegment_State_Failed;
      return true;
    case wNetworkSegment_State_Send: {
      if (job->cursor >= total) {
        job->state = wNetworkSegment_State_Sent;
        return true;
      }
      const uint32_t left = total - job->cursor;
      // Segments still to go, this one included, rounded up. With two and a half segments of data
      // left, k is 3, then 2, then 1.
      const uint32_t k = (left + wNetworkChannel_SegmentSize - 1) / wNetworkChannel_SegmentSize;
      const uint32_t size = left < wNetworkChannel_SegmentSize ? left : wNetworkChannel_SegmentSize;
      TesselPacket packet;
      // Only the final segment carries the original type, which is how the receiver recognises the
      // end. A payload that fits in one segment therefore never uses the Segment type.
      const uint8_t type = k == 1 ? job->packetType : static_cast<uint8_t>(TesselLayer_Type_Segment);
      if (CreateChannelPacket(channel->network, channel->number, channel->encryption, &packet, job->packetId, type,
                              job->tag, static_cast<uint16_t>(k), job->peer, job->method.data(),
                              static_cast<uint32_t>(job->method.size()), size + wNetworkChannel_SegmentHead) != 0) {
        return true;
      }
      uint8_t head[wNetworkChannel_SegmentHead];
      // The cursor is not moved here but when the acknowledgement arrives, so a retry rebuilds the
      // same segment at the same offset.
      StoreU32(head, job->cursor);
      StoreU16(head + 4, static_cast<uint16_t>(size));
      TesselLayer_AddBuffer(&packet, head, sizeof head);
      TesselLayer_AddBuffer(&packet, job->data.data() + job->cursor, size);
      if (wNetworkChannel_SendPacket(channel, &packet, 0) == 0) {
        job->time = now;
        job->state = wNetworkSegment_State_AwaitAck;
      }
      return true;
    }
    case wNetworkSegment_State_AwaitAck:
      // Sending again happens by going back to Send. The retry count covers one segment, since
      // each accepted acknowledgement resets it.
      if (now < job->time + job->timeout) return true;
      if (job->retries < wNetworkChannel_SegmentRetries) {
        wrintf("Failed to send segment, trying again...\r\n");
        ++job->retries;
        job->state = wNetworkSegment_State_Send;
      } else {
        wrintf("Failed to send segment, does not try again!\r\n");
        job->state = wNetworkSegment_State_GaveUp;
      }
      return true;
    case wNetworkSegment_State_Sent:
      if (!IsRequest(job->packetType)) return false;
      job->time = now;
      job->state = wNetworkSegment_State_AwaitReply;
      return true;
    case wNetworkSegment_State_AwaitReply:
      if (now >= job->time + job->responseWait) job->state = wNetworkSegment_State_GaveUp;
      return true;
    default: return false;
  }
}

}  // namespace

// --- channels ---------------------------------------------------------------------

wNetworkChannel* wNetworkSubLayer_Listen(wNetworkSubLayer* network, uint8_t number) {
  wNetworkChannel* channel = FindChannel(network, number);
  if (channel != nullptr) {
    channel->state = wNetworkChannel_State_New;
    channel->firstOpen = 1;
    free(channel->key);
    channel->key = nullptr;
    channel->encryption = 0;
    channel->opened = nullptr;
    channel->reopened = nullptr;
    channel->reserved = nullptr;
    channel->packetReceived = nullptr;
    return channel;
  }
  for (int i = 0; i < wNetworkSubLayer_MaxChannels; ++i) {
    if (network->channels[i] != nullptr) continue;
    channel = new (std::nothrow) wNetworkChannel{};
    if (channel == nullptr) return nullptr;
    channel->segmentation = new (std::nothrow) wNetworkSegmentation{};
    if (channel->segmentation == nullptr) {
      delete channel;
      return nullptr;
    }
    channel->segmentation->channel = channel;
    // The slot is remembered so that the UNLISTEN answer can clear it without searching.
    channel->index = static_cast<uint8_t>(i);
    channel->number = number;
    channel->state = wNetworkChannel_State_New;
    channel->network = network;
    channel->firstOpen = 1;
    network->channels[i] = channel;
    return channel;
  }
  return nullptr;
}

// Replacing a key reuses the existing buffer. Encryption is switched on only after the key is in
// place, so a failed allocation returns -1 with the channel unchanged.
int wNetworkChannel_SetKey(wNetworkChannel* channel, const uint8_t key[16]) {
  if (channel->key == nullptr) channel->key = static_cast<uint8_t*>(malloc(rijndael_KeyBytes));
  if (channel->key == nullptr) return -1;
  memcpy(channel->key, key, rijndael_KeyBytes);
  channel->encryption = 1;
  return 0;
}

uint32_t wNetworkChannel_PayloadLength(uint8_t encryption, uint32_t plainLength) {
  if (plainLength == 0) return 0;
  if (!encryption) return plainLength;
  // Must match what Encrypt writes: 17 bytes of head plus the text padded to the next full block,
  // with a whole extra block when it already fits. For 20 plain bytes that is 17 + 20 + 12 = 49,
  // or 16 + 33.
  return (plainLength & ~uint32_t{15}) + wNetworkChannel_CipherOverhead;
}

int wNetworkChannel_CreatePacket(wNetworkChannel* channel, TesselPacket* packet, const char* method,
                                 uint32_t methodLength, uint32_t plainLength) {
  wNetworkSubLayer* network = channel->network;
  return CreateChannelPacket(network, channel->number, channel->encryption, packet,
                             wNetworkSubLayer_NextPacketID(network), TesselLayer_Type_Event, 0, 0, 0, method,
                             methodLength, plainLength);
}

int wNetworkChannel_CreatePacketID(uint8_t channelNumber, wNetworkSubLayer* network, uint8_t encrypted,
                                   TesselPacket* packet, uint16_t packetId, uint8_t messageType, uint8_t tag,
                                   uint16_t destination, uint32_t payloadLength) {
  return CreateChannelPacket(network, channelNumber, encrypted, packet, packetId, messageType, tag, 0, destination,
                             TesselMethod::SEG, sizeof TesselMethod::SEG - 1, payloadLength);
}

// Takes over the packet's message: each early return after the null check releases it and clears
// m_Message, and otherwise it goes on to the sublayer. For a payload above
// wNetworkChannel_MaxWhole, OK means only that a transfer job was created; the first packet of it
// leaves in a later Work call.
int wNetworkChannel_SendPacket(wNetworkChannel* channel, TesselPacket* packet, uint32_t responseWait) {
  wNetworkSubLayer* network = channel->network;
  wLinkLayer* link = network->layer->packetLayer->link;
  wLinkLayer_Message* m = packet->m_Message;
  if (m == nullptr) return wNetworkChannel_Result_NotQueued;
  auto release = [&](int result) {
    wLinkLayer_ReleaseMessage(link, m);
    packet->m_Message = nullptr;
    return result;
  };
  const uint32_t written = TesselLayer_Written(packet);
  // An encrypted packet has more room than its plain length, so writing too much can still fit the
  // buffer and has to be caught here by count.
  if (written > packet->m_PlainLength) return release(wNetworkChannel_Result_Overwritten);
  // Packets of type Segment are exempt, otherwise a large segment would be split into a transfer
  // of its own.
  if (packet->m_PlainLength > wNetworkChannel_MaxWhole && packet->m_MessageType != TesselLayer_Type_Segment) {
    // A transfer depends on answers, and PacketReceived drops data packets while the network is
    // not registered.
    if (network->state != wNetworkSubLayer_Status_REGISTERED) return release(wNetworkChannel_Result_NotRegistered);
    wNetworkSegmentation* seg = channel->segmentation;
    size_t senders = 0;
    // Counts ended sender jobs too, until Work has erased them.
    for (auto& job : seg->jobs) senders += job->role == 1;
    if (senders >= wNetworkChannel_MaxJobs) return release(wNetworkChannel_Result_NotQueued);
    std::unique_ptr<wNetworkSegment_Job> job(new (std::nothrow) wNetworkSegment_Job{});
    if (!job) return release(wNetworkChannel_Result_NoMemory);
    const uint32_t n =
        packet->m_PlainLength < packet->m_PayloadLength ? packet->m_PlainLength : packet->m_PayloadLength;
    try {
      // Method and data are copied because the packet's message is released when this call
      // returns. Growing the list can also throw, so push_back belongs inside the try; on failure
      // the unique_ptr still frees the job.
      job->method.assign(packet->m_Method, packet->m_Method + packet->m_MethodLength);
      job->data.assign(packet->m_Payload, packet->m_Payload + n);
      seg->jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return release(wNetworkChannel_Result_NoMemory);
    }
    wNetworkSegment_Job* j = seg->jobs.back().get();
    j->state = wNetworkSegment_State_Request;
    j->role = 1;
    j->peer = packet->m_DestDevice;
    j->packetId = packet->m_PacketID;
    j->packetType = packet->m_MessageType;
    j->tag = packet->m_Tag;
    // Only the low byte counts, and zero becomes one: 300 gives 44, and 256 gives 1.
    j->responseWait = (responseWait & 0xFF) != 0 ? (responseWait & 0xFF) : 1;
    j->timeout = wNetworkChannel_TransferSeconds;
    return release(wNetworkChannel_Result_OK);
  }
  if (packet->m_PayloadLength > TesselLayer_MaxPayloadField) return release(wNetworkChannel_Result_NotQueued);
  // Empty payloads go out unencrypted even on an encrypted channel; the receiver likewise skips
  // decryption when the payload length is 0.
  if (packet->m_PlainLength == 0 || !channel->encryption) return wNetworkSubLayer_SendPacket(network, packet);
  if (channel->key == nullptr) return release(wNetworkChannel_Result_NotQueued);
  const int length = wNetworkChannel_Encrypt(channel->key, packet->m_Payload, written);
  if (length < 0) return release(wNetworkChannel_Result_NotQueued);
  // Encryption covers the bytes actually written, which may be fewer than planned, so the length
  // field and the write pointer are both set to the real cipher length.
  TesselLayer_SetPayloadLength(packet, static_cast<uint32_t>(length));
  packet->m_WritePtr = packet->m_Payload + length;
  return wNetworkSubLayer_SendPacket(network, packet);
}

// Frees the channel with its key and its jobs, but does not touch the network's table; the caller
// has to clear the slot first.
void wNetworkChannel_Dispose(wNetworkChannel* channel) {
  delete channel->segmentation;
  free(channel->key);
  delete channel;
}

bool wNetworkChannel_ListenPass(wNetworkSubLayer* network) {
  TesselLayer* packetLayer = network->layer->packetLayer;
  for (wNetworkChannel* channel : network->channels) {
    if (channel == nullptr) continue;
    const char* method = nullptr;
    int32_t next = 0;
    if (channel->state == wNetworkChannel_State_New) {
      method = TesselMethod::LISTEN;
      next = wNetworkChannel_State_Listening;
    } else if (channel->state == wNetworkChannel_State_CloseRequested) {
      method = TesselMethod::UNLISTEN;
      next = wNetworkChannel_State_Closing;
    } else {
      continue;
    }
    TesselPacket packet;
    if (TesselLayer_CreatePacket(packetLayer, &packet, 1, TesselLayer_Type_Control, TesselLayer_Protocol_Channel, 0, 0,
                                 1, network->name, network->nameLength, channel->number, network->address, 0, method,
                                 static_cast<uint32_t>(strlen(method)), 0) != 0) {
      // The state has not changed yet, so the channel stays New or CloseRequested and a later pass
      // tries it again. Channels handled earlier in this pass keep their new state.
      return false;
    }
    packet.m_Message->ready = 1;
    channel->state = next;
  }
  return true;
}

// Channel control comes first and works before the network is registered; DISCOVER and data
// packets need registration. Data is then decrypted, and only after that sorted into transfer
// control, segments and whole packets.
void wNetworkChannel_PacketReceived(wNetworkSubLayer* network, TesselPacket* packet) {
  wNetworkChannel* channel = FindChannel(network, packet->m_ChannelID);
  if (channel == nullptr) return;
  const uint8_t* p = packet->m_Payload;
  const uint32_t n = packet->m_PayloadLength;
  if (packet->m_ProtocolMessageType == TesselLayer_Protocol_Channel) {
    if (TesselLayer_MethodIs(packet, TesselMethod::LISTEN)) {
      // A first payload byte of 0 means success; any other answer leaves the channel state as it
      // was.
      if (n < 1 || p[0] != 0) return;
      channel->state = wNetworkChannel_State_Open;
      if (channel->firstOpen) {
        channel->firstOpen = 0;
        if (channel->opened) channel->opened(channel);
      } else if (channel->reopened) {
        channel->reopened(channel);
      }
      return;
    }
    if (TesselLayer_MethodIs(packet, TesselMethod::UNLISTEN)) {
      if (n < 1 || p[0] != 0) return;
      if (channel->state == wNetworkChannel_State_Closing) {
        // The channel is destroyed here, so neither this function nor its caller may use the
        // pointer afterwards.
        network->channels[channel->index] = nullptr;
        wNetworkChannel_Dispose(channel);
      } else {
        // An UNLISTEN that was not asked for puts the channel back to New, so ListenPass registers
        // it again. As firstOpen is already 0 after a first opening, the owner then gets reopened
        // instead of opened.
        channel->state = wNetworkChannel_State_New;
      }
      return;
    }
  }
  if (network->state != wNetworkSubLayer_Status_REGISTERED) return;
  if (packet->m_ProtocolMessageType == TesselLayer_Protocol_Channel) {
    if (!TesselLayer_MethodIs(packet, TesselMethod::DISCOVER)) return;
    const uint8_t type = packet->m_MessageType;
    if (type != TesselLayer_Type_NetRequest && type != TesselLayer_Type_AllRequest &&
        type != TesselLayer_Type_Unicast) {
      return;
    }
    // The answer is a length byte, the service bytes and a closing zero, hence the two extra
    // bytes.
    uint8_t payload[2 + wNetworkChannel_ServiceLength] = {wNetworkChannel_ServiceLength};
    memcpy(payload + 1, channel->service, wNetworkChannel_ServiceLength);
    payload[1 + wNetworkChannel_ServiceLength] = 0;
    TesselPacket response;
    if (wNetworkSubLayer_CreateResponse(network, &response, packet, sizeof payload) != 0) return;
    TesselLayer_AddBuffer(&response, payload, sizeof payload);
    response.m_PlainLength = sizeof payload;
    wNetworkSubLayer_SendPacket(network, &response);
    return;
  }
  if (packet->m_ProtocolMessageType != TesselLayer_Protocol_Data) return;
  // Jobs store this time, so wNetworkSegmentation_Work must be given the same clock or their
  // timeouts lose their meaning.
  const uint32_t now = SystemMonotonic();
  const uint8_t type = packet->m_MessageType;
  if (type != TesselLayer_Type_Response) {
    // Both sides must agree: a plain packet on an encrypted channel is dropped, and so is an
    // encrypted one on a plain channel.
    if (packet->m_Encrypted != channel->encryption) return;
    if (channel->encryption && packet->m_PayloadLength > 0) {
      if (channel->key == nullptr) return;
      const int length = wNetworkChannel_Decrypt(channel->key, packet->m_Payload, packet->m_PayloadLength);
      if (length < 0) return;
      packet->m_PayloadLength = static_cast<uint32_t>(length);
      packet->m_PlainLength = static_cast<uint32_t>(length);
    }
    if (type == TesselLayer_Type_SegRequest) {
      ReceiveSegRequest(channel, packet, now);
      return;
    }
    if (type == TesselLayer_Type_SegAnswer || type == TesselLayer_Type_SegAck) {
      ReceiveSenderAnswer(channel, packet, now);
      return;
    }
  }
  const uint16_t counter = packet->m_SegmentCounter;
  // Mirrors the numbering in SenderStep: Segment packets count down to 2 and the final one has its
  // own type with 1. Whole packets carry 0 and go straight to Deliver.
  if ((type == TesselLayer_Type_Segment && counter >= 2) || (type != TesselLayer_Type_Segment && counter == 1)) {
    ReceiveSegment(channel, packet, now);
    return;
  }
  Deliver(channel, packet);
}

// Gives each job one step. A job that fails or gives up here stays in the list for one more call
// and is erased then.
void wNetworkSegmentation_Work(wNetworkSegmentation* seg, uint32_t now) {
  for (size_t i = 0; i < seg->jobs.size();) {
    wNetworkSegment_Job* job = seg->jobs[i].get();
    bool keep;
    if (job->role == 1) {
      keep = SenderStep(seg->channel, job, now);
    } else if (job->state == wNetworkSegment_State_Receive) {
      if (now >= job->time + job->timeout) job->state = wNetworkSegment_State_Failed;
      keep = true;
    } else {
      keep = false;  // failed or delivered
    }
    if (keep) {
      ++i;
    } else {
      // Erasing moves the next job into position i, so the index must not advance.
      seg->jobs.erase(seg->jobs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// --- the channel cipher ------------------------------------------------------------

uint8_t wNetworkChannel_Checksum(const uint8_t* bytes, uint32_t n) {
  uint8_t c = 0;
  // Adding 1 after each XOR makes the result depend on byte order: the bytes 1, 2 give 1, while 2,
  // 1 give 3. No bytes at all give 0.
  for (uint32_t i = 0; i < n; ++i) c = static_cast<uint8_t>((c ^ bytes[i]) + 1);
  return c;
}

// Encrypts n bytes in place by block chaining and returns the new length. The buffer needs room
// for 17 + n + pad bytes. The checksum is taken first and the text moved next, because the IV and
// checksum byte then overwrite the start of the payload.
int wNetworkChannel_Encrypt(const uint8_t key[16], uint8_t* payload, uint32_t n) {
  keyInstance instance;
  if (rijndael_makeKey(&instance, DIR_ENCRYPT, key) != 0) return -1;
  const uint8_t checksum = wNetworkChannel_Checksum(payload, n);
  uint8_t* text = payload + k_CipherHead;
  memmove(text, payload, n);
  // The padding is 1 to 16 bytes, each holding its own count: 20 bytes get 12 bytes of value 12,
  // and 16 bytes get a full block of 16.
  const uint32_t pad = rijndael_BlockBytes - n % rijndael_BlockBytes;
  memset(text + n, static_cast<int>(pad), pad);
  arc4random_buf(payload, k_IvBytes);
  payload[k_IvBytes] = checksum;
  const uint8_t* previous = payload;
  for (uint32_t at = 0; at < n + pad; at += rijndael_BlockBytes) {
    uint8_t* block = text + at;
    xor16(block, block, previous);
    rijndaelEncrypt(&instance.rk, instance.Nr, block, block);
    // The block was encrypted in place, so the pointer now refers to cipher text, which is what
    // the next block is mixed with.
    previous = block;
  }
  return static_cast<int>(k_CipherHead + n + pad);
}

// Reverses Encrypt in place and returns the plain length, or an error code that PacketReceived
// treats as a reason to drop the packet when negative. The shortest accepted input is 33 bytes:
// the 17-byte head and one block.
int wNetworkChannel_Decrypt(const uint8_t key[16], uint8_t* payload, uint32_t length) {
  if (length <= k_CipherHead || (length - k_CipherHead) % rijndael_BlockBytes != 0) {
    wrintf("Encryptionerror!\r\n");
    return wNetworkChannel_Decrypt_Bad;
  }
  keyInstance instance;
  if (rijndael_makeKey(&instance, DIR_DECRYPT, key) != 0) return wNetworkChannel_Decrypt_Bad;
  uint8_t previous[rijndael_BlockBytes];
  memcpy(previous, payload, k_IvBytes);
  const uint8_t checksum = payload[k_IvBytes];
  uint8_t* text = payload + k_CipherHead;
  const uint32_t n = length - k_CipherHead;
  for (uint32_t at = 0; at < n; at += rijndael_BlockBytes) {
    uint8_t* block = text + at;
    uint8_t cipher[rijndael_BlockBytes];
    // Decrypting in place destroys the cipher text that the following block still needs, so it is
    // saved first.
    memcpy(cipher, block, sizeof cipher);
    rijndaelDecrypt(&instance.rk, instance.Nr, block, block);
    xor16(block, block, previous);
    memcpy(previous, cipher, sizeof previous);
  }
  const uint8_t pad = text[n - 1];
  // Requiring pad < n rejects an empty plain text and also keeps the loop below inside the
  // decrypted bytes.
  bool padOk = pad >= 1 && pad <= rijndael_BlockBytes && pad < n;
  for (uint32_t i = 0; padOk && i < pad; ++i) padOk = text[n - 1 - i] == pad;
  if (!padOk) {
    wrintf("Encryptionerror!\r\n");
    return wNetworkChannel_Decrypt_Bad;
  }
  const uint32_t plain = n - pad;
  if (wNetworkChannel_Checksum(text, plain) != checksum) return wNetworkChannel_Decrypt_Checksum;
  // Moves the text over the head so that the caller's payload pointer stays valid and only the
  // length changes.
  memmove(payload, text, plain);
  return static_cast<int>(plain);
}
