#pragma once
// The backslash-escape decoder of the line normaliser.
//
// Our own code on purpose: no library decodes exactly this set of rules (octal escapes of up
// to three digits, "\u" with any number of extra "u" characters and an optional "+", a lone
// backslash before any other character dropped instead of refused), and the normaliser's
// output must not change with a library's idea of escapes.
//
// One pass from left to right; what it produces is not scanned again. Input and output are
// UTF-8: "\uXXXX" code units become characters (a high and a low surrogate written as two
// escapes in a row become one character, a lone surrogate becomes U+FFFD), and an octal escape
// gives the character U+0000..U+00FF with that code. Stateless; any thread may call it.

#include <string>
#include <string_view>

#include "base/Errors.hpp"

namespace fennock::connections::EscapeDecoder {

// A "\u" escape without four hexadecimal digits after it. The message shows the offending
// characters.
struct MalformedEscape : IllegalArgument {
    explicit MalformedEscape(const std::string& message) : IllegalArgument(message) {}
};

// `text` with every escape decoded; throws MalformedEscape at the first malformed one.
std::string decode(std::string_view text);

// Appends the UTF-8 encoding of a Unicode scalar value (U+FFFD for a surrogate or a value
// beyond U+10FFFF).
void appendUtf8(std::string& out, char32_t code);

}  // namespace fennock::connections::EscapeDecoder
