#pragma once
// The WebSocket client that a remote source subscribes to a peer with: plain TCP ("ws://") and
// TLS ("wss://", the system's trusted certificates, SNI and host-name verification), text
// messages only, no extensions requested.
//
// The pieces:
// - WebSocketClient: owns one I/O thread (a thread of the process's ThreadOwner, so shutdown
//   stops it too), on which every connection does its work and every endpoint callback runs.
//   Made and owned by its user (the remote source); start() and stop() bring it up and down,
//   as often as needed.
// - WebSocketEndpoint: the user's callbacks for one connection attempt and the session it
//   opens.
// - WebSocketSession: a handle of one open session, to send text and to close it.
// - ConnectAttempt: the outcome of one connect(), to wait for or to cancel.
//
// Rules for the user:
// - Callbacks run on the client's I/O thread, one at a time: the messages of a session arrive
//   in order, and a callback that takes long holds up every session of the client.
// - Inside a callback the user may send, close, connect and cancel; it must not stop the
//   client or wait for an attempt (both would wait for the thread they run on, and are refused
//   with std::logic_error).
// - stop() waits for a callback in progress, so its caller must not hold a lock that a
//   callback takes.
// - Session handles and attempts may outlive the client; through a stopped client they do
//   nothing.
// - The client holds an endpoint until its session has ended; an endpoint that refers back to
//   its owner should do so weakly. Dropping the last reference to the client inside a callback
//   is allowed: the I/O thread then ends on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connections/WebSocketError.hpp"

namespace fennock::connections {

namespace detail {
class ClientRuntime;
class AttemptState;
}  // namespace detail

struct WebSocketClientOptions {
    // From the start of connect() to the open session: name lookup, TCP connection, TLS
    // handshake and WebSocket upgrade together.
    std::chrono::milliseconds connectTimeout{10000};
    // No traffic in either direction for this long closes a session with 1001 (going away).
    std::chrono::milliseconds idleTimeout{300000};
    // How long a closing handshake may take before the connection is dropped.
    std::chrono::milliseconds closeTimeout{10000};
    // How long stop() lets open sessions answer its closing handshake.
    std::chrono::milliseconds stopGrace{1000};
    // Largest incoming message; a larger one closes the session with 1009 (message too big).
    std::size_t maxMessageBytes = 65536;
};

// One open session, or one that has been: every operation is safe from any thread, also from
// inside a callback, and harmless once the session has ended or its client has stopped.
class WebSocketSession {
  public:
    virtual ~WebSocketSession() = default;
    // Queues one text message and returns at once; it goes out after the messages queued
    // before it. Dropped when the session is no longer open; a failed write ends the session.
    virtual void send(std::string text) = 0;
    // Starts the closing handshake with `code` (1000 normal, 1001 going away, 4000-4999 the
    // application's own) and no reason; returns at once. onClose follows when it is done.
    virtual void close(std::uint16_t code) = 0;
    // From just before onConnect until a close was started by either side or the connection
    // ended.
    virtual bool isOpen() const = 0;
};

// The callbacks of one connection attempt. All run on the client's I/O thread. An attempt
// ends in exactly one of these ways:
// - its session opens: onConnect, then onText for each text message (binary ones are
//   skipped), then, exactly once, onClose; a session that breaks without a closing handshake
//   gets onError first and then onClose with 1006;
// - it fails on the network (name lookup, connection, TLS, upgrade, time-out): onError;
// - it is cancelled, refused by connect() at once (bad address, client not running), or
//   ended by stop() before its session opened: no callback at all; the attempt holds the
//   error.
// An exception thrown by a callback is printed on standard error and goes no further.
class WebSocketEndpoint {
  public:
    virtual ~WebSocketEndpoint() = default;
    virtual void onConnect(const std::shared_ptr<WebSocketSession>& session) = 0;
    virtual void onText(const std::shared_ptr<WebSocketSession>& session,
                        const std::string& text) = 0;
    // `code` is the peer's closing code when it sent one, else the one this side closed with
    // (1009 for a message too big, 1001 for the idle time-out and for stop()), else 1006.
    virtual void onClose(const std::shared_ptr<WebSocketSession>& session, std::uint16_t code,
                         const std::string& reason) = 0;
    virtual void onError(const WebSocketError& error) = 0;
};

// The outcome of one connect(), shared by copies of it. Any thread may wait or cancel, except
// the client's own I/O thread, which may not wait.
class ConnectAttempt {
  public:
    explicit ConnectAttempt(std::shared_ptr<detail::AttemptState> state);

    // Waits at most `timeout` for the outcome: the open session (once onConnect has run), or
    // the WebSocketError the attempt failed with. When the time runs out first the attempt goes
    // on (cancel() gives it up) and the error's reason is Timeout. A stop of the client wakes
    // the wait at once.
    std::shared_ptr<WebSocketSession> wait(std::chrono::milliseconds timeout) const;
    // Gives the attempt up unless its session has opened already: it fails with Cancelled, its
    // connection is dropped, and its endpoint hears nothing. A session that opened before the
    // cancel stays open (its endpoint got onConnect, and may close it), and so does the
    // session of an attempt whose wait ran out just before it opened.
    void cancel() const;
    // True once the attempt has opened its session or failed.
    bool done() const;

  private:
    std::shared_ptr<detail::AttemptState> state_;
};

// Owns the I/O thread of its connections. start(), stop() and connect() may be called from
// any thread at any time (see the rules above for callbacks); the destructor stops the client.
class WebSocketClient {
  public:
    explicit WebSocketClient(WebSocketClientOptions options = {});
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Brings the client to the running state: a new I/O thread and TLS context (the system's
    // trust store, read now: SSL_CERT_FILE and SSL_CERT_DIR count). Does nothing when it is
    // running already, also when called from a callback. Throws when the thread or the TLS
    // context cannot be made (also once the thread owner has stopped, at shutdown); the client
    // then stays stopped and usable.
    void start();
    // Ends every attempt (their waits wake with ClientStopped, their endpoints hear nothing),
    // closes every open session with 1001, lets the peers answer for up to stopGrace, drops
    // what is left, and joins the I/O thread. onClose runs for the sessions before stop()
    // returns; no callback runs after it. Safe to call when stopped. Refused with
    // std::logic_error from one of the client's callbacks.
    void stop();
    bool isRunning() const;

    // Opens one session with `endpoint` in the background and returns at once. A malformed
    // address, another scheme than ws or wss, or a client that is not running make an attempt
    // that has failed already (MalformedUrl, UnsupportedScheme, ClientStopped).
    ConnectAttempt connect(const std::string& url, std::shared_ptr<WebSocketEndpoint> endpoint);

    const WebSocketClientOptions& options() const { return options_; }

  private:
    bool onOwnThread() const;

    const WebSocketClientOptions options_;
    const std::uint64_t id_;     // tells the client's own I/O threads apart from all others
    std::mutex startStopMutex_;  // one start() or stop() at a time
    mutable std::mutex mutex_;   // guards runtime_; never held while waiting
    std::shared_ptr<detail::ClientRuntime> runtime_;
};

}  // namespace fennock::connections
