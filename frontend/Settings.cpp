#include "frontend/Settings.hpp"

#include <mutex>

#include "base/JsonText.hpp"

namespace fennock::frontend {
namespace {

std::mutex stateMutex;
connections::SpecPtr settingsSpec = connections::ConnectionSpec::make();
std::optional<std::filesystem::path> settingsPath;

}  // namespace

connections::SpecPtr settings() {
    std::lock_guard lock(stateMutex);
    return settingsSpec;
}

void setSettings(connections::SpecPtr spec) {
    std::lock_guard lock(stateMutex);
    settingsSpec = std::move(spec);
}

std::optional<std::filesystem::path> settingsFile() {
    std::lock_guard lock(stateMutex);
    return settingsPath;
}

void setSettingsFile(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(stateMutex);
    settingsPath = std::move(file);
}

long long apiPortSetting(const Json& settings) {
    return integerOr(settings, "apiPort", kDefaultApiPort);
}

}  // namespace fennock::frontend
