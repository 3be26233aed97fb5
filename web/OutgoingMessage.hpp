#pragma once
// One message of the server, built once and sent to any number of WebSocket sessions: its
// compact JSON text and the frames it goes out in. The plain frame's header is made with the
// message; a compressed frame is made the first time it is asked for a window size, and from
// then on every session with a window at least that large sends the same bytes. That works
// because this server compresses without context takeover: each compressed frame stands alone.
//
// Immutable once made (held as std::shared_ptr<const OutgoingMessage>, or inside the LineBatch
// that owns it); frame() may be called from any number of threads at once.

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
    // Shorter texts always go plain. Compressed alone, without context, a line event of a few
    // hundred bytes shrinks by a sixth at most (measured on real logs), while compressing it
    // costs several microseconds, far more than building and sending it; from a few hundred
    // bytes on the gain grows quickly (to a third of the size and less).
    static constexpr std::size_t kCompressFrom = 256;

    explicit OutgoingMessage(std::string text);
    // A message whose text is kept by its owner (the LineBatch it belongs to), which must
    // outlive it.
    struct BorrowedText {};
    OutgoingMessage(BorrowedText, std::string_view text);
    ~OutgoingMessage();
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    std::string_view text() const { return text_; }

    // A whole text frame as a server sends it (unmasked, final): header, then payload.
    struct Frame {
        std::string_view header;
        std::string_view payload;
        std::size_t size() const { return header.size() + payload.size(); }
    };

    // With `deflateWindowBits` 0 the plain frame. With kMinWindowBits to kMaxWindowBits, the
    // frame for a session that agreed to permessage-deflate with that server window: the text
    // compressed on its own (RSV1 set), or the plain frame when the text is short or
    // compressing does not make it smaller, which the extension allows for any message.
    // The first call for a window compresses; a sender that must not wait makes that call
    // ahead (the fan-out does, on the source thread), so that the sessions only look it up.
    Frame frame(int deflateWindowBits = 0) const;

  private:
    // One compressed frame, for every window from `windowBits` up (a message that fits in a
    // smaller window compresses the same in any larger one). Built under buildMutex_, then
    // published through compressed_ and never changed.
    struct Compressed {
        int windowBits = 0;
        std::string frame;  // header and payload; empty: the plain frame is smaller
        std::size_t headerSize = 0;
        const Compressed* next = nullptr;
    };

    const Compressed* findCompressed(int windowBits) const;
    const Compressed& buildCompressed(int windowBits) const;

    void describeText();

    std::string owned_;      // the text, unless borrowed
    std::string_view text_;  // the text, owned or borrowed
    std::array<char, 10> header_{};
    std::uint8_t headerSize_ = 0;
    std::uint8_t smallestWindowBits_ = 0;  // the window the whole text fits in
    // Most messages are never compressed, so nothing is kept for it until a session asks.
    // (std::call_once would make a system call to wake waiters on every first use.)
    mutable std::mutex buildMutex_;
    mutable std::atomic<const Compressed*> compressed_{nullptr};
};

// The header of one unmasked, final text frame for a payload of `payloadSize` bytes, with RSV1
// set for a compressed payload; returns its length (2, 4 or 10 bytes).
std::size_t writeTextFrameHeader(char* out, std::uint64_t payloadSize, bool compressed);

}  // namespace fennock::web
