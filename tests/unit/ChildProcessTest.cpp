#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/Errors.hpp"
#include "connections/ChildProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using Output = ChildProcess::Output;

// A read of 0 ends the loop, which happens at the end of the pipe and also after interruptReads(),
// so what was read before an interruption is still returned.
std::string readAllStdout(ChildProcess& child) {
    std::string out;
    char buffer[4096];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

std::string readAllStderr(ChildProcess& child) {
    std::string out;
    char buffer[4096];
    while (std::size_t n = child.readStderr(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

// A sleep duration no other test uses, so that its processes can be found by argument.
std::string uniqueSleep() {
    // The process id separates test programs running side by side and the counter separates calls
    // within one. In process 4321 the first call gives "1000.43211", still a valid duration of
    // about 1000 seconds.
    static std::atomic<int> counter{0};
    return "1000." + std::to_string(::getpid()) + std::to_string(++counter);
}

// Signal 0 only asks whether the process exists. A zombie still exists, so ESRCH means that the
// child has ended and has been reaped as well.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, ReadsOutputAndExitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string out;
        int status;
    };
    // printf repeats its format for each argument, so the six arguments come back each followed by
    // a bar, the empty one as "||". No shell is involved, hence $HOME and * stay as they are. A
    // child killed by SIGKILL reports 128 + 9 = 137.
    const Case cases[] = {
        {"arguments reach the program unchanged",
         {"printf", "%s|", "a b", "$HOME", "back\\slash", "", "'q'", "*"},
         "a b|$HOME|back\\slash||'q'|*|",
         0},
        {"exit status", {"sh", "-c", "echo out; exit 3"}, "out\n", 3},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, "", 128 + SIGKILL},
        {"standard input is an open pipe",
         {"sh", "-c", "test -p /dev/stdin && echo pipe"},
         "pipe\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ChildProcess::start(c.argv, {});
        // The output is drained before the wait, so the child cannot hang on a full pipe while the
        // test waits for its exit.
        EXPECT_EQ(readAllStdout(*child), c.out);
        EXPECT_EQ(child->wait(), c.status);
        EXPECT_EQ(child->wait(), c.status);  // asked again: the same answer
        EXPECT_FALSE(child->alive());
    }
}

TEST(ChildProcessTest, MissingProgramIsAnIOErrorNamingIt) {
    EXPECT_THROW_MSG(ChildProcess::start({"fennock-no-such-program", "x"}, {}), IOError,
                     "Cannot run program \"fennock-no-such-program\": No such file or directory");
    EXPECT_THROW_MSG(ChildProcess::start({}, {}), IOError,
                     "Cannot run program: the command is empty");
}

// The kernel ends a child with the thread that made it; the threads that ask for children (a
// rebuild, a web worker) end long before their children should.
TEST(ChildProcessTest, AChildOutlivesTheThreadThatAskedForIt) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::start({"sleep", uniqueSleep()}, {}); }).join();
    ASSERT_TRUE(child);
    // The thread is gone; a child killed with it would be found ended by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child->alive());
    child->killGroup();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
}

TEST(ChildProcessTest, StandardErrorModes) {
    const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
    {
        SCOPED_TRACE("discarded");
        auto child = ChildProcess::start(argv, {});
        EXPECT_EQ(readAllStdout(*child), "out\n");
        EXPECT_EQ(readAllStderr(*child), "");  // not a pipe: nothing to read
    }
    {
        SCOPED_TRACE("merged into standard output");
        auto child = ChildProcess::start(argv, {.stderrMode = Output::MergeIntoStdout});
        // Both streams share one pipe here, so the text arrives in the order in which the shell
        // wrote it.
        EXPECT_EQ(readAllStdout(*child), "out\nerr\n");
    }
    {
        SCOPED_TRACE("piped");
        auto child = ChildProcess::start(argv, {.stderrMode = Output::Pipe});
        // Reading one stream to its end before the other works because the few bytes of the error
        // text fit in the pipe's buffer.
        EXPECT_EQ(readAllStdout(*child), "out\n");
        EXPECT_EQ(readAllStderr(*child), "err\n");
    }
}

