// The registry's methods as a remote user reaches them: two message stacks
// joined over a socket pair and the main bus, the registry's session
// "Virtual" on one side, a client session on the other, every request a JSON
// Request answered {"code","data"} (or not at all for code 0 without data),
// all on virtual time with the registry's task running on the worker.
#include <gtest/gtest.h>
#include <jansson.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "VirtualTestSupport.h"
#include "core/foundation/JSON.h"
#include "messaging/BusStack.h"

namespace {

// Well-formed UUID texts, so requests with them get past the id parsing. They differ from the
// first character, which lets a log check such as "a0000000" tell which end of a wire was
// reported.
constexpr const char* kA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "b0000000-0000-4000-8000-00000000000b";
// No test registers a device under this id. As a source or as a model's id it fails the lookup,
// but as a wire's destination it is accepted, because connect does not need the far device to
// exist.
constexpr const char* k_Gone = "dead0000-0000-4000-8000-000000000000";

// Builds one end of a wire, the device id, a dot and the point name: S(kB, "In") gives
// "b0000000-0000-4000-8000-00000000000b.In".
std::string S(const char* id, const char* name) { return std::string(id) + "." + name; }

// What a request brought back.
struct Answer {
  // Stays false on a timeout or an error. Check it before code, since an unanswered request leaves
  // code at 0, which reads like success.
  bool answered = false;
  int code = 0;
  std::string data;  // compact JSON of "data", "" when absent
  std::string log;   // what the stacks printed meanwhile
};

// Stack a carries the registry and stack b the client. A test calls Call(), which sends one
// request and pumps both stacks and the worker until the outcome is known, so no real time is
// waited for. Devices made directly through registry and those made by a create request through
// model end up in the same registry.
struct VirtualSession : BusStackFixture {
  Registry registry;
  TestModel model;  // ("device", "Test") with every handler
  TestModel bare;   // ("device", "Bare") without handlers
  wComSession* client = nullptr;
  // A deque because emplace_back leaves the existing elements where they are. Call hands the
  // address of its Watch to the message as callback argument, and a vector would move the older
  // ones when it grows.
  std::deque<Watch> watches;  // live as long as the messages they watch

  void SetUp() override {
    BusStackFixture::SetUp();
    ASSERT_EQ(registry.Start(a.device, &clock), 0);
    ComValue function{}, channel{};
    ComValue_SetString(&function, "Virtual", 0);
    ComValue_SetUI8(&channel, 0);
    // The function text "Virtual" and channel 0 set above, with the service id and a's id, are
    // what the client addresses the registry's session by.
    client = b.Session(VirtualManager_ServiceId, function, channel, &idA);
    model.Register("device", "Test");
    // The four false flags leave out the create, get, set and delete handlers, so requests for
    // this model find it but end in code -3.
    bare.Register("device", "Bare", false, false, false, false);
  }
  // Takes down in reverse order of SetUp. The model's devices are listed in the registry as well,
  // so they are released while it still runs, and the stacks go last because the registry's
  // session sits on one of them.
  void TearDown() override {
    {
      CaptureStdout quiet;
      model.ReleaseAll();
    }
    registry.Stop();
    BusStackFixture::TearDown();
  }

  // The stacks and the worker, every 10 ms for ms or until done().
  void Pump(uint64_t ms, const std::function<bool()>& done, std::string* printed) {
    // Everything printed during the loop is collected and then appended to *printed, so text the
    // caller already holds is kept.
    CaptureStdout capture;
    // t counts virtual milliseconds: ms = 2000 allows at most 200 rounds. done() is asked after a
    // round, so one round runs even if the condition held beforehand, and an empty done runs the
    // full time.
    for (uint64_t t = 0; t < ms; t += 10) {
      Step();
      StateMachineWorker_Work();
      if (done && done()) break;
    }
    *printed += capture.Take();
  }

