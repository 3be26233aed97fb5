// The browser offer: the prompt, the launcher's command and address, and the prompt thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/ThreadOwner.hpp"
#include "frontend/Browser.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

using namespace std::chrono_literals;

// Serves the string as if it were a stream: each call hands over at most `size` bytes and moves
// the offset on, and once the input is used up it returns 0, the end of input. The offset sits
// behind a shared pointer so that copies of the callback continue from one common position.
connections::Utf8LineReader readerOver(const std::string& input) {
    auto at = std::make_shared<std::size_t>(0);
    return connections::Utf8LineReader([input, at](char* buffer, std::size_t size) {
        std::size_t n = std::min(size, input.size() - *at);
        std::memcpy(buffer, input.data() + *at, n);
        *at += n;
        return n;
    });
}

// The system name is matched with regard to case: "Windows 10" gets rundll32, while "windows" and
// the empty name fall through to xdg-open like Linux does.
TEST(BrowserTest, LauncherCommandByOperatingSystem) {
    const std::string url = "http://127.0.0.1:8662/";
    struct Case {
        const char* os;
        std::vector<std::string> command;
    } cases[] = {
        {"Windows 10", {"rundll32", "url.dll,FileProtocolHandler", url}},
        {"Windows Server 2022", {"rundll32", "url.dll,FileProtocolHandler", url}},
        {"Mac OS X", {"open", url}},
        {"Linux", {"xdg-open", url}},
        {"windows", {"xdg-open", url}},
        {"", {"xdg-open", url}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        EXPECT_EQ(nativeBrowserCommand(c.os, url), c.command);
    }
    EXPECT_EQ(localBrowserAddress(8662), url);
    EXPECT_EQ(localBrowserAddress(41234), "http://127.0.0.1:41234/");
    EXPECT_EQ(operatingSystemName(), "Linux");
}

// Only a truly empty line counts as the answer; a line of blanks is skipped like text. In
// "x\r\r\nafter" the first \r ends "x" and the following \r\n ends an empty line, so the prompt
// answers there and "after" stays unread.
TEST(BrowserTest, PromptAnswersAtTheFirstEmptyLineOrTheEnd) {
    struct Case {
        const char* name;
        std::string input;
        bool open;
        std::optional<std::string> nextLine;  // what is left for a later reader
    } cases[] = {
        {"text and blanks first", "x\n   \n\nlater\n", true, "later"},
        {"carriage return line ends", "x\r\r\nafter", true, "after"},
        {"end of input", "x\n   \n", false, std::nullopt},
        {"unterminated last line", "x", false, std::nullopt},
        {"nothing", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = readerOver(c.input);
        std::vector<std::string> printed;
        EXPECT_EQ(
            awaitBrowserRequest(reader, [&](std::string_view line) { printed.emplace_back(line); }),
            c.open);
        // The prompt is printed once per request, however many lines are skipped before the
        // answer.
        EXPECT_EQ(printed, std::vector<std::string>{"[Press enter to open in browser]"});
        // Nothing past the answering line may be swallowed, because the same reader can be used
        // again afterwards.
        EXPECT_EQ(reader.readLine(), c.nextLine);
    }
}

TEST(BrowserTest, HeadlessWhenTheVariableIsSetAndNotEmpty) {
    test::ScopedEnv env;
    env.set("FENNOCK_HEADLESS", std::nullopt);
    EXPECT_FALSE(headless());
    env.set("FENNOCK_HEADLESS", "");
    EXPECT_FALSE(headless());
    env.set("FENNOCK_HEADLESS", "1");
    EXPECT_TRUE(headless());
}

// A stand-in "xdg-open" first on PATH that records its arguments, then runs `rest`.
class FakeLauncher {
  public:
    // The script appends each argument on its own line, so a second launch would show up as extra
    // lines in the record. `rest` runs after the recording and decides how the launcher ends.
    explicit FakeLauncher(const std::string& rest = "exit 0") {
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        test::writeFile(dir_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                               record().string() + "'\n" + rest + "\n");
        // Without the execute permission the search along PATH could not run the script.
        std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
    }
    // Runs before dir_ is destroyed, so PATH no longer names the folder by the time it is deleted.
    ~FakeLauncher() { ::setenv("PATH", savedPath_.c_str(), 1); }
    std::filesystem::path record() const { return dir_ / "opened.txt"; }
    std::filesystem::path script() const { return dir_ / "xdg-open"; }
    std::string opened() const { return test::readFile(record()); }
    // Polls for about ten seconds at least (2000 rounds of 5 ms), then looks once more for the
    // result.
    bool waitOpened() const {
        for (int i = 0; i < 2000 && opened().empty(); ++i) std::this_thread::sleep_for(5ms);
        return !opened().empty();
    }

  private:
    test::TempDir dir_;
    std::string savedPath_;
};

TEST(BrowserLaunchTest, RunsTheLauncherWithTheAddress) {
    const std::string url = localBrowserAddress(8662);
    const auto command = nativeBrowserCommand(operatingSystemName(), url);
    {
        FakeLauncher launcher;
        EXPECT_EQ(launchBrowser(command, {}), std::nullopt);
        // Read without polling: launchBrowser reports the launcher's exit status, so by its return
        // the script has finished writing.
        EXPECT_EQ(launcher.opened(), url + "\n");
    }
    {
        FakeLauncher launcher("exit 3");
        EXPECT_EQ(launchBrowser(command, {}),
                  "Unable to open browser: Browser launcher exited with status 3");
    }
    auto missing = launchBrowser({"/no/such/launcher", url}, {});
    ASSERT_TRUE(missing);
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(missing->rfind("Unable to open browser: ", 0), 0u) << *missing;
    EXPECT_NE(missing->find("/no/such/launcher"), std::string::npos) << *missing;
}

TEST(BrowserLaunchTest, WhatTheLauncherStartedOutlivesIt) {
    // Like a real launcher, it leaves the browser running in the background.
    FakeLauncher launcher("sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > \"$0.pid\"");
    EXPECT_EQ(launchBrowser(nativeBrowserCommand("Linux", "http://127.0.0.1:1/"), {}),
              std::nullopt);
    // The script writes the background process's id to its own path plus ".pid" before it exits,
    // so the file is complete once launchBrowser has returned.
    const pid_t browser = std::stoi(test::readFile(launcher.script().string() + ".pid"));
    // A group kill lands within moments: the browser must still be there a while later.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, browser, 0));
    ASSERT_GE(handle, 0) << "the browser was ended with its launcher";
    // A process descriptor becomes readable when its process ends, so a poll that times out after
    // 300 ms with 0 means the process is still running.
    pollfd ended{handle, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 300), 0) << "the browser was ended with its launcher";
    ::close(handle);
    ::kill(browser, SIGKILL);
}

TEST(BrowserLaunchTest, AStopEndsTheWaitForTheLauncher) {
    // With exec the sleep takes the place of the shell, so the launcher itself is what keeps
    // running for 60 seconds.
    FakeLauncher launcher("exec sleep 60");
    std::stop_source stop;
    std::thread stopper([&] {
        // The stop is requested only after the script has recorded its arguments, so it arrives
        // while the launcher is running and not before it starts.
        launcher.waitOpened();
        stop.request_stop();
    });
    EXPECT_EQ(launchBrowser(nativeBrowserCommand("Linux", "http://127.0.0.1:1/"), stop.get_token()),
              "Browser launch interrupted.");
    stopper.join();
}

// Standard input replaced by a pipe the test writes to.
class PipedStdin {
  public:
    // Descriptor 0 becomes a second handle on the pipe's read end, and fds_[0] stays open so that
    // unread() can look at the same pipe. Create this before offerBrowser, or the prompt would
    // read the real standard input.
    PipedStdin() {
        saved_ = ::dup(STDIN_FILENO);
        EXPECT_EQ(::pipe(fds_), 0);
        ::dup2(fds_[0], STDIN_FILENO);
    }
    ~PipedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    void write(const std::string& text) {
        EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A poll with a zero time-out never blocks and takes no bytes; while the write end is open, a
    // result of 1 means that bytes are waiting.
    bool unread() const {
        pollfd fd{fds_[0], POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// One test per program run (CTest runs each on its own), so stopping every owned thread
// here ends nothing another test needs. The tests decide whether the run is headless, whatever
// the environment they were started in says.
class BrowserPromptThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("FENNOCK_HEADLESS", std::nullopt); }
    test::ScopedEnv env_;
};

TEST_F(BrowserPromptThreadTest, AStopWakesThePromptWaitingForInput) {
    PipedStdin input;
    offerBrowser(8662);
    input.write("x\n");  // read, but no empty line: the prompt keeps waiting
    for (int i = 0; i < 2000 && input.unread(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(input.unread());
    ThreadOwner::process().stopAll();  // returns only once the thread has ended
}

TEST_F(BrowserPromptThreadTest, AnEmptyLineOpensTheBrowserOnce) {
    FakeLauncher launcher;
    PipedStdin input;
    offerBrowser(41234);
    input.write("x\n   \n");
    input.write("\n\n");
    ASSERT_TRUE(launcher.waitOpened());
    ThreadOwner::process().stopAll();
    EXPECT_EQ(launcher.opened(), "http://127.0.0.1:41234/\n");
}

TEST_F(BrowserPromptThreadTest, HeadlessOffersNothing) {
    PipedStdin input;
    input.write("\n");
    env_.set("FENNOCK_HEADLESS", "yes");
    offerBrowser(8662);
    ThreadOwner::process().stopAll();
    EXPECT_TRUE(input.unread());
}

}  // namespace
}  // namespace fennock::frontend
