#include "connections/EscapeDecoder.hpp"

#include "base/Text.hpp"

namespace fennock::connections::EscapeDecoder {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The offset just after `count` characters from `from`, or npos when fewer remain. Counts
// characters, not bytes, so that a message never cuts a character in two.
std::size_t skipCharacters(std::string_view text, std::size_t from, int count) {
    std::size_t i = from;
    for (int k = 0; k < count; ++k) {
        if (i >= text.size()) return std::string_view::npos;
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

void appendUtf8(std::string& out, char32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = kReplacement;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    // A high surrogate waits here for a low one from the escape right after it; anything else
    // in between leaves it alone, and a lone surrogate is no character.
    char32_t high = 0;
    auto dropHigh = [&] {
        if (high != 0) appendUtf8(out, kReplacement);
        high = 0;
    };

    std::size_t i = 0;
    while (i < n) {
        std::size_t backslash = text.find('\\', i);
        if (backslash == std::string_view::npos) backslash = n;
        if (backslash > i) {
            dropHigh();
            out.append(text, i, backslash - i);
        }
        i = backslash;
        if (i >= n) break;
        if (i + 1 >= n) {  // a backslash last in the text is dropped
            i = n;
            break;
        }
        char c = text[i + 1];

        if (isOctal(c)) {
            // Up to three digits, the third only while the value stays within a byte.
            dropHigh();
            int digits = c <= '3' ? 3 : 2;
            char32_t value = static_cast<char32_t>(c - '0');
            std::size_t j = i + 2;
            for (int k = 1; k < digits && j < n && isOctal(text[j]); ++k, ++j) {
                value = value * 8 + static_cast<char32_t>(text[j] - '0');
            }
            appendUtf8(out, value);
            i = j;
            continue;
        }

        if (c == 'u') {
            std::size_t j = i + 2;
            while (j < n && text[j] == 'u') ++j;
            if (j < n && text[j] == '+') ++j;
            std::size_t end = skipCharacters(text, j, 4);
            if (end == std::string_view::npos) {
                throw MalformedEscape("fewer than four hexadecimal digits after \\u: \"" +
                                      std::string(text.substr(i)) + "\"");
            }
            char32_t unit = 0;
            bool hex = end - j == 4;
            for (std::size_t k = j; hex && k < end; ++k) {
                int v = hexDigitValue(text[k]);
                hex = v >= 0;
                unit = unit * 16 + static_cast<char32_t>(v);
            }
            if (!hex) {
                throw MalformedEscape("not a hexadecimal number after \\u: \"" +
                                      std::string(text.substr(i, end - i)) + "\"");
            }
            if (isHighSurrogate(unit)) {
                dropHigh();
                high = unit;
            } else if (isLowSurrogate(unit) && high != 0) {
                appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
            } else {
                dropHigh();
                appendUtf8(out, unit);  // a lone low surrogate becomes U+FFFD there
            }
            i = end;
            continue;
        }

        dropHigh();
        switch (c) {
            case 'b':
                out.push_back('\b');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
            case '"':
            case '\'':
                out.push_back(c);
                break;
            default:
                // Any other character: the backslash goes, the character is read as usual.
                i += 1;
                continue;
        }
        i += 2;
    }
    dropHigh();
    return out;
}

}  // namespace fennock::connections::EscapeDecoder
