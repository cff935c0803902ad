// Shared pieces of the shell's tests against the bed: a temporary host key
// store, the tunnel up to the bed's site, and a command run over a session.
#pragma once

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/host_key_store.h"
#include "shell/ssh_client.h"
#include "tunnel/bed_config.h"
#include "tunnel/session.h"
#include "support/temporary_folder.h"

namespace orvo::test {

// Runs a command in a new session and returns its standard output.
inline Result<std::string> runRemote(const std::string& command) {
    auto session = newSSHSession();
    if (!session) return std::unexpected(session.error());
    SshClient& client = (*session)->client();
    std::string output;
    {
        std::lock_guard lock(client.lock());
        if (ssh_channel_request_exec((*session)->channel(), command.c_str()) != SSH_OK) {
            return fail(ssh_get_error(client.handle()));
        }
        char buffer[4096];
        for (;;) {
            const int n = ssh_channel_read((*session)->channel(), buffer, sizeof buffer, 0);
            if (n < 0) return fail(ssh_get_error(client.handle()));
            if (n == 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return output;
}

// The tunnel to the bed's site and a store of the test's own.
class ShellBed : public testing::Test {
protected:
    void SetUp() override {
        auto bed = loadBed();
        // This tier runs against the bed; without one it fails.
        ASSERT_TRUE(bed) << "no test bed: ORVO_BED_DIR must name a bed that bed.sh has set up";
        bed_ = *bed;
        store_ = folder_.path() + "/known_hosts";
        setHostKeyStorePath(store_);
        ASSERT_TRUE(startTunnel(sshConfig())) << "start";
    }
    void TearDown() override {
        stopTunnel();
        setHostKeyStorePath("");
        // The peer takes one handshake per 20 ms from us.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Config sshConfig(const std::string& port = "") const {
        Config config = bed_.clientConfig(port.empty() ? bed_.text("ssh_port") : port);
        config.Mode = "ssh";
        return config;
    }
    Status login(const Config& config) {
        return connectSSH(bed_.text("ssh_user"), SecretString(bed_.text("ssh_password")), config);
    }
    std::string site() const { return bed_.text("site_tunnel_ip"); }
    std::string bedScript() const {
#ifdef ORVO_BED_SCRIPT
        return ORVO_BED_SCRIPT;
#else
        return "";
#endif
    }

    Bed bed_;
    TemporaryFolder folder_;
    std::string store_;
};

}  // namespace orvo::test
