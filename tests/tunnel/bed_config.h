// What the test bed prints for a client, read from $ORVO_BED_DIR/bed.json.
#pragma once

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "core/config.h"

namespace orvo::test {

struct Bed {
    nlohmann::json json;
    std::string dir;

    std::string text(const char* key) const { return json.at(key).is_string() ? json.at(key).get<std::string>() : json.at(key).dump(); }
    int number(const char* key) const { return json.at(key).get<int>(); }

    // A record for our client against the bed's site; mode and server as given.
    Config clientConfig(const std::string& serverPort = "7") const {
        Config config;
        config.PrivateKey = text("client_private_key");
        config.PeerPublicKey = text("site_public_key");
        config.Endpoint = text("endpoint");
        config.TunnelIP = text("client_tunnel_ip");
        config.ServerIP = text("site_tunnel_ip");
        config.ServerPort = serverPort;
        config.Mode = "browser";
        return config;
    }
};

// The bed whose state is in dir, or none.
inline std::optional<Bed> loadBed(const std::string& dir) {
    std::ifstream in(dir + "/bed.json");
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    try {
        return Bed{nlohmann::json::parse(buffer.str()), dir};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The running bed of the test run ($ORVO_BED_DIR), or none (then the test
// skips).
inline std::optional<Bed> loadBed() {
    const char* dir = std::getenv("ORVO_BED_DIR");
    if (dir == nullptr || *dir == 0) return std::nullopt;
    return loadBed(dir);
}

}  // namespace orvo::test
