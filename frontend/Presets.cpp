#include "frontend/Presets.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "frontend/ConfigFile.hpp"
#include "frontend/Settings.hpp"

namespace fennock::frontend {
namespace {

constexpr const char* kPresetsKey = "_presets";

// Guards the peer's list and its owner, and serialises every change of the local list
// together with the file write that follows it.
std::mutex presetMutex;
// Held weakly: the store must not keep a dropped ConnectionSpec alive, and a dropped one can
// never be the settings again.
std::weak_ptr<connections::ConnectionSpec> remoteOwner;
Json remotePresets = Json::array();

bool matches(const Json& element, const std::string& name) {
    return element.is_object() && textOr(element, "name", "") == name;
}

// Call with presetMutex held. Before a peer list arrives, or once its spec is gone, lock() gives
// null and the list does not count.
bool peerListCounts(const connections::SpecPtr& current) {
    auto owner = remoteOwner.lock();
    return owner != nullptr && owner == current;
}

const Json* localList(const Json& settingsValue) {
    const Json* list = member(settingsValue, kPresetsKey);
    return list != nullptr && list->is_array() ? list : nullptr;
}

// Writes the settings to the settings file, when there is one. A write that fails is
// reported on standard error and answers false.
bool writeSettingsFile(const connections::ConnectionSpec& spec) {
    auto file = settingsFile();
    if (!file) return true;
    try {
        saveJSONObject(*file, *spec.snapshot());
        return true;
    } catch (const std::exception& e) {
        Console::err("Unable to save presets: " + describeError(e));
        return false;
    }
}

// A change of the local list that is undone unless the file write that follows it works, so
// that what the browser is told, what is in memory and what is in the file agree.
class LocalChange {
  public:
    explicit LocalChange(const connections::ConnectionSpec& spec) {
        if (const Json* list = member(*spec.snapshot(), kPresetsKey)) before_ = *list;
    }

    // Writes the file; on failure puts the old list back (whatever else changed meanwhile
    // stays) and answers false.
    bool commit(connections::ConnectionSpec& spec) {
        if (writeSettingsFile(spec)) return true;
        spec.update([&](Json& value) {
            if (before_) {
                value[kPresetsKey] = *before_;
            } else if (value.is_object()) {
                value.erase(kPresetsKey);
            }
        });
        return false;
    }

  private:
    std::optional<Json> before_;
};

}  // namespace

const Json* findPreset(const Json* presets, const std::string& name) {
    if (presets == nullptr || !presets->is_array()) return nullptr;
    for (const Json& element : *presets) {
        if (matches(element, name)) return &element;
    }
    return nullptr;
}

Json* findPreset(Json* presets, const std::string& name) {
    return const_cast<Json*>(findPreset(static_cast<const Json*>(presets), name));
}

Json getPresets() {
    std::lock_guard lock(presetMutex);
    Json result = Json::array();
    auto spec = settings();
    if (!spec) return result;
    // Keeps the snapshot alive while `local` points into it.
    auto current = spec->snapshot();
    if (const Json* local = localList(*current)) {
        for (std::size_t i = 0; i < local->size(); ++i) {
            result.push_back(requireObjectAt(*local, kPresetsKey, i));
        }
    }
    if (peerListCounts(spec)) {
        for (std::size_t i = 0; i < remotePresets.size(); ++i) {
            const Json& preset = requireObjectAt(remotePresets, "presets", i);
            // The search covers what has been added so far: a local preset hides a peer one of the
            // same name, and a name repeated by the peer is listed once. Repeated local names all
            // stay.
            if (findPreset(&result, requireString(preset, "name")) == nullptr) {
                result.push_back(preset);
            }
        }
    }
    return result;
}

bool savePreset(const std::optional<std::string>& name, const std::optional<std::string>& log,
                const std::optional<std::string>& filter) {
    if (!name) return false;
    const std::string key = trimBlanks(*name);
    if (key.empty()) return false;
    const std::string logText = log.value_or("");
    const std::string filterText = filter.value_or("");

    std::lock_guard lock(presetMutex);
    auto spec = settings();
    if (!spec || !spec->snapshot()->is_object()) return false;

    const bool heldLocally = findPreset(localList(*spec->snapshot()), key) != nullptr;
    if (!heldLocally && peerListCounts(spec)) {
        if (Json* peer = findPreset(&remotePresets, key)) {
            (*peer)["log"] = logText;
            (*peer)["filter"] = filterText;
            return true;
        }
    }
    LocalChange change(*spec);
    spec->update([&](Json& value) {
        Json& list = value[kPresetsKey];
        if (!list.is_array()) list = Json::array();
        Json* preset = findPreset(&list, key);
        if (preset == nullptr) {
            list.push_back(Json{{"name", key}});
            preset = &list.back();
        }
        (*preset)["log"] = logText;
        (*preset)["filter"] = filterText;
    });
    return change.commit(*spec);
}

bool deletePreset(const std::optional<std::string>& name) {
    if (!name) return false;
    std::lock_guard lock(presetMutex);
    auto spec = settings();
    if (!spec) return false;

    const bool heldLocally = findPreset(localList(*spec->snapshot()), *name) != nullptr;
    if (!heldLocally) {
        if (peerListCounts(spec)) {
            for (std::size_t i = 0; i < remotePresets.size(); ++i) {
                const Json& preset = requireObjectAt(remotePresets, "presets", i);
                if (matches(preset, *name)) {
                    remotePresets.erase(i);
                    return true;
                }
            }
        }
        return false;
    }
    LocalChange change(*spec);
    spec->update([&](Json& value) {
        Json& list = value[kPresetsKey];
        for (std::size_t i = list.size(); i-- > 0;) {
            if (matches(list[i], *name)) list.erase(i);
        }
    });
    return change.commit(*spec);
}

void setRemotePresets(const connections::SpecPtr& owner, const Json& presets) {
    std::lock_guard lock(presetMutex);
    // Compares pointer identity, not content, so a list arriving late for a replaced spec is
    // dropped.
    if (!owner || owner != settings() || !presets.is_array()) return;
    remoteOwner = owner;
    remotePresets = presets;
}

}  // namespace fennock::frontend
