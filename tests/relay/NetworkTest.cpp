// Vendor registration, virtual networks and routing, with the test playing
// the relay over the send ring (no socket, virtual time).
#include <gtest/gtest.h>

#include "tests/relay/RelayTestSupport.h"

namespace {

using NetworkTest = RelayStack;

// The exchange goes RV_REQ, RV_RESP, CHA_REQ, CHA_RESP for the device, then VNW_REQ and VNW_RESP
// for the network, then LISTEN for the channel. Each step waits for the answer before it. Each
// call of Sent returns only what was written since the last one, hence the size of 1 every time.
TEST_F(NetworkTest, RegistrationThenTheNetworkJoinsAndOpensItsChannels) {
  wNetworkSubLayer* net = AddNetwork("UUID(1234)");
  ASSERT_EQ(net->state, wNetworkSubLayer_Status_DISCONNECTED);
  // Listening before the link is up only records the wish; the LISTEN packet goes out once the
  // network has an address.
  wNetworkChannel* ch = wNetworkSubLayer_Listen(net, 97);
  wNetworkLayer_LinkUp(net_.get());
  Pass();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "RV_REQ");
  EXPECT_EQ(sent[0].protocol, 2);
  EXPECT_EQ(sent[0].payload, (Bytes{0, 1}));
  EXPECT_EQ(sent[0].tag, 1);
  EXPECT_EQ(sent[0].id, 1);

  Inject({.protocol = 2, .type = 0, .method = "RV_RESP", .payload = {5, 4, 3, 2, 1}});
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "CHA_REQ");
  // The request returns the bytes of RV_RESP unchanged. It is written while the answer is being
  // handled, with no Pass in between.
  EXPECT_EQ(sent[0].payload, (Bytes{5, 4, 3, 2, 1}));

  Inject({.protocol = 2, .type = 0, .method = "CHA_RESP", .payload = {1}});
  EXPECT_EQ(net_->status, wNetworkLayer_Status_Registered);
  EXPECT_EQ(registeredCalls, 1);
  Pass();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "VNW_REQ");
  EXPECT_EQ(sent[0].protocol, 3);
  // The payload is the length of the name, the name without a closing zero, and three fixed bytes:
  // 1 + 10 + 3 = 14.
  Bytes expect{10};
  expect.insert(expect.end(), net->name, net->name + 10);
  expect.insert(expect.end(), {0, 0xFF, 0xFF});
  EXPECT_EQ(sent[0].payload, expect);

  Inject(VnwResp(net, 0x0102));
  // 0x0102 is 1 * 256 + 2 = 258; an address read with its bytes swapped would be 513.
  EXPECT_EQ(net->address, 258);
  EXPECT_EQ(net->state, wNetworkSubLayer_Status_REGISTERED);
  Pass();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "LISTEN");
  EXPECT_EQ(sent[0].protocol, 4);
  EXPECT_EQ(sent[0].network, "UUID(1234)");
  EXPECT_EQ(sent[0].channel, 97);
  EXPECT_EQ(sent[0].source, 258);
  // Sending the request makes the channel Listening, not yet open; the relay's answer is still to
  // come.
  EXPECT_EQ(ch->state, wNetworkChannel_State_Listening);
}

