// The IO-point service: the access list, every JSON and binary method with its
// codes, the change log of remote writes, timed writes, the service and point
// reports with their cycle and highspeed, and "GetCDB" exports (read back by
// the second implementation of the file layout).
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "G2IOTestSupport.h"

namespace {

constexpr const char* k_Sender = "5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716";
constexpr const char* k_In = "3da10000-0000-4000-8000-000000000001";
constexpr const char* k_Out = "3da10000-0000-4000-8000-000000000002";
constexpr const char* k_Low = "3da10000-0000-4000-8000-000000000003";  // level 3
constexpr const char* k_Far = "3da10000-0000-4000-8000-0000000000ff";
// The id of the default entry, which applies to whichever sender is being checked.
const std::string k_Zero = "00000000-0000-0000-0000-000000000000";

std::string Id(const char* uuid) { return std::string("UUID(") + uuid + ")"; }

// --- access list ----------------------------------------------------------------------

struct RightsRow {
  const char* name;
  std::string rights;
  int result;
};

// An entry is an id, a # and five letters closed by a semicolon; W as the third letter allows
// writing and X denies it. An allow is needed, and a denial that applies to the sender wins
// wherever it stands in the list.
TEST(G2IORights, EachEntryOfTheAccessListIsReadAsTheGrammarSays) {
  const std::string s = k_Sender;
  // Length matters in several rows. "U-" and a uuid make 38 characters, so the added Z is the 39th
  // and is dropped, while an id of 40 characters denies even after a valid allow. A malformed
  // entry counts against the sender only if it is the sender's own or the default one.
  const RightsRow rows[] = {
      {"the default entry", k_Zero + "#LRWCD;", 0},
      {"the default entry with X", k_Zero + "#LRXCD;", G2IODevice_Write_Denied},
      {"the sender with U-", "U-" + s + "#LRWCD;", 0},
      {"the sender with G-", "G-" + s + "#LRWCD;", 0},
      {"the sender bare", s + "#LRWCD;", 0},
      {"another prefix is part of the id", "B-" + s + "#LRWCD;", G2IODevice_Write_Denied},
      {"another sender only", "11111111-2222-4333-8444-555555555555#LRWCD;", G2IODevice_Write_Denied},
      {"a third letter that is neither", s + "#LRRCD;", G2IODevice_Write_Denied},
      {"an empty list", "", G2IODevice_Write_Denied},
      {"semicolons before an id are skipped", ";;;" + k_Zero + "#LRWCD;", 0},
      {"X for the sender after an allow", k_Zero + "#LRWCD;U-" + s + "#LRXCD;", G2IODevice_Write_Denied},
      {"X in the default entry after the sender's allow", "U-" + s + "#LRWCD;" + k_Zero + "#LRXCD;",
       G2IODevice_Write_Denied},
      {"four letters for the sender", "U-" + s + "#LRWC;" + k_Zero + "#LRWCD;", G2IODevice_Write_Denied},
      {"four letters for another sender", "11111111-2222-4333-8444-555555555555#LRWC;" + k_Zero + "#LRWCD;", 0},
      {"six letters for everyone", k_Zero + "#LRWCDX;", G2IODevice_Write_Denied},
      {"an entry left open", k_Zero + "#LRWCD", G2IODevice_Write_Denied},
      {"a 39th id character before # is dropped", "U-" + s + "Z#LRWCD;", 0},
      {"an id of 40 characters ends the list", k_Zero + "#LRWCD;" + std::string(40, 'x') + "#LRWCD;",
       G2IODevice_Write_Denied},
      {"the sender's id in capitals is another id", "U-5E4D3C2B-1A09-4F8E-9D7C-6B5A49382716#LRWCD;",
       G2IODevice_Write_Denied},
  };
  for (const RightsRow& row : rows) {
    EXPECT_EQ(G2IODevice_CheckRights(row.rights.c_str(), k_Sender), row.result) << row.name << ": " << row.rights;
  }
}

// --- JSON methods ----------------------------------------------------------------------

struct Methods : G2IOFixture {
  G2IO* in = nullptr;   // an input of level 4, writable
  G2IO* out = nullptr;  // an output of level 5
  G2IO* low = nullptr;  // an input of level 3
  void SetUp() override {
    G2IOFixture::SetUp();
    in = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, R"J({"path":"Plant/In","unit":"C"})J");
    out = Make(k_Out, G2IO_Direction_Output, ComValue_Type_BOOL, 5, R"J({"path":"Plant/Out"})J");
    low = Make(k_Low, G2IO_Direction_Input, ComValue_Type_STRING, 3, R"J({"path":"Plant/Low"})J");
    ASSERT_NE(low, nullptr);
  }
  // Sends "write" as k_Sender and returns the reply data as text. "{}" means answered with empty
  // data and "null" means no reply data at all, a difference the numeric code does not show, since
  // both can come with 0.
  std::string Write(const std::string& body, int* code = nullptr, bool validated = true) {
    JanssonPtr data;
    const int r = JSON("write", body, &data, validated, k_Sender);
    if (code != nullptr) *code = r;
    return Dump(data.get());
  }
  int WriteCode(const std::string& body) {
    int code = 0;
    Write(body, &code);
    return code;
  }
  // The tests rely on a point without a written line reading as an empty text, so comparing with
  // "" proves that nothing was logged.
  std::string ChangeLog(const char* uuid) { return ReadFileText("G2IO/write/UUID(" + std::string(uuid) + ").log"); }
};

TEST_F(Methods, DiscoverAndGetListShowTheServiceAndThePointsOfLevel4And5) {
  JanssonPtr data;
  EXPECT_EQ(JSON("Discover", "{}", &data), 0);
  EXPECT_EQ(Dump(data.get()), R"J({"version":1,"name":"ZED01"})J");
  // The level 3 point is missing from the expected list although it is registered. The output is
  // listed as not writable, whatever its level.
  EXPECT_EQ(JSON("GetList", "{}", &data), 0);
  EXPECT_EQ(Dump(data.get()), R"J({"version":1,"list":[)J"
                              R"J({"id":"UUID(3da10000-0000-4000-8000-000000000001)","path":"Plant/In","dir":1,)J"
                              R"J("value":"DOUBLE(0.0000)","unit":"C","writable":true},)J"
                              R"J({"id":"UUID(3da10000-0000-4000-8000-000000000002)","path":"Plant/Out","dir":0,)J"
                              R"J("value":"BOOL(False)","unit":"","writable":false}]})J");
}

