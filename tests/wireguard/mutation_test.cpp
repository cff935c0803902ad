// Every malformed, truncated, oversized, forged or replayed datagram is
// dropped with a verbose line and leaves the engine exactly as it was.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace orvo::wg::test {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Genuine datagrams captured from one completed handshake, from which every mutation is derived;
// the two indices are the sender fields each side put in its handshake message.
struct Samples {
    Bytes8 initiation, response, data, keepalive;
    std::uint32_t responderIndex = 0, initiatorIndex = 0;
};

// A named recipe that turns the captured samples into one hostile datagram; the name becomes the
// trace shown on failure.
struct Mutation {
    const char* name;
    std::function<Bytes8(const Samples&)> make;
};

// Takes the buffer by value so the captured sample stays intact, then toggles bit 0x40 of one
// byte; at() throws if the offset lies past the end.
Bytes8 flip(Bytes8 b, std::size_t at) {
    b.at(at) ^= 0x40;
    return b;
}
// Truncates, or pads with 0x5a bytes, to exactly the size requested.
Bytes8 resize(Bytes8 b, std::size_t size) {
    b.resize(size, 0x5a);
    return b;
}
// Builds size bytes of 0x33 filler with the message type in the first four bytes and, when there
// is room, the index in the next four, so only the header looks plausible.
Bytes8 header(std::uint32_t type, std::uint32_t index, std::size_t size) {
    Bytes8 b(size, 0x33);
    storeLe32(b.data(), type);
    if (size >= 8) storeLe32(b.data() + 4, index);
    return b;
}

// Runs every mutation against `target` and checks nothing changed.
void expectAllDropped(Network& net, Node& target, const Samples& s, const std::vector<Mutation>& mutations) {
    // For each mutation, snapshots everything observable (state digest, config text, next
    // deadline, log, sent and delivered counts), feeds the datagram once, then requires all of it
    // unchanged except the log, which must have grown by at least one line.
    for (const auto& m : mutations) {
        SCOPED_TRACE(m.name);
        const std::string before = target.engine->stateDigest();
        const std::string config = target.engine->configText();
        const auto deadline = target.engine->nextDeadline();
        const std::size_t lines = target.log.lines.size();
        const std::size_t sent = target.sent.size();
        const std::size_t delivered = target.delivered.size();
        // A fresh vector each iteration, since every recipe returns by value, so whatever
        // receiveDatagram does to the buffer cannot carry into the next mutation.
        Bytes8 datagram = m.make(s);
        target.engine->receiveDatagram(datagram, endpointOf("198.51.100.9:4444"), net.now);
        EXPECT_EQ(target.engine->stateDigest(), before);
        EXPECT_EQ(target.engine->configText(), config);
        EXPECT_EQ(target.engine->nextDeadline(), deadline);
        EXPECT_EQ(target.sent.size(), sent);
        EXPECT_EQ(target.delivered.size(), delivered);
        // A drop must be visible, so a silent drop fails here even when the state is untouched.
        EXPECT_GT(target.log.lines.size(), lines) << "no log line";
    }
}

