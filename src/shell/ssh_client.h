// The SSH login through the tunnel: connectSSH establishes a client over a
// bridged tunnel connection with password authentication and the host key
// check, sshClient keeps the latest one, and newSSHSession opens a session
// channel on it.
//
// A libssh session is not safe for use by several threads at once, so every
// call into it takes the client's lock; a session keeps its client alive, so
// replacing sshClient never frees a client whose session is still in use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "core/secret.h"
#include "shell/socket_pair.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace orvo {

class SshClient {
public:
    SshClient(ssh_session_struct* handle, NativeSocket socket) : handle_(handle), socket_(socket) {}
    ~SshClient();  // disconnects, frees the library session and closes the socket
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    ssh_session_struct* handle() const { return handle_; }
    // Held around every library call on this client or its channels.
    std::mutex& lock() { return lock_; }

private:
    ssh_session_struct* handle_;
    NativeSocket socket_;
    std::mutex lock_;
};

class SshSession {
public:
    SshSession(std::shared_ptr<SshClient> client, ssh_channel_struct* channel)
        : client_(std::move(client)), channel_(channel) {}
    ~SshSession();  // closes and frees the channel
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    SshClient& client() const { return *client_; }
    ssh_channel_struct* channel() const { return channel_; }

private:
    std::shared_ptr<SshClient> client_;
    ssh_channel_struct* channel_;
};

// Logs in as username with password to config.ServerIP:config.ServerPort
// through the current tunnel network; on success sshClient becomes the new
// client. The password is wiped when the attempt is over.
Status connectSSH(const std::string& username, SecretString password, const Config& config);

// A new session channel on sshClient; "not connected" without one.
Result<std::shared_ptr<SshSession>> newSSHSession();

// The latest established client, or null.
std::shared_ptr<SshClient> sshClient();

}  // namespace orvo
