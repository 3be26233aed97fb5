#pragma once
// Filter expressions: words joined by "&&" and "||", grouped with parentheses, a leading "!"
// negating one word; a word is true when the line contains it. Read by containers for their
// "_filter" and by the web server for each session's filter; pure, any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "connections/TextSearch.hpp"

namespace fennock::connections {

// Whether `line` passes `expression`. No expression passes every line; an empty, blank or
// malformed one passes none. Keeps no state, takes no lock, allocates nothing.
bool isMatch(std::string_view line, std::optional<std::string_view> expression);

// An expression read once for testing many lines (a container's "_filter" for a batch): the
// same answers as isMatch, without reading the expression again for every line. It views the
// expression's text, which must outlive it until the next assign. Reuses its memory.
class CompiledFilter {
  public:
    // No expression passes every line.
    void assign(std::optional<std::string_view> expression);
    bool matches(std::string_view line) const;

    struct Piece {
        unsigned char kind;
        std::string_view text;
        WordFinder finder;  // for a word: the word without its "!"
        bool negated = false;
    };

  private:
    std::vector<Piece> pieces_;
    bool present_ = false;
};

}  // namespace fennock::connections