  // Sends one request from the client and waits for its outcome. A fault in sending is reported
  // with EXPECT, since a function that returns a value cannot use ASSERT, so the caller still gets
  // an Answer and has to look at answered.
  Answer Call(const char* method, const std::string& body) {
    Answer answer;
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
    if (m == nullptr) return answer;
    // The + 1 sends the terminating zero along: the body "{}" goes out as 3 bytes.
    Buffer_AddBuffer(&m->buffer, body.c_str(), static_cast<uint32_t>(body.size() + 1));
    m->content = ComMessage_Content_JSON;
    Watch& w = watches.emplace_back();
    EXPECT_EQ(wComSession_SendMessage(client, m, 3000, 1, Watch::Callback, &w), 0);
    Pump(
        30000,
        [&] {
          // A timeout or an error ends the wait too, so a request the registry leaves unanswered
          // does not use up the whole 30000 ms.
          return w.Has(ComMessage_Event_RESPONSE) || w.Has(ComMessage_Event_TIMEOUT) || w.Has(ComMessage_Event_ERROR);
        },
        &answer.log);
    // No reply arrived. The log is already filled at this point, which the tests of unanswered
    // requests rely on.
    if (w.replies.empty()) return answer;
    answer.answered = true;
    const std::string text(w.replies[0].begin(), w.replies[0].end());
    JanssonPtr reply(json_loads(text.c_str(), 0, nullptr));
    EXPECT_TRUE(json_is_object(reply.get())) << text;
    // Jansson gives NULL for a missing key and 0 as the integer of NULL, so a reply without "code"
    // reads as code 0, and a reply that is no object fails the check above without crashing here.
    answer.code = static_cast<int>(json_integer_value(json_object_get(reply.get(), "code")));
    // data belongs to reply and is not released here. An absent "data" leaves "", which the tests
    // keep apart from an empty object, "{}".
    if (json_t* data = json_object_get(reply.get(), "data")) answer.data = DumpJSON(data);
    return answer;
  }

  // Requests answered with a failure code and no data, each with its log line.
  struct CodeCase {
    const char* method;
    std::string body;
    int code;
    const char* log;  // none: no line to look for
  };
  // The ASSERT leaves only this helper: the remaining cases are skipped, but the calling test goes
  // on with its next statement.
  void ExpectCodes(const std::vector<CodeCase>& cases) {
    for (const CodeCase& c : cases) {
      // The body is cut to 120 characters because one create case sends more than 262144 of them.
      SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 120));
      const Answer answer = Call(c.method, c.body);
      ASSERT_TRUE(answer.answered) << answer.log;
      EXPECT_EQ(answer.code, c.code);
      EXPECT_EQ(answer.data, "");
      if (c.log != nullptr) {
        EXPECT_NE(answer.log.find(c.log), std::string::npos) << answer.log;
      }
    }
  }
};

// --- list ------------------------------------------------------------------------------------

TEST_F(VirtualSession, ListDescribesEveryDevice) {
  // The wire below leads to kB before that device exists, and the list still shows it. The second
  // device has just an id, which shows the defaults: type "device", an empty model and the name
  // "No name!".
  VirtualDevice* d = registry.Device(kA, "Boiler");
  VirtualPoint* out = Registry::Point(d, R"j({"name":"Out","direction":1,"type":9,"value":"BOOL(True)"})j");
  {
    CaptureStdout quiet;
    VirtualPoint_Connect(out, S(kB, "In").c_str());
  }
  ASSERT_EQ(registry.Create(std::string(R"({"id":")") + kB + "\"}"), 0);  // no type, model or name
  const Answer answer = Call("list", "{}");
  ASSERT_TRUE(answer.answered) << answer.log;
  EXPECT_EQ(answer.code, 0);
  // Compared as text, so the order of the keys and of the devices, here the order they were made
  // in, is part of what is checked.
  EXPECT_EQ(answer.data, std::string("[{\"id\":\"") + kA +
                             "\",\"type\":\"device\",\"model\":\"M\",\"name\":\"Boiler\",\"points\":[{\"name\":"
                             "\"Out\",\"direction\":1,\"type\":9,\"value\":\"BOOL(True)\",\"connections\":[\"" +
                             S(kB, "In") + "\"]}]},{\"id\":\"" + kB +
                             "\",\"type\":\"device\",\"model\":\"\",\"name\":\"No name!\",\"points\":[]}]");
  EXPECT_NE(answer.log.find("VirtualManager_JSON_Received: list > devices = 2\r\n"), std::string::npos);
}

TEST_F(VirtualSession, MethodsTheRegistryDoesNotKnowGetNoAnswer) {
  // Method names are matched by case: "List" is unknown although "list" works.
  for (const char* method : {"reboot", "List", ""}) {
    SCOPED_TRACE(method);
    const Answer answer = Call(method, "{}");
    EXPECT_FALSE(answer.answered);
  }
  const Answer list = Call("list", "[1, 2]");  // a body that is no object still lists
  EXPECT_TRUE(list.answered);
  EXPECT_EQ(list.data, "[]");
}

// --- connect and disconnect ---------------------------------------------------------------------

