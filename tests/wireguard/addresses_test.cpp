// Address, endpoint and prefix texts, and longest-prefix lookup.
#include <gtest/gtest.h>

#include "wireguard/allowed_ips.h"
#include "wireguard/endpoint.h"

namespace orvo::wg {
namespace {

TEST(Addresses, EndpointTexts) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    };
    const Case cases[] = {
        {"192.0.2.1:51820", "192.0.2.1:51820"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
        {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
        {"[::]:7", "[::]:7"},
        {"[::1]:7", "[::1]:7"},
        {"[fe80::1:2:3:4]:9", "[fe80::1:2:3:4]:9"},
        {"[1:0:0:2:0:0:0:3]:9", "[1:0:0:2::3]:9"},
        {"[1:2:3:4:5:6:7:8]:9", "[1:2:3:4:5:6:7:8]:9"},
        {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
        {"192.0.2.1:051820", nullptr},
        {"192.0.2.1:65536", nullptr},
        {"192.0.2.1", nullptr},
        {"192.0.2:1", nullptr},
        {"192.0.2.1.5:1", nullptr},
        {"192.0.2.256:1", nullptr},
        {"192.0.02.1:1", nullptr},
        {" 192.0.2.1:1", nullptr},
        {"192.0.2.1:1 ", nullptr},
        {"2001:db8::1:51820", nullptr},
        {"[2001:db8::1]", nullptr},
        {"[2001:db8:::1]:1", nullptr},
        {"[1:2:3:4:5:6:7:8:9]:1", nullptr},
        {"[1::2::3]:1", nullptr},
        {"[fe80::1%eth0]:1", nullptr},
        {"[192.0.2.1]:1", nullptr},
        {"example.com:51820", nullptr},
        {":51820", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = parseEndpoint(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(e.has_value());
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(formatEndpoint(*e), c.canonical);
        }
    }
    // 051820 is refused above only because it is out of range after the
    // leading zero; a small port with one is the same number.
    EXPECT_EQ(parseEndpoint("192.0.2.1:080")->port, 80);
}

TEST(Addresses, PrefixTexts) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"0.0.0.0/0", "0.0.0.0/0"},         {"10.1.2.3/8", "10.0.0.0/8"},   {"10.1.2.3/32", "10.1.2.3/32"},
        {"10.1.2.3/31", "10.1.2.2/31"},     {"::/0", "::/0"},               {"2001:db8::ff/120", "2001:db8::/120"},
        {"2001:db8::1/128", "2001:db8::1/128"}, {"10.0.0.0/33", nullptr},   {"::/129", nullptr},
        {"10.0.0.0", nullptr},              {"10.0.0.0/", nullptr},         {"10.0.0.0/08", nullptr},
        {"10.0.0.0/-1", nullptr},           {"/8", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = parseIpPrefix(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(p.has_value());
        } else {
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(formatIpPrefix(*p), c.canonical);
        }
    }
}

TEST(AllowedIps, LongestPrefixWins) {
    int peerA = 0, peerB = 0, peerC = 0, peerD = 0;
    AllowedIps<int> table;
    const std::pair<const char*, int*> prefixes[] = {
        {"0.0.0.0/0", &peerA},      {"10.0.0.0/8", &peerB},       {"10.1.0.0/16", &peerC},
        {"10.1.2.3/32", &peerD},    {"2001:db8::/32", &peerB},    {"2001:db8:1::/48", &peerC},
        {"192.168.0.0/23", &peerC},
    };
    for (const auto& [text, owner] : prefixes) table.insert(*parseIpPrefix(text), owner);
    const std::pair<const char*, int*> lookups[] = {
        {"8.8.8.8", &peerA},      {"10.0.0.1", &peerB},     {"10.1.0.1", &peerC},       {"10.1.2.3", &peerD},
        {"10.1.2.4", &peerC},     {"192.168.1.255", &peerC}, {"192.168.2.0", &peerA},   {"2001:db8::1", &peerB},
        {"2001:db8:1::1", &peerC}, {"2001:db9::1", nullptr}, {"::1", nullptr},
    };
    for (const auto& [text, owner] : lookups) {
        SCOPED_TRACE(text);
        EXPECT_EQ(table.lookup(*parseIpAddress(text)), owner);
    }
    // Re-inserting a prefix moves it; removing by owner leaves the others.
    table.insert(*parseIpPrefix("10.1.0.0/16"), &peerA);
    EXPECT_EQ(table.lookup(*parseIpAddress("10.1.0.1")), &peerA);
    EXPECT_FALSE(table.remove(*parseIpPrefix("10.1.0.0/16"), &peerC));
    table.removeByOwner(&peerA);
    EXPECT_EQ(table.lookup(*parseIpAddress("10.1.0.1")), &peerB);
    EXPECT_EQ(table.lookup(*parseIpAddress("8.8.8.8")), nullptr);
    EXPECT_EQ(table.entriesFor(&peerB).size(), 2u);
    EXPECT_EQ(formatIpPrefix(table.entriesFor(&peerB)[0]), "10.0.0.0/8");
    EXPECT_EQ(formatIpPrefix(table.entriesFor(&peerB)[1]), "2001:db8::/32");
}

}  // namespace
}  // namespace orvo::wg
