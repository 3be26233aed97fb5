#include "connections/Utf8LineReader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace fennock::connections {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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

// Bytes up to the first one with its high bit set, eight at a time: the common case for log
// text, which is nearly all ASCII.
std::size_t asciiPrefix(const unsigned char* p, std::size_t size) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i + 32 <= size) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
        i += 32;
    }
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word & kHigh) break;
        i += 8;
    }
    while (i < size && p[i] < 0x80) ++i;
    return i;
}

std::size_t pageRounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// The read buffer is mapped on its own rather than taken from malloc: it is large, and when a
// follower goes idle its pages go straight back to the system instead of staying resident in
// the thread's malloc arena.
char* mapBuffer(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
}

void unmapBuffer(char* p, std::size_t bytes) {
    if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace

std::size_t validUtf8Prefix(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        i += asciiPrefix(p + i, size - i);
        if (i >= size) break;
        std::size_t bad = 1;
        int len = sequenceLength(p + i, size - i, &bad);
        if (len <= 0) break;
        i += static_cast<std::size_t>(len);
    }
    return i;
}

std::size_t decodeUtf8(std::string& out, const char* data, std::size_t size, bool final) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        std::size_t start = i;
        i += asciiPrefix(p + i, size - i);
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

struct Utf8LineReader::Next {
    bool found = false;
    std::size_t start = 0;  // the line is [start, end)
    std::size_t end = 0;
    std::size_t next = 0;  // where the line after it starts
    bool skipLf = false;
    bool afterCut = false;
    std::size_t scanned = 0;  // searched without finding a terminator up to here
};

Utf8LineReader::Utf8LineReader(ReadFn read, std::size_t chunkSize, std::size_t maxLineBytes)
    : read_(std::move(read)),
      chunkSize_(std::max<std::size_t>(chunkSize, 1)),
      maxLineBytes_(std::max<std::size_t>(maxLineBytes, 4)) {}

Utf8LineReader::~Utf8LineReader() { unmapBuffer(buffer_, capacity_); }