// Mutations shared by the responder and initiator tests: bad sizes, unknown types, one-bit flips
// in each handshake field, all-filler handshakes, and forged cookie replies and data aimed at both
// indices. The lambdas read only the Samples they are given, so the list can be built before or
// after captureSession.
std::vector<Mutation> commonMutations() {
    return {
        {"empty", [](const Samples&) { return Bytes8{}; }},
        {"one byte", [](const Samples&) { return Bytes8{1}; }},
        {"three bytes", [](const Samples&) { return Bytes8{1, 0, 0}; }},
        {"type 0", [](const Samples&) { return header(0, 0, 148); }},
        {"type 5", [](const Samples&) { return header(5, 0, 148); }},
        {"type with reserved bits", [](const Samples& s) { return flip(s.initiation, 2); }},
        {"initiation truncated", [](const Samples& s) { return resize(s.initiation, kInitiationSize - 1); }},
        {"initiation oversized", [](const Samples& s) { return resize(s.initiation, kInitiationSize + 1); }},
        {"initiation header only", [](const Samples& s) { return resize(s.initiation, 4); }},
        {"initiation sender flipped", [](const Samples& s) { return flip(s.initiation, kInitSender); }},
        {"initiation ephemeral flipped", [](const Samples& s) { return flip(s.initiation, kInitEphemeral + 3); }},
        {"initiation static flipped", [](const Samples& s) { return flip(s.initiation, kInitStatic + 10); }},
        {"initiation timestamp flipped", [](const Samples& s) { return flip(s.initiation, kInitTimestamp + 1); }},
        {"initiation mac1 flipped", [](const Samples& s) { return flip(s.initiation, kInitMac1); }},
        {"initiation of zeros", [](const Samples&) { return header(1, 0, kInitiationSize); }},
        {"response truncated", [](const Samples& s) { return resize(s.response, kResponseSize - 1); }},
        {"response oversized", [](const Samples& s) { return resize(s.response, 1500); }},
        {"response receiver flipped", [](const Samples& s) { return flip(s.response, kRespReceiver); }},
        {"response ephemeral flipped", [](const Samples& s) { return flip(s.response, kRespEphemeral); }},
        {"response empty tag flipped", [](const Samples& s) { return flip(s.response, kRespEmpty + 15); }},
        {"response mac1 flipped", [](const Samples& s) { return flip(s.response, kRespMac1 + 15); }},
        {"response of zeros", [](const Samples&) { return header(2, 0, kResponseSize); }},
        {"cookie reply truncated", [](const Samples& s) { return header(3, s.initiatorIndex, kCookieReplySize - 1); }},
        {"cookie reply oversized", [](const Samples& s) { return header(3, s.initiatorIndex, kCookieReplySize + 1); }},
        {"cookie reply for an unknown index", [](const Samples& s) { return header(3, s.initiatorIndex ^ 1, kCookieReplySize); }},
        {"cookie reply forged for the initiator", [](const Samples& s) { return header(3, s.initiatorIndex, kCookieReplySize); }},
        {"cookie reply forged for the responder", [](const Samples& s) { return header(3, s.responderIndex, kCookieReplySize); }},
        {"data truncated", [](const Samples& s) { return resize(s.keepalive, kDataMinSize - 1); }},
        {"data header only", [](const Samples& s) { return resize(s.data, kDataHeaderSize); }},
        {"data for an unknown index", [](const Samples& s) { return header(4, s.responderIndex ^ 0x100, 200); }},
        {"data oversized", [](const Samples& s) { return header(4, s.responderIndex, 65535); }},
        {"data forged for the responder", [](const Samples& s) { return header(4, s.responderIndex, 96); }},
        {"data forged for the initiator", [](const Samples& s) { return header(4, s.initiatorIndex, 96); }},
    };
}

struct Mutations : PairFixture {
    Samples s;

    // A full session plus one data packet and one keepalive captured on the way.
    void captureSession() {
        // Sending before any session exists makes the engine start a handshake, so the front of
        // the queue is the initiation, taken before pump delivers it.
        configure();
        a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
        s.initiation = net.queue.front().bytes;
        // Cookie replies and data forged in commonMutations aim at this index.
        s.initiatorIndex = loadLe32(s.initiation.data() + kInitSender);
        // Pumping delivers the initiation and every reply in turn; each loop below keeps the last
        // matching datagram in the node's sent list.
        net.pump();
        for (const auto& d : b.sent) {
            if (d.type() == kMessageResponse) s.response = d.bytes;
        }
        s.responderIndex = loadLe32(s.response.data() + kRespSender);
        for (const auto& d : a.sent) {
            if (d.type() == kMessageData) s.data = d.bytes;
        }
        net.advance(11s);  // b's passive keepalive
        // A keepalive is recognised as a data message of exactly kDataMinSize bytes, that is, one
        // with an empty payload.
        for (const auto& d : b.sent) {
            if (d.type() == kMessageData && d.bytes.size() == kDataMinSize) s.keepalive = d.bytes;
        }
        // Both samples must exist, because several mutations flip or resize them and flip uses
        // at().
        ASSERT_FALSE(s.keepalive.empty());
        ASSERT_FALSE(s.data.empty());
    }
};

