#pragma once
// Colouring of lines by a "_highlight" object (substring to prefix), shared by containers and
// the per-line normaliser of file and process sources.

#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace fennock::connections {

// The prefix chosen by `highlight` for `text`: the value of the last key that occurs in the
// text, or nullptr when none does. A `highlight` that is not an object, or a matching key
// whose value is not text, is a TypeError.
const std::string* highlightPrefix(const Json& highlight, std::string_view text);

// prefix + text + ESC "[0m" when a key matches; the text unchanged otherwise.
std::string applyHighlight(const Json& highlight, std::string_view text);

inline constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace fennock::connections