TEST_F(Methods, GetBindingsShowsEveryPointOfLevel3To5ThatHasBindings) {
  JanssonPtr list = Json(R"J([{"id":"UUID(3da10000-0000-4000-8000-0000000000ff)","mode":0}])J");
  CaptureStdout q;
  // The binding is given to the level 3 point on purpose: GetList would hide this point, but
  // GetBindings shows it. The other two points have no bindings and so must not appear, not even
  // with an empty list.
  G2IO_Connections_SetList(low->connections, list.get(), 0);
  q.Take();
  JanssonPtr data;
  EXPECT_EQ(JSON("GetBindings", "{}", &data), 0);
  EXPECT_EQ(Dump(data.get()), R"J({"version":1,"list":[{"initiator":"UUID(3da10000-0000-4000-8000-000000000003)",)J"
                              R"J("list":[{"id":"UUID(3da10000-0000-4000-8000-0000000000ff)","mode":0,)J"
                              R"J("dynamic":false}]}]})J");
}

TEST_F(Methods, SetBindingsReplacesTheListsOfTheNamedPoints) {
  JanssonPtr data;
  EXPECT_EQ(JSON("SetBindings", "[]", &data), -1);
  EXPECT_EQ(JSON("SetBindings", "{}", &data), -1);
  EXPECT_EQ(JSON("SetBindings", R"J({"list":{}})J", &data), -1);
  // Only the first entry can be applied. The others name an unknown point, an id that does not
  // parse and an id that is no text; they are passed over and the request as a whole still answers
  // 0.
  EXPECT_EQ(JSON("SetBindings",
                 R"J({"list":[{"initiator":"UUID(3da10000-0000-4000-8000-000000000002)",)J"
                 R"J("list":[{"id":"UUID(3da10000-0000-4000-8000-0000000000ff)","mode":1}]},)J"
                 R"J({"initiator":"UUID(3da10000-0000-4000-8000-00000000aaaa)","list":[]},)J"
                 R"J({"initiator":"nonsense","list":[]},{"initiator":5,"list":[]}]})J",
                 &data),
            0);
  EXPECT_EQ(Dump(data.get()), "{}");
  EXPECT_EQ(out->connections->entries.count, 1);
  EXPECT_NE(log.find("G2IO: G2IO_SetBindings = 0"), std::string::npos);
}

TEST_F(Methods, GetPointAndSetPointAnswerThePointsDocument) {
  JanssonPtr data;
  // The codes follow the order of the checks: -1 without a textual id, -2 when the text does not
  // parse, -3 when no point has that id. SetPoint adds -4 for settings it refuses.
  EXPECT_EQ(JSON("GetPoint", "{}", &data), -1);
  EXPECT_EQ(JSON("GetPoint", R"J({"id":7})J", &data), -1);
  EXPECT_EQ(JSON("GetPoint", R"J({"id":"UUID(x)"})J", &data), -2);
  EXPECT_EQ(JSON("GetPoint", R"J({"id":"UUID(3da10000-0000-4000-8000-0000000000ff)"})J", &data), -3);
  EXPECT_EQ(JSON("GetPoint", R"J({"id":"UUID(3da10000-0000-4000-8000-000000000001)"})J", &data), 0);
  const json_t* d = data.get();
  EXPECT_STREQ(jansson_readString(d, "id"), Id(k_In).c_str());
  EXPECT_STREQ(jansson_readString(d, "path"), "Plant/In");
  EXPECT_STREQ(jansson_readString(d, "value"), "DOUBLE(0.0000)");
  EXPECT_STREQ(jansson_readString(d, "unit"), "C");
  EXPECT_EQ(json_integer_value(json_object_get(d, "dir")), 1);
  EXPECT_TRUE(json_is_true(json_object_get(d, "writable")));
  EXPECT_TRUE(json_is_false(json_object_get(d, "log_enabled")));
  EXPECT_EQ(json_integer_value(json_object_get(d, "log_interval")), 0);

  // Refused settings leave the point as it is.
  for (const char* bad : {R"J("log_enabled":1,"log_interval":60000)J", R"J("log_enabled":true,"log_interval":"60000")J",
                          R"J("log_enabled":true,"log_interval":-1)J", R"J("log_enabled":true,"log_interval":999)J",
                          R"J("log_enabled":true,"log_interval":4294967296)J"}) {
    // Each document breaks one rule: a number in place of a boolean, a text in place of a number,
    // a negative interval, 999 where 1000 is the least, and 4294967296, which is 2 to the power of
    // 32 and so one more than 32 bits hold.
    EXPECT_EQ(
        JSON("SetPoint", std::string(R"J({"id":"UUID(3da10000-0000-4000-8000-000000000001)",)J") + bad + "}", &data),
        -4)
        << bad;
  }
  // A refused request must not leave a settings event behind either, or the point would be stored
  // and reported as changed.
  EXPECT_EQ(in->pendingEvents & G2IO_Event_SettingsChanged, 0);
  EXPECT_EQ(
      JSON("SetPoint",
           R"J({"id":"UUID(3da10000-0000-4000-8000-000000000001)","log_enabled":true,"log_interval":60000})J", &data),
      0);
  EXPECT_NE(log.find("enabled: True, interval: 60000\r\n"), std::string::npos);
  EXPECT_TRUE(json_is_true(json_object_get(data.get(), "log_enabled")));
  // The next pass sets logging up; the file follows a second later.
  Run(1100);
  EXPECT_NE(in->log, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(PointFile(in).get(), "log_interval")), 60000);
}

// Codes of "write", one row per way in which a request can fail.
struct WriteRow {
  const char* name;
  std::string body;
  int code;
};

