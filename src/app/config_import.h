// Importing a wg-quick configuration file into the record: what the
// command line (`--import file.conf` on Linux, a file argument on Windows)
// and a file dropped on the main window do.
#pragma once

#include <string>

#include "app/config.h"
#include "core/config.h"
#include "core/error.h"

namespace orvo {

// Reads the file into `current` (see readWgQuickFile), saves the result as
// the configuration file (owner-only) and prints what it took and, one line
// each, what it could not honour. On failure it prints why, with the file's
// line where the file is malformed, and the record and the configuration
// file stay as they were. Returns the new record.
Result<Config> importConfigFile(const std::string& filePath, const Config& current,
                                const std::string& configPath = std::string(kConfigFileName));

}  // namespace orvo
