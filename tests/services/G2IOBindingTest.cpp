// Bindings between IO points: an output delivering to a point of the same
// controller by direct calls, or searching for it on the network and sending
// it "Events"; an input accepting values (exclusive and shared bindings,
// dynamic bindings and their expiry); the receiving side of "Search" and
// "Events", whose events are taken only from the device their source is known
// on; bindings released while their message is still out.
#include "G2IOTestSupport.h"

namespace {

constexpr const char* k_Out = "0ca10000-0000-4000-8000-000000000001";  // an output point
constexpr const char* k_In = "0ca10000-0000-4000-8000-000000000002";   // an input point
constexpr const char* k_Other = "0ca10000-0000-4000-8000-000000000003";
constexpr const char* k_Far = "0ca10000-0000-4000-8000-0000000000ff";  // a point on another device

std::string Id(const char* uuid) { return std::string("UUID(") + uuid + ")"; }
std::string Con(const char* uuid, int mode) {
  return R"J([{"id":")J" + Id(uuid) + R"J(","mode":)J" + std::to_string(mode) + "}]";
}

struct Bindings : G2IOFixture {
  G2IO_Connection* Binding(G2IO* p, const char* target) {
    const ComValue id = UuidValue(target);
    for (LinkedList_Node* n = p->connections->entries.head; n != nullptr; n = n->next) {
      auto* c = static_cast<G2IO_Connection*>(n->data);
      if (ComValue_Compare(&c->target, &id) == 0) return c;
    }
    return nullptr;
  }
  void Bind(G2IO* p, const std::string& list) {
    JanssonPtr a = Json(list);
    CaptureStdout q;
    G2IO_Connections_SetList(p->connections, a.get(), 0);
    log += q.Take();
  }
  int Events(G2IO* p, const char* source, uint8_t bits, uint32_t mode, const ComValue& v, const ComValue* from) {
    const ComValue s = UuidValue(source);
    CaptureStdout q;
    const int r = from != nullptr ? G2IO_RemoteEventsFrom(p, from, &s, bits, mode, &v, Now())
                                  : G2IO_RemoteEvents(p, &s, bits, mode, &v, Now());
    log += q.Take();
    return r;
  }
  // An "Events" request of the peer (or of from) for target.
  int EventsMessage(const char* target, const char* source, uint8_t bits, uint8_t mode, const ComValue& v,
                    const ComValue* from = nullptr, uint32_t type = ComMessage_Type_Request) {
    Body b;
    b.U8(1).Value(UuidValue(target)).Value(UuidValue(source)).U8(bits).U8(mode).Value(v);
    return Binary("Events", b.bytes, type, G2IODevice_BindingChannel, from);
  }
  // The code of the single reply of a method sent since the last call.
  int ReplyCode(const char* method) {
    std::vector<Sent> r = Replies(method);
    if (r.size() != 1) return 99;
    Reader in(r[0].body);
    EXPECT_EQ(in.U8(), 1);
    return in.I8();
  }
};

TEST_F(Bindings, AnOutputDeliversToAnInputOfThisControllerByDirectCalls) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  Bind(out, Con(k_In, 1));
  Run(100);
  EXPECT_NE(log.find("G2IO " + Id(k_Out) + " is connected to internal G2IO " + Id(k_In)), std::string::npos) << log;
  G2IO_Connection* c = Binding(out, k_In);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->internalSlot, nullptr);
  EXPECT_EQ(c->internalSlot->point, in);
  EXPECT_EQ(c->internalSlot->count, 2);  // the point and the binding that found it
  // The input knows its source as a dynamic binding; no message went out.
  G2IO_Connection* back = Binding(in, k_Out);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->dynamic, 1);
  EXPECT_EQ(Take(ComMessage_Type_Request, "Search").size(), 0u);
  EXPECT_EQ(Take(ComMessage_Type_Request, "Events").size(), 0u);

  const ComValue v = Double(21.5);
  G2IO_SetValue(out, &v);
  Run(20);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(21.5000)");
  // Ten deliveries half a second apart, then only on events (and after a minute).
  Run(20 * k_Second, 100);
  EXPECT_EQ(c->deliveries, G2IO_FastDeliveries + 1);

  // The target goes: the binding lets go of the slot and searches again.
  Dispose(in);
  Run(20);
  EXPECT_EQ(c->internalSlot, nullptr);
  EXPECT_GE(Take(ComMessage_Type_Request, "Search").size(), 1u);
}

