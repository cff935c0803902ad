// Keepalive rules, cookies under load, roaming, preshared and wrong keys,
// allowed-IPs filtering and initiation replay protection, end to end.
#include <gtest/gtest.h>

#include "harness.h"

namespace orvo::wg::test {
namespace {

using EngineRules = PairFixture;

TEST_F(EngineRules, PassiveKeepaliveAfterReceivingDataAndNeverInReplyToAKeepalive) {
    establish();  // a sent data; b received it and has sent nothing since
    const TimePoint start = net.now;
    a.sent.clear();
    b.sent.clear();
    net.advance(60s);
    // b answers the data with exactly one keepalive, 10 s later.
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].type(), kMessageData);
    EXPECT_EQ(b.sent[0].bytes.size(), kDataMinSize);  // empty: a keepalive
    EXPECT_EQ(b.sent[0].at - start, 10s);
    // a received only a keepalive: it sends nothing back.
    EXPECT_TRUE(a.sent.empty());
    EXPECT_TRUE(a.log.contains("Receiving keepalive packet"));
}

TEST_F(EngineRules, NoKeepaliveWhenDataWentBackInTime) {
    establish();
    b.sent.clear();
    net.advance(3s);
    b.engine->sendPacket(ipv4Packet("10.0.0.2", "10.0.0.1"), net.now);
    net.advance(60s);
    // b's own data answered a's; a's keepalive 10 s later answers b's data.
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_GT(b.sent[0].bytes.size(), kDataMinSize);
    EXPECT_EQ(countSent(a, kMessageData), 2u);  // the first packet and one keepalive
}

TEST_F(EngineRules, NewHandshakeAfterSendingWithoutHearingBack) {
    // The data staged for the first handshake leaves with the handshake's
    // completion; from then on the peer stays silent. Sending it armed the
    // "no reply" timer (the handshake response itself must not cancel it),
    // so a new handshake starts 15 s after that data, however much more is
    // sent meanwhile.
    a.random.pinnedFraction = 0.0;
    establish();
    const TimePoint dataAt = net.now;
    net.filter = [&](const Datagram& d) { return !(d.from == b.address); };  // b's answers are lost
    net.advance(1s);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.advance(13900ms);
    const TimePoint afterFirst = dataAt + 1ms;  // the first handshake went out at dataAt
    EXPECT_EQ(countSent(a, kMessageInitiation, afterFirst), 0u);
    net.advance(5s);
    ASSERT_GE(countSent(a, kMessageInitiation, afterFirst), 1u) << "a second handshake within 20 s";
    EXPECT_EQ(sendTimes(a, kMessageInitiation).back() - dataAt, 15s);
    EXPECT_TRUE(a.log.contains("stopped hearing back after 15 seconds"));
}

TEST_F(EngineRules, PersistentKeepaliveEveryInterval) {
    // Bringing the interface up with a persistent keepalive starts the
    // handshake at once, with nothing to send.
    configure("persistent_keepalive_interval=25\n");
    net.pump();
    ASSERT_TRUE(infoOf(a).hasSession);
    const TimePoint start = net.now;
    a.sent.clear();
    net.advance(101s);
    const auto times = sendTimes(a, kMessageData);
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i] - start, (i + 1) * 25s);
    for (const auto& d : a.sent) EXPECT_EQ(d.bytes.size(), kDataMinSize);
    // b never answers keepalives with keepalives.
    EXPECT_EQ(countSent(b, kMessageData, start), 0u);
}

TEST_F(EngineRules, PersistentKeepaliveIsMeasuredFromTheLastPacket) {
    configure("persistent_keepalive_interval=25\n");
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    net.advance(20s);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.advance(36s);
    // b's passive keepalive 10 s after the data also counts as traffic: the
    // persistent keepalive comes 25 s after it, not after a's packet.
    const auto fromB = sendTimes(b, kMessageData);
    const auto fromA = sendTimes(a, kMessageData);
    ASSERT_FALSE(fromB.empty());
    EXPECT_EQ(fromA.back() - fromB.back(), 25s);
    EXPECT_EQ(fromA.back() - fromA[fromA.size() - 2], 35s);
}