// The program blocks SIGINT/SIGTERM in its threads and ignores SIGPIPE; its children must not
// inherit either, nor any descriptor the program opened without close-on-exec.
TEST(ChildProcessTest, ChildStartsWithCleanSignalsDescriptorsAndItsOwnGroup) {
    // Blocked and ignored signals are inherited across fork and exec, so they are set up before
    // the child starts and put back once its output has been read.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);

    // grep reports its own signal state, inherited from the shell and so from the start of the
    // child. Field 5 of /proc/PID/stat is the process group.
    std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status; test -e /proc/self/fd/" +
                         std::to_string(leaked) +
                         " && echo leaked; echo pgid=$(cut -d' ' -f5 /proc/$$/stat)";
    auto child = ChildProcess::start({"sh", "-c", script}, {});
    std::string out = readAllStdout(*child);

    ::close(leaked);
    ::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // Signals 1 to 31 only: glibc keeps its internal real-time signals out of reach.
    auto mask = [&](const std::string& field) {
        auto at = out.find(field + ":\t");
        EXPECT_NE(at, std::string::npos) << out;
        // Skips the field name, the colon and the tab, then reads 16 hex digits. Signal n is bit n
        // - 1, so a blocked SIGTERM (15) would show as 0x4000.
        return std::stoull(out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffULL;
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << out;
    EXPECT_EQ(mask("SigIgn"), 0u) << out;
    EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
    // A group id equal to the child's own pid means that the child leads a new group, which is
    // what lets the group be killed without touching the test.
    EXPECT_NE(out.find("pgid=" + std::to_string(child->pid()) + "\n"), std::string::npos) << out;
}

// A grandchild that keeps the pipe open must not keep a reader blocked once it is woken.
TEST(ChildProcessTest, InterruptWakesABlockedReaderWhileAGrandchildHoldsThePipe) {
    std::string marker = uniqueSleep();
    auto child = ChildProcess::start({"sh", "-c", "sleep " + marker + " & echo started"}, {});
    auto reader = std::async(std::launch::async, [&] { return readAllStdout(*child); });
    EXPECT_EQ(child->wait(), 0);  // the shell is gone, the sleep still holds the pipe
    // The reader is still blocked after 200 ms: the end of the pipe comes only when its last
    // writer closes it.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(test::processesWithArgument(marker).empty());

    child->interruptReads();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "started\n");
    char buffer[16];
    EXPECT_EQ(child->readStdout(buffer, sizeof buffer), 0u);  // later reads end at once

    child.reset();  // the group goes with the handle, also after the shell was reaped
    EXPECT_TRUE(test::processesWithArgument(marker).empty());
}

TEST(ChildProcessTest, KillGroupEndsAWholePipelineAndTheHandleReapsIt) {
    std::string marker = uniqueSleep();
    auto child = ChildProcess::start(
        {"sh", "-c", "sleep " + marker + " | sleep " + marker + "; echo never"}, {});
    pid_t pid = child->pid();
    // The shell and both sleeps carry the marker.
    for (int i = 0; i < 200 && test::processesWithArgument(marker).size() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Asserted before the kill, since a pipeline that never fully started would make the later
    // check for leftovers pass for nothing.
    ASSERT_EQ(test::processesWithArgument(marker).size(), 3u);
    EXPECT_TRUE(child->alive());

    child->killGroup();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // Had only the sleeps been killed, the shell would have gone on to print "never".
    EXPECT_EQ(readAllStdout(*child), "");
    // The sleeps are the shell's children, not the test's, so waiting for the shell does not cover
    // them and they may vanish a little later.
    for (int i = 0; i < 200 && !test::processesWithArgument(marker).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(test::processesWithArgument(marker).empty());
    child.reset();
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcessTest, DestroyingARunningHandleKillsAndReapsTheChild) {
    std::string marker = uniqueSleep();
    auto child = ChildProcess::start({"sleep", marker}, {});
    // Kept aside because the handle is gone when the pid is checked.
    pid_t pid = child->pid();
    EXPECT_TRUE(child->alive());
    child.reset();
    EXPECT_TRUE(gone(pid));  // neither running nor a zombie
    EXPECT_TRUE(test::processesWithArgument(marker).empty());
}

}  // namespace
}  // namespace fennock::connections