TEST_F(Bindings, AnExclusiveBindingKeepsDeliveringItsValueAsAKeepAlive) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_BOOL, 4);
  G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_BOOL, 4);
  Bind(out, Con(k_In, 0));
  const ComValue on = Bool(true);
  G2IO_SetValue(out, &on);
  Run(100);
  EXPECT_EQ(TextOf(in->value), "BOOL(True)");
  // Someone changes the input behind the binding's back: the periodic delivery puts it right.
  in->value = Bool(false);
  Run(61 * k_Second, 100);
  EXPECT_EQ(TextOf(in->value), "BOOL(True)");
  // While that exclusive binding lives, the input is not writable.
  EXPECT_EQ(G2IO_GetWritable(in), 0);
}

// What an input answers to a source, given the bindings it already has.
struct RemoteRow {
  const char* name;
  const char* existing;  // bindings of the input (a list text)
  bool timeOut;          // let those bindings time out first
  const char* source;
  uint8_t bits;
  int result;
  bool valueTaken;
  bool dynamicAdded;
};

TEST_F(Bindings, AnInputTakesEventsAsItsBindingsAllow) {
  const RemoteRow rows[] = {
      {"no binding yet", "[]", false, k_Other, G2IO_Event_ValueChanged, 0, true, true},
      {"exclusive to another source", "EXCL", false, k_Other, G2IO_Event_ValueChanged, 1, false, false},
      {"exclusive to another, timed out", "EXCL", true, k_Other, G2IO_Event_ValueChanged, 1, false, false},
      {"exclusive to this source", "EXCL", false, k_Out, G2IO_Event_ValueChanged, 0, true, false},
      {"shared with another source", "SHARED", false, k_Other, G2IO_Event_ValueChanged, 0, true, true},
      {"settings bits only", "[]", false, k_Other, G2IO_Event_SettingsChanged, 0, false, true},
      {"periodic bits", "[]", false, k_Other, G2IO_Event_Periodic, 0, true, true},
  };
  int n = 0;
  for (const RemoteRow& row : rows) {
    SCOPED_TRACE(row.name);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "1ca10000-0000-4000-8000-%012d", n++);
    G2IO* in = Make(uuid, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
    ASSERT_NE(in, nullptr);
    const std::string existing = std::string(row.existing) == "EXCL"     ? Con(k_Out, 0)
                                 : std::string(row.existing) == "SHARED" ? Con(k_Out, 1)
                                                                         : "[]";
    Bind(in, existing);
    Run(20);
    if (row.timeOut) Run(G2IO_ConnectionTimeoutMS + k_Second, 1000);
    const int before = in->connections->entries.count;
    EXPECT_EQ(Events(in, row.source, row.bits, 1, Double(5.0), nullptr), row.result);
    EXPECT_EQ(TextOf(in->value), row.valueTaken ? "DOUBLE(5.0000)" : "DOUBLE(0.0000)");
    EXPECT_EQ(in->connections->entries.count, before + (row.dynamicAdded ? 1 : 0));
    Dispose(in);
  }
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  EXPECT_EQ(Events(out, k_Other, G2IO_Event_ValueChanged, 1, Double(5.0), nullptr), -1);
  EXPECT_NE(log.find("m_Direction = G2IO_Direction_Output\r\n"), std::string::npos);
}

