// Which lines of the message layers are log lines (time-stamped, through
// wrintf) and which are plain prints: one row per line, produced by the layer
// itself on a virtual clock whose wall time gives a known stamp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "MessagingTestSupport.h"
#include "messaging/crc16.h"
#include "support/TestSupport.h"

namespace {

// The stamp of VirtualClock's default wall time, 1700000000000 ms.
constexpr char k_Stamp[] = "2023-11-14 22:13:20: ";

// What a row produced: everything printed, and the line looked for.
struct Produced {
  std::string output;
  // Searched for as a substring of output, line end included, so text printed before or after it
  // does not disturb the row.
  std::string line;
};

// Formats one or two addresses with the same %p as the expected line needs. A format with a single
// %p leaves b unused, and the text is cut at 127 characters.
std::string Pointer(const char* format, const void* a, const void* b = nullptr) {
  char text[128];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

// --- link ---------------------------------------------------------------------

// A link connected at once (no open operation), with the given close.
void OpenLink(wComLink* link, int (*close)(void*)) {
  // The first callback reports 0 bytes and the second claims all n bytes as taken, so neither
  // transfer adds an error line of its own. A null close is passed by the rows that do not test
  // closing.
  wComLink_Initialize(
      link, nullptr, nullptr, [](void*, uint8_t*, int) { return 0; }, [](void*, const uint8_t*, int n) { return n; },
      close);
}

// Builds a complete frame: FF, the length with its high byte first, a CRC, the payload, and a
// second CRC. Length 4 gives 5 + 4 + 2 = 11 bytes.
Bytes DataFrame(uint16_t length) {
  Bytes frame = {0xFF, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // Taken before the CRC bytes are appended, as it covers just the three head bytes; the payload
  // has its own check below.
  const uint16_t crc = crc16_X25(frame.data(), 3);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  Bytes payload(length, 0x42);
  const uint16_t pcrc = crc16_X25(payload.data(), length);
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(static_cast<uint8_t>(pcrc >> 8));
  frame.push_back(static_cast<uint8_t>(pcrc));
  return frame;
}

// Both directions are switched off before the pass, which is then expected to call close; its -3
// must come back in the line.
Produced LinkCloseFails() {
  wComLink link{};
  OpenLink(&link, [](void*) { return -3; });
  link.rx.enabled = 0;
  link.tx.enabled = 0;
  CaptureStdout out;
  wComLink_Work(&link, 2000);
  return {out.Take(), "_wComLink->m_Disconnect: -3\r\n"};
}

// A data frame of length bytes fed to a link of that limit and received callback.
Produced LinkReceives(uint16_t length, int32_t limit, int (*received)(void*, ComMessage*, uint64_t), const char* line) {
  wComLink link{};
  OpenLink(&link, nullptr);
  // Set after OpenLink so that the initialization cannot overwrite it; the same holds for the
  // callback below.
  link.m_MaxSize = limit;
  link.m_FuncOut.received = received;
  const Bytes frame = DataFrame(length);
  CaptureStdout out;
  wComLink_Receive(&link, frame.data(), static_cast<uint32_t>(frame.size()), 2000);
  return {out.Take(), line};
}
// One byte over the limit: length 11 against 10. The line names the limit first and the received
// length last. No callback is needed, so it is null.
Produced LinkFrameTooLong() {
  return LinkReceives(11, 10, nullptr, "Warning! wComLink RX exceeded _wComLink->m_MaxSize (10)! > 11\r\n");
}
// Four bytes are far below the limit of 500, so the frame gets as far as the callback, whose -2
// appears in the line.
Produced LinkReceivedFails() {
  return LinkReceives(
      4, 500, [](void*, ComMessage*, uint64_t) { return -2; }, "_wComLink->m_FuncOut.received: -2\r\n");
}

// The layer above writes a packet into memory of its own, larger than a frame holds.
Produced LinkPacketTooLarge() {
  wComLink link{};
  OpenLink(&link, nullptr);
  link.txDeadline = 1u << 30;  // no keep-alive in the way
  link.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) {
    // Static because the message only points at this memory and is still used after the callback
    // has returned. Its 600 bytes exceed the 500 named in the expected line.
    static uint8_t own[600];
    ComMessage_SetBody(m, own, sizeof own, sizeof own);
    return 1;
  };
  CaptureStdout out;
  wComLink_Work(&link, 2000);
  return {out.Take(), "wComLink: packet of 600 bytes refused (limit 500)\r\n"};
}

// --- network --------------------------------------------------------------------

struct Net {
  // A network that is already initialized, driven by Pull for outgoing and Deliver for incoming
  // messages. It has no destructor that disposes the network, so a row that wants the dispose line
  // calls the function itself.
  wComNetwork net{};
  uint8_t area[wComNetwork_PacketMax];
  Net() {
    // Swallows the initialization line, so that the capture a row opens later holds just what its
    // own step prints.
    CaptureStdout quiet;
    wComNetwork_Initialize(&net);
    quiet.Take();
  }
  // Asks the network for one outgoing message, written into area. A smaller room provokes the
  // errors of a header or body that does not fit; it must not exceed the size of area.
  int Pull(uint64_t now, uint32_t room = wComNetwork_PacketMax) {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
    ComMessage_SetBody(&out, area, room, 0);
    return wComNetwork_NextMessage(&net, &out, now);
  }
  // Takes the bytes by value: the message body points into this writable copy, which lives until
  // the call has returned.
  int Deliver(Bytes wire) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, 0);
    m.state = ComMessage_State_RECEIVED;
    ComMessage_SetBody(&m, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()));
    return wComNetwork_MessageReceived(&net, &m, 2000);
  }
};

