// Generated configurations: command splitting, the binary-file test, log names, the order of
// the scan's results and the folding of single-folder chains.

#include <gtest/gtest.h>

#include "base/Errors.hpp"
#include "frontend/ConfigGeneration.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(SplitCommandTest, SplitsLikeAShell) {
    // Outside quotes a backslash escapes a blank, a quote or itself and stays literal before other
    // characters, so \q keeps both. Inside double quotes it escapes only the double quote and
    // itself, which leaves C:\Program Files\app.exe intact but shortens a leading \\server to
    // \server. Single quotes keep every backslash. Quoted and plain parts that touch form one
    // token, as a'b c'd gives "ab cd", and a pair of empty quotes makes an empty token.
    struct Case {
        std::string command;
        std::vector<std::string> tokens;
    } cases[] = {
        {"tail -f /var/log/app.log", {"tail", "-f", "/var/log/app.log"}},
        {"  tail   -f \t x  ", {"tail", "-f", "x"}},
        {R"(a\ b c)", {"a b", "c"}},
        {R"(it\'s)", {"it's"}},
        {"cmd /c 'echo a  b'", {"cmd", "/c", "echo a  b"}},
        {"prog '' x", {"prog", "", "x"}},
        {"prog x \"\"", {"prog", "x", ""}},
        {"a'b c'd", {"ab cd"}},
        {R"(say "a \" b")", {"say", "a \" b"}},
        {R"("C:\Program Files\app.exe" -v)", {R"(C:\Program Files\app.exe)", "-v"}},
        {R"(echo "a\nb")", {"echo", R"(a\nb)"}},
        {R"(echo 'a\"b')", {"echo", R"(a\"b)"}},
        {R"(x \q)", {"x", R"(\q)"}},
        {R"(x \)", {"x", R"(\)"}},
        {R"q(x "\" a")q", {"x", R"(" a)"}},
        {R"q(x "\\" a)q", {"x", R"(\)", "a"}},
        {R"(a\\b "c\\d" 'e\\f')", {R"(a\b)", R"(c\d)", R"(e\\f)"}},
        {R"(\\server\share\x.log)", {R"(\server\share\x.log)"}},
        {R"("\\server\share\x.log")", {R"(\server\share\x.log)"}},
        {"a\"'\"b '\"'", {"a'b", "\""}},
        // Unicode separators split; the no-break spaces do not.
        {"a\u2003b\u3000c\u2028d\u2029e\u205Ff\u1680g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"a\u00A0b c\u2007d e\u202Ff", {"a\u00A0b", "c\u2007d", "e\u202Ff"}},
        {"a\x1C"
         "b\x1F"
         "c\vd\fe\rf\ng",
         {"a", "b", "c", "d", "e", "f", "g"}},
        {"a\\\u2003b caf\u00e9", {"a\u2003b", "caf\u00e9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The splitter returns a JSON array, so the expected tokens are put into one; comparing
        // the arrays checks number, order and text together.
        Json expected = Json::array();
        for (const auto& token : c.tokens) expected.push_back(token);
        EXPECT_EQ(splitCommand(c.command), expected);
    }
}

TEST(SplitCommandTest, RejectsUnclosedQuotesAndEmptyPrograms) {
    struct Case {
        std::string command;
        std::string message;
    } cases[] = {
        {"", "A process command requires a non-empty executable"},
        {"   ", "A process command requires a non-empty executable"},
        {"''", "A process command requires a non-empty executable"},
        {"\"\"", "A process command requires a non-empty executable"},
        {"'' arg", "A process command requires a non-empty executable"},
        {"'abc", "Unclosed quote in command: 'abc"},
        {"it's", "Unclosed quote in command: it's"},
        {"run \"a b", "Unclosed quote in command: run \"a b"},
        {R"(run "a\")", R"(Unclosed quote in command: run "a\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_THROW_MSG(splitCommand(c.command), IllegalArgument, c.message);
    }
}

TEST(BinaryLogTest, ZeroBytesAndControlBytesInTheFirst8192Bytes) {
    TempDir dir;
    // Puts the special byte at every third position from the given offset. The last one, at +
    // (count - 1) * 3, must lie inside the content: 33 bytes in 100 end at position 96.
    auto withBytes = [](std::size_t size, char fill, std::size_t count, char special,
                        std::size_t at = 0) {
        std::string content(size, fill);
        for (std::size_t i = 0; i < count; ++i) content[at + i * 3] = special;
        return content;
    };
    // At 100 bytes, ten control bytes still pass as text and eleven do not, while a single zero
    // byte among thousands is enough. Tabs, line ends, escapes and bytes from 0x80 up do not
    // count. Offset 8191 is the last one examined, so a zero at 8192 goes unnoticed, as do 5000
    // bells behind that point.
    struct Case {
        std::string name;
        std::string content;
        bool binary;
    } cases[] = {
        {"empty", "", false},
        {"10 bells in 100", withBytes(100, 'a', 10, '\a'), false},
        {"11 bells in 100", withBytes(100, 'a', 11, '\a'), true},
        {"11 deletes in 100", withBytes(100, 'a', 11, '\x7f'), true},
        {"tabs, line ends and escapes", withBytes(100, '\t', 33, '\x1b') + "\r\n\n", false},
        {"high bytes", std::string(100, '\x80') + std::string(100, '\xff'), false},
        {"zero at 8191", withBytes(9000, 'a', 1, '\0', 8191), true},
        {"zero at 8192", withBytes(9000, 'a', 1, '\0', 8192), false},
        {"controls after 8192", std::string(8192, 'a') + std::string(5000, '\a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "f.log", c.content);
        EXPECT_EQ(isLikelyBinary(dir / "f.log"), c.binary);
    }
    // A file that cannot be opened throws instead of passing as text, so callers have to handle
    // the exception.
    EXPECT_THROW(isLikelyBinary(dir / "missing.log"), fs::filesystem_error);
}

TEST(LogNameTest, NamesAreTestedCaseSensitively) {
    // Names match either by a suffix, where ".log" alone is enough, or as a whole, like syslog.
    for (const char* name :
         {"app.log", ".log", "app.err", "x.out", "syslog", "dmesg", "messages"}) {
        EXPECT_TRUE(isLogFileName(name)) << name;
    }
    // The suffix must come last, which rules out rotated files such as app.log.1, and "log" lacks
    // the dot. Whole names allow no addition, so messages.txt fails.
    for (const char* name :
         {"x.LOG", "Messages", "Syslog", "syslog.1", "app.log.1", "log", "a.txt", "messages.txt"}) {
        EXPECT_FALSE(isLogFileName(name)) << name;
    }
}

// A folder node has no _type, unlike the tail and process nodes. The list of pairs that start with
// a string becomes a JSON object, not an array.
Json container(const std::string& name, Json sources) {
    return Json{{"_name", name}, {"_sources", std::move(sources)}};
}
Json tail(const std::string& name) { return Json{{"_type", "tail"}, {"_name", name}}; }

TEST(DirectoryChainTest, SingleFolderChainsFoldIntoTheirDeepestMember) {
    Json process{{"_name", "p"}, {"_type", "process"}, {"_execute", {"p"}}};
    // The folder a/ holds nothing but a/b/, which holds nothing but a/b/c/, so the last one takes
    // the place of the first. The folder w/ has two members and stays, and w/o/ stays because its
    // only member is a file. Folding also happens below a folder that stays, as x/z/ shows, and
    // stops at the first folder with several members, as p/q/ shows.
    Json root = container(
        "root",
        {container("a/", {container("a/b/", {container("a/b/c/", {tail("a/b/c/x.log")})})}),
         tail("main.log"),
         container("w/", {tail("w/1.log"), container("w/o/", {tail("w/o/messages")})}),
         container("x/", {container("x/y/", {tail("x/y/1.log")}),
                          container("x/z/", {container("x/z/q/", {tail("x/z/q/2.log")})})}),
         container("p/",
                   {container("p/q/", {container("p/q/r/", {tail("r.log")}), tail("q.log")})}),
         process});
    collapseDirectoryChains(root);

    // Each name is the full path from the root, so dropping the outer folders loses nothing. A
    // folded node keeps its position among its siblings.
    Json expected = container(
        "root",
        {container("a/b/c/", {tail("a/b/c/x.log")}), tail("main.log"),
         container("w/", {tail("w/1.log"), container("w/o/", {tail("w/o/messages")})}),
         container("x/", {container("x/y/", {tail("x/y/1.log")}),
                          container("x/z/q/", {tail("x/z/q/2.log")})}),
         container("p/q/", {container("p/q/r/", {tail("r.log")}), tail("q.log")}), process});
    EXPECT_EQ(root, expected) << root.dump(2);

    // The container passed in stays, even when it holds nothing but one container.
    Json single = container("top", {container("d/", {container("d/e/", {tail("f")})})});
    collapseDirectoryChains(single);
    EXPECT_EQ(single, container("top", {container("d/e/", {tail("f")})}));
}

TEST(DirectoryScanTest, FilesAreOrderedByTheirUpperCasePathsAndGroupedByFolder) {
    TempDir dir;
    for (const char* name : {"b.log", "A.log", "_c.log", "web.log", "web", "web/x.log", "web/y",
                             "web/y/z.log", "web/Y.log", "only/one/deep.log"}) {
        fs::path path = dir / name;
        // In this list a name without an extension stands for a folder, such as web and web/y.
        if (path.extension().empty()) {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            writeFile(path, "line\n");
        }
    }
    const std::string root = dir.path().string();
    // The odd spelling of the root must survive in _name, while the _file paths are built on the
    // plain root.
    Json config = generateDirectoryConfig(root + "/./only/..//");
    auto tailOf = [&](const std::string& rel) {
        return Json{{"_type", "tail"}, {"_file", root + "/" + rel}, {"_name", rel}};
    };
    // In upper case '.' sorts before '/', so web.log precedes the content of web/, and web/Y.log
    // that of web/y/. The underscore sorts after 'Z' but before 'a', so _c.log comes last;
    // comparing in lower case would put it first. The folder only/ has a single subfolder and is
    // folded into only/one/.
    Json expected{{"_name", root + "/./only/..//"},
                  {"_sources",
                   {tailOf("A.log"), tailOf("b.log"),
                    container("only/one/", {tailOf("only/one/deep.log")}), tailOf("web.log"),
                    container("web/", {tailOf("web/x.log"), tailOf("web/Y.log"),
                                       container("web/y/", {tailOf("web/y/z.log")})}),
                    tailOf("_c.log")}}};
    EXPECT_EQ(config, expected) << config.dump(2);
}

TEST(DirectoryScanTest, DotNamesTheRootByItsAbsolutePath) {
    TempDir dir;
    writeFile(dir / "x.log", "x\n");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    Json dot = generateDirectoryConfig(".");
    Json named = generateDirectoryConfig("./");
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before the temporary folder goes away.
    fs::current_path(previous);
    EXPECT_EQ(dot["_name"], dir.path().string());
    // Only the exact text "." is replaced by the absolute path; "./" stays as given.
    EXPECT_EQ(named["_name"], "./");
    EXPECT_EQ(dot["_sources"][0]["_file"], (dir / "x.log").string());
}

TEST(DirectoryScanTest, ARootThatIsNoDirectoryIsAnError) {
    TempDir dir;
    writeFile(dir / "file.log", "x\n");
    for (const std::string& given : {(dir / "file.log").string(), (dir / "missing").string()}) {
        SCOPED_TRACE(given);
        EXPECT_THROW_MSG(generateDirectoryConfig(given), IOError, "Not a directory: " + given);
    }
}

TEST(DirectoryScanTest, OnlyFileSystemErrorsAreSkipped) {
    DirectoryScanVisitor visitor;
    // The visitor receives the failure as an exception pointer. A file system error is swallowed
    // so that one unreadable entry does not end the scan, while other errors, like the IOError
    // below, are thrown on with their type.
    EXPECT_NO_THROW(visitor.visitFileFailed(
        "/x", std::make_exception_ptr(fs::filesystem_error(
                  "cannot open", "/x", std::make_error_code(std::errc::permission_denied)))));
    EXPECT_THROW(visitor.visitFileFailed("/x", std::make_exception_ptr(IOError("read failed"))),
                 IOError);
    // Neither failure may leave the path among the files found.
    EXPECT_TRUE(visitor.files().empty());
}

}  // namespace
}  // namespace fennock::frontend
