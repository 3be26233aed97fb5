#pragma once
// What a remote source that speaks for this instance hands upwards. In the root-remote form
// the root and its one remote source share the settings object; the peer's presets then
// become this instance's peer presets, and this instance's browsers hear the new name and
// presets. Those live in the layers above (the preset store, the web server), so start-up
// implements this and hands it to LogConnectionParser::parseInitial.
//
// Called on the WebSocket client's I/O thread of the remote source, one message at a time;
// implementations must not wait for that thread (stop a client, wait for an attempt). Shared
// by start-up and the source it was given to.

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"

namespace fennock::connections {

class RemotePeerHooks {
  public:
    virtual ~RemotePeerHooks() = default;

    // The settings object. Only a source built on this very object (identity, not an equal
    // copy) passes anything on.
    virtual const SpecPtr& settings() const = 0;
    // The peer sent its presets (an array) for the source built on `owner`.
    virtual void setRemotePresets(const SpecPtr& owner, const Json& presets) = 0;
    // The peer's name or presets arrived: the instance announces its presets and its name
    // again, when it has a web server.
    virtual void announceInstance() = 0;
};

}  // namespace fennock::connections
