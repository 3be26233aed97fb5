#include "frontend/Settings.hpp"

#include <mutex>

namespace fennock::frontend {
namespace {

std::mutex stateMutex;
connections::SpecPtr settingsSpec = connections::ConnectionSpec::make();
std::optional<std::filesystem::path> settingsPath;
std::shared_ptr<web::APIWebServer> server;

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

std::shared_ptr<web::APIWebServer> apiServer() {
    std::lock_guard lock(stateMutex);
    return server;
}

void setApiServer(std::shared_ptr<web::APIWebServer> s) {
    std::lock_guard lock(stateMutex);
    server = std::move(s);
}

}  // namespace fennock::frontend
