#include "web/OutgoingMessage.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace fennock::web {
namespace {

// Messages up to this size are compressed with a small hash table: a reset clears the whole
// table, which at zlib's default size (64 KiB) costs more than compressing a line event, and
// for a few hundred bytes the small table finds the same matches.
constexpr std::size_t kSmallMessage = 4096;
constexpr int kSmallMemLevel = 2;
constexpr int kLargeMemLevel = 8;

// A raw deflate stream per thread, window size and table size: setting one up costs far more
// than a reset, and a message is compressed once, on whichever thread first sends it.
class Deflater {
  public:
    Deflater(int windowBits, int memLevel) {
        ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, memLevel,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ok_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The text as one permessage-deflate payload: compressed with a sync flush, whose closing
    // empty block (00 00 FF FF) the receiver puts back itself. Nothing on a zlib failure.
    std::optional<std::string> compress(std::string_view text) {
        if (!ok_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
        std::string out(deflateBound(&stream_, text.size()) + 16, '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        std::size_t produced = 0;
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            stream_.avail_out = static_cast<uInt>(out.size() - produced);
            const int status = deflate(&stream_, Z_SYNC_FLUSH);
            if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
            produced = out.size() - stream_.avail_out;
            // A full output buffer may hide more pending output.
            if (stream_.avail_out != 0 && stream_.avail_in == 0) break;
            out.resize(out.size() * 2);
        }
        out.resize(produced);
        static constexpr std::string_view kFlushTail("\x00\x00\xff\xff", 4);
        if (!std::string_view(out).ends_with(kFlushTail)) return std::nullopt;
        out.resize(out.size() - kFlushTail.size());
        return out;
    }

  private:
    z_stream stream_{};
    bool ok_ = false;
};

Deflater& deflaterFor(int windowBits, std::size_t textSize) {
    constexpr int kWindows = OutgoingMessage::kMaxWindowBits - OutgoingMessage::kMinWindowBits + 1;
    thread_local std::array<std::unique_ptr<Deflater>, 2 * kWindows> deflaters;
    const bool small = textSize <= kSmallMessage;
    auto& slot = deflaters[static_cast<std::size_t>(windowBits - OutgoingMessage::kMinWindowBits +
                                                    (small ? 0 : kWindows))];
    if (!slot) {
        slot = std::make_unique<Deflater>(windowBits, small ? kSmallMemLevel : kLargeMemLevel);
    }
    return *slot;
}

}  // namespace

std::size_t writeTextFrameHeader(char* out, std::uint64_t payloadSize, bool compressed) {
    out[0] = static_cast<char>(0x81 | (compressed ? 0x40 : 0));  // FIN, RSV1, opcode text
    if (payloadSize < 126) {
        out[1] = static_cast<char>(payloadSize);
        return 2;
    }
    if (payloadSize <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<char>(payloadSize >> 8);
        out[3] = static_cast<char>(payloadSize);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(payloadSize >> (56 - 8 * i));
    return 10;
}

OutgoingMessage::OutgoingMessage(std::string text) : owned_(std::move(text)), text_(owned_) {
    describeText();
}

OutgoingMessage::OutgoingMessage(BorrowedText, std::string_view text) : text_(text) {
    describeText();
}

void OutgoingMessage::describeText() {
    headerSize_ =
        static_cast<std::uint8_t>(writeTextFrameHeader(header_.data(), text_.size(), false));
    // zlib keeps MIN_LOOKAHEAD (262) bytes of a window for itself; with the text inside what
    // remains, a larger window cannot find any other match.
    int bits = kMinWindowBits;
    while (bits < kMaxWindowBits && (std::size_t{1} << bits) < text_.size() + 262) ++bits;
    smallestWindowBits_ = static_cast<std::uint8_t>(bits);
}

OutgoingMessage::~OutgoingMessage() {
    for (const Compressed* c = compressed_.load(std::memory_order_acquire); c != nullptr;) {
        delete std::exchange(c, c->next);
    }
}

const OutgoingMessage::Compressed* OutgoingMessage::findCompressed(int windowBits) const {
    for (const Compressed* c = compressed_.load(std::memory_order_acquire); c != nullptr;
         c = c->next) {
        if (c->windowBits == windowBits) return c;
    }
    return nullptr;
}

const OutgoingMessage::Compressed& OutgoingMessage::buildCompressed(int windowBits) const {
    std::lock_guard lock(buildMutex_);
    if (const Compressed* built = findCompressed(windowBits)) return *built;  // raced
    auto compressed = std::make_unique<Compressed>();
    compressed->windowBits = windowBits;
    if (auto payload = deflaterFor(windowBits, text_.size()).compress(text_)) {
        std::array<char, 10> header;
        const std::size_t headerSize = writeTextFrameHeader(header.data(), payload->size(), true);
        // Not smaller: the plain frame goes, which is always allowed.
        if (headerSize + payload->size() < headerSize_ + text_.size()) {
            compressed->frame.reserve(headerSize + payload->size());
            compressed->frame.assign(header.data(), headerSize);
            compressed->frame += *payload;
            compressed->headerSize = headerSize;
        }
    }
    // On a zlib failure too the plain frame goes.
    compressed->next = compressed_.load(std::memory_order_relaxed);
    const Compressed* published = compressed.release();
    compressed_.store(published, std::memory_order_release);
    return *published;
}

OutgoingMessage::Frame OutgoingMessage::frame(int deflateWindowBits) const {
    const Frame plain{{header_.data(), headerSize_}, text_};
    if (deflateWindowBits < kMinWindowBits || deflateWindowBits > kMaxWindowBits ||
        text_.size() < kCompressFrom) {
        return plain;
    }
    const int bits = std::min<int>(deflateWindowBits, smallestWindowBits_);
    const Compressed* compressed = findCompressed(bits);
    if (compressed == nullptr) compressed = &buildCompressed(bits);
    if (compressed->frame.empty()) return plain;
    const std::string_view bytes(compressed->frame);
    return {bytes.substr(0, compressed->headerSize), bytes.substr(compressed->headerSize)};
}

}  // namespace fennock::web