TEST_F(Bindings, AValueOfAnotherKindIsTakenInThePointsOwnType) {
  G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_BOOL, 4);
  EXPECT_EQ(Events(in, k_Other, G2IO_Event_ValueChanged, 1, Double(1.0), nullptr), 0);
  EXPECT_EQ(TextOf(in->value), "BOOL(True)");
  G2IO* text = Make(k_Out, G2IO_Direction_Input, ComValue_Type_STRING, 4);
  EXPECT_EQ(Events(text, k_Other, G2IO_Event_ValueChanged, 1, Double(2.5), nullptr), 0);
  EXPECT_EQ(TextOf(text->value), "STRING(2.5000)");
}

// A dynamic binding goes when its source has been silent for its deadline.
TEST_F(Bindings, ADynamicBindingExpiresAfterItsSourcesSilence) {
  struct Row {
    const char* name;
    bool local;  // the source is a point of this controller
    uint64_t silence;
  };
  const Row rows[] = {{"a source on another device", false, G2IO_RemoteSourceTimeoutMS},
                      {"a source of this controller", true, G2IO_ConnectionTimeoutMS}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
    G2IO* local = row.local ? Make(k_Other, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4) : nullptr;
    const ComValue from = peer;
    ASSERT_EQ(
        Events(in, row.local ? k_Other : k_Far, G2IO_Event_ValueChanged, 1, Double(1.0), row.local ? nullptr : &from),
        0);
    Run(2 * k_Second, 100);  // the local source is found in the table
    // Renewed by the source while it speaks.
    ASSERT_EQ(Events(in, row.local ? k_Other : k_Far, G2IO_Event_Periodic, 1, Double(1.0), row.local ? nullptr : &from),
              0);
    Run(row.silence - 10 * k_Second, 1000);
    EXPECT_EQ(in->connections->entries.count, 1);
    Run(12 * k_Second, 1000);
    EXPECT_EQ(in->connections->entries.count, 0);
    EXPECT_NE(log.find("has timed out!\r\n"), std::string::npos);
    EXPECT_NE(log.find("Disposing dynamic created connection " + Id(k_In)), std::string::npos);
    Dispose(in);
    if (local != nullptr) Dispose(local);
  }
}

TEST_F(Bindings, ReplacingTheBindingsOfAnyPointRemovesEveryDynamicBinding) {
  G2IO* a = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  G2IO* b = Make(k_Other, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  G2IO* c = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  const ComValue from = peer;
  Events(a, k_Far, G2IO_Event_ValueChanged, 1, Double(1.0), &from);
  Events(b, k_Far, G2IO_Event_ValueChanged, 1, Double(1.0), &from);
  Bind(b, "[]");  // b's own dynamic binding goes at once, being unlisted
  EXPECT_EQ(b->connections->entries.count, 0);
  Bind(c, Con(k_Far, 1));
  EXPECT_EQ(a->connections->entries.count, 1);
  Run(20);
  EXPECT_EQ(a->connections->entries.count, 0);
  EXPECT_NE(log.find("has been cleared!\r\n"), std::string::npos);
  // The configured binding stays.
  EXPECT_EQ(c->connections->entries.count, 1);

  // A dynamic binding that is then configured is no longer cleared.
  Events(a, k_Far, G2IO_Event_ValueChanged, 1, Double(1.0), &from);
  Bind(a, Con(k_Far, 1));
  Run(20);
  ASSERT_EQ(a->connections->entries.count, 1);
  EXPECT_EQ(Binding(a, k_Far)->dynamic, 0);
}

TEST_F(Bindings, TheListIsStoredAsConAndModeChangesAreTaken) {
  G2IO* p = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"J({"path":"P"})J");
  Bind(p, Con(k_Far, 1));
  Run(1500);
  JanssonPtr doc = PointFile(p);
  EXPECT_EQ(Dump(json_object_get(doc.get(), "con")), Con(k_Far, 1));
  Bind(p, Con(k_Far, 0));
  EXPECT_NE(log.find("Mode changed to: 0\r\n"), std::string::npos);
  EXPECT_EQ(Binding(p, k_Far)->mode, 0u);
  // Entries that cannot be used are skipped: no id, an id that does not
  // parse, a mode out of range (taken as 0).
  Bind(p, R"J([{"mode":1},{"id":"UUID(nope)"},{"id":"UUID(0ca10000-0000-4000-8000-000000000003)","mode":7},5])J");
  EXPECT_NE(log.find("Warning! Failed to parse ComValue \"UUID(nope)\" for G2IO connection!"), std::string::npos);
  ASSERT_EQ(p->connections->entries.count, 1);
  EXPECT_EQ(Binding(p, k_Other)->mode, 0u);
  // A "con" that is not an array removes every binding.
  Bind(p, R"J({"id":"x"})J");
  EXPECT_EQ(p->connections->entries.count, 0);
  Run(1500);
  EXPECT_EQ(Dump(json_object_get(PointFile(p).get(), "con")), "[]");
  Dispose(p);

  // The file's "con" comes back at start-up.
  p = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"J({"path":"P"})J");
  EXPECT_EQ(p->connections->entries.count, 0);
  Bind(p, Con(k_Out, 1));
  Run(1500);
  Dispose(p);
  p = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"J({"path":"P"})J");
  ASSERT_NE(Binding(p, k_Out), nullptr);
  EXPECT_EQ(Binding(p, k_Out)->dynamic, 0);
}

