#pragma once
// Filter expressions: words joined by "&&" and "||", grouped with parentheses, a leading "!"
// negating one word; a word is true when the line contains it.

#include <optional>
#include <string>
#include <string_view>

namespace fennock::frontend {

// Whether `line` passes `expression`. No expression passes every line; an empty, blank or
// malformed one passes none. Keeps no state, takes no lock, allocates nothing.
bool isMatch(std::string_view line, std::optional<std::string_view> expression);

// `length` letters drawn at random from a-z and A-Z.
std::string generateBigAlphaKey(int length);

}  // namespace fennock::frontend
