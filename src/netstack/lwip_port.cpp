// What lwIP needs from us when it runs without an OS layer: the millisecond
// clock for its timers, a random source (initial sequence numbers, ports) and
// the assert hook.
#include <lwip/sys.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

extern "C" u32_t sys_now(void) {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

extern "C" {
uint32_t orvoLwipGiveUpMs = 15 * 60 * 1000;
uint32_t orvoLwipRtoFloorMs = 20;
uint32_t orvoLwipRandomLossMaxGap = 500;
uint32_t orvoLwipProbeMinUs = 4000;
}

extern "C" uint32_t orvoLwipNowUs(void) {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return static_cast<uint32_t>(duration_cast<microseconds>(steady_clock::now() - start).count());
}

namespace {
// lwIP runs on the network thread only.
bool nextRandomSet = false;
uint32_t nextRandom = 0;
}  // namespace

extern "C" uint32_t orvoLwipRandom(void) {
    static std::mt19937 generator{std::random_device{}()};
    if (nextRandomSet) {
        nextRandomSet = false;
        return nextRandom;
    }
    return generator();
}

extern "C" void orvoLwipSetNextRandom(uint32_t value) {
    nextRandom = value;
    nextRandomSet = true;
}

extern "C" void orvoLwipAssert(const char* message, const char* file, int line) {
    std::fprintf(stderr, "lwIP assertion failed: %s at %s:%d\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}
