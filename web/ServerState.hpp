#pragma once
// The hub of the web server: the open event-WebSocket sessions and their states, the event
// protocol (logins, requests, replies), the line fan-out from the root log connection, the
// history, and the broadcasts. It also keeps a registry of every open connection so that
// stopping the server can close them all.
//
// Threads:
// - the session hooks (onConnect, onText, onClose) run on each session's strand, so never at
//   the same time for one session; different sessions run at once on the HTTP workers;
// - onLine/onLines run on the source threads, several at once, while this listens to the
//   root (from a session's connect until the last session closed);
// - the broadcasts run on the ping thread, on HTTP workers and on remote-source threads.
//
// Who owns a session's state: its strand. Only the session's own hooks change it, and each
// change is published as a new immutable SessionView inside a new immutable Roster (the list
// of sessions with their views) under a new version number. Readers take the roster once and
// walk it without a lock. The fan-out on the source threads keeps a weak copy per thread and
// for each batch of lines only compares the version (one atomic load) and locks the weak
// pointer (one atomic count); it takes rosterMutex_ just once after each change. The other readers
// (broadcasts, key checks) copy the pointer under rosterMutex_, and the writers (connect, close, a
// changed state) hold it to rebuild the small list. A session that closed is gone from the roster,
// and publishing a state never adds a session, so a message handled while its session closed cannot
// bring it back.
//
// The fan-out serialises each line once, takes no lock per session and never waits on one:
// sends are posted to the session's strand, and a session whose queue overflows or whose
// writes stall is closed by the session itself.
//
// Owned jointly by the server and every session (the root holds it weakly as its listener).
// The roster holds its sessions strongly until they close or closeAll() runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "web/LineHistory.hpp"
#include "web/PresetStore.hpp"
#include "web/ServerLimits.hpp"
#include "web/SessionSend.hpp"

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

class ServerState : public connections::LogConnectionListener,
                    public std::enable_shared_from_this<ServerState> {
  public:
    // `settings` is read for "apiPassword" and "hostname" each time they are needed (none: an
    // empty object); without `presets` the list is empty and every change fails.
    ServerState(std::shared_ptr<connections::LogConnectionContainer> root, ServerLimits limits,
                connections::SpecPtr settings = nullptr,
                std::shared_ptr<PresetStore> presets = nullptr);

    const std::shared_ptr<connections::LogConnectionContainer>& rootConnection() const {
        return rootConnection_;
    }
    const ServerLimits& limits() const { return limits_; }

    // ---- The event WebSocket's hooks, on the session's strand ----
    // The upgrade is done: registers the session, listens to the root, starts the login.
    void onConnect(const std::shared_ptr<WebSocketSession>& session);
    // One whole text message (binary messages never get here).
    void onText(const std::shared_ptr<WebSocketSession>& session, std::string_view text);
    // The connection is gone, whatever the reason; called once per connected session.
    void onClose(const std::shared_ptr<WebSocketSession>& session);

    // ---- Lines from the root, on source threads ----
    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    // Several lines one source read together, in order; the views live only during the call.
    // Builds each line event once; a session gets the events its log and filter accept in one
    // hand-over, each distinct filter being compiled and tested once per batch, and the frames
    // that deflate sessions need are compressed here, before any session sees them, so that a
    // session never waits for another's compression and a source that outruns compression is
    // held back instead of its sessions' queues growing.
    void onLines(std::span<const std::string_view> lines, const connections::Path& path,
                 connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    // ---- Any thread ----
    // Serialises the object once and sends it to every authenticated session.
    void broadcastJSONObject(const Json& message);
    void broadcast(const OutgoingPtr& message);
    // The "presets" message (presets, the root's name, the log names) to every authenticated
    // session. Errors building it reach the caller.
    void broadcastPresets();
    // The name announcement to every session that has not logged in.
    void broadcastNameToUnauthenticated();
    // Listens to the root while at least one session is open, and not otherwise.
    void checkConnectionsCount();
    // Whether an open session holds this (non-empty) session key.
    bool validateTermAuth(std::optional<std::string_view> key) const;
    // Line events stored for replay.
    std::size_t historySize() const { return history_.size(); }

    // The open event sessions, oldest first.
    std::vector<std::shared_ptr<WebSocketSession>> sessions() const;

    // Registry of open connections (HTTP and WebSocket alike).
    void track(const std::shared_ptr<TrackedConnection>& connection);
    void untrack(const TrackedConnection* connection);
    // Closes every tracked connection and forgets every session; the caller guarantees that
    // no worker thread runs.
    void closeAll();

  private:
    // One session's state as the other threads see it; never changed once published.
    struct SessionView {
        bool auth = false;
        std::string termAuth;
        std::optional<std::string> log;     // absent until a "log" request
        std::optional<std::string> filter;  // absent until a "filter" request
    };
    struct Member {
        std::shared_ptr<WebSocketSession> session;
        std::shared_ptr<const SessionView> view;  // null while the connect is being handled
        int deflateWindowBits = 0;  // permessage-deflate agreed with this window; 0: not
    };
    using Roster = std::vector<Member>;

    std::shared_ptr<const Roster> roster() const;
    // The roster as the calling thread last saw it, renewed when it has changed since.
    std::shared_ptr<const Roster> rosterOfThisThread() const;
    // Publishes a new roster; rosterMutex_ is held.
    void storeRoster(std::shared_ptr<const Roster> next);
    // The published view of a session; null when it has none or is no longer open.
    std::shared_ptr<const SessionView> viewOf(const WebSocketSession* session) const;
    // Replaces the session's view, if the session is still in the roster.
    void publish(const WebSocketSession* session, SessionView view);

    void handleWebSocketEvent(const Json& message,
                              const std::shared_ptr<WebSocketSession>& session);
    void sendAuthOk(WebSocketSession& session, const std::string& key);
    void sendPresetError(WebSocketSession& session, std::string_view error);
    void replayHistory(WebSocketSession& session, const Json& count);
    std::string password() const;
    std::string hostname() const;

    std::shared_ptr<connections::LogConnectionContainer> rootConnection_;
    const ServerLimits limits_;
    const connections::SpecPtr settings_;
    const std::shared_ptr<PresetStore> presets_;

    mutable std::mutex rosterMutex_;  // guards roster_ and serialises its writers
    std::shared_ptr<const Roster> roster_;
    std::atomic<std::uint64_t> rosterVersion_;  // changes with every new roster
    std::mutex subscriptionMutex_;  // one subscription decision (and root connect) at a time
    LineHistory history_;

    std::mutex connectionsMutex_;
    std::unordered_map<const TrackedConnection*, std::weak_ptr<TrackedConnection>> connections_;
};

}  // namespace fennock::web