TEST_F(Bindings, APointTakesAtMost64Bindings) {
  G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  const ComValue from = peer;
  for (int i = 0; i < G2IO_MaxConnections; ++i) {
    char uuid[37];
    snprintf(uuid, sizeof uuid, "2ca10000-0000-4000-8000-%012d", i);
    ASSERT_EQ(Events(in, uuid, G2IO_Event_ValueChanged, 1, Double(1.0), &from), 0) << i;
  }
  EXPECT_EQ(Events(in, "2ca10000-0000-4000-8000-999999999999", G2IO_Event_ValueChanged, 1, Double(2.0), &from), -1);
  EXPECT_EQ(in->connections->entries.count, G2IO_MaxConnections);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(1.0000)");
}

// --- over the network ----------------------------------------------------------------

TEST_F(Bindings, AnOutputSearchesTheNetworkAndSendsEventsToTheDeviceThatAnswered) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(out, Con(k_Far, 1));
  Run(20);
  std::vector<Sent> searches = Take(ComMessage_Type_Request, "Search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header.dst.type, ComValue_Type_NONE);  // to every device
  EXPECT_EQ(ComValue_Get<uint8_t>(&searches[0].header.channel), G2IODevice_BindingChannel);
  {
    Reader r(searches[0].body);
    EXPECT_EQ(r.U8(), 1);
    EXPECT_EQ(TextOf(r.Value()), Id(k_Far));
  }
  // One search at a time, once a second.
  Run(500);
  EXPECT_EQ(Take(ComMessage_Type_Request, "Search").size(), 0u);

  // The answer -1 (a point below level 4) still tells where the point is.
  ComMessage answer;
  ComMessage_Initialize(&answer, ComMessage_Type_Response, 0);
  answer.state = ComMessage_State_RECEIVED;
  answer.id = searches[0].header.id;
  answer.src = peer;
  answer.dst = self;
  Bytes body = {1, 0xFF};
  ComMessage_SetBody(&answer, body.data(), 2, 2);
  {
    CaptureStdout q;
    wComTransport_MessageReceived(&t, &answer, Now());
    log += q.Take();
  }
  G2IO_Connection* c = Binding(out, k_Far);
  EXPECT_EQ(ComValue_Compare(&c->remoteAddress, &peer), 0);
  EXPECT_NE(log.find("is connected to external G2IO " + TextOf(peer) + " > " + Id(k_Far)), std::string::npos);

  const ComValue v = Double(3.25);
  G2IO_SetValue(out, &v);
  Run(100);
  std::vector<Sent> events = Take(ComMessage_Type_Request, "Events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ComValue_Compare(&events[0].header.dst, &peer), 0);
  Reader r(events[0].body);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(TextOf(r.Value()), Id(k_Far));
  EXPECT_EQ(TextOf(r.Value()), Id(k_Out));
  // Created, the new value, and the settings change of storing the list as "con".
  EXPECT_EQ(r.U8(), G2IO_Event_Created | G2IO_Event_ValueChanged | G2IO_Event_SettingsChanged);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(TextOf(r.Value()), "DOUBLE(3.2500)");
  EXPECT_EQ(r.Left(), 0u);
  // Unanswered, the request goes after its time-out; then a keep-alive after a minute.
  Run(2 * k_Second, 100);
  EXPECT_EQ(c->sending, 0);
  Run(60 * k_Second, 500);
  EXPECT_EQ(Take(ComMessage_Type_Request, "Events").size(), 1u);
}

TEST_F(Bindings, AnExclusiveBindingToAnotherDeviceSendsItsKeepAliveAsPeriodic) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(out, Con(k_Far, 0));
  G2IO_Connection* c = Binding(out, k_Far);
  c->remoteAddress = peer;  // as if a search had been answered
  Run(100);
  ASSERT_EQ(Take(ComMessage_Type_Request, "Events").size(), 1u);
  Run(61 * k_Second, 500);
  std::vector<Sent> events = Take(ComMessage_Type_Request, "Events");
  ASSERT_EQ(events.size(), 1u);
  Reader r(events[0].body);
  r.U8();
  r.Value();
  r.Value();
  EXPECT_EQ(r.U8(), G2IO_Event_Periodic);
  EXPECT_EQ(r.U8(), 0);
}

