#pragma once
// Lines out of a byte stream, as every reader of the program needs them (followed files,
// child output, listing commands, standard input):
// - bytes are decoded as UTF-8; each malformed sequence becomes one U+FFFD, so every line is
//   valid UTF-8;
// - a line ends at LF, CR or CR LF, the terminator not part of it; a CR and an LF that arrive
//   in separate reads end one line only;
// - text after the last terminator is a last line when the stream ends.
// A line longer than `maxLineBytes` is delivered in pieces of that length (a piece ends early
// only where the cut would split a character), whichever way the reads fall, so memory stays
// bounded however long a line is; a terminator right after a cut ends the piece before it and
// makes no line of its own.
//
// Bytes are read in large blocks straight into one buffer and checked in place: text that is
// already valid UTF-8 (all of it, nearly always) is never copied, and readLines() answers the
// lines of a block as views into that buffer. Used by one thread at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennock::connections {

class Utf8LineReader {
  public:
    // Reads up to n bytes into buf; returns 0 at the end of the stream. May block; may throw.
    using ReadFn = std::function<std::size_t(char* buf, std::size_t n)>;

    static constexpr std::size_t kDefaultMaxLineBytes = 1 << 20;

    explicit Utf8LineReader(ReadFn read, std::size_t chunkSize = 64 * 1024,
                            std::size_t maxLineBytes = kDefaultMaxLineBytes);
    ~Utf8LineReader();
    Utf8LineReader(const Utf8LineReader&) = delete;
    Utf8LineReader& operator=(const Utf8LineReader&) = delete;
    Utf8LineReader(Utf8LineReader&& other) noexcept;
    Utf8LineReader& operator=(Utf8LineReader&& other) noexcept;

    // The next line, or nullopt once the stream has ended and every line was returned.
    std::optional<std::string> readLine();

    // Every line that what has been read holds, in order; reads (once) only when it holds none.
    // The views point into the reader and stay valid until the next call of any member. Empty
    // once the stream has ended and every line was returned.
    std::span<const std::string_view> readLines();

    // True when a line can be answered from data already read, without reading again.
    bool hasBufferedLine() const;

    // Gives back the read buffer while the reader waits for a long time (an idle follower):
    // only the bytes of an unfinished line are kept. The next read takes a buffer again.
    void releaseMemory();

  private:
    struct Next;  // where the next line lies in the buffer, worked out without consuming it

    Next findNext() const;
    // The next line out of the buffer, consuming it; false when none is complete yet (or, at
    // the end of the stream, when nothing is left).
    bool nextLine(std::string_view& line);
    bool fill();  // false at end of stream
    // The quick way for the common case: takes the lines that end in LF into lines_.
    void takeLfLines();
    void growTo(std::size_t bytes);
    void compact();  // moves what is left to the front of the buffer
    void checkNewBytes(bool final);
    // The first CR at or after `from` in the checked text, or none; remembered, so that text
    // without CR is searched for one only once.
    std::size_t nextCr(std::size_t from) const;

    ReadFn read_;
    char* buffer_ = nullptr;  // [pos_, valid_) decoded text, [valid_, end_) an unfinished sequence
    std::size_t capacity_ = 0;
    std::size_t pos_ = 0;    // start of the next line
    std::size_t scan_ = 0;   // searched for a terminator up to here, from pos_
    std::size_t valid_ = 0;  // bytes checked as UTF-8
    std::size_t end_ = 0;    // bytes read
    mutable std::size_t cr_ = static_cast<std::size_t>(-1);  // a CR found by nextCr, or none
    mutable std::size_t crEnd_ = 0;  // no CR before here (from where it was last looked for)
    std::size_t chunkSize_;
    std::size_t maxLineBytes_;
    bool skipLf_ = false;    // the last line ended at a CR; an LF right after it is its pair
    bool afterCut_ = false;  // the last piece was cut; a terminator right after it ends it
    bool ended_ = false;
    std::vector<std::string_view> lines_;
};

// Appends `size` bytes to `out`, replacing each malformed UTF-8 sequence by U+FFFD. An
// incomplete sequence at the end is left unconsumed unless `final`; returns bytes consumed.
std::size_t decodeUtf8(std::string& out, const char* data, std::size_t size, bool final);

// The length of the longest start of `data` that is valid UTF-8 made of whole characters.
std::size_t validUtf8Prefix(const char* data, std::size_t size);

}  // namespace fennock::connections
