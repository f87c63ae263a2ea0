// "GetChangeLog" through the real file-transfer client: the controller's
// stack and a file server on a second stack joined on the main bus, the "req"
// exchange on the encrypted session, the upload to nginx, and the reader
// address fetched back and read by a second reader of the change-log lines.
#include "G2IOTestSupport.h"
#include "messaging/QuilTestSupport.h"

namespace {

constexpr const char* k_Point = "7da10000-0000-4000-8000-000000000001";
constexpr const char* k_Writer = "5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716";

// The QuilFixture base supplies the two joined stacks. This fixture adds the IO-point service on
// the controller's stack and one writable input of type DOUBLE, and it asks the service directly
// through its JSON entry point.
struct ChangeLog : quiltest::QuilFixture {
  G2IODevice service{};
  JanssonPtr config;
  TestPoint point;
  wComDevice* serviceDevice = nullptr;

  void SetUp() override {
    quiltest::QuilFixture::SetUp();
    // A failed ASSERT in the base only leaves the base's own SetUp. Without this check the lines
    // below would go on to use a bus that may not have been set up.
    if (HasFatalFailure()) return;
    config = Json(R"J({"name":"ZED01"})J");
    // The global only borrows the document and config keeps owning it, so TearDown clears the
    // global before the member is destroyed.
    g_DorvCore.config = config.get();
    const ComValue id = UuidValue("0a0a0a0a-5555-4000-8000-00000000000a");
    CaptureStdout q;
    ASSERT_EQ(wComTransport_CreateDevice(a.bus->transport, &id, nullptr, &serviceDevice), 0);
    ASSERT_EQ(G2IODevice_Initialize(&service, "ZED01", serviceDevice), 0);
    g_G2IODevice = &service;
    const ComValue pid = UuidValue(k_Point);
    JanssonPtr conf = Json(R"J({"path":"Plant/Set"})J");
    ASSERT_EQ(G2IO_Initialize(&point.io, &pid, G2IO_Direction_Input, ComValue_Type_DOUBLE, 4, conf.get()), 0);
    point.made = true;
    log += q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    // The point goes before the service it is registered with. The made flag is set only once
    // G2IO_Initialize has returned 0, so a SetUp that stopped early does not dispose a point that
    // was not initialized.
    if (point.made) G2IO_Dispose(&point.io);
    point.made = false;
    G2IODevice_Dispose(&service);
    g_G2IODevice = nullptr;
    g_DorvCore.config = nullptr;
    q.Take();
    quiltest::QuilFixture::TearDown();
  }
  // "GetChangeLog" for the point: the code, and the data in *data.
  int Ask(JanssonPtr* data, const char* id = nullptr) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, "GetChangeLog");
    // The default id is built in a temporary string that lives until the end of this statement.
    // That is long enough, because json_pack copies the text.
    JanssonPtr request(json_pack("{s:s}", "id", id != nullptr ? id : ("UUID(" + std::string(k_Point) + ")").c_str()));
    json_t* out = nullptr;
    const int r = G2IODevice_JSONMessageReceived(&service, &m, request.get(), &out, Now());
    // The reply document passes to the caller's pointer, which also drops the reply of an earlier
    // call. It becomes null when the service gives no data.
    data->reset(out);
    return r;
  }
  // Finds the transfer client's entry for this point's change log by comparing paths. The result
  // is null while there is no client or no such entry, so callers can ask before the first
  // request.
  quilClientFile* Entry() {
    const std::string path = G2IO_ChangeLogPath(&point.io).c_str();
    if (g_QuilClient == nullptr) return nullptr;
    for (LinkedList_Node* n = g_QuilClient->entries.head; n != nullptr; n = n->next) {
      auto* e = static_cast<quilClientFile*>(n->data);
      if (path == e->path.text) return e;
    }
    return nullptr;
  }
  void Write(const char* value) {
    const ComValue v = Parsed(value);
    CaptureStdout q;
    ASSERT_EQ(G2IO_Write(&point.io, &v, false, 0, k_Writer, clock.realtime()), 0);
    q.Take();
  }
};

TEST_F(ChangeLog, APointThatWasNeverWrittenHasNoChangeLog) {
  JanssonPtr data;
  CaptureStdout q;
  EXPECT_EQ(Ask(&data), 3);
  q.Take();
  EXPECT_EQ(Dump(data.get()), R"J({"version":1,"state":1})J");
  EXPECT_NE(Entry(), nullptr);  // the entry waits, unheld, until its life ends
}

