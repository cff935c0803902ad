// Any bytes as config.json: decoding returns a record or an error, and a
// record that decodes survives an encode/decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = orvo::decodeConfig(input);
    if (!decoded) return 0;
    auto again = orvo::decodeConfig(orvo::encodeConfig(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
    return 0;
}
