// The resolver against real servers on 127.0.0.1:53 in the test's own
// network namespace: dnsmasq for the honest answers (TTL 0 and 300, a CNAME),
// a Python responder written from the wire format for forged and broken
// ones. Time is virtual; the tests wait only for datagrams to arrive.
#include "net/Dorv_DNSClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "core/StateMachineWorker.h"
#include "net/TCPClient.h"
#include "tests/support/TestSupport.h"

namespace {

// SetUp hands this to StateMachineWorker_SetSleep, so that the worker's sleeps cost no real time;
// TearDown puts nullptr back.
void NoSleep(uint32_t) {}

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The tests drive the client by hand: Resolve asks, Turn moves the virtual clock and runs the
// client's task, and both collect what the client prints in log_. Because time moves only through
// clock_, limits of 10 s or 300 s can be checked to the millisecond without waiting for them.
class DNSTest : public ::testing::Test {
 protected:
  // The namespace comes first, since the servers bind port 53 on loopback addresses. The worker is
  // set up before the client, whose task belongs to it. After a skip gtest still calls TearDown,
  // so the dispose calls there then run without the initialise calls having been made.
  void SetUp() override {
    if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    StateMachineWorker_SetSleep(&NoSleep);
    StateMachineWorker_Initialize();
    CaptureStdout quiet;
    client_ = Dorv_DNSClient_Initialize("127.0.0.1", Dorv_DNSClient_Port);
  }
  // Undoes SetUp in reverse, the client before the worker that runs its task. The daemons still
  // exist at this point; they go with the fixture's members.
  void TearDown() override {
    {
      CaptureStdout quiet;
      Dorv_DNSClient_Dispose();
    }
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }

  // With no upstream server, no hosts file and an empty configuration, dnsmasq knows just the
  // three names given here, whatever the machine is set up with. The last field of each host
  // record is its TTL in seconds.
  void StartDnsmasq() {
    dnsmasq_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/dnsmasq", "-d", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                 "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
                                 "--pid-file=" + dir_ / "dnsmasq.pid", "--host-record=zero.test,127.0.0.11,0",
                                 "--host-record=long.test,127.0.0.12,300", "--cname=alias.test,long.test"},
        dir_ / "dnsmasq.log");
    // A query sent before the port is bound would be lost, so this waits for the bind. A failing
    // ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(WaitUdpPortTaken("127.0.0.1", 53)) << ReadFileText(dir_ / "dnsmasq.log");
  }
  // The mode picks what the script sends and also names its log file. Waiting for the line "ready"
  // keeps a test from asking too early. The new Daemon is built before the assignment destroys an
  // old one, so a running responder has to be reset first to give up its port.
  void StartResponder(const char* mode, const char* address = "127.0.0.7") {
    responder_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/python3", TestFile("dns_responder.py"), mode, address},
        dir_ / (std::string(mode) + ".log"));
    ASSERT_EQ(responder_->FirstLine(), "ready") << ReadFileText(dir_ / (std::string(mode) + ".log"));
  }

  // The client's output is appended to log_ rather than replacing it, so a test can search for
  // lines from earlier calls; a test that needs only the latest ones clears log_ itself.
  int Resolve(const char* host, uint32_t* address) {
    CaptureStdout out;
    int rc = Dorv_DNSClient_Resolve(host, address);
    log_ += out.Take();
    return rc;
  }
  // One task turn 100 ms on; with wait, first waits (real time) for a datagram:
  // up to 10 s, as a loaded machine can keep the server from answering for seconds.
  void Turn(bool wait = true) {
    // The result is ignored on purpose of the loop's progress: after a timeout the turn still
    // runs, and the test fails on the state it then finds.
    if (wait) WaitReadable(client_->socket, 10000);
    // The clock moves before the work, because the task reads nothing until a full period has
    // passed since its last run.
    clock_.Advance(Dorv_DNSClient_PeriodMS);
    CaptureStdout out;
    Dorv_DNSClient_Work(client_->task, clock_.monotonic());
    log_ += out.Take();
  }
  // Turns (each first waiting for a datagram) until the entry is resolved;
  // answers to older queries the server had queued while stopped come first.
  void TurnUntilResolved(const char* name) {
    // The entry must exist, since Entry's result is used unchecked: call this only after a Resolve
    // that left the name in the cache. Five turns bound the loop when no fitting answer comes.
    for (int i = 0; i < 5 && Entry(name)->state != Dorv_DNSClient_Entry_Resolved; ++i) Turn();
  }
  // Turns without waiting until ms of virtual time have passed.
  void Pass(uint64_t ms) {
    // Time goes by in steps of one period, so the task runs at each of them as it would in
    // service: Pass(9900) makes 99 turns. A value that is no multiple of the period is rounded up.
    for (uint64_t t = 0; t < ms; t += Dorv_DNSClient_PeriodMS) Turn(false);
  }
  // Free slots have a null name. The comparison minds case, unlike Resolve's, so pass the name as
  // it was first asked for. The pointer leads into the client's own array: it stays usable while
  // the entry is refreshed, but the slot can later be emptied or hold another name.
  Dorv_DNSClient_Entry* Entry(const char* name) {
    for (Dorv_DNSClient_Entry& e : client_->entries)
      if (e.name != nullptr && strcmp(e.name, name) == 0) return &e;
    return nullptr;
  }
  // Resolves a name through one answer: the result of the call after it.
  int ResolveThroughServer(const char* host, uint32_t* address) {
    // Anything but Pending is final here: a cached address or an error returns at once, without a
    // turn. Otherwise exactly one turn is made, so the answer has to be in the first datagram.
    int first = Resolve(host, address);
    if (first != Dorv_DNSClient_Pending) return first;
    Turn();
    return Resolve(host, address);
  }

  VirtualClock clock_;
  // Declared before the daemons and therefore destroyed after them, as their logs and the pid file
  // lie in this directory.
  TempDir dir_;
  // Not owned by the fixture: TearDown releases the client through Dorv_DNSClient_Dispose, which
  // takes no pointer.
  Dorv_DNSClient* client_ = nullptr;
  std::unique_ptr<Daemon> dnsmasq_;
  std::unique_ptr<Daemon> responder_;
  std::string log_;
};

