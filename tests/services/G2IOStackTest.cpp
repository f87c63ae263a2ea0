// The IO-point service through the real message stack: two controllers'
// stacks joined on the main bus (each a bus with a device and a "Cloud"
// interface over one end of a socket pair), real key pairs, signed JSON
// requests checked by the receiving device, timed writes across a restart,
// bindings between the two controllers' points, and "GetCDB" exports that
// travel as segmented transfers and are read by the second implementation of
// the file layout.
#include <sys/stat.h>

#include "G2IOTestSupport.h"
#include "core/foundation/EventHooks.h"
#include "messaging/Auth_Client.h"
#include "messaging/BusStack.h"
#include "messaging/ComKey.h"

namespace {

constexpr const char* k_IdA = "0a0a0a0a-1111-4000-8000-00000000000a";  // the user's side, later a second controller
constexpr const char* k_IdB = "0b0b0b0b-2222-4000-8000-00000000000b";  // the controller
constexpr const char* k_Point = "5ca10000-0000-4000-8000-000000000001";
constexpr const char* k_Source = "5ca10000-0000-4000-8000-000000000002";

std::string Id(const char* uuid) { return std::string("UUID(") + uuid + ")"; }

struct Stack : BusStackFixture {
  G2IODevice controller{};  // on B
  G2IODevice second{};      // on A, when a test makes A a controller too
  JanssonPtr config;
  wComSession* user = nullptr;  // A's session to B's IO-point service
  std::vector<std::unique_ptr<TestPoint>> points;
  std::vector<G2IODevice*> services;  // stepped with the stacks

