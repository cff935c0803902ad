/*
 * Brings lwIP up once per process, adds a test interface whose output drops every packet, runs the
 * timers a few times and removes the interface again, after checking that lwIP is version 2.2.
 */
#include <gtest/gtest.h>

#include <lwip/init.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/timeouts.h>
#include <lwip/ip.h>

namespace {

// Reports success for each packet without sending it, so nothing leaves the stack.
err_t dropOutput(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_OK; }

err_t initTestNetif(struct netif* netif) {
    netif->name[0] = 't';
    netif->name[1] = 'n';
    netif->mtu = 1420;
    netif->output = dropOutput;
    return ERR_OK;
}

TEST(LwipSmoke, InitAddRemoveNetifAndRunTimers) {
    // The static flag keeps lwip_init to one call even when the test runs repeatedly in one
    // process.
    static bool initialized = false;
    if (!initialized) {
        lwip_init();
        initialized = true;
    }
    EXPECT_EQ(LWIP_VERSION_MAJOR, 2);
    EXPECT_EQ(LWIP_VERSION_MINOR, 2);

    struct netif netif {};
    ip4_addr_t address, mask, gateway;
    IP4_ADDR(&address, 10, 77, 0, 2);
    // An all-ones mask makes the interface's subnet only its own address.
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gateway, 0, 0, 0, 0);
    ASSERT_NE(netif_add(&netif, &address, &mask, &gateway, nullptr, initTestNetif, ip_input), nullptr);
    netif_set_up(&netif);
    netif_set_link_up(&netif);
    EXPECT_TRUE(netif_is_up(&netif));
    EXPECT_EQ(netif.mtu, 1420);
    for (int i = 0; i < 10; ++i) sys_check_timeouts();
    netif_remove(&netif);
    EXPECT_EQ(netif_find("tn0"), nullptr);
}

}  // namespace