TEST_F(EngineRules, CookieReplyUnderLoadThenHandshakeWithMac2) {
    configure();
    b.engine->setUnderLoad(true);
    a.random.pinnedFraction = 0.0;
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    // The first initiation carried no cookie: b answers with a cookie reply only.
    EXPECT_EQ(countSent(b, kMessageCookieReply), 1u);
    EXPECT_EQ(countSent(b, kMessageResponse), 0u);
    EXPECT_TRUE(a.log.contains("Received cookie reply"));
    EXPECT_TRUE(b.delivered.empty());
    // The retry carries mac2 with the cookie and goes through under load.
    net.advance(6s);
    EXPECT_EQ(countSent(a, kMessageInitiation), 2u);
    EXPECT_EQ(countSent(b, kMessageCookieReply), 1u);
    EXPECT_EQ(countSent(b, kMessageResponse), 1u);
    ASSERT_EQ(b.delivered.size(), 1u);
}

TEST_F(EngineRules, CookieIsBoundToTheSourceAddress) {
    configure();
    b.engine->setUnderLoad(true);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    ASSERT_EQ(countSent(b, kMessageCookieReply), 1u);
    // a moves to another port: its cookie no longer fits, so b asks again.
    a.address = endpointOf("127.0.0.1:40002");
    net.advance(6s);
    EXPECT_EQ(countSent(b, kMessageCookieReply), 2u);
    EXPECT_EQ(countSent(b, kMessageResponse), 0u);
}

TEST_F(EngineRules, CookieOlderThanTwoMinutesIsNotUsed) {
    configure();
    b.engine->setUnderLoad(true);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    net.filter = [](const Datagram&) { return false; };
    net.advance(121s);  // retries are lost and given up; the cookie ages
    net.filter = nullptr;
    a.sent.clear();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    // The next initiation has a zero mac2.
    ASSERT_FALSE(a.sent.empty());
    const auto& init = a.sent.front();
    ASSERT_EQ(init.type(), kMessageInitiation);
    EXPECT_TRUE(std::all_of(init.bytes.begin() + kInitMac2, init.bytes.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST_F(EngineRules, EndpointRoamsWithAuthenticatedPackets) {
    establish();
    EXPECT_EQ(infoOf(b).endpoint, a.address);
    a.address = endpointOf("127.0.0.1:40999");  // the client's NAT mapping changed
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    EXPECT_EQ(infoOf(b).endpoint, a.address);
    EXPECT_TRUE(b.log.contains("Endpoint changed to 127.0.0.1:40999"));
    // Replies follow the client to its new address.
    b.engine->sendPacket(ipv4Packet("10.0.0.2", "10.0.0.1"), net.now);
    net.pump();
    EXPECT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(b.sent.back().to, a.address);
}

TEST_F(EngineRules, EndpointDoesNotMoveForForgedPackets) {
    establish();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    Datagram d = net.queue.back();
    net.queue.clear();
    d.bytes.back() ^= 1;  // broken tag
    b.engine->receiveDatagram(d.bytes, endpointOf("127.0.0.1:666"), net.now);
    EXPECT_EQ(infoOf(b).endpoint, a.address);
}

TEST_F(EngineRules, PresharedKey) {
    const std::string psk1 = "preshared_key=" + std::string(64, '7') + "\n";
    const std::string psk2 = "preshared_key=" + std::string(64, '8') + "\n";
    struct Case {
        const char* name;
        std::string pskA, pskB;
        bool works;
    };
    const Case cases[] = {
        {"same key both sides", psk1, psk1, true},
        {"different keys", psk1, psk2, false},
        {"only one side has one", psk1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Network n;
        Node& x = n.addNode("x", endpointOf("127.0.0.1:1000"));
        Node& y = n.addNode("y", endpointOf("127.0.0.1:2000"));
        ASSERT_TRUE(x.engine->applyConfig("private_key=" + x.privateHex() + "\npublic_key=" + y.publicHex() + "\n" +
                                              c.pskA + "endpoint=127.0.0.1:2000\nallowed_ip=10.0.0.2/32\n",
                                          n.now));
        ASSERT_TRUE(y.engine->applyConfig("private_key=" + y.privateHex() + "\npublic_key=" + x.publicHex() + "\n" +
                                              c.pskB + "allowed_ip=10.0.0.1/32\n",
                                          n.now));
        x.engine->up(n.now);
        y.engine->up(n.now);
        x.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), n.now);
        n.pump();
        EXPECT_EQ(y.delivered.size(), c.works ? 1u : 0u);
        EXPECT_EQ(x.engine->peers()[0].hasSession, c.works);
        if (!c.works) {
            EXPECT_TRUE(x.log.contains("Invalid handshake response"));
        }
    }
}

TEST_F(EngineRules, WrongPeerKeyMeansNoHandshakeAndALogLine) {
    Node& c = net.addNode("c", endpointOf("127.0.0.1:3000"));
    // a believes the server's key is c's; b sees an initiation not meant for it.
    ASSERT_TRUE(a.engine->applyConfig("private_key=" + a.privateHex() + "\npublic_key=" + c.publicHex() +
                                          "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.2/32\n",
                                      net.now));
    ASSERT_TRUE(b.engine->applyConfig(configB(), net.now));
    a.engine->up(net.now);
    b.engine->up(net.now);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    EXPECT_EQ(countSent(b, kMessageResponse), 0u);
    EXPECT_TRUE(b.log.contains("Invalid MAC of handshake initiation from 127.0.0.1:40001"));

    // b knows a different client: a well-formed initiation from an unknown key.
    Network n2;
    Node& x = n2.addNode("x", endpointOf("127.0.0.1:1000"));
    Node& y = n2.addNode("y", endpointOf("127.0.0.1:2000"));
    Node& z = n2.addNode("z", endpointOf("127.0.0.1:4000"));
    ASSERT_TRUE(x.engine->applyConfig("private_key=" + x.privateHex() + "\npublic_key=" + y.publicHex() +
                                          "\nendpoint=127.0.0.1:2000\nallowed_ip=10.0.0.2/32\n",
                                      n2.now));
    ASSERT_TRUE(y.engine->applyConfig("private_key=" + y.privateHex() + "\npublic_key=" + z.publicHex() +
                                          "\nallowed_ip=10.0.0.1/32\n",
                                      n2.now));
    x.engine->up(n2.now);
    y.engine->up(n2.now);
    x.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), n2.now);
    n2.pump();
    EXPECT_EQ(countSent(y, kMessageResponse), 0u);
    EXPECT_TRUE(y.log.contains("unknown peer " + peerName(x.publicKey)));
    EXPECT_TRUE(y.log.contains("Invalid handshake initiation from 127.0.0.1:1000"));
}

