#pragma once
// Small text rules used across the program. All work on UTF-8 text byte by byte: the
// characters they look at (ASCII letters, digits, blanks and control characters) are single
// bytes in UTF-8, and no byte of a longer character can be mistaken for one.

#include <string>
#include <string_view>

namespace fennock {

// The text without leading and trailing characters up to U+0020 (blanks, tabs, line ends,
// other control characters).
std::string trimBlanks(std::string_view text);

// ASCII letters in lower case; everything else unchanged.
std::string asciiLower(std::string_view text);

// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

// A path or a program argument goes to the system as a C string, which a NUL character would
// silently cut short: such a text is an IllegalArgument "<what> holds a NUL character".
void requireNoNul(std::string_view text, const std::string& what);

}  // namespace fennock
