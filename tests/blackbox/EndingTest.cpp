// However the program ends, nothing it started keeps running: two signals at once (a closed
// terminal), SIGKILL, an error that reaches main.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether one of the process's threads waits in the kernel for room in a pipe.
bool waitsWritingToAPipe(pid_t pid) {
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (test::readFile(task.path() / "wchan").find("pipe_write") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class EndingTest : public ::testing::Test {
  protected:
    // A sleep duration no other test uses, so that its processes can be found by argument.
    std::string marker(int n) const {
        return "2000." + std::to_string(::getpid()) + std::to_string(n);
    }

    // `sources` process sources, each running `command` (which says "ready" first).
    std::string config(int sources, const std::string& command) {
        Json list = Json::array();
        for (int i = 0; i < sources; ++i) {
            list.push_back({{"_type", "process"},
                            {"_name", "p" + std::to_string(i)},
                            {"_execute", {"sh", "-c", command}}});
        }
        auto file = dir_ / "fennock.json";
        test::writeFile(file, Json{{"_sources", list}}.dump(2));
        return file.string();
    }

    // Starts the program on `config` and waits until `sources` sources said "ready" and
    // `processes` processes carry `mark`.
    std::unique_ptr<test::Process> startAndWait(const std::string& file, int sources,
                                                const std::string& mark, std::size_t processes) {
        // In the test's folder, so that a core dump of a crash goes with it.
        test::RunOptions options;
        options.cwd = dir_.path();
        auto fennock = test::startFennock({"-f", file, "-s"}, options);
        EXPECT_TRUE(fennock->waitForOut(
            [&](const std::string& out) {
                return count(out, "ready\n") == static_cast<std::size_t>(sources);
            },
            60s))
            << fennock->out() << fennock->err();
        EXPECT_TRUE(test::eventually(
            [&] { return test::processesWithArgument(mark).size() >= processes; }, 60s));
        return fennock;
    }

    static bool allGone(const std::string& mark) {
        return test::eventually([&] { return test::processesWithArgument(mark).empty(); }, 30s);
    }

    test::TempDir dir_;
};

// The shell's SIGHUP and the terminal's arrive together when a terminal closes: the second
// one must not end the program before its children.
TEST_F(EndingTest, TwoSignalsAtOnceLeaveNoChildRunning) {
    constexpr int kSources = 20;
    struct Case {
        const char* name;
        int first, second;
    } cases[] = {{"a closed terminal", SIGHUP, SIGHUP}, {"terminate, interrupt", SIGTERM, SIGINT}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mark = marker(++n);
        auto file = config(kSources, "echo ready; sleep " + mark + " | sleep " + mark);
        auto fennock = startAndWait(file, kSources, mark, 3 * kSources);
        ::kill(fennock->pid(), c.first);
        ::kill(fennock->pid(), c.second);
        auto status = fennock->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(*status == 128 + c.first || *status == 128 + c.second) << *status;
        EXPECT_TRUE(allGone(mark)) << test::processesWithArgument(mark).size() << " left";
    }
}

// Nothing can be done on SIGKILL: the kernel ends the children the program made itself.
TEST_F(EndingTest, ChildrenEndWhenTheProgramIsKilled) {
    constexpr int kSources = 5;
    const std::string mark = marker(3);
    auto file = config(kSources, "echo ready; exec sleep " + mark);
    auto fennock = startAndWait(file, kSources, mark, kSources);
    fennock->signal(SIGKILL);
    ASSERT_TRUE(fennock->wait(30s));
    EXPECT_TRUE(allGone(mark));
}

// A crash (here a fatal signal sent from outside) ends the children and what they started,
// not only the children the kernel ends with the program.
TEST_F(EndingTest, ACrashLeavesNoChildRunning) {
    constexpr int kSources = 3;
    struct Case {
        const char* name;
        int signal;
    } cases[] = {{"abort", SIGABRT}, {"illegal instruction", SIGILL}};
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mark = marker(++n);
        auto file = config(kSources, "echo ready; sleep " + mark + " | sleep " + mark);
        auto fennock = startAndWait(file, kSources, mark, 3 * kSources);
        fennock->signal(c.signal);
        auto status = fennock->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 128 + c.signal);
        EXPECT_TRUE(allGone(mark)) << test::processesWithArgument(mark).size() << " left";
    }
}

