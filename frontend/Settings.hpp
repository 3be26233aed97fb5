#pragma once
// Process-wide state that start-up sets up and every subsystem reads.

#include <filesystem>
#include <memory>
#include <optional>

#include "connections/ConnectionSpec.hpp"

namespace fennock::web {
class APIWebServer;
}

namespace fennock::frontend {

// The whole configuration: the root connection specification plus the instance keys
// ("apiPort", "apiPassword", "hostname", "_presets"). Replaced at most once during start-up
// (before any other thread exists), afterwards only changed in place through the spec.
connections::SpecPtr settings();
void setSettings(connections::SpecPtr spec);

// The configuration file the settings came from or were generated into; presets are saved
// there. Set during start-up only.
std::optional<std::filesystem::path> settingsFile();
void setSettingsFile(std::optional<std::filesystem::path> file);

// The running web server, when start-up made one.
std::shared_ptr<web::APIWebServer> apiServer();
void setApiServer(std::shared_ptr<web::APIWebServer> server);

}  // namespace fennock::frontend