TEST_F(DNSTest, LocalhostAndDottedQuadsResolveWithoutAnyDatagram) {
  // Whatever is sent to the server's port would land here.
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Case {
    const char* host;
    uint32_t address;
  } cases[] = {{"localhost", 0x7F000001},
               {"127.0.0.1", 0x7F000001},
               {"192.0.2.33", 0xC0000221},
               {"0.0.0.0", 0},
               {"255.255.255.255", 0xFFFFFFFF}};
  for (const Case& c : cases) {
    uint32_t got = 12345;
    EXPECT_EQ(Resolve(c.host, &got), Dorv_DNSClient_Resolved) << c.host;
    EXPECT_EQ(got, c.address) << c.host;
  }
  // One wait after the loop is enough, because a query from any of the cases would still be queued
  // on this socket.
  EXPECT_FALSE(WaitReadable(server, 100)) << "a query was sent";
  for (const Dorv_DNSClient_Entry& e : client_->entries) EXPECT_EQ(e.name, nullptr);
  close(server);
}

TEST_F(DNSTest, NamesResolveThroughDnsmasqAndACnameIsFollowedToItsAddress) {
  StartDnsmasq();
  // alias.test comes after long.test and is still Pending at first: it gets a cache entry of its
  // own, although the address it leads to is already cached under the other name.
  struct Case {
    const char* name;
    const char* address;
  } cases[] = {{"zero.test", "127.0.0.11"}, {"long.test", "127.0.0.12"}, {"alias.test", "127.0.0.12"}};
  for (const Case& c : cases) {
    uint32_t got = 0;
    EXPECT_EQ(Resolve(c.name, &got), Dorv_DNSClient_Pending) << c.name;
    Turn();
    EXPECT_EQ(Resolve(c.name, &got), Dorv_DNSClient_Resolved) << c.name << log_;
    EXPECT_EQ(got, Ip(c.address)) << c.name;
  }
  uint32_t got = 0;
  // No turn precedes this call, so the address can only come from the entry made for "long.test".
  EXPECT_EQ(Resolve("LONG.test", &got), Dorv_DNSClient_Resolved) << "names are matched without regard to case";
  EXPECT_EQ(got, Ip("127.0.0.12"));
  EXPECT_NE(log_.find("alias.test resolved to 127.0.0.12 (TTL: "), std::string::npos) << log_;
  // Type 5 is CNAME. The client passes over that record and takes the address from the A record
  // behind it in the same answer.
  EXPECT_NE(log_.find("Ignore answer type 5\r\n"), std::string::npos) << "the CNAME record first";
  EXPECT_NE(log_.find("Found cache entry \"long.test\". Entry is in state: Resolved\r\n"), std::string::npos);
}

