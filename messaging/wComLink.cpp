/*
 * Moves framed packets over a byte channel, one step per call of wComLink_Work. A pass first rolls
 * the counters, then closes or reopens the channel if the receive deadline has run out, then reads
 * a chunk and finally writes. Bytes read go through wComLink_Receive into the state machine
 * RxStep, which collects a frame in the receive slot and lets HandleFrame pass data up. Transmit
 * works on one frame at a time in the transmit slot, and the poll flags set by HandleFrame decide
 * what it may send. wComLink_Initialize has to run first.
 */
#include "messaging/wComLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"
#include "messaging/crc16.h"

namespace {

// The values that can open a frame; the hunt for a frame start skips any other byte.
bool IsCode(uint8_t b) {
  return b == wComLink_Code_KeepAlive || b == wComLink_Code_Poll || b == wComLink_Code_PollAck ||
         b == wComLink_Code_Data;
}

uint16_t ReadBE16(const uint8_t* p) { return Memory_Load<uint16_t>(p, std::endian::big); }

// The header of bytes[0..4] is good: its CRC covers code and length.
bool HeaderCrcGood(const uint8_t* bytes) { return crc16_X25(bytes, 3) == ReadBE16(bytes + 3); }

// The CRC is read directly behind the payload, so length + 2 bytes must be readable at payload.
bool PayloadCrcGood(const uint8_t* payload, uint32_t length) {
  return crc16_X25(payload, length) == ReadBE16(payload + length);
}

// The payload limit of the slots: m_MaxSize, never beyond what the slots hold.
uint32_t PayloadLimit(const wComLink* link) {
  // A negative limit is caught before the cast, which would turn -1 into a huge unsigned number.
  // Frames without payload still pass with a limit of 0.
  if (link->m_MaxSize <= 0) return 0;
  return std::min<uint32_t>(static_cast<uint32_t>(link->m_MaxSize), wComLink_MaxPayload);
}

// A frame without payload has no second CRC: length 0 gives 5 bytes, length 10 gives 5 + 10 + 2 =
// 17.
uint32_t FrameSize(uint32_t length) {
  return length == 0 ? wComLink_HeaderSize : wComLink_HeaderSize + length + wComLink_CrcSize;
}

// A new connection starts clean: no half frame from the old one is completed
// on the receive side, and a pending frame is written again from its start.
void RestartFrames(wComLink* link) {
  link->rxState = wComLink_RxState_Reset;
  link->rx.cursor = 0;
  link->rx.length = 0;
  // The frame is still complete in the slot, so resetting cursor and left is enough to send it
  // again in full.
  if (link->tx.pending) {
    link->tx.cursor = 0;
    link->tx.left = FrameSize(link->tx.length);
  }
}

// The link counts as disconnected whatever close returns; a negative result is only logged.
void CloseChannel(wComLink* link) {
  if (link->close != nullptr) {
    const int r = link->close(link->port);
    if (r < 0) wrintf("_wComLink->m_Disconnect: %i\r\n", r);
  }
  link->connected = 0;
  RestartFrames(link);
}

// Runs once a frame has passed its CRC checks. The data message uses the payload inside the
// receive slot, so the layer above has to finish with those bytes or copy them before it returns:
// the next frame overwrites them.
void HandleFrame(wComLink* link, uint64_t now) {
  wComLink_RxSlot& rx = link->rx;
  // A complete frame of any code moves the deadline, so a keep-alive is enough to prevent a
  // reopen; frames that failed a check do not get here.
  link->rxDeadline = now + wComLink_SilenceMS;
  rx.ready = 1;
  switch (rx.code) {
    case wComLink_Code_PollAck:
      // Opens a window of 1000 ms in which Transmit may send one data frame.
      link->pollAck = 1;
      link->pollDeadline = now + wComLink_PollMS;
      break;
    case wComLink_Code_Data:
      link->rxCount.frames++;
      if (link->m_FuncOut.received != nullptr) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
        m.state = ComMessage_State_RECEIVED;
        m.proto = ComMessage_ProtoType_WCOM;
        ComMessage_SetBody(&m, rx.bytes + wComLink_HeaderSize, rx.length, rx.length);
        const int r = link->m_FuncOut.received(link->m_FuncOut.user, &m, now);
        if (r < 0) wrintf("_wComLink->m_FuncOut.received: %i\r\n", r);
      }
      break;
    case wComLink_Code_Poll:
      // From the first poll on this side polls too; only wComLink_Initialize clears the mode
      // again.
      link->pollMode = 1;
      link->pollRequested = 1;
      break;
    default:  // keep-alive: the deadline above is all it does
      break;
  }
  rx.ready = 0;
  link->rxState = wComLink_RxState_Reset;
}

