// The file-transfer client against a file server on a second message stack
// (the "req" exchange on a session it encrypts) and nginx (the PUT, over http
// and https, with the key checked by nginx): uploads fetched back by their
// reader URL, the state table, answers refused or malformed, uploads that
// fail, files that change on the way, holders and limits, on virtual time.
#include "messaging/quilClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QuilTestSupport.h"

namespace {

using namespace quiltest;
using Trace = std::vector<std::string>;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
void AppendFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

struct QuilTest : QuilFixture {
  // A file in the working folder, opened: the holder variable.
  quilClientFile* Open(const std::string& name, quilClientFile** holder) {
    CaptureStdout q;
    EXPECT_EQ(quilClient_OpenFile((dir / name).c_str(), holder), 0);
    log += q.Take();
    return *holder;
  }
  bool Encrypted() { return clientSession->encryption == wComSession_Encryption_ChildEstablished; }
};

struct QuilUpload : QuilTest, ::testing::WithParamInterface<const char*> {};

TEST_P(QuilUpload, TheFileGoesUpAndComesBackByItsReaderURL) {
  const std::string scheme = GetParam();
  const std::string name = std::string("export-") + scheme + ".bin";
  const std::string content = Pattern(150000, 1);
  WriteFile(dir / name, content);
  const std::string base = peers->Base(scheme, "/q/" + name);
  fallback = Accept(base);

  quilClientFile* f = nullptr;
  Open(name, &f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 150000);
  EXPECT_EQ(f->holders.count, 1);
  EXPECT_NE(log.find("quilClientFile_Send: 0"), std::string::npos);
  EXPECT_NE(log.find("\" > Send"), std::string::npos);

  // Nothing goes out before the session is encrypted.
  EXPECT_EQ(ToDone(&f), (Trace{"Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"}));
  EXPECT_TRUE(Encrypted());
  EXPECT_NE(log.find("quilClient_SessionEvent: Encrypted"), std::string::npos);
  EXPECT_EQ(f->progress, 100.0f);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].decrypted) << "\"req\" travels encrypted";
  EXPECT_EQ(ToHex(seen[0].body), ToHex(RequestBody(150000, PythonMD5(dir / name), dir / name)));
  EXPECT_EQ(peers->Stored(name), content) << "nginx took the PUT only with the write key";

  const std::string url = quilClientFile_GetURL(f);
  EXPECT_EQ(url, base + "?key=" + ToHex(ReadKey()));
  int32_t status = 0;
  const std::string back = Fetch(url, &status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(back == content) << "the reader URL gives the file byte for byte";

  // The keys never reach the log; where the upload is shown they are masked.
  EXPECT_EQ(log.find(ToHex(WriteKey())), std::string::npos);
  EXPECT_EQ(log.find(ToHex(ReadKey())), std::string::npos);
  EXPECT_NE(log.find("?key=******\""), std::string::npos);
  EXPECT_NE(log.find("scheme: " + scheme), std::string::npos);
  EXPECT_NE(log.find("port: " + std::to_string(scheme == "https" ? peers->nginx.httpsPort() : peers->nginx.httpPort())),
            std::string::npos);

  // Released, the entry lives 10 s more and is then freed.
  quilClientFile_Release(&f);
  EXPECT_EQ(f, nullptr);
  RunFor(9900);
  EXPECT_EQ(g_QuilClient->entries.count, 1);
  RunFor(300);
  EXPECT_EQ(g_QuilClient->entries.count, 0);
  EXPECT_NE(log.find("quilClientFile_Dispose("), std::string::npos);
}

// https on nginx's TLS port: the scheme and the port of the base URL are kept
// (nginx speaks only TLS there, and only plain HTTP on the other port).
INSTANTIATE_TEST_SUITE_P(Schemes, QuilUpload, ::testing::Values("http", "https"));