TEST_F(EngineRules, ReplayedAndFloodedInitiationsAreRefused) {
    configure();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    const Datagram first = net.queue.front();
    net.pump();
    ASSERT_EQ(countSent(b, kMessageResponse), 1u);
    const std::string before = b.engine->stateDigest();
    // The same initiation again (an attacker replaying it) is refused.
    net.now += 1s;
    auto copy = first.bytes;
    b.engine->receiveDatagram(copy, first.from, net.now);
    EXPECT_EQ(countSent(b, kMessageResponse), 1u);
    EXPECT_TRUE(b.log.contains("replayed"));
    EXPECT_EQ(b.engine->stateDigest(), before);
}

TEST_F(EngineRules, InitiationsFasterThanFiftyPerSecondAreRefused) {
    // Two nodes that both initiate: a second initiation from the same peer
    // within 20 ms is dropped, one after 20 ms is taken.
    Node& c = net.addNode("c", endpointOf("127.0.0.1:3000"));
    Node& d = net.addNode("d", endpointOf("127.0.0.1:3001"));
    for (Node* n : {&c, &d}) {
        Node& other = n == &c ? d : c;
        ASSERT_TRUE(n->engine->applyConfig("private_key=" + n->privateHex() + "\npublic_key=" + other.publicHex() +
                                               "\nendpoint=" + formatEndpoint(other.address) +
                                               "\nallowed_ip=0.0.0.0/0\n",
                                           net.now));
        n->engine->up(net.now);
    }
    net.filter = [](const Datagram&) { return false; };
    c.random.pinnedFraction = 0.0;
    c.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    const Datagram i1 = c.sent.back();
    net.now += 5s;  // c's own rate limit allows the next initiation after REKEY_TIMEOUT
    c.engine->tick(net.now);
    const Datagram i2 = c.sent.back();
    net.now += 5s;
    c.engine->tick(net.now);
    const Datagram i3 = c.sent.back();
    ASSERT_EQ(countSent(c, kMessageInitiation), 3u);

    auto give = [&](const Datagram& dg) {
        auto bytes = dg.bytes;
        d.engine->receiveDatagram(bytes, dg.from, net.now);
    };
    give(i1);
    EXPECT_EQ(countSent(d, kMessageResponse), 1u);
    net.now += 10ms;
    give(i2);
    EXPECT_EQ(countSent(d, kMessageResponse), 1u);
    EXPECT_TRUE(d.log.contains("too soon"));
    net.now += 15ms;
    give(i3);
    EXPECT_EQ(countSent(d, kMessageResponse), 2u);
}