TEST_F(VirtualSession, ConnectAndDisconnectGiveTheirCodes) {
  VirtualDevice* d = registry.Device(kA);
  VirtualPoint* out = Registry::Point(d, R"({"name":"Out","direction":1,"type":9})");
  struct Case {
    const char* method;
    std::string src, dst;
    int code;
  };
  // The order matters, as each request works on the wires left by those before it. Code 0 means
  // the wire was made or removed, 1 that there was nothing to change (already there, or already
  // gone), and -1 that the source device has no such point.
  const std::vector<Case> cases = {
      {"connect", S(kA, "Out"), S(kB, "In"), 0},      {"connect", S(kA, "Out"), S(kB, "In"), 1},
      {"connect", S(kA, "Nope"), S(kB, "In"), -1},    {"connect", S(kA, "Out"), S(k_Gone, "X"), 0},
      {"disconnect", S(kA, "Out"), S(kB, "In"), 0},   {"disconnect", S(kA, "Out"), S(kB, "In"), 1},
      {"disconnect", S(kA, "Nope"), S(kB, "In"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.src + " > " + c.dst);
    const Answer answer = Call(c.method, R"({"src":")" + c.src + R"(","dst":")" + c.dst + "\"}");
    ASSERT_TRUE(answer.answered) << answer.log;
    EXPECT_EQ(answer.code, c.code);
    // Unlike the codes ExpectCodes looks for, these come with an empty object as data, even when
    // they are failures.
    EXPECT_EQ(answer.data, "{}");
    // Both methods log under "connect >", so the same text is expected for disconnect.
    EXPECT_NE(answer.log.find("VirtualManager_JSON_Received: connect > src = " + c.src + ", dst = " + c.dst + "\r\n"),
              std::string::npos)
        << answer.log;
    EXPECT_NE(answer.log.find("VirtualManager_JSON_Received: connect > result = " + std::to_string(c.code) + "\r\n"),
              std::string::npos)
        << answer.log;
  }
  // Kb.In took slot 0 and the k_Gone wire slot 1. Disconnecting the first empties its slot without
  // moving the second down, and hasConnections stays 1 because a wire is left.
  EXPECT_EQ(out->connections[1], S(k_Gone, "X"));
  EXPECT_TRUE(out->connections[0].empty());
  EXPECT_EQ(out->hasConnections, 1);
  // The task saved the wires the requests left.
  JanssonPtr saved(jansson_load_file((std::string("virtual/") + kA + ".json").c_str(), nullptr));
  // A saved wire is the point's name, ">" and the destination; the emptied slot leaves no entry.
  EXPECT_EQ(DumpJSON(json_object_get(saved.get(), "connections")), "[\"Out>" + S(k_Gone, "X") + "\"]");
}

TEST_F(VirtualSession, ASeventeenthWireAndAnOverlongNameAreRefused) {
  VirtualDevice* d = registry.Device(kA);
  VirtualPoint* out = Registry::Point(d, R"({"name":"Out","direction":1,"type":9})");
  {
    CaptureStdout quiet;
    // Fills the slots with In0 to In15, so the In16 requested next is the seventeenth wire and
    // finds none free.
    for (int i = 0; i < VirtualPoint_Slots; ++i)
      VirtualPoint_Connect(out, S(kB, ("In" + std::to_string(i)).c_str()).c_str());
  }
  Answer answer = Call("connect", R"({"src":")" + S(kA, "Out") + R"(","dst":")" + S(kB, "In16") + "\"}");
  EXPECT_EQ(answer.code, -1);
  // One character over the limit. This has its own code, -2, while a point without a free slot
  // gives -1.
  const std::string longName(VirtualPoint_MaxName + 1, 'x');
  answer = Call("connect", R"({"src":")" + S(kA, "Out") + R"(","dst":")" + S(kB, longName.c_str()) + "\"}");
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.code, -2);
  EXPECT_EQ(answer.data, "{}");
  EXPECT_NE(answer.log.find("characters long (at most 165)"), std::string::npos) << answer.log;
  // The last slot still holds its wire, so neither refused request overwrote it.
  EXPECT_EQ(out->connections[15], S(kB, "In15"));
}

