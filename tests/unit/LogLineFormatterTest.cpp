#include <gtest/gtest.h>

#include "base/Errors.hpp"
#include "base/Verbose.hpp"
#include "connections/EscapeDecoder.hpp"
#include "connections/LogLineFormatter.hpp"
#include "connections/UrlDecoder.hpp"

namespace fennock::connections {
namespace {

using namespace std::string_literals;

const std::string kEsc = "\x1b";
const std::string kReset = "\x1b[0m";
// UTF-8 form of U+FFFD, the character expected in place of lone surrogates and malformed bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(EscapeDecoderTest, DecodesEveryRuleOfItsTable) {
    struct Case {
        const char* name;
        std::string in;
        // One expected result is a single NUL byte. The s suffix on that literal keeps it, where a
        // plain "\0" would convert to an empty string.
        std::string out;
    } cases[] = {
        {"plain text", "plain é text", "plain é text"},
        {"single letters", R"(\b\t\n\f\r)", "\b\t\n\f\r"},
        {"quotes and backslash", R"(\\ \" \')", R"(\ " ')"},
        {"other letter drops the backslash", R"(\q\é\ )", "qé "},
        {"backslash last", R"(abc\)", "abc"},
        {"one octal digit", R"(\0)", "\0"s},
        {"three octal digits", R"(\101)", "A"},
        {"a fourth digit is text", R"(\1010)", "A0"},
        {"octal high byte is a character", R"(\351\377)", "éÿ"},
        {"first digit 4-7 takes two digits", R"(\400\777)", " 0?7"},
        {"digit 8 is no octal", R"(\8)", "8"},
        {"octal before a letter", R"(\12a)", "\na"},
        {"four hex digits", R"(\u0041\u20ac\u20AC)", "A€€"},
        {"extra u and plus", R"(\uuu0041\u+00e9\uu+0042)", "AéB"},
        {"a fifth digit is text", R"(\u00411)", "A1"},
        {"surrogate pair", R"(\uD83D\uDE00)", "😀"},
        {"lone high surrogate", R"(\uD83Dx)", kFFFD + "x"},
        {"lone high at the end", R"(\uD83D)", kFFFD},
        {"lone low surrogate", R"(\uDE00)", kFFFD},
        {"two highs then a low", R"(\uD83D\uD83D\uDE00)", kFFFD + "😀"},
        {"high, other escape, low", R"(\uD83D\n\uDE00)", kFFFD + "\n" + kFFFD},
        {"output is not rescanned", R"(\\u0041\\n)", R"(\u0041\n)"},
    };
    // An octal escape takes three digits only if the first is 0 to 3, which keeps the value within
    // 255. So \400 is \40, a blank, followed by the text "0", and \777 is \77, a question mark,
    // followed by "7". A high value is a code point and not a raw byte: \351 is 233, which comes
    // out as é in UTF-8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A surrogate pair joins only when the low half follows directly: D83D and DE00 give
        // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. With \n between them, each half becomes U+FFFD
        // on its own.
        EXPECT_EQ(EscapeDecoder::decode(c.in), c.out);
    }
}

TEST(EscapeDecoderTest, RefusesMalformedUnicodeEscapesShowingThem) {
    struct Case {
        const char* name;
        std::string in;
        std::string shown;  // part of the message
    } cases[] = {
        {"fewer than four left", R"(ab\u12)", R"(\u12)"},
        {"fewer after plus", R"(\u+12)", R"(\u+12)"},
        {"three characters in four bytes", R"(\u12é)", R"(\u12é)"},
        {"not hexadecimal", R"(\uZZZZ tail)", R"(\uZZZZ")"},
        {"a sign is no digit", R"(\u-001)", R"(\u-001)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EscapeDecoder::decode(c.in);
            ADD_FAILURE() << "no failure";
        } catch (const EscapeDecoder::MalformedEscape& e) {
            EXPECT_NE(std::string(e.what()).find(c.shown), std::string::npos) << e.what();
        }
    }
}

// Neighbouring escapes are gathered as bytes before they are read as UTF-8, which lets %C3%A9
// become one é. A byte that forms no character, such as %FF, becomes U+FFFD instead of an error.
TEST(UrlDecoderTest, DecodesFormText) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plus is a blank", "a+b", "a b"},
        {"one escape", "%41%62", "Ab"},
        {"a run is one UTF-8 text", "caf%C3%A9 %e2%82%ac", "café €"},
        {"malformed bytes", "x%FFy%C3", "x" + kFFFD + "y" + kFFFD},
        {"other characters unchanged", "é/?=&", "é/?=&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlDecoder::decode(c.in), c.out);
    }
    // Broken percent syntax is an error, unlike broken UTF-8. In "%+1" the plus may pass neither
    // as a blank nor as a sign.
    for (std::string bad : {"50%", "%4", "%zz", "%+1", "a%4g"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UrlDecoder::decode(bad), UrlDecoder::MalformedPercent);
    }
}

