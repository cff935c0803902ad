// Any bytes as what a local client sends to the SOCKS proxy, read field by
// field as the handler reads them: the reader never asks for more than one
// work buffer, never takes more than was sent, and a complete request names
// a target ending in ":" and a decimal port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "access/socks_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvo::SocksRequestReader reader;
    std::size_t consumed = 0;
    while (reader.wanted() > 0) {
        const std::size_t n = reader.wanted();
        if (n > orvo::kSocksLongestField) std::abort();
        if (consumed + n > size) return 0;  // truncated: the handler would close
        const auto next = reader.take(std::span(data + consumed, n));
        consumed += n;
        if (next == orvo::SocksRequestReader::Next::Close) {
            if (reader.wanted() != 0) std::abort();
            return 0;
        }
        if (next == orvo::SocksRequestReader::Next::Connect) {
            const std::string& target = reader.target();
            const auto colon = target.rfind(':');
            if (reader.wanted() != 0 || colon == std::string::npos || colon + 1 == target.size()) std::abort();
            const std::string port = target.substr(colon + 1);
            if (port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) std::abort();
            if (reader.version() != 4 && reader.version() != 5) std::abort();
        }
    }
    return 0;
}
