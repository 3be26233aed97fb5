#pragma once
// A connection specification shared between threads.
//
// The root specification is the settings object itself: source threads read it for every line
// while the preset store and remote sources write into it. A JSON value is not safe against a
// concurrent write, so every specification lives behind this type: readers take an immutable
// snapshot (a shared pointer copy, no JSON copy), writers replace the snapshot with a changed
// copy. Writes are rare (presets, a peer's name, the parser's copying), reads are per line.
//
// Identity matters: nodes built on "the very same specification" share one ConnectionSpec.

#include <functional>
#include <memory>
#include <mutex>

#include "base/Json.hpp"

namespace fennock::connections {

class ConnectionSpec {
  public:
    explicit ConnectionSpec(Json value = Json::object());

    static std::shared_ptr<ConnectionSpec> make(Json value = Json::object()) {
        return std::make_shared<ConnectionSpec>(std::move(value));
    }

    // The current value; stays valid and unchanged however the specification changes later.
    std::shared_ptr<const Json> snapshot() const;
    // A deep copy of the current value.
    Json copy() const { return *snapshot(); }
    // Applies a change to a copy of the value and publishes it; changes are serialised.
    void update(const std::function<void(Json&)>& change);
    void replace(Json value);

  private:
    mutable std::mutex mutex_;  // guards the pointer only; the pointee never changes
    std::mutex writeMutex_;     // serialises whole read-modify-write updates
    std::shared_ptr<const Json> value_;
};

using SpecPtr = std::shared_ptr<ConnectionSpec>;

}  // namespace fennock::connections
