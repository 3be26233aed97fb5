// Generated configurations as a user meets them where a golden file cannot show them: the
// directory scan (-d) of a tree whose walk order is the file system's, links, the temporary
// file of a running scan, and the offer to open a browser (-a) with a stand-in launcher. The
// overwrite prompt, launch scripts and the scan's failures are golden cases
// (tests/golden/cli/).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A closing line feed adds no empty entry, but a last piece without one is still returned: "a\nb"
// and "a\nb\n" both give two lines. Tests count messages by this, so a blank line in the middle
// counts as one too.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// Creates the folders on the way first, so a test can name a deep path such as web/old/messages
// directly.
void makeFile(const fs::path& file, const std::string& content = "a line\n") {
    fs::create_directories(file.parent_path());
    writeFile(file, content);
}

// The execute permission is what lets the file be started by its name; the first line hands it to
// the shell.
void makeScript(const fs::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all);
}

// The entry expected for one log: the file as a full path below the root, the name as the path
// relative to the root, folders included.
Json tailEntry(const fs::path& root, const std::string& name) {
    return Json{{"_type", "tail"}, {"_file", (root / name).string()}, {"_name", name}};
}
Json container(const std::string& name, Json sources) {
    return Json{{"_name", name}, {"_sources", std::move(sources)}};
}

// Googletest builds a new fixture for each test, so each gets its own folder and no test sees the
// files of another.
class GenerationTest : public ::testing::Test {
  protected:
    // The tree of the worked example: five logs, one binary log, one other file, one empty
    // folder.
    fs::path makeAppTree() {
        const fs::path app = dir_ / "srv" / "app";
        makeFile(app / "main.log");
        // The literal is split after \x7f because the E that follows is a hexadecimal digit and
        // would be read into the escape. The length 7 is given because the text holds NUL bytes,
        // at the first of which a plain conversion would stop.
        makeFile(app / "core.log", std::string("\x7f"
                                               "ELF\0\0\1",
                                               7));
        makeFile(app / "notes.txt");
        makeFile(app / "db/2024/01/slow.log");
        makeFile(app / "web/access.log");
        makeFile(app / "web/error.err");
        makeFile(app / "web/old/messages");
        // An empty folder must leave no trace in the result, so appConfig has no container for it.
        fs::create_directories(app / "tmp");
        return app;
    }
    // What the scan of makeAppTree must give. Folders that hold just one folder are joined into
    // one container, so db, 2024 and 01 become "db/2024/01/". Container names are paths from the
    // root, also when nested, as in "web/old/". The entries are in order of name, and core.log,
    // notes.txt and tmp are absent.
    Json appConfig(const fs::path& app, const std::string& name) {
        return Json{
            {"_name", name},
            {"_sources",
             {container("db/2024/01/", {tailEntry(app, "db/2024/01/slow.log")}),
              tailEntry(app, "main.log"),
              container("web/", {tailEntry(app, "web/access.log"), tailEntry(app, "web/error.err"),
                                 container("web/old/", {tailEntry(app, "web/old/messages")})})}}};
    }
    // The folder given here replaces any working directory already set in the options.
    RunResult runIn(const fs::path& cwd, const std::vector<std::string>& args,
                    RunOptions options = {}) {
        options.cwd = cwd;
        return runFennock(args, options);
    }

    TempDir dir_;
};

