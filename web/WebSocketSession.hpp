#pragma once
// One upgraded event-WebSocket connection: the handshake (with permessage-deflate for clients
// that ask), the read loop that hands whole text messages to the server state, and the queue
// of outgoing messages.
//
// Sending: send() may be called from any thread and returns at once; the sender never waits
// for the network. Messages land in a small inbox under a lock; the strand takes everything
// that arrived meanwhile when the write in flight ends, or, when none is, after one post, so
// a busy session costs its senders no post at all. Everything queued goes out together: the
// session writes the prebuilt frames of all its queued messages (OutgoingMessage) with one
// gather write through the FrameStream under Beast's stream, which keeps them apart from
// Beast's own frames (handshake, pongs, close).
//
// Everything but send() and close() runs on the connection's strand. Owned by its own pending
// operations (shared_from_this); the server state refers to it weakly.
//
// Limits (ServerLimits): a message larger than maxMessageBytes closes the connection with 1009;
// nothing in either direction for idleTimeout closes it with 1001; a write that cannot finish
// within writeTimeout, or unsent messages past their bound, means the client has stalled, and
// the connection is dropped rather than let the queue grow.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "web/FrameStream.hpp"
#include "web/OutgoingMessage.hpp"
#include "web/ServerState.hpp"
#include "web/net.hpp"

namespace fennock::web {

class WebSocketSession : public TrackedConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
  public:
    using Message = std::shared_ptr<const OutgoingMessage>;

    WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServerState> state);
    ~WebSocketSession() override;

    // Answers the upgrade request; the server state hears of the session once it is open.
    // `buffered` holds what the HTTP reader read beyond the request: the session reads it
    // first.
    void run(http::request<http::string_body> request, beast::flat_buffer buffered = {});

    // Queue one message, or several in order with one hand-over. Dropped when the session is
    // not open (yet, or any more).
    void send(Message message);
    void send(std::vector<Message> messages);
    void send(std::span<const Message> messages);
    void send(MessageRun run);
    // The text alone, made into a message for this session.
    void send(std::shared_ptr<const std::string> message);
    // Starts the closing handshake with `code`; what is still unsent is dropped.
    void close(websocket::close_code code);

    void closeNow() override;

    // The server window of the permessage-deflate agreement; 0 without one. Known once the
    // session is open (from the server state's onConnect on), and fixed from then on.
    int deflateWindowBits() const { return deflateWindowBits_; }

  private:
    using Clock = std::chrono::steady_clock;

    void onAccept(error_code ec);
    void doRead();
    void onRead(error_code ec, std::size_t bytes);
    // Queued messages, a run of them at a time: one message with its own reference, or a run
    // of a batch that `owner` keeps alive. [begin, end) are the ones still to send.
    struct Chunk {
        std::shared_ptr<const void> owner;
        const OutgoingMessage* const* list = nullptr;  // null: the one message `single`
        const OutgoingMessage* single = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t bytes = 0;  // text bytes of [begin, end)

        static Chunk of(Message message);
        const OutgoingMessage& at(std::size_t i) const { return list ? *list[i] : *single; }
        std::size_t count() const { return end - begin; }
        // Keeps the first `n` messages only, or drops them; returns the bytes taken away.
        std::size_t keepFirst(std::size_t n);
        std::size_t dropFirst(std::size_t n);
    };

    // Puts chunks in the inbox (moving them), and asks the strand to take them when it would
    // not anyway.
    void handOver(std::span<Chunk> chunks);
    // The strand takes what arrived in the inbox into the queue.
    void takeInbox();
    void enqueue(Chunk chunk);
    void doWrite();
    void onWrite(error_code ec, std::size_t bytes);
    void beginClose(websocket::close_code code);
    void discardUnsent();
    void endSends();
    // Ends the connection at once; the read loop then sees it and finishes the session.
    void drop();
    // The one timer behind the idle and write time-outs; armed for the nearer deadline.
    void armWatchdog();
    void startWatchdog(Clock::time_point deadline);
    void onWatchdog(std::uint64_t generation, error_code ec);
    Clock::time_point nextDeadline() const;

    websocket::stream<FrameStream<beast::tcp_stream>> ws_;
    std::shared_ptr<ServerState> state_;
    const ServerLimits& limits_;
    beast::flat_buffer buffer_;
    net::steady_timer watchdog_;
    std::uint64_t watchdogGeneration_ = 0;

    // Handed over from other threads; inboxMutex_ guards the six.
    std::mutex inboxMutex_;
    std::vector<Chunk> inbox_;
    std::size_t inboxMessages_ = 0;
    std::size_t inboxBytes_ = 0;
    // The strand will take the inbox without being asked: a takeInbox() is on its way, or a
    // write is in flight, whose end takes it.
    bool inboxWillBeTaken_ = false;
    bool inboxOverflow_ = false;  // more arrived than the queue may hold: the client stalls
    bool inboxOpen_ = true;       // false once the session is over: sends are dropped

    // On the strand.
    std::vector<Chunk> arrived_;  // the inbox as last taken, kept for its capacity
    std::deque<Chunk> queue_;     // unsent messages; the first writing_ of them are in flight
    std::size_t queuedMessages_ = 0;
    std::size_t queuedBytes_ = 0;
    std::size_t writing_ = 0;
    std::string staging_;  // small frames of the batch in flight, copied together
    std::vector<net::const_buffer> batch_;
    std::vector<OutgoingMessage::Frame> frames_;  // of the batch being made
    int deflateWindowBits_ = 0;  // permessage-deflate agreed with this server window; 0: not
    Clock::time_point lastActivity_;
    Clock::time_point writeStarted_;
    bool open_ = false;     // handshake done, onConnect called
    bool closing_ = false;  // our closing handshake started, or the connection dropped
};

}  // namespace fennock::web