TEST_F(Methods, WriteAnswersEachFailureWithItsCode) {
  JanssonPtr list = Json(R"J([{"id":"UUID(3da10000-0000-4000-8000-0000000000ff)","mode":0}])J");
  G2IO* bound = Make("3da10000-0000-4000-8000-000000000004", G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  {
    CaptureStdout q;
    // Mode 0 is an exclusive binding, which makes this input unwritable. It needs a point of its
    // own, because the other rows depend on the first input staying writable.
    G2IO_Connections_SetList(bound->connections, list.get(), 0);
    q.Take();
  }
  const std::string target = Id(k_In);
  const WriteRow rows[] = {
      {"not an object", "[1]", G2IODevice_Write_BadRequest},
      {"no id", R"J({"value":"DOUBLE(1.0)"})J", G2IODevice_Write_BadRequest},
      {"a value that is no text", R"J({"id":")J" + target + R"J(","value":1.0})J", G2IODevice_Write_BadRequest},
      {"an id that does not parse", R"J({"id":"UUID(3da1)","value":"DOUBLE(1.0)"})J", G2IODevice_Write_BadId},
      {"a value that does not parse", R"J({"id":")J" + target + R"J(","value":"DOUBLE(one)"})J",
       G2IODevice_Write_BadValue},
      {"a value of another type", R"J({"id":")J" + target + R"J(","value":"STRING(1)"})J", G2IODevice_Write_BadValue},
      {"no such point", R"J({"id":")J" + Id(k_Far) + R"J(","value":"DOUBLE(1.0)"})J", G2IODevice_Write_NoPoint},
      {"a point of level 3", R"J({"id":")J" + Id(k_Low) + R"J(","value":"STRING(a)"})J", G2IODevice_Write_Level},
      {"an output", R"J({"id":")J" + Id(k_Out) + R"J(","value":"BOOL(True)"})J", G2IODevice_Write_Refused},
      {"an exclusive binding", R"J({"id":"UUID(3da10000-0000-4000-8000-000000000004)","value":"DOUBLE(1.0)"})J",
       G2IODevice_Write_Refused},
      {"a negative time", R"J({"id":")J" + target + R"J(","value":"DOUBLE(1.0)","time":-5})J",
       G2IODevice_Write_BadTime},
      {"a time past the horizon", R"J({"id":")J" + target + R"J(","value":"DOUBLE(1.0)","time":1e15})J",
       G2IODevice_Write_BadTime},
      {"the current value", R"J({"id":")J" + target + R"J(","value":"DOUBLE(0.0)"})J", G2IODevice_Write_Refused},
  };
  // The rows share one input and do not disturb each other, since each is refused before it
  // changes anything. That is why the last row can still count on 0.0 being the current value.
  for (const WriteRow& row : rows) {
    std::string data;
    int code = 0;
    data = Write(row.body, &code);
    EXPECT_EQ(code, row.code) << row.name;
    EXPECT_EQ(data, "{}") << row.name;  // answered, with empty data
  }
  // Checked once after all rows: a single row that had got through would show here as a changed
  // value or as a line in the log.
  EXPECT_EQ(TextOf(in->value), "DOUBLE(0.0000)");
  EXPECT_EQ(ChangeLog(k_In), "");
}

TEST_F(Methods, AWriteChangesTheValueAndAddsOneLineToTheChangeLog) {
  int code = 0;
  EXPECT_EQ(Write(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(21.5)"})J", &code), "{}");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(21.5000)");
  // The mask leaves out other events that may be pending since the point was made, and asks only
  // for the two that a remote write must raise together.
  EXPECT_EQ(in->pendingEvents & (G2IO_Event_ValueChanged | G2IO_Event_RemoteWrite),
            G2IO_Event_ValueChanged | G2IO_Event_RemoteWrite);
  // The console shows the value text as it was sent, "DOUBLE(21.5)", while the change log below
  // holds the parsed value written out again with four decimals.
  EXPECT_NE(log.find("G2IO: SET " + Id(k_In) + " = DOUBLE(21.5)"), std::string::npos);
  // The fields are the time in seconds, the old value, the new value, the sender and the override
  // time, closed by CR LF. The clock has not moved since the fixture started, so the time is
  // exactly k_Wall / 1000.
  const std::string line = std::to_string(k_Wall / 1000) + ",DOUBLE(0.0000),DOUBLE(21.5000)," + k_Sender + ",0\r\n";
  EXPECT_EQ(ChangeLog(k_In), line);
  // A "time" of another type counts as absent: no override.
  EXPECT_EQ(WriteCode(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(22.0)","time":"5000"})J"), 0);
  EXPECT_EQ(in->timerEnd, 0u);
  EXPECT_EQ(CountText(ChangeLog(k_In), "\r\n"), 2u);
  // The file takes the written value a second later.
  Run(1100);
  EXPECT_STREQ(jansson_readString(PointFile(in).get(), "value"), "DOUBLE(22.0000)");
}

TEST_F(Methods, AWriteOfTheCurrentValueWithATimeStillArmsTheOverride) {
  // The code speaks only for the value, which does not change, so no line is logged. The override
  // is armed all the same, with the current value as the one to return to and k_Wall + 5000 as its
  // end.
  EXPECT_EQ(WriteCode(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(0.0)","time":5000})J"),
            G2IODevice_Write_Refused);
  EXPECT_EQ(ChangeLog(k_In), "");
  EXPECT_EQ(TextOf(in->timerValue), "DOUBLE(0.0000)");
  EXPECT_EQ(in->timerEnd, k_Wall + 5000);
}

TEST_F(Methods, ATimedWriteReturnsToThePreviousValueWhenItsTimeHasPassed) {
  // The write happens at k_Wall and so ends at k_Wall + 5000. The runs below add up to 1500 + 3400
  // = 4900 ms, where the new value still holds, and then to 5100 ms, where the old one is back.
  ASSERT_EQ(WriteCode(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(30.0)","time":5000})J"), 0);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(30.0000)");
  EXPECT_NE(ChangeLog(k_In).find(",DOUBLE(0.0000),DOUBLE(30.0000)," + std::string(k_Sender) + ",5000\r\n"),
            std::string::npos);
  Run(1500);
  JanssonPtr doc = PointFile(in);
  // The stored override holds the value to return to and an absolute end time, not the remaining
  // time.
  EXPECT_STREQ(jansson_readString(doc.get(), "timer_value"), "DOUBLE(0.0000)");
  EXPECT_EQ(json_integer_value(json_object_get(doc.get(), "timer_time")), static_cast<json_int_t>(k_Wall + 5000));
  Run(3400);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(30.0000)");
  Run(200);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(0.0000)");
  // The override ended at 5000 ms and the file is read at 5100 ms, so the return is stored without
  // the delay of a second that an ordinary write has.
  doc = PointFile(in);
  EXPECT_STREQ(jansson_readString(doc.get(), "timer_value"), "");
  EXPECT_EQ(json_integer_value(json_object_get(doc.get(), "timer_time")), 0);
  EXPECT_STREQ(jansson_readString(doc.get(), "value"), "DOUBLE(0.0000)");
}

TEST_F(Methods, AWriteWhoseChangeLogCannotBeWrittenChangesNothing) {
  // A directory under the name of the log file makes opening the log fail. The log line has to
  // succeed first: when it cannot be written, neither the value nor the override requested by
  // "time" is touched.
  std::filesystem::create_directory("G2IO/write/UUID(" + std::string(k_In) + ").log");
  EXPECT_EQ(WriteCode(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(9.0)","time":1000})J"),
            G2IODevice_Write_Refused);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(0.0000)");
  EXPECT_EQ(in->timerEnd, 0u);
  EXPECT_NE(log.find("G2IO_WriteChangeLog: -1"), std::string::npos);
}

TEST_F(Methods, AnUnsignedWriteIsNotAnswered) {
  // Starts at 99 so that the 0 below is known to come from the call. With no data beside it, that
  // 0 means the request was left unanswered, not that the write succeeded.
  int code = 99;
  EXPECT_EQ(Write(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(21.5)"})J", &code, false), "null");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(0.0000)");
  EXPECT_NE(log.find(">G2IODevice_JSONMessageReceived<"), std::string::npos);
  EXPECT_NE(log.find("Method: \"write\"\r\n"), std::string::npos);
}

TEST_F(Methods, OtherMethodsGetNoAnswer) {
  JanssonPtr data;
  EXPECT_EQ(JSON("Reboot", "{}", &data), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_NE(log.find("Method: \"Reboot\"\r\n"), std::string::npos);
  // Highspeed does take effect, but like an unknown method it gives no reply data, so the caller
  // gets no confirmation.
  EXPECT_EQ(JSON("Highspeed", "{}", &data), 0);
  EXPECT_EQ(data, nullptr);
}

// Replaces the fixture's access list by one that allows the sender by name and denies writing in
// the default entry.
struct Denied : Methods {
  const char* Rights() override {
    return "U-5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716#LRWCD;00000000-0000-0000-0000-000000000000#LRXCD;";
  }
};

TEST_F(Denied, AnXInTheDefaultEntryDeniesWhateverTheSendersEntrySays) {
  int code = 0;
  EXPECT_EQ(Write(R"J({"id":")J" + Id(k_In) + R"J(","value":"DOUBLE(21.5)"})J", &code), "{}");
  EXPECT_EQ(code, G2IODevice_Write_Denied);
  EXPECT_EQ(TextOf(in->value), "DOUBLE(0.0000)");
}

// --- reports ---------------------------------------------------------------------------

struct Reports : G2IOFixture {
  // Counts messages still waiting, by walking the transport's queue without taking any out. It is
  // meant for use after Passes, which works the service but leaves the queue standing, whereas Run
  // also lets messages leave.
  int Queued(uint32_t type, const char* method) {
    int n = 0;
    for (LinkedList_Node* node = t.queue.head; node != nullptr; node = node->next) {
      auto* m = static_cast<ComMessage*>(node->data);
      if (m->type == type && ComMessage_MethodIs(m, method) && m->state == ComMessage_State_ENQUEUED) n++;
    }
    return n;
  }
};

TEST_F(Reports, TheServiceIsAnnouncedWithItsFlags) {
  Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  Run(20);
  std::vector<Sent> events = Take(ComMessage_Type_UnAck, "Events");
  ASSERT_GE(events.size(), 1u);
  const Sent& first = events[0];
  EXPECT_EQ(ComValue_Get<uint8_t>(&first.header.channel), G2IODevice_ServiceChannel);
  EXPECT_EQ(first.header.dst.type, ComValue_Type_NONE);
  // The body is the service name with its closing zero, then one byte of flags. The start and the
  // new point fall into the same report, so their flags are combined in it.
  EXPECT_EQ(first.body, (Bytes{'Z', 'E', 'D', '0', '1', 0, G2IODevice_Flag_Started | G2IODevice_Flag_PointAdded}));
  // A point removed is announced after a second; without news every 5 minutes.
  Dispose(&points[0]->io);
  Run(1100);
  events = Take(ComMessage_Type_UnAck, "Events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body.back(), G2IODevice_Flag_PointRemoved);
  // The last report left about 0.1 s before this run, so 299 s stays just short of the 300 s
  // period and the next 2 s cross it.
  Run(299 * k_Second, 1000);
  EXPECT_EQ(Take(ComMessage_Type_UnAck, "Events").size(), 0u);
  Run(2 * k_Second, 1000);
  events = Take(ComMessage_Type_UnAck, "Events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body.back(), G2IODevice_Flag_Periodic);
}

TEST_F(Reports, AFullQueueKeepsTheFlagsForTheNextReport) {
  Passes(20);
  Run(20);
  Take(ComMessage_Type_UnAck, "Events");
  std::vector<ComMessage*> filler;
  // Fills the queue to its limit, so that the service cannot get a message for its next report.
  while (t.queue.count < static_cast<int32_t>(t.queueLimit)) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), 0);
    filler.push_back(m);
  }
  Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
  Passes(1100);
  // The report was due after a second but could not be queued. The flag must survive the failed
  // attempt, or the new point would not be announced.
  EXPECT_EQ(service.flags, G2IODevice_Flag_PointAdded);
  // The messages stand in the transport's queue, so they are only marked here and the transport
  // takes them out during its next work. Freeing them directly would leave the queue with dangling
  // entries.
  for (ComMessage* m : filler) m->state = ComMessage_State_REMOVE;
  Run(1100);
  std::vector<Sent> events = Take(ComMessage_Type_UnAck, "Events");
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].body.back(), G2IODevice_Flag_PointAdded);
  EXPECT_EQ(service.flags, 0);
}

