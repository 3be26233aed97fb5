#include "connections/WebSocketClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Errors.hpp"
#include "base/ThreadOwner.hpp"
#include "connections/WebSocketUrl.hpp"

namespace fennock::connections {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Reason = WebSocketError::Reason;
using Clock = std::chrono::steady_clock;

namespace {

// The client whose I/O thread this is; 0 on every other thread. Ids, unlike addresses, are
// never reused, so a thread that outlives its client is never taken for another client's.
thread_local std::uint64_t currentClientId = 0;
std::atomic<std::uint64_t> nextClientId{1};

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kAbnormalClosure = 1006;
constexpr std::uint16_t kMessageTooBig = 1009;

// Runs one endpoint callback; what it throws is the endpoint's failure and ends here, so the
// I/O thread and the other sessions go on.
template <class Callback>
void deliver(Callback&& callback) noexcept {
    try {
        callback();
    } catch (...) {
        try {
            printErrorReport(std::current_exception());
        } catch (...) {
        }
    }
}

std::string millis(std::chrono::milliseconds duration) {
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

namespace detail {

// The work of one attempt and of the session it opens, on the I/O thread only.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    // The attempt was cancelled or the client stops: a connection that is not open yet ends
    // without a word to its endpoint.
    virtual void abandon() = 0;
    virtual void send(std::shared_ptr<const std::string> message) = 0;
    virtual void close(std::uint16_t code) = 0;
    // The client stops: an open session starts its closing handshake, anything else ends.
    virtual void closeForStop() = 0;
    // The client's grace for closing handshakes is over: the connection ends at once.
    virtual void drop() = 0;
};

// The shared state of one ConnectAttempt: its outcome, guarded by a mutex because the caller
// waits and cancels on its own threads while the I/O thread decides the outcome.
class AttemptState {
  public:
    AttemptState(std::uint64_t clientId, std::weak_ptr<ClientRuntime> runtime)
        : clientId_(clientId), runtime_(std::move(runtime)) {}

    // The session has opened and onConnect is about to run: from now on the attempt can no
    // longer be cancelled or fail. False when it had an outcome already.
    bool beginOpening() {
        std::lock_guard lock(mutex_);
        if (outcome_ != Outcome::Pending) return false;
        outcome_ = Outcome::Opening;
        return true;
    }
    // onConnect has run: the waits return the session.
    void opened(const std::shared_ptr<WebSocketSession>& session) {
        {
            std::lock_guard lock(mutex_);
            outcome_ = Outcome::Open;
            session_ = session;
        }
        changed_.notify_all();
    }
    // Moves a pending attempt to its failure; false when it had an outcome already.
    bool fail(const WebSocketError& error) {
        {
            std::lock_guard lock(mutex_);
            if (outcome_ != Outcome::Pending) return false;
            outcome_ = Outcome::Failed;
            error_ = error;
        }
        changed_.notify_all();
        return true;
    }
    // Binds the connection that works for the attempt; false when the attempt has ended
    // already, and the connection must then not start.
    bool attach(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (outcome_ != Outcome::Pending) return false;
        connection_ = connection;
        return true;
    }
    bool done() const {
        std::lock_guard lock(mutex_);
        return isDone();
    }

    std::shared_ptr<WebSocketSession> wait(std::chrono::milliseconds timeout) const;
    void cancel();

  private:
    enum class Outcome { Pending, Opening, Open, Failed };

    bool isDone() const { return outcome_ == Outcome::Open || outcome_ == Outcome::Failed; }

    const std::uint64_t clientId_;
    const std::weak_ptr<ClientRuntime> runtime_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Outcome outcome_ = Outcome::Pending;
    std::shared_ptr<WebSocketSession> session_;
    std::optional<WebSocketError> error_;
    std::weak_ptr<Connection> connection_;
};

// One running period of a client: the I/O context and its thread, the TLS context, and the
// bookkeeping that stop() needs. Owned by the client while it runs and by its own thread until
// that ends, so a thread never outlives what it works on; session handles and attempts hold it
// weakly. Everything marked "I/O thread" is touched on that thread only.
class ClientRuntime : public std::enable_shared_from_this<ClientRuntime> {
  public:
    ClientRuntime(std::uint64_t clientId, const WebSocketClientOptions& options);
    ~ClientRuntime();

    static std::shared_ptr<ClientRuntime> create(std::uint64_t clientId,
                                                 const WebSocketClientOptions& options);

    // Runs `handler` on the I/O thread; once the runtime is shutting down it is dropped.
    template <class Handler>
    bool post(Handler&& handler) {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        net::post(ioc_, std::forward<Handler>(handler));
        return true;
    }

    void launch(const std::shared_ptr<AttemptState>& attempt, WebSocketUrl url,
                std::shared_ptr<WebSocketEndpoint> endpoint);
    // Fails the pending attempts, closes the sessions and lets the thread run out of work;
    // with `join` also waits for the thread.
    void shutdown(bool join);

    const WebSocketClientOptions& options() const { return options_; }
    net::io_context& ioc() { return ioc_; }
    ssl::context& tls() { return tls_; }
    // I/O thread: a connection has ended.
    void connectionEnded();

  private:
    void run();
    void beginShutdown();

    const std::uint64_t clientId_;
    const WebSocketClientOptions options_;
    ssl::context tls_;

    std::mutex mutex_;
    bool accepting_ = true;                              // guarded by mutex_
    std::vector<std::weak_ptr<AttemptState>> attempts_;  // guarded by mutex_

    std::mutex exitMutex_;
    std::condition_variable exitChanged_;
    bool exited_ = false;  // guarded by exitMutex_: the thread has left the I/O loop

    // I/O thread.
    std::vector<std::weak_ptr<Connection>> connections_;
    std::size_t liveConnections_ = 0;
    bool shuttingDown_ = false;

    // Declared after everything its handlers use, so it goes first.
    net::io_context ioc_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    net::steady_timer graceTimer_{ioc_};
    // The I/O thread, one of the thread owner's: a stop of the owner (shutdown) stops the
    // runtime too.
    OwnedThread thread_;
};

}  // namespace detail

using detail::AttemptState;
using detail::ClientRuntime;
using detail::Connection;

namespace {

// The handle the endpoint sees. It holds the connection and the runtime weakly and reaches
// the connection only through the I/O thread, so it is safe anywhere and at any time.
class SessionHandle final : public WebSocketSession {
  public:
    SessionHandle(std::weak_ptr<ClientRuntime> runtime, std::weak_ptr<Connection> connection)
        : runtime_(std::move(runtime)), connection_(std::move(connection)) {}

