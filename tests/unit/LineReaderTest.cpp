#include <gtest/gtest.h>

#include "connections/Utf8LineReader.hpp"

namespace fennock::connections {
namespace {

// Feeds the reader from fixed chunks, so that a terminator can be split across reads.
std::vector<std::string> readAll(const std::vector<std::string>& chunks) {
    std::size_t next = 0;
    Utf8LineReader reader([&](char* buf, std::size_t n) -> std::size_t {
        if (next >= chunks.size()) return 0;
        const std::string& c = chunks[next++];
        EXPECT_LE(c.size(), n);
        std::copy(c.begin(), c.end(), buf);
        return c.size();
    });
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    return lines;
}

TEST(Utf8LineReader, SplitsAndDecodes) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"lf", {"a\nb\n"}, {"a", "b"}},
        {"cr lf", {"a\r\nb\r\n"}, {"a", "b"}},
        {"cr only", {"a\rb\r"}, {"a", "b"}},
        {"empty lines", {"\n\r\n\r"}, {"", "", ""}},
        {"cr and lf split across reads", {"a\r", "\nb\n"}, {"a", "b"}},
        {"unterminated last line", {"a\nb"}, {"a", "b"}},
        {"line across reads", {"ab", "c\n"}, {"abc"}},
        {"multibyte split across reads", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
        {"malformed byte",
         {"a\xFF"
          "b\n"},
         {"a\xEF\xBF\xBD"
          "b"}},
        {"truncated sequence at end", {"a\xE2\x82"}, {"a\xEF\xBF\xBD"}},
        {"surrogate encoding is malformed",
         {"\xED\xA0\x80\n"},
         {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.chunks), c.lines);
    }
}

TEST(Utf8LineReader, CutsOverlongLines) {
    std::string text(10, 'x');
    bool done = false;
    Utf8LineReader reader(
        [&](char* buf, std::size_t) -> std::size_t {
            if (done) return 0;
            done = true;
            std::copy(text.begin(), text.end(), buf);
            return text.size();
        },
        64, 4);
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"xxxx", "xxxx", "xx"}));
}

}  // namespace
}  // namespace fennock::connections
