#pragma once
// The preset store as the web server sees it: the front end's presets (frontend/Presets),
// which serialise themselves. Made by start-up and handed to the web server; any thread.

#include "web/PresetStore.hpp"

namespace fennock::frontend {

class WebPresetStore final : public web::PresetStore {
  public:
    Json getPresets() override;
    bool savePreset(const std::string& name, const std::string& log,
                    const std::string& filter) override;
    bool deletePreset(const std::string& name) override;
};

}  // namespace fennock::frontend
