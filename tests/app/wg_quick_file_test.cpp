// wg-quick files as providers and administrators hand them out, read into
// the record: what is taken, what is named as not honoured, and where a
// malformed file is malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/wg_quick_file.h"

namespace orvo {
namespace {

// Three key strings of 44 characters each. Every well-formed case must read kPrivate and kPublic
// back as the record's keys. The malformed cases cut kPrivate to 43 characters to get a key the
// reader refuses.
constexpr const char* kPrivate = "kL8ftSwSyo+2aAeR/rFEIlukz2UmmiMlc78uwT7afHY=";
constexpr const char* kPublic = "rWx2Fm1F3g1kvPut3qvcnKGpcgANrl93oEh85JxoX3s=";
// kPreshared is the preshared key in the provider's file. In the several-peers case it is also the
// second peer's public key, so a reader that took the second peer would return it instead of
// kPublic.
constexpr const char* kPreshared = "hHwNLDdSNPNl5mCVUYejc1oPdhPRYJ06ak2MU66qWiI=";

// Ends each of the reader's taken or ignored lines with a newline and joins them. A whole list
// then compares against one expected string, and an empty list gives the empty string, which is
// how a case says nothing was listed.
std::string lines(const std::vector<std::string>& all) {
    std::string out;
    for (const auto& line : all) out += line + "\n";
    return out;
}

// The record that each file is read into. PrivateKey and Endpoint are set so that a case sees them
// replaced. ServerIP, ServerPort and Mode are the members the checks require to come through the
// import unchanged.
Config current() {
    Config config;
    config.PrivateKey = "old";
    config.Endpoint = "192.0.2.9:1";
    config.ServerIP = "10.77.0.1";
    config.ServerPort = "22";
    config.Mode = "rdp";
    return config;
}

// One well-formed file and what the reader should make of it. taken and ignored are the expected
// printed lines, each newline-ended, in the order the reader gives them.
struct Case {
    const char* name;
    std::string file;
    // The record's five members as read (empty preshared key: none).
    const char* endpoint;
    const char* tunnelIP;
    const char* preshared;
    std::string taken;
    std::string ignored;
};

TEST(WgQuickFile, RealWorldFiles) {
    const std::string p = kPrivate, k = kPublic, s = kPreshared;
    const std::vector<Case> cases = {
        {"a provider's file with DNS and a preshared key",
         "[Interface]\nPrivateKey = " + p + "\nAddress = 10.2.0.2/32\nDNS = 10.2.0.1\n\n[Peer]\nPublicKey = " + k +
             "\nPresharedKey = " + s + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.net:51820\n"
             "PersistentKeepalive = 25\n",
         "vpn.example.net:51820", "10.2.0.2", kPreshared,
         "PrivateKey: taken\nPresharedKey: taken\nPeerPublicKey: " + k +
             "\nEndpoint: vpn.example.net:51820\nTunnelIP: 10.2.0.2\n",
         "DNS (10.2.0.1): not used; name lookups do not go through the tunnel\n"},
        {"no preshared key, comments, dual-stack addresses",
         "# made by the admin\n[Interface] # ours\nPrivateKey=" + p + "\nAddress = 10.0.0.5/24, fd00::5/64\n"
             "DNS = 1.1.1.1, 2606:4700::1111\n[Peer]\n# the office\nPublicKey=" + k +
             "\nEndpoint=203.0.113.7:443 # office\nAllowedIPs = 0.0.0.0/0\n",
         "203.0.113.7:443", "10.0.0.5", "",
         "PrivateKey: taken\nPeerPublicKey: " + k + "\nEndpoint: 203.0.113.7:443\nTunnelIP: 10.0.0.5\n",
         "DNS (1.1.1.1, 2606:4700::1111): not used; name lookups do not go through the tunnel\n"
         "Address 10.0.0.5/24, fd00::5/64: only 10.0.0.5 is used\n"},
        {"an IPv6 tunnel address and a literal IPv6 endpoint",
         "[Interface]\nAddress = fd00:77::2/128\nPrivateKey = " + p + "\n[Peer]\nEndpoint = [2001:db8::1]:51820\n"
             "PublicKey = " + k + "\nAllowedIPs = ::/0\n",
         "[2001:db8::1]:51820", "fd00:77::2", "",
         "PrivateKey: taken\nPeerPublicKey: " + k + "\nEndpoint: [2001:db8::1]:51820\nTunnelIP: fd00:77::2\n", ""},
        {"CRLF line ends and a UTF-8 byte order mark",
         "\xEF\xBB\xBF[Interface]\r\nPrivateKey = " + p + "\r\nAddress = 10.9.0.2/32\r\n\r\n[Peer]\r\nPublicKey = " + k +
             "\r\nEndpoint = 198.51.100.4:51820\r\nAllowedIPs = 0.0.0.0/0\r\n",
         "198.51.100.4:51820", "10.9.0.2", "",
         "PrivateKey: taken\nPeerPublicKey: " + k + "\nEndpoint: 198.51.100.4:51820\nTunnelIP: 10.9.0.2\n", ""},
        {"several peers, split routes, hooks and keys of other tools",
         "[Interface]\nPrivateKey = " + p + "\nAddress = 10.1.0.2/32\nListenPort = 51000\nMTU = 1280\n"
             "PostUp = iptables -A FORWARD -i %i -j ACCEPT\nTable = off\n"
             "[Peer]\nPublicKey = " + k + "\nEndpoint = a.example:51820\nAllowedIPs = 10.1.0.0/16, 192.168.5.0/24\n"
             "PersistentKeepalive = 15\n[Peer]\nPublicKey = " + s + "\nEndpoint = b.example:51820\nAllowedIPs = 0.0.0.0/0\n",
         "a.example:51820", "10.1.0.2", "",
         "PrivateKey: taken\nPeerPublicKey: " + k + "\nEndpoint: a.example:51820\nTunnelIP: 10.1.0.2\n",
         "2 peers: only the first (line 8) is used\n"
         "ListenPort: not used; the system picks the port\n"
         "MTU 1280: not used; the tunnel's MTU is 1420\n"
         "PostUp: not run\n"
         "Table: not used\n"
         "PersistentKeepalive 15: not used; keepalives go every 25 s\n"
         "AllowedIPs 10.1.0.0/16, 192.168.5.0/24: narrower than everything; every IPv4 destination goes through "
         "the tunnel\n"},
        {"keys without regard to case, no AllowedIPs at all",
         "[interface]\nprivatekey = " + p + "\naddress = 10.3.0.2\n[PEER]\npublickey = " + k +
             "\nENDPOINT = 192.0.2.1:51820\n",
         "192.0.2.1:51820", "10.3.0.2", "",
         "PrivateKey: taken\nPeerPublicKey: " + k + "\nEndpoint: 192.0.2.1:51820\nTunnelIP: 10.3.0.2\n", ""},
    };
    // The loop runs one case per well-formed file and checks all of it: the keys, the endpoint,
    // the tunnel address, the optional preshared key, the members that stay, and both printed
    // lists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reads into a fresh current(), so nothing one case changes carries into the
        // next.
        auto read = readWgQuickFile(c.file, current());
        // ASSERT ends the case on failure, because the read-> uses below need a value and not an
        // error; the streamed message shows why the reader refused.
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->config.PrivateKey, kPrivate);
        EXPECT_EQ(read->config.PeerPublicKey, kPublic);
        EXPECT_EQ(read->config.Endpoint, c.endpoint);
        EXPECT_EQ(read->config.TunnelIP, c.tunnelIP);
        EXPECT_EQ(read->config.PresharedKey, c.preshared);
        // The rest of the record stays.
        EXPECT_EQ(read->config.ServerIP, "10.77.0.1");
        EXPECT_EQ(read->config.ServerPort, "22");
        EXPECT_EQ(read->config.Mode, "rdp");
        // The lists are compared whole, so an extra, missing or reordered line fails the case.
        EXPECT_EQ(lines(read->taken), c.taken);
        EXPECT_EQ(lines(read->ignored), c.ignored);
        // The secrets are never among the lines printed.
        for (const std::string& line : read->taken) {
            EXPECT_EQ(line.find(kPrivate), std::string::npos);
            // The preshared key is searched for only when the case has one: find of an empty
            // string returns 0, which would fail the check on every line.
            if (*c.preshared != 0) {
                EXPECT_EQ(line.find(kPreshared), std::string::npos);
            }
        }
    }
}