TEST_F(Reports, TwelvePointsAreReportedTenAtATime) {
  char uuid[37];
  for (int i = 0; i < 12; ++i) {
    snprintf(uuid, sizeof uuid, "4da10000-0000-4000-8000-%012d", i);
    // The levels run through 3, 4 and 5, so the count of twelve also shows that points of all
    // three levels are reported.
    Make(uuid, G2IO_Direction_Output, ComValue_Type_DOUBLE, 3 + i % 3);
  }
  // Ten milliseconds short of the first report cycle at 2 s. The next 20 ms cross it, and the
  // count goes from 1 to 1 + 10.
  Passes(1990);
  EXPECT_EQ(Queued(ComMessage_Type_UnAck, "Events"), 1);  // the service report only
  Passes(20);
  EXPECT_EQ(Queued(ComMessage_Type_UnAck, "Events"), 11);
  Passes(200);  // nothing goes while ten are in flight
  EXPECT_EQ(Queued(ComMessage_Type_UnAck, "Events"), 11);
  // The head is only a starting value. The loop replaces it with the first point in the order that
  // has no report out, which is the one that must lead once the ten reported points have moved to
  // the end.
  const G2IODevice_Item* firstUnreported = static_cast<G2IODevice_Item*>(service.reportOrder.head->data);
  for (LinkedList_Node* n = service.reportOrder.head; n != nullptr; n = n->next) {
    const auto* slot = static_cast<G2IODevice_Item*>(n->data);
    if (!slot->point->connections->reporting) {
      firstUnreported = slot;
      break;
    }
  }
  // The wire takes them, the transport reports them removed, and the next
  // cycle moves those ten to the end of the order and reports the other two.
  Drain();
  // Sending alone is not enough: the points count as in flight until the transport drops their
  // messages, and that happens in its work.
  wComTransport_Work(&t, Now());
  Passes(50);
  EXPECT_EQ(service.reportOrder.head->data, firstUnreported);
  EXPECT_EQ(Queued(ComMessage_Type_UnAck, "Events"), 2);
  Run(200);
  std::vector<Sent> events = Take(ComMessage_Type_UnAck, "Events");
  int reports = 0;
  for (Sent& s : events) {
    // The service's own reports share the method name "Events" and differ by their channel, so
    // they are left out of the count.
    if (ComValue_Get<uint8_t>(&s.header.channel) != G2IODevice_BindingChannel) continue;
    reports++;
    Reader r(s.body);
    EXPECT_EQ(r.U8(), 1);
    EXPECT_EQ(r.Value().type, ComValue_Type_UUID);
    EXPECT_EQ(r.U8(), G2IO_Event_Periodic);  // nothing pending: 4
    EXPECT_EQ(TextOf(r.Value()), "DOUBLE(0.0000)");
  }
  EXPECT_EQ(reports, 12);
  // Without news, the next report of a point comes 20 minutes later.
  Run(19 * 60 * k_Second, 1000);
  // In 19 minutes the service reports at about 5, 10 and 15 minutes. A fourth event would mean
  // that a point had been reported before its 20 minutes were over.
  EXPECT_EQ(Take(ComMessage_Type_UnAck, "Events").size(), 3u);  // the service's, every 5 minutes
}