    void send(std::string text) override {
        if (!open_.load()) return;
        auto runtime = runtime_.lock();
        if (!runtime) return;
        runtime->post([connection = connection_,
                       message = std::make_shared<const std::string>(std::move(text))] {
            if (auto c = connection.lock()) c->send(message);
        });
    }
    void close(std::uint16_t code) override {
        // Closed for its user from now on: later sends are dropped here already.
        open_.store(false);
        auto runtime = runtime_.lock();
        if (!runtime) return;
        runtime->post([connection = connection_, code] {
            if (auto c = connection.lock()) c->close(code);
        });
    }
    bool isOpen() const override { return open_.load(); }

    void setOpen(bool open) { open_.store(open); }

  private:
    const std::weak_ptr<ClientRuntime> runtime_;
    const std::weak_ptr<Connection> connection_;
    std::atomic<bool> open_{false};
};

// One connection over plain TCP or over TLS; the two differ only in the TLS handshake.
template <bool Tls>
class BasicConnection final : public Connection {
    using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;
    using Stream = websocket::stream<Next>;

  public:
    BasicConnection(ClientRuntime& runtime, std::shared_ptr<AttemptState> attempt, WebSocketUrl url,
                    std::shared_ptr<WebSocketEndpoint> endpoint)
        : runtime_(runtime),
          options_(runtime.options()),
          attempt_(std::move(attempt)),
          url_(std::move(url)),
          endpoint_(std::move(endpoint)),
          resolver_(runtime.ioc()),
          ws_(makeStream(runtime)),
          connectTimer_(runtime.ioc()),
          idleTimer_(runtime.ioc()) {}

    void start() override {
        session_ = std::make_shared<SessionHandle>(runtime_.weak_from_this(), weak_from_this());

        // Beast's handshake time-out also bounds the closing handshake; its idle time-out
        // would drop the socket without one, so the idle time-out is our own.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options_.closeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        websocket::permessage_deflate deflate;
        deflate.client_enable = false;
        ws_.set_option(deflate);
        ws_.read_message_max(options_.maxMessageBytes);
        ws_.control_callback(
            [this](websocket::frame_type, beast::string_view) { lastActivity_ = Clock::now(); });

        connectTimer_.expires_after(options_.connectTimeout);
        connectTimer_.async_wait([self = self()](error_code ec) {
            if (!ec)
                self->failAttempt(Reason::Timeout,
                                  "no session within " + millis(self->options_.connectTimeout));
        });
        auto flags = tcp::resolver::numeric_service;
        if (url_.ipLiteral) flags |= tcp::resolver::numeric_host;
        resolver_.async_resolve(url_.host, std::to_string(url_.port), flags,
                                beast::bind_front_handler(&BasicConnection::onResolve, self()));
    }

