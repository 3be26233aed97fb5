// The substring search of filters and highlights answers what std::string_view::find does,
// wherever the word lies: across the sixteen-byte steps, at the very end, not at all.

#include <gtest/gtest.h>

#include <string>

#include "connections/TextSearch.hpp"

namespace fennock::connections {
namespace {

TEST(TextSearchTest, FindsWhatFindFinds) {
    // A text whose bytes repeat irregularly, so that first and last bytes of many words match
    // in many places.
    std::string text;
    for (int i = 0; i < 70; ++i) text += static_cast<char>('a' + (i * 7 + i / 5) % 5);
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t size = 0; size <= text.size(); size += 3) {
            const std::string_view haystack(text.data(), size);
            for (std::size_t at = 0; at + length <= text.size(); at += 5) {
                const std::string word = text.substr(at, length);
                SCOPED_TRACE("\"" + word + "\" in the first " + std::to_string(size));
                EXPECT_EQ(findText(haystack, word), haystack.find(word));
                const std::string missing = word + "z";
                EXPECT_EQ(findText(haystack, missing), std::string_view::npos);
            }
        }
    }
    EXPECT_EQ(findText("", ""), 0u);
    EXPECT_EQ(findText("GET /a HTTP/1.1 404 ", " 404 "), 15u);
    EXPECT_TRUE(containsText("2026 ERROR x", "ERROR"));
    EXPECT_FALSE(containsText("2026 ERRO", "ERROR"));
}

}  // namespace
}  // namespace fennock::connections
