// Datagrams arriving at a client that has sent an initiation and waits for
// the response.
#include "fuzz_common.h"

using namespace orvo::wg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Pair pair(false);
    auto datagram = fuzz::datagramFrom(data, size, pair, pair.indexA, pair.now);
    pair.a->receiveDatagram(datagram, pair.addrB, pair.now);
    pair.a->tick(pair.now);
    pair.outA.datagrams.clear();
    return 0;
}
