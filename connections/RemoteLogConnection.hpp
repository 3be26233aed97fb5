#pragma once
// The remote source: subscribes to another instance (the peer) as a client of its event
// WebSocket, logs in when the peer asks for a password, asks the peer for one log ("_select",
// else the peer's first) and a filter ("_filter"), and hands every line the peer sends to its
// listeners with its own name in front of the peer's path. It never reports a disconnect:
// failed attempts, closed sessions and refused logins stay inside the source.
//
// start() makes the WebSocket client; while connected, a keeper thread keeps one session open:
// a pass over the candidate URLs at once, then a look every cycle (10 seconds), trying only
// the URL that worked once one has. The keeper stops the client when it ends; connect() after
// that brings both back.
//
// Threads: connect, disconnect and start come from container threads and the shutdown
// action; the keeper runs the passes; every message, and so every line and every upward call,
// arrives on the client's one I/O thread, in the order the peer sent them. The keeper holds
// the source (LogSource's thread rule) and the client runs callbacks only while a keeper runs,
// so the source is never destroyed on either thread. Owned through std::shared_ptr by its
// container.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"
#include "connections/LogSource.hpp"
#include "connections/RemotePeerHooks.hpp"
#include "connections/WebSocketClient.hpp"

namespace fennock::connections {

class RemoteLogConnection : public LogSource {
  public:
    // Reads "_remote" (default "ws://127.0.0.1:8662") and works out the candidate URLs; with
    // `hooks`, a source whose spec is hooks->settings() passes its peer's presets and name on.
    // Connects nothing.
    explicit RemoteLogConnection(SpecPtr spec, std::shared_ptr<RemotePeerHooks> hooks = nullptr);
    ~RemoteLogConnection() override;

    void start() override;
    // Marks the source connected and, once started, makes sure a keeper runs; returns at once.
    void connect() override;
    // Marks it disconnected and closes the session; the keeper ends at its next look.
    void disconnect() override;
    // The peer's log names from its latest "authOk", only the one "_select" names when set.
    std::vector<std::string> getContainedNames() override;
    // "_name" with variables substituted (the "_remote" text without one); read anew each time,
    // so a name adopted from the peer shows at once.
    std::string getName() override;
    bool isConnected() override;

    // The WebSocket URLs an address stands for, in the order they are tried.
    static std::vector<std::string> candidateUrls(std::string_view address);
    // Appends `url` and, unless its path already ends in "/fennock" or "/fennock/", the same
    // with "fennock/" added to the path.
    static void addCandidates(std::vector<std::string>& list, const std::string& url);

    const SpecPtr& specification() const { return spec_; }
    const std::vector<std::string>& candidates() const { return candidates_; }
    // The URL of the first successful connection; never cleared.
    std::optional<std::string> workingUrl() const;
    // True while the source has a session that is open.
    bool isReallyConnected() const;
    // True from a connect that started a keeper until that keeper has stopped the client.
    bool keeperRunning() const;

  private:
    class EventsWebSocket;
    friend class EventsWebSocket;

    // The keeper's body.
    void run(const std::stop_token& stop);
    // Stops the client at the end of the keeper; false when a connect came meanwhile and the
    // keeper goes on.
    bool endKeeper(const std::stop_token& stop);
    // One pass over the URLs, on the keeper.
    void openSession(const std::stop_token& stop);
    // Makes the client (keeperMutex_ held); a client that fails to start stays, and its
    // attempts fail.
    void startClientLocked();
    std::shared_ptr<WebSocketClient> client() const;

    // Sends a message on the session, without waiting; nothing without a session.
    void transmit(const Json& message);
    // Closes the session with 1000, without forgetting it; errors are ignored.
    void close();
    void clearSession();

    // The endpoint callbacks, on the I/O thread.
    void onConnect(const EventsWebSocket& endpoint, const std::shared_ptr<WebSocketSession>& s);
    void onText(const EventsWebSocket& endpoint, const std::string& text);
    void onSessionEnd(const EventsWebSocket& endpoint);
    bool isCurrent(const EventsWebSocket& endpoint) const;

    void handleMessage(const Json& message);
    void updateRemoteMetadata(const Json& message);

    const SpecPtr spec_;
    const std::shared_ptr<RemotePeerHooks> hooks_;
    const std::string remote_;
    const std::vector<std::string> candidates_;
    const bool hadName_;

    std::atomic<bool> connected_{false};

    // Guards client_, keeper_ and keeperAlive_. Never taken on the I/O thread, and never held
    // while the client stops (stop waits for the I/O thread).
    mutable std::mutex keeperMutex_;
    std::shared_ptr<WebSocketClient> client_;
    OwnedThread keeper_;
    bool keeperAlive_ = false;

    // Guards the session, the endpoint of the latest attempt, the peer's log names and the
    // working URL. Held only briefly, never while calling the client or a listener.
    mutable std::mutex stateMutex_;
    std::shared_ptr<WebSocketSession> session_;
    std::shared_ptr<EventsWebSocket> currentSocket_;
    std::vector<std::string> remoteLogs_;
    std::optional<std::string> workingUrl_;
};

namespace internal {

// For tests: the keeper's cycle (10 seconds) and the limit on one connection attempt
// (10 seconds) for every remote source connected from now on.
void setRemoteKeeperTimings(std::chrono::milliseconds cycle, std::chrono::milliseconds attempt);

}  // namespace internal

}  // namespace fennock::connections
