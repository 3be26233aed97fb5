#pragma once
// The byte stream under a session's websocket::stream. Beast still does the handshake, reads
// the frames, answers pings and closes through it, while the session writes its own prebuilt
// frames beside Beast's with asyncWriteFrames(), many messages in one system call. The two
// kinds of write never interleave on the wire: one write is in flight at a time; a write of
// Beast's that arrives while one of the session's is in flight waits for it to end and goes
// before the session's next; and once Beast has written a close frame, the session's writes
// fail with websocket::error::closed instead of putting data after it.
//
// Reads first hand out the bytes that the HTTP reader had taken in beyond the upgrade request
// (a client may send its first frame in the same packet), then read the next layer.
//
// Used on the connection's strand only: every operation is started there, and completes
// there. Owned by the websocket::stream, and so by the session.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "web/net.hpp"

namespace fennock::web {

template <class NextLayer>
class FrameStream {
  public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit FrameStream(Args&&... args)
        : next_(std::forward<Args>(args)...),
          beastTurn_(next_.get_executor()),
          ownTurn_(next_.get_executor()) {
        beastTurn_.expires_at(Timer::time_point::max());
        ownTurn_.expires_at(Timer::time_point::max());
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    // Bytes already read from the connection; the reads hand them out first.
    void setBuffered(beast::flat_buffer buffered) { buffered_ = std::move(buffered); }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return net::async_initiate<ReadHandler, void(error_code, std::size_t)>(
            [this](auto completion, const MutableBufferSequence& into) {
                if (buffered_.size() == 0) {
                    next_.async_read_some(into, std::move(completion));
                    return;
                }
                const std::size_t n = net::buffer_copy(into, buffered_.data());
                buffered_.consume(n);
                if (buffered_.size() == 0) buffered_.shrink_to_fit();
                auto executor = net::get_associated_executor(completion, next_.get_executor());
                net::post(executor,
                          beast::bind_front_handler(std::move(completion), error_code{}, n));
            },
            handler, buffers);
    }

    // Beast's own writes: the handshake answer and the control frames.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return net::async_compose<WriteHandler, void(error_code, std::size_t)>(
            WriteOp<ConstBufferSequence, true>{*this, buffers}, handler, next_);
    }

    // Writes the whole of `frames` (the caller keeps them alive until the handler runs), or
    // fails with websocket::error::closed once Beast has sent its close frame.
    template <class WriteHandler>
    auto asyncWriteFrames(std::span<const net::const_buffer> frames, WriteHandler&& handler) {
        return net::async_compose<WriteHandler, void(error_code, std::size_t)>(
            WriteOp<std::span<const net::const_buffer>, false>{*this, frames}, handler, next_);
    }

  private:
    using Timer =
        net::basic_waitable_timer<std::chrono::steady_clock,
                                  net::wait_traits<std::chrono::steady_clock>, executor_type>;

    // A server's close frame: FIN and opcode 8, never masked, no extension bits.
    template <class ConstBufferSequence>
    static bool isCloseFrame(const ConstBufferSequence& buffers) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            net::const_buffer buffer = *it;
            if (buffer.size() == 0) continue;
            return *static_cast<const unsigned char*>(buffer.data()) == 0x88;
        }
        return false;
    }

    // The lower write has ended: Beast's waiting write goes first, then the session's.
    void passTurn() {
        if (beastWaiting_ > 0) {
            beastTurn_.cancel();
        } else if (ownWaiting_ > 0) {
            ownTurn_.cancel();
        }
    }

    // One write, Beast's (`fromBeast`) or the session's, waiting for its turn when another is
    // in flight. The timers are the waiting rooms: cancel() wakes whoever waits there. The
    // write loops on write_some itself: net::async_write hands at most 16 buffers to each
    // system call, write_some up to 64.
    template <class Buffers, bool fromBeast>
    struct WriteOp {
        FrameStream& stream;
        Buffers buffers;
        enum class State { start, waiting, closed, writing } state = State::start;
        std::optional<beast::buffers_suffix<Buffers>> rest = {};
        std::size_t total = 0;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
            FrameStream& s = stream;
            switch (state) {
                case State::waiting:
                    --(fromBeast ? s.beastWaiting_ : s.ownWaiting_);
                    [[fallthrough]];
                case State::start:
                    if (!fromBeast && s.closeSent_) {
                        if (state == State::start) {
                            // Never complete inside the call that started the operation.
                            state = State::closed;
                            return net::post(s.next_.get_executor(), std::move(self));
                        }
                        return self.complete(websocket::error::closed, 0);
                    }
                    if (s.busy_ || (!fromBeast && s.beastWaiting_ > 0)) {
                        state = State::waiting;
                        ++(fromBeast ? s.beastWaiting_ : s.ownWaiting_);
                        return (fromBeast ? s.beastTurn_ : s.ownTurn_).async_wait(std::move(self));
                    }
                    s.busy_ = true;
                    if (fromBeast && isCloseFrame(buffers)) s.closeSent_ = true;
                    state = State::writing;
                    rest.emplace(buffers);
                    return s.next_.async_write_some(*rest, std::move(self));
                case State::closed:
                    return self.complete(websocket::error::closed, 0);
                case State::writing:
                    total += written;
                    rest->consume(written);
                    if (!ec && beast::buffer_bytes(*rest) > 0) {
                        return s.next_.async_write_some(*rest, std::move(self));
                    }
                    s.busy_ = false;
                    s.passTurn();
                    return self.complete(ec, total);
            }
        }
    };

    NextLayer next_;
    beast::flat_buffer buffered_;
    Timer beastTurn_;
    Timer ownTurn_;
    int beastWaiting_ = 0;
    int ownWaiting_ = 0;
    bool busy_ = false;       // a write of either kind is in flight
    bool closeSent_ = false;  // Beast has written its close frame
};

// Beast ends a connection through these (found by argument-dependent lookup); the layer below
// knows how.
template <class NextLayer>
void teardown(beast::role_type role, FrameStream<NextLayer>& stream, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, FrameStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace fennock::web
