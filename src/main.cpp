// Orvo Tunnel: start-up.
#include "app/app_record.h"
#include "app/main_window.h"
#include "core/crypto_init.h"
#include "platform/output.h"

int main() {
    orvo::printLine("Orvo Tunnel starting...");
    if (auto crypto = orvo::initCrypto(); !crypto) {
        orvo::printLine("Error initializing crypto: " + crypto.error().message);
        return 1;
    }
    // Any error reading the file means starting with an empty record.
    orvo::AppRecord record = orvo::loadAppRecord();
    orvo::showMainWindow(record);
    orvo::stopTunnelOnExit();
    return 0;
}
