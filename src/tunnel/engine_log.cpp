/*
 * Builds engine log lines from the level, the local timestamp and the message, and prints them.
 * Both sinks differ only in the level text.
 */
#include "tunnel/engine_log.h"

#include <chrono>

#include "platform/output.h"

namespace orvo {

std::string formatEngineLogLine(std::string_view level, std::string_view message) {
    std::string line;
    // The extra 24 characters leave room for ": ", the timestamp and the space.
    line.reserve(level.size() + message.size() + 24);
    line.append(level);
    line.append(": ");
    line.append(formatLocalTimestamp(std::chrono::system_clock::now()));
    line.push_back(' ');
    line.append(message);
    return line;
}

void EngineLog::verbose(std::string_view line) { printLine(formatEngineLogLine("DEBUG", line)); }

void EngineLog::error(std::string_view line) { printLine(formatEngineLogLine("ERROR", line)); }

}  // namespace orvo
