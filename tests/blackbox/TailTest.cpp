// Following files through the real program: a configuration with "tail" sources, run with the
// console output on, as a user runs it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

// Both ends are included: 6 to 15 gives ten lines.
std::string numberedLines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

class TailTest : public ::testing::Test {
  protected:
    // The program starts in the test's folder, so sources can name their files by relative paths.
    std::unique_ptr<Process> startWith(const Json& sources) {
        writeFile(dir_ / "conf.json", Json{{"_sources", sources}}.dump());
        RunOptions options;
        options.cwd = dir_.path();
        return startFennock({"-f", "conf.json", "-s"}, options);
    }

    TempDir dir_;
};

TEST_F(TailTest, PrintsTheLastTenLinesThenEveryAppendedLine) {
    writeFile(dir_ / "app.log", numberedLines(1, 15));
    auto p = startWith({{{"_type", "tail"}, {"_file", "app.log"}}});
    ASSERT_TRUE(p->waitForOutText("line 15\n")) << p->err();
    // Of the 15 lines the first five are skipped, leaving 6 to 15.
    EXPECT_EQ(p->out(), numberedLines(6, 15));

    // The raw string puts the escapes into the file as visible characters, a backslash and "x1b"
    // in one place and "#033" in the other.
    appendFile(dir_ / "app.log",
               "appended\n"
               R"(\x1b[1mbold #033[0m)"
               "\n");
    // Escapes decoded, also the written-out one.
    const std::string expected = numberedLines(6, 15) + "appended\n\x1b[1mbold \x1b[0m\n";
    // Waits for the length and not for the text, so that wrong output ends the wait too and the
    // comparison shows the difference.
    p->waitForOut([&](const std::string& out) { return out.size() >= expected.size(); });
    EXPECT_EQ(p->out(), expected) << p->err();
    EXPECT_EQ(p->err(), "");
}

TEST_F(TailTest, AMissingFileIsReportedAndTheOthersGoOn) {
    writeFile(dir_ / "here.log", "first\n");
    // The missing file comes first, so its failure must not stop the source after it.
    auto p = startWith({{{"_type", "tail"}, {"_file", "missing.log"}},
                        {{"_type", "tail"}, {"_file", "here.log"}}});
    ASSERT_TRUE(p->waitForErrText("missing.log")) << p->err();
    EXPECT_NE(p->err().find("IOError"), std::string::npos) << p->err();
    ASSERT_TRUE(p->waitForOutText("first\n"));
    // A failed source must not end the program while another is still followed.
    EXPECT_FALSE(p->wait(300ms)) << "the program ended";

    appendFile(dir_ / "here.log", "second\n");
    ASSERT_TRUE(p->waitForOutText("second\n"));
    EXPECT_EQ(p->out(), "first\nsecond\n");
}