// One step of the receive machine over the bytes at p; returns the bytes it
// consumed (0 only for the reset state, which moves on to hunting).
uint32_t RxStep(wComLink* link, const uint8_t* p, uint32_t avail, uint64_t now) {
  wComLink_RxSlot& rx = link->rx;
  // With avail above 0 the collecting states consume at least one byte, and the steps that consume
  // none lead to the hunt, so the loop in wComLink_Receive comes to an end.
  switch (link->rxState) {
    case wComLink_RxState_Reset:
      rx.cursor = 0;
      rx.length = 0;
      link->rxState = wComLink_RxState_Hunt;
      return 0;

    case wComLink_RxState_Hunt: {
      uint32_t i = 0;
      while (i < avail && !IsCode(p[i])) i++;  // stray bytes between frames are no errors
      if (i == avail) return avail;
      rx.code = p[i];
      rx.bytes[0] = p[i];
      rx.cursor = 1;
      link->rxState = wComLink_RxState_Header;
      return i + 1;
    }

    case wComLink_RxState_Header: {
      // Takes no more than the header still lacks: with the code byte stored and two bytes
      // available, cursor goes from 1 to 3 and the state stays until the last two arrive.
      const uint32_t take = std::min(wComLink_HeaderSize - rx.cursor, avail);
      memcpy(rx.bytes + rx.cursor, p, take);
      rx.cursor += take;
      if (rx.cursor < wComLink_HeaderSize) return take;
      if (!HeaderCrcGood(rx.bytes)) {
        link->rxCount.errors++;
        // The code byte may have been a stray one in front of a real frame:
        // hunt again through the four bytes taken after it. Four bytes cannot
        // complete another header, so this never recurses further.
        uint8_t again[wComLink_HeaderSize - 1];
        // The copy is needed because the nested call writes into rx.bytes from index 0. Example: a
        // stray AA before a header FF 00 0A h l fails with FF 00 0A h behind it; the retry stores
        // these four, cursor becomes 4, and the next byte l completes the real header.
        memcpy(again, rx.bytes + 1, sizeof again);
        link->rxState = wComLink_RxState_Reset;
        wComLink_Receive(link, again, sizeof again, now);
        return take;
      }
      rx.length = ReadBE16(rx.bytes + 1);
      const uint32_t limit = PayloadLimit(link);
      // Checked before a payload byte is stored: the limit is at most 500, so header, payload and
      // CRC fit the 507 bytes of the slot. The payload of a refused frame is not skipped but
      // searched for code bytes like other input.
      if (rx.length > limit) {
        wrintf("Warning! wComLink RX exceeded _wComLink->m_MaxSize (%i)! > %u\r\n", static_cast<int>(limit), rx.length);
        link->rxCount.errors++;
        link->rxState = wComLink_RxState_Reset;
        return take;
      }
      if (rx.length == 0) {
        HandleFrame(link, now);
      } else {
        link->rxState = wComLink_RxState_Payload;
      }
      return take;
    }

    case wComLink_RxState_Payload: {
      // Payload bytes already stored: with length 10 and cursor 9 there are 4, so at most 6 more
      // are taken and the CRC is left to the next state.
      const uint32_t have = rx.cursor - wComLink_HeaderSize;
      const uint32_t take = std::min(rx.length - have, avail);
      memcpy(rx.bytes + rx.cursor, p, take);
      rx.cursor += take;
      if (rx.cursor - wComLink_HeaderSize == rx.length) link->rxState = wComLink_RxState_Crc;
      return take;
    }

    case wComLink_RxState_Crc: {
      const uint32_t end = wComLink_HeaderSize + rx.length + wComLink_CrcSize;
      const uint32_t take = std::min(end - rx.cursor, avail);
      memcpy(rx.bytes + rx.cursor, p, take);
      rx.cursor += take;
      if (rx.cursor < end) return take;
      // A damaged payload costs the whole frame; the hunt goes on behind its CRC without searching
      // the stored bytes again.
      if (!PayloadCrcGood(rx.bytes + wComLink_HeaderSize, rx.length)) {
        link->rxCount.errors++;
        link->rxState = wComLink_RxState_Reset;
        return take;
      }
      HandleFrame(link, now);
      return take;
    }

    default:  // a state no step leads to: start over
      link->rxState = wComLink_RxState_Reset;
      return 0;
  }
}