TEST_F(DNSTest, AnAnswerIsKeptForItsTtlButAtLeastTenSeconds) {
  StartDnsmasq();
  // The TTL of 0 is raised to the 10 s minimum, while 300 s is above it and counts as it is.
  struct Case {
    const char* name;
    uint64_t keptMs;
  } cases[] = {{"zero.test", 10000}, {"long.test", 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t got = 0;
    ASSERT_EQ(ResolveThroughServer(c.name, &got), Dorv_DNSClient_Resolved);
    uint64_t resolvedAt = Entry(c.name)->time;
    // Both sides of the limit are tried: with an entry resolved at time t and kept for 10000 ms, t
    // + 9999 still gives the address and t + 10000 starts a new query.
    clock_.SetMonotonic(resolvedAt + c.keptMs - 1);
    EXPECT_EQ(Resolve(c.name, &got), Dorv_DNSClient_Resolved);
    clock_.SetMonotonic(resolvedAt + c.keptMs);
    EXPECT_EQ(Resolve(c.name, &got), Dorv_DNSClient_Pending) << "expired: a new query";
    Turn();
    EXPECT_EQ(Resolve(c.name, &got), Dorv_DNSClient_Resolved);
  }
}

TEST_F(DNSTest, AnExpiredAddressIsHandedOutWhileTheServerIsSilentAndAFreshAnswerReplacesIt) {
  StartDnsmasq();
  uint32_t got = 0;
  ASSERT_EQ(ResolveThroughServer("zero.test", &got), Dorv_DNSClient_Resolved);
  // The server is stopped, not ended: its port stays bound and queries queue up until Resume.
  dnsmasq_->Pause();
  Pass(10000);  // the 10 s of TTL 0 run out
  EXPECT_EQ(Resolve("zero.test", &got), Dorv_DNSClient_Pending) << "the first refresh is waited for";
  Pass(10000);  // no answer: the query gives up, the old address is kept
  // The same entry is refreshed in place, so this pointer is still good for the check after the
  // fresh answer.
  Dorv_DNSClient_Entry* e = Entry("zero.test");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, Dorv_DNSClient_Entry_Resolved);
  EXPECT_EQ(e->stale, 1);
  got = 0;
  EXPECT_EQ(Resolve("zero.test", &got), Dorv_DNSClient_StaleResolved);
  EXPECT_EQ(got, Ip("127.0.0.11"));
  EXPECT_NE(log_.find("Entry is in state (STALE): Resolved\r\n"), std::string::npos);
  got = 0;
  EXPECT_EQ(Resolve("zero.test", &got), Dorv_DNSClient_StaleResolved) << "while the new query runs";
  EXPECT_EQ(got, Ip("127.0.0.11"));
  dnsmasq_->Resume();
  // By now the server has at least two queries waiting, the one that gave up and the one behind
  // the stale result. Only the answer to the current one counts, so one turn may not be enough.
  TurnUntilResolved("zero.test");
  EXPECT_EQ(e->stale, 0);
  EXPECT_EQ(Resolve("zero.test", &got), Dorv_DNSClient_Resolved);
}

TEST_F(DNSTest, ANameWithoutAnswerIsHeldAfterTenSecondsAndThenForgotten) {
  StartDnsmasq();
  dnsmasq_->Pause();
  uint32_t got = 0;
  EXPECT_EQ(Resolve("long.test", &got), Dorv_DNSClient_Pending);
  // The limits are checked one period before and exactly on time: Pending up to 9900 ms, Held at
  // 10000, still present at 19900 and gone at 20000. Without an older address there is nothing to
  // hand out as stale.
  Pass(9900);
  EXPECT_EQ(Entry("long.test")->state, Dorv_DNSClient_Entry_Pending);
  Pass(100);
  EXPECT_EQ(Entry("long.test")->state, Dorv_DNSClient_Entry_Held);
  Pass(9900);
  EXPECT_NE(Entry("long.test"), nullptr);
  Pass(100);
  EXPECT_EQ(Entry("long.test"), nullptr) << "held for 10 s: disposed";
  EXPECT_NE(log_.find("Dorv_DNSClient dispose entry \"long.test\"\r\n"), std::string::npos);
  EXPECT_EQ(client_->task->wake_ms, UINT64_MAX) << "nothing outstanding: the task sleeps";

  // Asked for while held: logged as an error and queried again.
  EXPECT_EQ(Resolve("long.test", &got), Dorv_DNSClient_Pending);
  // Runs the second query into its limit, so that the next call finds the entry held. The client's
  // log calls that state "Error".
  Pass(10000);
  EXPECT_EQ(Resolve("long.test", &got), Dorv_DNSClient_Pending);
  EXPECT_NE(log_.find("Found cache entry \"long.test\". Entry is in state: Error\r\n"), std::string::npos);
  dnsmasq_->Resume();
  // Queries from three calls have piled up in the stopped server, two of them given up, so older
  // answers come before the one that fits.
  TurnUntilResolved("long.test");
  EXPECT_EQ(Resolve("long.test", &got), Dorv_DNSClient_Resolved);
}