// Against b holding a live session, adds mutations that only real keys can detect: exact replays,
// flipped ciphertext, tag or counter bytes, a one-byte length change, and a response sent back to
// the responder that produced it.
TEST_F(Mutations, ResponderWithASessionDropsThemAll) {
    captureSession();
    auto mutations = commonMutations();
    mutations.push_back({"replayed initiation", [](const Samples& s) { return s.initiation; }});
    mutations.push_back({"replayed data", [](const Samples& s) { return s.data; }});
    mutations.push_back({"data ciphertext flipped", [](const Samples& s) { return flip(s.data, kDataHeaderSize + 1); }});
    // The last byte of a data message lies in its authentication tag.
    mutations.push_back({"data tag flipped", [](const Samples& s) { return flip(s.data, s.data.size() - 1); }});
    mutations.push_back({"data counter changed", [](const Samples& s) { return flip(s.data, kDataCounter); }});
    mutations.push_back({"data padded by one byte", [](const Samples& s) { return resize(s.data, s.data.size() + 1); }});
    mutations.push_back({"data cut by one byte", [](const Samples& s) { return resize(s.data, s.data.size() - 1); }});
    mutations.push_back({"response sent to the responder", [](const Samples& s) { return s.response; }});
    expectAllDropped(net, b, s, mutations);
}

TEST_F(Mutations, InitiatorWaitingForAResponseDropsThemAll) {
    captureSession();
    // A second handshake under way: a has sent an initiation and waits.
    net.filter = [](const Datagram&) { return false; };
    // Removing the peer by its public key discards the first session, so the captured keepalive
    // names a session that is gone; the result of the removal is unchecked, and only the re-add
    // must succeed.
    a.engine->applyConfig("public_key=" + b.publicHex() + "\nremove=true\n", net.now);
    ASSERT_TRUE(a.engine->applyConfig(configA(), net.now));
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    ASSERT_EQ(a.sent.back().type(), kMessageInitiation);
    // initiatorIndex is replaced with the pending handshake's sender index, so the common
    // cookie-reply and data forgeries target it, while responderIndex still names the discarded
    // session.
    s.initiatorIndex = loadLe32(a.sent.back().bytes.data() + kInitSender);
    auto mutations = commonMutations();
    mutations.push_back({"stale response of the first handshake", [](const Samples& s) { return s.response; }});
    mutations.push_back({"keepalive under a removed session", [](const Samples& s) { return s.keepalive; }});
    expectAllDropped(net, a, s, mutations);
}

// After down(), even a genuine data packet from the real peer address must leave the state digest
// unchanged; unlike the other tests, no log line is required here.
TEST_F(Mutations, DownEngineIgnoresEverything) {
    captureSession();
    b.engine->down();
    const std::string before = b.engine->stateDigest();
    auto d = s.data;
    b.engine->receiveDatagram(d, a.address, net.now);
    EXPECT_EQ(b.engine->stateDigest(), before);
}

// Runs a handshake and 200 seconds of timers with a preshared key on both sides, then searches
// every log line of both nodes for either private key in hex, the preshared key, and a's private
// key in base64.
TEST_F(Mutations, NoKeyMaterialInAnyLogLine) {
    // 64 hex characters, the length of a 32-byte key written in hex.
    const std::string psk = std::string(60, '1') + "beef";
    configure("preshared_key=" + psk + "\n", "preshared_key=" + psk + "\n");
    a.engine->sendPacket(ipv4Packet("10.0.0.1", "10.0.0.2"), net.now);
    net.advance(200s);
    for (const Node* n : {&a, &b}) {
        for (const auto& line : n->log.lines) {
            EXPECT_EQ(line.find(a.privateHex()), std::string::npos) << line;
            EXPECT_EQ(line.find(b.privateHex()), std::string::npos) << line;
            EXPECT_EQ(line.find(psk), std::string::npos) << line;
            EXPECT_EQ(line.find(base64Encode(a.privateKey)), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace orvo::wg::test
