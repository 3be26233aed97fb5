#pragma once
// What the web server needs of the preset store. The store itself belongs to start-up, which
// implements this over its settings and passes it in the server's configuration.
//
// Called from the HTTP worker threads (logins, preset requests) and from whichever thread
// asks for a presets broadcast, several at once: implementations serialise themselves.

#include <string>

#include "base/Json.hpp"

namespace fennock::web {

class PresetStore {
  public:
    virtual ~PresetStore() = default;
    // A copy of the presets to offer, an array of {"name","log","filter"} objects. May throw
    // when the stored list is malformed.
    virtual Json getPresets() = 0;
    // True when a preset was created or updated.
    virtual bool savePreset(const std::string& name, const std::string& log,
                            const std::string& filter) = 0;
    // True when a preset was deleted.
    virtual bool deletePreset(const std::string& name) = 0;
};

}  // namespace fennock::web