    void abandon() override {
        if (phase_ != Phase::Connecting) return;
        phase_ = Phase::Ended;
        tearDown();
        finish();
    }

    void send(std::shared_ptr<const std::string> message) override {
        if (phase_ != Phase::Open) return;
        queue_.push_back(std::move(message));
        if (!writing_) doWrite();
    }

    void close(std::uint16_t code) override {
        if (phase_ != Phase::Open) return;
        phase_ = Phase::Closing;
        session_->setOpen(false);
        sentCode_ = code;
        idleTimer_.cancel();
        // The message being written stays: the write still reads it.
        queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
        ws_.async_close(websocket::close_reason(code), [self = self()](error_code ec) {
            // A peer that does not answer in time: the read loop sees the end.
            if (ec) self->dropSocket();
        });
    }

    void closeForStop() override {
        if (phase_ == Phase::Connecting) {
            abandon();
        } else {
            close(kGoingAway);
        }
    }

    void drop() override {
        if (phase_ == Phase::Connecting) {
            abandon();
        } else if (phase_ != Phase::Ended) {
            dropSocket();
        }
    }

  private:
    enum class Phase { Connecting, Open, Closing, Ended };

    static Stream makeStream(ClientRuntime& runtime) {
        if constexpr (Tls) {
            return Stream(runtime.ioc(), runtime.tls());
        } else {
            return Stream(runtime.ioc());
        }
    }

    std::shared_ptr<BasicConnection> self() {
        return std::static_pointer_cast<BasicConnection>(shared_from_this());
    }

    void onResolve(error_code ec, const tcp::resolver::results_type& results) {
        if (phase_ != Phase::Connecting) return;
        if (ec) return failAttempt(Reason::UnknownHost, url_.host + ": " + ec.message());
        beast::get_lowest_layer(ws_).async_connect(
            results, beast::bind_front_handler(&BasicConnection::onTcpConnect, self()));
    }

    void onTcpConnect(error_code ec, const tcp::endpoint&) {
        if (phase_ != Phase::Connecting) return;
        if (ec) return failAttempt(Reason::ConnectionFailed, ec.message());
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (Tls) {
            auto& tls = ws_.next_layer();
            // Server names go in SNI; an address may not (RFC 6066).
            if (!url_.ipLiteral &&
                !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
                return failAttempt(Reason::TlsFailed, "the server name cannot be set");
            }
            tls.set_verify_callback([this, check = ssl::host_name_verification(url_.host)](
                                        bool preverified, ssl::verify_context& context) {
                // Called once per certificate of the chain; only the first failure tells.
                if (!preverified) {
                    if (verifyFailure_.empty()) {
                        verifyFailure_ = std::string("the certificate does not verify: ") +
                                         X509_verify_cert_error_string(
                                             X509_STORE_CTX_get_error(context.native_handle()));
                    }
                    return false;
                }
                if (!check(preverified, context)) {
                    verifyFailure_ = "the certificate is not for " + url_.host;
                    return false;
                }
                return true;
            });
            tls.async_handshake(
                ssl::stream_base::client,
                beast::bind_front_handler(&BasicConnection::onTlsHandshake, self()));
        } else {
            upgrade();
        }
    }

    void onTlsHandshake(error_code ec) {
        if (phase_ != Phase::Connecting) return;
        if (ec) {
            std::string message = verifyFailure_;
            if (message.empty()) {
                message = ec == ssl::error::stream_truncated
                              ? "the peer closed the connection during the TLS handshake"
                              : ec.message();
            }
            return failAttempt(Reason::TlsFailed, message);
        }
        upgrade();
    }

    void upgrade() {
        ws_.async_handshake(response_, url_.hostHeader, url_.target,
                            beast::bind_front_handler(&BasicConnection::onUpgrade, self()));
    }