// An https server whose certificate the CA bundle does not vouch for never
// gets the upload: the handshake fails before the request, and with it the
// write key, is sent; the entry fails and asks again later.
TEST_F(QuilTest, AnHttpsServerThatIsNotTrustedNeverGetsTheUpload) {
  WriteFile(dir / "untrusted.bin", Pattern(5000, 8));
  fallback = Accept(peers->Base("https", "/q/untrusted.bin"));
  Args_Dispose();
  Args_Add("ca_bundle", (peers->folder / "other-ca.pem").c_str());
  quilClientFile* f = nullptr;
  Open("untrusted.bin", &f);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Restart)) << Joined(Transitions(f));
  EXPECT_EQ(Transitions(f), (Trace{"Send", "SendRequested", "SendAccepted", "Sending", "Failed", "Restart"}));
  EXPECT_NE(log.find("quilClientFile: upload of \"" + dir / "untrusted.bin" + "\" failed: "), std::string::npos);
  EXPECT_EQ(peers->Stored("untrusted.bin"), "");
  EXPECT_EQ(log.find(ToHex(WriteKey())), std::string::npos);
}

// The upload URL keeps the base URL's scheme, host, port and path.
TEST(quilClient_UploadURL, KeepsTheSchemeHostPortAndPath) {
  struct Row {
    const char* base;
    const char* url;  // none: refused
  } const rows[] = {
      {"http://files.invalid/q/a.json", "http://files.invalid/q/a.json?key=K"},
      {"https://files.invalid/q/a.json", "https://files.invalid/q/a.json?key=K"},
      {"https://files.invalid:8443/q/a.json", "https://files.invalid:8443/q/a.json?key=K"},
      {"http://files.invalid:8080/a", "http://files.invalid:8080/a?key=K"},
      {"https://files.invalid:80/a", "https://files.invalid:80/a?key=K"},
      {"http://files.invalid:443/a", "http://files.invalid:443/a?key=K"},
      {"http://files.invalid:80/a", "http://files.invalid/a?key=K"},
      {"HTTPS://files.invalid:443/a", "HTTPS://files.invalid/a?key=K"},
      {"http://files.invalid", "http://files.invalid/?key=K"},
      {"http://user:secret@files.invalid/a", "http://files.invalid/a?key=K"},
      {"/just/a/path", nullptr},
      {"http:/", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    char out[256];
    CaptureStdout q;
    const int n = quilClient_UploadURL(row.base, "K", out, sizeof out);
    q.Take();
    if (row.url == nullptr) {
      EXPECT_EQ(n, -1);
    } else {
      ASSERT_EQ(n, static_cast<int>(strlen(row.url)));
      EXPECT_STREQ(out, row.url);
    }
  }
  char small[20];
  CaptureStdout q;
  EXPECT_EQ(quilClient_UploadURL("http://files.invalid/q/a.json", "K", small, sizeof small), -1) << "does not fit";
  q.Take();
}

// Answers the server may give, and the states the entry goes through.
struct CodeRow {
  const char* name;
  std::vector<Reply> (*replies)(const std::string& base);
  Trace trace;
  size_t requests;
  bool uploaded;
  const char* logged;
};

const CodeRow k_CodeRows[] = {
    {"HasItAlready",
     [](const std::string& b) { return std::vector<Reply>{NotNeeded(b)}; },
     {"Send", "SendRequested", "SendNotNeeded", "Done"},
     1,
     false,
     "quilTransfer not neccessary!"},
    {"HasItAlreadyAndSendsAWriteKeyAnyway",
     [](const std::string& b) { return std::vector<Reply>{Raw(AnswerBody(1, b, ReadKey(), WriteKey()))}; },
     {"Send", "SendRequested", "SendNotNeeded", "Done"},
     1,
     false,
     "quilTransfer not neccessary!"},
    {"RefusedThenAccepted",
     [](const std::string& b) {
       return std::vector<Reply>{Raw(AnswerBody(2, b, ReadKey(), WriteKey())), Accept(b)};
     },
     {"Send", "SendRequested", "Failed", "Restart", "Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"},
     2,
     true,
     "Failed to request a quilTransfer! Server returned errorcode: 2"},
    {"SilentThenAccepted",
     [](const std::string& b) {
       return std::vector<Reply>{Reply{Reply::Silent, {}}, Accept(b)};
     },
     {"Send", "SendRequested", "SendTimeout", "Send", "SendRequested", "SendAccepted", "Sending", "Sent", "Done"},
     2,
     true,
     "Timeout occured when requesting to send file!"},
};

TEST_F(QuilTest, AnswersLeadThroughTheStateTable) {
  int n = 0;
  for (const CodeRow& row : k_CodeRows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("codes-") + row.name + ".txt";
    ++n;
    WriteFile(dir / name, Pattern(3000 + 17 * n, n));
    const std::string base = peers->Base("http", "/q/" + name);
    const std::vector<Reply> r = row.replies(base);
    replies.assign(r.begin(), r.end());
    seen.clear();
    log.clear();
    quilClientFile* f = nullptr;
    Open(name, &f);
    EXPECT_EQ(ToDone(&f), row.trace);
    EXPECT_EQ(seen.size(), row.requests);
    EXPECT_EQ(!peers->Stored(name).empty(), row.uploaded);
    EXPECT_NE(log.find(row.logged), std::string::npos);
    EXPECT_EQ(std::string(quilClientFile_GetURL(f)), base + "?key=" + ToHex(ReadKey()));
    quilClientFile_Release(&f);
    RunFor(10100);
    EXPECT_EQ(g_QuilClient->entries.count, 0);
  }
}

// A refused or failed exchange waits 5 s in "Restart" before a new "req".
TEST_F(QuilTest, AFailedUploadStartsTheExchangeAgainAfterFiveSeconds) {
  WriteFile(dir / "again.txt", Pattern(20000, 3));
  replies = {Accept(peers->Base("http", "/fail/again.txt")), Accept(peers->Base("http", "/q/again.txt"))};
  quilClientFile* f = nullptr;
  Open("again.txt", &f);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Restart)) << Joined(Transitions(f));
  EXPECT_EQ(Transitions(f), (Trace{"Send", "SendRequested", "SendAccepted", "Sending", "Failed", "Restart"}));
  EXPECT_NE(log.find("failed: 500 (Internal Server Error)"), std::string::npos);
  const uint64_t restarted = Now();
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_SendRequested, 10000));
  EXPECT_GE(Now() - restarted, quilClientFile_RestartMS);
  EXPECT_LT(Now() - restarted, quilClientFile_RestartMS + 300);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(peers->Stored("again.txt"), Pattern(20000, 3));
}

