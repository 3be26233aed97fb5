#include "web/WebSocketSession.hpp"

#include <algorithm>
#include <cstring>

#include "web/DeflateNegotiation.hpp"
#include "web/ErrorHandling.hpp"

namespace fennock::web {
namespace {

// A batch is what one gather write sends. Frames up to kCopyBelow bytes are copied side by
// side into the session's staging buffer (a memcpy costs far less than the system call it
// saves); larger payloads are written from the shared message itself. Asio hands at most 64
// buffers to one writev, so a batch stops there, or at its byte bounds.
constexpr std::size_t kCopyBelow = 2048;
constexpr std::size_t kMaxStagingBytes = 256 * 1024;
constexpr std::size_t kMaxBatchBuffers = 64;
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;
// An idle session gives back a staging buffer larger than this, and the inbox's capacity
// beyond this many chunks.
constexpr std::size_t kKeptStagingBytes = 4096;
constexpr std::size_t kKeptInboxChunks = 256;

}  // namespace

WebSocketSession::WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServerState> state)
    : ws_(std::move(socket)),
      state_(std::move(state)),
      limits_(state_->limits()),
      watchdog_(ws_.get_executor()) {}

WebSocketSession::~WebSocketSession() { state_->untrack(this); }

void WebSocketSession::run(http::request<http::string_body> request, beast::flat_buffer buffered) {
    state_->track(shared_from_this());
    ws_.next_layer().setBuffered(std::move(buffered));

    // Beast's own idle time-out drops the socket without a closing handshake, so the idle and
    // write time-outs are our watchdog's; Beast keeps only the limit on the handshakes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_.closeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);

    // Beast answers the offer and inflates what the client sends; the frames going out are
    // ours, compressed once per message for every session, hence no context takeover.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_no_context_takeover = true;
    ws_.set_option(deflate);
    std::string offers;
    for (auto [it, end] = request.equal_range(http::field::sec_websocket_extensions); it != end;
         ++it) {
        if (!offers.empty()) offers += ", ";
        offers.append(it->value());
    }
    if (auto offer = chooseDeflateOffer(offers)) {
        request.set(http::field::sec_websocket_extensions, *offer);
    } else {
        request.erase(http::field::sec_websocket_extensions);
    }
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& response) {
        if (response.result() != http::status::switching_protocols) return;
        deflateWindowBits_ =
            agreedServerWindowBits(response[http::field::sec_websocket_extensions]);
    }));

    ws_.read_message_max(limits_.maxMessageBytes);
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { lastActivity_ = Clock::now(); });
    // The HTTP layer's time-out would cut the upgraded connection; the watchdog takes over.
    beast::get_lowest_layer(ws_).expires_never();

    ws_.async_accept(request,
                     beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
}