TEST_F(Bindings, SearchIsAnsweredForAPointOfAnyLevelWithItsCode) {
  Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 3);
  Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 5);
  struct Row {
    const char* id;
    int code;  // 99: no answer
  };
  for (const Row& row : {Row{k_In, -1}, Row{k_Out, 0}, Row{k_Far, 99}}) {
    SCOPED_TRACE(row.id);
    Body b;
    b.U8(1).Value(UuidValue(row.id));
    EXPECT_EQ(Binary("Search", b.bytes, ComMessage_Type_Request, G2IODevice_BindingChannel), 1);
    EXPECT_EQ(ReplyCode("Search"), row.code);
  }
  EXPECT_NE(log.find("Not found!\r"), std::string::npos);
  // A search without its version byte is taken and not answered.
  EXPECT_EQ(Binary("Search", Bytes{2}, ComMessage_Type_Request, G2IODevice_BindingChannel), 1);
  EXPECT_EQ(ReplyCode("Search"), 99);
}

TEST_F(Bindings, EventsAreTakenOnlyFromTheDeviceTheSourceIsKnownOn) {
  G2IO* in = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  G2IO* local = Make(k_Other, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  const ComValue intruder = UuidValue("0dddd000-0000-4000-8000-00000000dddd");
  ASSERT_NE(local, nullptr);

  // The first events of a new source bind it to the device that sent them.
  EXPECT_EQ(EventsMessage(k_In, k_Far, G2IO_Event_ValueChanged, 1, Double(1.0)), 1);
  EXPECT_EQ(ReplyCode("Events"), 0);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(1.0000)");
  // Another device claiming that source is refused.
  EXPECT_EQ(EventsMessage(k_In, k_Far, G2IO_Event_ValueChanged, 1, Double(66.0), &intruder), 1);
  EXPECT_EQ(ReplyCode("Events"), -2);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(1.0000)");
  // So is a message claiming a point of this controller once the input has found it here.
  Bind(in, Con(k_Other, 1));
  Run(100);
  ASSERT_NE(Binding(in, k_Other)->internalSlot, nullptr);
  EXPECT_EQ(EventsMessage(k_In, k_Other, G2IO_Event_ValueChanged, 1, Double(77.0)), 1);
  EXPECT_EQ(ReplyCode("Events"), -2);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(1.0000)");
  // A configured source whose device is not known yet is refused too.
  Bind(in, Con(k_Far, 1));
  EXPECT_EQ(EventsMessage(k_In, k_Far, G2IO_Event_ValueChanged, 1, Double(88.0)), 1);
  EXPECT_EQ(ReplyCode("Events"), -2);
}

TEST_F(Bindings, EventsThatCannotBeReadOrAreNotForAnInputOfLevel4Or5) {
  Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 3);
  Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  // Level 3 answers -1, an output -2 (refused).
  EXPECT_EQ(EventsMessage(k_In, k_Far, 2, 1, Double(1.0)), 1);
  EXPECT_EQ(ReplyCode("Events"), -1);
  EXPECT_EQ(EventsMessage(k_Out, k_Far, 2, 1, Double(1.0)), 1);
  EXPECT_EQ(ReplyCode("Events"), -2);
  // Dropped without an answer (not consumed): not a Request, an unknown
  // target, a mode above 1, a body cut short.
  EXPECT_NE(EventsMessage(k_Out, k_Far, 2, 1, Double(1.0), nullptr, ComMessage_Type_UnAck), 1);
  EXPECT_NE(EventsMessage(k_Far, k_Out, 2, 1, Double(1.0)), 1);
  EXPECT_NE(EventsMessage(k_Out, k_Far, 2, 2, Double(1.0)), 1);
  Body b;
  b.U8(1).Value(UuidValue(k_Out)).Value(UuidValue(k_Far)).U8(2);
  EXPECT_NE(Binary("Events", b.bytes, ComMessage_Type_Request, G2IODevice_BindingChannel), 1);
  EXPECT_EQ(ReplyCode("Events"), 99);
}

