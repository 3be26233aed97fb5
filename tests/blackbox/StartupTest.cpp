// The program's start-up as a user meets it where a golden file cannot show it: the banner on a
// console, and running until it is ended. Help, messages and exit statuses are golden cases
// (tests/golden/cli/).

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class StartupTest : public ::testing::Test {
  protected:
    // Runs in the test's own folder, where no configuration lies unless the test wrote one. The
    // case without arguments depends on that.
    RunResult runHere(const std::vector<std::string>& args, RunOptions options = {}) {
        options.cwd = dir_.path();
        return runFennock(args, options);
    }
    TempDir dir_;
};

TEST_F(StartupTest, BannerOnlyOnAConsole) {
    writeFile(dir_ / "empty.json", "{}");
    // script(1) gives the program a terminal for standard input and output.
    RunOptions inDir;
    inDir.cwd = dir_.path();
    // The options keep script quiet (q), flush its output (f), return the status of the command
    // (e) and run the command given (c). The record that script would write goes to /dev/null.
    RunResult onConsole =
        run("script", {"-qfec", fennockBinary() + " -f empty.json -s", "/dev/null"}, inDir);
    EXPECT_EQ(onConsole.status, 0);
    // The sequence that sets a 24-bit background colour.
    EXPECT_TRUE(contains(onConsole.out, "\x1b[48;2;")) << onConsole.out;
    EXPECT_TRUE(contains(onConsole.out, "\u2584\x1b[0m"));
    // The picture's ten lines between a line of 32 blanks and one of 12, then an empty line.
    EXPECT_TRUE(contains(onConsole.out, std::string(32, ' ') + "\r\n"));
    // The terminal turns each line feed into a carriage return and a line feed, so the expected
    // text has both.
    EXPECT_TRUE(contains(onConsole.out, "\r\n" + std::string(12, ' ') + "\r\n\r\n"));

    // Without a terminal there must be no banner and, with -s, no message either.
    RunResult redirected = runHere({"-f", "empty.json", "-s"});
    EXPECT_EQ(redirected.err, "");
}

TEST_F(StartupTest, RunsUntilTerminatedAndThenEndsPromptly) {
    writeFile(dir_ / "conf.json", R"({"_sources": []})");
    // The two signals give 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        RunOptions options;
        options.cwd = dir_.path();
        auto p = startFennock({"-f", "conf.json", "-s"}, options);
        // Unlike a configuration with no "_sources" at all, an empty list keeps the program
        // running.
        EXPECT_FALSE(p->wait(500ms)) << "ended by itself: " << p->err();
        p->signal(sig);
        auto status = p->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 128 + sig);
    }
}

// A configuration is read whole however it comes, also from a pipe (-f <(command), or here
// standard input); only one of unbounded size is refused.
TEST_F(StartupTest, AConfigurationFromAPipeIsRead) {
    RunOptions options;
    options.cwd = dir_.path();
    options.input = R"({"_sources": [{"_type": "process", "_execute": ["echo", "from a pipe"]}]})";
    auto p = startFennock({"-f", "/dev/stdin", "-s"}, options);
    EXPECT_TRUE(p->waitForOutText("from a pipe\n")) << p->err();
    p->signal(SIGTERM);
    EXPECT_TRUE(p->wait(20s));
}

// An "apiPort" beyond every range is no port: it is neither undefined behaviour nor a silent
// default, the addresses show what was asked for and the server refuses it.
TEST_F(StartupTest, AnApiPortBeyondEveryRangeIsRefused) {
    writeFile(dir_ / "conf.json", R"({"apiPort": 1e20, "_sources": []})");
    RunOptions options;
    options.cwd = dir_.path();
    auto p = startFennock({"-f", "conf.json"}, options);
    EXPECT_TRUE(p->waitForErrText("127.0.0.1:2147483647/\n")) << p->err();
    EXPECT_FALSE(contains(p->err(), "-9223372036854775808")) << p->err();
    p->signal(SIGTERM);
    EXPECT_TRUE(p->wait(20s));
}

}  // namespace
}  // namespace fennock::test
