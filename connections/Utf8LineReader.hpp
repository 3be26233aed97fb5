#pragma once
// Lines out of a byte stream, as every reader of the program needs them (followed files,
// child output, listing commands, standard input):
// - bytes are decoded as UTF-8; each malformed sequence becomes one U+FFFD, so every line is
//   valid UTF-8;
// - a line ends at LF, CR or CR LF, the terminator not part of it; a CR and an LF that arrive
//   in separate reads end one line only;
// - text after the last terminator is a last line when the stream ends.
// A line longer than `maxLineBytes` is cut there and delivered in pieces, so memory stays
// bounded however long a line is.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace fennock::connections {

class Utf8LineReader {
  public:
    // Reads up to n bytes into buf; returns 0 at the end of the stream. May block; may throw.
    using ReadFn = std::function<std::size_t(char* buf, std::size_t n)>;

    static constexpr std::size_t kDefaultMaxLineBytes = 1 << 20;

    explicit Utf8LineReader(ReadFn read, std::size_t chunkSize = 64 * 1024,
                            std::size_t maxLineBytes = kDefaultMaxLineBytes);

    // The next line, or nullopt once the stream has ended and every line was returned.
    std::optional<std::string> readLine();

    // True when readLine() can answer from data already read, without reading again.
    bool hasBufferedLine() const;

  private:
    bool fill();  // false at end of stream

    ReadFn read_;
    std::string raw_;  // bytes read and not yet decoded
    std::size_t rawPos_ = 0;
    std::string pending_;  // decoded text not yet returned
    std::size_t pendingPos_ = 0;
    std::size_t chunkSize_;
    std::size_t maxLineBytes_;
    bool skipLf_ = false;  // the last line ended at a CR; an LF right after it is its pair
    bool ended_ = false;
};

// Appends `size` bytes to `out`, replacing each malformed UTF-8 sequence by U+FFFD. An
// incomplete sequence at the end is left unconsumed unless `final`; returns bytes consumed.
std::size_t decodeUtf8(std::string& out, const char* data, std::size_t size, bool final);

}  // namespace fennock::connections
