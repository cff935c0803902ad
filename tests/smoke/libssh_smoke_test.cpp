/*
 * Checks that libssh, after initCrypto, initializes, creates a session, takes host and port
 * options without connecting, frees it and finalizes, and that the library is at least 0.11.0.
 */
#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include "core/crypto_init.h"

namespace {

TEST(LibsshSmoke, CreateConfigureAndFreeASession) {
    ASSERT_TRUE(orvo::initCrypto());
    ASSERT_EQ(ssh_init(), SSH_OK);
    ssh_session session = ssh_new();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1"), SSH_OK);
    int port = 2222;
    // SSH_OPTIONS_PORT takes a pointer to an int.
    EXPECT_EQ(ssh_options_set(session, SSH_OPTIONS_PORT, &port), SSH_OK);
    EXPECT_FALSE(ssh_is_connected(session));
    ssh_free(session);
    EXPECT_EQ(ssh_finalize(), SSH_OK);
    // 0.11.x: the version that sends terminal modes with the pty request.
    EXPECT_NE(ssh_version(SSH_VERSION_INT(0, 11, 0)), nullptr);
}

}  // namespace
