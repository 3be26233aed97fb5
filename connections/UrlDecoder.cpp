/*
 * Decodes in one left-to-right pass that copies plain stretches whole and gathers adjacent escapes
 * into a byte buffer for the UTF-8 decoder, giving up with an exception at the first bad escape.
 */
#include "connections/UrlDecoder.hpp"

#include "base/Text.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::connections::UrlDecoder {
namespace {

// The escape at `at` for a message: the "%" and at most the two characters after it, whole.
std::string shownEscape(std::string_view text, std::size_t at) {
    // Continuation bytes stay with their lead byte, so the message never splits a character: "%é1"
    // is shown as all four bytes.
    std::size_t end = at + 1;
    for (int k = 0; k < 2 && end < text.size(); ++k) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return std::string(text.substr(at, end - at));
}

}  // namespace

std::string decode(std::string_view text) {
    std::string out;
    // Enough for any input: even "%FF", three characters, becomes a three-byte U+FFFD.
    out.reserve(text.size());
    std::string bytes;  // the bytes of the current run of escapes
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (c == '%') {
            bytes.clear();
            // A character may span escapes: "%C3%A9" must reach the decoder as two bytes to give
            // "é".
            while (i < n && text[i] == '%') {
                int high = i + 1 < n ? hexDigitValue(text[i + 1]) : -1;
                int low = i + 2 < n ? hexDigitValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    throw MalformedPercent(i + 2 < n
                                               ? "illegal hexadecimal characters in escape \"" +
                                                     shownEscape(text, i) + "\""
                                               : "incomplete escape at the end: \"" +
                                                     shownEscape(text, i) + "\"");
                }
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 3;
            }
            // Final, so a sequence cut off by the run's end becomes U+FFFD: "%C3+" gives U+FFFD
            // and a blank.
            decodeUtf8(out, bytes.data(), bytes.size(), true);
        } else {
            std::size_t next = text.find_first_of("+%", i);
            if (next == std::string_view::npos) next = n;
            out.append(text, i, next - i);
            i = next;
        }
    }
    return out;
}

}  // namespace fennock::connections::UrlDecoder
