#include "connections/LogLineFormatter.hpp"

#include <string_view>

#include "base/Console.hpp"
#include "base/JsonText.hpp"
#include "base/Verbose.hpp"
#include "connections/EscapeDecoder.hpp"
#include "connections/Highlight.hpp"
#include "connections/UrlDecoder.hpp"

namespace fennock::connections::LogLineFormatter {
namespace {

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

bool hasBackslash(const std::string& text) { return text.find('\\') != std::string::npos; }

}  // namespace

std::string format(const std::string& line, const Json& spec) {
    std::string text = line;

    // Both decoding steps fail as one: the text stays as it was before the failing step.
    bool unescapeOn = flagOr(spec, "_unescape", true);
    bool fixEscapeOn = flagOr(spec, "_fixescape", true);
    try {
        // A line without a backslash (or "#033[") comes out of a step as it went in: most
        // lines skip the decoder.
        if (unescapeOn && hasBackslash(text)) {
            // "\x41" becomes "\u0041", so that two-digit hexadecimal escapes decode as well.
            text = EscapeDecoder::decode(replaceAll(text, "\\x", "\\u00"));
        }
        if (fixEscapeOn && (hasBackslash(text) || text.find("#033[") != std::string::npos)) {
            // "#033[", an escape character written out by a logger, becomes ESC "["; every
            // escape left in the text is decoded once more.
            text = EscapeDecoder::decode(replaceAll(text, "#033[", "\\u001b["));
        }
    } catch (const EscapeDecoder::MalformedEscape& e) {
        Console::err(std::string("Unable to unescape log line: ") + e.what());
    }

    if (flagOr(spec, "_urldecode", false)) {
        try {
            text = UrlDecoder::decode(text);
        } catch (const UrlDecoder::MalformedPercent& e) {
            if (verbose()) {
                Console::err(std::string("Unable to URL-decode log line: ") + e.what());
            }
        }
    }

    if (const Json* highlight = member(spec, "_highlight")) {
        text = applyHighlight(*highlight, text);
    }
    return text;
}

}  // namespace fennock::connections::LogLineFormatter
