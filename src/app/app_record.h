// The record the main window owns for its whole life, and what happens to it
// at start-up, after the settings dialog, on Exit and on the way out.
#pragma once

#include <string>

#include "app/config.h"
#include "core/config.h"

namespace orvo {

struct AppRecord {
    Config config;
    // config.json exists but could not be read or decoded, and the record is
    // still the empty one used in its place. Exit must not replace the user's
    // file (private key included) with empty members, so it writes nothing
    // until the user saves settings.
    bool keepFile = false;
};

// Loads the configuration file; any error gives an empty record.
AppRecord loadAppRecord(const std::string& path = std::string(kConfigFileName));

// The settings dialog's result: a saved record replaces the window's and is
// written at once (a failure to write is ignored); otherwise nothing changes.
void applySettings(AppRecord& record, const Config& newConfig, bool saved,
                   const std::string& path = std::string(kConfigFileName));

// The Exit button's action before the front end quits its loop: saves the
// record, and on failure writes "Error saving configuration: " and the error
// through the standard logger on standard error.
void gracefulExit(const AppRecord& record, const std::string& path = std::string(kConfigFileName));

// Every way out of the program ends here: a running tunnel is stopped, which
// switches the system proxy off, so that no browser is left pointing at a
// port that nobody serves. Does nothing when no tunnel runs.
void stopTunnelOnExit();

}  // namespace orvo
