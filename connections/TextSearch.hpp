#pragma once
// Substring search for the words of filters and the keys of highlights, which every line is
// searched for several times on its way up the tree. Candidates are found sixteen (with AVX2
// thirty-two) positions at a time by the first, second and last bytes of the word together,
// so a byte that is frequent in log text (a blank, a digit) rarely leads to a comparison.
// Pure; any thread.

#include <cstddef>
#include <string_view>

namespace fennock::connections {

// The offset of the first occurrence of `word` in `text`, or std::string_view::npos; the
// empty word occurs at 0. The same answer as text.find(word).
std::size_t findText(std::string_view text, std::string_view word);

inline bool containsText(std::string_view text, std::string_view word) {
    return findText(text, word) != std::string_view::npos;
}

}  // namespace fennock::connections