  // Both devices' key pairs, made in the test's folder before the devices load them.
  void MakeKeys() override {
    mkdir("certs", 0700);
    CaptureStdout q;
    StateMachineWorker_Initialize();
    for (const char* id : {k_IdA, k_IdB}) {
      int r = 0;
      for (int attempt = 0; attempt < 4 && r == 0; ++attempt) r = ComKey_DeviceKeyStep(id);
      EXPECT_EQ(r, 1) << id;
    }
    q.Take();
  }
  void SetUp() override {
    BusStackFixture::SetUp();
    config = Json(R"J({"name":"ZED01","rights":"00000000-0000-0000-0000-000000000000#LRWCD;"})J");
    g_DorvCore.config = config.get();
    CaptureStdout q;
    ASSERT_EQ(G2IODevice_Initialize(&controller, "ZED01", b.device), 0);
    q.Take();
    g_G2IODevice = &controller;
    services.push_back(&controller);
    user = a.Session(G2IODevice_ServiceId, StringValue(G2IODevice_Function), UI8Value(G2IODevice_ServiceChannel), &idB);
  }
  void TearDown() override {
    CaptureStdout q;
    points.clear();
    for (G2IODevice* s : services) G2IODevice_Dispose(s);
    g_G2IODevice = nullptr;
    g_DorvCore.config = nullptr;
    q.Take();
    BusStackFixture::TearDown();
    CaptureStdout q2;
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    q2.Take();
  }

  // A point made in service's table, as a block of that controller would make it.
  G2IO* Make(G2IODevice* service, const char* uuid, uint32_t direction, uint32_t scope, const char* conf = "{}") {
    auto p = std::make_unique<TestPoint>();
    const ComValue id = UuidValue(uuid);
    JanssonPtr c = Json(conf);
    G2IODevice* was = g_G2IODevice;
    g_G2IODevice = service;
    CaptureStdout q;
    const int r = G2IO_Initialize(&p->io, &id, direction, ComValue_Type_DOUBLE, scope, c.get());
    log += q.Take();
    g_G2IODevice = was;
    EXPECT_EQ(r, 0);
    p->made = r == 0;
    points.push_back(std::move(p));
    return &points.back()->io;
  }
  // Runs both stacks, and every service's task after each step, for ms of virtual time or until done.
  bool Go(uint64_t ms, const std::function<bool()>& done = nullptr) {
    return Run(ms, [&] {
      for (G2IODevice* s : services) G2IODevice_TaskWork(s->task, Now());
      return done && done();
    });
  }

  // A JSON request of A to B, signed with A's key when sign is set.
  void SendJSON(const char* method, const std::string& text, Watch* watch, bool sign = true, bool spoil = false) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(user, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
    m->content = ComMessage_Content_JSON;
    Bytes body(text.begin(), text.end());
    body.push_back(0);
    if (sign) {
      ComKey* key = ComPrivateKey_SoftUnlock(a.device->privateKey);
      ASSERT_NE(key, nullptr);
      uint8_t signature[ComKey_MaxModulus];
      size_t n = sizeof signature;
      ASSERT_EQ(ComKey_CreateSignature(key, body.data(), body.size(), signature, &n), 0);
      if (spoil) signature[10] ^= 1;
      Buffer_AddBuffer(&m->buffer, a.device->privateKey->id.bytes, 16);
      Buffer_AddUInt8(&m->buffer, static_cast<uint8_t>(n));
      Buffer_AddBuffer(&m->buffer, signature, static_cast<uint32_t>(n));
      m->cryptography.RSA_Signed = 1;
    }
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    ASSERT_EQ(wComSession_SendMessage(user, m, 3000, 1, Watch::Callback, watch), 0);
  }
  // The {"code","data"} answer of a JSON request, once it has come.
  JanssonPtr Answer(Watch& watch, uint64_t within = 2000) {
    Go(within, [&] { return !watch.replies.empty(); });
    if (watch.replies.empty()) return nullptr;
    const Bytes& r = watch.replies[0];
    return Json(std::string(r.begin(), std::find(r.begin(), r.end(), 0)));
  }
  // A binary request of A to B; the reply's body once it has come.
  Bytes Request(const char* method, const Bytes& body, uint64_t within = 5000) {
    ComMessage* m = nullptr;
    Watch watch;
    EXPECT_EQ(wComSession_CreateMessage(user, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
    Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(wComSession_SendMessage(user, m, 4000, 1, Watch::Callback, &watch), 0);
    Go(within, [&] { return !watch.replies.empty(); });
    return watch.replies.empty() ? Bytes{} : watch.replies[0];
  }
  std::string WriteBody(const char* value, int time = -1) {
    std::string body = R"J({"id":")J" + Id(k_Point) + R"J(","value":")J" + value + "\"";
    if (time >= 0) body += ",\"time\":" + std::to_string(time);
    return body + "}";
  }
};

TEST_F(Stack, ASignedWriteWithTheDefaultRightsIsAnsweredAndTaken) {
  G2IO* p = Make(&controller, k_Point, G2IO_Direction_Input, 4, R"J({"path":"Plant/Set"})J");
  Watch watch;
  SendJSON("write", WriteBody("DOUBLE(21.5)"), &watch);
  JanssonPtr answer = Answer(watch);
  ASSERT_NE(answer, nullptr) << log;
  EXPECT_EQ(Dump(answer.get()), R"J({"code":0,"data":{}})J");
  EXPECT_EQ(TextOf(p->value), "DOUBLE(21.5000)");
  // The writer in the change log is the key that signed the request.
  const std::string changes = ReadFileText("G2IO/write/" + Id(k_Point) + ".log");
  EXPECT_NE(changes.find(",DOUBLE(0.0000),DOUBLE(21.5000)," + std::string(k_IdA) + ",0\r\n"), std::string::npos)
      << changes;
}

TEST_F(Stack, AWriteIsDeniedWhenTheDefaultEntrySaysX) {
  G2IO* p = Make(&controller, k_Point, G2IO_Direction_Input, 4);
  wString_Set(&controller.rights,
              "00000000-0000-0000-0000-000000000000#LRXCD;U-0a0a0a0a-1111-4000-8000-00000000000a#LRWCD;");
  Watch watch;
  SendJSON("write", WriteBody("DOUBLE(21.5)"), &watch);
  JanssonPtr answer = Answer(watch);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Dump(answer.get()), R"J({"code":-123,"data":{}})J");
  EXPECT_EQ(TextOf(p->value), "DOUBLE(0.0000)");
}

TEST_F(Stack, AWriteThatIsNotSignedOrWhoseSignatureFailsGetsNoAnswer) {
  G2IO* p = Make(&controller, k_Point, G2IO_Direction_Input, 4);
  for (bool spoil : {false, true}) {
    SCOPED_TRACE(spoil ? "a spoilt signature" : "unsigned");
    Watch watch;
    SendJSON("write", WriteBody("DOUBLE(21.5)"), &watch, spoil, spoil);
    // Until the transport has let go of the request, which reports its removal to the watch.
    Go(4000, [&] { return watch.Has(ComMessage_Event_REMOVED); });
    EXPECT_TRUE(watch.replies.empty());
    EXPECT_TRUE(watch.Has(ComMessage_Event_TIMEOUT));
    EXPECT_EQ(TextOf(p->value), "DOUBLE(0.0000)");
  }
  EXPECT_NE(log.find("Method: \"write\"\r\n"), std::string::npos);
  // The same request signed is taken: the service was reachable all along.
  Watch watch;
  SendJSON("write", WriteBody("DOUBLE(21.5)"), &watch);
  ASSERT_NE(Answer(watch), nullptr);
  EXPECT_EQ(TextOf(p->value), "DOUBLE(21.5000)");
}

TEST_F(Stack, ATimedWriteReturnsAfterFiveSecondsAcrossARestart) {
  G2IO* p = Make(&controller, k_Point, G2IO_Direction_Input, 4, R"J({"path":"Plant/Set"})J");
  const ComValue before = Double(19.0);
  ASSERT_EQ(G2IO_SetValue(p, &before), 1);
  Watch watch;
  SendJSON("write", WriteBody("DOUBLE(25.0)", 5000), &watch);
  JanssonPtr answer = Answer(watch);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(answer.get(), "code")), 0);
  EXPECT_EQ(TextOf(p->value), "DOUBLE(25.0000)");
  const uint64_t written = clock.realtime();
  Go(2000);

