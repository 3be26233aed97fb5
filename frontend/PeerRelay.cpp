#include "frontend/PeerRelay.hpp"

#include "frontend/Presets.hpp"

namespace fennock::frontend {

PeerRelay::PeerRelay(connections::SpecPtr settings) : settings_(std::move(settings)) {}

void PeerRelay::setRemotePresets(const connections::SpecPtr& owner, const Json& presets) {
    frontend::setRemotePresets(owner, presets);
}

void PeerRelay::announceInstance() {
    std::shared_ptr<web::APIWebServer> server;
    {
        std::lock_guard lock(mutex_);
        server = server_.lock();
    }
    if (!server) return;
    server->broadcastPresets();
    server->broadcastNameToUnauthenticated();
}

void PeerRelay::setServer(const std::shared_ptr<web::APIWebServer>& server) {
    std::lock_guard lock(mutex_);
    server_ = server;
}

}  // namespace fennock::frontend
