// Text output: UTF-8 lines on standard output, and the standard logger on
// standard error. On a Windows console the text goes through the wide console
// API so that non-ASCII characters show; pipes and files get the UTF-8 bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvo {

// Writes text to standard output as it stands (no line feed added).
void writeOut(std::string_view text);

// Writes text to standard error as it stands.
void writeErr(std::string_view text);

// Writes one line to standard output; a line feed is appended.
void printLine(std::string_view line);

// Writes one line to standard error with the local "YYYY/MM/DD HH:MM:SS "
// prefix of the standard logger.
void logLine(std::string_view line);

// The local date and time as "YYYY/MM/DD HH:MM:SS".
std::string formatLocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace orvo
