#pragma once
// What the sessions of one web server share: the root log connection, the limits, the open
// event-WebSocket sessions, and a registry of every open connection so that stopping the
// server can close them all. The event protocol (session states, logins) and the line fan-out
// and history build on this object.
//
// Called from the HTTP worker threads (sessions opening, messages, sessions closing) and, for
// sending, from any thread. Owned jointly by the server and every session, so it outlives the
// last handler that may touch it; it refers to the sessions weakly.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/SnapshotList.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "web/ServerLimits.hpp"

namespace fennock::web {

class WebSocketSession;

// A connection the server can close at once when it stops.
class TrackedConnection {
  public:
    virtual ~TrackedConnection() = default;
    // Drops the connection without any handshake. Called only while no worker thread runs, so
    // it needs no strand.
    virtual void closeNow() = 0;
};

class ServerState {
  public:
    ServerState(std::shared_ptr<connections::LogConnectionContainer> root, ServerLimits limits);

    const std::shared_ptr<connections::LogConnectionContainer>& rootConnection() const {
        return rootConnection_;
    }
    const ServerLimits& limits() const { return limits_; }

    // The event WebSocket's hooks, called on the session's strand.
    // The upgrade is done; the session can send.
    void onConnect(const std::shared_ptr<WebSocketSession>& session);
    // One whole text message (binary messages never get here).
    void onText(const std::shared_ptr<WebSocketSession>& session, const std::string& text);
    // The connection is gone, whatever the reason; called once per connected session.
    void onClose(const std::shared_ptr<WebSocketSession>& session);

    // The open event sessions, oldest first, alive at the moment of the call.
    std::vector<std::shared_ptr<WebSocketSession>> sessions() const;

    // Registry of open connections (HTTP and WebSocket alike).
    void track(const std::shared_ptr<TrackedConnection>& connection);
    void untrack(const TrackedConnection* connection);
    // Closes every tracked connection; the caller guarantees that no worker thread runs.
    void closeAll();

  private:
    std::shared_ptr<connections::LogConnectionContainer> rootConnection_;
    const ServerLimits limits_;
    SnapshotList<std::weak_ptr<WebSocketSession>> sessions_;

    std::mutex connectionsMutex_;
    std::unordered_map<const TrackedConnection*, std::weak_ptr<TrackedConnection>> connections_;
};

}  // namespace fennock::web