Utf8LineReader::Utf8LineReader(Utf8LineReader&& other) noexcept
    : read_(std::move(other.read_)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      pos_(other.pos_),
      scan_(other.scan_),
      valid_(other.valid_),
      end_(other.end_),
      cr_(other.cr_),
      crEnd_(other.crEnd_),
      chunkSize_(other.chunkSize_),
      maxLineBytes_(other.maxLineBytes_),
      skipLf_(other.skipLf_),
      afterCut_(other.afterCut_),
      ended_(other.ended_),
      lines_(std::move(other.lines_)) {
    other.pos_ = other.scan_ = other.valid_ = other.end_ = 0;
}

Utf8LineReader& Utf8LineReader::operator=(Utf8LineReader&& other) noexcept {
    if (this != &other) {
        Utf8LineReader moved(std::move(other));
        std::swap(read_, moved.read_);
        std::swap(buffer_, moved.buffer_);
        std::swap(capacity_, moved.capacity_);
        pos_ = moved.pos_;
        scan_ = moved.scan_;
        valid_ = moved.valid_;
        end_ = moved.end_;
        cr_ = moved.cr_;
        crEnd_ = moved.crEnd_;
        chunkSize_ = moved.chunkSize_;
        maxLineBytes_ = moved.maxLineBytes_;
        skipLf_ = moved.skipLf_;
        afterCut_ = moved.afterCut_;
        ended_ = moved.ended_;
        std::swap(lines_, moved.lines_);
    }
    return *this;
}

void Utf8LineReader::growTo(std::size_t bytes) {
    std::size_t capacity = pageRounded(std::max(bytes, capacity_ * 2));
    char* fresh = mapBuffer(capacity);
    if (end_ > 0) std::memcpy(fresh, buffer_, end_);
    unmapBuffer(buffer_, capacity_);
    buffer_ = fresh;
    capacity_ = capacity;
}

void Utf8LineReader::compact() {
    if (pos_ == 0) return;
    std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
    scan_ -= pos_;
    valid_ -= pos_;
    end_ -= pos_;
    // A CR before the new front was consumed with its line: it is looked for again.
    cr_ = (cr_ != kNone && cr_ >= pos_) ? cr_ - pos_ : kNone;
    crEnd_ = crEnd_ > pos_ ? crEnd_ - pos_ : 0;
    pos_ = 0;
}

void Utf8LineReader::releaseMemory() {
    compact();
    if (end_ == 0) {
        unmapBuffer(buffer_, capacity_);
        buffer_ = nullptr;
        capacity_ = 0;
        return;
    }
    std::size_t capacity = pageRounded(end_);
    if (capacity >= capacity_) return;
    char* fresh = mapBuffer(capacity);
    std::memcpy(fresh, buffer_, end_);
    unmapBuffer(buffer_, capacity_);
    buffer_ = fresh;
    capacity_ = capacity;
}

void Utf8LineReader::checkNewBytes(bool final) {
    valid_ += validUtf8Prefix(buffer_ + valid_, end_ - valid_);
    if (valid_ == end_) return;
    std::size_t bad = 1;
    int len = sequenceLength(reinterpret_cast<const unsigned char*>(buffer_ + valid_),
                             end_ - valid_, &bad);
    if (len < 0 && !final) return;  // an unfinished character: its rest comes with the next read
    // Malformed bytes: the rest is decoded with replacements, which may make it longer.
    std::string decoded;
    std::size_t used = decodeUtf8(decoded, buffer_ + valid_, end_ - valid_, final);
    std::string rest(buffer_ + valid_ + used, end_ - valid_ - used);
    std::size_t at = valid_;
    if (at + decoded.size() + rest.size() > capacity_) growTo(at + decoded.size() + rest.size());
    std::memcpy(buffer_ + at, decoded.data(), decoded.size());
    std::memcpy(buffer_ + at + decoded.size(), rest.data(), rest.size());
    valid_ = at + decoded.size();
    end_ = valid_ + rest.size();
}

bool Utf8LineReader::fill() {
    if (ended_) return false;
    if (capacity_ - end_ < chunkSize_) {
        compact();
        // After an over-long line the buffer goes back to its usual size.
        if (capacity_ > 8 * chunkSize_ && end_ <= chunkSize_) {
            char* fresh = mapBuffer(pageRounded(2 * chunkSize_));
            if (end_ > 0) std::memcpy(fresh, buffer_, end_);
            unmapBuffer(buffer_, capacity_);
            buffer_ = fresh;
            capacity_ = pageRounded(2 * chunkSize_);
        }
        if (capacity_ - end_ < chunkSize_) growTo(end_ + chunkSize_);
    }
    std::size_t n = read_(buffer_ + end_, chunkSize_);
    if (n == 0) {
        ended_ = true;
        checkNewBytes(true);
        return false;
    }
    end_ += n;
    checkNewBytes(false);
    return true;
}

std::size_t Utf8LineReader::nextCr(std::size_t from) const {
    if (cr_ != kNone && cr_ >= from) return cr_;
    std::size_t start = std::max(from, crEnd_);
    if (start < valid_) {
        const void* found = std::memchr(buffer_ + start, '\r', valid_ - start);
        if (found != nullptr) {
            cr_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_);
            crEnd_ = cr_ + 1;
            return cr_;
        }
    }
    cr_ = kNone;
    crEnd_ = std::max(crEnd_, valid_);
    return kNone;
}

