#include "frontend/Browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/Errors.hpp"
#include "base/ThreadOwner.hpp"
#include "connections/ChildProcess.hpp"
#include "frontend/TerminalColor.hpp"

namespace fennock::frontend {
namespace {

using namespace std::chrono_literals;

// How often the wait for the launcher looks whether it has ended (or a stop came).
constexpr auto kLauncherPoll = 25ms;

// A pipe whose read end becomes readable when a stop is requested, so that a poll on
// standard input wakes up for it.
class StopWake {
  public:
    explicit StopWake(const std::stop_token& stop) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw IOError(std::string("Cannot create pipe: ") + std::strerror(errno));
        }
        callback_.emplace(stop, [this] {
            char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
        });
    }
    ~StopWake() {
        callback_.reset();  // no callback may run once the pipe is gone
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    int fd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Reads standard input; a stop reads as its end.
std::size_t readInput(int wakeFd, char* buffer, std::size_t size) {
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw IOError(std::string("Cannot wait for standard input: ") + std::strerror(errno));
        }
        if (fds[1].revents != 0) return 0;
        if (fds[0].revents & POLLNVAL) return 0;  // no standard input at all
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw IOError(std::string("Cannot read standard input: ") + std::strerror(errno));
        }
        return static_cast<std::size_t>(n);
    }
}

// A launcher usually hands the page to a browser it starts in the background, in the
// launcher's process group. Destroying the handle ends that whole group, which would close the
// browser just opened, so the handle of a launcher that succeeded is kept for the rest of the
// run (one per run at most; reachable, never destroyed).
void keepLauncherGroup(std::unique_ptr<connections::ChildProcess> child) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<connections::ChildProcess>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(child));
}

void browserPrompt(int port, const std::stop_token& stop) {
    try {
        StopWake wake(stop);
        connections::Utf8LineReader reader(
            [&](char* buffer, std::size_t size) { return readInput(wake.fd(), buffer, size); });
        if (!awaitBrowserRequest(reader) || stop.stop_requested()) return;
    } catch (const std::exception& e) {
        Console::err("Unable to open browser: " + std::string(e.what()));
        return;
    }
    auto command = nativeBrowserCommand(operatingSystemName(), localBrowserAddress(port));
    if (auto failure = launchBrowser(command, stop)) Console::err(*failure);
}

}  // namespace

bool headless() {
    const char* value = std::getenv("FENNOCK_HEADLESS");
    return value != nullptr && *value != '\0';
}

void offerBrowser(int port) {
    if (headless()) return;
    ThreadOwner::process().start("browser-prompt",
                                 [port](std::stop_token stop) { browserPrompt(port, stop); });
}

bool awaitBrowserRequest(connections::Utf8LineReader& reader,
                         const std::function<void(std::string_view)>& printLine) {
    printLine(terminalColor("1;36", "[Press enter to open in browser]"));
    while (auto line = reader.readLine()) {
        if (line->empty()) return true;
    }
    return false;
}

std::string localBrowserAddress(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::vector<std::string> nativeBrowserCommand(std::string_view osName, const std::string& url) {
    if (osName.starts_with("Windows")) return {"rundll32", "url.dll,FileProtocolHandler", url};
    if (osName.starts_with("Mac")) return {"open", url};
    return {"xdg-open", url};
}

std::string operatingSystemName() {
    utsname names{};
    if (::uname(&names) != 0) return "";
    std::string name = names.sysname;
    return name == "Darwin" ? "Mac OS X" : name;
}

std::optional<std::string> launchBrowser(const std::vector<std::string>& command,
                                         const std::stop_token& stop) {
    std::unique_ptr<connections::ChildProcess> child;
    try {
        connections::ChildProcess::Options options;
        options.stdoutMode = connections::ChildProcess::Output::Discard;
        options.stderrMode = connections::ChildProcess::Output::Inherit;
        options.stdinPipe = true;
        // The browser the user asked for stays open after the program ends.
        options.endsWithProgram = false;
        child = connections::ChildProcess::start(command, options);
    } catch (const std::exception& e) {
        return "Unable to open browser: " + std::string(e.what());
    }
    // A blocking wait would not see a stop; the launcher normally ends within moments.
    while (child->alive()) {
        if (!sleepFor(stop, std::chrono::duration_cast<std::chrono::milliseconds>(kLauncherPoll))) {
            return "Browser launch interrupted.";
        }
    }
    const int status = child->wait();
    if (status != 0) {
        return "Unable to open browser: Browser launcher exited with status " +
               std::to_string(status);
    }
    keepLauncherGroup(std::move(child));
    return std::nullopt;
}

}  // namespace fennock::frontend