    void onUpgrade(error_code ec) {
        if (phase_ != Phase::Connecting) return;
        if (ec == websocket::error::upgrade_declined) {
            const int status = static_cast<int>(response_.result_int());
            std::string message =
                "the peer answered the upgrade with HTTP status " + std::to_string(status);
            if (!response_.reason().empty()) message += " " + std::string(response_.reason());
            return failAttempt(Reason::UpgradeFailed, message, status);
        }
        if (ec == beast::error::timeout) {
            return failAttempt(Reason::Timeout, "no answer to the upgrade request");
        }
        if (ec) return failAttempt(Reason::UpgradeFailed, ec.message());

        connectTimer_.cancel();
        response_ = {};
        phase_ = Phase::Open;
        session_->setOpen(true);
        if (!attempt_->beginOpening()) {
            // Given up while the upgrade was on its way: nobody waits for this session.
            quiet_ = true;
            close(kNormalClosure);
            doRead();
            return;
        }
        lastActivity_ = Clock::now();
        armIdleTimer();
        deliver([&] { endpoint_->onConnect(session_); });
        attempt_->opened(session_);
        doRead();
    }

    void failAttempt(Reason reason, const std::string& message, int httpStatus = 0) {
        if (phase_ != Phase::Connecting) return;
        phase_ = Phase::Ended;
        tearDown();
        const WebSocketError error(reason, message, httpStatus);
        // An attempt that was cancelled or stopped has its outcome already; no callback then.
        if (attempt_->fail(error)) deliver([&] { endpoint_->onError(error); });
        finish();
    }

    void doRead() {
        ws_.async_read(buffer_, beast::bind_front_handler(&BasicConnection::onRead, self()));
    }

    void onRead(error_code ec, std::size_t) {
        if (ec) return end(ec);
        lastActivity_ = Clock::now();
        // Messages that arrive once a close has begun are not delivered: isOpen() is false.
        if (ws_.got_text() && phase_ == Phase::Open) {
            const std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            deliver([&] { endpoint_->onText(session_, text); });
        } else {
            buffer_.consume(buffer_.size());
        }
        doRead();
    }

    void doWrite() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()),
                        beast::bind_front_handler(&BasicConnection::onWrite, self()));
    }

    void onWrite(error_code ec, std::size_t) {
        writing_ = false;
        if (!queue_.empty()) queue_.pop_front();
        if (phase_ == Phase::Ended) return;
        if (ec) {
            // The read loop sees the end of the connection and finishes the session.
            if (!localEnd_) writeFailure_ = ec;
            dropSocket();
            return;
        }
        lastActivity_ = Clock::now();
        if (!queue_.empty() && phase_ == Phase::Open) doWrite();
    }

    void armIdleTimer() {
        idleTimer_.expires_at(lastActivity_ + options_.idleTimeout);
        idleTimer_.async_wait(beast::bind_front_handler(&BasicConnection::onIdleTimer, self()));
    }

    void onIdleTimer(error_code ec) {
        if (ec || phase_ != Phase::Open) return;
        if (Clock::now() < lastActivity_ + options_.idleTimeout) return armIdleTimer();
        if (writing_) {
            // A write that has not finished in all that time: the peer does not read, and a
            // closing frame would wait behind the write.
            sentCode_ = kGoingAway;
            phase_ = Phase::Closing;
            session_->setOpen(false);
            dropSocket();
            return;
        }
        close(kGoingAway);
    }

    // The session is over: the closing handshake finished, the peer went away, a message was
    // too big, or this side dropped the connection.
    void end(error_code ec) {
        if (phase_ == Phase::Ended) return;
        const bool cleanlyClosed = ec == websocket::error::closed;
        const bool tooBig = ec == websocket::error::message_too_big;
        const bool intended = cleanlyClosed || tooBig || sentCode_ != 0 || localEnd_;
        phase_ = Phase::Ended;
        session_->setOpen(false);
        tearDown();

        std::uint16_t code = kAbnormalClosure;
        std::string reason;
        const auto& peer = ws_.reason();
        if (peer.code != websocket::close_code::none) {
            code = peer.code;
            reason.assign(peer.reason.data(), peer.reason.size());
        } else if (tooBig) {
            code = kMessageTooBig;  // Beast has sent it
        } else if (sentCode_ != 0) {
            code = sentCode_;
        }
        if (!quiet_) {
            if (!intended || writeFailure_) {
                const auto cause = writeFailure_ ? writeFailure_ : ec;
                const WebSocketError error(Reason::SessionFailed,
                                           "the connection broke: " + cause.message());
                deliver([&] { endpoint_->onError(error); });
            }
            deliver([&] { endpoint_->onClose(session_, code, reason); });
        }
        finish();
    }

