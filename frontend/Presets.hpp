#pragma once
// The preset store: named views (a log and a filter) that browsers list, save and delete.
//
// Two lists: the local one lives in the settings under "_presets" and is written back to the
// configuration file after every change; the peer's one comes from the instance the root
// connects to (root-remote form) and lives in memory only. The peer's list counts only while
// the ConnectionSpec it arrived for is the settings object itself.
//
// Called from the HTTP worker threads (session messages, logins) and from the WebSocket
// client's threads (a peer's presets). One process-wide lock serialises every operation,
// including the file write, so two changes never write the file at once and a listing never
// sees half a change. Listings are copies, to be sent outside the lock.

#include <optional>
#include <string>

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"

namespace fennock::frontend {

// The first element of `presets` that is an object whose "name" (read as text, missing or
// null as "") equals `name` exactly; nullptr when there is none or no array. Takes no lock.
const Json* findPreset(const Json* presets, const std::string& name);
Json* findPreset(Json* presets, const std::string& name);

// Copies of the local presets in stored order, then those of the peer's presets (when they
// count) whose names are not listed yet. A local element that is not an object, or a peer
// element that is not an object with a text "name", is a TypeError.
Json getPresets();

// Creates or updates the preset named by the trimmed `name`; log and filter are stored as
// given ("" when absent). A name only the counting peer's list holds is updated there, in
// memory. False for an absent or blank name, when there are no settings, and when the
// configuration file cannot be written (the reason goes to standard error, and the change is
// undone in memory too).
bool savePreset(const std::optional<std::string>& name, const std::optional<std::string>& log,
                const std::optional<std::string>& filter);

// Deletes every local preset of exactly `name`, or else the peer's first one (in memory).
// False when nothing matched, and when the configuration file cannot be written (reported and
// undone as for a save).
bool deletePreset(const std::optional<std::string>& name);

// Replaces the peer's list with a copy of `presets` when `owner` is the settings object;
// otherwise does nothing.
void setRemotePresets(const connections::SpecPtr& owner, const Json& presets);

}  // namespace fennock::frontend
