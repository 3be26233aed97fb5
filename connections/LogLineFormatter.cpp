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

}  // namespace

Settings::Settings(const Json& spec)
    : unescape(flagOr(spec, "_unescape", true)),
      fixEscape(flagOr(spec, "_fixescape", true)),
      urlDecode(flagOr(spec, "_urldecode", false)),
      highlight(member(spec, "_highlight")) {}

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
    if (settings.highlight != nullptr) {
        if (const std::string* prefix = highlightPrefix(*settings.highlight, text)) {
            text = arena.join(*prefix, text, kColourReset);
        }
    }
    return text;
}

std::string format(const std::string& line, const Json& spec) {
    LineArena arena;
    return std::string(format(line, Settings(spec), arena));
}

}  // namespace fennock::connections::LogLineFormatter
