// Orvo Tunnel: start-up.
#include <string>
#include <vector>

#include "app/app_record.h"
#include "app/config_import.h"
#include "app/main_window.h"
#include "core/crypto_init.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/proxy_record.h"

int main(int argc, char** argv) {
    orvo::printLine("Orvo Tunnel starting...");
    if (auto crypto = orvo::initCrypto(); !crypto) {
        orvo::printLine("Error initializing crypto: " + crypto.error().message);
        return 1;
    }
    // A system proxy that a run which died left on is switched off.
    orvo::clearProxyLeftOn();
    // Any error reading the file means starting with an empty record.
    orvo::AppRecord record = orvo::loadAppRecord();
    const std::vector<std::string> arguments = orvo::programArguments(argc, argv);
#ifdef _WIN32
    // A WireGuard configuration file given to the program ("Open with", a
    // file dropped on the executable) is imported before the window opens.
    if (!arguments.empty()) {
        if (auto imported = orvo::importConfigFile(arguments.front(), record.config)) {
            record = orvo::AppRecord{.config = std::move(*imported), .keepFile = false};
        }
    }
#else
    // `--import file.conf` imports the file and ends.
    if (arguments.size() == 2 && arguments[0] == "--import") {
        return orvo::importConfigFile(arguments[1], record.config) ? 0 : 1;
    }
#endif
    orvo::showMainWindow(record);
    orvo::stopTunnelOnExit();
    return 0;
}
