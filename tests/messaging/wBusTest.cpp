// The main bus: routing between interfaces, the queue of an interface without
// received, the hop limit, the handler task and the size of the smallest road.

#include "messaging/wBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "core/StateMachineWorker.h"
#include "messaging/wComTransport.h"

namespace {

// Runs a real bus with one interface, "Cloud", on a virtual clock and checks where messages end
// up. SetUp builds both through the public calls, and TearDown destroys the interface first, while
// the bus it belongs to still exists. FromCloud feeds a message in at the interface and FromBus at
// the bus's own "BUS" side. Copies routed to "Cloud" wait in its queue until Pulled drains it. The
// log member holds only the output of the latest feed, so a test must check it before feeding
// again.
struct BusFixture : ::testing::Test {
  VirtualClock clock;
  wBus* bus = nullptr;
  wBusInterface* cloud = nullptr;
  std::string log;
  static inline int tasksMade = 0;
  static inline std::string taskName;
  // Hands back a static dummy task, so nothing runs in the background and the tests call
  // wBusHandler_TaskWork themselves. A plain function pointer cannot reach the fixture, which is
  // why the counter and the name are static and SetUp resets the counter.
  static StateMachineTask* MakeTask(void*, void (*)(StateMachineTask*, uint64_t), const char* name, const char*) {
    tasksMade++;
    taskName = name;
    static StateMachineTask task{};
    return &task;
  }

  void SetUp() override {
    tasksMade = 0;
    CaptureStdout q;
    ASSERT_EQ(wBus_Initialize(MakeTask), wBus_Init_OK);
    bus = g_BusHandler->mainBus;
    ASSERT_EQ(wBus_CreateInterface(bus, "Cloud", 0, &cloud), wBus_Interface_OK);
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    wBus_DestroyInterface(bus, &cloud);
    wBusHandler_Dispose();
    q.Take();
  }
  // A message as the cloud's network layer hands it up.
  struct Msg {
    ComMessage m{};
    Bytes body;
    // The message is given a pointer into body, so body is a member and lives as long as the
    // message does. Network "N" makes the message routable; without it and without a destination
    // the bus returns 0.
    explicit Msg(Bytes b = {1, 2, 3}, uint8_t hops = 1) : body(std::move(b)) {
      ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
      ComValue_SetString(&m.network, "N", 0);
      m.hops = hops;
      ComMessage_SetBody(&m, body.data(), static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()));
    }
  };
  int FromCloud(ComMessage* m) {
    CaptureStdout q;
    const int r = wBusInterface_MessageReceived(cloud, m, clock.monotonic());
    log = q.Take();
    return r;
  }
  int FromBus(ComMessage* m) {
    CaptureStdout q;
    const int r = wBus_MessageReceived(bus, bus->bus, m, clock.monotonic());
    log = q.Take();
    return r;
  }
  // The copies waiting in "Cloud", oldest first (taken out).
  std::vector<ComMessage> Pulled(std::vector<Bytes>* bodies = nullptr) {
    std::vector<ComMessage> out;
    for (;;) {
      ComMessage m;
      ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
      if (wBusInterface_NextMessage(cloud, &m, clock.monotonic()) != 1) {
        ComMessage_Dispose(&m);
        return out;
      }
      // The bytes are read out before the next line disposes of the buffer. The messages returned
      // are therefore good for their header fields only, and a test that needs the content must
      // pass bodies.
      if (bodies != nullptr) bodies->push_back(WrittenOf(&m));
      Buffer_Dispose(&m.buffer);
      out.push_back(m);
    }
  }
};

}  // namespace

TEST_F(BusFixture, InitializeMakesOneBusWithItsTransportAndOneTask) {
  EXPECT_EQ(tasksMade, 1);
  EXPECT_EQ(taskName, "wBusHandler");
  EXPECT_EQ(ComValue_ToString(&g_BusHandler->name).c_str(), std::string("STRING(MainBus)"));
  ASSERT_NE(bus->bus, nullptr);
  EXPECT_STREQ(bus->bus->name, "BUS");
  EXPECT_EQ(bus->bus->flag, 1u);
  // Bus and transport point at each other: "BUS" hands messages out to the transport, and the
  // transport hands its own in to the bus.
  EXPECT_EQ(bus->bus->m_FuncOut.user, bus->transport);
  EXPECT_EQ(bus->transport->m_FuncIn.user, bus);
  EXPECT_EQ(cloud->queueLimit, 512u);
  CaptureStdout q;
  EXPECT_EQ(wBus_Initialize(MakeTask), wBus_Init_OK);  // the same bus again
  q.Take();
  EXPECT_EQ(g_BusHandler->mainBus, bus);
  EXPECT_EQ(g_BusHandler->buses.count, 1);
  EXPECT_EQ(tasksMade, 1);
}

TEST_F(BusFixture, HopsAboveThreeAreDropped) {
  struct Case {
    uint8_t hops;
    int result;
    bool logged;
  };
  // 3 is the last hop count let through and 4 the first one dropped; 0 and 255 are the ends of the
  // uint8_t range.
  const Case cases[] = {{0, 1, false}, {3, 1, false}, {4, 0, true}, {255, 0, true}};
  int delivered = 0;
  // A counter takes the transport's place behind "BUS". It returns 1 for each message, so the
  // result expected from FromCloud is also the number of deliveries expected.
  bus->bus->m_FuncOut = {nullptr, &delivered, nullptr,
                         [](void* u, ComMessage*, uint64_t) {
                           ++*static_cast<int*>(u);
                           return 1;
                         },
                         nullptr};
  for (const Case& c : cases) {
    delivered = 0;
    Msg msg({1}, c.hops);
    EXPECT_EQ(FromCloud(&msg.m), c.result) << int(c.hops);
    EXPECT_EQ(delivered, c.result) << int(c.hops);
    EXPECT_EQ(log.find("message ignored! Hops: ") != std::string::npos, c.logged) << int(c.hops);
  }
}

