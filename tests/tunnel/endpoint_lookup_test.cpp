// Endpoint texts that name a host, split as `wg` splits them, and lookups of
// literal addresses (which the system resolver answers without asking
// anyone).
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "tunnel/endpoint_lookup.h"

namespace orvo {
namespace {

// One row of the split table: a null host means the text must be refused with exactly this error
// message, and the port is then ignored.
struct SplitCase {
    const char* text;
    const char* host;  // null: refused, with this error
    int port;
    const char* error;
};

TEST(EndpointLookup, SplitsHostAndPort) {
    const std::vector<SplitCase> cases = {
        {"vpn.example.net:51820", "vpn.example.net", 51820, nullptr},
        {"[fd00::1]:51820", "fd00::1", 51820, nullptr},
        {"[vpn.example.net]:1", "vpn.example.net", 1, nullptr},
        {"fd00::1:51820", "fd00::1", 51820, nullptr},  // the last colon, as wg reads it
        {"a.example:65535", "a.example", 65535, nullptr},
        {"vpn.example.net", nullptr, 0, "no port"},
        {"vpn.example.net:", nullptr, 0, "no port"},
        {":51820", nullptr, 0, "no host"},
        {"[]:51820", nullptr, 0, "no host"},
        {"[fd00::1]", nullptr, 0, "no port after the bracket"},
        {"[fd00::1:51820", nullptr, 0, "no closing bracket"},
        {"vpn.example.net:0", nullptr, 0, "port 0 is out of range"},
        {"vpn.example.net:65536", nullptr, 0, "port 65536 is out of range"},
        {"vpn.example.net:51820 ", nullptr, 0, "port \"51820 \" is not a number"},
        {" vpn.example.net:51820", nullptr, 0, "white space in the host"},
    };
    // SCOPED_TRACE tags any failure with the row's text; an ASSERT inside the loop returns from
    // the whole test, so a wrong acceptance or refusal stops the remaining rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = splitHostEndpoint(c.text);
        if (c.host == nullptr) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().message, c.error);
        } else {
            // On an unexpected refusal the message is streamed, so the failure shows why the split
            // refused the text.
            ASSERT_TRUE(split) << split.error().message;
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

// The callback owns a share of the promise, so it stays valid wherever and whenever the callback
// runs; the lookup is kept in a named variable until future.get() has the result.
Result<Endpoint> lookUpAndWait(const HostEndpoint& name) {
    auto promise = std::make_shared<std::promise<Result<Endpoint>>>();
    auto future = promise->get_future();
    auto lookup = EndpointLookup::start(name, [promise](Result<Endpoint> found) { promise->set_value(found); });
    return future.get();
}

// A v6 endpoint formats with brackets around the address, as in "[fd00::1]:9", and a v4 one
// without.
TEST(EndpointLookup, LiteralAddressesOfBothFamilies) {
    auto v4 = lookUpAndWait({"127.0.0.1", 51820});
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(formatEndpoint(*v4), "127.0.0.1:51820");
    auto v6 = lookUpAndWait({"fd00::1", 9});
    ASSERT_TRUE(v6) << v6.error().message;
    EXPECT_EQ(formatEndpoint(*v6), "[fd00::1]:9");
}

}  // namespace
}  // namespace orvo
