/*
 * Builds each line whole and passes it in one call to writeOut or writeErr, so the line feed and
 * the log prefix go out with the text; the timestamp is local time from the C library.
 */
#include "platform/output.h"

#include <ctime>

namespace orvo {

void printLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    writeOut(text);
}

void logLine(std::string_view line) {
    std::string text = formatLocalTimestamp(std::chrono::system_clock::now());
    text.push_back(' ');
    text.append(line);
    text.push_back('\n');
    writeErr(text);
}

std::string formatLocalTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char buffer[32];
    // The format gives 19 characters for a four-digit year, well within the buffer; strftime
    // returns the count written without the terminator.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

}  // namespace orvo
