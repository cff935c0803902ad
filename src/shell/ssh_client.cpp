#include "shell/ssh_client.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/crypto_init.h"
#include "shell/host_key_store.h"
#include "shell/ssh_bridge.h"

namespace orvo {
namespace {

std::mutex clientMutex;
std::shared_ptr<SshClient> activeClient;  // guarded by clientMutex

// A server that takes the connection and then stops answering must not hold
// the login for ever: the dial, the handshake and the password check end
// together by this deadline. The same limit stays on the client's later
// blocking steps (opening a session, its requests).
constexpr std::chrono::seconds loginDeadline{30};

using Clock = std::chrono::steady_clock;

Status initLibrary() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = initCrypto() && ssh_init() == SSH_OK; });
    if (!ready) return fail("the SSH library did not start");
    return {};
}

std::string libraryError(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == 0) return "ssh: unknown error";
    return text;
}

// The library waits at most its timeout in each blocking step; before each
// step it gets what is left of the deadline (whole seconds, at least one).
Status limitTo(ssh_session session, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    const long seconds = std::max<long>(1, static_cast<long>(left.count()));
    if (ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK) return fail(libraryError(session));
    return {};
}

// The server's host key as the store keeps it.
Result<HostKey> presentedKey(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return fail(libraryError(session));
    HostKey result;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    char* blob = nullptr;
    const int rc = ssh_pki_export_pubkey_base64(key, &blob);
    ssh_key_free(key);
    if (type == nullptr || rc != SSH_OK || blob == nullptr) {
        ssh_string_free_char(blob);
        return fail("ssh: unusable host key");
    }
    result.type = type;
    result.data = blob;
    ssh_string_free_char(blob);
    return result;
}

// Disconnects and frees a library session that works on our socket. The
// library closes the socket itself on some errors; what it still holds is
// closed here, exactly once.
void releaseSession(ssh_session session, NativeSocket socket) {
    const socket_t held = ssh_get_fd(session);
    ssh_disconnect(session);  // forgets the socket without closing it
    ssh_free(session);
    if (held != SSH_INVALID_SOCKET && static_cast<NativeSocket>(held) == socket) closeSocket(socket);
}

Status configure(ssh_session session, const std::string& username, const Config& config, socket_t fd,
                 const std::string& storePath) {
    const int off = 0;
    if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_HOST, config.ServerIP.c_str()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_USER, username.c_str()) != SSH_OK ||
        // The library reads known hosts only to order host key algorithms:
        // let it read our store, never the user's own files.
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, storePath.c_str()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, storePath.c_str()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        return fail(libraryError(session));
    }
    return {};
}

Status handshakeAndLogin(ssh_session session, const std::string& server, const SecretString& password,
                         Clock::time_point deadline) {
    if (auto limited = limitTo(session, deadline); !limited) return limited;
    // Past the deadline the library says "Timeout connecting to SERVER".
    if (ssh_connect(session) != SSH_OK) return fail(libraryError(session));
    auto key = presentedKey(session);
    if (!key) return std::unexpected(key.error());
    if (auto checked = checkHostKey(server, *key); !checked) return checked;
    if (auto limited = limitTo(session, deadline); !limited) return limited;
    const int rc = ssh_userauth_password(session, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return limitTo(session, Clock::now() + loginDeadline);
    if (rc == SSH_AUTH_AGAIN) return fail("Timeout logging in to " + server);
    if (rc == SSH_AUTH_PARTIAL) return fail("ssh: the server asks for more than a password");
    return fail(libraryError(session));
}

}  // namespace

SshClient::~SshClient() { releaseSession(handle_, socket_); }

SshSession::~SshSession() {
    std::lock_guard lock(client_->lock());
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
}

Status connectSSH(const std::string& username, SecretString password, const Config& config) {
    if (auto ready = initLibrary(); !ready) return ready;
    auto storePath = hostKeyStorePath();
    if (!storePath) return std::unexpected(storePath.error());

    const Clock::time_point deadline = Clock::now() + loginDeadline;
    auto socket = dialBridged(config.ServerIP + ":" + config.ServerPort, deadline);
    if (!socket) return std::unexpected(socket.error());
    // The library keeps only the low 16 bits of the socket value.
    if (static_cast<std::uint64_t>(*socket) > 0xFFFF) {
        closeSocket(*socket);
        return fail("ssh: socket value out of the SSH library's range");
    }

    ssh_session session = ssh_new();
    if (session == nullptr) {
        closeSocket(*socket);
        return fail("ssh: out of memory");
    }
    Status done = configure(session, username, config, static_cast<socket_t>(*socket), *storePath);
    if (done) done = handshakeAndLogin(session, config.ServerIP, password, deadline);
    password.clear();
    if (!done) {
        releaseSession(session, *socket);
        return done;
    }

    auto client = std::make_shared<SshClient>(session, *socket);
    std::shared_ptr<SshClient> previous;
    {
        std::lock_guard lock(clientMutex);
        previous = std::exchange(activeClient, std::move(client));
    }
    // The old client goes once its last session has ended, outside the lock.
    previous.reset();
    return {};
}

Result<std::shared_ptr<SshSession>> newSSHSession() {
    std::shared_ptr<SshClient> client = sshClient();
    if (!client) return fail("not connected");
    std::lock_guard lock(client->lock());
    ssh_channel channel = ssh_channel_new(client->handle());
    if (channel == nullptr) return fail(libraryError(client->handle()));
    if (ssh_channel_open_session(channel) != SSH_OK) {
        std::string error = libraryError(client->handle());
        ssh_channel_free(channel);
        return fail(std::move(error));
    }
    return std::make_shared<SshSession>(std::move(client), channel);
}

std::shared_ptr<SshClient> sshClient() {
    std::lock_guard lock(clientMutex);
    return activeClient;
}

}  // namespace orvo