// --- releases while a message is out --------------------------------------------------

TEST_F(Bindings, ABindingRemovedWhileItsSearchIsOutIsFreedWhenTheSearchGoes) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(out, Con(k_Far, 1));
  Run(20);
  ASSERT_EQ(Take(ComMessage_Type_Request, "Search").size(), 1u);
  G2IO_Connection* c = Binding(out, k_Far);
  ASSERT_EQ(c->sending, 1);
  Bind(out, "[]");
  EXPECT_EQ(service.releasingBindings.count, 1);
  Run(2 * k_Second, 100);  // the search times out and is removed
  EXPECT_EQ(service.releasingBindings.count, 0);
}

TEST_F(Bindings, APointDisposedWhileItsReportIsOutLeavesItsListUntilTheReportGoes) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(out, Con(k_Far, 1));
  // The first report cycle, 2 s after the first pass, reports the point; the
  // report waits in the queue because nothing pulls it.
  Passes(2100);
  ASSERT_EQ(out->connections->reporting, 1);
  ASSERT_EQ(Binding(out, k_Far)->sending, 1);
  Dispose(out);
  EXPECT_EQ(service.releasingLists.count, 1);
  EXPECT_EQ(service.releasingBindings.count, 1);
  Run(3 * k_Second, 100);
  EXPECT_EQ(service.releasingLists.count, 0);
  EXPECT_EQ(service.releasingBindings.count, 0);
}

TEST_F(Bindings, TheServicesEndDropsTheMessagesOfPointsThatAreStillThere) {
  G2IO* out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(out, Con(k_Far, 1));
  G2IO* gone = Make(k_Other, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  Bind(gone, Con(k_Far, 1));
  Passes(2100);
  Dispose(gone);
  ASSERT_EQ(service.releasingLists.count, 1);
  CaptureStdout q;
  G2IODevice_Dispose(&service);
  g_G2IODevice = nullptr;
  // The queue still holds the messages; none calls back into freed records.
  wComTransport_Work(&t, Now() + 10000);
  wComTransport_Work(&t, Now() + 20000);
  q.Take();
  EXPECT_EQ(out->registered, 0);
  EXPECT_EQ(out->connections->entries.count, 0);
  // The fixture's end disposes the service again: harmless.
  ASSERT_EQ(G2IODevice_Initialize(&service, "ZED01", device), 0);
  g_G2IODevice = &service;
}

}  // namespace