// A service packet (Service, highSpeed, sequence UI8(0)) with the given body.
Bytes ServicePacket(const std::string& bodyHex) { return FromHex("0102020101000000" + bodyHex); }

// Works on a bare wComNetwork, since the constructor of Net would swallow the very line this row
// looks for.
Produced NetworkInitialize() {
  wComNetwork net{};
  CaptureStdout out;
  wComNetwork_Initialize(&net);
  return {out.Take(), Pointer("wComNetwork_Initialize: %p\r\n", &net)};
}

Produced NetworkDispose() {
  Net n;
  CaptureStdout out;
  wComNetwork_Dispose(&n.net);
  return {out.Take(), Pointer("wComNetwork_Dispose: %p\r\n", &n.net)};
}

// A UI8 sequence takes one byte, the number shown in the line. The size query is enough to trigger
// it; no message has to be sent.
Produced NetworkShortSequence() {
  Net n;
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ComValue_SetUI8(&m.sequence, 1);
  CaptureStdout out;
  wComNetwork_GetMaxSize(&n.net, &m);
  return {out.Take(), "wComNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (1)\r\n"};
}

Produced NetworkRequest() {
  Net n;
  CaptureStdout out;
  n.Pull(2000);
  return {out.Take(), "wComNetwork_NextMessage: Requesting network ID from service.\r\n"};
}

// Sets the counter directly instead of running the earlier requests, so a single pass reaches the
// point where requesting stops.
Produced NetworkTooManyRequests() {
  Net n;
  n.net.requestCount = 6;
  CaptureStdout out;
  n.Pull(2000);
  return {out.Take(), "wComNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n"};
}

// The id and the service state are set by hand, so the pass sends the assignment without a
// preceding exchange. The id is printed with its type, as STRING(plant).
Produced NetworkAssignment() {
  Net n;
  ComValue_SetString(&n.net.networkId, "plant", 0);
  n.net.serviceState = wComNetwork_Service_AssignV2;
  CaptureStdout out;
  n.Pull(2000);
  return {out.Take(), "wComNetwork_NextMessage: Sending network ID: STRING(plant)\r\n"};
}

// The idle service state keeps the pass from producing a service message of its own, so it goes on
// to ask the layer above.
Produced NetworkNextFails() {
  Net n;
  n.net.serviceState = wComNetwork_Service_Idle;
  n.net.m_FuncOut.next = [](void*, ComMessage*, uint64_t) { return -4; };
  CaptureStdout out;
  n.Pull(2000);
  return {out.Take(), "wComNetwork_NextMessage.m_FuncOut.next: -4\r\n"};
}

// A message from above whose header cannot be written into an 8-byte room:
// the failing field first, then the pass's own line.
Produced NetworkFieldDoesNotFit(const char* line) {
  Net n;
  n.net.serviceState = wComNetwork_Service_Idle;
  n.net.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) {
    ComValue_SetUI16(&m->id, 1);
    return 1;
  };
  CaptureStdout out;
  n.Pull(2000, 8);
  return {out.Take(), line};
}
Produced NetworkFieldLine() {
  return NetworkFieldDoesNotFit("wComNetwork_BuildMessage.ComMessage_WriteValue.id: -1\r\n");
}
Produced NetworkDropLine() {
  return NetworkFieldDoesNotFit("wComNetwork_NextMessage.wComNetwork_BuildMessage: -1\r\n");
}