// -l prints only the lines whose path holds the name: a source, a container, or the root.
TEST_F(TailTest, TheSelectedLogAloneIsPrinted) {
    const Json config = {
        {"_name", "Root"},
        {"_sources",
         {{{"_name", "web"}, {"_sources", {{{"_type", "tail"}, {"_file", "access.log"}}}}},
          {{"_type", "tail"}, {"_file", "db.log"}, {"_name", "db"}}}}};
    struct Case {
        std::optional<std::string> select;
        std::set<std::string> printed;
    } cases[] = {
        {"web", {"a1", "a2"}},        {"access.log", {"a1", "a2"}},
        {"db", {"d1", "d2"}},         {"Root", {"a1", "a2", "d1", "d2"}},
        {"nothing of that name", {}}, {std::nullopt, {"a1", "a2", "d1", "d2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select.value_or("no -l"));
        writeFile(dir_ / "access.log", "a1\n");
        writeFile(dir_ / "db.log", "d1\n");
        writeFile(dir_ / "conf.json", config.dump());
        std::vector<std::string> args = {"-f", "conf.json", "-s"};
        if (c.select) args.insert(args.end(), {"-l", *c.select});
        RunOptions options;
        options.cwd = dir_.path();
        auto p = startFennock(args, options);
        auto printed = [&p] {
            std::set<std::string> lines;
            std::istringstream out(p->out());
            for (std::string line; std::getline(out, line);) lines.insert(line);
            return lines;
        };
        auto printedAll = [&](const std::set<std::string>& wanted) {
            return eventually([&] {
                auto lines = printed();
                return std::includes(lines.begin(), lines.end(), wanted.begin(), wanted.end());
            });
        };
        // The first lines, then more: by the time the second lines of a selected source are
        // out, the others have had their chance to show wrongly.
        std::set<std::string> first;
        for (const auto& line : c.printed) {
            if (line.back() == '1') first.insert(line);
        }
        ASSERT_TRUE(printedAll(first)) << p->err();
        appendFile(dir_ / "access.log", "a2\n");
        appendFile(dir_ / "db.log", "d2\n");
        if (c.printed.empty()) {
            // Nothing to wait for: give the followers a few polls to show a wrong line.
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_TRUE(printedAll(c.printed)) << p->err();
        EXPECT_EQ(printed(), c.printed) << p->out();
        EXPECT_EQ(p->err(), "");
    }
}

// A burst far larger than one read goes through a root, a nested container and the source,
// filtered and coloured on the way: every line comes out exactly as it would alone, in file
// order. (A root's "_filter" would be copied over the nested one's, so only the nested
// container filters.)
TEST_F(TailTest, ABurstOfLinesIsFilteredColouredAndPrintedInOrder) {
    const std::string esc = "\x1b";
    const std::string reset = esc + "[0m";
    const Json config = {
        {"_name", "root"},
        {"_highlight", {{"ERROR", "<e>"}}},
        {"_sources",
         {{{"_name", "web"},
           {"_filter", "keep && !drop"},
           {"_highlight", {{"WARN", "<w>"}}},
           {"_sources",
            {{{"_type", "tail"}, {"_file", "app.log"}, {"_highlight", {{"7 ", "<7>"}}}}}}}}}};
    writeFile(dir_ / "conf.json", config.dump());
    writeFile(dir_ / "app.log", "");
    RunOptions options;
    options.cwd = dir_.path();
    auto p = startFennock({"-f", "conf.json", "-s"}, options);
    std::this_thread::sleep_for(300ms);  // the follower has looked at the empty file

    std::string burst, expected;
    const char* levels[] = {"INFO", "WARN", "ERROR"};
    for (int i = 0; i < 30000; ++i) {
        std::string text = std::to_string(i) + " " + levels[i % 3] + " keep";
        if (i % 5 == 0) text += " drop";                      // rejected by the nested container
        if (i % 7 == 0) text.replace(0, 0, "\\t");            // decoded by the source: a tab
        if (i % 11 == 0) text = std::to_string(i) + " lost";  // no "keep": rejected
        burst += text + "\n";
        if (i % 11 == 0 || i % 5 == 0) continue;
        if (i % 7 == 0) text.replace(0, 2, "\t");
        if (text.find("7 ") != std::string::npos) text = "<7>" + text + reset;
        if (text.find("WARN") != std::string::npos) text = "<w>" + text + reset;
        if (text.find("ERROR") != std::string::npos) text = "<e>" + text + reset;
        expected += text + "\n";
    }
    appendFile(dir_ / "app.log", burst);
    p->waitForOut([&](const std::string& out) { return out.size() >= expected.size(); }, 60s);
    EXPECT_EQ(p->out(), expected) << p->err();
    EXPECT_EQ(p->err(), "");
}

TEST_F(TailTest, EndsPromptlyWhenTerminatedWhileFollowing) {
    writeFile(dir_ / "app.log", "one\n");
    auto p = startWith({{{"_type", "tail"}, {"_file", "app.log"}}});
    // The first line shows that the file is being read before the signal is sent.
    ASSERT_TRUE(p->waitForOutText("one\n")) << p->err();
    p->signal(SIGTERM);
    auto status = p->wait(10s);
    ASSERT_TRUE(status);
    // Expected is 128 + 15 = 143.
    EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace fennock::test
