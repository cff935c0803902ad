/*
 * Imports a wg-quick file. It reads the file with a size cap, converts it on top of the current
 * record, saves the result as the configuration file, and prints what was taken and what was not
 * honoured. Every failure goes through one lambda that prints the file and the reason and returns
 * the error unchanged.
 */
#include "app/config_import.h"

#include "app/wg_quick_file.h"
#include "core/secret.h"
#include "platform/files.h"
#include "platform/output.h"

namespace orvo {
namespace {

// A configuration file is a few hundred bytes.
constexpr std::size_t kMaxImportBytes = 1 << 20;

}  // namespace

Result<Config> importConfigFile(const std::string& filePath, const Config& current, const std::string& configPath) {
    auto failed = [&filePath](const Error& error) -> Result<Config> {
        printLine("Import of " + filePath + " failed: " + error.message);
        return std::unexpected(error);
    };
    auto bytes = readWholeFile(filePath, kMaxImportBytes);
    if (!bytes) return failed(bytes.error());
    auto imported = readWgQuickFile(*bytes, current);
    // The file's text holds the private key.
    wipeMemory(bytes->data(), bytes->size());
    if (!imported) return failed(imported.error());
    if (auto saved = saveConfig(imported->config, configPath); !saved) return failed(saved.error());

    printLine("Imported " + filePath + " into " + configPath + ":");
    for (const std::string& line : imported->taken) printLine("  " + line);
    for (const std::string& line : imported->ignored) printLine("  Not honoured: " + line);
    return imported->config;
}

}  // namespace orvo
