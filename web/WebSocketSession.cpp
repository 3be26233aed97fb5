#include "web/WebSocketSession.hpp"

#include "web/ErrorHandling.hpp"

namespace fennock::web {

WebSocketSession::WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServerState> state)
    : ws_(std::move(socket)),
      state_(std::move(state)),
      limits_(state_->limits()),
      watchdog_(ws_.get_executor()) {}

WebSocketSession::~WebSocketSession() { state_->untrack(this); }

void WebSocketSession::run(http::request<http::string_body> request) {
    state_->track(shared_from_this());

    // Beast's own idle time-out drops the socket without a closing handshake, so the idle and
    // write time-outs are our watchdog's; Beast keeps only the limit on the handshakes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_.closeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);

    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws_.set_option(deflate);
    ws_.read_message_max(limits_.maxMessageBytes);
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { lastActivity_ = Clock::now(); });
    // The HTTP layer's time-out would cut the upgraded connection; the watchdog takes over.
    beast::get_lowest_layer(ws_).expires_never();

    ws_.async_accept(request,
                     beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
}

void WebSocketSession::onAccept(error_code ec) {
    if (ec) return reportFailure(ec, "websocket accept");
    open_ = true;
    lastActivity_ = Clock::now();
    armWatchdog();
    state_->onConnect(shared_from_this());
    doRead();
}

void WebSocketSession::doRead() {
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
}

void WebSocketSession::onRead(error_code ec, std::size_t) {
    if (ec) {
        // Closed by either side, too large a message (Beast has sent 1009), time-out or
        // failure: the session ends here, once.
        if (ec != websocket::error::closed) reportFailure(ec, "websocket read");
        closing_ = true;
        discardUnsent();
        ++watchdogGeneration_;
        watchdog_.cancel();
        state_->onClose(shared_from_this());
        return;
    }
    lastActivity_ = Clock::now();
    if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        state_->onText(shared_from_this(), text);
    } else {
        buffer_.consume(buffer_.size());  // binary messages carry nothing for us
    }
    doRead();
}

void WebSocketSession::send(std::shared_ptr<const std::string> message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
        self->enqueue(message);
    });
}

void WebSocketSession::close(websocket::close_code code) {
    net::post(ws_.get_executor(), [self = shared_from_this(), code] { self->beginClose(code); });
}

void WebSocketSession::enqueue(std::shared_ptr<const std::string> message) {
    if (!open_ || closing_ || !message) return;
    if (queue_.size() >= limits_.maxQueuedMessages ||
        queuedBytes_ + message->size() > limits_.maxQueuedBytes) {
        // The client does not keep up: end the session instead of buffering without bound.
        // The queue only grows behind a write that has not finished, so a close frame would
        // wait behind it too; the connection is dropped at once.
        discardUnsent();
        drop();
        return;
    }
    queuedBytes_ += message->size();
    queue_.push_back(std::move(message));
    if (!writing_) doWrite();
}

void WebSocketSession::doWrite() {
    writing_ = true;
    writeStarted_ = Clock::now();
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
    armWatchdog();
}

void WebSocketSession::onWrite(error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
        // The read loop sees the end of the connection and finishes the session.
        reportFailure(ec, "websocket write");
        drop();
        return;
    }
    lastActivity_ = Clock::now();
    if (!queue_.empty()) {
        queuedBytes_ -= queue_.front()->size();
        queue_.pop_front();
    }
    if (!queue_.empty() && !closing_) doWrite();
}

void WebSocketSession::beginClose(websocket::close_code code) {
    if (!open_ || closing_) return;
    closing_ = true;
    discardUnsent();
    ws_.async_close(code, [self = shared_from_this()](error_code ec) {
        if (ec) {
            reportFailure(ec, "websocket close");
            self->drop();
        }
    });
}

void WebSocketSession::discardUnsent() {
    // The message in flight stays: the write still reads it.
    queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
    queuedBytes_ = queue_.empty() ? 0 : queue_.front()->size();
}

void WebSocketSession::drop() {
    closing_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
}

void WebSocketSession::closeNow() {
    ++watchdogGeneration_;
    watchdog_.cancel();
    drop();
}

WebSocketSession::Clock::time_point WebSocketSession::nextDeadline() const {
    // While closing, Beast limits the closing handshake; only a write stuck before it is ours.
    auto deadline = closing_ ? Clock::time_point::max() : lastActivity_ + limits_.idleTimeout;
    if (writing_) deadline = std::min(deadline, writeStarted_ + limits_.writeTimeout);
    return deadline;
}

void WebSocketSession::armWatchdog() {
    if (!open_) return;
    auto deadline = nextDeadline();
    // A wait set for this deadline or an earlier one re-checks when it fires.
    if (watchdogGeneration_ != 0 && watchdog_.expiry() <= deadline) return;
    startWatchdog(deadline);
}

void WebSocketSession::startWatchdog(Clock::time_point deadline) {
    watchdog_.expires_at(deadline);
    watchdog_.async_wait(beast::bind_front_handler(&WebSocketSession::onWatchdog,
                                                   shared_from_this(), ++watchdogGeneration_));
}

void WebSocketSession::onWatchdog(std::uint64_t generation, error_code ec) {
    if (ec || generation != watchdogGeneration_) return;  // replaced or cancelled
    const auto now = Clock::now();
    if (writing_ && now >= writeStarted_ + limits_.writeTimeout) {
        // A stalled client: a close frame would not get through either.
        drop();
        return;
    }
    if (!closing_ && now >= lastActivity_ + limits_.idleTimeout) {
        beginClose(websocket::close_code::going_away);
    }
    auto deadline = nextDeadline();
    if (deadline != Clock::time_point::max()) startWatchdog(std::max(deadline, now));
}

}  // namespace fennock::web