Utf8LineReader::Next Utf8LineReader::findNext() const {
    Next n;
    std::size_t p = pos_;
    bool skip = skipLf_, afterCut = afterCut_;
    // The LF of a CR LF pair, and a terminator right after a cut, end no line of their own.
    while (p < valid_ && (skip || afterCut)) {
        const char c = buffer_[p];
        if (afterCut) {
            afterCut = false;
            if (c == '\n') {
                ++p;
            } else if (c == '\r') {
                ++p;
                skip = true;
            }
            continue;
        }
        skip = false;
        if (c == '\n') ++p;
    }
    n.start = p;
    n.next = p;
    n.skipLf = skip;
    n.afterCut = afterCut;
    n.scanned = std::max(scan_, p);
    if (p >= valid_) return n;  // nothing left to look at
    const std::size_t limit = std::min(valid_, p + maxLineBytes_);
    const std::size_t from = std::max(scan_, p);
    std::size_t terminator = kNone;
    if (from < limit) {
        const void* lf = std::memchr(buffer_ + from, '\n', limit - from);
        std::size_t lfAt = lf != nullptr
                               ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_)
                               : kNone;
        std::size_t crAt = nextCr(from);
        terminator = std::min(lfAt, crAt < limit ? crAt : kNone);
    }
    if (terminator != kNone) {
        n.found = true;
        n.end = terminator;
        n.next = terminator + 1;
        n.skipLf = buffer_[terminator] == '\r';
        n.afterCut = false;
        n.scanned = n.next;
        return n;
    }
    if (valid_ - p >= maxLineBytes_) {
        // Cut at the fixed length, or just before a character the cut would split.
        std::size_t cut = p + maxLineBytes_;
        std::size_t lead = cut - 1;
        while (lead > p && (static_cast<unsigned char>(buffer_[lead]) & 0xC0) == 0x80) --lead;
        std::size_t bad = 1;
        int len = sequenceLength(reinterpret_cast<const unsigned char*>(buffer_ + lead),
                                 valid_ - lead, &bad);
        if (len > 0 && lead + static_cast<std::size_t>(len) > cut) cut = lead;
        n.found = true;
        n.end = cut;
        n.next = cut;
        n.skipLf = false;
        n.afterCut = true;
        n.scanned = cut;
        return n;
    }
    if (ended_) {
        // Text after the last terminator is the last line.
        n.found = true;
        n.end = valid_;
        n.next = valid_;
        n.scanned = valid_;
        return n;
    }
    n.scanned = limit;
    return n;
}

bool Utf8LineReader::nextLine(std::string_view& line) {
    Next n = findNext();
    pos_ = n.next;
    scan_ = n.scanned;
    skipLf_ = n.skipLf;
    afterCut_ = n.afterCut;
    if (!n.found) return false;
    line = std::string_view(buffer_ + n.start, n.end - n.start);
    return true;
}

bool Utf8LineReader::hasBufferedLine() const { return findNext().found; }

std::optional<std::string> Utf8LineReader::readLine() {
    lines_.clear();
    for (;;) {
        std::string_view line;
        if (nextLine(line)) return std::string(line);
        if (ended_ || !fill()) {
            if (nextLine(line)) return std::string(line);
            return std::nullopt;
        }
    }
}

void Utf8LineReader::takeLfLines() {
    // Nothing pending from the line before, and up to the next CR: the lines are what lies
    // between line feeds, as long as none is over-long.
    if (skipLf_ || afterCut_ || pos_ >= valid_) return;
    const std::size_t cr = nextCr(std::max(scan_, pos_));
    const std::size_t stop = cr == kNone ? valid_ : cr;
    const char* data = buffer_;
    std::size_t at = pos_;
    while (at < stop) {
        const std::size_t limit = std::min(stop, at + maxLineBytes_);
        const void* lf = std::memchr(data + at, '\n', limit - at);
        if (lf == nullptr) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        lines_.emplace_back(data + at, end - at);
        at = end + 1;
    }
    pos_ = at;
    scan_ = std::max(scan_, at);
}

std::span<const std::string_view> Utf8LineReader::readLines() {
    lines_.clear();
    for (;;) {
        takeLfLines();
        std::string_view line;
        while (nextLine(line)) lines_.push_back(line);
        if (!lines_.empty() || ended_) return lines_;
        // Nothing is pending in lines_, so the buffer may move.
        fill();
    }
}

}  // namespace fennock::connections