TEST_F(NetworkTest, UnansweredRequestsRepeatOnTheirTimers) {
  wNetworkSubLayer* net = AddNetwork("n");
  wNetworkLayer_LinkUp(net_.get());
  int rv = 0;
  // The timer must have run for more than 5000 ms, so the pass at 5000 does not send and the one
  // at 5100 does. The fifth request would fall at 20400, after the end of the loop.
  for (int ms = 0; ms <= 20000; ms += 100) {
    Pass();
    rv += static_cast<int>(SentNamed("RV_REQ").size());
    Advance(100);
  }
  EXPECT_EQ(rv, 4) << "at 0, 5100, 10200 and 15300 ms: more than 5000 ms apart";
  Inject({.protocol = 2, .type = 0, .method = "CHA_RESP", .payload = {0}});
  EXPECT_EQ(net_->status, wNetworkLayer_Status_LinkUp) << "a refusal keeps it asking";
  // Neither Pass nor Advance follows, so the new RV_REQ comes from handling the packet and not
  // from the timer.
  Inject({.protocol = 2, .type = 0, .method = "RV_REQ"});
  EXPECT_EQ(SentNamed("RV_REQ").size(), 1u) << "the relay's RV_REQ is answered at once";
  Inject({.protocol = 2, .type = 0, .method = "CHA_RESP", .payload = {1}});
  int vnw = 0;
  // The 16 seconds have room for the first request and three repeats; a fifth would be due at 20
  // seconds or later.
  for (int ms = 0; ms < 16000; ms += 100) {
    Pass();
    vnw += static_cast<int>(SentNamed("VNW_REQ").size());
    Advance(100);
  }
  EXPECT_EQ(vnw, 4) << "every 5 s while unanswered";
  CaptureStdout out;
  WirePacket refusal = VnwResp(net, 7);
  // The first payload byte is the result. Anything but the accepting value is reported with its
  // number, and the network stays unregistered.
  refusal.payload[0] = 3;
  Inject(refusal);
  EXPECT_EQ(CountText(out.Take(), "Error connecting to VNW: 3\r\n"), 1u);
  EXPECT_NE(net->state, wNetworkSubLayer_Status_REGISTERED);
  // Two bytes cannot hold a whole answer. The packet must be ignored, not completed from whatever
  // lies behind the payload.
  Inject({.protocol = 3, .network = "n", .destination = 65535, .method = "VNW_RESP", .payload = {0, 1}});
  EXPECT_NE(net->state, wNetworkSubLayer_Status_REGISTERED) << "too short";
}

TEST_F(NetworkTest, LostLinkThenReconnectionRegistersAndReopensWithoutTheOwner) {
  wNetworkSubLayer* net = AddNetwork("n");
  Register(net, 5);
  wNetworkChannel* ch = Open(net, 12);
  int opened = 0;
  ch->userData = &opened;
  // The callback is a plain function pointer, so the lambda cannot capture; the counter reaches it
  // through userData.
  ch->reopened = [](wNetworkChannel* c) { ++*static_cast<int*>(c->userData); };
  // Losing the link takes the network and its channel down with it, but both records stay, so the
  // owner's pointers remain usable for the reconnection.
  wNetworkLayer_LinkLost(net_.get());
  EXPECT_EQ(disconnectedCalls, 1);
  EXPECT_EQ(net->state, wNetworkSubLayer_Status_DISCONNECTED);
  EXPECT_EQ(ch->state, wNetworkChannel_State_Disconnected);
  wNetworkLayer_LinkLost(net_.get());
  EXPECT_EQ(disconnectedCalls, 1) << "only a connected link is lost";
  // The network comes back with another address, 6 instead of 5, so anything still using the old
  // one would show up below.
  Register(net, 6);
  Advance(1000);
  Pass();
  // The test did not call Listen or Open again: the layer itself remembers the channel and asks
  // for it.
  ASSERT_EQ(SentNamed("LISTEN").size(), 1u);
  Inject({.protocol = 4, .network = "n", .channel = 12, .destination = 6, .method = "LISTEN", .payload = {0}});
  EXPECT_EQ(opened, 1);
}