// Answers whose fields are not what they must be: the entry fails with a log
// line and keeps nothing of them; the next exchange goes on as usual.
struct BadRow {
  const char* name;
  Bytes body;
  const char* logged;
};

Bytes WithUrl(const std::string& url) { return AnswerBody(0, url, ReadKey(), WriteKey()); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<BadRow> BadRows(const std::string& base) {
  const Bytes good = WithUrl(base);
  const Bytes head = {1, 0};
  Bytes urlZ(base.begin(), base.end());
  urlZ.push_back(0);
  return {
      // An empty body arrives as 15 random bytes: too short for any answer, but
      // which field it fails at is chance (a first byte of 1 passes the version).
      {"Empty", {}, "Failed to "},
      {"Version2", Bytes{2, 0}, "Unknown response version: 2"},
      {"NoCode", Bytes{1}, "The response holds no code"},
      {"CodeAbove1", AnswerBody(3, base, ReadKey(), WriteKey()), "Server returned errorcode: 3"},
      {"UrlWithoutNul", Concat(head, Bytes(base.begin(), base.end())), "Failed to read url from quilServer response!"},
      {"UrlEmpty", Concat(head, Concat({0}, Concat(ReadKey(), WriteKey()))), "response! (empty)"},
      {"UrlWithALineEnd", WithUrl(base + "\r\nX-Injected: 1"), "response! (not printable text)"},
      {"UrlWithASpace", WithUrl(base + " HTTP/1.1"), "response! (not printable text)"},
      {"UrlNotHttp", WithUrl("ftp://127.0.0.1/q/x"), "response! (neither http nor https)"},
      {"UrlWithAQuery", WithUrl(base + "?a=1"), "response! (has a query or a fragment)"},
      {"UrlWithAFragment", WithUrl(base + "#top"), "response! (has a query or a fragment)"},
      {"UrlTooLong", WithUrl("http://127.0.0.1/" + std::string(quilClient_UrlMax, 'a')), "response! (too long)"},
      {"UrlMalformed", WithUrl("http:/127.0.0.1/q"), "response! (malformed)"},
      {"ReadKeyShort", Concat(Concat(head, urlZ), Bytes(15, 7)), "Failed to read readKey from quilServer response!"},
      {"WriteKeyMissing", Concat(Concat(head, urlZ), ReadKey()), "Failed to read writeKey from quilServer response!"},
      {"WriteKeyShort", Concat(Concat(Concat(head, urlZ), ReadKey()), Bytes(15, 7)),
       "Failed to read writeKey from quilServer response!"},
      {"BytesAfterTheKeys", Concat(good, {0}), "1 bytes after the response's keys"},
  };
}

TEST_F(QuilTest, ABadAnswerFailsItsEntryAndChangesNothingElse) {
  // An entry that is done already stands beside the failing ones.
  WriteFile(dir / "bystander.txt", "bystander");
  const std::string bystanderBase = peers->Base("http", "/q/bystander.txt");
  replies = {NotNeeded(bystanderBase)};
  quilClientFile* bystander = nullptr;
  Open("bystander.txt", &bystander);
  ASSERT_TRUE(DriveToState(&bystander, quilClientFile_State_Done));
  const std::string bystanderURL = quilClientFile_GetURL(bystander);

  for (const BadRow& row : BadRows(peers->Base("http", "/q/bad.txt"))) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("bad-") + row.name + ".txt";
    WriteFile(dir / name, row.name);
    const std::string base = peers->Base("http", "/q/" + name);
    replies = {Raw(row.body), NotNeeded(base)};
    log.clear();
    quilClientFile* f = nullptr;
    Open(name, &f);
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Restart));
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_STREQ(f->url.text, "") << "nothing of the answer is kept";
    EXPECT_EQ(ToHex(f->readKey, 16), std::string(32, '0'));
    EXPECT_EQ(ToHex(f->writeKey, 16), std::string(32, '0'));
    EXPECT_EQ(log.find("PUT "), std::string::npos) << "no upload";
    EXPECT_EQ(bystander->state, quilClientFile_State_Done);
    EXPECT_EQ(std::string(quilClientFile_GetURL(bystander)), bystanderURL);
    // The next exchange takes a good answer.
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
    EXPECT_EQ(std::string(quilClientFile_GetURL(f)), base + "?key=" + ToHex(ReadKey()));
    quilClientFile_Release(&f);
    RunFor(10100);  // freed, so that the next row has room
  }
}