  // The controller restarts: the block's point and the service go and come back.
  points.clear();
  {
    CaptureStdout q;
    G2IODevice_Dispose(&controller);
    ASSERT_EQ(G2IODevice_Initialize(&controller, "ZED01", b.device), 0);
    q.Take();
  }
  g_G2IODevice = &controller;
  p = Make(&controller, k_Point, G2IO_Direction_Input, 4, R"J({"path":"Plant/Set"})J");
  EXPECT_EQ(TextOf(p->value), "DOUBLE(25.0000)");
  EXPECT_EQ(TextOf(p->timerValue), "DOUBLE(19.0000)");

  Go(written + 4900 - clock.realtime());
  EXPECT_EQ(TextOf(p->value), "DOUBLE(25.0000)");
  Go(200);
  EXPECT_EQ(TextOf(p->value), "DOUBLE(19.0000)");
  JanssonPtr doc = PointFile(p);
  EXPECT_STREQ(jansson_readString(doc.get(), "timer_value"), "");
  EXPECT_EQ(json_integer_value(json_object_get(doc.get(), "timer_time")), 0);
}

TEST_F(Stack, AnOutputOfOneControllerDrivesAnInputOfTheOtherOverTheMainBus) {
  {
    CaptureStdout q;
    ASSERT_EQ(G2IODevice_Initialize(&second, "ZED02", a.device), 0);
    q.Take();
  }
  services.push_back(&second);
  G2IO* source = Make(&second, k_Source, G2IO_Direction_Output, 4);
  G2IO* target = Make(&controller, k_Point, G2IO_Direction_Input, 4);
  JanssonPtr list = Json(R"J([{"id":")J" + Id(k_Point) + R"J(","mode":1}])J");
  G2IO_Connections_SetList(source->connections, list.get(), 0);
  const ComValue v = Double(42.0);
  G2IO_SetValue(source, &v);

  ASSERT_TRUE(Go(5000, [&] { return ComValue_Compare(&target->value, &v) == 0; })) << log;
  auto* out = static_cast<G2IO_Connection*>(source->connections->entries.head->data);
  EXPECT_EQ(ComValue_Compare(&out->remoteAddress, &idB), 0);
  // The input knows its source on A's device.
  ASSERT_EQ(target->connections->entries.count, 1);
  auto* in = static_cast<G2IO_Connection*>(target->connections->entries.head->data);
  EXPECT_EQ(in->dynamic, 1);
  EXPECT_EQ(ComValue_Compare(&in->remoteAddress, &idA), 0);

  // New values follow within a second.
  const ComValue w = Double(43.5);
  G2IO_SetValue(source, &w);
  EXPECT_TRUE(Go(1000, [&] { return ComValue_Compare(&target->value, &w) == 0; }));

  // An exclusive binding configured on the input finds its source on A by
  // itself, and makes the input refuse remote writes.
  JanssonPtr exclusive = Json(R"J([{"id":")J" + Id(k_Source) + R"J(","mode":0}])J");
  G2IO_Connections_SetList(target->connections, exclusive.get(), 0);
  in = static_cast<G2IO_Connection*>(target->connections->entries.head->data);
  ASSERT_TRUE(Go(3000, [&] { return in->remoteAddress.type != ComValue_Type_NONE; }));
  EXPECT_EQ(ComValue_Compare(&in->remoteAddress, &idA), 0);
  EXPECT_EQ(G2IO_GetWritable(target), 0);
  const ComValue x = Double(44.0);
  G2IO_SetValue(source, &x);
  EXPECT_TRUE(Go(1000, [&] { return ComValue_Compare(&target->value, &x) == 0; }));
}

