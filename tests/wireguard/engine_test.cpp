// Two engines talking through the in-memory network with a manual clock:
// handshake, data, rekeying, retries, keepalives, cookies, roaming, keys.
#include <gtest/gtest.h>

#include "harness.h"

namespace orvo::wg::test {
namespace {

using EngineHandshake = PairFixture;

TEST_F(EngineHandshake, DataFlowsBothWaysAfterOneHandshake) {
    establish();
    EXPECT_EQ(countSent(a, kMessageInitiation), 1u);
    EXPECT_EQ(countSent(b, kMessageResponse), 1u);
    EXPECT_EQ(b.delivered[0], ipv4Packet("10.0.0.1", "10.0.0.2"));  // padding removed again

    // The server learnt the client's endpoint from the handshake and answers.
    b.engine->sendPacket(ipv4Packet("10.0.0.2", "10.0.0.1", 100, 0x11), net.now);
    net.pump();
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(a.delivered[0], ipv4Packet("10.0.0.2", "10.0.0.1", 100, 0x11));

    a.engine->sendPacket(ipv6Packet("fd00::1", "fd00::2", 333), net.now);
    net.pump();
    ASSERT_EQ(b.delivered.size(), 2u);
    EXPECT_EQ(b.delivered[1], ipv6Packet("fd00::1", "fd00::2", 333));
    EXPECT_EQ(countSent(a, kMessageInitiation), 1u);  // no further handshake

    const auto info = infoOf(b);
    EXPECT_TRUE(info.hasSession);
    EXPECT_EQ(info.endpoint, a.address);
    EXPECT_TRUE(info.lastHandshake.has_value());
    EXPECT_GT(info.rxBytes, 0u);
    EXPECT_TRUE(a.log.contains("Sending handshake initiation"));
    EXPECT_TRUE(b.log.contains("Received handshake initiation"));
}

TEST_F(EngineHandshake, TransportDataIsPaddedToSixteen) {
    establish();
    for (std::size_t payload : {0u, 1u, 15u, 16u, 17u, 1380u, 1400u}) {
        a.sent.clear();
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2", payload), net.now);
        net.pump();
        ASSERT_EQ(a.sent.size(), 1u);
        const std::size_t plain = 20 + payload;
        std::size_t padded = (plain + 15) / 16 * 16;
        if (padded > 1420) padded = 1420;
        if (plain > 1420) padded = plain;
        EXPECT_EQ(a.sent[0].bytes.size(), kDataHeaderSize + padded + 16) << payload;
    }
}

TEST_F(EngineHandshake, PacketsWaitingForTheHandshakeAreSentInOrder) {
    configure();
    net.filter = [](const Datagram&) { return false; };  // the network is down at first
    for (int i = 0; i < 5; ++i) {
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2", 20, static_cast<std::uint8_t>(i)), net.now);
    }
    EXPECT_EQ(infoOf(a).stagedPackets, 5u);
    EXPECT_EQ(countSent(a, kMessageInitiation), 1u);  // one initiation, not five
    net.filter = nullptr;
    net.advance(6s);  // the retry gets through
    ASSERT_EQ(b.delivered.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.delivered[i][30], i);
    EXPECT_EQ(infoOf(a).stagedPackets, 0u);
}

TEST_F(EngineHandshake, StagedQueueIsBounded) {
    configure();
    net.filter = [](const Datagram&) { return false; };
    for (std::size_t i = 0; i < Engine::kMaxStagedPackets + 40; ++i) {
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    }
    EXPECT_EQ(infoOf(a).stagedPackets, Engine::kMaxStagedPackets);
}

TEST_F(EngineHandshake, RekeysAfterRekeyAfterTimeAndKeepsThePreviousKeyForLatePackets) {
    establish();
    // A packet sealed under the first session, held back in the network.
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2", 20, 0x77), net.now);
    Datagram late = net.queue.back();
    net.queue.pop_back();

    // Traffic both ways keeps the session busy until it is 120 s old.
    for (int i = 0; i < 13; ++i) {
        net.advance(10s);
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
        b.engine->sendPacket(ipv4Packet("10.0.0.2", "10.0.0.1"), net.now);
        net.pump();
    }
    EXPECT_EQ(countSent(a, kMessageInitiation), 2u);  // the initiator rekeyed once
    EXPECT_EQ(countSent(b, kMessageInitiation), 0u);  // the responder never does on time
    const auto initiations = sendTimes(a, kMessageInitiation);
    EXPECT_GE(initiations[1] - initiations[0], 120s);
    EXPECT_LT(initiations[1] - initiations[0], 131s);

    // Data keeps flowing under the new session, and the late packet of the
    // old session is still accepted (the previous keypair).
    const std::size_t before = b.delivered.size();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2", 20, 0x55), net.now);
    net.pump();
    ASSERT_EQ(b.delivered.size(), before + 1);
    b.engine->receiveDatagram(late.bytes, late.from, net.now);
    ASSERT_EQ(b.delivered.size(), before + 2);
    EXPECT_EQ(b.delivered.back()[30], 0x77);
}

TEST_F(EngineHandshake, RetriesEveryRekeyTimeoutPlusJitter) {
    struct Case {
        const char* name;
        std::optional<double> fraction;
        std::chrono::microseconds low, high;
    };
    const Case cases[] = {
        {"no jitter", 0.0, 5000000us, 5000000us},
        {"most jitter", 1.0, 5333000us, 5333334us},
        {"random jitter", std::nullopt, 5000000us, 5333334us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Network n;
        Node& x = n.addNode("x", endpointOf("127.0.0.1:1000"));
        Node& y = n.addNode("y", endpointOf("127.0.0.1:2000"));
        x.random.pinnedFraction = c.fraction;
        ASSERT_TRUE(x.engine->applyConfig("private_key=" + x.privateHex() + "\npublic_key=" + y.publicHex() +
                                              "\nendpoint=127.0.0.1:2000\nallowed_ip=0.0.0.0/0\n",
                                          n.now));
        x.engine->up(n.now);
        n.filter = [](const Datagram&) { return false; };
        x.engine->sendPacket(ipv4Packet("10.0.0.1", "10.9.9.9"), n.now);
        n.advance(40s);
        const auto times = sendTimes(x, kMessageInitiation);
        ASSERT_GE(times.size(), 7u);
        for (std::size_t i = 1; i < times.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]);
            EXPECT_GE(gap, c.low) << i;
            EXPECT_LE(gap, c.high) << i;
        }
        EXPECT_TRUE(x.log.contains("retrying (try 2)"));
    }
}

TEST_F(EngineHandshake, GivesUpAfterRekeyAttemptTime) {
    configure();
    a.random.pinnedFraction = 0.0;
    net.filter = [](const Datagram&) { return false; };
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    const TimePoint start = net.now;
    net.advance(10min);
    const auto times = sendTimes(a, kMessageInitiation);
    // The first attempt and retries for REKEY_ATTEMPT_TIME (90 s), then silence.
    ASSERT_EQ(times.size(), 20u);
    EXPECT_EQ(times.back() - start, 95s);
    EXPECT_TRUE(a.log.contains("giving up"));
    EXPECT_EQ(infoOf(a).stagedPackets, 0u);
    // New traffic starts over.
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    EXPECT_EQ(sendTimes(a, kMessageInitiation).size(), 21u);
}

TEST_F(EngineHandshake, KeysAreRejectedAfterRejectAfterTime) {
    establish();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2", 20, 0x42), net.now);
    Datagram held = net.queue.back();
    net.queue.clear();
    net.filter = [](const Datagram&) { return false; };  // nothing gets through any more
    net.advance(181s);

    // The receiver refuses a packet under a key older than 180 s...
    const std::size_t delivered = b.delivered.size();
    b.engine->receiveDatagram(held.bytes, held.from, net.now);
    EXPECT_EQ(b.delivered.size(), delivered);
    EXPECT_TRUE(b.log.contains("expired key"));
    // ...and the sender no longer seals with it: the packet waits for a new
    // handshake instead.
    const std::size_t dataBefore = countSent(a, kMessageData);
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    EXPECT_EQ(countSent(a, kMessageData), dataBefore);
    EXPECT_EQ(infoOf(a).stagedPackets, 1u);
    EXPECT_FALSE(infoOf(a).hasSession);

    // Once the network is back, a fresh handshake carries it.
    net.filter = nullptr;
    net.advance(6s);
    EXPECT_EQ(b.delivered.size(), delivered + 1);
}

TEST_F(EngineHandshake, KeysAreZeroedAfterThreeTimesRejectAfterTime) {
    establish();
    net.filter = [](const Datagram&) { return false; };
    net.advance(539s);
    EXPECT_FALSE(b.log.contains("Removing all keys"));
    net.advance(2s);
    EXPECT_TRUE(b.log.contains("Removing all keys"));
    EXPECT_TRUE(a.log.contains("Removing all keys"));
    const std::string digest = b.engine->stateDigest();
    EXPECT_NE(digest.find("current=none previous=none next=none"), std::string::npos) << digest;
}

TEST_F(EngineHandshake, ResponderUsesTheNewSessionOnlyAfterTheInitiatorConfirmedIt) {
    configure();
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    // Deliver the initiation only; hold the response.
    ASSERT_EQ(net.queue.size(), 1u);
    Datagram initiation = net.queue.front();
    net.queue.clear();
    b.engine->receiveDatagram(initiation.bytes, initiation.from, net.now);
    ASSERT_EQ(net.queue.size(), 1u);
    EXPECT_EQ(net.queue.front().type(), kMessageResponse);
    // b has a session key but may not send under it yet: its packet waits.
    b.engine->sendPacket(ipv4Packet("10.0.0.2", "10.0.0.1"), net.now);
    EXPECT_EQ(infoOf(b).stagedPackets, 1u);
    EXPECT_EQ(countSent(b, kMessageData), 0u);
    // The response arrives; a's staged packet confirms the session; b then
    // sends what waited.
    net.pump();
    EXPECT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(infoOf(b).stagedPackets, 0u);
}


}  // namespace
}  // namespace orvo::wg::test