TEST_F(Reports, AChangedPointIsReportedAfterFourMinutesOrHalfASecondInHighspeed) {
  G2IO* p = Make(k_Out, G2IO_Direction_Output, ComValue_Type_DOUBLE, 4);
  // Lets the first report of the point go out at 2 s, because the four minutes are counted from
  // there and not from the change.
  Run(2100);
  Take(ComMessage_Type_UnAck, "Events");
  const ComValue v = Double(1.0);
  G2IO_SetValue(p, &v);
  // About 230 s after that report nothing is due, and the 20 s that follow cross the 240 s mark.
  // Both checks end before the service's own report at 300 s, which would otherwise be counted
  // too.
  Run(230 * k_Second, 1000);
  EXPECT_EQ(Take(ComMessage_Type_UnAck, "Events").size(), 0u);
  Run(20 * k_Second, 1000);
  std::vector<Sent> events = Take(ComMessage_Type_UnAck, "Events");
  ASSERT_EQ(events.size(), 1u);
  Reader report(events[0].body);
  report.U8();
  EXPECT_EQ(TextOf(report.Value()), Id(k_Out));
  EXPECT_EQ(report.U8(), G2IO_Event_ValueChanged);

  // Two "Highspeed" requests 15 s apart: on until 20 s after the second.
  EXPECT_EQ(JSON("Highspeed", "{}"), 0);
  EXPECT_NE(log.find("G2IO: Highspeed enabled"), std::string::npos);
  Run(15 * k_Second, 100);
  EXPECT_EQ(JSON("Highspeed", "{}"), 0);
  const ComValue w = Double(2.0);
  G2IO_SetValue(p, &w);
  // The change waits half a second here and not four minutes, so 600 ms are enough for exactly one
  // report.
  Run(600);
  EXPECT_EQ(Take(ComMessage_Type_UnAck, "Events").size(), 1u);
  // This ends 19.6 s after the second request and 34.6 s after the first. Highspeed still being on
  // shows that the second request extended it; another 1.1 s passes the 20 s limit.
  Run(19 * k_Second, 100);
  EXPECT_NE(service.highspeedStart, 0u);
  EXPECT_EQ(log.find("G2IO: Highspeed disabled"), std::string::npos);
  Run(1100);
  EXPECT_EQ(service.highspeedStart, 0u);
  EXPECT_NE(log.find("G2IO: Highspeed disabled"), std::string::npos);
}

// --- binary methods ----------------------------------------------------------------------

