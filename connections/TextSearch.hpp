#pragma once
// Substring search for the words of filters and the keys of highlights, which every line is
// searched for several times on its way up the tree. A word with a byte that is rare in log
// text (an upper-case letter, most punctuation) is found by memchr on that byte; a word made
// only of common bytes (blanks, digits, common letters) by its first, second and last bytes
// together, sixteen (with AVX2 thirty-two) positions at a time, so that a blank in the word
// does not stop the search at every blank of the line. Pure; any thread.

#include <cstddef>
#include <string_view>

namespace fennock::connections {

// The offset of the first occurrence of `word` in `text`, or std::string_view::npos; the
// empty word occurs at 0. The same answer as text.find(word).
std::size_t findText(std::string_view text, std::string_view word);

// One word prepared for searching many texts (a filter's word, a highlight's key, for a
// batch): which of its bytes to look for is worked out once. Views the word.
class WordFinder {
  public:
    WordFinder() = default;
    explicit WordFinder(std::string_view word);
    // As findText(text, word).
    std::size_t find(std::string_view text) const;
    bool foundIn(std::string_view text) const { return find(text) != std::string_view::npos; }

  private:
    std::string_view word_;
    std::size_t rare_ = 0;     // the byte looked for by memchr
    bool byRareByte_ = false;  // else by blocks
};

inline bool containsText(std::string_view text, std::string_view word) {
    return findText(text, word) != std::string_view::npos;
}

}  // namespace fennock::connections