TEST_F(BusFixture, AMessageWithoutNetworkAndDestinationIsNotRouted) {
  Msg msg;
  msg.m.network = ComValue{};
  EXPECT_EQ(FromBus(&msg.m), 0);
  EXPECT_EQ(cloud->queue.count, 0u);
  ComValue_SetUI8(&msg.m.dst, 1);  // a destination alone is enough
  EXPECT_EQ(FromBus(&msg.m), 1);
  EXPECT_EQ(cloud->queue.count, 1u);
}

TEST_F(BusFixture, CopiesKeepTheHeaderAndTheUnreadBody) {
  Msg msg({9, 8, 7, 6, 5});
  ComValue_SetString(&msg.m.method, "Events", 0);
  msg.m.type = ComMessage_Type_Request;
  Buffer_Skip(&msg.m.buffer, 2);
  EXPECT_EQ(FromBus(&msg.m), 1);
  EXPECT_EQ(msg.m.buffer.m_BytesLeft, 3u);  // read position put back
  std::vector<Bytes> bodies;
  std::vector<ComMessage> got = Pulled(&bodies);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, ComMessage_Type_Request);
  EXPECT_TRUE(ComMessage_MethodIs(&got[0], "Events"));
  EXPECT_EQ(bodies[0], (Bytes{7, 6, 5}));
}

TEST_F(BusFixture, AFullQueueIsEmptiedBeforeTheNextCopy) {
  // 512 is the interface's queueLimit. The body byte wraps after 255, which does no harm because
  // only the count matters here.
  for (int i = 0; i < 512; i++) {
    Msg msg({static_cast<uint8_t>(i)});
    FromBus(&msg.m);
  }
  EXPECT_EQ(cloud->queue.count, 512u);
  EXPECT_TRUE(log.empty());
  // Message 513 finds the queue full: the 512 waiting copies are thrown away and this one is
  // stored, so a single body, AB, is left.
  Msg last({0xAB});
  FromBus(&last.m);
  EXPECT_NE(log.find("wBusInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). Clearing queue..."),
            std::string::npos);
  std::vector<Bytes> bodies;
  Pulled(&bodies);
  EXPECT_EQ(bodies, (std::vector<Bytes>{{0xAB}}));
}

TEST_F(BusFixture, ADisabledInterfaceNeitherReceivesNorSends) {
  Msg msg;
  FromBus(&msg.m);
  cloud->enabled = 0;
  FromBus(&msg.m);
  EXPECT_EQ(cloud->queue.count, 1u);
  // One copy is waiting, but a disabled interface does not give it out. It is not lost either: the
  // last line pulls it once the interface is enabled again.
  EXPECT_TRUE(Pulled().empty());
  EXPECT_EQ(FromCloud(&msg.m), 0);
  cloud->enabled = 1;
  EXPECT_EQ(Pulled().size(), 1u);
}

// The handler pulls one message per visit from "BUS" and stamps consecutive
// sequence values on them.
TEST_F(BusFixture, TheHandlerMovesOneMessagePerVisitWithItsSequence) {
  wComTransport* t = bus->transport;
  for (int i = 0; i < 3; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(t, ComMessage_Type_UnAck, -1, &m), wComTransport_Create_OK);
    ComValue_SetString(&m->network, "N", 0);
    Buffer_AddUInt8(&m->buffer, static_cast<uint8_t>(i));
    // These messages do not pass through wComDevice_SendMessage, so the test fills in timeout,
    // time and state itself.
    m->timeout = 1000;
    m->time = clock.monotonic();
    m->state = ComMessage_State_ENQUEUED;
  }
  for (int visit = 1; visit <= 4; visit++) {
    CaptureStdout q;
    wBusHandler_TaskWork(nullptr, clock.monotonic());
    q.Take();
    // Four visits for three messages give counts of 1, 2, 3 and 3; the last visit finds nothing to
    // move.
    EXPECT_EQ(cloud->queue.count, static_cast<uint32_t>(std::min(visit, 3))) << visit;
  }
  std::vector<Bytes> bodies;
  std::vector<ComMessage> got = Pulled(&bodies);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(ComValue_ToString(&got[i].sequence).c_str()), "UI64(" + std::to_string(i) + ")");
    EXPECT_EQ(bodies[i], (Bytes{static_cast<uint8_t>(i)}));
  }
}

TEST_F(BusFixture, TheLargestBodyIsTheSmallestRoadsNeverAbove500) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
  EXPECT_EQ(wBus_GetMaxSize(bus, &m), 500);  // no interface knows a size
  // Static, so that the lambda can read it without a capture and still convert to a plain function
  // pointer. 470 is passed on as it is, while 9000 is cut to 500.
  static int room = 0;
  cloud->m_FuncIn = {nullptr, nullptr, [](void*, ComMessage*) { return room; }};
  room = 470;
  EXPECT_EQ(wBus_GetMaxSize(bus, &m), 470);
  room = 9000;
  EXPECT_EQ(wBus_GetMaxSize(bus, &m), 500);
}
