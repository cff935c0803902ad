// The engine's logger at its most verbose level: "DEBUG: " or "ERROR: ", the
// local date and time, and the message, one line each on standard output.
#pragma once

#include <string>
#include <string_view>

#include "wireguard/engine.h"

namespace orvo {

// The line as it is printed (without the line feed).
std::string formatEngineLogLine(std::string_view level, std::string_view message);

class EngineLog : public wg::LogSink {
public:
    void verbose(std::string_view line) override;
    void error(std::string_view line) override;
};

}  // namespace orvo
