// Following files through the real program: a configuration with "tail" sources, run with the
// console output on, as a user runs it.

#include <gtest/gtest.h>
#include <signal.h>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

std::string numberedLines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

class TailTest : public ::testing::Test {
  protected:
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
    EXPECT_EQ(p->out(), numberedLines(6, 15));

    appendFile(dir_ / "app.log",
               "appended\n"
               R"(\x1b[1mbold #033[0m)"
               "\n");
    // Escapes decoded, also the written-out one.
    const std::string expected = numberedLines(6, 15) + "appended\n\x1b[1mbold \x1b[0m\n";
    p->waitForOut([&](const std::string& out) { return out.size() >= expected.size(); });
    EXPECT_EQ(p->out(), expected) << p->err();
    EXPECT_EQ(p->err(), "");
}

TEST_F(TailTest, AMissingFileIsReportedAndTheOthersGoOn) {
    writeFile(dir_ / "here.log", "first\n");
    auto p = startWith({{{"_type", "tail"}, {"_file", "missing.log"}},
                        {{"_type", "tail"}, {"_file", "here.log"}}});
    ASSERT_TRUE(p->waitForErrText("missing.log")) << p->err();
    EXPECT_NE(p->err().find("IOError"), std::string::npos) << p->err();
    ASSERT_TRUE(p->waitForOutText("first\n"));
    EXPECT_FALSE(p->wait(300ms)) << "the program ended";

    appendFile(dir_ / "here.log", "second\n");
    ASSERT_TRUE(p->waitForOutText("second\n"));
    EXPECT_EQ(p->out(), "first\nsecond\n");
}

TEST_F(TailTest, EndsPromptlyWhenTerminatedWhileFollowing) {
    writeFile(dir_ / "app.log", "one\n");
    auto p = startWith({{{"_type", "tail"}, {"_file", "app.log"}}});
    ASSERT_TRUE(p->waitForOutText("one\n")) << p->err();
    p->signal(SIGTERM);
    auto status = p->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace fennock::test
