#pragma once
// Filter expressions: words joined by "&&" and "||", grouped with parentheses, a leading "!"
// negating one word; a word is true when the line contains it. Read by containers for their
// "_filter" and by the web server for each session's filter; pure, any thread.

#include <optional>
#include <string_view>

namespace fennock::connections {

// Whether `line` passes `expression`. No expression passes every line; an empty, blank or
// malformed one passes none. Keeps no state, takes no lock, allocates nothing.
bool isMatch(std::string_view line, std::optional<std::string_view> expression);

}  // namespace fennock::connections