    void dropSocket() {
        localEnd_ = true;
        beast::get_lowest_layer(ws_).close();
    }

    // Stops everything that may still be waiting, so the I/O thread can run out of work.
    void tearDown() {
        connectTimer_.cancel();
        idleTimer_.cancel();
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    void finish() {
        endpoint_.reset();
        runtime_.connectionEnded();
    }

    ClientRuntime& runtime_;  // outlives every connection: they live in its I/O context
    const WebSocketClientOptions& options_;
    const std::shared_ptr<AttemptState> attempt_;
    const WebSocketUrl url_;
    std::shared_ptr<WebSocketEndpoint> endpoint_;  // until the connection ends
    std::shared_ptr<SessionHandle> session_;

    tcp::resolver resolver_;
    Stream ws_;
    net::steady_timer connectTimer_;
    net::steady_timer idleTimer_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::string verifyFailure_;

    Phase phase_ = Phase::Connecting;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    Clock::time_point lastActivity_;
    std::uint16_t sentCode_ = 0;  // the code this side closed with, 0 before
    bool quiet_ = false;          // a session nobody waits for: no callbacks
    bool localEnd_ = false;       // this side dropped the connection
    error_code writeFailure_;
};

}  // namespace

namespace detail {

std::shared_ptr<WebSocketSession> AttemptState::wait(std::chrono::milliseconds timeout) const {
    if (currentClientId == clientId_) {
        throw std::logic_error("a WebSocket client's callback cannot wait for its attempts");
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return isDone(); })) {
        throw WebSocketError(Reason::Timeout, "no session within " + millis(timeout));
    }
    if (outcome_ == Outcome::Failed) throw *error_;
    return session_;
}

void AttemptState::cancel() {
    std::weak_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (outcome_ != Outcome::Pending) return;
        outcome_ = Outcome::Failed;
        error_ = WebSocketError(Reason::Cancelled, "the attempt was given up");
        connection = connection_;
    }
    changed_.notify_all();
    if (auto runtime = runtime_.lock()) {
        runtime->post([connection] {
            if (auto c = connection.lock()) c->abandon();
        });
    }
}

ClientRuntime::ClientRuntime(std::uint64_t clientId, const WebSocketClientOptions& options)
    : clientId_(clientId), options_(options), tls_(ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    work_.emplace(ioc_.get_executor());
}

ClientRuntime::~ClientRuntime() { shutdown(false); }

std::shared_ptr<ClientRuntime> ClientRuntime::create(std::uint64_t clientId,
                                                     const WebSocketClientOptions& options) {
    auto runtime = std::make_shared<ClientRuntime>(clientId, options);
    // The thread holds the runtime only while it runs its loop, so a client that is stopped or
    // destroyed elsewhere releases the runtime on that thread once this one has ended. When the
    // last client reference went inside a callback, the runtime goes here, after the loop.
    runtime->thread_ = ThreadOwner::process().start(
        "ws-client", [weak = std::weak_ptr<ClientRuntime>(runtime)](const std::stop_token& stop) {
            auto self = weak.lock();
            if (!self) return;
            std::stop_callback onStop(stop, [&self] { self->shutdown(false); });
            self->run();
        });
    if (!runtime->thread_.started()) throw std::runtime_error("the program is ending");
    return runtime;
}

void ClientRuntime::run() {
    currentClientId = clientId_;
    for (;;) {
        try {
            ioc_.run();
            break;
        } catch (...) {
            printErrorReport(std::current_exception());
        }
    }
    {
        std::lock_guard lock(exitMutex_);
        exited_ = true;
    }
    exitChanged_.notify_all();
}

void ClientRuntime::launch(const std::shared_ptr<AttemptState>& attempt, WebSocketUrl url,
                           std::shared_ptr<WebSocketEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
        attempt->fail(WebSocketError(Reason::ClientStopped, "the client is not running"));
        return;
    }
    std::erase_if(attempts_, [](const auto& weak) {
        auto known = weak.lock();
        return !known || known->done();
    });
    attempts_.push_back(attempt);
    net::post(ioc_,
              [this, attempt, url = std::move(url), endpoint = std::move(endpoint)]() mutable {
                  std::shared_ptr<Connection> connection;
                  if (url.secure) {
                      connection = std::make_shared<BasicConnection<true>>(
                          *this, attempt, std::move(url), std::move(endpoint));
                  } else {
                      connection = std::make_shared<BasicConnection<false>>(
                          *this, attempt, std::move(url), std::move(endpoint));
                  }
                  if (!attempt->attach(connection)) return;  // cancelled before it began
                  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
                  connections_.push_back(connection);
                  ++liveConnections_;
                  connection->start();
              });
}

