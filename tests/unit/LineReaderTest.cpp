#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "connections/Utf8LineReader.hpp"

namespace fennock::connections {
namespace {

// Feeds the reader from fixed chunks, so that a terminator can be split across reads.
std::vector<std::string> readAll(const std::vector<std::string>& chunks) {
    std::size_t next = 0;
    Utf8LineReader reader([&](char* buf, std::size_t n) -> std::size_t {
        // Returning 0 is how the source tells the reader that the stream has ended.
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

// Feeds `text` in reads of at most `step` bytes to a reader that cuts lines at `maxLine`.
std::vector<std::string> readInSteps(const std::string& text, std::size_t step,
                                     std::size_t maxLine) {
    std::size_t at = 0;
    Utf8LineReader reader(
        [&](char* buf, std::size_t n) -> std::size_t {
            std::size_t size = std::min({step, n, text.size() - at});
            std::copy_n(text.data() + at, size, buf);
            at += size;
            return size;
        },
        64, maxLine);
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    return lines;
}

TEST(Utf8LineReader, CutsOverlongLinesAtAFixedLengthWhereverReadsFall) {
    const std::string x4(4, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"shorter than the limit", "xxx\nnext\n", {"xxx", "next"}},
        {"exactly the limit, terminator after it", x4 + "\nnext\n", {x4, "next"}},
        {"exactly the limit, CR LF after it", x4 + "\r\nnext\n", {x4, "next"}},
        {"exactly the limit, CR after it", x4 + "\rnext\n", {x4, "next"}},
        {"one byte over", x4 + "y\nnext\n", {x4, "y", "next"}},
        {"twice the limit", x4 + x4 + "\nnext\n", {x4, x4, "next"}},
        {"empty line after a cut line stays", x4 + "\n\nnext\n", {x4, "", "next"}},
        {"unterminated at the end", x4 + "yy", {x4, "yy"}},
        {"a character the cut would split moves to the next piece",
         "abc\xC3\xA9\n",
         {"abc", "\xC3\xA9"}},
        {"a character that ends at the cut stays", "ab\xC3\xA9z\n", {"ab\xC3\xA9", "z"}},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {1u, 2u, 3u, 4u, 5u, 7u, 64u}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
            EXPECT_EQ(readInSteps(c.text, step, 4), c.lines);
        }
    }
}

// Many reads, so that what is left of the buffer moves to its front again and again.
TEST(Utf8LineReader, KeepsSplittingRightOverManyReads) {
    const char* ends[] = {"\n", "\r\n", "\r"};
    for (const char* end : ends) {
        for (std::size_t step : {7u, 64u, 4093u}) {
            SCOPED_TRACE(std::to_string(step) + " bytes a read, ends of " +
                         std::to_string(std::string(end).size()) + " byte(s)");
            std::string text;
            std::vector<std::string> lines;
            for (int i = 0; i < 3000; ++i) {
                lines.push_back("line " + std::to_string(i) + (i % 3 == 0 ? " \xC3\xA9" : ""));
                text += lines.back() + end;
            }
            EXPECT_EQ(readInSteps(text, step, 1 << 20), lines);
        }
    }
}

// Every read ends right after a line end, so the CR of the last line read lies before the
// front the buffer moves to.
TEST(Utf8LineReader, ReadsEndingAtALineEndLoseNoLineEnd) {
    for (std::string end : {"\r", "\r\n"}) {
        SCOPED_TRACE(end.size());
        std::string text;
        std::vector<std::string> lines;
        for (int i = 0; i < 3000; ++i) {
            std::string line = std::to_string(100000 + i);
            lines.push_back(line);
            text += line + end;
        }
        EXPECT_EQ(readInSteps(text, 6 + end.size(), 1 << 20), lines);
    }
}

TEST(Utf8LineReader, ReadLinesAnswersEveryBufferedLineAtOnce) {
    std::vector<std::string> chunks = {"a\nbb\r\nccc", "\nd\r", "\ne"};
    std::size_t next = 0;
    int reads = 0;
    Utf8LineReader reader([&](char* buf, std::size_t) -> std::size_t {
        ++reads;
        if (next >= chunks.size()) return 0;
        const std::string& c = chunks[next++];
        std::copy(c.begin(), c.end(), buf);
        return c.size();
    });
    auto copy = [](std::span<const std::string_view> lines) {
        return std::vector<std::string>(lines.begin(), lines.end());
    };
    EXPECT_EQ(copy(reader.readLines()), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(reader.hasBufferedLine());
    EXPECT_EQ(copy(reader.readLines()), (std::vector<std::string>{"ccc", "d"}));
    reader.releaseMemory();  // what an idle follower does: nothing is lost
    EXPECT_EQ(copy(reader.readLines()), (std::vector<std::string>{"e"}));
    EXPECT_TRUE(reader.readLines().empty());
    EXPECT_FALSE(reader.readLine());
}

}  // namespace
}  // namespace fennock::connections
