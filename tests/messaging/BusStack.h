// Two controllers' message stacks in one process: each a bus of the bus
// handler with its interface "BUS" (transport, one device) and a "Cloud"
// interface whose network layer and link run over one end of a socket pair.
// The handler task and the links are stepped on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "TestDevice.h"
#include "TestSessions.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"
#include "support/TestSupport.h"

struct BusSide {
  wBus* bus = nullptr;             // in g_BusHandler's list
  wBusInterface* cloud = nullptr;  // the road to the other side
  FaultShim shim;
  wComLink link{};
  wComNetwork network{};
  wComDevice* device = nullptr;
  std::vector<wComSession*> sessions;

  void Init(wBus* b, const ChannelOps& ops, const ComValue& deviceId, const ComValue& networkId, uint64_t now) {
    bus = b;
    wBus_CreateInterface(bus, "Cloud", 0, &cloud);
    shim.inner = ops;
    Link_Attach(&link, shim.Ops());
    link.open = nullptr;
    link.close = nullptr;
    link.connected = 1;
    link.rxDeadline = now + wComLink_SilenceMS;
    wComNetwork_Initialize(&network);
    network.serviceState = wComNetwork_Service_Idle;
    link.m_FuncOut = {nullptr, &network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    network.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
    network.m_FuncOut = {nullptr, cloud, wBusInterface_NextMessage, wBusInterface_MessageReceived, nullptr};
    cloud->m_FuncIn = {nullptr, &network, wComNetwork_GetMaxSize};
    wComTransport_CreateDevice(bus->transport, &deviceId, &networkId, &device);
  }
  wComSession* Session(const char* serviceId, const ComValue& function, const ComValue& channel,
                       const ComValue* remote = nullptr) {
    return TestDevice_AddSession(device, function, channel, remote, &sessions, serviceId);
  }
};

struct BusStackFixture : ::testing::Test {
  TempDir dir{true};  // "certs" and pass-phrase files live here
  VirtualClock clock;
  SocketPair sockets;
  BusSide a, b;
  ComValue idA{}, idB{}, network{};
  std::string log;  // printed while running

  // Ids are UUIDs so that the devices look up key files of their ids.
  virtual void MakeKeys() {}

  void SetUp() override {
    ASSERT_GE(sockets.a.fd, 0);
    wUUID u{};
    uuid_Parse(&u, "0a0a0a0a-1111-4000-8000-00000000000a");
    ComValue_SetUUID(&idA, u.bytes);
    uuid_Parse(&u, "0b0b0b0b-2222-4000-8000-00000000000b");
    ComValue_SetUUID(&idB, u.bytes);
    uuid_Parse(&u, "4e450000-0000-4000-8000-000000000001");
    ComValue_SetUUID(&network, u.bytes);
    MakeKeys();
    CaptureStdout q;
    ASSERT_EQ(wBus_Initialize(nullptr), wBus_Init_OK);
    wBus* second = nullptr;
    ComValue name{};
    ComValue_SetString(&name, "Peer", 0);
    ASSERT_EQ(wBus_InitializePtr(&name, &second), wBus_Init_OK);
    LinkedList_AddLast(&g_BusHandler->buses, second);
    a.Init(g_BusHandler->mainBus, sockets.a.Ops(), idA, network, Now());
    b.Init(second, sockets.b.Ops(), idB, network, Now());
    q.Take();
  }
  void TearDown() override {
    CaptureStdout q;
    for (BusSide* s : {&a, &b}) {
      for (wComSession* session : s->sessions) wComSession_Dispose(session);
      s->sessions.clear();
      wBus_DestroyInterface(s->bus, &s->cloud);
    }
    wBusHandler_Dispose();
    q.Take();
  }
  uint64_t Now() const { return clock.monotonic(); }

  void Step() {
    wComLink_Work(&a.link, Now());
    wComLink_Work(&b.link, Now());
    wBusHandler_TaskWork(nullptr, Now());
    clock.Advance(10);
  }
  // Steps for ms of virtual time, or until done() holds (checked every step).
  bool Run(uint64_t ms, const std::function<bool()>& done = nullptr) {
    CaptureStdout q;
    bool ok = false;
    for (uint64_t t = 0; t < ms; t += 10) {
      Step();
      if (done && done()) {
        ok = true;
        break;
      }
    }
    log += q.Take();
    return ok;
  }
};

// Events and replies seen on a message, for its callback slot.
struct Watch {
  std::vector<uint32_t> events;
  std::vector<Bytes> replies;
  std::vector<ComMessage> replyHeaders;
  static int Callback(void* user, uint32_t event, ComMessage*, ComMessage* other, uint64_t) {
    auto* w = static_cast<Watch*>(user);
    w->events.push_back(event);
    if (event == ComMessage_Event_RESPONSE && other != nullptr) {
      w->replies.emplace_back(other->buffer.m_ReadPtr, other->buffer.m_ReadPtr + other->buffer.m_BytesLeft);
      ComMessage header = *other;
      header.buffer = Buffer{};
      w->replyHeaders.push_back(header);
    }
    return 0;
  }
  bool Has(uint32_t event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};