TEST_F(QuilTest, HoldersKeepTheEntry) {
  quilClientFile* first = nullptr;
  quilClientFile* second = nullptr;
  Open("not-yet.txt", &first);
  Open("not-yet.txt", &second);
  Open("not-yet.txt", &first);  // the same variable again: one hold
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second) << "one entry per path";
  EXPECT_EQ(first->holders.count, 2);
  EXPECT_EQ(g_QuilClient->entries.count, 1);
  EXPECT_EQ(first->state, quilClientFile_State_NoLocalFile);
  EXPECT_NE(log.find("quilClientFile_Send: -2"), std::string::npos);

  quilClientFile* keep = second;
  quilClientFile_Release(&first);
  RunFor(30000);
  EXPECT_EQ(g_QuilClient->entries.count, 1) << "the second holder keeps it";
  EXPECT_EQ(keep->holders.count, 1);
  quilClientFile_Release(&second);
  RunFor(9900);
  EXPECT_EQ(g_QuilClient->entries.count, 1) << "ten seconds after the last holder";
  RunFor(300);
  EXPECT_EQ(g_QuilClient->entries.count, 0);

  // Opened again while unheld, the life timer starts anew.
  Open("not-yet.txt", &first);
  quilClientFile_Release(&first);
  RunFor(8000);
  Open("not-yet.txt", &first);
  quilClientFile_Release(&first);
  RunFor(8000);
  EXPECT_EQ(g_QuilClient->entries.count, 1);
  quilClientFile_Release(&first);  // harmless on a cleared variable
}