// Malformed wires are answered with nothing, and the log says why.
TEST_F(VirtualSession, MalformedWiresGetNoAnswer) {
  // With kA registered, the cases that use it as source get past the device lookup and can fail on
  // the name instead.
  registry.Device(kA);
  struct Case {
    std::string body;
    const char* log;
  };
  // The cases cover the stages of reading a wire: both ends must be texts, each must begin with a
  // UUID, the source device must exist, and a dot and a name that is not empty must follow the id.
  // In "<kB>x.In" the id is followed by x instead of the dot, so the name counts as not found.
  const std::vector<Case> cases = {
      {R"({"dst":")" + S(kB, "In") + "\"}", "\"src\" and \"dst\" must be texts"},
      {R"({"src":")" + S(kA, "Out") + "\"}", "\"src\" and \"dst\" must be texts"},
      {R"({"src":5,"dst":")" + S(kB, "In") + "\"}", "\"src\" and \"dst\" must be texts"},
      {R"({"src":")" + S(kA, "Out") + R"(","dst":["x"]})", "\"src\" and \"dst\" must be texts"},
      {R"({"src":"Out","dst":")" + S(kB, "In") + "\"}", "connect > uuid_tryParse failed"},
      {R"({"src":")" + S(kA, "Out") + R"(","dst":"In"})", "connect > uuid_tryParse failed"},
      {R"({"src":")" + S(k_Gone, "Out") + R"(","dst":")" + S(kB, "In") + "\"}", "connect > srcDevice not found"},
      {R"({"src":")" + std::string(kA) + R"(","dst":")" + S(kB, "In") + "\"}",
       "Name not found in destination: \"a0000000"},
      {R"({"src":")" + std::string(kA) + R"(.","dst":")" + S(kB, "In") + "\"}", "Name to short in destination: \""},
      {R"({"src":")" + S(kA, "Out") + R"(","dst":")" + std::string(kB) + "\"}",
       "Name not found in destination: \"b0000000"},
      {R"({"src":")" + S(kA, "Out") + R"(","dst":")" + std::string(kB) + "x.In\"}", "Name not found in destination"},
  };
  for (const char* method : {"connect", "disconnect"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.body);
      const Answer answer = Call(method, c.body);
      EXPECT_FALSE(answer.answered);
      EXPECT_NE(answer.log.find(c.log), std::string::npos) << answer.log;
    }
  }
}

// --- create, get, set, delete ---------------------------------------------------------------

TEST_F(VirtualSession, CreateGivesTheTablesCodes) {
  // The codes follow the checks: -1 no model text, -2 no such type and model, -3 no handler, -4
  // data that is no object, -6 data too large. A missing type means "device", but a type that is
  // no text does not fall back to it and gives -2. The size is that of the compact JSON:
  // {"name":""} is 11 characters, and 262144 + 11 = 262155.
  ExpectCodes({
      {"create", R"({"data":{"name":"x"}})", -1, nullptr},
      {"create", R"({"model":7,"data":{"name":"x"}})", -1, nullptr},
      {"create", R"({"model":"Unknown","data":{"name":"x"}})", -2, nullptr},
      {"create", R"({"type":"process","model":"Test","data":{"name":"x"}})", -2, nullptr},
      {"create", R"({"type":["device"],"model":"Test","data":{"name":"x"}})", -2, nullptr},
      {"create", R"({"model":"Bare","data":{"name":"x"}})", -3, "Virtual device/Bare create function not implemented!"},
      {"create", R"({"model":"Test"})", -4, nullptr},
      {"create", R"({"model":"Test","data":"x"})", -4, nullptr},
      {"create", R"({"model":"Test","data":{"name":")" + std::string(VirtualManager_MaxCreateData, 'x') + "\"}}", -6,
       "create > a descriptor of 262155 bytes (at most 262144)"},
  });
  EXPECT_TRUE(model.devices.empty());
  // Whatever failure the handler returns, the client sees -5; the handler's own -9 appears just in
  // the log.
  model.createResult = -9;
  Answer answer = Call("create", R"({"model":"Test","data":{"name":"x"}})");
  EXPECT_EQ(answer.code, -5);
  EXPECT_NE(answer.log.find("VirtualManager_JSON_Received: create > model->create failed: -9"), std::string::npos);
  model.createResult = 0;
  // A handler that succeeds without giving a device still counts as success, with an empty object
  // in place of the description.
  model.createGivesDevice = false;
  answer = Call("create", R"({"model":"Test","data":{"name":"x"}})");
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.data, "{}");
}

