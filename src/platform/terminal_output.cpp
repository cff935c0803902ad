#include "platform/console.h"

#include "platform/console_keys.h"
#include "platform/output.h"

namespace orvo {
namespace {

// How many bytes at the end of text form the start of a UTF-8 sequence that
// is not complete yet.
std::size_t incompleteTail(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = 1;
        if ((c & 0xE0) == 0xC0) length = 2;
        else if ((c & 0xF0) == 0xE0) length = 3;
        else if ((c & 0xF8) == 0xF0) length = 4;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

CursorKeyModeTracker& consoleCursorKeys() {
    static CursorKeyModeTracker tracker;
    return tracker;
}

TerminalOutput::TerminalOutput(bool toStandardError) : error_(toStandardError) {
    if (!error_) consoleCursorKeys().reset();
}

void TerminalOutput::write(std::string_view bytes) {
    pending_.append(bytes);
    const std::size_t hold = incompleteTail(pending_);
    const std::string_view ready(pending_.data(), pending_.size() - hold);
    if (!ready.empty()) {
        if (error_) {
            writeErr(ready);
        } else {
            consoleCursorKeys().observe(ready);
            writeOut(ready);
        }
    }
    pending_.erase(0, pending_.size() - hold);
}

}  // namespace orvo