// The header takes 8 of the 16 bytes of room, which leaves 8 for a body of 20. The same pass
// prints the size reached, 8, and then the failed add; each of the two rows below looks for one of
// these lines.
Produced NetworkBodyDoesNotFit(const char* line) {
  Net n;
  n.net.serviceState = wComNetwork_Service_Idle;
  n.net.m_FuncOut.next = [](void*, ComMessage* m, uint64_t) {
    const uint8_t body[20] = {};
    // Reports a message only if the body was stored; otherwise the pass would have nothing to
    // build and the row would fail for its missing line.
    return Buffer_AddBuffer(&m->buffer, body, sizeof body) == 0 ? 1 : 0;
  };
  CaptureStdout out;
  n.Pull(2000, 16);
  return {out.Take(), line};
}
Produced NetworkBodySizeLine() { return NetworkBodyDoesNotFit("_Dst->buffer.m_DataSize: 8\r\n"); }
Produced NetworkBodyAddLine() {
  return NetworkBodyDoesNotFit("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -1\r\n");
}

Produced NetworkUnknownVersion() {
  Net n;
  CaptureStdout out;
  n.Deliver(FromHex("00"));
  return {out.Take(), "Unknown message version received: 0\r\n"};
}

// Each row below cuts or alters the body at a later field, so that reading gets exactly as far as
// the line it expects: version, command, network id, device id.
Produced NetworkService(const std::string& body, const char* line) {
  Net n;
  CaptureStdout out;
  n.Deliver(ServicePacket(body));
  return {out.Take(), line};
}
Produced NetworkServiceNoVersion() {
  return NetworkService("", "wComNetwork_MessageReceived: Failed to read version from service message!\r\n");
}
Produced NetworkServiceBadVersion() {
  return NetworkService("0302", "wComNetwork_MessageReceived: Unknown service message version: 3\r\n");
}
Produced NetworkServiceNoCommand() {
  return NetworkService("02", "wComNetwork_MessageReceived: Failed to read command from service message!\r\n");
}
Produced NetworkServiceBadCommand() {
  return NetworkService("0209", "wComNetwork_MessageReceived: Unknown command in service message: 9\r\n");
}
// The string holds "no" but lacks the closing zero byte that the id "new" has in the other bodies,
// so it cannot be read.
Produced NetworkServiceNoNetworkId() {
  return NetworkService("02020c6e6f",
                        "wComNetwork_MessageReceived: Failed to read networkID from service message!\r\n");
}
// The network id is complete here, and the body ends right after it.
Produced NetworkServiceNoDeviceId() {
  return NetworkService("01020c6e657700",
                        "wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
}
// All sixteen id bytes are present, so the value can be read; it is the conversion to a device id
// that fails.
Produced NetworkServiceDeviceIdNotAComID() {
  return NetworkService("01020c6e6577000e50469327b70745bfb54cc5d8fd31c66c",
                        "wComNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n");
}
// An assignment of version 2: network id STRING(new), device id 50469327-...-020000000001.
constexpr char k_Assignment[] = "02020c6e65770050469327000000000000020000000001";
// The old id in the line is all zeros because the network is fresh. The next row delivers the same
// packet and looks for the other line it prints.
Produced NetworkServiceDeviceIdChanged() {
  return NetworkService(k_Assignment,
                        "wComNetwork_MessageReceived: DeviceID changed from: 00000000-0000-0000-0000-000000000000 "
                        "to: 50469327-0000-0000-0000-020000000001\r\n");
}
Produced NetworkServiceNetworkIdSet() {
  return NetworkService(k_Assignment, "wComNetwork_MessageReceived: Network ID set to: STRING(new)\r\n");
}
// The expected text ends at the carriage return, so whatever follows it is not checked.
Produced NetworkCryptoBits() {
  Net n;
  CaptureStdout out;
  // Cryptography block of version 1 with bits 0x08.
  n.Deliver(FromHex("01020401010000000108"));
  return {out.Take(), "cryptographyBits error!\r"};
}

// --- transport ------------------------------------------------------------------

Produced TransportInitialize() {
  wComTransport t{};
  CaptureStdout out;
  wComTransport_Initialize(&t);
  // Taken before the dispose below, whose own line would otherwise mix into the result; the second
  // capture keeps that line off the test output.
  std::string text = out.Take();
  CaptureStdout quiet;
  wComTransport_Dispose(&t);
  return {text, Pointer("wComTransport_Initialize: %p\r\n", &t)};
}

Produced TransportCreateDevice() {
  wComTransport t{};
  CaptureStdout quiet;
  wComTransport_Initialize(&t);
  quiet.Take();
  ComValue self;
  ComValue_SetUI32(&self, 1);
  wComDevice* device = nullptr;
  CaptureStdout out;
  wComTransport_CreateDevice(&t, &self, nullptr, &device);
  std::string text = out.Take();
  CaptureStdout quiet2;
  wComTransport_Dispose(&t);
  // Built after the call, because the device address is known only once CreateDevice has filled it
  // in.
  return {text, Pointer("wComTransport_CreateDevice: %p > %p\r\n", &t, device)};
}

Produced TransportDispose() {
  wComTransport t{};
  CaptureStdout quiet;
  wComTransport_Initialize(&t);
  quiet.Take();
  CaptureStdout out;
  wComTransport_Dispose(&t);
  return {out.Take(), Pointer("wComTransport_Dispose: %p\r\n", &t)};
}

// Just the title line is compared, not the fields after it. Its leading line break is part of the
// match, so a stamp would have to stand before that break.
Produced ComMessageDump() {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  CaptureStdout out;
  ComMessage_Print("title", &m);
  return {out.Take(), "\r\n-----------title-------------\r\n"};
}

struct Row {
  const char* name;
  bool logged;  // true: a log line (stamped); false: a plain print
  // Takes no arguments, which is why variants of one scenario have small wrapper functions that
  // pass in their expected line.
  Produced (*produce)();
};

const Row k_Rows[] = {
    {"link: close fails", true, LinkCloseFails},
    {"link: frame over the limit", true, LinkFrameTooLong},
    {"link: received fails", true, LinkReceivedFails},
    {"link: packet over the frame", true, LinkPacketTooLarge},
    {"network: initialize", true, NetworkInitialize},
    {"network: dispose", true, NetworkDispose},
    {"network: short sequence", true, NetworkShortSequence},
    {"network: id request", true, NetworkRequest},
    {"network: too many requests", true, NetworkTooManyRequests},
    {"network: id assignment sent", true, NetworkAssignment},
    {"network: next fails", true, NetworkNextFails},
    {"network: field does not fit", true, NetworkFieldLine},
    {"network: message dropped", true, NetworkDropLine},
    {"network: body does not fit, size", true, NetworkBodySizeLine},
    {"network: body does not fit, add", true, NetworkBodyAddLine},
    {"network: unknown version", true, NetworkUnknownVersion},
    {"service: no version", true, NetworkServiceNoVersion},
    {"service: unknown version", true, NetworkServiceBadVersion},
    {"service: no command", true, NetworkServiceNoCommand},
    {"service: unknown command", true, NetworkServiceBadCommand},
    {"service: no network id", true, NetworkServiceNoNetworkId},
    {"service: no device id", true, NetworkServiceNoDeviceId},
    {"service: device id not a ComID", true, NetworkServiceDeviceIdNotAComID},
    {"service: device id changed", true, NetworkServiceDeviceIdChanged},
    {"service: network id set", true, NetworkServiceNetworkIdSet},
    {"network: cryptography bits", false, NetworkCryptoBits},
    {"transport: initialize", true, TransportInitialize},
    {"transport: create device", true, TransportCreateDevice},
    {"transport: dispose", true, TransportDispose},
    {"message: dump", false, ComMessageDump},
};

// Found by gtest through the type's namespace; failure messages then show the row's name instead
// of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class MessagingLogLines : public ::testing::TestWithParam<Row> {
 protected:
  // Constructed before the test body runs, so the wall time is already the one of k_Stamp when the
  // row produces its output.
  VirtualClock clock_;
};

TEST_P(MessagingLogLines, LogsAreStampedPrintsAreNot) {
  const Row& row = GetParam();
  const Produced p = row.produce();
  const size_t at = p.output.find(p.line);
  // Must stop the test: the stamp check below needs a real position.
  ASSERT_NE(at, std::string::npos) << row.name << ": the line is missing from\n" << p.output;
  // The stamp has 21 characters, sizeof less the closing zero, and must stand directly before the
  // line. The first condition keeps the subtraction from wrapping when the line starts earlier
  // than position 21, as in a plain print at the very start.
  const bool stamped =
      at >= sizeof k_Stamp - 1 && p.output.compare(at - (sizeof k_Stamp - 1), sizeof k_Stamp - 1, k_Stamp) == 0;
  EXPECT_EQ(stamped, row.logged) << row.name << ":\n" << p.output;
}

// Test names may not contain spaces or punctuation, so "link: close fails" becomes
// "linkclosefails". Row names must therefore still differ after everything but letters and digits
// is dropped.
INSTANTIATE_TEST_SUITE_P(Rows, MessagingLogLines, ::testing::ValuesIn(k_Rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can have.
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