TEST_F(DNSTest, AnUnknownNameStaysPendingAndConnectKeepsWaiting) {
  StartDnsmasq();
  TCPClient* tcp = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("nothing.test", 80, &tcp), HostClient_Init_OK);
  EXPECT_EQ(TCPClient_Connect(tcp), ClientInterface_Pending);
  // dnsmasq does answer here, but without an address. The logged result 1 comes from this turn,
  // and the entry goes on waiting instead of turning the answer into a connection error.
  Turn();
  EXPECT_NE(log_.find("Dorv_DNSClient_HandleResponse: 1\r\n"), std::string::npos) << log_;
  EXPECT_EQ(TCPClient_Connect(tcp), ClientInterface_Pending);
  // No TCP socket is made before the address is known.
  EXPECT_EQ(tcp->socket, nullptr);
  CaptureStdout quiet;
  TCPClient_DisposePtr(&tcp);
}

TEST_F(DNSTest, TheTcpClientConnectsToAResolvedName) {
  StartDnsmasq();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(Ip("127.0.0.12"));
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the handshake for a listening socket, so the client can report Connected
  // before accept is called, all in one thread.
  ASSERT_EQ(listen(listener, 1), 0);
  TCPClient* tcp = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("alias.test", 8080, &tcp), HostClient_Init_OK);
  {
    CaptureStdout quiet;
    // The first Connect only starts the lookup, the turn takes in the answer, and the second
    // Connect uses the cached address.
    EXPECT_EQ(TCPClient_Connect(tcp), ClientInterface_Pending);
  }
  Turn();
  {
    CaptureStdout quiet;
    EXPECT_EQ(TCPClient_Connect(tcp), ClientInterface_Connected);
  }
  ASSERT_TRUE(WaitReadable(listener));
  int peer = accept(listener, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  close(peer);
  close(listener);
  CaptureStdout quiet;
  TCPClient_DisposePtr(&tcp);
}

