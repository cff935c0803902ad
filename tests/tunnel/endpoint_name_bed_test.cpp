// Endpoints named by host against the test bed: the name comes from a hosts
// file of the test's own (hosts_namespace.sh runs this program in a mount
// namespace where that file is /etc/hosts and nothing else answers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bed_config.h"
#include "tunnel_dial.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EndpointNameBed : public testing::Test {
protected:
    void SetUp() override {
        auto bed = test::loadBed();
        ASSERT_TRUE(bed) << "no test bed: ORVO_BED_DIR must name a bed that bed.sh has set up";
        bed_ = *bed;
        const char* hosts = std::getenv("ORVO_TEST_HOSTS");
        ASSERT_TRUE(hosts != nullptr) << "run through hosts_namespace.sh";
        hostsFile_ = hosts;
        const std::string endpoint = bed_.text("endpoint");
        const std::size_t colon = endpoint.rfind(':');
        siteAddress_ = endpoint.substr(0, colon);
        sitePort_ = endpoint.substr(colon + 1);
    }
    void TearDown() override {
        stopTunnel();
        setEndpointRefreshAfter(std::chrono::minutes(2));
        writeHosts("");
        std::this_thread::sleep_for(50ms);
    }
    // Rewritten in place: the bind mount shows the same file.
    void writeHosts(const std::string& text) const { std::ofstream(hostsFile_, std::ios::trunc) << text; }
    std::string echoTarget() const { return bed_.text("site_tunnel_ip") + ":" + bed_.text("echo_port"); }

    test::Bed bed_;
    std::string hostsFile_;
    std::string siteAddress_;
    std::string sitePort_;
};

TEST_F(EndpointNameBed, StartsWithTheAddressTheNameResolvesTo) {
    writeHosts("# the site\n" + siteAddress_ + " site.orvo.test\n");
    Config config = bed_.clientConfig();
    config.Endpoint = "site.orvo.test:" + sitePort_;
    auto started = startTunnel(config);
    ASSERT_TRUE(started) << started.error().message;
    auto echoed = echoThroughTunnel(echoTarget(), "by name", 10s);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "by name");
}

TEST_F(EndpointNameBed, ANameThatDoesNotResolveFailsTheStart) {
    writeHosts(siteAddress_ + " site.orvo.test\n");
    Config config = bed_.clientConfig();
    config.Endpoint = "elsewhere.orvo.test:" + sitePort_;
    auto started = startTunnel(config);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with("failed to resolve endpoint elsewhere.orvo.test:" + sitePort_ + ": "))
        << started.error().message;
}

// Dynamic DNS: the name pointed at a dead address when the tunnel started;
// once handshakes have failed for the (shortened) wait, the name is looked up
// again and the tunnel moves to the site's real address.
TEST_F(EndpointNameBed, MovesToTheNewAddressAfterHandshakesFailed) {
    writeHosts("127.0.0.1 moving.orvo.test\n");
    setEndpointRefreshAfter(1s);
    Config config = bed_.clientConfig();
    config.Endpoint = "moving.orvo.test:" + sitePort_;
    auto started = startTunnel(config);
    ASSERT_TRUE(started) << started.error().message;
    auto early = echoThroughTunnel(echoTarget(), "x", 2s);
    ASSERT_FALSE(early) << "nothing answers at the dead address";

    writeHosts(siteAddress_ + " moving.orvo.test\n");
    // The engine's next handshake attempt (every 5 s) goes to the new address.
    auto echoed = echoThroughTunnel(echoTarget(), "moved", 30s);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "moved");
}

}  // namespace
}  // namespace orvo