// Writes what the channel accepts and leaves the rest pending. With 17 bytes to write and 6
// accepted, cursor is 6 and left 11, and the next pass continues there.
void WriteOn(wComLink* link, uint64_t now) {
  wComLink_TxSlot& tx = link->tx;
  const int w = link->write(link->port, tx.bytes + tx.cursor, static_cast<int>(tx.left));
  if (w <= 0) return;  // nothing moved now: the next pass tries again
  // Keeps left from wrapping below zero if the channel reports more than it was given.
  const uint32_t n = std::min(static_cast<uint32_t>(w), tx.left);
  tx.cursor += n;
  tx.left -= n;
  link->txCount.bytes += n;
  // With receiving off no frame can move the silence deadline, so progress in writing does it and
  // keeps the channel from being reopened.
  if (!link->rx.enabled) link->rxDeadline = now + wComLink_SilenceMS;
  if (tx.left == 0) {
    tx.pending = 0;
    link->txCount.frames++;
  }
}

// Overwrites the transmit slot, so it may only be called while no frame is pending; Transmit
// checks that first.
void SendControl(wComLink* link, uint8_t code, uint64_t now) {
  link->tx.length = 0;
  wComLink_PrepareBuffer(&link->tx, code);
  WriteOn(link, now);
}

// Asks the layer above for a packet and sends it as a data frame; false when
// there was none.
bool SendData(wComLink* link, uint64_t now) {
  if (link->m_FuncOut.next == nullptr) return false;
  wComLink_TxSlot& tx = link->tx;
  // The layer above gets the payload area of the slot as its buffer, so a packet written there
  // needs no copy. A packet of length 0 still leaves as a data frame of 5 bytes.
  uint8_t* area = tx.bytes + wComLink_HeaderSize;
  const uint32_t capacity = PayloadLimit(link);
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
  m.proto = ComMessage_ProtoType_WCOM;
  ComMessage_SetBody(&m, area, capacity, 0);
  const int r = link->m_FuncOut.next(link->m_FuncOut.user, &m, now);
  bool sent = false;
  if (r == 1) {
    const uint32_t length = m.buffer.m_DataSize;
    if (m.buffer.m_Buffer != area && length <= capacity && length > 0) {
      memcpy(area, m.buffer.m_Buffer, length);  // the layer above used memory of its own
    }
    if (length <= capacity) {
      tx.length = length;
      wComLink_PrepareBuffer(&tx, wComLink_Code_Data);
      // A data frame stands in for the keep-alive and uses up the acknowledge, so in poll mode the
      // next packet needs a new poll.
      link->txDeadline = now + wComLink_KeepAliveMS;
      link->pollDeadline = now + wComLink_PollMS;
      link->pollSent = 0;
      link->pollAck = 0;
      sent = true;
    } else {
      wrintf("wComLink: packet of %u bytes refused (limit %u)\r\n", length, capacity);
    }
  }
  // The payload is in the slot by now, so the message buffer can be released before the write.
  Buffer_Dispose(&m.buffer);
  if (sent) WriteOn(link, now);
  return sent;
}

