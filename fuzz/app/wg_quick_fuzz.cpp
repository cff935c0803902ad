// Any bytes as a wg-quick file: reading returns a record or an error; a
// record read holds a tunnel address that parses, survives the
// config.json round trip, and no printed line holds a secret key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "app/wg_quick_file.h"
#include "core/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto read = orvo::readWgQuickFile(input, orvo::Config{});
    if (!read) return 0;
    const orvo::Config& config = read->config;
    if (config.PrivateKey.size() != 44 || config.PeerPublicKey.size() != 44 || config.Endpoint.empty()) std::abort();
    if (!orvo::parseBareAddress(config.TunnelIP)) std::abort();
    for (const auto* lines : {&read->taken, &read->ignored}) {
        for (const auto& line : *lines) {
            if (line.find(config.PrivateKey) != std::string::npos) std::abort();
            if (!config.PresharedKey.empty() && line.find(config.PresharedKey) != std::string::npos) std::abort();
        }
    }
    auto again = orvo::decodeConfig(orvo::encodeConfig(config));
    if (!again || !(*again == config)) std::abort();
    return 0;
}
