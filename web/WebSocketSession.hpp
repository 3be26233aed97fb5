#pragma once
// One upgraded event-WebSocket connection: the handshake (with permessage-deflate offered to
// clients that ask), the read loop that hands whole text messages to the server state, and an
// asynchronous write queue.
//
// Everything but send() and close() runs on the connection's strand. send() and close() may
// be called from any thread: they post to the strand and return at once; the sender never
// waits for the network. Owned by its own pending operations (shared_from_this); the server
// state refers to it weakly.
//
// Limits (ServerLimits): a message larger than maxMessageBytes closes the connection with 1009;
// nothing in either direction for idleTimeout closes it with 1001; a message that cannot be
// written within writeTimeout, or a queue of unsent messages past its bound, means the client
// has stalled, and the connection is dropped rather than let the queue grow.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "web/ServerState.hpp"
#include "web/net.hpp"

namespace fennock::web {

class WebSocketSession : public TrackedConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServerState> state);
    ~WebSocketSession() override;

    // Answers the upgrade request; the server state hears of the session once it is open.
    void run(http::request<http::string_body> request);

    // Queues one text message. Dropped when the session is closing or closed.
    void send(std::shared_ptr<const std::string> message);
    // Starts the closing handshake with `code`.
    void close(websocket::close_code code);

    void closeNow() override;

  private:
    using Clock = std::chrono::steady_clock;

    void onAccept(error_code ec);
    void doRead();
    void onRead(error_code ec, std::size_t bytes);
    void enqueue(std::shared_ptr<const std::string> message);
    void doWrite();
    void onWrite(error_code ec, std::size_t bytes);
    void beginClose(websocket::close_code code);
    void discardUnsent();
    // Ends the connection at once; the read loop then sees it and finishes the session.
    void drop();
    // The one timer behind the idle and write time-outs; armed for the nearer deadline.
    void armWatchdog();
    void startWatchdog(Clock::time_point deadline);
    void onWatchdog(std::uint64_t generation, error_code ec);
    Clock::time_point nextDeadline() const;

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<ServerState> state_;
    const ServerLimits& limits_;
    beast::flat_buffer buffer_;
    net::steady_timer watchdog_;
    std::uint64_t watchdogGeneration_ = 0;

    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    Clock::time_point lastActivity_;
    Clock::time_point writeStarted_;
    bool open_ = false;     // handshake done, onConnect called
    bool writing_ = false;  // a write is in flight
    bool closing_ = false;  // our closing handshake started, or the connection dropped
};

}  // namespace fennock::web
