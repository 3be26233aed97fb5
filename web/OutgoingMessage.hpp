#pragma once
// One message of the server, built once and sent to any number of WebSocket sessions: its
// compact JSON text and the frames it goes out in. The plain frame's header is made with the
// message; a compressed frame is made the first time a session that agreed to permessage-deflate
// with that window size sends it, and from then on every such session sends the same bytes.
// That works because this server compresses without context takeover: each compressed frame
// stands alone.
//
// Immutable once made (held as std::shared_ptr<const OutgoingMessage>); frame() may be called
// from any number of threads at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace fennock::web {

class OutgoingMessage {
  public:
    // The window sizes permessage-deflate frames are built for (server_max_window_bits).
    static constexpr int kMinWindowBits = 9;
    static constexpr int kMaxWindowBits = 15;

    explicit OutgoingMessage(std::string text);
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    const std::string& text() const { return text_; }

    // A whole text frame as a server sends it (unmasked, final): header, then payload.
    struct Frame {
        std::string_view header;
        std::string_view payload;
        std::size_t size() const { return header.size() + payload.size(); }
    };

    // With `deflateWindowBits` 0 the plain frame. With kMinWindowBits to kMaxWindowBits, the
    // frame for a session that agreed to permessage-deflate with that server window: the text
    // compressed on its own (RSV1 set), or the plain frame when compressing does not make it
    // smaller, which the extension allows for any message.
    Frame frame(int deflateWindowBits = 0) const;

  private:
    // Written once under buildMutex_, then published by `built` and read without a lock.
    // (std::call_once would make a system call to wake waiters on every first use.)
    struct Compressed {
        std::atomic<bool> built{false};
        std::string frame;  // header and payload; empty: the plain frame is smaller
        std::size_t headerSize = 0;
    };

    void build(Compressed& compressed, int windowBits, std::size_t plainSize) const;

    std::string text_;
    std::array<char, 10> header_{};
    std::size_t headerSize_ = 0;
    mutable std::mutex buildMutex_;
    mutable std::array<Compressed, kMaxWindowBits - kMinWindowBits + 1> compressed_;
};

// The header of one unmasked, final text frame for a payload of `payloadSize` bytes, with RSV1
// set for a compressed payload; returns its length (2, 4 or 10 bytes).
std::size_t writeTextFrameHeader(char* out, std::uint64_t payloadSize, bool compressed);

}  // namespace fennock::web
