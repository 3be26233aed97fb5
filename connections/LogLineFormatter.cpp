#include "connections/LogLineFormatter.hpp"

#include <cstring>
#include <string_view>

#include "base/Console.hpp"
#include "base/JsonText.hpp"
#include "base/Verbose.hpp"
#include "connections/EscapeDecoder.hpp"
#include "connections/Highlight.hpp"
#include "connections/UrlDecoder.hpp"

namespace fennock::connections::LogLineFormatter {
namespace {

constexpr std::string_view kWrittenEscape = "#033[";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(text.size() + text.size() / 8);
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos;
         found = text.find(from, start)) {
        result.append(text, start, found - start).append(to);
        start = found + from.size();
    }
    result.append(text, start, std::string_view::npos);
    return result;
}

bool hasByte(std::string_view text, char c) {
    return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr;
}

// Steps 1 and 2. A line without a backslash (or "#033[") comes out of both as it went in.
bool decodesEscapes(std::string_view text, const Settings& s) {
    if (!s.unescape && !s.fixEscape) return false;
    if (hasByte(text, '\\')) return true;
    return s.fixEscape && text.find(kWrittenEscape) != std::string_view::npos;
}

// Both decoding steps fail as one: the text stays as it was before the failing step.
std::string decodeEscapes(std::string_view line, const Settings& s) {
    std::string text(line);
    try {
        if (s.unescape && hasByte(text, '\\')) {
            // "\x41" becomes "\u0041", so that two-digit hexadecimal escapes decode as well.
            text = EscapeDecoder::decode(replaceAll(text, "\\x", "\\u00"));
        }
        if (s.fixEscape &&
            (hasByte(text, '\\') || text.find(kWrittenEscape) != std::string::npos)) {
            // "#033[", an escape character written out by a logger, becomes ESC "["; every
            // escape left in the text is decoded once more.
            text = EscapeDecoder::decode(replaceAll(text, kWrittenEscape, "\\u001b["));
        }
    } catch (const EscapeDecoder::MalformedEscape& e) {
        Console::err(std::string("Unable to unescape log line: ") + e.what());
    }
    return text;
}

// Step 3. Text without "%" and "+" decodes to itself.
bool urlDecodes(std::string_view text) { return hasByte(text, '%') || hasByte(text, '+'); }

void urlDecode(std::string& text) {
    try {
        text = UrlDecoder::decode(text);
    } catch (const UrlDecoder::MalformedPercent& e) {
        if (verbose()) Console::err(std::string("Unable to URL-decode log line: ") + e.what());
    }
}

// The next place in a block of text where a byte (or a text) occurs, found again only once the
// reading has passed it.
class NextMark {
  public:
    NextMark(std::string_view mark, bool wanted, const char* end)
        : mark_(mark), end_(end), at_(wanted ? nullptr : end) {}

    // True when the mark occurs before `lineEnd`, looking from `lineStart` on.
    bool within(const char* lineStart, const char* lineEnd) {
        if (at_ == nullptr || at_ < lineStart) at_ = find(lineStart);
        return at_ < lineEnd;
    }

  private:
    // By its first byte, which is rare in log text ("\\", "#", "%", "+"), then the rest.
    const char* find(const char* from) const {
        for (;;) {
            const void* found = std::memchr(from, mark_[0], static_cast<std::size_t>(end_ - from));
            if (found == nullptr) return end_;
            const char* at = static_cast<const char*>(found);
            if (static_cast<std::size_t>(end_ - at) >= mark_.size() &&
                std::memcmp(at, mark_.data(), mark_.size()) == 0) {
                return at;
            }
            from = at + 1;
        }
    }

    std::string_view mark_;
    const char* end_;
    const char* at_;  // the occurrence found last, end_ for none, nullptr before the first look
};

}  // namespace

void Settings::assign(const Json& spec) {
    unescape = flagOr(spec, "_unescape", true);
    fixEscape = flagOr(spec, "_fixescape", true);
    urlDecode = flagOr(spec, "_urldecode", false);
    highlight.assign(member(spec, "_highlight"));
}

std::string_view format(std::string_view line, const Settings& settings, LineArena& arena) {
    std::string_view text = line;
    const bool decode = decodesEscapes(line, settings);
    const bool url = settings.urlDecode && urlDecodes(line);
    if (decode || url) {
        // The slow road, for the few lines that hold escapes or percent signs.
        std::string changed = decode ? decodeEscapes(line, settings) : std::string(line);
        if (settings.urlDecode && urlDecodes(changed)) urlDecode(changed);
        text = arena.join(changed);
    }
    if (const std::string* prefix = settings.highlight.prefix(text)) {
        text = arena.join(*prefix, text, kColourReset);
    }
    return text;
}

void formatLines(std::span<const std::string_view> lines, const Settings& settings,
                 LineArena& arena, std::vector<std::string_view>& out) {
    if (lines.empty()) return;
    // The lines of one read lie one after the other in the reader's buffer; lines from
    // anywhere else are formatted one by one.
    const char* begin = lines.front().data();
    const char* end = begin;
    for (std::string_view line : lines) {
        if (line.data() < end) {
            for (std::string_view each : lines) out.push_back(format(each, settings, arena));
            return;
        }
        end = line.data() + line.size();
    }
    const bool escapes = settings.unescape || settings.fixEscape;
    NextMark backslash("\\", escapes, end);
    NextMark written(kWrittenEscape, settings.fixEscape, end);
    NextMark percent("%", settings.urlDecode, end);
    NextMark plus("+", settings.urlDecode, end);
    for (std::string_view line : lines) {
        const char* lineEnd = line.data() + line.size();
        if (backslash.within(line.data(), lineEnd) || written.within(line.data(), lineEnd) ||
            percent.within(line.data(), lineEnd) || plus.within(line.data(), lineEnd)) {
            out.push_back(format(line, settings, arena));
            continue;
        }
        const std::string* prefix = settings.highlight.prefix(line);
        out.push_back(prefix != nullptr ? arena.join(*prefix, line, kColourReset) : line);
    }
}

std::string format(const std::string& line, const Json& spec) {
    LineArena arena;
    return std::string(format(line, Settings(spec), arena));
}

}  // namespace fennock::connections::LogLineFormatter
