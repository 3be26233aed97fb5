#include "frontend/Shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace fennock::frontend::Shutdown {
namespace {

std::mutex mutex;
std::function<void()> shutdownAction;
std::optional<std::filesystem::path> temporaryFile;
std::atomic<bool> shuttingDown{false};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long stopping may take before the process ends regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

sigset_t signalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

void removeTemporaryFile() {
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex);
        file.swap(temporaryFile);
    }
    if (file) ::unlink(file->c_str());
}

void runActionOnce() {
    if (shuttingDown.exchange(true)) return;
    std::function<void()> action;
    {
        std::lock_guard lock(mutex);
        action = shutdownAction;
    }
    // The watchdog: a stop that hangs must not keep the program alive.
    std::thread([] {
        std::this_thread::sleep_for(kShutdownGrace);
        removeTemporaryFile();
        std::_Exit(1);
    }).detach();
    try {
        if (action) action();
    } catch (...) {
        // Ending the program goes on whatever failed while stopping.
    }
}

void waitForSignals() {
    sigset_t set = signalSet();
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (shuttingDown.load()) {
            removeTemporaryFile();
            std::_Exit(128 + sig);  // a second signal: stop waiting for the first shutdown
        }
        // Shutdown runs on a thread of its own so that a second signal is still seen.
        std::thread([sig] { exitNow(128 + sig); }).detach();
    }
}

}  // namespace

void install() {
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE on write, and is ignored there
    sigset_t set = signalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForSignals).detach();
    std::atexit(removeTemporaryFile);
}

void setAction(std::function<void()> action) {
    std::lock_guard lock(mutex);
    shutdownAction = std::move(action);
}

void removeAtExit(const std::filesystem::path& file) {
    std::lock_guard lock(mutex);
    temporaryFile = file;
}

void exitNow(int status) {
    runActionOnce();
    removeTemporaryFile();
    // Source threads may still be delivering a last line; static destructors must not run
    // under them, so the process ends without them.
    std::_Exit(status);
}

}  // namespace fennock::frontend::Shutdown