TEST_F(Stack, GetCDBExportsTravelInSegmentsAndReadWithTheReference) {
  G2IO* p = Make(&controller, k_Point, G2IO_Direction_Input, 4);
  // A day of 15-minute values in the point's log file.
  {
    CaptureStdout q;
    ASSERT_GE(ChronoDB_InitializePtr(&p->log, G2IO_LogFolder, k_Point), 0);
    ASSERT_EQ(ChronoDB_Create(p->log, k_TenAM, 15 * k_Minute, ComValue_Type_DOUBLE), 0);
    for (int i = 0; i < 96; ++i) {
      uint64_t t = k_TenAM + i * 15 * k_Minute;
      const ComValue v = Double(i * 0.5);
      ASSERT_EQ(ChronoDB_SetValue(p->log, &t, &v), 0);
    }
    q.Take();
  }
  Body b;
  b.U8(1).Value(UuidValue(k_Point)).U8(1).U64(k_TenAM).U64(k_TenAM + 24 * k_Hour).U64(15 * k_Minute);
  Bytes reply = Request("GetCDB", b.bytes);
  ASSERT_GT(reply.size(), 500u) << log;  // more than one frame carries
  Reader r(reply);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.I8(), 0);
  const uint16_t size = r.U16();
  const Bytes file = r.Rest();
  EXPECT_EQ(size, file.size());
  EXPECT_EQ(file.size(), ChronoDB_HeaderSize + 12 * 66);
  ASSERT_TRUE(WriteFileText("export.cdb", std::string(file.begin(), file.end())));
  const std::string dump = Reference("dump export.cdb");
  EXPECT_NE(dump.find("crc ok\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("interval 900000\n"), std::string::npos);
  EXPECT_EQ(CountText(dump, "slot "), 96u);
  EXPECT_NE(dump.find("slot 95 " + std::to_string(k_TenAM + 95 * 15 * k_Minute) + " 47.5\n"), std::string::npos);

  // GetValue on the same road.
  Body g;
  g.U8(1).Value(UuidValue(k_Point)).U64(k_TenAM + 10 * 15 * k_Minute + 1);
  Bytes value = Request("GetValue", g.bytes);
  Reader v(value);
  EXPECT_EQ(v.U8(), 1);
  EXPECT_EQ(v.I8(), 0);
  EXPECT_EQ(v.U64(), k_TenAM + 10 * 15 * k_Minute);
  EXPECT_EQ(TextOf(v.Value()), "DOUBLE(5.0000)");
}

}  // namespace