struct Binaries : G2IOFixture {
  G2IO* p = nullptr;
  void SetUp() override {
    G2IOFixture::SetUp();
    p = Make(k_In, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4);
    Make(k_Out, G2IO_Direction_Output, ComValue_Type_BOOL, 5);
    Make(k_Low, G2IO_Direction_Input, ComValue_Type_STRING, 3);
  }
  // The point's log file, opened as logging would open it, with values.
  void Log(uint64_t start, uint64_t interval, const std::vector<std::pair<uint64_t, double>>& values) {
    CaptureStdout q;
    // Any result from 0 up is a usable file, since opening also tells by its code whether the file
    // is new. The file is opened directly, without switching logging on in the point's settings.
    ASSERT_GE(ChronoDB_InitializePtr(&p->log, G2IO_LogFolder, k_In), 0);
    ASSERT_EQ(ChronoDB_Create(p->log, start, interval, ComValue_Type_DOUBLE), 0);
    for (const auto& [t, x] : values) {
      // The time is passed by address, so a copy is handed over; the pair itself is const.
      uint64_t at = t;
      const ComValue v = Double(x);
      ASSERT_GE(ChronoDB_SetValue(p->log, &at, &v), 0);
    }
    q.Take();
  }
  // The version byte and the id alone. Methods that expect more after the id see it as a request
  // cut short, which the tests for dropped requests use.
  Bytes Request(const char* id) {
    Body b;
    b.U8(1).Value(UuidValue(id));
    return b.bytes;
  }
  // The reply of a GetCDB request: its code, and the exported file in *file.
  int GetCDB(uint64_t S, uint64_t E, uint64_t I, Bytes* file = nullptr, uint16_t* size = nullptr) {
    // The reply holds a version byte and a signed code, and only with code 0 a 16-bit size and
    // then the file. The file is taken as the rest of the body and not by that size, because the
    // size can wrap. A missing reply gives 99.
    Body b;
    b.U8(1).Value(UuidValue(k_In)).U8(1).U64(S).U64(E).U64(I);
    EXPECT_EQ(Binary("GetCDB", b.bytes), 1);
    std::vector<Sent> r = Replies("GetCDB");
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return 99;
    Reader in(r[0].body);
    EXPECT_EQ(in.U8(), 1);
    const int code = in.I8();
    if (code == 0) {
      const uint16_t n = in.U16();
      if (size != nullptr) *size = n;
      if (file != nullptr) *file = in.Rest();
    }
    return code;
  }
  // Saves the export under a fixed name and has the reference reader print it, so the layout is
  // checked by code other than the writer's. A later call replaces the file.
  std::string DumpFile(const Bytes& file) {
    EXPECT_TRUE(WriteFileText("export.cdb", std::string(file.begin(), file.end())));
    return Reference("dump export.cdb");
  }
};