// A variable opened for another path holds that entry only: the first one is
// unheld, times out and gives its room back.
TEST_F(QuilTest, AVariableHoldsOneEntry) {
  quilClientFile* v = nullptr;
  quilClientFile* other = nullptr;
  quilClientFile* first = Open("first.txt", &v);
  Open("first.txt", &other);
  quilClientFile* second = Open("second.txt", &v);
  ASSERT_NE(first, second);
  EXPECT_EQ(first->holders.count, 1) << "only the other variable holds it";
  EXPECT_EQ(second->holders.count, 1);
  quilClientFile_Release(&other);
  RunFor(10100);
  EXPECT_EQ(g_QuilClient->entries.count, 1) << "the first entry was freed";
  EXPECT_EQ(g_QuilClient->entries.head->data, second);
  // A refused opening leaves the variable's hold as it was.
  quilClientFile* room[quilClient_MaxFiles - 1] = {};
  for (int i = 0; i < quilClient_MaxFiles - 1; ++i) Open("room-" + std::to_string(i), &room[i]);
  ASSERT_EQ(g_QuilClient->entries.count, quilClient_MaxFiles);
  CaptureStdout q;
  EXPECT_EQ(quilClient_OpenFile((dir / "no-room").c_str(), &v), -1);
  q.Take();
  EXPECT_EQ(v, second);
  EXPECT_EQ(second->holders.count, 1);
}

TEST_F(QuilTest, ElevenFilesAtATimeOfAtMostTenMebibytes) {
  quilClientFile* held[quilClient_MaxFiles] = {};
  for (int i = 0; i < quilClient_MaxFiles; ++i) Open("n" + std::to_string(i), &held[i]);
  EXPECT_EQ(g_QuilClient->entries.count, 11);
  quilClientFile* twelfth = nullptr;
  CaptureStdout q;
  EXPECT_EQ(quilClient_OpenFile((dir / "n11").c_str(), &twelfth), -1);
  const std::string refused = q.Take();
  EXPECT_EQ(twelfth, nullptr);
  EXPECT_NE(refused.find("quilClientFile_Initialize: -1\r\n"), std::string::npos);
  EXPECT_NE(refused.find("quilClientFile_InitializePtr: -2"), std::string::npos);
  quilClientFile* again = nullptr;
  Open("n3", &again);  // a known path needs no room
  EXPECT_EQ(again, held[3]);
  quilClientFile_Release(&again);
  for (quilClientFile*& h : held) quilClientFile_Release(&h);
  RunFor(10100);
  ASSERT_EQ(g_QuilClient->entries.count, 0);

  struct SizeRow {
    int64_t size;
    int result;
    const char* logged;
  };
  for (const SizeRow& row : {SizeRow{10485761, -1, "quilClientFile_Initialize: -2\r\n"},
                             SizeRow{10485760, 0, "quilClientFile_Initialize("}, SizeRow{0, 0, "\" > Send"}}) {
    SCOPED_TRACE(row.size);
    const std::string path = dir / ("size-" + std::to_string(row.size));
    WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), row.size), 0);
    quilClientFile* f = nullptr;
    CaptureStdout out;
    EXPECT_EQ(quilClient_OpenFile(path.c_str(), &f), row.result);
    const std::string text = out.Take();
    EXPECT_NE(text.find(row.logged), std::string::npos) << text;
    EXPECT_EQ(f != nullptr, row.result == 0);
    if (f != nullptr) {
      EXPECT_EQ(f->size, row.size);
    }
    quilClientFile_Release(&f);
  }
  EXPECT_EQ(g_QuilClient->entries.count, 2) << "the refused entry is not kept";
}

