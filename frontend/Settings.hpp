#pragma once
// The front end's process-wide state: start-up sets it up, the preset store reads it. The
// layers below never reach it; they are handed what they need (the web server its
// configuration, the parser the settings object).

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"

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

// The web server's port when the settings name none, or name it by something that is no
// number.
inline constexpr long long kDefaultApiPort = 8662;

// A port written as text, by the rule of option -a: an optional sign and decimal digits,
// within the signed 32-bit range; nullopt for anything else (blanks, "0x2328", "9e3").
std::optional<int> portFromText(std::string_view text);

// The port the settings ask the web server for: "apiPort" as an integer, kDefaultApiPort
// when it is absent or no number. A number gives its integer part, brought into the signed
// 32-bit range (1e20 asks for 2147483647, which the server refuses); text holding a decimal
// number (as JSON writes one: "9000", "-5", "9000.5", "9.9e18") counts as that number, and
// other text ("0x2328", " 9000 ", "inf") as no number. 0 lets the system choose; the range of
// ports is the server's to check.
long long apiPortSetting(const Json& settings);

}  // namespace fennock::frontend
