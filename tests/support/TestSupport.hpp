#pragma once
// Helpers shared by the tests: temporary folders, files, the program under test run as a real
// child process, waiting for a condition and expecting a throw with its message. They need
// nothing of the program but its base
// layer; the recording listener for the connection tree is in RecordingListener.hpp.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fennock::test {

using namespace std::chrono_literals;

// The fennock binary under test (the build's, unless FENNOCK_BINARY names another).
std::string fennockBinary();
// The source tree (unless FENNOCK_SOURCE_DIR names another).
std::filesystem::path sourceDir();

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& file, const std::string& content);
void appendFile(const std::filesystem::path& file, const std::string& content);
std::string readFile(const std::filesystem::path& file);

struct RunOptions {
    std::optional<std::string> input;        // written to standard input, then closed
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::vector<std::string> unsetEnv;       // removed from the environment
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout = 60s;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after the time-out) and collects its output.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});
// Runs the fennock binary.
RunResult runFennock(const std::vector<std::string>& args, const RunOptions& options = {});

// A program started in the background, in its own process group. Its output is collected as it
// comes; the destructor kills the whole group. It never outlives the test: the kernel kills it
// (SIGKILL) when the thread that started it ends, so a test that fails, crashes or is killed
// leaves nothing running. Start it on the thread that waits for it.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Output so far.
    std::string out() const;
    std::string err() const;
    // Waits until the output satisfies `done`; false on time-out.
    bool waitForOut(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = 20s);
    bool waitForErr(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = 20s);
    // Waits until standard output / error contain `text`.
    bool waitForOutText(const std::string& text, std::chrono::milliseconds timeout = 20s);
    bool waitForErrText(const std::string& text, std::chrono::milliseconds timeout = 20s);
    // Writes to standard input; closeInput() ends it.
    void write(const std::string& text);
    void closeInput();
    void signal(int sig);
    // The exit status (or 128 + signal); nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s);

  private:
    bool waitFor(const std::string& which, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int inFd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool outClosed_ = false, errClosed_ = false;
    std::optional<int> status_;
    std::thread outReader_, errReader_;
};

// The fennock binary started in the background.
std::unique_ptr<Process> startFennock(const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// Processes whose command line contains `marker` (for leak checks).
std::vector<pid_t> processesWithArgument(const std::string& marker);

// Whether `f` throws an `Exception` (or a kind derived from it) whose what() is exactly
// `message`; the failure says what happened instead. Used through EXPECT_THROW_MSG.
template <typename Exception, typename F>
::testing::AssertionResult throwsWithMessage(F&& f, const std::string& message) {
    try {
        f();
    } catch (const Exception& e) {
        if (e.what() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw the expected kind with message \""
                                             << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another kind: \"" << e.what() << "\"";
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something that is no std::exception";
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

// Polls `condition` every few milliseconds until it holds; false when it still does not after
// `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Sets or unsets environment variables of this process for one test and puts the old values
// back when it goes.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // nullopt unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value);

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Runs `body` in a forked child that has a mount namespace of its own (mounts made there vanish
// with it, whatever happens to the test) and answers the child's exit status, or nullopt when
// the system gives no namespace (the caller skips). `body` answers the status; a child that
// throws ends with 99.
std::optional<int> inOwnMountNamespace(const std::function<int()>& body);

// Sets or clears the immutable attribute of a file or folder (no one, root included, may then
// change it or what a folder holds); false when the file system has no such attribute. The
// guard clears it again when it goes.
bool setImmutable(const std::filesystem::path& path, bool immutable);
class ImmutableGuard {
  public:
    explicit ImmutableGuard(std::filesystem::path path) : path_(std::move(path)) {
        set_ = setImmutable(path_, true);
    }
    ~ImmutableGuard() {
        if (set_) setImmutable(path_, false);
    }
    ImmutableGuard(const ImmutableGuard&) = delete;
    ImmutableGuard& operator=(const ImmutableGuard&) = delete;
    bool set() const { return set_; }

  private:
    std::filesystem::path path_;
    bool set_ = false;
};

}  // namespace fennock::test

// Expects `statement` to throw `exception` (or a kind derived from it) with exactly `message`.
#define EXPECT_THROW_MSG(statement, exception, message) \
    EXPECT_TRUE(::fennock::test::throwsWithMessage<exception>([&] { statement; }, message))