TEST_F(QuilTest, AFileThatIsNotThereYetIsSentOnceItAppears) {
  fallback = NotNeeded(peers->Base("http", "/q/later.txt"));
  quilClientFile* f = nullptr;
  Open("later.txt", &f);
  EXPECT_EQ(f->size, 0);
  RunFor(5000);
  EXPECT_EQ(f->state, quilClientFile_State_NoLocalFile);
  EXPECT_TRUE(seen.empty());
  WriteFile(dir / "later.txt", "now it is here");
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done, 5000));
  EXPECT_EQ(Transitions(f), (Trace{"NoLocalFile", "Send", "SendRequested", "SendNotNeeded", "Done"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ToHex(seen[0].body), ToHex(RequestBody(14, PythonMD5(dir / "later.txt"), dir / "later.txt")));
}

TEST_F(QuilTest, AFileChangedAfterItsRequestIsAnnouncedAgain) {
  WriteFile(dir / "grows.txt", Pattern(5000, 4));
  const std::string base = peers->Base("http", "/q/grows.txt");
  replies = {Reply{Reply::Hold, {}}, Accept(base)};
  quilClientFile* f = nullptr;
  Open("grows.txt", &f);
  ASSERT_TRUE(Drive(
      &f, [&] { return holding; }, 10000));
  AppendFile(dir / "grows.txt", "and more");
  ReleaseHeld(AnswerBody(0, base, ReadKey(), WriteKey()));
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
  EXPECT_EQ(Transitions(f), (Trace{"Send", "SendRequested", "SendAccepted", "Failed", "Restart", "Send",
                                   "SendRequested", "SendAccepted", "Sending", "Sent", "Done"}));
  EXPECT_NE(log.find("changed after it was announced"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(ToHex(seen[1].body), ToHex(RequestBody(5008, PythonMD5(dir / "grows.txt"), dir / "grows.txt")));
  EXPECT_EQ(peers->Stored("grows.txt"), Pattern(5000, 4) + "and more");
}

// A change made to a file, and the log line it must lead to.
struct FileChange {
  const char* name;
  void (*change)(const std::string& path);
  const char* logged;
};

// A file that changes while it goes up: never more than announced is sent,
// and the entry fails (the next exchange announces the file anew).
TEST_F(QuilTest, AFileChangedDuringTheUploadFailsItsEntry) {
  const FileChange rows[] = {
      {"Grown", [](const std::string& p) { AppendFile(p, std::string(100, 'x')); }, "changed during the upload"},
      {"Shrunk", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0); }, "failed: 3 (Write failed)"},
  };
  for (const FileChange& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("moving-") + row.name + ".bin";
    const std::string content = Pattern(4 << 20, 5);
    WriteFile(dir / name, content);
    const std::string base = peers->Base("http", "/q/" + name);
    replies = {Accept(base), NotNeeded(base)};
    log.clear();
    quilClientFile* f = nullptr;
    Open(name, &f);
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Sending));
    row.change(dir / name);
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Restart));
    EXPECT_NE(log.find(row.logged), std::string::npos);
    const std::string stored = peers->Stored(name);
    if (row.name == std::string("Grown")) {
      EXPECT_TRUE(stored == content) << "exactly the announced bytes, " << stored.size();
    } else {
      EXPECT_LE(stored.size(), content.size());
    }
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
    quilClientFile_Release(&f);
  }
}

TEST_F(QuilTest, AFileThatCannotBeAnnouncedEndsInError) {
  const FileChange rows[] = {
      {"OverTheCap", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), quilClient_MaxFileSize + 1), 0); },
       "File_Hash: -6"},
      {"Gone", [](const std::string& p) { unlink(p.c_str()); }, "failed! (-1)"},
      {"AFolder",
       [](const std::string& p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0700);
       },
       "File_Hash: -4"},
      {"APipe",  // opened without waiting for a writer
       [](const std::string& p) {
         unlink(p.c_str());
         mkfifo(p.c_str(), 0600);
       },
       "File_Hash: -4"},
  };
  for (const FileChange& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("unsendable-") + row.name;
    WriteFile(dir / name, "small at first");
    log.clear();
    quilClientFile* f = nullptr;
    Open(name, &f);
    row.change(dir / name);  // before the session is encrypted
    ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Error, 10000));
    EXPECT_EQ(Transitions(f), (Trace{"Send", "Error"}));
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    quilClientFile_Release(&f);
  }
  EXPECT_TRUE(seen.empty()) << "nothing was announced";
  RunFor(5000);
}

// A holder that sets "Send" has the changed file announced and uploaded again.
TEST_F(QuilTest, AHolderSettingSendHasTheFileUploadedAgain) {
  WriteFile(dir / "page.json", "one");
  fallback = Accept(peers->Base("http", "/q/page.json"));
  quilClientFile* f = nullptr;
  Open("page.json", &f);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
  EXPECT_EQ(peers->Stored("page.json"), "one");
  WriteFile(dir / "page.json", "two, and longer");
  f->state = quilClientFile_State_Send;
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Done));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(ToHex(seen[1].body), ToHex(RequestBody(15, PythonMD5(dir / "page.json"), dir / "page.json")));
  EXPECT_EQ(peers->Stored("page.json"), "two, and longer");
  EXPECT_EQ(f->holders.count, 1);
}

