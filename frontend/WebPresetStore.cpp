/*
 * Forwards each web server preset call, with its result, to the front end's free functions.
 */
#include "frontend/WebPresetStore.hpp"

#include "frontend/Presets.hpp"

namespace fennock::frontend {

// The qualifier matters: a bare getPresets() would find this member and recurse.
Json WebPresetStore::getPresets() { return frontend::getPresets(); }

bool WebPresetStore::savePreset(const std::string& name, const std::string& log,
                                const std::string& filter) {
    return frontend::savePreset(name, log, filter);
}

bool WebPresetStore::deletePreset(const std::string& name) { return frontend::deletePreset(name); }

}  // namespace fennock::frontend