// Each forged or broken datagram comes before the proper answer: it must
// leave the entry untouched, and the proper answer must still count.
TEST_F(DNSTest, ForgedAndBrokenAnswersAreDroppedAndTheProperOneStillCounts) {
  // The logged text shows which check dropped the datagram, as the untouched entry looks alike in
  // each case. A wrong id and a wrong name share one text: neither fits a query that is waiting.
  struct Case {
    const char* mode;
    const char* logged;
  } cases[] = {
      {"wrong-id", "Dorv_DNSClient_HandleResponse: -1\r\n"},
      {"wrong-addr", "datagram from 127.0.0.2:53 ignored"},
      {"wrong-port", "ignored"},
      {"no-qr", "Dorv_DNSClient_Recv: -3\r\n"},
      {"wrong-name", "Dorv_DNSClient_HandleResponse: -1\r\n"},
      {"truncated", "Dorv_DNSClient_ParseAnswer: -2\r\n"},
      {"loop", "Dorv_DNSClient_ParseName: -4\r\n"},
      {"pointer-out", "Dorv_DNSClient_ParseName: -3\r\n"},
      {"short", "Dorv_DNSClient_ParseHeader: -1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without this, a text from an earlier mode could pass for this one; several of them are
    // alike.
    log_.clear();
    StartResponder(c.mode);
    uint32_t got = 0;
    ASSERT_EQ(Resolve("name.test", &got), Dorv_DNSClient_Pending);
    // This turn takes the bad datagram and the next Turn the proper one. An address still 0 shows
    // that nothing was copied before the check failed.
    Turn();
    Dorv_DNSClient_Entry* e = Entry("name.test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, Dorv_DNSClient_Entry_Pending) << log_;
    EXPECT_EQ(e->address, 0u);
    EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
    Turn();
    EXPECT_EQ(Resolve("name.test", &got), Dorv_DNSClient_Resolved) << log_;
    EXPECT_EQ(got, Ip("127.0.0.7"));
    {
      CaptureStdout quiet;
      // Empties the slot, or the next mode would find name.test resolved in the cache and send no
      // query.
      Dorv_DNSClient_DisposeItem(e);
    }
    // Frees port 53 before StartResponder builds the next Daemon.
    responder_.reset();
  }
}

TEST_F(DNSTest, AnARecordOfTheWrongLengthIsSkippedForTheNextOne) {
  StartResponder("bad-length");
  uint32_t got = 0;
  // Just one turn is made, so the bad record and the good one are in the same datagram. An A
  // record holds 4 bytes; the 5 in the log is the length that was refused.
  EXPECT_EQ(ResolveThroughServer("name.test", &got), Dorv_DNSClient_Resolved);
  EXPECT_EQ(got, Ip("127.0.0.7"));
  EXPECT_NE(log_.find("Warning! Wrong A type answer data length! > 5\r\n"), std::string::npos);
}

TEST_F(DNSTest, AFullCacheGivesUpTheLeastRecentlyUsedNameButNeverAPendingOne) {
  StartResponder("good");
  // One name more than the cache has slots; the last one forces an entry out.
  char names[Dorv_DNSClient_Entries + 1][16];
  for (int i = 0; i <= Dorv_DNSClient_Entries; ++i) snprintf(names[i], sizeof names[i], "n%d.test", i);
  uint32_t got = 0;
  for (int i = 0; i < Dorv_DNSClient_Entries; ++i)
    ASSERT_EQ(ResolveThroughServer(names[i], &got), Dorv_DNSClient_Resolved) << names[i];
  // A cache hit counts as use. n0 was resolved first and would be the one to go; after this call
  // n1 is the oldest.
  ASSERT_EQ(Resolve(names[0], &got), Dorv_DNSClient_Resolved);  // n0 is now the most recent
  EXPECT_EQ(ResolveThroughServer(names[Dorv_DNSClient_Entries], &got), Dorv_DNSClient_Resolved);
  EXPECT_EQ(Entry(names[1]), nullptr) << "n1 was the least recently used";
  EXPECT_NE(Entry(names[0]), nullptr);
  EXPECT_NE(log_.find("Dorv_DNSClient dispose entry \"n1.test\""), std::string::npos);

  // Every entry waiting for an answer: a new name cannot be taken.
  responder_->Pause();
  for (Dorv_DNSClient_Entry& e : client_->entries) {
    // Setting the time back expires the entry without moving the clock, so none of the queries
    // sent here comes near its 10 s limit. The cache is full, so each slot has a name to ask for.
    e.time = 0;  // all expired
    EXPECT_EQ(Resolve(e.name, &got), Dorv_DNSClient_Pending);
  }
  // A pending entry is not given up for a new name, so no slot is left and the call fails at once
  // instead of waiting.
  EXPECT_EQ(Resolve("one-more.test", &got), Dorv_DNSClient_Error);
  EXPECT_NE(log_.find("Dorv_DNSClient_NewItem: -1\r\n"), std::string::npos);
}

TEST_F(DNSTest, QueryIdsAreNotACounter) {
  StartResponder("good");
  std::vector<uint16_t> ids;
  uint32_t got = 0;
  // No turn is taken, so the answers stay unread and each entry keeps the id of its query. The
  // loop stops at the number of slots, since one more name would be refused.
  for (int i = 0; i < Dorv_DNSClient_Entries; ++i) {
    char name[16];
    snprintf(name, sizeof name, "id%d.test", i);
    ASSERT_EQ(Resolve(name, &got), Dorv_DNSClient_Pending);
    ids.push_back(Entry(name)->query_id);
  }
  int steps = 0;
  // The cast makes 65535 followed by 0 count as a step too. A counter would give a step at each
  // pair; random ids may give one by chance, so one is allowed, as are a few repeated ids below.
  for (size_t i = 1; i < ids.size(); ++i) steps += ids[i] == static_cast<uint16_t>(ids[i - 1] + 1);
  EXPECT_LT(steps, 2) << "consecutive ids";
  EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 12u);
}

TEST_F(DNSTest, NamesThatCannotBeWrittenAsLabelsAreRefusedBeforeSending) {
  std::string longName;
  while (longName.size() < 255) longName += "abcdefghi.";
  // Cuts 260 characters to 255, one too many. The cut ends in "abcde", not in a dot, and the
  // labels are short, so only the total length can be at fault.
  longName.resize(255);
  // 64 characters are one more than a label may have; "a..b" and ".lead" contain an empty label,
  // in the middle and at the start.
  struct Case {
    std::string name;
    int code;
  } cases[] = {{longName, Dorv_DNSClient_Send_NameTooLong},
               {std::string(64, 'a') + ".test", Dorv_DNSClient_Send_BadLabel},
               {"a..b", Dorv_DNSClient_Send_BadLabel},
               {".lead", Dorv_DNSClient_Send_BadLabel}};
  for (const Case& c : cases) {
    uint32_t got = 0;
    log_.clear();
    EXPECT_EQ(Resolve(c.name.c_str(), &got), Dorv_DNSClient_Error) << c.name;
    EXPECT_NE(log_.find("Dorv_DNSClient_WriteName: " + std::to_string(c.code) + "\r\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Dorv_DNSClient_Send: " + std::to_string(c.code) + "\r\n"), std::string::npos) << log_;
  }
  // A label of 63 and a name of 254 characters go out.
  std::string fits =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd');
  // Three labels of 63, one of 62 and three dots: 189 + 62 + 3 = 254.
  ASSERT_EQ(fits.size(), 254u);
  uint32_t got = 0;
  // No server runs in this test: Pending says only that the name was accepted and the query went
  // out.
  EXPECT_EQ(Resolve(fits.c_str(), &got), Dorv_DNSClient_Pending);
}

TEST_F(DNSTest, TheTaskWorksAtMostEvery100MsAndSleepsWhenNothingIsOutstanding) {
  StartDnsmasq();
  StateMachineTask* task = client_->task;
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->name.text, "Dorv_DNSClient");
  EXPECT_EQ(task->wake_ms, UINT64_MAX);
  uint32_t got = 0;
  // If this turn runs at time t, the next run is due at t + 100; the two steps of 50 below land
  // just before it and on it.
  Turn(false);  // a turn that sets the next run 100 ms ahead
  ASSERT_EQ(Resolve("long.test", &got), Dorv_DNSClient_Pending);
  EXPECT_EQ(task->wake_ms, 0u) << "a query wakes the task";
  // The answer has to be there already, so that leaving it unread at 50 ms can only be due to the
  // period.
  ASSERT_TRUE(WaitReadable(client_->socket));
  clock_.Advance(50);
  {
    CaptureStdout quiet;
    // Goes through the worker, not Turn, because the wake time counts only there. Woken early, the
    // task reads nothing and sets its wake time to the next run.
    StateMachineWorker_Work();
  }
  EXPECT_EQ(Entry("long.test")->state, Dorv_DNSClient_Entry_Pending) << "50 ms after the last turn: nothing read";
  EXPECT_EQ(task->wake_ms, client_->next_run);
  clock_.Advance(50);
  {
    CaptureStdout quiet;
    StateMachineWorker_Work();
  }
  EXPECT_EQ(Entry("long.test")->state, Dorv_DNSClient_Entry_Resolved);
  EXPECT_EQ(task->wake_ms, UINT64_MAX);
}

