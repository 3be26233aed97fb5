#pragma once
// Everything a web server reads, handed over by whoever creates it: the server reaches for no
// global. A value type, copied into the server when it is created.

#include <memory>

#include "connections/ConnectionSpec.hpp"
#include "web/PresetStore.hpp"
#include "web/ServerLimits.hpp"

namespace fennock::web {

struct APIWebServerConfig {
    // The settings object (the root specification with the instance keys "apiPassword",
    // "hostname" and "_presets"), shared with the rest of the program.
    connections::SpecPtr settings;
    // The port to listen on, as the settings ask for it: 0 lets the system choose; a value
    // outside 0 to 65535 leaves the server without a listener ("port out of range:" + port).
    long long port = 0;
    ServerLimits limits;
    // The preset store the sessions list, save and delete through; none: no presets, and
    // every change fails.
    std::shared_ptr<PresetStore> presets = nullptr;
};

}  // namespace fennock::web
