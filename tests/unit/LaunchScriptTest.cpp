#include <gtest/gtest.h>

#include <filesystem>

#include "base/Errors.hpp"
#include "frontend/CommandLine.hpp"
#include "frontend/LaunchScript.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kScriptHead = "@echo off\r\nsetlocal DisableDelayedExpansion\r\n";
const std::string kLineBreakMessage = "Windows script arguments cannot contain line breaks or NUL";

TEST(BatchQuote, QuotesForTheCommandLineAndTheCommandProcessor) {
    struct Case {
        std::string argument;
        std::string scriptForm;
    } cases[] = {
        {R"(C:\logs\app.log)", R"(^"C:\logs\app.log^")"},
        {"my logs", R"(^"my logs^")"},
        {R"(say "hi")", R"(^"say \^"hi\^"^")"},
        {R"(C:\dir\)", R"(^"C:\dir\\^")"},
        {R"(a\"b)", R"(^"a\\\^"b^")"},
        {R"(\\server\share\x.log)", R"(^"\\server\share\x.log^")"},
        {"100%", R"(^"100%%^")"},
        {"a&b", R"(^"a^&b^")"},
        {"(x)>z<w^v", R"(^"^(x^)^>z^<w^^v^")"},
        {"error && !debug", R"(^"error ^&^& !debug^")"},
        {"", R"(^"^")"},
        {".", R"(^".^")"},
        {"a|b", R"(^"a^|b^")"},
        {"gr\xC3\xBC\xC3\x9F", "^\"gr\xC3\xBC\xC3\x9F^\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(batchQuote(c.argument), c.scriptForm);
    }
}

TEST(BatchQuote, RefusesLineBreaksAndNul) {
    for (std::string argument :
         {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\r\n")}) {
        SCOPED_TRACE(testing::PrintToString(argument));
        EXPECT_THROW_MSG(batchQuote(argument), IllegalArgument, kLineBreakMessage);
    }
}

// Only what follows the last dot of the file name is replaced, so "run.old.bat" keeps ".old" and a
// dot in a folder name does not count. A leading dot starts a name, not an extension, and a
// trailing slash is dropped before ".cmd" is added.
TEST(LaunchScriptFile, ReplacesTheExtensionAndKeepsTheFolder) {
    struct Case {
        std::string value;
        std::string path;
    } cases[] = {
        {"start", "start.cmd"},
        {"start.sh", "start.cmd"},
        {"start.cmd", "start.cmd"},
        {"logs/run.old.bat", "logs/run.old.cmd"},
        {".hidden", ".hidden.cmd"},
        {"start.", "start.cmd"},
        {"my.dir/start", "my.dir/start.cmd"},
        {"scripts/", "scripts.cmd"},
        {"", ".cmd"},
        {"/opt/run/start.sh", "/opt/run/start.cmd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(launchScriptFile(c.value).string(), c.path);
    }
}

// Runs each test in a fresh current directory, restored afterwards.
class LaunchScript : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(folder_.path());
    }
    // Leaves the temporary folder before folder_ is destroyed, so the process never stands in a
    // directory that is being removed.
    void TearDown() override { fs::current_path(previous_); }

    static std::string script(const Args& args) {
        return generateLaunchScript(parseCommandLine(commandLineOptions(), args));
    }
    // The generated configuration's file in the current directory, in script form.
    std::string defaultConfig() const {
        // Adds the outer quotes only, so it matches the script as long as the folder's path has no
        // character that needs escaping.
        return "^\"" + (folder_.path() / ".fennock.json").string() + "^\"";
    }

    test::TempDir folder_;
    fs::path previous_;
};

// "-g" and its value never appear in the script. When a configuration was generated, "-f" with its
// file stands in for options such as "-d" and "-e"; with _TEMP_FILE_ they are repeated instead,
// and a bare "-d" gets the value ".". "-s" is added at the end of the options unless "-s" or "-a"
// is already there: "-f conf.json -v" becomes "-f conf.json -v -s".
TEST_F(LaunchScript, RepeatsTheOptionsOnOneProgramLine) {
    struct Case {
        const char* name;
        Args args;
        std::string programLine;
    } cases[] = {
        {"generated, file written here",
         {"-d", "-a", "9000", "-x", "error && !debug", "-g", "start"},
         "fennock.exe -a ^\"9000^\" -x ^\"error ^&^& !debug^\" -f " + defaultConfig()},
        {"temporary-file mode keeps the scan",
         {"-d", "-f", "_TEMP_FILE_", "-s", "-g", "tail"},
         R"(fennock.exe -d ^".^" -f ^"_TEMP_FILE_^" -s)"},
        {"named file",
         {"-f", "conf.json", "-s", "-g", "start"},
         R"(fennock.exe -f ^"conf.json^" -s)"},
        {"console output added",
         {"-f", "conf.json", "-v", "-g", "start"},
         R"(fennock.exe -f ^"conf.json^" -v -s)"},
        {"long names written as short names", {"--stdout", "--api"}, "fennock.exe -s -a"},
        {"api without value needs no -s", {"-a"}, "fennock.exe -a"},
        {"exec twice in temporary-file mode",
         {"-e", "tail -f a.log", "-f", "_TEMP_FILE_", "--exec", "B", "-a"},
         R"(fennock.exe -e ^"tail -f a.log^" -f ^"_TEMP_FILE_^" -e ^"B^" -a)"},
        {"connect with two values",
         {"-c", "host:9000", "pass word"},
         R"(fennock.exe -c ^"host:9000^" ^"pass word^" -s)"},
        {"generated with a named file keeps it relative",
         {"-d", "logs", "-e", "ls", "-f", "myconf.json", "-g", "x"},
         R"(fennock.exe -f ^"myconf.json^" -s)"},
        {"leftovers after -f and -s",
         {"-e", "ls", "-g", "run", "--", "my file", "-v"},
         "fennock.exe -f " + defaultConfig() + R"( -s ^"my file^" ^"-v^")"},
        {"nothing but -g", {"-g", "start"}, "fennock.exe -s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(script(c.args), kScriptHead + c.programLine + "\r\n");
    }
}

TEST_F(LaunchScript, FailsWholeOnALineBreak) {
    for (const Args& args : {Args{"-x", "a\nb", "-g", "s"}, Args{"-s", "--", "one\rtwo"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_THROW_MSG(script(args), IllegalArgument, kLineBreakMessage);
    }
}

}  // namespace
}  // namespace fennock::frontend
