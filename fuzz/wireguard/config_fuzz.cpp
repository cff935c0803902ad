// The configuration protocol's set text, then its get text.
#include "fuzz_common.h"

using namespace orvo::wg;

#ifdef ORVO_WG_CONFIG_DICT
#include <cstdio>
#include <cstring>

// Adds the dictionary of configuration keys unless the command line names
// one: runners that start every target the same way still get it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-dict=", 6) == 0) return 0;
    }
    if (std::FILE* f = std::fopen(ORVO_WG_CONFIG_DICT, "r")) {
        std::fclose(f);
    } else {
        return 0;
    }
    static std::vector<char*> args;
    static std::string dict = std::string("-dict=") + ORVO_WG_CONFIG_DICT;
    args.assign(*argv, *argv + *argc);
    args.push_back(dict.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = orvo::initCrypto().has_value();
    if (!ready) std::abort();
    static fuzz::FixedRandom random(3);
    fuzz::QuietLog log;
    fuzz::Sink sink;
    Engine engine(sink, log, random);
    const TimePoint now = TimePoint{} + std::chrono::hours(1);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvo::Status result = engine.applyConfig(text, now);
    if (!result && result.error().code != kConfigErrorInvalid && result.error().code != kConfigErrorProtocol) {
        std::abort();  // every refusal carries one of the two codes
    }
    engine.up(now);
    const std::string got = engine.configText();
    if (got.size() < 9 || got.compare(got.size() - 9, 9, "errno=0\n\n") != 0) std::abort();
    // What get prints, less its read-only lines (handshake time, byte
    // counts) and the errno line, is itself valid set text.
    std::string back;
    std::string_view rest(got.data(), got.size() - 9);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end + 1);
        rest.remove_prefix(line.size());
        if (line.starts_with("last_handshake_time_") || line.starts_with("tx_bytes=") ||
            line.starts_with("rx_bytes=")) {
            continue;
        }
        back += line;
    }
    Engine copy(sink, log, random);
    const orvo::Status again = copy.applyConfig(back, now);
    if (!again) std::abort();
    if (copy.configText() != got && copy.peers().size() == engine.peers().size()) {
        // Same peers, same settings: only the read-only figures may differ,
        // and both engines are fresh, so they do not.
        std::abort();
    }
    return 0;
}