// The pending frame comes first because the other branches would overwrite its slot.
void Transmit(wComLink* link, uint64_t now) {
  link->txCount.passes++;
  if (link->tx.pending) {
    WriteOn(link, now);
    return;
  }
  if (now >= link->txDeadline) {
    link->txDeadline = now + wComLink_KeepAliveMS;
    // In poll mode no keep-alive is sent; dropping the poll state instead lets a later pass send a
    // new poll.
    if (!link->pollMode) {
      SendControl(link, wComLink_Code_KeepAlive, now);
    } else {
      link->pollSent = 0;
      link->pollRequested = 0;
      link->pollAck = 0;
    }
    return;
  }
  if (!link->pollMode) {
    SendData(link, now);
    return;
  }
  // Answering the peer takes precedence over data or a poll of our own.
  if (link->pollRequested) {
    link->pollRequested = 0;
    link->txDeadline = now + wComLink_KeepAliveMS;
    SendControl(link, wComLink_Code_PollAck, now);
  } else if (link->pollAck) {
    if (now >= link->pollDeadline) {  // a stale acknowledge: poll anew
      link->pollSent = 0;
      link->pollAck = 0;
    } else {
      SendData(link, now);
    }
  } else if (link->pollSent) {
    // No data leaves while our poll is unanswered; after 1000 ms the flag falls and a following
    // pass can poll again.
    if (now >= link->pollDeadline) link->pollSent = 0;
  } else {
    link->pollSent = 1;
    link->pollAck = 0;
    link->pollDeadline = now + wComLink_PollMS;
    link->txDeadline = now + wComLink_KeepAliveMS;
    SendControl(link, wComLink_Code_Poll, now);
  }
}

}  // namespace

int wComLink_Initialize(wComLink* link, void* port, wComLink_OpenFunc open, wComLink_ReadFunc read,
                        wComLink_WriteFunc write, wComLink_CloseFunc close) {
  memset(link, 0, sizeof *link);
  // wComLink_Work compares its now with the deadlines set here, so it needs times of this same
  // monotonic clock.
  const uint64_t now = SystemMonotonicMS(nullptr);
  link->port = port;
  link->open = open;
  link->read = read;
  link->write = write;
  link->close = close;
  link->m_MaxSize = static_cast<int32_t>(wComLink_MaxPayload);
  link->rx.enabled = 1;
  link->tx.enabled = 1;
  if (open == nullptr) {
    link->connected = 1;
    link->rxDeadline = now + wComLink_SilenceMS;
  }
  link->txDeadline = now;
  return 0;
}

void wComLink_Receive(wComLink* link, const uint8_t* bytes, uint32_t n, uint64_t now) {
  uint32_t i = 0;
  while (i < n) i += RxStep(link, bytes + i, n - i, now);
}

