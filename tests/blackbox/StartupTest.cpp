// The program's start-up as a user meets it: help, option errors, exit statuses, and ending.

#include <gtest/gtest.h>
#include <signal.h>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class StartupTest : public ::testing::Test {
  protected:
    RunResult runHere(const std::vector<std::string>& args, RunOptions options = {}) {
        options.cwd = dir_.path();
        return runFennock(args, options);
    }
    TempDir dir_;
};

TEST_F(StartupTest, HelpIsPrintedAloneOnStandardOutput) {
    const std::string help = readFile(sourceDir() / "tests/golden/help.txt");
    ASSERT_FALSE(help.empty());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-?"}, {"--help"}, {"--h"}, {"-s", "-?", "-v", "-x", "GET"}, {}}) {
        SCOPED_TRACE(args.empty() ? "no arguments, no configuration" : args.front());
        RunResult r = runHere(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(StartupTest, FailuresEndWithTheirMessageAndStatus) {
    writeFile(dir_ / "empty.json", "{}");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error
    } cases[] = {
        {{"-z"}, 1, "Unrecognized option: -z"},
        {{"-h"}, 1, "Unrecognized option: -h"},
        {{"-?", "-z"}, 1, "Unrecognized option: -z"},
        {{"-f"}, 1, "Missing argument for option: f"},
        {{"-f", "-s"}, 1, "Missing argument for option: f"},
        {{"--con", "x"}, 1, "Ambiguous option: '--con'  (could be: 'config', 'connect')"},
        {{"--ex", "x"}, 1, "Ambiguous option: '--ex'  (could be: 'exec', 'expression')"},
        {{"-f", "missing.json"}, 0, "Cannot load file: missing.json"},
        {{"-f", "_TEMP_FILE_"}, 1, "-f _TEMP_FILE_ requires -d / --directory or -e / --exec"},
        {{"-c"}, 1, "-c / --connect requires a server address"},
        {{"-c", ""}, 1, "-c / --connect requires a server address"},
        {{"-c", "  "}, 1, "-c / --connect requires a server address"},
        {{"-f", "empty.json", "-a", "port"}, 1, "port"},
        {{"-f", "empty.json", "-a", "99999999999"}, 1, "99999999999"},
        {{"-f", "empty.json", "-p", "secret"},
         0,
         "Warning: -p / --password only applies to the local api (-a); use -c <server> "
         "<password> for remote connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = runHere(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(StartupTest, AConfigurationWithoutSourcesEndsAtOnce) {
    writeFile(dir_ / "empty.json", "{}");
    writeFile(dir_ / "broken.json", "{\"_sources\": [");
    writeFile(dir_ / "list.json", "[1, 2]");
    for (const char* file : {"empty.json", "broken.json", "list.json"}) {
        SCOPED_TRACE(file);
        RunResult r = runHere({"-f", file, "-a", "0", "-s"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(contains(r.err, "Web Interface:")) << r.err;
    }
}

TEST_F(StartupTest, BadConfigurationValuesAreReportedNotCrashed) {
    struct Case {
        const char* name;
        const char* config;
    } cases[] = {
        {"sources not an array", R"({"_sources": {"a": 1}})"},
        {"source not an object", R"({"_sources": [1]})"},
        {"type not text", R"({"_sources": [{"_type": 5}]})"},
        {"file not text", R"({"_sources": [{"_type": "tail", "_file": 5}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "bad.json", c.config);
        RunResult r = runHere({"-f", "bad.json", "-s"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "TypeError")) << r.err;
    }
}

TEST_F(StartupTest, CommandsAloneArePrintedAsAConfiguration) {
    RunResult r = runHere({"-e", "tail -f a.log", "-e", "B", "-n", "Mine"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json config = Json::parse(r.out);
    EXPECT_EQ(config["_name"], "Mine");
    ASSERT_EQ(config["_sources"].size(), 2u);
    EXPECT_EQ(config["_sources"][0], Json::parse(R"({"_name": "tail -f a.log", "_type": "process",
                              "_execute": ["tail", "-f", "a.log"]})"));
    EXPECT_EQ(config["_sources"][1]["_name"], "B");
    EXPECT_FALSE(config.contains("hostname"));
    EXPECT_EQ(r.out.substr(0, 4), "{\n  ");  // indented by two
}

TEST_F(StartupTest, BannerOnlyOnAConsole) {
    writeFile(dir_ / "empty.json", "{}");
    // script(1) gives the program a terminal for standard input and output.
    RunOptions inDir;
    inDir.cwd = dir_.path();
    RunResult onConsole =
        run("script", {"-qfec", fennockBinary() + " -f empty.json -s", "/dev/null"}, inDir);
    EXPECT_EQ(onConsole.status, 0);
    EXPECT_TRUE(contains(onConsole.out, "\x1b[48;2;")) << onConsole.out;
    EXPECT_TRUE(contains(onConsole.out, "\u2584\x1b[0m"));
    // The picture's ten lines between a line of 32 blanks and one of 12, then an empty line.
    EXPECT_TRUE(contains(onConsole.out, std::string(32, ' ') + "\r\n"));
    EXPECT_TRUE(contains(onConsole.out, "\r\n" + std::string(12, ' ') + "\r\n\r\n"));

    RunResult redirected = runHere({"-f", "empty.json", "-s"});
    EXPECT_EQ(redirected.err, "");
}

TEST_F(StartupTest, RunsUntilTerminatedAndThenEndsPromptly) {
    writeFile(dir_ / "conf.json", R"({"_sources": []})");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        RunOptions options;
        options.cwd = dir_.path();
        auto p = startFennock({"-f", "conf.json", "-s"}, options);
        EXPECT_FALSE(p->wait(500ms)) << "ended by itself: " << p->err();
        p->signal(sig);
        auto status = p->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 128 + sig);
    }
}

}  // namespace
}  // namespace fennock::test