TEST_F(ChangeLog, TheChangeLogIsUploadedAndItsAddressAnswered) {
  replies.push_back(quiltest::Accept(peers->Base("http", "/q/changes.log")));
  // Taken before the first write and cut to whole seconds, as in the change log. The clock then
  // moves by 2000 ms, so the second line must carry exactly written + 2.
  const uint64_t written = clock.realtime() / 1000;
  Write("DOUBLE(21.5)");
  clock.Advance(2000);
  Write("DOUBLE(18.0)");
  JanssonPtr data;
  int code = 99;
  std::vector<int> codes;
  quilClientFile* watched = nullptr;
  // The upload advances between repeated requests, so each round asks again and looks the entry up
  // afresh. Only changes of the code are kept: 1, 1, 1, 0 is stored as 1, 0.
  ASSERT_TRUE(Drive(
      &watched,
      [&] {
        code = Ask(&data);
        watched = Entry();
        if (codes.empty() || codes.back() != code) codes.push_back(code);
        return code == 0;
      },
      30000))
      << log;
  // Under way first, then the link.
  EXPECT_EQ(codes.front(), 1);
  EXPECT_EQ(json_integer_value(json_object_get(data.get(), "state")), quilClientFile_State_Done);
  const char* url = jansson_readString(data.get(), "url");
  ASSERT_NE(std::string(url), "");
  EXPECT_NE(std::string(url).find("?key=" + ToHex(quiltest::ReadKey())), std::string::npos);

  int32_t status = 0;
  const std::string body = quiltest::Fetch(url, &status);
  EXPECT_EQ(status, 200);
  const std::string local = ReadFileText(G2IO_ChangeLogPath(&point.io).c_str());
  EXPECT_EQ(body, local);
  ASSERT_TRUE(WriteFileText("fetched.log", body));
  std::string lines;
  EXPECT_EQ(RunCommand("/usr/bin/python3 " DORV_TEST_DATA "/g2io_changelog.py fetched.log", &lines), 0) << lines;
  // The old value of each line is the new value of the line before: 0 to 21.5, then 21.5 to 18.
  // The closing 0 is the time passed to G2IO_Write, meaning no timed override.
  const std::string first = std::to_string(written) + ", \"DOUBLE(0.0000)\", \"DOUBLE(21.5000)\", \"" + k_Writer;
  const std::string second = std::to_string(written + 2) + ", \"DOUBLE(21.5000)\", \"DOUBLE(18.0000)\", \"" + k_Writer;
  EXPECT_EQ(lines, "[" + first + "\", 0]\n[" + second + "\", 0]\n");
}

TEST_F(ChangeLog, AChangeLogTheClientCannotUploadAnswersMinus3) {
  Write("DOUBLE(1.0)");
  JanssonPtr data;
  int code = Ask(&data);
  EXPECT_EQ(code, 1);
  // The log grows past what the client uploads before its request goes: that will not mend itself.
  const std::string path = G2IO_ChangeLogPath(&point.io).c_str();
  // One byte over the limit is enough. The entry already exists from the first request, so the
  // failure has to show in a later answer and not in opening the file.
  ASSERT_TRUE(WriteFileText(path, std::string(static_cast<size_t>(quilClient_MaxFileSize) + 1, 'x')));
  quilClientFile* watched = nullptr;
  ASSERT_TRUE(Drive(
      &watched,
      [&] {
        code = Ask(&data);
        watched = Entry();
        return code < 0;
      },
      30000))
      << log;
  EXPECT_EQ(code, -3);
  EXPECT_EQ(json_integer_value(json_object_get(data.get(), "state")), quilClientFile_State_Error);
  EXPECT_EQ(json_object_get(data.get(), "url"), nullptr);
  EXPECT_NE(log.find("GetChangeLog: -3"), std::string::npos);
}

TEST_F(ChangeLog, AChangeLogTheClientRefusesAnswersMinus2WithoutData) {
  Write("DOUBLE(1.0)");
  // The client holds 11 entries at most.
  std::vector<quilClientFile*> held(quilClient_MaxFiles, nullptr);
  CaptureStdout q;
  // These names fill the client before the point's log has been asked for, so the request below
  // needs one entry more than there is room for, and quilClient_OpenFile returns -1.
  for (int i = 0; i < quilClient_MaxFiles; ++i) {
    ASSERT_EQ(quilClient_OpenFile(("other-" + std::to_string(i)).c_str(), &held[i]), 0);
  }
  JanssonPtr data;
  EXPECT_EQ(Ask(&data), -2);
  EXPECT_EQ(data, nullptr);
  // Requests without a usable point.
  EXPECT_EQ(Ask(&data, "UUID(7da10000)"), -2);
  // An id that parses but names no point gives -3, while the malformed id above gives -2. Both
  // codes also stand for transfer failures, so a caller cannot tell the causes apart by the number
  // alone.
  EXPECT_EQ(Ask(&data, "UUID(7da10000-0000-4000-8000-0000000000ff)"), -3);
  for (quilClientFile*& h : held) quilClientFile_Release(&h);
  const std::string out = q.Take();
  EXPECT_NE(out.find("quilClient_OpenFile: -1"), std::string::npos) << out;
}

}  // namespace