TEST_F(VirtualSession, CreateMakesADeviceOfTheModelAndDescribesIt) {
  const Answer answer = Call("create", std::string(R"({"model":"Test","data":{"id":")") + kA + R"(","name":"Plug"}})");
  ASSERT_TRUE(answer.answered) << answer.log;
  EXPECT_EQ(answer.code, 0);
  // The same form of description as in list. The request named no type, so "device" is the default
  // here too.
  EXPECT_EQ(answer.data, std::string("{\"id\":\"") + kA +
                             "\",\"type\":\"device\",\"model\":\"Test\",\"name\":\"Plug\",\"points\":[]}");
  ASSERT_EQ(model.devices.size(), 1u);
  EXPECT_EQ(g_VirtualManager->devices.size(), 1u);
  EXPECT_FALSE(ReadFileText(std::string("virtual/") + kA + ".json").empty());
}

TEST_F(VirtualSession, GetSetAndDeleteGiveTheTablesCodes) {
  ASSERT_EQ(Call("create", std::string(R"({"model":"Test","data":{"id":")") + kA + R"(","name":"Plug"}})").code, 0);
  const std::string id = kA;
  const std::string longId(VirtualManager_MaxIdText + 1, 'i');
  // Up to -4, which stands for a missing, empty, overlong or non-text id, the three methods share
  // their codes. Then they part: for get and delete -5 is a failed handler, while for set -5 is
  // data that is no object and -6 the failed handler.
  ExpectCodes({
      {"get", R"({"id":"x"})", -1, nullptr},
      {"get", R"({"model":"Unknown","id":"x"})", -2, nullptr},
      {"get", R"({"model":"Bare","id":"x"})", -3, "Virtual device/Bare get function not implemented!"},
      {"get", R"({"model":"Test"})", -4, nullptr},
      {"get", R"({"model":"Test","id":5})", -4, nullptr},
      {"get", R"({"model":"Test","id":""})", -4, nullptr},
      {"get", R"({"model":"Test","id":")" + longId + "\"}", -4, "get > an \"id\" of 257 characters (at most 256)"},
      {"get", R"({"model":"Test","id":")" + std::string(k_Gone) + "\"}", -5,
       "VirtualManager_JSON_Received: model->get failed!"},
      {"set", R"({"data":{}})", -1, nullptr},
      {"set", R"({"model":"Unknown","id":"x","data":{}})", -2, nullptr},
      {"set", R"({"model":"Bare","id":"x","data":{}})", -3, "Virtual device/Bare set function not implemented!"},
      {"set", R"({"model":"Test","data":{}})", -4, nullptr},
      {"set", R"({"model":"Test","id":")" + id + "\"}", -5, nullptr},
      {"set", R"({"model":"Test","id":")" + id + R"(","data":[1]})", -5, nullptr},
      {"delete", R"({"id":"x"})", -1, nullptr},
      {"delete", R"({"model":"Unknown","id":"x"})", -2, nullptr},
      {"delete", R"({"model":"Bare","id":"x"})", -3, "Virtual device/Bare destroy function not implemented!"},
      {"delete", R"({"model":"Test","id":true})", -4, nullptr},
      {"delete", R"({"model":"Test","id":")" + std::string(k_Gone) + "\"}", -5,
       "VirtualManager_JSON_Received: model->destroy failed: 1"},
  });
  // None of the refused set requests reached the handler, and none of the refused deletes removed
  // the device.
  EXPECT_TRUE(model.setCalls.empty());
  EXPECT_EQ(model.devices.size(), 1u);

  Answer answer = Call("get", R"({"model":"Test","id":")" + id + "\"}");
  EXPECT_EQ(answer.code, 0);
  // get returns the model's own document, which has "connections" and no "points", so it differs
  // from the description that create and list give.
  EXPECT_EQ(answer.data,
            "{\"id\":\"" + id + "\",\"name\":\"Plug\",\"type\":\"device\",\"model\":\"Test\",\"connections\":[]}");
  answer = Call("set", R"({"model":"Test","id":")" + id + R"(","data":{"on":true}})");
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.data, "{}");
  // The test model notes a set call as the id, a space and the compact data, which shows that both
  // reach the handler unchanged.
  EXPECT_EQ(model.setCalls, std::vector<std::string>{id + " {\"on\":true}"});
  // A positive result is a failure as well: 3 becomes code -6, with the 3 in the log.
  model.setResult = 3;
  answer = Call("set", R"({"model":"Test","id":")" + id + R"(","data":{}})");
  EXPECT_EQ(answer.code, -6);
  EXPECT_NE(answer.log.find("VirtualManager_JSON_Received: model->set failed: 3"), std::string::npos);
  answer = Call("delete", R"({"model":"Test","id":")" + id + "\"}");
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.data, "{}");
  EXPECT_TRUE(model.devices.empty());
  EXPECT_TRUE(g_VirtualManager->devices.empty());
  EXPECT_FALSE(ReadFileText("virtual/" + id + ".json").empty()) << "the registry never removes a device file";
}