// Standard output is a pipe that nobody reads any more: a source thread is stuck writing to
// it, and the end must not wait for that thread (it used to wait for the watchdog, status 1).
TEST_F(EndingTest, AStalledStandardOutputDoesNotHoldUpTheEnd) {
    const auto fifo = dir_ / "stdout";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto file = config(1, "echo ready; exec yes");
    test::Process fennock("sh", {"-c", "exec \"$0\" \"$@\" > " + fifo.string(),
                                 test::fennockBinary(), "-f", file, "-s"});
    EXPECT_TRUE(test::eventually([&] { return waitsWritingToAPipe(fennock.pid()); }, 60s));
    fennock.signal(SIGTERM);
    auto status = fennock.wait(60s);
    ::close(reader);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM) << fennock.err();
}

// A stop that hangs (here on a thread stuck writing to a standard error nobody reads) is cut
// short by the watchdog, which still ends every child first.
TEST_F(EndingTest, TheWatchdogEndsTheChildrenOfAStopThatHangs) {
    const std::string mark = marker(21);
    Json spec{
        {"_sources",
         {{{"_type", "process"},
           {"_name", "p"},
           {"_execute", {"sh", "-c", "echo ready; sleep " + mark + " | sleep " + mark}}},
          // Thousands of missing files, each reported on standard error.
          {{"_type", "forEachLine"},
           {"_name", "each"},
           {"_execute", {"seq", "1", "5000"}},
           {"_source", {{"_type", "tail"}, {"_file", (dir_ / "missing" / "$(line)").string()}}}}}}};
    test::writeFile(dir_ / "fennock.json", spec.dump(2));
    const auto fifo = dir_ / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    test::Process fennock(
        "sh", {"-c", "exec \"$0\" \"$@\" 2> " + fifo.string(), test::fennockBinary(), "-f",
               (dir_ / "fennock.json").string(), "-s"});
    EXPECT_TRUE(
        test::eventually([&] { return test::processesWithArgument(mark).size() >= 3; }, 60s));
    EXPECT_TRUE(test::eventually([&] { return waitsWritingToAPipe(fennock.pid()); }, 60s));
    fennock.signal(SIGTERM);
    auto status = fennock.wait(60s);
    ::close(reader);
    ASSERT_TRUE(status);
    EXPECT_TRUE(allGone(mark)) << test::processesWithArgument(mark).size() << " left";
}

// An error once the sources run (a per-line container's "_source" that is no object, met
// after a process source started its child) is reported, and nothing started stays.
TEST_F(EndingTest, AnErrorAfterTheSourcesStartedLeavesNoChildRunning) {
    const std::string mark = marker(22);
    Json spec{{"_sources",
               {{{"_type", "process"},
                 {"_name", "p"},
                 {"_execute", {"sh", "-c", "echo ready; sleep " + mark + " | sleep " + mark}}},
                {{"_type", "forEachLine"},
                 {"_name", "each"},
                 {"_execute", {"echo", "x"}},
                 {"_source", 5}}}}};
    test::writeFile(dir_ / "fennock.json", spec.dump(2));
    auto result = test::runFennock({"-f", (dir_ / "fennock.json").string(), "-s"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("TypeError: \"_source\" is number, not an object\n", 0), 0u)
        << result.err;
    EXPECT_TRUE(allGone(mark)) << test::processesWithArgument(mark).size() << " left";
}

// With a stack limit this large no thread can get its stack: the first thread the program
// starts fails, and that failure is reported like any other error.
TEST_F(EndingTest, AThreadThatCannotBeMadeIsAnErrorReport) {
    test::writeFile(dir_ / "empty.json", "{}");
    auto result = test::run("prlimit", {"--stack=200000000000", test::fennockBinary(), "-f",
                                        (dir_ / "empty.json").string(), "-s"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err.rfind("IOError: ", 0), 0u) << result.err;
}

}  // namespace
}  // namespace fennock
