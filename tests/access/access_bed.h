// The fixture of the local-access tests on the bed: a running tunnel to the
// bed's site, its addresses, and the proxy switch pointed at a file of the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tunnel/bed_config.h"
#include "tunnel/session.h"

namespace orvo::test {

class AccessBed : public testing::Test {
protected:
    void SetUp() override {
        auto bed = loadBed();
        // The bed tier needs the bed: without it this is a failure, not a skip.
        ASSERT_TRUE(bed) << "no test bed (ORVO_BED_DIR)";
        bed_ = *bed;
#ifndef _WIN32
        ::setenv("ORVO_PROXY_STORE", (bed_.dir + "/access-proxy-store").c_str(), 1);
#endif
    }
    void TearDown() override {
        stopTunnel();
        // The peer takes one handshake per 20 ms from us; the next test's
        // start should not lose its first one to that.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void startTheTunnel() {
        auto started = startTunnel(bed_.clientConfig());
        ASSERT_TRUE(started) << started.error().message;
    }
    std::string site() const { return bed_.text("site_tunnel_ip"); }
    int echoPort() const { return bed_.number("echo_port"); }
    int httpPort() const { return bed_.number("http_port"); }
    std::string echoTarget() const { return site() + ":" + std::to_string(echoPort()); }
    // An address on the site's tunnel subnet where nothing answers.
    std::string silentAddress() const {
        const std::string ip = site();
        return ip.substr(0, ip.rfind('.')) + ".99";
    }
    Bed bed_;
};

}  // namespace orvo::test