void ClientRuntime::shutdown(bool join) {
    std::vector<std::weak_ptr<AttemptState>> attempts;
    {
        std::lock_guard lock(mutex_);
        if (accepting_) {
            accepting_ = false;
            attempts.swap(attempts_);
            net::post(ioc_, [this] { beginShutdown(); });
            work_.reset();
        }
    }
    for (const auto& weak : attempts) {
        if (auto attempt = weak.lock()) {
            attempt->fail(WebSocketError(Reason::ClientStopped, "the client was stopped"));
        }
    }
    if (!join || !thread_.started()) return;
    {
        // Every connection ends within the grace; a name lookup in the system's resolver is
        // the one thing that cannot be cut short, and the thread stops waiting for it.
        std::unique_lock lock(exitMutex_);
        if (!exitChanged_.wait_for(lock, options_.stopGrace + std::chrono::seconds(5),
                                   [&] { return exited_; })) {
            ioc_.stop();
        }
    }
    thread_.wait();
}

void ClientRuntime::beginShutdown() {
    shuttingDown_ = true;
    for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) connection->closeForStop();
    }
    if (liveConnections_ == 0) return;
    graceTimer_.expires_after(options_.stopGrace);
    graceTimer_.async_wait([this](error_code ec) {
        if (ec) return;
        for (const auto& weak : connections_) {
            if (auto connection = weak.lock()) connection->drop();
        }
    });
}

void ClientRuntime::connectionEnded() {
    --liveConnections_;
    if (shuttingDown_ && liveConnections_ == 0) graceTimer_.cancel();
}

}  // namespace detail

ConnectAttempt::ConnectAttempt(std::shared_ptr<detail::AttemptState> state)
    : state_(std::move(state)) {}

std::shared_ptr<WebSocketSession> ConnectAttempt::wait(std::chrono::milliseconds timeout) const {
    return state_->wait(timeout);
}

void ConnectAttempt::cancel() const { state_->cancel(); }

bool ConnectAttempt::done() const { return state_->done(); }

WebSocketClient::WebSocketClient(WebSocketClientOptions options)
    : options_(options), id_(nextClientId++) {}

WebSocketClient::~WebSocketClient() {
    std::shared_ptr<ClientRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = std::move(runtime_);
    }
    if (runtime) runtime->shutdown(!onOwnThread());
}

bool WebSocketClient::onOwnThread() const { return currentClientId == id_; }

void WebSocketClient::start() {
    // A callback runs only while the client runs (or while it stops, which it may not wait for).
    if (onOwnThread()) return;
    std::lock_guard guard(startStopMutex_);
    {
        std::lock_guard lock(mutex_);
        if (runtime_) return;
    }
    auto runtime = ClientRuntime::create(id_, options_);
    std::lock_guard lock(mutex_);
    runtime_ = std::move(runtime);
}

void WebSocketClient::stop() {
    if (onOwnThread()) {
        throw std::logic_error("a WebSocket client cannot be stopped from its own callbacks");
    }
    std::lock_guard guard(startStopMutex_);
    std::shared_ptr<ClientRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = std::move(runtime_);
    }
    if (runtime) runtime->shutdown(true);
}

bool WebSocketClient::isRunning() const {
    std::lock_guard lock(mutex_);
    return runtime_ != nullptr;
}

ConnectAttempt WebSocketClient::connect(const std::string& url,
                                        std::shared_ptr<WebSocketEndpoint> endpoint) {
    if (!endpoint) throw std::invalid_argument("a WebSocket connection needs an endpoint");
    std::shared_ptr<ClientRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = runtime_;
    }
    auto state = std::make_shared<AttemptState>(id_, runtime);
    ConnectAttempt attempt(state);
    try {
        auto parsed = WebSocketUrl::parse(url);
        if (runtime) {
            runtime->launch(state, std::move(parsed), std::move(endpoint));
        } else {
            state->fail(WebSocketError(Reason::ClientStopped, "the client is not running"));
        }
    } catch (const WebSocketError& error) {
        state->fail(error);
    }
    return attempt;
}

}  // namespace fennock::connections