TEST_F(DNSTest, AnotherServerSetLaterIsTheOneAskedAndBelieved) {
  StartResponder("good");
  {
    CaptureStdout quiet;
    // A second Initialize without a Dispose between them switches the running client to the new
    // server.
    client_ = Dorv_DNSClient_Initialize("127.0.0.2", Dorv_DNSClient_Port);
  }
  // Text that is no address is refused and the server set before stays in use.
  EXPECT_EQ(Dorv_DNSClient_SetServer("not an address"), -1);
  EXPECT_EQ(client_->server_address, Ip("127.0.0.2"));
  uint32_t got = 0;
  ASSERT_EQ(Resolve("name.test", &got), Dorv_DNSClient_Pending);
  EXPECT_FALSE(WaitReadable(client_->socket, 200)) << "nothing listens on 127.0.0.2:53";
  ASSERT_EQ(Dorv_DNSClient_SetServer("127.0.0.1"), 0);
  // The open query went to the old server, and changing the server does not send it again. Once it
  // has given up after 10 s, the next Resolve asks the new one.
  Pass(10000);
  EXPECT_EQ(ResolveThroughServer("name.test", &got), Dorv_DNSClient_Resolved) << log_;
}

// The name reader alone, on hand-made datagrams.
TEST(DNSParseNameTest, NamesAreReadAndBrokenOnesRefused) {
  // The offset is where reading starts, and end is the position just behind the name where it
  // started. For a name finished by a pointer that is behind the pointer's two bytes, not behind
  // its target.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    size_t offset;
    int code;
    const char* text;
    size_t end;
  };
  std::vector<uint8_t> chain(2, 0);  // 70 pointers, each to the one before it
  chain = {3, 'a', 'b', 'c', 0};
  for (int i = 0; i < 70; ++i) {
    // The first pointer, at 5, leads to the name at 0; the second, at 7, leads to 5, and so on. No
    // position comes twice, so the refusal as a loop shows a limit on the number of jumps.
    size_t at = chain.size() - (i == 0 ? 5 : 2);
    // The two top bits mark a pointer and the other 14 hold the offset, its high part first.
    chain.push_back(static_cast<uint8_t>(0xC0 | (at >> 8)));
    chain.push_back(static_cast<uint8_t>(at & 0xFF));
  }
  // Five labels of 63 with four dots make 319 characters, each label being valid by itself.
  std::vector<uint8_t> tooLong;
  for (int i = 0; i < 5; ++i) {
    tooLong.push_back(63);
    tooLong.insert(tooLong.end(), 63, 'x');
  }
  tooLong.push_back(0);
  // In the "pointer" row reading starts at 5, takes "x", jumps to 0 for "abc" and ends at 9. 0x41
  // and 0x81 have the top bits 01 and 10, neither a length nor a pointer.
  const Case cases[] = {
      {"plain", {1, 'a', 2, 'b', 'c', 0}, 0, Dorv_DNSClient_Name_OK, "a.bc", 6},
      {"root", {0}, 0, Dorv_DNSClient_Name_OK, "", 1},
      {"pointer", {3, 'a', 'b', 'c', 0, 1, 'x', 0xC0, 0}, 5, Dorv_DNSClient_Name_OK, "x.abc", 9},
      {"loop", {0xC0, 0}, 0, Dorv_DNSClient_Name_PointerLoop, "", 0},
      {"two-pointer loop", {0xC0, 2, 0xC0, 0}, 0, Dorv_DNSClient_Name_PointerLoop, "", 0},
      {"pointer past the end", {0xC0, 9}, 0, Dorv_DNSClient_Name_PointerPastEnd, "", 0},
      {"half a pointer", {1, 'a', 0xC0}, 0, Dorv_DNSClient_Name_PastEnd, "", 0},
      {"label past the end", {5, 'a', 'b'}, 0, Dorv_DNSClient_Name_PastEnd, "", 0},
      {"no end", {1, 'a'}, 0, Dorv_DNSClient_Name_PastEnd, "", 0},
      {"label type 01", {0x41, 'a', 0}, 0, Dorv_DNSClient_Name_BadLabelType, "", 0},
      {"label type 10", {0x81, 'a', 0}, 0, Dorv_DNSClient_Name_BadLabelType, "", 0},
      {"too many pointers", chain, chain.size() - 2, Dorv_DNSClient_Name_PointerLoop, "", 0},
      {"longer than 254", tooLong, 0, Dorv_DNSClient_Name_TooLong, "", 0},
  };
  for (const Case& c : cases) {
    // ParseName is given no buffer size, so the buffer must have room for the longest name it
    // accepts and the closing zero.
    char text[Dorv_DNSClient_MaxName + 2];
    size_t end = 0;
    EXPECT_EQ(Dorv_DNSClient_ParseName(c.data.data(), c.data.size(), c.offset, text, &end), c.code) << c.what;
    // After a refusal the text and end are not looked at; the values in those rows are only
    // fillers.
    if (c.code == Dorv_DNSClient_Name_OK) {
      EXPECT_STREQ(text, c.text) << c.what;
      EXPECT_EQ(end, c.end) << c.what;
    }
  }
}

}  // namespace
