#pragma once
// Decoding of form-encoded text ("application/x-www-form-urlencoded"), as the line normaliser
// applies it to lines that ask for it: "+" becomes a blank, and each run of consecutive "%XX"
// escapes gives one byte per escape, the bytes of a run decoded together as UTF-8 (a malformed
// sequence becomes U+FFFD). Every other character is copied unchanged.
//
// Written here rather than taken from Boost.URL: that library is built separately and is not
// part of this build, and the decoding is a dozen lines; the UTF-8 repair is the line reader's.
// Stateless; any thread may call it.

#include <string>
#include <string_view>

#include "base/Errors.hpp"

namespace fennock::connections::UrlDecoder {

// A "%" not followed by two hexadecimal digits. The message shows the offending characters.
struct MalformedPercent : IllegalArgument {
    explicit MalformedPercent(const std::string& message) : IllegalArgument(message) {}
};

// `text` decoded; throws MalformedPercent at the first "%" without two hexadecimal digits.
std::string decode(std::string_view text);

}  // namespace fennock::connections::UrlDecoder
