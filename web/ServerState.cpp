/*
 * Keeps two registries for the server: the event sessions that lines can be sent to, and the
 * tracked connections that a stop has to close. Both hold weak references, so being listed keeps
 * nothing alive, and readers lock each entry and skip those already gone. Event sessions are read
 * through a snapshot, connections under a mutex.
 */
#include "web/ServerState.hpp"

#include "web/WebSocketSession.hpp"

namespace fennock::web {

ServerState::ServerState(std::shared_ptr<connections::LogConnectionContainer> root,
                         ServerLimits limits)
    : rootConnection_(std::move(root)), limits_(limits) {}

void ServerState::onConnect(const std::shared_ptr<WebSocketSession>& session) {
    sessions_.add(session);
}

void ServerState::onText(const std::shared_ptr<WebSocketSession>&, const std::string&) {
    // Requests are not understood yet: every message is ignored.
}

void ServerState::onClose(const std::shared_ptr<WebSocketSession>& session) {
    sessions_.removeIf([&](const std::weak_ptr<WebSocketSession>& entry) {
        // Neither ordering before the other means both share one owner. This compares without
        // locking, so it also works on entries that have expired.
        return !entry.owner_before(session) && !session.owner_before(entry);
    });
}

std::vector<std::shared_ptr<WebSocketSession>> ServerState::sessions() const {
    std::vector<std::shared_ptr<WebSocketSession>> alive;
    auto snapshot = sessions_.snapshot();  // held for the walk: another thread may replace it
    for (const auto& entry : *snapshot) {
        if (auto session = entry.lock()) alive.push_back(std::move(session));
    }
    return alive;
}

void ServerState::track(const std::shared_ptr<TrackedConnection>& connection) {
    std::lock_guard lock(connectionsMutex_);
    // The raw pointer serves only as a key. untrack() runs from a destructor, when the weak
    // reference can no longer be locked but the address is still known.
    connections_[connection.get()] = connection;
}

void ServerState::untrack(const TrackedConnection* connection) {
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(connection);
}

void ServerState::closeAll() {
    std::vector<std::shared_ptr<TrackedConnection>> open;
    {
        std::lock_guard lock(connectionsMutex_);
        for (const auto& [key, entry] : connections_) {
            // The strong references keep each connection alive until closeNow() has returned, even
            // if its last operation ends meanwhile.
            if (auto connection = entry.lock()) open.push_back(std::move(connection));
        }
    }
    // Outside the lock: dropping the last reference runs a destructor that untracks itself.
    for (const auto& connection : open) connection->closeNow();
}

}  // namespace fennock::web