TEST_F(NetworkTest, RoutingByTypeNameAndAddress) {
  wNetworkSubLayer* a = AddNetwork("same");
  wNetworkSubLayer* b = AddNetwork("same");
  wNetworkSubLayer* other = AddNetwork("other");
  // Register also takes the device through its own registration. That is needed once, so the two
  // other networks get by with their VNW_RESP alone.
  Register(a, 1);
  Inject(VnwResp(b, 2));
  Inject(VnwResp(other, 3));
  std::vector<std::string> got;
  for (wNetworkSubLayer* n : {a, b, other}) {
    wNetworkChannel* ch = Open(n, 4);
    ch->userData = &got;
    ch->packetReceived = [](wNetworkChannel* c, TesselPacket*) {
      static_cast<std::vector<std::string>*>(c->userData)
          ->push_back(c->network->name + std::to_string(c->network->address));
    };
  }
  struct Case {
    const char* name;
    uint8_t type;
    std::string network;
    uint16_t destination;
    std::vector<std::string> expect;
  };
  // Type 10 needs both name and address to match, types 4 and 5 look at the name only, and type 7
  // at neither. The event to address 9 therefore reaches same1 and same2 although no network has
  // that address. The results follow the order in which the networks were added.
  const Case cases[] = {
      {"unicast_matching", 10, "same", 2, {"same2"}},
      {"unicast_other_address", 10, "same", 9, {}},
      {"unicast_other_name", 10, "none", 1, {}},
      {"event_every_network_of_the_name", 4, "same", 9, {"same1", "same2"}},
      {"net_request_of_the_name", 5, "same", 0, {"same1", "same2"}},
      {"broadcast_every_network", 7, "x", 0, {"same1", "same2", "other3"}},
  };
  for (const Case& c : cases) {
    got.clear();
    Inject({.protocol = 5,
            .type = c.type,
            .network = c.network,
            .channel = 4,
            .destination = c.destination,
            .method = "M"});
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST_F(NetworkTest, NetworkDiscoveryAndAnnouncementAnswers) {
  wNetworkSubLayer* net = AddNetwork("n");
  Register(net, 9);
  Open(net, 12);
  Open(net, 97);
  wNetworkSubLayer_Listen(net, 50);  // not open: not listed
  // The id, the tag and the source differ from the network's own values, so the checks show that
  // the answer repeats the request's id and tag and goes back to device 40.
  Inject({.protocol = 3, .type = 8, .tag = 6, .id = 77, .network = "n", .source = 40, .method = "DISCOVER"});
  auto sent = SentNamed("DISCOVER");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 9);
  EXPECT_EQ(sent[0].id, 77);
  EXPECT_EQ(sent[0].tag, 6);
  EXPECT_EQ(sent[0].destination, 40);
  EXPECT_EQ(sent[0].source, 9);
  // Two open channels, 12 and 97, then the length of the text that follows: 36 characters and a
  // closing zero make 37. Channel 50 is missing because it was not opened.
  Bytes expect{2, 12, 97, 37};
  const std::string kind = "50469327-b707-45bf-b54c-c5d8fd31c66c";
  expect.insert(expect.end(), kind.begin(), kind.end());
  expect.push_back(0);
  EXPECT_EQ(sent[0].payload, expect);

  CaptureStdout out;
  // A counter above 255 shows that both bytes of the id are written, and the check for 301 that
  // one packet uses up one number.
  net->packetCounter = 300;
  Inject({.protocol = 3, .type = 4, .network = "n", .source = 41, .method = "ANNOUNCE", .payload = {1, 12}});
  EXPECT_EQ(CountText(out.Take(), "Got NETWORK ANNOUNCE 1, 12\r\n"), 1u);
  sent = SentNamed("DISCOVER");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].protocol, 4);
  EXPECT_EQ(sent[0].type, 1);
  EXPECT_EQ(sent[0].channel, 12);
  // The announcement came from device 41, and the question about channel 12 goes to that device
  // alone, not to every member of the network.
  EXPECT_EQ(sent[0].destination, 41);
  EXPECT_EQ(sent[0].id, 300);
  EXPECT_EQ(sent[0].tag, 0);
  EXPECT_TRUE(sent[0].payload.empty());
  EXPECT_EQ(net->packetCounter, 301);
}

