/*
 * Tests parsing and formatting of IP literals and endpoints. parseBareAddress accepts only a plain
 * IPv4 or IPv6 address, and formatIpAddress writes it in canonical form: lowercase hex, the
 * longest zero run shown as "::", and an embedded IPv4 tail kept. Every rejection carries a
 * message containing the input. parseHostPort needs a literal address and a port, with IPv6 in
 * brackets.
 */
#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(IpAddress, ParsesBareAddressesOnly) {
    const std::pair<const char*, const char*> good[] = {
        {"10.0.0.2", "10.0.0.2"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"fd77::2", "fd77::2"},
        {"FD77:0:0:0:0:0:0:2", "fd77::2"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    };
    for (const auto& [text, canonical] : good) {
        auto parsed = parseBareAddress(text);
        // The streamed message, including error(), is evaluated by gtest only when the assertion
        // fails.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        EXPECT_EQ(formatIpAddress(*parsed), canonical) << text;
    }
    // Rejected forms include a prefix length, a port, a zone suffix, a leading zero, surrounding
    // spaces, brackets, two "::" runs, nine groups, a five-digit group and "::" added to eight
    // full groups.
    const char* bad[] = {"", "10.0.0.2/24", "10.0.0.2:80", "10.0.0", "10.0.0.256", "010.0.0.1", " 10.0.0.1",
                         "10.0.0.1 ", "host.example", "fe80::1%eth0", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9",
                         "12345::", "[::1]", "1:2:3:4:5:6:7::8", ":1"};
    for (const char* text : bad) {
        auto parsed = parseBareAddress(text);
        EXPECT_FALSE(parsed) << text;
        // Guarded so that an input wrongly accepted does not have error() read from a success
        // value.
        if (!parsed) {
            EXPECT_NE(parsed.error().message.find(text), std::string::npos) << "the error names the input";
        }
    }
}

TEST(IpAddress, HostPortNeedsALiteralAddressAndAPort) {
    auto v4 = parseHostPort("10.77.0.1:7");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->port, 7);
    EXPECT_EQ(formatEndpoint(*v4), "10.77.0.1:7");
    auto v6 = parseHostPort("[fd77::1]:22");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->address.isV4());
    EXPECT_EQ(formatEndpoint(*v6), "[fd77::1]:22");

    // A port above 65535, a missing port and an unbracketed IPv6 address are refused, and so are
    // brackets around an IPv4 address.
    const char* bad[] = {"10.77.0.1", "10.77.0.1:", "10.77.0.1:65536", "10.77.0.1:-1", "10.77.0.1:x",
                         "fd77::1:22", "[fd77::1]", "[fd77::1:22", "[10.0.0.1]:22", ":22", "server:22"};
    for (const char* text : bad) EXPECT_FALSE(parseHostPort(text)) << text;
    // A host name is refused with a message saying it is not a literal IP address.
    auto name = parseHostPort("server.example:22");
    ASSERT_FALSE(name);
    EXPECT_NE(name.error().message.find("not a literal IP address"), std::string::npos) << name.error().message;
}

}  // namespace
}  // namespace orvo
