// The command line as golden files: each folder under tests/golden/cli/ is one run of the real
// program, compared byte for byte with what the folder expects.
//
// A case folder holds
//   args      the arguments, one per line ("\n" in a line is a line feed, "\\" a backslash);
//   files/    optional: copied into the empty working folder before the run (links as links);
//   stdin     optional: the standard input (empty without it);
//   stdout, stderr, status   what the run must print and its exit status;
//   written/  optional: every file the run creates or changes in the working folder, with the
//             content it must have (no written/ means the run writes nothing there).
// In everything compared, the working folder's absolute path reads "@DIR@", and the trace lines
// of error reports are left out of standard error. The program runs
// in a fixed environment (its own HOME and TMPDIR, HOSTNAME=golden-host, nothing else but PATH
// and the sanitizers' options), so its output does not depend on the machine.
//
// With FENNOCK_UPDATE_GOLDEN=1 the runs rewrite their cases' expectations instead
// (scripts/update-golden); review the change with git diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace fennock::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirPlaceholder = "@DIR@";

fs::path casesDir() { return sourceDir() / "tests" / "golden" / "cli"; }

bool updating() {
    const char* value = std::getenv("FENNOCK_UPDATE_GOLDEN");
    return value != nullptr && std::string(value) == "1";
}

// The case folders the build found (FENNOCK_GOLDEN_CASES, comma-separated), so that the tests
// CTest knows are the cases of the tree built.
std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    const std::string list = FENNOCK_GOLDEN_CASES;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One argument per line; "\n" and "\\" are the only escapes.
std::vector<std::string> readArgs(const fs::path& file) {
    std::vector<std::string> args;
    const std::string text = readFile(file);
    std::string arg;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            args.push_back(arg);
            arg.clear();
        } else if (c == '\\' && i + 1 < text.size() &&
                   (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            arg += text[++i] == 'n' ? '\n' : '\\';
        } else {
            arg += c;
        }
    }
    if (!arg.empty()) args.push_back(arg);
    return args;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The text without the trace lines of error reports (each begins with a tab): they name lines
// of the source, which change with every edit.
std::string withoutTraces(const std::string& text) {
    std::string kept;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] != '\t') kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

// The files below `root`, by path relative to it, with their content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // A link that leads nowhere (a case may hold one) is no file written.
        std::error_code linkEc;
        if (entry.is_regular_file(linkEc)) {
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
        }
    }
    return files;
}

// Only PATH and the sanitizers' options come from outside; everything else is fixed.
RunOptions environmentFor(const fs::path& home, const fs::path& temp) {
    RunOptions options;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name != "PATH" && !name.ends_with("SAN_OPTIONS")) options.unsetEnv.push_back(name);
    }
    options.env = {{"HOME", home.string()},
                   {"TMPDIR", temp.string()},
                   {"HOSTNAME", "golden-host"},
                   {"LANG", "C.UTF-8"}};
    return options;
}

void writeExpected(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    writeFile(file, content);
}

class GoldenCliTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenCliTest, OutputStatusAndFilesAreAsRecorded) {
    const fs::path golden = casesDir() / GetParam();
    ASSERT_TRUE(fs::exists(golden / "args")) << golden;
    TempDir dir;
    TempDir temp;
    const fs::path work = dir / "work";
    const fs::path home = dir / "home";
    fs::create_directories(work);
    fs::create_directories(home);
    if (fs::exists(golden / "files")) {
        fs::copy(golden / "files", work,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const auto before = filesBelow(work);

    RunOptions options = environmentFor(home, temp.path());
    options.cwd = work;
    options.input = fs::exists(golden / "stdin") ? readFile(golden / "stdin") : "";
    RunResult result = runFennock(readArgs(golden / "args"), options);

    const std::string dirText = work.string();
    auto placeheld = [&](const std::string& text) {
        return replaceAll(text, dirText, kDirPlaceholder);
    };
    std::map<std::string, std::string> written;
    for (const auto& [name, content] : filesBelow(work)) {
        auto it = before.find(name);
        if (it == before.end() || it->second != content) written[name] = placeheld(content);
    }
    const std::string out = placeheld(result.out);
    const std::string err = withoutTraces(placeheld(result.err));
    const std::string status = std::to_string(result.status) + "\n";

    if (updating()) {
        writeExpected(golden / "stdout", out);
        writeExpected(golden / "stderr", err);
        writeExpected(golden / "status", status);
        fs::remove_all(golden / "written");
        for (const auto& [name, content] : written)
            writeExpected(golden / "written" / name, content);
        return;
    }
    EXPECT_EQ(status, readFile(golden / "status"));
    EXPECT_EQ(out, readFile(golden / "stdout"));
    EXPECT_EQ(err, readFile(golden / "stderr"));
    const auto expectedWritten = filesBelow(golden / "written");
    EXPECT_EQ(written, expectedWritten);
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace_if(
        name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cli, GoldenCliTest, ::testing::ValuesIn(caseNames()), testName);

}  // namespace
}  // namespace fennock::test
