// The start banner: its shape, and a picture in all 26 colours of its palette.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "frontend/StartBanner.hpp"

namespace fennock::frontend {
namespace {

TEST(StartBanner, TwelveLinesInTwentySixColours) {
    const std::string banner = startBanner();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = banner.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(banner.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines.front(), std::string(32, ' '));
    EXPECT_EQ(lines.back(), std::string(12, ' '));
    EXPECT_EQ(banner.back(), '\n');

    // Every colour named by a foreground or background escape.
    std::set<std::string> colours;
    for (const char* layer : {"\x1b[38;2;", "\x1b[48;2;"}) {
        for (auto at = banner.find(layer); at != std::string::npos; at = banner.find(layer, at)) {
            at += std::string(layer).size();
            colours.insert(banner.substr(at, banner.find('m', at) - at));
        }
    }
    EXPECT_EQ(colours.size(), 26u);
}

}  // namespace
}  // namespace fennock::frontend