struct BadCase {
    const char* name;
    std::string file;
    const char* error;
};

TEST(WgQuickFile, MalformedFilesSayWhere) {
    const std::string p = kPrivate, k = kPublic;
    // A complete [Peer] section, appended to the cases whose fault lies in [Interface], so that
    // the peer is never what fails.
    const std::string peer = "[Peer]\nPublicKey = " + k + "\nEndpoint = 192.0.2.1:51820\n";
    const std::vector<BadCase> cases = {
        {"a line that is no setting", "[Interface]\nPrivateKey = " + p + "\nAddress 10.0.0.2\n" + peer,
         "line 3: not a section header nor a Key = Value line"},
        {"a private key that is not a key", "[Interface]\nPrivateKey = " + p.substr(0, 43) + "\nAddress = 10.0.0.2\n" + peer,
         "line 2: PrivateKey is not a WireGuard key (44 characters of base64)"},
        {"an address that is not one", "[Interface]\nPrivateKey = " + p + "\nAddress = 10.0.0.300/32\n" + peer,
         "line 3: Address \"10.0.0.300/32\" is not an address"},
        {"an endpoint without a port", "[Interface]\nPrivateKey = " + p + "\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " + k +
             "\nEndpoint = vpn.example.net\n",
         "line 6: Endpoint \"vpn.example.net\" is not host:port"},
        {"a setting before any section", "PrivateKey = " + p + "\n[Interface]\n", "line 1: a setting before the first section"},
        {"an unknown section", "[Interface]\nPrivateKey = " + p + "\n[Peers]\n", "line 3: unknown section [Peers]"},
        {"an unclosed section header", "[Interface\n", "line 1: a section header ends with ']'"},
        {"a peer without an endpoint", "[Interface]\nPrivateKey = " + p + "\nAddress = 10.0.0.2\n\n[Peer]\nPublicKey = " + k + "\n",
         "line 5: the [Peer] section has no Endpoint"},
        {"no private key", "[Interface]\nAddress = 10.0.0.2\n" + peer, "the [Interface] section has no PrivateKey"},
        {"no peer", "[Interface]\nPrivateKey = " + p + "\nAddress = 10.0.0.2\n", "no [Peer] section"},
        {"an empty file", "", "no [Interface] section"},
        {"bytes that are not UTF-8", "[Interface]\nPrivateKey = " + p + "\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " + k +
             "\nEndpoint = caf\xE9.example:51820\n",
         "line 6: not UTF-8 text"},
        {"a JSON file", "{\"PrivateKey\":\"x\"}\n", "line 1: not a section header nor a Key = Value line"},
    };
    // The loop runs one case per malformed file; each must be refused with its exact message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = readWgQuickFile(c.file, current());
        // ASSERT_FALSE ends the case if the file was accepted, since read.error() below needs an
        // error result.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
        // Whichever line failed, the error text must not carry the full private key.
        EXPECT_EQ(read.error().message.find(kPrivate), std::string::npos);
    }
}

}  // namespace
}  // namespace orvo