TEST_F(Binaries, GetValueReadsTheSlotCoveringATime) {
  Log(k_TenAM, k_Minute, {{k_TenAM + 3 * k_Minute, 21.5}});
  struct Row {
    const char* name;
    uint64_t time;
    // Compared only in the row that expects a value; for the others the answer must repeat the
    // time that was asked.
    uint64_t slotTime;
    const char* value;
  };
  // The only value stands in the slot of 10:03, which lasts a minute. A request for 10:03:59.999
  // therefore still finds it, and the answer names 10:03:00 as its time.
  const Row rows[] = {
      {"in the slot", k_TenAM + 3 * k_Minute + 59999, k_TenAM + 3 * k_Minute, "DOUBLE(21.5000)"},
      {"after the file's end, by search", k_TenAM + 5 * k_Hour, k_TenAM + 7 * k_Minute, "NONE()"},
      {"before the start", k_TenAM - 1, k_TenAM - 1, "NONE()"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body b;
    b.U8(1).Value(UuidValue(k_In)).U64(row.time);
    EXPECT_EQ(Binary("GetValue", b.bytes), 1);
    std::vector<Sent> r = Replies("GetValue");
    ASSERT_EQ(r.size(), 1u);
    Reader in(r[0].body);
    EXPECT_EQ(in.U8(), 1);
    EXPECT_EQ(in.I8(), 0);
    const uint64_t slot = in.U64();
    const std::string value = TextOf(in.Value());
    if (std::string(row.value) == "NONE()") {
      EXPECT_EQ(slot, row.time);  // a failed read answers the time as asked
    } else {
      EXPECT_EQ(slot, row.slotTime);
    }
    EXPECT_EQ(value, row.value);
  }
  // Dropped: no time, an unknown point, a wrong version.
  EXPECT_NE(Binary("GetValue", Request(k_In)), 1);
  EXPECT_NE(log.find("Failed to read time!\r"), std::string::npos);
  Body unknown;
  unknown.U8(1).Value(UuidValue(k_Far)).U64(k_TenAM);
  EXPECT_NE(Binary("GetValue", unknown.bytes), 1);
  EXPECT_NE(Binary("GetValue", Bytes{2}), 1);
  EXPECT_TRUE(Replies("GetValue").empty());
}

TEST_F(Binaries, GetValueOfAPointThatDoesNotLogAnswersAnEmptyValue) {
  Body b;
  b.U8(1).Value(UuidValue(k_In)).U64(k_TenAM);
  // No log file has been opened, yet the request is answered with code 0 and the time as asked. An
  // empty value is the only sign that there is no data.
  EXPECT_EQ(Binary("GetValue", b.bytes), 1);
  std::vector<Sent> r = Replies("GetValue");
  ASSERT_EQ(r.size(), 1u);
  Reader in(r[0].body);
  in.U8();
  EXPECT_EQ(in.I8(), 0);
  EXPECT_EQ(in.U64(), k_TenAM);
  EXPECT_EQ(in.Value().type, ComValue_Type_NONE);
}

TEST_F(Binaries, GetCDBRequestsThatCannotBeServed) {
  Log(k_TenAM, k_Minute, {{k_TenAM, 1.0}});
  Body mode0;
  mode0.U8(1).Value(UuidValue(k_In)).U8(0);
  EXPECT_EQ(Binary("GetCDB", mode0.bytes), 1);
  std::vector<Sent> r = Replies("GetCDB");
  ASSERT_EQ(r.size(), 1u);
  // The error reply is just two bytes, the version and the code, without size or file. The code is
  // a signed number sent as one byte, hence the cast here and the cast back further down.
  EXPECT_EQ(r[0].body, (Bytes{1, static_cast<uint8_t>(G2IODevice_Export_Mode)}));
  EXPECT_EQ(GetCDB(k_TenAM, k_TenAM + k_Hour, 0), G2IODevice_Export_Range);
  Body shortRange;
  shortRange.U8(1).Value(UuidValue(k_In)).U8(1).U64(k_TenAM);
  EXPECT_EQ(Binary("GetCDB", shortRange.bytes), 1);
  r = Replies("GetCDB");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(static_cast<int8_t>(r[0].body[1]), G2IODevice_Export_Range);
  // A walk over more steps than the cap, or a file over the cap, is refused.
  EXPECT_EQ(GetCDB(k_TenAM, k_TenAM + k_Hour, 1), G2IODevice_Export_TooLarge);
  // Dropped without an answer: no mode, a mode above 1, an unknown point.
  EXPECT_NE(Binary("GetCDB", Request(k_In)), 1);
  Body mode2;
  mode2.U8(1).Value(UuidValue(k_In)).U8(2);
  EXPECT_NE(Binary("GetCDB", mode2.bytes), 1);
  EXPECT_NE(Binary("GetCDB", Request(k_Far)), 1);
  EXPECT_TRUE(Replies("GetCDB").empty());
  EXPECT_NE(log.find("Failed to read mode!\r"), std::string::npos);
  EXPECT_NE(log.find("Failed to unknown mode!\r"), std::string::npos);
}

TEST_F(Binaries, AnExportIsAResampledTimeSeriesFileThatTheReferenceReads) {
  // Every minute for half an hour, with the tag set.
  std::vector<std::pair<uint64_t, double>> values;
  for (int i = 0; i < 30; ++i) values.push_back({k_TenAM + i * k_Minute, 20.0 + i});
  Log(k_TenAM, k_Minute, values);
  // The tag is set in the header in memory and then written out with it. The export has to carry
  // it over, which the dump below shows as 0102030405060708.
  memcpy(p->log->header.tag, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  ASSERT_EQ(ChronoDB_WriteHeader(p->log), 0);
  Bytes file;
  uint16_t size = 0;
  // From 10:02:30 to 10:20 at 5 minutes: the source's start is aligned to its minute.
  ASSERT_EQ(GetCDB(k_TenAM + 150000, k_TenAM + 20 * k_Minute, 5 * k_Minute, &file, &size), 0);
  EXPECT_EQ(size, file.size());
  const std::string dump = DumpFile(file);
  EXPECT_NE(dump.find("crc ok\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tag 0102030405060708\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("interval 300000\n"), std::string::npos);
  // The walk starts at 10:02, but a file's start is aligned to its own interval, so the
  // five-minute file begins at 10:00.
  EXPECT_NE(dump.find("start " + std::to_string(k_TenAM) + "\n"), std::string::npos) << dump;
  // 10:02, 10:07, 10:12, 10:17 read from the source; each lands in the slot of its own time.
  for (int minute : {2, 7, 12, 17}) {
    const uint64_t t = k_TenAM + minute * k_Minute;
    // For minute 7 the source holds 27.0. It lands in slot 7 / 5 = 1, whose time is 10:05, because
    // the target rounds 10:07 down to its interval.
    const std::string line = "slot " + std::to_string(minute / 5) + " " + std::to_string(t - t % 300000) + " " +
                             std::to_string(20 + minute) + ".0\n";
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  }
  // Exactly four slots: the next step would be 10:22, past the requested end of 10:20.
  EXPECT_EQ(CountText(dump, "slot "), 4u);
  // The temporary file, named by the uuid in the export's header, is gone.
  char uuid[37];
  uuid_ToString(file.data() + 1, uuid);
  EXPECT_FALSE(std::filesystem::exists(std::string(G2IODevice_ExportFolder) + "/" + uuid + ".cdb"));
}

// An export made slot by slot through the file's own writer, following the
// export's steps: the later of S and the source's start aligned down to the
// source's interval, then every I while before the earlier of E and the
// source's end, each value written at the slot time its read gave.
std::string SlotBySlot(ChronoDB* src, uint64_t S, uint64_t E, uint64_t I) {
  ChronoDB ref{};
  CaptureStdout q;
  EXPECT_EQ(ChronoDB_Initialize(&ref, "", "9e9e9e9e-0000-4000-8000-000000000001"), ChronoDB_Open_New);
  // Creates the file from S first, so a range that misses the source keeps S as its start. Only
  // when the ranges overlap is it created again from the aligned start.
  EXPECT_EQ(ChronoDB_Create(&ref, S, I, src->header.valueType), 0);
  uint64_t from = std::max(S, src->header.start);
  const uint64_t to = std::min(E, ChronoDB_End(src));
  if (from < to) {
    // S can lie between two source slots. For S at 10:05:30 and a source of one minute the walk
    // begins at 10:05:00.
    from -= from % src->header.interval;
    EXPECT_EQ(ChronoDB_Create(&ref, from, I, src->header.valueType), 0);
    for (uint64_t t = from; t < to; t += I) {
      uint64_t at = t;
      ComValue v;
      // The read replaces at with the time of the slot it found, and the value is written at that
      // time and not at t. A slot without a value is skipped and stays empty in the result.
      if (ChronoDB_GetValue(src, &at, &v, 1) == 0) ChronoDB_SetValue(&ref, &at, &v);
    }
  }
  EXPECT_EQ(ChronoDB_WriteHeader(&ref), 0);
  ChronoDB_Dispose(&ref);
  q.Take();
  const std::string bytes = ReadFileText("9e9e9e9e-0000-4000-8000-000000000001.cdb");
  // The next call expects ChronoDB_Open_New for the same name, so the file must not remain.
  remove("9e9e9e9e-0000-4000-8000-000000000001.cdb");
  return bytes;
}

TEST_F(Binaries, AnExportHoldsWhatWritingEachValueIntoAFileWouldHold) {
  // A source with gaps: 2 of every 3 minutes over six hours.
  std::vector<std::pair<uint64_t, double>> values;
  for (int i = 0; i < 360; ++i) {
    // Minutes 0, 1, 3, 4, 6 and so on have values, and minutes 2, 5, 8 stay empty. Steps that hit
    // a gap must leave the target slot empty and not carry the previous value on.
    if (i % 3 != 2) values.push_back({k_TenAM + i * k_Minute, std::sin(i / 10.0)});
  }
  Log(k_TenAM, k_Minute, values);
  struct Row {
    const char* name;
    uint64_t S, E, I;
  };
  // The steps are longer than, shorter than and no multiple of the source's minute. With 20 s
  // steps 10:00:00, 10:00:20 and 10:00:40 all read the slot of 10:00 and write to the same target
  // slot. The last row exceeds the source on both sides and is cut to it.
  const Row rows[] = {
      {"every 2 minutes", k_TenAM + 7 * k_Minute, k_TenAM + 5 * k_Hour, 2 * k_Minute},
      {"90 s from a time between slots", k_TenAM + 5 * k_Minute + 30000, k_TenAM + 2 * k_Hour, 90000},
      {"every 20 s: slots read again", k_TenAM + 30000, k_TenAM + k_Hour, 20000},
      {"past the source's end", k_TenAM + 5 * k_Hour, k_TenAM + 9 * k_Hour, 7 * k_Minute},
      {"an hour at once", k_TenAM - k_Hour, k_TenAM + 8 * k_Hour, k_Hour},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes file;
    ASSERT_EQ(GetCDB(row.S, row.E, row.I, &file), 0);
    const std::string mine(file.begin(), file.end());
    const std::string theirs = SlotBySlot(p->log, row.S, row.E, row.I);
    ASSERT_EQ(mine.size(), theirs.size());
    // The same fields and blocks; only the uuid (and with it the check value) differs.
    EXPECT_EQ(mine.substr(17, 33), theirs.substr(17, 33));
    EXPECT_EQ(mine.substr(52), theirs.substr(52));
  }
}

TEST_F(Binaries, AnExportOfARangeBeforeTheSourceHoldsOnlyTheHeader) {
  Log(k_TenAM, k_Minute, {{k_TenAM, 1.0}});
  Bytes file;
  // The later of the two starts is 10:00 and the earlier of the two ends is 9:00, so the walk has
  // no step. The file is still valid and keeps the requested 8:00 as its start.
  ASSERT_EQ(GetCDB(k_TenAM - 2 * k_Hour, k_TenAM - k_Hour, k_Minute, &file), 0);
  EXPECT_EQ(file.size(), ChronoDB_HeaderSize);
  const std::string dump = DumpFile(file);
  EXPECT_NE(dump.find("start " + std::to_string(k_TenAM - 2 * k_Hour) + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("crc ok"), std::string::npos);
  EXPECT_NE(dump.find("blocks 0\n"), std::string::npos);
}

TEST_F(Binaries, AnExportOfAPointThatDoesNotLogIsAnEmptyFileOfItsType) {
  Bytes file;
  ASSERT_EQ(GetCDB(k_TenAM, k_TenAM + k_Hour, k_Minute, &file), 0);
  EXPECT_EQ(file.size(), ChronoDB_HeaderSize);
  // There is no source file to take the type from, so it has to come from the point itself.
  EXPECT_NE(DumpFile(file).find("type DOUBLE\n"), std::string::npos);
}

TEST_F(Binaries, AnExportOver65535BytesCarriesItsSizeModulo65536) {
  // A day of minutes: 1440 slots, 180 blocks of 66 bytes.
  std::vector<std::pair<uint64_t, double>> values;
  for (int i = 0; i < 1440; ++i) values.push_back({k_TenAM + i * k_Minute, i});
  Log(k_TenAM, k_Minute, values);
  Bytes file;
  uint16_t size = 0;
  // A first export that stays within 16 bits: 180 blocks of 66 bytes are 11,880 bytes. The second
  // call below replaces both the file and the size.
  ASSERT_EQ(GetCDB(k_TenAM, k_TenAM + 24 * k_Hour, k_Minute, &file, &size), 0);
  // ... and the same day at 10 s steps: 8640 slots, 1080 blocks.
  ASSERT_EQ(GetCDB(k_TenAM, k_TenAM + 24 * k_Hour, 10000, &file, &size), 0);
  // 1080 blocks of 66 bytes make 71,280 bytes, which with the header is over 65,535. The size
  // field therefore holds only the remainder, while the body still carries the whole file.
  EXPECT_EQ(file.size(), ChronoDB_HeaderSize + 1080 * 66);
  EXPECT_EQ(size, file.size() % 65536);
  // The last source minute, 1439, begins at 86,340 s, which is slot 8634 at 10 s. The six steps
  // from there to the end all read that minute and write to its time, so this is the last slot
  // used. It lies in the last of the 1080 blocks, at 8 slots each.
  EXPECT_NE(DumpFile(file).find("slot 8634 "), std::string::npos);
}

TEST_F(Binaries, LoadListAndTest) {
  EXPECT_EQ(Binary("LoadList", Bytes{1}), 1);
  std::vector<Sent> r = Replies("LoadList");
  ASSERT_EQ(r.size(), 1u);
  Reader in(r[0].body);
  EXPECT_EQ(in.U8(), 1);
  EXPECT_EQ(in.I8(), 0);
  EXPECT_EQ(TextOf(in.Value()), Id(k_In));
  EXPECT_EQ(TextOf(in.Value()), Id(k_Out));
  // Nothing may follow the two ids: the level 3 point is registered but not listed.
  EXPECT_EQ(in.Left(), 0u);
  EXPECT_NE(Binary("LoadList", Bytes{2}), 1);
  EXPECT_NE(log.find("Received unknown message version! Version: 2"), std::string::npos);
  // An empty body has no version byte and is logged as version 0, so it is dropped in the same way
  // as a wrong version.
  EXPECT_NE(Binary("LoadList", Bytes{}), 1);
  EXPECT_NE(log.find("Received unknown message version! Version: 0"), std::string::npos);

  // Test sends its body back unchanged and logs only the length. It needs no version byte, as the
  // leading 9 shows.
  EXPECT_EQ(Binary("Test", Bytes{9, 8, 7}), 1);
  r = Replies("Test");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, (Bytes{9, 8, 7}));
  EXPECT_NE(log.find("Test: 3\r\n"), std::string::npos);
  // Another method is left to the device's dispatch.
  EXPECT_NE(Binary("Unknown", Bytes{1}), 1);
}

}  // namespace
