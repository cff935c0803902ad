#include "app/app_record.h"

#include <filesystem>
#include <system_error>

#include "platform/output.h"
#include "tunnel/session.h"

namespace orvo {
namespace {

bool fileExists(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    return std::filesystem::exists(file, error);
}

}  // namespace

AppRecord loadAppRecord(const std::string& path) {
    auto loaded = loadConfig(path);
    if (loaded) return AppRecord{.config = std::move(*loaded), .keepFile = false};
    // A missing file loses nothing when Exit writes one; a file that is there
    // and failed to load is the user's and is kept.
    return AppRecord{.config = Config{}, .keepFile = fileExists(path)};
}

void applySettings(AppRecord& record, const Config& newConfig, bool saved, const std::string& path) {
    if (!saved) return;
    record.config = newConfig;
    record.keepFile = false;
    (void)saveConfig(record.config, path);
}

void gracefulExit(const AppRecord& record, const std::string& path) {
    if (record.keepFile) return;
    if (auto written = saveConfig(record.config, path); !written) {
        logLine("Error saving configuration: " + written.error().message);
    }
}

void stopTunnelOnExit() {
    if (tunnelThread()) stopTunnel();
}

}  // namespace orvo
