/*
 * Checks the ComMessage functions through the state they leave in the message struct and, for
 * printing, the exact text on stdout. Most tests initialize a message on the stack, change it
 * through the API or by writing fields directly, then compare fields and return codes. Filled
 * supplies a message with its header fields populated for the copy and print tests, while Recorder
 * and Record log which event slots were called and decide what each callback returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/ComMessage.h"
#include "support/TestSupport.h"

namespace {

// Shared log for several Record callbacks, passed to them as the user pointer. It must outlive the
// dispatches made on the message, since the slot keeps only its address.
struct Recorder {
  std::vector<int> calls;  // slot numbers in call order
  // Return value per slot. Zero lets the dispatch move on to the next slot, and a nonzero value
  // ends it.
  int answer[4] = {0, 0, 0, 0};
};

// The slot number is a template argument, so each instantiation is a separate function that knows
// its own slot without reading it from the message. The number is only a label: the test must
// install Record<n> in slot n for the log to be true.
template <int Slot>
int Record(void* user, uint32_t, ComMessage*, ComMessage*, uint64_t) {
  auto* r = static_cast<Recorder*>(user);
  r->calls.push_back(Slot);
  return r->answer[Slot];
}

// Builds a request with size 0, so it has no body buffer and can be returned by value with no
// buffer memory shared between copies. The header values differ from one another where possible,
// so that swapped fields show up in a comparison.
ComMessage Filled() {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  m.highSpeed = 1;
  m.proto = ComMessage_ProtoType_WCOM;
  m.content = ComMessage_Content_JSON;
  ComValue_SetUI16(&m.id, 7);
  ComValue_SetUI64(&m.sequence, 99);
  ComValue_SetString(&m.network, "net", 0);
  ComValue_SetUI32(&m.src, 1);
  ComValue_SetUI32(&m.dst, 2);
  ComValue_SetString(&m.function, "Services", 0);
  ComValue_SetUI8(&m.channel, 3);
  ComMessage_SetMethodString(&m, "Discover");
  ComValue_SetUI16(&m.segment.id, 5);
  m.segment.size = 1200;
  m.segment.address = 17;
  m.hops = 2;
  m.retry = 3;
  // Sets the six flags and zeroes the signer, which the loop then fills with 1 to 16 so that a
  // partial or shifted copy is noticed.
  m.cryptography = {1, 1, 1, 1, 1, 1, {}};
  for (int i = 0; i < 16; i++) m.cryptography.signer[i] = static_cast<uint8_t>(i + 1);
  return m;
}

bool SameValue(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

}  // namespace

TEST(ComMessage, InitializeGivesOwnMemoryOrNone) {
  ComMessage m;
  ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Ack, 0), ComMessage_Init_OK);
  EXPECT_EQ(m.type, ComMessage_Type_Ack);
  EXPECT_EQ(m.buffer.m_Buffer, nullptr);
  // Initializing again without a dispose is fine here because size 0 allocated nothing. A positive
  // size gives a buffer of exactly that size that does not grow.
  ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Ack, 10), ComMessage_Init_OK);
  EXPECT_EQ(m.buffer.m_BufferSize, 10u);
  EXPECT_EQ(m.buffer.m_AutoExpand, 0);
  ComMessage_Dispose(&m);
  // A size of -1 asks for a growing buffer, which starts at 64 bytes.
  ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Ack, -1), ComMessage_Init_OK);
  EXPECT_EQ(m.buffer.m_BufferSize, 64u);
  EXPECT_EQ(m.buffer.m_AutoExpand, 1);
  ComMessage_Dispose(&m);

  ComMessage* p = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_UnAck, -1, &p), ComMessage_Init_OK);
  EXPECT_EQ(p->allocated, 1);
  EXPECT_EQ(p->state, ComMessage_State_INIT);
  // Takes the address of the pointer so that it can null the caller's copy as well as release the
  // message.
  ComMessage_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
}

// The destination starts with local values that differ from the source's, so an accidental copy of
// state, timing, callbacks or buffer would be seen.
TEST(ComMessage, SetCopiesTheHeaderOnly) {
  ComMessage from = Filled();
  from.state = ComMessage_State_WAITING;
  from.timeout = 1;
  from.time = 2;
  from.retries = 4;
  from.nextRetry = 5;

  ComMessage to;
  ComMessage_Initialize(&to, ComMessage_Type_NONE, 16);
  Buffer_AddUInt8(&to.buffer, 0xEE);
  to.state = ComMessage_State_INIT;
  to.timeout = 100;
  to.time = 200;
  to.retries = 7;
  to.nextRetry = 300;
  Recorder rec;
  to.events[2] = {&rec, Record<2>};
  // A shallow copy of the Buffer struct that shares its memory pointer. It serves only for the
  // byte comparison below and must not be disposed, because the destination owns that memory.
  const Buffer keep = to.buffer;

  ComMessage_Set(&to, &from);

  EXPECT_EQ(to.highSpeed, 1);
  EXPECT_EQ(to.type, from.type);
  EXPECT_EQ(to.proto, from.proto);
  EXPECT_EQ(to.content, from.content);
  for (auto f : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src, &ComMessage::dst,
                 &ComMessage::function, &ComMessage::channel, &ComMessage::method}) {
    EXPECT_TRUE(SameValue(to.*f, from.*f));
  }
  EXPECT_TRUE(SameValue(to.segment.id, from.segment.id));
  EXPECT_EQ(to.segment.size, 1200u);
  EXPECT_EQ(to.segment.address, 17u);
  EXPECT_EQ(to.hops, 2);
  EXPECT_EQ(to.retry, 3);
  EXPECT_EQ(memcmp(&to.cryptography, &from.cryptography, sizeof to.cryptography), 0);
  // What stays the destination's own.
  EXPECT_EQ(to.state, ComMessage_State_INIT);
  EXPECT_EQ(to.timeout, 100u);
  EXPECT_EQ(to.time, 200u);
  EXPECT_EQ(to.retries, 7);
  EXPECT_EQ(to.nextRetry, 300u);
  EXPECT_EQ(to.events[2].user, &rec);
  EXPECT_EQ(memcmp(&to.buffer, &keep, sizeof keep), 0);
  EXPECT_EQ(to.buffer.m_Buffer[0], 0xEE);
  ComMessage_Dispose(&to);
}

TEST(ComMessage, MethodTextUpTo128Characters) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ASSERT_EQ(ComMessage_SetMethodString(&m, std::string(128, 'a').c_str()), 0);
  EXPECT_EQ(m.method.type, ComValue_Type_STRING);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.method.value)), std::string(128, 'a'));
  // One character over the limit is refused with -1, and the earlier 128-character method stays in
  // place.
  EXPECT_EQ(ComMessage_SetMethodString(&m, std::string(129, 'b').c_str()), -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.method.value)), std::string(128, 'a'));
  EXPECT_TRUE(ComMessage_MethodIs(&m, std::string(128, 'a').c_str()));
  // Empty text succeeds but clears the method to NONE, so even a comparison with an empty string
  // is false afterwards.
  ASSERT_EQ(ComMessage_SetMethodString(&m, ""), 0);
  EXPECT_EQ(m.method.type, ComValue_Type_NONE);
  EXPECT_FALSE(ComMessage_MethodIs(&m, ""));
}

TEST(ComMessage, EventsAreOfferedFromSlot3Down) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_SENT, nullptr, 0), 0);

  Recorder rec;
  // Slot 2 stays empty to show that a gap is skipped and does not end the walk: the calls are 3,
  // 1, 0.
  m.events[0] = {&rec, Record<0>};
  m.events[1] = {&rec, Record<1>};
  m.events[3] = {&rec, Record<3>};
  EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_SENT, nullptr, 0), 0);
  EXPECT_EQ(rec.calls, (std::vector<int>{3, 1, 0}));

  rec.calls.clear();
  rec.answer[3] = 2;
  EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_SENT, nullptr, 0), 2);
  EXPECT_EQ(rec.calls, (std::vector<int>{3}));

  rec.calls.clear();
  rec.answer[3] = 0;
  // Slot 3 answers 0 and passes the event on, slot 1 answers 3 and stops it, so slot 0 is not
  // reached and 3 is returned.
  rec.answer[1] = 3;
  EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_SENT, nullptr, 0), 3);
  EXPECT_EQ(rec.calls, (std::vector<int>{3, 1}));
}

TEST(ComMessage, CallbacksTakeTheFirstFreeSlotAndAreRemovedByUser) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  Recorder a, b;
  EXPECT_EQ(ComMessage_AddCallback(&m, &a, Record<0>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &b, Record<1>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &a, Record<2>), 0);
  EXPECT_EQ(ComMessage_AddCallback(&m, &b, Record<3>), 0);
  // All four slots are taken by now, so a fifth registration fails even though this user and
  // callback are already present.
  EXPECT_EQ(ComMessage_AddCallback(&m, &a, Record<0>), -1);
  // Removal matches on the user pointer alone and clears every slot it holds, here 0 and 2. The
  // others keep their positions and are not moved down.
  ComMessage_RemoveCallback(&m, &a);
  EXPECT_EQ(m.events[0].callback, nullptr);
  EXPECT_EQ(m.events[2].callback, nullptr);
  EXPECT_EQ(m.events[1].user, &b);
  ComMessage_EventCallback(&m, ComMessage_Event_DONE, nullptr, 0);
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(b.calls, (std::vector<int>{3, 1}));
}

// Spot checks by index: the tables are looked up by numeric value, so an entry inserted or dropped
// in the middle would shift the names after it.
TEST(ComMessage, NameTablesHoldTheirTexts) {
  EXPECT_STREQ(ComMessage_Type_PRI[0], "NONE");
  EXPECT_STREQ(ComMessage_Type_PRI[4], "ConfirmServiceResponse");
  EXPECT_STREQ(ComMessage_Type_PRI[13], "ConfirmSegmentResponse");
  EXPECT_STREQ(ComMessage_State_PRI[8], "RECEIVED");
  EXPECT_STREQ(ComMessage_ProtoType_PRI[1], "WCOM");
  EXPECT_STREQ(ComMessage_ProtoType_PRI[8], "KOVRAN");
  EXPECT_STREQ(ComMessage_Content_PRI[2], "JSON");
  EXPECT_STREQ(ComMessage_Event_PRI[5], "TRANSFERING");
  EXPECT_STREQ(ComMessage_Event_PRI[17], "DECRYPTION_ERROR");
}

TEST(ComMessage, ValuesOutsideTheTablesPrintAsNumbers) {
  EXPECT_STREQ(ComMessage_TypeText(9).c_str(), "Response");
  // 13 is the last named type, so 14 is the first value that falls back to digits.
  EXPECT_STREQ(ComMessage_TypeText(14).c_str(), "14");
  EXPECT_STREQ(ComMessage_TypeText(255).c_str(), "255");
  EXPECT_STREQ(ComMessage_ProtoText(9).c_str(), "9");
  // This value is above the signed 32-bit maximum, so it would print as negative if formatted as a
  // signed int.
  EXPECT_STREQ(ComMessage_StateText(4000000000u).c_str(), "4000000000");
  EXPECT_STREQ(ComMessage_ContentText(3).c_str(), "3");
  EXPECT_STREQ(ComMessage_EventText(18).c_str(), "18");
}

TEST(ComMessage, PrintDumpsEveryLine) {
  ComMessage m = Filled();
  m.type = 200;  // from the wire: no name
  m.proto = 77;
  // Milliseconds since the epoch: 1500 is one and a half seconds, printed as 00:00:01 with the
  // fraction dropped.
  m.time = 1500;
  uint8_t body[4] = {0xde, 0xad, 0xbe, 0xef};
  ComMessage_SetBody(&m, body, 4, 4);
  uint8_t skip = 0;
  // Reading one byte advances the read position, which makes the two dumps differ: BODY shows the
  // 3 unread bytes adbeef, RAW all 4 bytes deadbeef.
  Buffer_ReadUInt8(&m.buffer, &skip);

  CaptureStdout capture;
  ComMessage_Print("T", &m);
  const std::string out = capture.Take();
  const std::string expected =
      "\r\n-----------T-------------\r\n"
      "type(200): 200\r\n"
      "state(0): INIT\r\n"
      "proto(77): 77\r\n"
      "content(2): JSON\r\n"
      "highSpeed: True\r\n"
      "hops: 2\r\n"
      "retry: 3\r\n"
      "time: 1500 (1970-01-01 00:00:01)\r\n"
      "id: UI16(7)\r\n"
      "sequence: UI64(99)\r\n"
      "network: STRING(net)\r\n"
      "src: UI32(1)\r\n"
      "dst: UI32(2)\r\n"
      "function: STRING(Services)\r\n"
      "channel: UI8(3)\r\n"
      "method: STRING(Discover)\r\n"
      "segment.id: UI16(5)\r\n"
      "segment.address: 17\r\n"
      "segment.size = 1200\r\n"
      "cryptography.RSA_Signed: True\r\n"
      "cryptography.RSA_Validated: True\r\n"
      "cryptography.RSA_Encrypted: True\r\n"
      "cryptography.RSA_Decrypted: True\r\n"
      "cryptography.AES_Encrypted: True\r\n"
      "cryptography.AES_Decrypted: True\r\n"
      "BODY(3b): adbeef"
      "\r\nRAW(4b): deadbeef"
      "\r\n-------------------------------\r\n\r";
  EXPECT_EQ(out, expected);
}
