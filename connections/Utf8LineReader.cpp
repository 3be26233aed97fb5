#include "connections/Utf8LineReader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace fennock::connections {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The offset of the first CR or LF at or after `from`, or npos. std::string::find_first_of
// calls memchr once per character, which made this search the costliest step of reading a
// fast-growing file. Here memchr looks for each of the two in windows of a few lines, so the
// search runs at memory speed and never rescans text far beyond the line end it finds.
std::size_t findLineEnd(const std::string& text, std::size_t from) {
    constexpr std::size_t kWindow = 512;
    const char* data = text.data();
    for (std::size_t start = from, n = text.size(); start < n; start += kWindow) {
        std::size_t size = std::min(kWindow, n - start);
        const char* window = data + start;
        const void* lf = std::memchr(window, '\n', size);
        std::size_t limit =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - window) : size;
        const void* cr = std::memchr(window, '\r', limit);
        if (cr) return start + static_cast<std::size_t>(static_cast<const char*>(cr) - window);
        if (lf) return start + limit;
    }
    return std::string::npos;
}

// Length of the valid UTF-8 sequence starting at p (1 to 4), 0 when the bytes there are
// malformed, or -1 when they are a valid but incomplete start within `avail` bytes.
int sequenceLength(const unsigned char* p, std::size_t avail, std::size_t* malformedLen) {
    unsigned char c = p[0];
    *malformedLen = 1;
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Maximal subpart: a malformed sequence covers the valid prefix that was seen.
    for (int i = 1; i < need; ++i) {
        if (static_cast<std::size_t>(i) >= avail) return -1;
        unsigned char b = p[i];
        unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) {
            *malformedLen = static_cast<std::size_t>(i);
            return 0;
        }
    }
    return need;
}

}  // namespace

std::size_t decodeUtf8(std::string& out, const char* data, std::size_t size, bool final) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII are copied at once: the common case for log text.
        // Eight bytes are tested at a time while none has its high bit set.
        std::size_t start = i;
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < size && p[i] < 0x80) ++i;
        if (i > start) out.append(data + start, i - start);
        if (i >= size) break;
        std::size_t bad = 1;
        int len = sequenceLength(p + i, size - i, &bad);
        if (len > 0) {
            out.append(data + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else if (len < 0) {
            if (!final) return i;  // wait for the rest of the sequence
            out.append(kReplacement);
            i = size;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return i;
}

Utf8LineReader::Utf8LineReader(ReadFn read, std::size_t chunkSize, std::size_t maxLineBytes)
    : read_(std::move(read)), chunkSize_(chunkSize), maxLineBytes_(maxLineBytes) {}

bool Utf8LineReader::fill() {
    if (ended_) return false;
    // Keep undecoded leftovers (an incomplete sequence) in front of the new bytes.
    raw_.erase(0, rawPos_);
    rawPos_ = 0;
    std::size_t keep = raw_.size();
    raw_.resize(keep + chunkSize_);
    std::size_t n = read_(raw_.data() + keep, chunkSize_);
    raw_.resize(keep + n);
    if (n == 0) {
        ended_ = true;
        decodeUtf8(pending_, raw_.data(), raw_.size(), true);
        raw_.clear();
        return false;
    }
    std::size_t used = decodeUtf8(pending_, raw_.data(), raw_.size(), false);
    rawPos_ = used;
    return true;
}

bool Utf8LineReader::hasBufferedLine() const {
    std::size_t from = pendingPos_;
    if (skipLf_ && from < pending_.size() && pending_[from] == '\n') ++from;
    return findLineEnd(pending_, from) != std::string::npos ||
           pending_.size() - from >= maxLineBytes_;
}

std::optional<std::string> Utf8LineReader::readLine() {
    while (true) {
        if (skipLf_ && pendingPos_ < pending_.size()) {
            if (pending_[pendingPos_] == '\n') ++pendingPos_;
            skipLf_ = false;
        }
        std::size_t end = findLineEnd(pending_, pendingPos_);
        if (end != std::string::npos) {
            std::string line = pending_.substr(pendingPos_, end - pendingPos_);
            skipLf_ = pending_[end] == '\r';
            pendingPos_ = end + 1;
            if (pendingPos_ > 64 * 1024 && pendingPos_ * 2 > pending_.size()) {
                pending_.erase(0, pendingPos_);
                pendingPos_ = 0;
            }
            return line;
        }
        if (pending_.size() - pendingPos_ >= maxLineBytes_) {
            // Cut an over-long line at a character boundary.
            std::size_t cut = pendingPos_ + maxLineBytes_;
            while (cut > pendingPos_ &&
                   (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            std::string line = pending_.substr(pendingPos_, cut - pendingPos_);
            pending_.erase(0, cut);
            pendingPos_ = 0;
            return line;
        }
        if (!fill()) {
            if (skipLf_ && pendingPos_ < pending_.size() && pending_[pendingPos_] == '\n') {
                ++pendingPos_;
            }
            skipLf_ = false;
            std::size_t rest = findLineEnd(pending_, pendingPos_);
            if (rest != std::string::npos) continue;  // the final decode completed lines
            if (pendingPos_ < pending_.size()) {
                std::string line = pending_.substr(pendingPos_);
                pending_.clear();
                pendingPos_ = 0;
                return line;
            }
            pending_.clear();
            pendingPos_ = 0;
            return std::nullopt;
        }
        if (pendingPos_ > 0) {
            pending_.erase(0, pendingPos_);
            pendingPos_ = 0;
        }
    }
}

}  // namespace fennock::connections
