// The file form of the configuration record: "config.json".
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"

namespace orvo {

inline constexpr std::string_view kConfigFileName = "config.json";

// The written form: the seven members in record order, compact, every member
// present, with <, > and & escaped and invalid UTF-8 replaced; then
// "PresharedKey" only when it is not empty, so a record without one keeps
// the seven-member form.
std::string encodeConfig(const Config& config);

// The read form: any JSON object; members matched by key exactly or else
// without regard to case; unknown members ignored; a later duplicate wins;
// null leaves a field as it is. Anything else (not JSON, not an object, a
// member of ours that is not a string or null) is an error.
Result<Config> decodeConfig(std::string_view json);

// Reads and decodes the configuration file.
Result<Config> loadConfig(const std::string& path = std::string(kConfigFileName));

// Encodes and writes the configuration file, owner-only, replacing the old
// file in one step.
Status saveConfig(const Config& config, const std::string& path = std::string(kConfigFileName));

}  // namespace orvo
