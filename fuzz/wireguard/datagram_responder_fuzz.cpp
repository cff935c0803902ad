// Datagrams arriving at a server that has a session with its client.
#include "fuzz_common.h"

using namespace orvo::wg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Pair pair(true);
    auto datagram = fuzz::datagramFrom(data, size, pair, pair.indexB, pair.now);
    pair.b->receiveDatagram(datagram, pair.addrA, pair.now);
    pair.b->tick(pair.now);
    pair.outB.datagrams.clear();
    return 0;
}