class LogLineFormatterTest : public ::testing::Test {
  protected:
    void TearDown() override { setVerbose(false); }

    // The formatted text and what was printed on standard error meanwhile.
    static std::pair<std::string, std::string> formatCapturing(const std::string& line,
                                                               const Json& spec) {
        testing::internal::CaptureStderr();
        std::string text;
        try {
            text = LogLineFormatter::format(line, spec);
        } catch (...) {
            // The capture has to be ended before the exception leaves, because GoogleTest allows
            // only one capture of standard error at a time.
            testing::internal::GetCapturedStderr();
            throw;
        }
        return {text, testing::internal::GetCapturedStderr()};
    }
};

// Both escape steps are on unless their flag is false or the text "false" in any case; a 0 leaves
// the default. Since both decode, \\n first becomes \n and then a line feed, and a Windows path
// loses its backslashes, with \t and \n turning into control characters.
TEST_F(LogLineFormatterTest, NormalisesLinesStepByStep) {
    struct Case {
        const char* name;
        std::string line;
        Json spec;
        std::string out;
        std::string printed;  // the start of what goes to standard error, "" for nothing
    } cases[] = {
        {"hex colour escape", R"(\x1b[31mred)", Json::object(), kEsc + "[31mred", ""},
        {"written-out escape", "#033[31mred", Json::object(), kEsc + "[31mred", ""},
        {"windows path", R"(C:\temp\new\data)", Json::object(), "C:\temp\newdata", ""},
        {"both off keep backslashes",
         R"(C:\temp #033[)",
         {{"_unescape", false}, {"_fixescape", false}},
         R"(C:\temp #033[)",
         ""},
        {"step 2 alone decodes", R"(a\tb)", {{"_unescape", false}}, "a\tb", ""},
        {"flags as text in any case",
         R"(a\tb #033[)",
         {{"_unescape", "FALSE"}, {"_fixescape", "False"}},
         R"(a\tb #033[)",
         ""},
        {"other flag values give the default", R"(a\tb)", {{"_unescape", 0}}, "a\tb", ""},
        {"escaped backslash decoded twice", R"(\\n)", Json::object(), "\n", ""},
        {"step 1 fails: line as read, no repair", R"(#033[1m \x4)", Json::object(),
         R"(#033[1m \x4)", "Unable to unescape log line: "},
        {"step 2 fails: result of step 1", R"(ok\\u12)", Json::object(), R"(ok\u12)",
         "Unable to unescape log line: "},
        {"url decoding", "a+b%41%C3%A9", {{"_urldecode", true}}, "a bAé", ""},
        {"url decoding after unescaping", "%5Ct", {{"_urldecode", "true"}}, R"(\t)", ""},
        {"bad percent is quiet without verbose", "50%", {{"_urldecode", true}}, "50%", ""},
        {"url decoding is off by default", "a+b", Json::object(), "a+b", ""},
        {"highlight after decoding",
         R"(\x41BC!)",
         {{"_highlight", {{"ABC", "[P]"}}}},
         "[P]ABC!" + kReset,
         ""},
        {"highlight without a match", "plain", {{"_highlight", {{"ERR", "[P]"}}}}, "plain", ""},
        {"empty line stays empty", "", {{"_highlight", {{"ERR", "[P]"}}}}, "", ""},
        {"empty key matches every line", "", {{"_highlight", {{"", "[P]"}}}}, "[P]" + kReset, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [text, printed] = formatCapturing(c.line, c.spec);
        EXPECT_EQ(text, c.out);
        if (c.printed.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
            EXPECT_EQ(printed.back(), '\n');
            // If the first newline is also the last character, exactly one line was printed.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";
        }
    }
}

// Lines read together are formatted as a block: each comes out as it would alone, and a
// line that no step changes is the very text that was read, not a copy.
TEST_F(LogLineFormatterTest, ABlockOfLinesComesOutAsEachLineAlone) {
    const std::vector<std::string> lines = {
        "plain start",      R"(C:\temp\new)",         "GET /a+b%41 ERR",
        "#033[1mbold",      "ends in a backslash \\", "",
        "# 033[ near miss", R"(\x1b[31mred ERR)",     "plain end ERR",
    };
    const Json specs[] = {
        Json::object(),
        {{"_highlight", {{"ERR", "<r>"}, {"", "<all>"}}}},
        {{"_urldecode", true}, {"_highlight", {{"ERR", "<r>"}}}},
        {{"_unescape", false}, {"_fixescape", false}},
        {{"_unescape", false}},
    };
    std::string block;
    for (const auto& line : lines) block += line + "\n";
    std::vector<std::string_view> views;
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        views.emplace_back(block.data() + at, end - at);
        at = end + 1;
    }
    for (const auto& spec : specs) {
        SCOPED_TRACE(spec.dump());
        testing::internal::CaptureStderr();
        LogLineFormatter::Settings settings(spec);
        LineArena arena;
        std::vector<std::string_view> out;
        LogLineFormatter::formatLines(views, settings, arena, out);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            testing::internal::CaptureStderr();
            EXPECT_EQ(out[i], LogLineFormatter::format(lines[i], spec));
            testing::internal::GetCapturedStderr();
        }
    }
    // With the defaults the plain lines are handed on as read.
    LineArena arena;
    std::vector<std::string_view> out;
    testing::internal::CaptureStderr();
    LogLineFormatter::formatLines(views, LogLineFormatter::Settings(Json::object()), arena, out);
    testing::internal::GetCapturedStderr();
    for (std::size_t i : {0u, 2u, 6u, 8u}) EXPECT_EQ(out[i].data(), views[i].data()) << lines[i];
}