TEST_F(EngineRules, TimestampsNeverGoBackwardsWhenTheWallClockDoes) {
    configure();
    a.random.pinnedFraction = 0.0;
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    ASSERT_EQ(countSent(b, kMessageResponse), 1u);
    // The wall clock is set back a day; a new handshake must still be newer.
    a.engine->setWallClock(WallTime{} + std::chrono::hours(24 * 365 * 50 - 24), net.now);
    a.engine->applyConfig("public_key=" + b.publicHex() + "\nremove=true\n", net.now);
    ASSERT_TRUE(a.engine->applyConfig(configA(), net.now));
    net.advance(1s);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.pump();
    EXPECT_EQ(countSent(b, kMessageResponse), 2u);
    EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(EngineRules, AllowedIpsRouteOutboundAndFilterInbound) {
    // a has two peers: b for 10.0.0.0/8 and fd00::/64, c for 10.1.0.0/16.
    Node& c = net.addNode("c", endpointOf("127.0.0.1:3000"));
    ASSERT_TRUE(a.engine->applyConfig("private_key=" + a.privateHex() + "\npublic_key=" + b.publicHex() +
                                          "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"
                                          "public_key=" +
                                          c.publicHex() + "\nendpoint=127.0.0.1:3000\nallowed_ip=10.1.0.0/16\n",
                                      net.now));
    ASSERT_TRUE(b.engine->applyConfig(configB("allowed_ip=0.0.0.0/0\n"), net.now));
    ASSERT_TRUE(c.engine->applyConfig("private_key=" + c.privateHex() + "\npublic_key=" + a.publicHex() +
                                          "\nallowed_ip=0.0.0.0/0\n",
                                      net.now));
    for (Node* n : {&a, &b, &c}) n->engine->up(net.now);

    struct Route {
        const char* destination;
        Node* expected;  // null: no peer, dropped
    };
    std::vector<std::uint8_t> packet;
    const Route routes[] = {
        {"10.0.0.2", &b}, {"10.200.1.1", &b}, {"10.1.2.3", &c}, {"10.1.255.255", &c},
        {"10.2.0.1", &b}, {"11.0.0.1", nullptr}, {"fd00::2", &b}, {"fd00:0:0:1::2", nullptr},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.destination);
        const std::size_t atB = b.delivered.size(), atC = c.delivered.size();
        const auto p = std::string(r.destination).find(':') != std::string::npos
                           ? ipv6Packet("fd00::1", r.destination)
                           : ipv4Packet("10.0.0.1", r.destination);
        a.engine->sendPacket(p, net.now);
        net.pump();
        EXPECT_EQ(b.delivered.size(), atB + (r.expected == &b ? 1 : 0));
        EXPECT_EQ(c.delivered.size(), atC + (r.expected == &c ? 1 : 0));
    }
    EXPECT_TRUE(a.log.contains("No peer has allowed IPs for 11.0.0.1"));

    // Inbound: what b sends must come from an address a routes to b.
    struct Source {
        const char* source;
        bool accepted;
    };
    const Source sources[] = {
        {"10.0.0.2", true}, {"10.77.0.1", true}, {"10.1.0.5", false},  // c's range, not b's
        {"192.168.1.1", false}, {"fd00::9", true}, {"fd01::9", false},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.source);
        const std::size_t atA = a.delivered.size();
        const auto p = std::string(s.source).find(':') != std::string::npos ? ipv6Packet(s.source, "fd00::1")
                                                                             : ipv4Packet(s.source, "10.0.0.1");
        // b routes everything to a, so it seals whatever source it is given.
        b.engine->sendPacket(p, net.now);
        net.pump();
        EXPECT_EQ(a.delivered.size(), atA + (s.accepted ? 1 : 0));
    }
    EXPECT_TRUE(a.log.contains("unallowed src IP 10.1.0.5"));
}

}  // namespace
}  // namespace orvo::wg::test