// --- values across the wires ---------------------------------------------------------------

TEST_F(VirtualSession, AWireMadeByARequestMovesAPushedValueWithinHalfASecond) {
  VirtualDevice* da = registry.Device(kA, "A");
  VirtualDevice* db = registry.Device(kB, "B");
  VirtualPoint* out = Registry::Point(da, R"({"name":"Out","direction":1,"type":9})");
  VirtualPoint* in = Registry::Point(db, R"({"name":"In","direction":0,"type":9})");
  ASSERT_EQ(Call("connect", R"({"src":")" + S(kA, "Out") + R"(","dst":")" + S(kB, "In") + "\"}").code, 0);
  const ComValue on = BoolValue(true);
  ASSERT_EQ(VirtualPoint_SetValue(out, &on), 0);
  // Taken from the virtual clock right after the value is set, so the time spent on the connect
  // request does not count.
  const uint64_t set = clock.monotonic();
  std::string log;
  // The 2000 ms are more than the limit checked below, so a value that comes late fails there with
  // its elapsed time and is told apart from one that never comes.
  Pump(
      2000, [&] { return ComValue_ToBool(&in->receivedValue); }, &log);
  ASSERT_TRUE(ComValue_ToBool(&in->receivedValue)) << log;
  EXPECT_LE(clock.monotonic() - set, VirtualManager_PushIntervalMS);
}

// --- files across restarts -------------------------------------------------------------------

TEST_F(VirtualSession, AWireMadeByARequestSurvivesARestart) {
  VirtualDevice* d = registry.Device(kA, "A");
  Registry::Point(d, R"({"name":"Out","direction":1,"type":9})");
  ASSERT_EQ(Call("connect", R"({"src":")" + S(kA, "Out") + R"(","dst":")" + S(kB, "In") + "\"}").code, 0);
  std::string log;
  // The wire has to come back from the file, so the registry is stopped only once the device is no
  // longer marked as changed.
  Pump(
      100, [&] { return d->dirty == 0; }, &log);
  ASSERT_EQ(d->dirty, 0) << log;

  registry.Stop();  // the controller stops; its device files stay
  // The client session from SetUp is kept and reaches the restarted registry. The device and its
  // point are made again without mentioning a wire, so the one in the list can only come from the
  // saved file.
  ASSERT_EQ(registry.Start(a.device, &clock), 0);
  d = registry.Device(kA, "A");
  Registry::Point(d, R"({"name":"Out","direction":1,"type":9})");
  const Answer list = Call("list", "{}");
  ASSERT_TRUE(list.answered) << list.log;
  EXPECT_EQ(list.data, std::string("[{\"id\":\"") + kA +
                           "\",\"type\":\"device\",\"model\":\"M\",\"name\":\"A\",\"points\":[{\"name\":\"Out\","
                           "\"direction\":1,\"type\":9,\"value\":\"BOOL(False)\",\"connections\":[\"" +
                           S(kB, "In") + "\"]}]}]");
}

TEST_F(VirtualSession, ACreatedDeviceWhoseFileIsBadKeepsItAsideAndWritesAFreshOne) {
  const std::string file = std::string("virtual/") + kA + ".json";
  // JSON that breaks off inside a text, put where the device's file belongs before the device is
  // created.
  ASSERT_TRUE(WriteFileText(file, "{\"connections\": [\"Out>"));
  const Answer answer = Call("create", std::string(R"({"model":"Test","data":{"id":")") + kA + R"(","name":"Plug"}})");
  ASSERT_TRUE(answer.answered) << answer.log;
  EXPECT_EQ(answer.code, 0);
  // The broken text is kept unchanged under the new name, and creating the device still succeeds.
  EXPECT_EQ(ReadFileText(file + ".bad"), "{\"connections\": [\"Out>");
  EXPECT_NE(answer.log.find("keeping it as " + file + ".bad"), std::string::npos) << answer.log;
  JanssonPtr fresh(jansson_load_file(file.c_str(), nullptr));
  EXPECT_STREQ(json_string_value(json_object_get(fresh.get(), "name")), "Plug");
  // Nothing is taken over from the broken text: the half-written "Out>" does not become a wire.
  EXPECT_EQ(DumpJSON(json_object_get(fresh.get(), "connections")), "[]");
}

}  // namespace