TEST_F(GenerationTest, TheScannedTreeIsPrintedWithItsMessages) {
    const fs::path app = makeAppTree();
    RunResult r = runFennock({"-d", app.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json expected = appConfig(app, app.string());
    // Compared as text, which also fixes the indentation by two and the closing line feed; the
    // parsed comparisons further down cannot see those.
    EXPECT_EQ(r.out, expected.dump(2) + "\n");

    // One line per log found and per binary log, in walk order, which is the file system's.
    const std::set<std::string> messages{
        "Found Log: " + (app / "main.log").string(),
        "Found Log: " + (app / "db/2024/01/slow.log").string(),
        "Found Log: " + (app / "web/access.log").string(),
        "Found Log: " + (app / "web/error.err").string(),
        "Found Log: " + (app / "web/old/messages").string(),
        "Skipping binary log: " + (app / "core.log").string(),
    };
    const auto printed = lines(r.err);
    // The set leaves the walk order open. It would also hide a message printed twice, which is why
    // the number of lines is compared as well.
    EXPECT_EQ(std::set<std::string>(printed.begin(), printed.end()), messages) << r.err;
    EXPECT_EQ(printed.size(), messages.size()) << r.err;

    // The root's name is the text given, "." standing for the absolute folder.
    RunResult dot = runIn(app, {"-d", "."});
    ASSERT_EQ(dot.status, 0) << dot.err;
    EXPECT_EQ(Json::parse(dot.out), expected);
    RunResult noValue = runIn(app, {"-d"});
    EXPECT_EQ(Json::parse(noValue.out), expected);
    // Only the root's name follows the argument. The files below it are still expected with their
    // absolute paths, since appConfig is given the absolute folder for them.
    RunResult relative = runIn(dir_ / "srv", {"-d", "app"});
    EXPECT_EQ(Json::parse(relative.out), appConfig(app, "app"));

    // Commands follow the scanned entries.
    RunResult withCommand = runFennock({"-d", app.string(), "-e", "tail -f x.txt"});
    Json config = Json::parse(withCommand.out);
    // The scan gives three top entries (db/2024/01/, main.log and web/), so the command is the
    // fourth, at index 3.
    ASSERT_EQ(config["_sources"].size(), 4u);
    EXPECT_EQ(config["_sources"][3], Json::parse(R"({"_name": "tail -f x.txt", "_type": "process",
                              "_execute": ["tail", "-f", "x.txt"]})"));
}

TEST_F(GenerationTest, LinksAreRecordedButNeverEntered) {
    const fs::path logs = dir_ / "logs";
    const fs::path elsewhere = dir_ / "elsewhere";
    makeFile(elsewhere / "inside.log");
    makeFile(elsewhere / "target.txt");
    makeFile(logs / "a/b/c/x.log");
    makeFile(logs / "APP.LOG");
    makeFile(logs / "Messages");
    makeFile(logs / "syslog.1");
    makeFile(logs / ".log");
    fs::create_directories(logs);
    // Both links to folders lead to inside.log, one under a plain name and one under a name that
    // looks like a log. Entering either would add that file to the result.
    fs::create_directory_symlink(elsewhere, logs / "linked-dir");
    fs::create_directory_symlink(elsewhere, logs / "dir.log");
    fs::create_symlink(elsewhere / "target.txt", logs / "linked.log");
    fs::create_symlink(elsewhere / "missing.log", logs / "broken.log");
    ::mkfifo((logs / "pipe.log").c_str(), 0600);

    RunResult r = runFennock({"-d", logs.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The link linked.log is listed under its own name and path, as its target is a regular file,
    // although target.txt would not count as a log. Left out are dir.log, which leads to a folder,
    // broken.log, which leads nowhere, and pipe.log, a FIFO. APP.LOG, Messages and syslog.1 show
    // that the name rule heeds case and looks at the ending, while ".log" alone is enough.
    EXPECT_EQ(
        Json::parse(r.out),
        (Json{{"_name", logs.string()},
              {"_sources",
               {tailEntry(logs, ".log"), container("a/b/c/", {tailEntry(logs, "a/b/c/x.log")}),
                tailEntry(logs, "linked.log")}}}));
    EXPECT_FALSE(contains(r.err, "inside.log")) << r.err;

    // A root that is itself a link to a folder is a folder, but is not entered.
    fs::create_directory_symlink(logs, dir_ / "root-link");
    RunResult viaLink = runFennock({"-d", (dir_ / "root-link").string()});
    ASSERT_EQ(viaLink.status, 0) << viaLink.err;
    // The folder behind the link does hold logs, so the empty list shows that the walk stopped at
    // the link and not that nothing was there.
    EXPECT_EQ(Json::parse(viaLink.out),
              (Json{{"_name", (dir_ / "root-link").string()}, {"_sources", Json::array()}}));
}

TEST_F(GenerationTest, ARunningScanUsesATemporaryFileRemovedAtTheEnd) {
    // A folder without logs still gives a root (with no sources), so the program keeps running.
    const fs::path empty = dir_ / "empty";
    const fs::path temp = dir_ / "tmp";
    fs::create_directories(empty);
    fs::create_directories(temp);
    RunOptions options;
    options.env["TMPDIR"] = temp.string();
    auto p = startFennock({"-d", empty.string(), "-s"}, options);

    // The configuration file, and with `all` also whatever else is there (a save's own
    // temporary file, while it writes).
    auto configs = [&](bool all = false) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp)) {
            if (all || entry.path().filename().string().front() != '.') {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    for (int i = 0; i < 400 && configs().empty(); ++i) std::this_thread::sleep_for(25ms);
    auto found = configs();
    ASSERT_EQ(found.size(), 1u) << p->err();
    const std::string name = found[0].filename().string();
    EXPECT_EQ(name.rfind("fennock-", 0), 0u) << name;
    EXPECT_TRUE(name.size() > 13 && name.ends_with(".json")) << name;
    EXPECT_EQ(fs::status(found[0]).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    for (int i = 0; i < 400 && readFile(found[0]).empty(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(Json::parse(readFile(found[0])),
              (Json{{"_name", empty.string()}, {"_sources", Json::array()}}));

    EXPECT_FALSE(p->wait(300ms)) << "ended by itself: " << p->err();
    p->signal(SIGTERM);
    ASSERT_TRUE(p->wait(20s));
    EXPECT_TRUE(configs(true).empty());
}

// A configuration is UTF-8 text, so a log whose name is not could never be opened from one:
// it is skipped, and said so.
TEST_F(GenerationTest, ALogWhoseNameIsNotUtf8IsSkipped) {
    const fs::path logs = dir_ / "logs";
    makeFile(logs / "good.log");
    makeFile(logs / "bad\xffname.log");
    RunResult r = runIn(dir_.path(), {"-d", logs.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out),
              Json({{"_name", logs.string()}, {"_sources", {tailEntry(logs, "good.log")}}}));
    EXPECT_TRUE(contains(r.err, "Skipping log whose name is not UTF-8: " + logs.string() +
                                    "/bad\xEF\xBF\xBDname.log\n"))
        << r.err;
}

// The file a generated configuration goes to is never left shorter than it was: not when the
// program dies in the middle of the write, nor when the disk is full (here: a file size
// limit, which the first case turns into a fatal signal).
TEST_F(GenerationTest, AConfigurationIsNeverLeftShorterThanBefore) {
    const fs::path logs = dir_ / "logs";
    for (int i = 0; i < 100; ++i) {
        makeFile(logs / ("a-folder-with-a-long-name-" + std::to_string(i)) / "service.log");
    }
    const fs::path conf = dir_ / "conf.json";
    const std::string old = Json{{"_name", std::string(5000, 'o')}}.dump(2);
    const std::string limited = "prlimit --fsize=8192 " + fennockBinary() + " -d " + logs.string() +
                                " -f " + conf.string() + " -g start";
    struct Case {
        const char* name;
        std::string command;
        int status;
    } cases[] = {
        {"killed while writing", "exec " + limited, 128 + SIGXFSZ},
        {"no room for the text", "trap '' XFSZ; exec " + limited, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(conf, old);
        RunOptions inDir;
        inDir.cwd = dir_.path();
        RunResult r = run("sh", {"-c", c.command}, inDir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(readFile(conf), old);
        if (c.status == 1) {
            EXPECT_TRUE(contains(r.err, "\nIOError: " + conf.string() + ": File too large\n"))
                << r.err;
        }
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().front() == '.') fs::remove(entry.path());
        }
    }
}

// A configuration that holds a password is its owner's alone, like the launch script.
TEST_F(GenerationTest, AConfigurationHoldingAPasswordIsItsOwnersAlone) {
    const fs::path logs = dir_ / "logs";
    makeFile(logs / "a.log");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool existing;
    } cases[] = {
        {"api password", {"-a", "-p", "secret"}, false},
        {"remote password", {"-c", "peer", "secret"}, false},
        {"over a readable file", {"-a", "-p", "secret"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path conf = dir_ / "conf.json";
        fs::remove(conf);
        if (c.existing) {
            writeFile(conf, "{}");
            fs::permissions(conf, fs::perms(0644));
        }
        std::vector<std::string> args = {"-d", logs.string(), "-f", conf.string(), "-g", "start"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runIn(dir_.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(conf).find("secret"), std::string::npos);
        EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Runs the program with a launcher script found ahead of the system's own, so that opening a
// browser becomes a line in a file and no real browser starts.
class BrowserOfferTest : public GenerationTest {
  protected:
    // A stand-in for the system's launcher that records its arguments and ends with `status`.
    RunOptions withLauncher(int status) {
        fs::create_directories(bin_);
        // Each argument goes on a line of its own, and the file is appended to, so a second launch
        // would show up as more lines.
        makeScript(bin_ / "xdg-open", "printf '%s\\n' \"$@\" >> '" + record_.string() + "'\nexit " +
                                          std::to_string(status) + "\n");
        RunOptions options;
        const char* path = std::getenv("PATH");
        // The first match in PATH wins, so the script's folder must come first; the rest is kept
        // for other programs.
        options.env["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
        // If the variable were inherited from the environment of the test run, the offer would not
        // be made and the tests would wait in vain.
        options.unsetEnv = {"FENNOCK_HEADLESS"};
        return options;
    }
    // A root without sources: nothing but the web server and the prompt run.
    std::unique_ptr<Process> start(RunOptions options) {
        writeFile(dir_ / "conf.json", R"({"_sources": []})");
        options.cwd = dir_.path();
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The
        // tests must read the real port from the output.
        return startFennock({"-f", "conf.json", "-a", "0"}, options);
    }
    fs::path bin_ = dir_ / "bin";
    fs::path record_ = dir_ / "opened.txt";
};

TEST_F(BrowserOfferTest, AnEmptyLineOpensTheLocalInterfaceOnce) {
    auto p = start(withLauncher(0));
    ASSERT_TRUE(p->waitForErrText("[Press enter to open in browser]\n")) << p->err();
    // Neither text nor a line of blanks counts as an empty line, so nothing may be launched yet.
    p->write("x\n   \n");
    EXPECT_FALSE(p->wait(300ms));
    EXPECT_FALSE(fs::exists(record_));
    // Three empty lines at once, of which only the first may open the browser.
    p->write("\n\n\n");
    for (int i = 0; i < 400 && readFile(record_).empty(); ++i) std::this_thread::sleep_for(25ms);
    const std::string opened = readFile(record_);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(opened.rfind(prefix, 0), 0u) << opened;
    // Cuts off the prefix and the closing "/" with its line feed. For port 8080 the text has 23
    // characters, and 23 - 17 - 2 leaves the 4 digits.
    const std::string port = opened.substr(prefix.size(), opened.size() - prefix.size() - 2);
    ASSERT_EQ(opened, prefix + port + "/\n");
    ASSERT_FALSE(port.empty());
    // If a second address had been recorded, it would be part of this piece and fail here.
    ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << opened;
    EXPECT_GE(std::stoi(port), 1);
    // The bound port is the one listed for the loopback address.
    EXPECT_TRUE(contains(p->err(), "  http://127.0.0.1:" + port + "/\n")) << p->err();

    p->signal(SIGTERM);
    ASSERT_TRUE(p->wait(20s));
    // Read again after the end, when a late launch for the two spare lines would have shown.
    EXPECT_EQ(readFile(record_), opened);
    EXPECT_FALSE(contains(p->err(), "Unable to open browser")) << p->err();
}

TEST_F(BrowserOfferTest, AFailingLauncherIsReported) {
    // The launcher's exit status 3 must come back in the message.
    auto p = start(withLauncher(3));
    ASSERT_TRUE(p->waitForErrText("[Press enter to open in browser]\n")) << p->err();
    p->write("\n");
    EXPECT_TRUE(
        p->waitForErrText("Unable to open browser: Browser launcher exited with status 3\n"))
        << p->err();
    p->signal(SIGTERM);
    ASSERT_TRUE(p->wait(20s));
}

TEST_F(BrowserOfferTest, ShutdownEndsAWaitingPrompt) {
    auto p = start(withLauncher(0));
    ASSERT_TRUE(p->waitForErrText("[Press enter to open in browser]\n")) << p->err();
    // No line was written, so the prompt is still waiting for input when the signal arrives.
    p->signal(SIGTERM);
    auto status = p->wait(20s);
    ASSERT_TRUE(status) << "the prompt kept the program alive";
    EXPECT_EQ(*status, 128 + SIGTERM);
    // Ending the wait must not be taken for an empty line.
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(BrowserOfferTest, HeadlessOffersNothing) {
    RunOptions options = withLauncher(0);
    // withLauncher asks for this variable to be unset; the test relies on the value set here still
    // reaching the program.
    options.env["FENNOCK_HEADLESS"] = "1";
    auto p = start(options);
    // The web server must be up, so that only the variable can be the reason for the missing
    // offer.
    ASSERT_TRUE(p->waitForErrText("Web Interface:\n")) << p->err();
    p->write("\n");
    EXPECT_FALSE(p->wait(500ms));
    p->signal(SIGTERM);
    ASSERT_TRUE(p->wait(20s));
    EXPECT_FALSE(contains(p->err(), "[Press enter to open in browser]")) << p->err();
    EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace fennock::test