void wComLink_Work(wComLink* link, uint64_t now) {
  if (now >= link->statisticsTime) {
    link->rxCountLast = link->rxCount;
    link->txCountLast = link->txCount;
    link->rxCount = {};
    link->txCount = {};
    link->statisticsTime = now + wComLink_StatisticsMS;
  }

  // With both sides off the channel is closed. Once a side is on again, a channel with an open
  // function is reopened only when the receive deadline has passed.
  if (!link->rx.enabled && !link->tx.enabled) {
    if (link->connected) CloseChannel(link);
    return;
  }

  if (now >= link->rxDeadline) {
    // Polls and acknowledges belong to the connection that has gone silent.
    link->pollSent = 0;
    link->pollRequested = 0;
    link->pollAck = 0;
    if (link->connected) {
      CloseChannel(link);
      link->rxDeadline = now + wComLink_SilenceMS;
    }
    if (link->open != nullptr) {
      const int r = link->open(link->port);
      if (r == 0) {
        link->connected = 1;
        link->rxDeadline = now + wComLink_SilenceMS;
        RestartFrames(link);
      } else if (r == 2) {
        link->rxDeadline = now;  // still connecting: ask again on the next pass
        return;
      } else {
        // After a failed open the port is closed as well, and the next attempt waits 6000 ms.
        if (link->close != nullptr) link->close(link->port);
        link->rxDeadline = now + wComLink_SilenceMS;
        return;
      }
    }
  }

  if (!link->connected) return;

  if (link->rx.enabled && link->read != nullptr) {
    uint8_t chunk[wComLink_ReadChunk];
    link->rxCount.reads++;
    const int r = link->read(link->port, chunk, static_cast<int>(sizeof chunk));
    if (r > 0) {
      const uint32_t n = std::min(static_cast<uint32_t>(r), wComLink_ReadChunk);
      link->rxCount.bytes += n;
      wComLink_Receive(link, chunk, n, now);
    }
  }

  if (link->tx.enabled && link->write != nullptr) Transmit(link, now);
}

int wComLink_GetMaxSize(void* user, ComMessage* message) {
  auto* link = static_cast<wComLink*>(user);
  // The query passes the lower layer's answer on as it is; the 500-byte
  // payload cap holds where frames are written and read (PayloadLimit).
  if (link->m_FuncIn.getMaxSize != nullptr) return link->m_FuncIn.getMaxSize(link->m_FuncIn.user, message);
  return static_cast<int>(PayloadLimit(link));
}

int wComLink_PrepareBuffer(wComLink_TxSlot* slot, uint8_t code) {
  if (slot->length > wComLink_MaxPayload) return -1;
  Buffer header;
  Buffer_SetBorrowed(&header, slot->bytes, wComLink_HeaderSize, 0);
  Buffer_AddUInt8(&header, code);
  Buffer_AddUInt16(&header, static_cast<uint16_t>(slot->length));
  // This CRC reads back the code and length just written to the slot, so it has to come after
  // them.
  Buffer_AddUInt16(&header, crc16_X25(slot->bytes, 3));
  if (slot->length > 0) {
    uint8_t* payload = slot->bytes + wComLink_HeaderSize;
    Buffer trailer;
    Buffer_SetBorrowed(&trailer, payload + slot->length, wComLink_CrcSize, 0);
    Buffer_AddUInt16(&trailer, crc16_X25(payload, slot->length));
  }
  slot->cursor = 0;
  slot->left = FrameSize(slot->length);
  slot->pending = 1;
  return 0;
}

int wComLink_ParseFrame(const uint8_t* frame, uint32_t n, uint32_t max_payload, uint8_t* code, const uint8_t** payload,
                        uint32_t* length) {
  // The order of the checks matters: the size is tested before the header is read, the header CRC
  // before the length is used, and the exact size before the payload CRC is computed, so no read
  // goes past n. The outputs are written only on success.
  if (n < wComLink_HeaderSize) return wComLink_Parse_Short;
  if (!IsCode(frame[0])) return wComLink_Parse_BadCode;
  if (!HeaderCrcGood(frame)) return wComLink_Parse_HeaderCrc;
  const uint32_t l = ReadBE16(frame + 1);
  if (l > std::min(max_payload, wComLink_MaxPayload)) return wComLink_Parse_TooLong;
  if (n != FrameSize(l)) return wComLink_Parse_SizeMismatch;
  if (l > 0 && !PayloadCrcGood(frame + wComLink_HeaderSize, l)) return wComLink_Parse_PayloadCrc;
  *code = frame[0];
  *payload = frame + wComLink_HeaderSize;
  *length = l;
  return wComLink_Parse_OK;
}
