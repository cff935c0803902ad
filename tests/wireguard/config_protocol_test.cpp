// The configuration protocol's set and get texts.
#include <gtest/gtest.h>

#include "harness.h"

namespace orvo::wg::test {
namespace {

struct ConfigProtocol : ::testing::Test {
    Network net;
    Node& self = net.addNode("self", endpointOf("127.0.0.1:1"));
    Node& peer = net.addNode("peer", endpointOf("127.0.0.1:2"));
    Node& other = net.addNode("other", endpointOf("127.0.0.1:3"));

    std::string peerLine() const { return "public_key=" + peer.publicHex() + "\n"; }
    Status apply(const std::string& text) { return self.engine->applyConfig(text, net.now); }
    void expectNoSecretsLogged(const std::vector<std::string>& secrets) const {
        for (const auto& line : self.log.lines) {
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
};

TEST_F(ConfigProtocol, LinesAndTheirErrnoValues) {
    const std::string key = std::string(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        int errnoValue;  // 0: accepted
    };
    const std::string p = peerLine();
    const Case cases[] = {
        {"private key", "private_key=" + self.privateHex() + "\n", 0},
        {"private key in capitals", "private_key=" + std::string(64, 'A') + "\n", 0},
        {"all-zero private key clears it", "private_key=" + std::string(64, '0') + "\n", 0},
        {"listen port", "listen_port=51820\n", 0},
        {"listen port zero", "listen_port=0\n", 0},
        {"fwmark", "fwmark=4294967295\n", 0},
        {"replace peers", "replace_peers=true\n", 0},
        {"a blank line ends the operation", "listen_port=1\n\nnonsense\n", 0},
        {"carriage return before the line feed", "listen_port=1\r\n", 0},
        {"last line without a line feed", "listen_port=1", 0},
        {"peer", p, 0},
        {"preshared key", p + "preshared_key=" + key + "\n", 0},
        {"IPv4 endpoint", p + "endpoint=192.0.2.1:51820\n", 0},
        {"IPv6 endpoint", p + "endpoint=[2001:db8::1]:51820\n", 0},
        {"persistent keepalive", p + "persistent_keepalive_interval=25\n", 0},
        {"persistent keepalive off", p + "persistent_keepalive_interval=0\n", 0},
        {"replace allowed IPs", p + "replace_allowed_ips=true\n", 0},
        {"allowed IPv4", p + "allowed_ip=0.0.0.0/0\n", 0},
        {"allowed IPv6", p + "allowed_ip=::/0\n", 0},
        {"allowed IP removed", p + "allowed_ip=10.0.0.0/8\nallowed_ip=-10.0.0.0/8\n", 0},
        {"protocol version", p + "protocol_version=1\n", 0},
        {"remove", p + "remove=true\n", 0},
        {"update only", p + "update_only=true\n", 0},
        {"our own public key is ignored", "private_key=" + self.privateHex() + "\npublic_key=" + self.publicHex() +
                                              "\nendpoint=192.0.2.1:1\n", 0},

        {"short private key", "private_key=" + std::string(63, 'a') + "\n", kConfigErrorInvalid},
        {"long private key", "private_key=" + std::string(65, 'a') + "\n", kConfigErrorInvalid},
        {"private key not hex", "private_key=" + std::string(63, 'a') + "g\n", kConfigErrorInvalid},
        {"private key empty", "private_key=\n", kConfigErrorInvalid},
        {"listen port too big", "listen_port=65536\n", kConfigErrorInvalid},
        {"listen port negative", "listen_port=-1\n", kConfigErrorInvalid},
        {"listen port empty", "listen_port=\n", kConfigErrorInvalid},
        {"listen port with a blank", "listen_port= 1\n", kConfigErrorInvalid},
        {"fwmark too big", "fwmark=4294967296\n", kConfigErrorInvalid},
        {"replace peers not true", "replace_peers=false\n", kConfigErrorInvalid},
        {"unknown device key", "mtu=1420\n", kConfigErrorInvalid},
        {"peer key before any peer", "endpoint=192.0.2.1:1\n", kConfigErrorInvalid},
        {"empty public key", "public_key=\n", kConfigErrorInvalid},
        {"public key not hex", "public_key=" + std::string(64, 'x') + "\n", kConfigErrorInvalid},
        {"short preshared key", p + "preshared_key=00\n", kConfigErrorInvalid},
        {"endpoint without port", p + "endpoint=192.0.2.1\n", kConfigErrorInvalid},
        {"endpoint with a host name", p + "endpoint=vpn.example.com:51820\n", kConfigErrorInvalid},
        {"IPv6 endpoint without brackets", p + "endpoint=2001:db8::1:51820\n", kConfigErrorInvalid},
        {"endpoint empty", p + "endpoint=\n", kConfigErrorInvalid},
        {"keepalive too big", p + "persistent_keepalive_interval=65536\n", kConfigErrorInvalid},
        {"keepalive not a number", p + "persistent_keepalive_interval=25s\n", kConfigErrorInvalid},
        {"replace allowed IPs not true", p + "replace_allowed_ips=yes\n", kConfigErrorInvalid},
        {"allowed IP without length", p + "allowed_ip=10.0.0.1\n", kConfigErrorInvalid},
        {"allowed IP length too big", p + "allowed_ip=10.0.0.0/33\n", kConfigErrorInvalid},
        {"allowed IP not an address", p + "allowed_ip=ten/8\n", kConfigErrorInvalid},
        {"protocol version 2", p + "protocol_version=2\n", kConfigErrorInvalid},
        {"remove not true", p + "remove=1\n", kConfigErrorInvalid},
        {"update only not true", p + "update_only=false\n", kConfigErrorInvalid},
        {"device key in a peer section", p + "listen_port=1\n", kConfigErrorInvalid},
        {"unknown peer key", p + "name=office\n", kConfigErrorInvalid},

        {"line without '='", "listen_port\n", kConfigErrorProtocol},
        {"peer line without '='", p + "endpoint\n", kConfigErrorProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Network n;
        Node& fresh = n.addNode("fresh", endpointOf("127.0.0.1:1"));
        const Status result = fresh.engine->applyConfig(c.text, n.now);
        if (c.errnoValue == 0) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, c.errnoValue) << result.error().message;
            EXPECT_FALSE(result.error().message.empty());
        }
    }
}

TEST_F(ConfigProtocol, TheSessionTemplateIsAccepted) {
    const std::string text = "private_key=" + self.privateHex() + "\npublic_key=" + peer.publicHex() +
                             "\nendpoint=203.0.113.7:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n";
    ASSERT_TRUE(apply(text));
    ASSERT_EQ(self.engine->peers().size(), 1u);
    const PeerInfo info = self.engine->peers()[0];
    EXPECT_EQ(info.publicKey, peer.publicKey);
    EXPECT_EQ(info.endpoint, endpointOf("203.0.113.7:51820"));
    EXPECT_EQ(info.persistentKeepaliveInterval, 25);
    EXPECT_EQ(self.engine->publicKey(), self.publicKey);
    EXPECT_NE(self.engine->configText().find("allowed_ip=0.0.0.0/0\n"), std::string::npos);
    expectNoSecretsLogged({self.privateHex()});
}

TEST_F(ConfigProtocol, EmptyPublicKeyIsRefused) {
    const Status result = apply("private_key=" + self.privateHex() + "\npublic_key=\nendpoint=203.0.113.7:51820\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 22);
    EXPECT_NE(result.error().message.find("public key"), std::string::npos);
    EXPECT_TRUE(self.engine->peers().empty());
    EXPECT_TRUE(self.engine->publicKey().has_value());  // the line before it stays applied
}

TEST_F(ConfigProtocol, LinesBeforeTheFailingOneStayApplied) {
    const Status result = apply("listen_port=1234\n" + peerLine() +
                                "endpoint=192.0.2.1:5\nallowed_ip=10.0.0.0/8\nallowed_ip=bad\nallowed_ip=10.9.0.0/16\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 22);
    EXPECT_EQ(self.engine->listenPort(), 1234);
    const std::string text = self.engine->configText();
    EXPECT_NE(text.find("endpoint=192.0.2.1:5\n"), std::string::npos);
    EXPECT_NE(text.find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
    EXPECT_EQ(text.find("10.9.0.0"), std::string::npos);
}

TEST_F(ConfigProtocol, GetTextListsDeviceAndPeers) {
    const std::string psk = std::string(62, '0') + "2a";
    ASSERT_TRUE(apply("private_key=" + self.privateHex() + "\nlisten_port=51820\nfwmark=7\n" + peerLine() +
                      "preshared_key=" + psk + "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                      "allowed_ip=fd00::/64\nallowed_ip=10.0.0.2/32\npublic_key=" + other.publicHex() +
                      "\nallowed_ip=10.1.0.0/16\n"));
    const std::string expected = "private_key=" + self.privateHex() + "\nlisten_port=51820\npublic_key=" + peer.publicHex() +
                                 "\npreshared_key=" + psk +
                                 "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\n"
                                 "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                                 "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\npublic_key=" + other.publicHex() +
                                 "\npreshared_key=" + std::string(64, '0') +
                                 "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                 "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n"
                                 "errno=0\n\n";
    EXPECT_EQ(self.engine->configText(), expected);
    expectNoSecretsLogged({self.privateHex(), psk});

    // Updating a peer, replacing its allowed IPs, removing another, replacing all.
    ASSERT_TRUE(apply(peerLine() + "replace_allowed_ips=true\nallowed_ip=192.0.2.0/24\npublic_key=" + other.publicHex() +
                      "\nremove=true\n"));
    std::string text = self.engine->configText();
    EXPECT_NE(text.find("allowed_ip=192.0.2.0/24\n"), std::string::npos);
    EXPECT_EQ(text.find("fd00::/64"), std::string::npos);
    EXPECT_EQ(text.find(other.publicHex()), std::string::npos);
    ASSERT_TRUE(apply("public_key=" + other.publicHex() + "\nupdate_only=true\nendpoint=192.0.2.9:9\n"));
    EXPECT_EQ(self.engine->peers().size(), 1u);  // update_only created nothing
    ASSERT_TRUE(apply("replace_peers=true\n"));
    EXPECT_TRUE(self.engine->peers().empty());
}

using ConfigAfterHandshake = PairFixture;

TEST_F(ConfigAfterHandshake, GetShowsHandshakeTimeAndByteCounts) {
    establish();
    const std::string text = a.engine->configText();
    // The harness anchors the wall clock 50 years (of 365 days) after 1970.
    const long long expectedSeconds = 50LL * 365 * 24 * 3600;
    EXPECT_NE(text.find("last_handshake_time_sec=" + std::to_string(expectedSeconds) + "\n"), std::string::npos) << text;
    const PeerInfo info = infoOf(a);
    EXPECT_NE(text.find("tx_bytes=" + std::to_string(info.txBytes) + "\n"), std::string::npos);
    EXPECT_NE(text.find("rx_bytes=" + std::to_string(info.rxBytes) + "\n"), std::string::npos);
    EXPECT_EQ(info.txBytes, kInitiationSize + kDataHeaderSize + 48 + 16);  // initiation + one 40-byte packet padded to 48
    EXPECT_EQ(info.rxBytes, kResponseSize);
}

}  // namespace
}  // namespace orvo::wg::test
