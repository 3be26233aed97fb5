#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/Errors.hpp"
#include "frontend/CommandLine.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

using Args = std::vector<std::string>;

ParsedCommandLine parse(const Args& args) { return parseCommandLine(commandLineOptions(), args); }

// "s v=a,b" style rendering of the occurrences, so a table row reads like the command line.
std::string describe(const ParsedCommandLine& parsed) {
    // Options are rendered first and leftovers last, whatever their order in the arguments: "one",
    // "-s", "my file" gives "s [one] [my file]". A row therefore cannot show how the two kinds
    // were interleaved.
    std::string text;
    for (const auto& option : parsed.options()) {
        if (!text.empty()) text += ' ';
        text += option.shortName;
        for (std::size_t i = 0; i < option.values.size(); ++i) {
            // The first value follows "=" and later ones a comma, so -c with a and b gives
            // "c=a,b". An option without values stays a bare "c", while one empty value gives
            // "f=", which keeps the two cases apart.
            text += (i == 0 ? "=" : ",") + option.values[i];
        }
    }
    for (const auto& leftover : parsed.leftovers()) {
        if (!text.empty()) text += ' ';
        // The brackets keep a leftover "-s" after a double dash apart from a parsed option s, and
        // show where a leftover with blanks ends.
        text += "[" + leftover + "]";
    }
    return text;
}

// The source tree from CTest, or (when the variable does not reach the test) from this file's
// own path.
std::filesystem::path sourceTree() {
    if (std::getenv("FENNOCK_SOURCE_DIR") != nullptr) return test::sourceDir();
    // Three steps up lead from tests/unit/CommandLineTest.cpp over tests/unit and tests to the
    // root, so the count depends on how deep this file lies.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

TEST(CommandLine, HelpMatchesGoldenFile) {
    std::string expected = test::readFile(sourceTree() / "tests/golden/cli/help/stdout");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(helpText(commandLineOptions()), expected);
}

TEST(CommandLine, ShowHelpWritesTheHelpOnStandardOutput) {
    // The capture has to start before the call that prints; fetching the captured text also ends
    // it.
    testing::internal::CaptureStdout();
    showHelp(commandLineOptions());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), helpText(commandLineOptions()));
}