TEST_F(NetworkTest, UnregisterAnswerAndRemoval) {
  wNetworkSubLayer* net = AddNetwork("n");
  Register(net, 9);
  // The same answer has two meanings, depending on the state. While registered, the network only
  // falls back to UNREGISTERED and keeps its place in the table; after REMOVED it leaves the
  // table.
  Inject({.protocol = 3, .network = "n", .destination = 9, .method = "UNREGISTER", .payload = {0}});
  EXPECT_EQ(net->state, wNetworkSubLayer_Status_UNREGISTERED) << "not asked for: registers again";
  Inject(VnwResp(net, 9));
  net->state = wNetworkSubLayer_Status_REMOVED;
  // The request is sent by the next pass. The network stays in the table until the answer arrives,
  // since its name and address are still needed for both packets.
  Pass();
  auto sent = SentNamed("UNREGISTER");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].network, "n");
  EXPECT_EQ(sent[0].source, 9);
  CaptureStdout out;
  Inject({.protocol = 3, .network = "n", .destination = 9, .method = "UNREGISTER", .payload = {0}});
  EXPECT_EQ(CountText(out.Take(), "Unregistered from VNW(9): n\r\n"), 1u);
  // The slot is cleared and the count lowered together. From here on the test looks at the table
  // and no longer at net.
  EXPECT_EQ(net_->networks[0], nullptr);
  EXPECT_EQ(net_->networkCount, 0);
}

TEST_F(NetworkTest, LongNameIsCutTo64Characters) {
  const std::string name(80, 'q');
  wNetworkSubLayer* net = AddNetwork(name);
  EXPECT_EQ(net->nameLength, 64);
  wNetworkLayer_LinkUp(net_.get());
  // The acceptance is sent without an RV_RESP before it; the layer registers on it all the same,
  // which keeps the test short.
  Inject({.protocol = 2, .method = "CHA_RESP", .payload = {1}});
  Pass();
  auto sent = SentNamed("VNW_REQ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload[0], 64);
  // One length byte, 64 characters and the three fixed bytes give 68. The length byte and the
  // copied name must be cut alike, or the reader would look for the fixed bytes in the wrong
  // place.
  EXPECT_EQ(sent[0].payload.size(), 1u + 64 + 3);
}

// Two networks of one device reach each other without the relay; the
// sender's copy in the ring is untouched by the receiver.
TEST_F(NetworkTest, LocalDeliveryBetweenNetworksOfTheDevice) {
  wNetworkSubLayer* a = AddNetwork("shared");
  wNetworkSubLayer* b = AddNetwork("shared");
  Register(a, 1);
  Inject(VnwResp(b, 2));
  wNetworkChannel* ca = Open(a, 3);
  wNetworkChannel* cb = Open(b, 3);
  Bytes got;
  cb->userData = &got;
  // The payload is copied inside the callback, as the packet record is only looked at during the
  // call.
  cb->packetReceived = [](wNetworkChannel* c, TesselPacket* p) {
    *static_cast<Bytes*>(c->userData) = Bytes(p->m_Payload, p->m_Payload + p->m_PayloadLength);
  };
  TesselPacket p;
  ASSERT_EQ(wNetworkChannel_CreatePacket(ca, &p, "Ev", 2, 3), 0);
  TesselLayer_AddString(&p, "xyz", 3);
  ASSERT_EQ(wNetworkChannel_SendPacket(ca, &p, 0), 0);
  // There is no Pass before this check: the other network's callback runs within
  // wNetworkChannel_SendPacket itself.
  EXPECT_EQ(got, BytesOf("xyz"));
  auto sent = SentNamed("Ev");
  ASSERT_EQ(sent.size(), 1u) << "and to the relay as well";
  EXPECT_EQ(sent[0].payload, BytesOf("xyz"));
}

TEST_F(NetworkTest, SendingOnAnUnregisteredNetworkDropsThePacket) {
  wNetworkSubLayer* net = AddNetwork("n");
  wNetworkChannel* ch = wNetworkSubLayer_Listen(net, 1);
  TesselPacket p;
  // Creating a packet works without registration and already occupies a slot, so the refused send
  // has to give that slot back. Otherwise repeated attempts would fill the ring.
  ASSERT_EQ(wNetworkChannel_CreatePacket(ch, &p, "Ev", 2, 1), 0);
  TesselLayer_AddString(&p, "x", 1);
  EXPECT_EQ(wNetworkChannel_SendPacket(ch, &p, 0), 1);
  for (const wLinkLayer_Message& m : link_.messages) EXPECT_EQ(m.buffer, nullptr) << "the slot is released";
}

}  // namespace