void WebSocketSession::onAccept(error_code ec) {
    if (ec) {
        endSends();
        return reportFailure(ec, "websocket accept");
    }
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
        endSends();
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

WebSocketSession::Chunk WebSocketSession::Chunk::of(Message message) {
    Chunk chunk;
    chunk.single = message.get();
    chunk.end = 1;
    chunk.bytes = message->text().size();
    chunk.owner = std::move(message);
    return chunk;
}

std::size_t WebSocketSession::Chunk::keepFirst(std::size_t n) {
    std::size_t removed = 0;
    for (std::size_t i = begin + n; i < end; ++i) removed += at(i).text().size();
    end = begin + n;
    bytes -= removed;
    return removed;
}

std::size_t WebSocketSession::Chunk::dropFirst(std::size_t n) {
    std::size_t removed = 0;
    for (std::size_t i = begin; i < begin + n; ++i) removed += at(i).text().size();
    begin += n;
    bytes -= removed;
    return removed;
}

void WebSocketSession::send(Message message) {
    if (!message) return;
    Chunk chunk = Chunk::of(std::move(message));
    handOver(std::span(&chunk, 1));
}

void WebSocketSession::send(std::vector<Message> messages) {
    send(std::span<const Message>(messages));
}

void WebSocketSession::send(std::span<const Message> messages) {
    std::vector<Chunk> chunks;
    chunks.reserve(messages.size());
    for (const auto& message : messages) {
        if (message) chunks.push_back(Chunk::of(message));
    }
    handOver(chunks);
}

void WebSocketSession::send(MessageRun run) {
    if (run.messages.empty() || !run.owner) return;
    Chunk chunk;
    chunk.owner = std::move(run.owner);
    chunk.list = run.messages.data();
    chunk.end = run.messages.size();
    chunk.bytes = run.textBytes;
    handOver(std::span(&chunk, 1));
}

void WebSocketSession::handOver(std::span<Chunk> chunks) {
    bool post = false;
    {
        std::lock_guard lock(inboxMutex_);
        if (!inboxOpen_ || inboxOverflow_) return;
        for (auto& chunk : chunks) {
            if (inboxMessages_ + chunk.count() > limits_.maxQueuedMessages ||
                inboxBytes_ + chunk.bytes > limits_.maxQueuedBytes) {
                // The strand must hear of it now, even behind a write that does not end: the
                // session is to be dropped.
                inboxOverflow_ = true;
                post = true;
                break;
            }
            inboxMessages_ += chunk.count();
            inboxBytes_ += chunk.bytes;
            inbox_.push_back(std::move(chunk));
        }
        if (!inbox_.empty() && !inboxWillBeTaken_) post = true;
        if (post) inboxWillBeTaken_ = true;
    }
    if (post) net::post(ws_.get_executor(), [self = shared_from_this()] { self->takeInbox(); });
}

void WebSocketSession::send(std::shared_ptr<const std::string> message) {
    if (message) send(std::make_shared<const OutgoingMessage>(*message));
}

void WebSocketSession::close(websocket::close_code code) {
    net::post(ws_.get_executor(), [self = shared_from_this(), code] { self->beginClose(code); });
}

void WebSocketSession::takeInbox() {
    bool overflow = false;
    {
        std::lock_guard lock(inboxMutex_);
        arrived_.swap(inbox_);
        inboxMessages_ = 0;
        inboxBytes_ = 0;
        overflow = std::exchange(inboxOverflow_, false);
        inboxWillBeTaken_ = writing_ > 0;
    }
    if (open_ && !closing_ && overflow) {
        // Even the hand-over outgrew the queue's bound: the client does not keep up.
        discardUnsent();
        drop();
    }
    if (open_ && !closing_) {
        for (auto& chunk : arrived_) enqueue(std::move(chunk));
    }
    arrived_.clear();
    if (arrived_.capacity() > kKeptInboxChunks) std::vector<Chunk>().swap(arrived_);
    if (writing_ == 0 && !queue_.empty() && !closing_) doWrite();
}

void WebSocketSession::enqueue(Chunk chunk) {
    if (closing_) return;
    if (queuedMessages_ + chunk.count() > limits_.maxQueuedMessages ||
        queuedBytes_ + chunk.bytes > limits_.maxQueuedBytes) {
        // The client does not keep up: end the session instead of buffering without bound.
        // The queue only grows behind a write that has not finished, so a close frame would
        // wait behind it too; the connection is dropped at once.
        discardUnsent();
        drop();
        return;
    }
    queuedMessages_ += chunk.count();
    queuedBytes_ += chunk.bytes;
    queue_.push_back(std::move(chunk));
}

void WebSocketSession::doWrite() {
    // First the extent of the batch, so that the staging buffer is sized once and the buffers
    // pointing into it stay valid; the frames are looked up once, here.
    std::size_t staged = 0, total = 0, buffers = 0;
    bool segmentOpen = false;  // the last buffer is a staging segment that can grow
    frames_.clear();
    for (const Chunk& chunk : queue_) {
        bool full = false;
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            const auto frame = chunk.at(i).frame(deflateWindowBits_);
            const bool copied = frame.size() <= kCopyBelow;
            const std::size_t stagedBytes = copied ? frame.size() : frame.header.size();
            const std::size_t newBuffers = (segmentOpen ? 0u : 1u) + (copied ? 0u : 1u);
            if (!frames_.empty() &&
                (buffers + newBuffers > kMaxBatchBuffers || total + frame.size() > kMaxBatchBytes ||
                 staged + stagedBytes > kMaxStagingBytes)) {
                full = true;
                break;
            }
            frames_.push_back(frame);
            staged += stagedBytes;
            total += frame.size();
            buffers += newBuffers;
            segmentOpen = copied;
        }
        if (full) break;
    }

    staging_.resize(staged);
    batch_.clear();
    std::size_t offset = 0, segmentStart = 0;
    auto stage = [&](std::string_view bytes) {
        std::memcpy(staging_.data() + offset, bytes.data(), bytes.size());
        offset += bytes.size();
    };
    for (const auto& frame : frames_) {
        stage(frame.header);
        if (frame.size() <= kCopyBelow) {
            stage(frame.payload);
            continue;
        }
        batch_.emplace_back(staging_.data() + segmentStart, offset - segmentStart);
        batch_.emplace_back(frame.payload.data(), frame.payload.size());
        segmentStart = offset;
    }
    if (offset > segmentStart) {
        batch_.emplace_back(staging_.data() + segmentStart, offset - segmentStart);
    }

    writing_ = frames_.size();
    writeStarted_ = Clock::now();
    {
        // What arrives while this write is in flight is taken when it ends.
        std::lock_guard lock(inboxMutex_);
        inboxWillBeTaken_ = true;
    }
    ws_.next_layer().asyncWriteFrames(
        batch_, beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
    armWatchdog();
}

void WebSocketSession::onWrite(error_code ec, std::size_t) {
    const std::size_t written = std::exchange(writing_, 0);
    if (ec) {
        std::lock_guard lock(inboxMutex_);
        inboxWillBeTaken_ = false;
    }
    if (ec == websocket::error::closed) {
        // Beast has sent its close frame: nothing may follow it; the read loop ends the
        // session.
        closing_ = true;
        discardUnsent();
        return;
    }
    if (ec) {
        // The read loop sees the end of the connection and finishes the session.
        reportFailure(ec, "websocket write");
        discardUnsent();
        drop();
        return;
    }
    lastActivity_ = Clock::now();
    for (std::size_t left = written; left > 0 && !queue_.empty();) {
        Chunk& front = queue_.front();
        const std::size_t n = std::min(left, front.count());
        queuedMessages_ -= n;
        left -= n;
        if (n == front.count()) {
            queuedBytes_ -= front.bytes;
            queue_.pop_front();
        } else {
            queuedBytes_ -= front.dropFirst(n);
        }
    }
    takeInbox();  // writes again when anything is queued
    if (writing_ == 0 && staging_.capacity() > kKeptStagingBytes) {
        std::string().swap(staging_);
        std::vector<OutgoingMessage::Frame>().swap(frames_);
    }
}

void WebSocketSession::beginClose(websocket::close_code code) {
    if (!open_ || closing_) return;
    closing_ = true;
    endSends();
    discardUnsent();
    ws_.async_close(code, [self = shared_from_this()](error_code ec) {
        if (ec) {
            reportFailure(ec, "websocket close");
            self->drop();
        }
    });
}

void WebSocketSession::discardUnsent() {
    // The batch in flight stays: the write still reads it.
    std::size_t keep = writing_;
    auto it = queue_.begin();
    for (; it != queue_.end() && keep > 0; ++it) {
        if (it->count() > keep) {
            queuedMessages_ -= it->count() - keep;
            queuedBytes_ -= it->keepFirst(keep);
        }
        keep -= it->count();
    }
    for (auto rest = it; rest != queue_.end(); ++rest) {
        queuedMessages_ -= rest->count();
        queuedBytes_ -= rest->bytes;
    }
    queue_.erase(it, queue_.end());
}

void WebSocketSession::endSends() {
    std::lock_guard lock(inboxMutex_);
    inboxOpen_ = false;
    inbox_.clear();
    inboxMessages_ = 0;
    inboxBytes_ = 0;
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
    if (writing_ > 0) deadline = std::min(deadline, writeStarted_ + limits_.writeTimeout);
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
    if (writing_ > 0 && now >= writeStarted_ + limits_.writeTimeout) {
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