TEST(CommandLine, ParsesOptionsValuesAndLeftovers) {
    // In "-sfconf.json" the switch s takes no value, so reading goes on to f, which takes the
    // rest: "s f=conf.json". In "-cserver", "pw", "x" the attached text is the first of at most
    // two values, pw the second, and x is left over. A word with a dash ends the values only if it
    // names an option, which is why -x accepts "-zzz".
    struct Case {
        const char* name;
        Args args;
        std::string parsed;
    } cases[] = {
        {"long prefix", {"--verb"}, "v"},
        {"prefix of connect", {"--conn", "srv"}, "c=srv"},
        {"prefix of config", {"--conf", "x.json"}, "f=x.json"},
        {"help by short name", {"-?"}, "?"},
        {"help by long name", {"--help"}, "?"},
        {"help by prefix", {"--h"}, "?"},
        {"long names become short names", {"--stdout", "--api"}, "s a"},
        {"long name with equals", {"--config=conf.json"}, "f=conf.json"},
        {"long name with empty value", {"--config="}, "f="},
        {"attached short value", {"-fconf.json"}, "f=conf.json"},
        {"attached optional value", {"-a9000"}, "a=9000"},
        {"optional value stops at option", {"-d", "-s"}, "d s"},
        {"optional value takes a word", {"-a", "word"}, "a=word"},
        {"optional value at the end", {"-d"}, "d"},
        {"connect takes two values", {"-c", "a", "b", "c"}, "c=a,b [c]"},
        {"connect without value", {"-c"}, "c"},
        {"connect stops at option", {"-c", "srv", "-s"}, "c=srv s"},
        {"connect attached then one more", {"-cserver", "pw", "x"}, "c=server,pw [x]"},
        {"connect with equals then one more", {"--connect=server", "pw"}, "c=server,pw"},
        {"repeated option", {"-e", "A", "-e", "B"}, "e=A e=B"},
        {"double dash ends options", {"-s", "--", "-s", "--verbose"}, "s [-s] [--verbose]"},
        {"double dash leaves optional value empty", {"-d", "--", "x"}, "d [x]"},
        {"lone dash is a leftover", {"-"}, "[-]"},
        {"lone dash is a value", {"-f", "-"}, "f=-"},
        {"dash word that names no option is a value", {"-x", "-zzz"}, "x=-zzz"},
        {"grouped switches", {"-sv"}, "s v"},
        {"group ending in a value option", {"-sf", "conf.json"}, "s f=conf.json"},
        {"group with attached value", {"-sfconf.json"}, "s f=conf.json"},
        {"value with blanks and symbols", {"-x", "error && !debug"}, "x=error && !debug"},
        {"leftovers keep their order", {"one", "-s", "my file"}, "s [one] [my file]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(parse(c.args)), c.parsed);
    }
}

TEST(CommandLine, ReportsParseFailuresWithExactMessages) {
    const std::string configOrConnect = "  (could be: 'config', 'connect')";
    const std::string execOrExpression = "  (could be: 'exec', 'expression')";
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{"-f"}, "Missing argument for option: f"},
        {{"-f", "-s"}, "Missing argument for option: f"},
        {{"-f", "--verbose"}, "Missing argument for option: f"},
        {{"--config"}, "Missing argument for option: f"},
        {{"-f", "--"}, "Missing argument for option: f"},
        {{"-sl"}, "Missing argument for option: l"},
        {{"-z"}, "Unrecognized option: -z"},
        {{"-h"}, "Unrecognized option: -h"},
        {{"-help"}, "Unrecognized option: -help"},
        {{"-sz"}, "Unrecognized option: -sz"},
        {{"--zzz"}, "Unrecognized option: --zzz"},
        {{"--stdout=yes"}, "Unrecognized option: --stdout=yes"},
        {{"--c"}, "Ambiguous option: '--c'" + configOrConnect},
        {{"--co"}, "Ambiguous option: '--co'" + configOrConnect},
        {{"--con"}, "Ambiguous option: '--con'" + configOrConnect},
        {{"--con=secret"}, "Ambiguous option: '--con'" + configOrConnect},
        {{"--e"}, "Ambiguous option: '--e'" + execOrExpression},
        {{"--ex", "ls"}, "Ambiguous option: '--ex'" + execOrExpression},
        {{"-s", "--ex", "-?"}, "Ambiguous option: '--ex'" + execOrExpression},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_THROW_MSG(parse(c.args), ParseError, c.message);
    }
}

TEST(CommandLine, SingleValueQueriesAnswerTheFirstValue) {
    auto twice = parse({"-f", "a.json", "-f", "b.json"});
    EXPECT_EQ(twice.value('f'), "a.json");
    EXPECT_EQ(twice.value('f', "x"), "a.json");
    EXPECT_EQ(twice.values('f'), (Args{"a.json", "b.json"}));
    EXPECT_EQ(twice.options().size(), 2u);

    // The first -d is followed by an option and has no value, so the answer comes from the second
    // one. It is the first value over all occurrences, not the value of the first occurrence.
    auto firstWithoutValue = parse({"-d", "-s", "-d", "logs"});
    EXPECT_EQ(firstWithoutValue.value('d'), "logs");
    EXPECT_EQ(firstWithoutValue.value('d', "."), "logs");

    // An option given without a value answers like an absent one, with nullopt or the fallback;
    // only has() tells them apart.
    auto withoutValue = parse({"-d", "-a"});
    EXPECT_TRUE(withoutValue.has('d'));
    EXPECT_EQ(withoutValue.value('d'), std::nullopt);
    EXPECT_EQ(withoutValue.value('d', "."), ".");
    EXPECT_EQ(withoutValue.value('a', "8662"), "8662");
    EXPECT_EQ(withoutValue.values('d'), std::nullopt);

    EXPECT_FALSE(withoutValue.has('f'));
    EXPECT_EQ(withoutValue.value('f'), std::nullopt);
    EXPECT_EQ(withoutValue.value('f', "fallback"), "fallback");
}

TEST(CommandLine, AllValuesAccumulateAcrossOccurrences) {
    auto parsed = parse({"-e", "A", "--exec", "B", "-c", "srv", "-c", "pw"});
    EXPECT_EQ(parsed.values('e'), (Args{"A", "B"}));
    // The list equals that of "-c srv pw"; the rendering below still shows two occurrences.
    EXPECT_EQ(parsed.values('c'), (Args{"srv", "pw"}));
    EXPECT_EQ(describe(parsed), "e=A e=B c=srv c=pw");
}

}  // namespace
}  // namespace fennock::frontend
