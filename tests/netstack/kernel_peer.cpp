/*
 * Builds the kernel side of the test network. It picks a random id that names a namespace and a
 * TUN device and chooses a /24 under 10.98. It opens the device in this process, then shells out
 * to ip to move the device into a new namespace, address it and bring it up. run executes shell
 * commands inside that namespace, and the destructor kills its processes, deletes it and closes
 * the descriptor.
 */
#include "kernel_peer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace orvo::test {

Result<std::unique_ptr<KernelPeer>> KernelPeer::create() {
    // Creating a TUN device and a network namespace needs root, so the check fails early with a
    // plain message.
    if (::geteuid() != 0) return fail("the kernel peer needs root");
    std::unique_ptr<KernelPeer> peer(new KernelPeer());
    std::random_device random;
    const unsigned id = random() % 60000 + 1000;
    peer->namespace_ = "orvo-kp-" + std::to_string(id);
    // At most 11 characters, within IFNAMSIZ - 1, so the strncpy below never cuts the name.
    peer->device_ = "orvokp" + std::to_string(id);
    // 10.98.0.0/16 split by id keeps parallel runs apart.
    const unsigned net = id % 250 + 1;
    peer->localIp_ = "10.98." + std::to_string(net) + ".2";
    peer->peerIp_ = "10.98." + std::to_string(net) + ".1";

    peer->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // Returning here destroys peer; its destructor closes any open descriptor and tries to delete
    // the namespace, discarding errors.
    if (peer->fd_ < 0) return fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    // IFF_NO_PI makes each read and write carry a bare IP packet with no packet-information
    // header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, peer->device_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(peer->fd_, TUNSETIFF, &request) != 0) return fail(std::string("TUNSETIFF: ") + std::strerror(errno));
    ::fcntl(peer->fd_, F_SETFL, ::fcntl(peer->fd_, F_GETFL) | O_NONBLOCK);

    const std::string setup = "ip netns add " + peer->namespace_ + " && ip link set " + peer->device_ + " netns " +
                              peer->namespace_ + " && ip -n " + peer->namespace_ + " link set lo up && ip -n " +
                              peer->namespace_ + " addr add " + peer->peerIp_ + "/24 dev " + peer->device_ +
                              " && ip -n " + peer->namespace_ + " link set " + peer->device_ + " mtu 1420 up";
    if (std::system(setup.c_str()) != 0) return fail("setting up namespace " + peer->namespace_ + " failed");
    return peer;
}

Status KernelPeer::run(const std::string& command) {
    // The command is placed inside single quotes, so a single quote in it ends the quoting.
    const std::string full = "ip netns exec " + namespace_ + " sh -c '" + command + "'";
    if (std::system(full.c_str()) != 0) return fail("command failed in " + namespace_ + ": " + command);
    return {};
}

KernelPeer::~KernelPeer() {
    if (!namespace_.empty()) {
        // Processes still in the namespace, such as background services started through run, are
        // killed before the namespace is deleted.
        const std::string teardown = "for p in $(ip netns pids " + namespace_ + " 2>/dev/null); do kill -9 $p; done; ip netns del " +
                                     namespace_ + " 2>/dev/null";
        (void)std::system(teardown.c_str());
    }
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvo::test