// A pipe at the path from the start: opening the entry does not wait for a writer.
TEST_F(QuilTest, APipeIsNeitherWaitedForNorSent) {
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  quilClientFile* f = nullptr;
  Open("pipe", &f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 0);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_Error, 10000));
  EXPECT_TRUE(seen.empty());
  quilClientFile_Release(&f);
}

// Unheld entries are not freed while their request or upload is out.
TEST_F(QuilTest, AnUnheldEntryWaitsForItsRequest) {
  WriteFile(dir / "wait.txt", "wait");
  replies = {Reply{Reply::Silent, {}}};
  fallback = NotNeeded(peers->Base("http", "/q/wait.txt"));
  quilClientFile* f = nullptr;
  quilClientFile* entry = Open("wait.txt", &f);
  ASSERT_TRUE(DriveToState(&f, quilClientFile_State_SendRequested));
  quilClientFile_Release(&f);
  // The request's 4 s end before the life timer's 10 s: asked again, answered.
  quilClientFile* watch = entry;
  ASSERT_TRUE(DriveToState(&watch, quilClientFile_State_Done, 6000));
  EXPECT_EQ(seen.size(), 2u);
  RunFor(11000);
  EXPECT_EQ(g_QuilClient->entries.count, 0);
}

// What the server sends unasked is printed, its body never.
TEST_F(QuilTest, UnaskedMessagesArePrintedWithoutTheirBody) {
  ASSERT_EQ(wComSession_Encrypt(clientSession), 1) << "asked already when attached";
  RunFor(3000);
  wComSession* child = ServerChild();
  ASSERT_NE(child, nullptr);
  const std::string secret = "0123456789abcdef-a-key-in-a-body";
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(child, &controllerId, ComMessage_Type_UnAck, "note", -1, &m), 0);
  Buffer_AddBuffer(&m->buffer, secret.data(), static_cast<uint32_t>(secret.size()));
  ASSERT_EQ(wComSession_SendMessage(child, m, 1000, 1, nullptr, nullptr), 0);
  ASSERT_EQ(wComSession_CreateMessage(child, &controllerId, ComMessage_Type_UnAck, "hello", -1, &m), 0);
  m->content = ComMessage_Content_JSON;
  Buffer_AddBuffer(&m->buffer, "{\"a\":1}", 8);
  ASSERT_EQ(wComSession_SendMessage(child, m, 1000, 1, nullptr, nullptr), 0);
  log.clear();
  RunFor(500);
  EXPECT_NE(log.find("-----------quilClient_MessageReceived-------------"), std::string::npos);
  EXPECT_NE(log.find("body: 32 bytes"), std::string::npos);
  EXPECT_EQ(log.find(ToHex(reinterpret_cast<const uint8_t*>(secret.data()), secret.size())), std::string::npos);
  EXPECT_NE(log.find("quilClient_JSONMessageReceived(hello): {\"a\":1}\r\n"), std::string::npos) << log;
}

// The client goes while a request and an upload are out: their late events
// find nothing of it.
TEST_F(QuilTest, TheClientCanGoWithWorkInFlight) {
  // A server that takes the connection and never reads: the PUT stays in flight.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/q/inflight-a.bin";

  WriteFile(dir / "inflight-a.bin", Pattern(8 << 20, 6));
  WriteFile(dir / "inflight-b.txt", "b");
  replies = {Accept(stalled), Reply{Reply::Silent, {}}};
  quilClientFile* a1 = nullptr;
  quilClientFile* b1 = nullptr;
  Open("inflight-a.bin", &a1);
  ASSERT_TRUE(DriveToState(&a1, quilClientFile_State_Sending));
  Open("inflight-b.txt", &b1);
  ASSERT_TRUE(DriveToState(&b1, quilClientFile_State_SendRequested));
  EXPECT_EQ(a1->state, quilClientFile_State_Sending);
  const int running = HTTPClientsRunning();  // the PUT, and the key-server client's download
  CaptureStdout q;
  quilClient_Dispose(g_QuilClient);
  q.Take();
  EXPECT_EQ(g_QuilClient, nullptr);
  a1 = b1 = nullptr;  // the client is gone with its entries
  EXPECT_EQ(HTTPClientsRunning(), running - 1) << "the upload no entry waits for is stopped with the client";
  RunFor(11000);  // the request times out; the upload's time-out would have passed too
  close(listener);
}

}  // namespace
