// A Linux kernel as the TCP peer of the tunnel network: a network namespace
// of the test's own, joined to the test process through a TUN device whose
// file descriptor the test holds. Packets the tunnel network sends are
// written to the device; what the kernel answers is delivered back. Needs
// root; every address lives inside the namespace.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace orvo::test {

class KernelPeer {
public:
    static Result<std::unique_ptr<KernelPeer>> create();
    ~KernelPeer();

    int tunFd() const { return fd_; }
    const std::string& localIp() const { return localIp_; }  // our side (the tunnel network)
    const std::string& peerIp() const { return peerIp_; }    // the kernel's side
    // Runs a shell command inside the namespace; a trailing '&' keeps it running
    // until the peer is destroyed.
    Status run(const std::string& command);

private:
    KernelPeer() = default;
    std::string namespace_;
    std::string device_;
    std::string localIp_;
    std::string peerIp_;
    int fd_ = -1;
};

}  // namespace orvo::test