TEST_F(LogLineFormatterTest, ABlockThatFailsKeepsTheLinesBeforeTheFailure) {
    const std::string block = "ok\nERR\nafter";
    const std::vector<std::string_view> views = {std::string_view(block).substr(0, 2),
                                                 std::string_view(block).substr(3, 3),
                                                 std::string_view(block).substr(7)};
    const Json spec = {{"_highlight", {{"ERR", 5}}}};
    LineArena arena;
    std::vector<std::string_view> out;
    EXPECT_THROW(LogLineFormatter::formatLines(views, LogLineFormatter::Settings(spec), arena, out),
                 TypeError);
    EXPECT_EQ(out, std::vector<std::string_view>{"ok"});
}

TEST_F(LogLineFormatterTest, UrlDecodingFailureIsPrintedOnlyWhenVerbose) {
    setVerbose(true);
    auto [text, printed] = formatCapturing("50%", {{"_urldecode", true}});
    EXPECT_EQ(text, "50%");
    EXPECT_EQ(printed.rfind("Unable to URL-decode log line: ", 0), 0u) << printed;
}

TEST_F(LogLineFormatterTest, MalformedHighlightPropagates) {
    // A "_highlight" that is no object is refused at once, while the 5 below is refused because
    // its key "ERR" occurs in the line.
    EXPECT_THROW(LogLineFormatter::format("x", {{"_highlight", "red"}}), TypeError);
    EXPECT_THROW(LogLineFormatter::format("ERR", {{"_highlight", {{"ERR", 5}}}}), TypeError);
    // A key that does not occur is never looked at.
    EXPECT_EQ(LogLineFormatter::format("ok", {{"_highlight", {{"ERR", 5}}}}), "ok");
}

}  // namespace
}  // namespace fennock::connections
