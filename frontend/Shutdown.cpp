#include "frontend/Shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "connections/ChildRegistry.hpp"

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

// The end of every way out: no child the program started may outlive it, whatever the
// orderly stop reached (a per-line container's listing helper, left running on purpose, is
// ended only here).
[[noreturn]] void endProcess(int status) {
    connections::ChildRegistry::killAll();
    removeTemporaryFile();
    // Source threads may still be delivering a last line; static destructors must not run
    // under them, so the process ends without them.
    std::_Exit(status);
}

// A crash still ends the children first. Only kill() runs here; the handler is reset on entry,
// so the signal, raised again or met again when the faulting instruction is retried, ends the
// process as it would have.
void onFatalSignal(int sig) {
    connections::ChildRegistry::killAll();
    ::raise(sig);
}

void installFatalSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
    std::set_terminate([] {
        connections::ChildRegistry::killAll();
        std::abort();
    });
}

void runActionOnce() {
    if (shuttingDown.exchange(true)) return;
    std::function<void()> action;
    {
        std::lock_guard lock(mutex);
        action = shutdownAction;
    }
    // The watchdog: a stop that hangs must not keep the program alive.
    try {
        std::thread([] {
            std::this_thread::sleep_for(kShutdownGrace);
            endProcess(1);
        }).detach();
    } catch (...) {
        // No thread to spare: stop without a watchdog rather than not at all.
    }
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
        // A second signal (a closed terminal sends two at once): stop waiting for the first
        // shutdown, but not before every child has been sent its end.
        if (shuttingDown.load()) endProcess(128 + sig);
        // Shutdown runs on a thread of its own so that a second signal is still seen.
        try {
            std::thread([sig] { exitNow(128 + sig); }).detach();
        } catch (...) {
            exitNow(128 + sig);
        }
    }
}

}  // namespace

void install() {
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE on write, and is ignored there
    installFatalSignalHandlers();
    sigset_t set = signalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(waitForSignals).detach();
    } catch (...) {
        // Nobody would take the signals: let them end the program as they normally do.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        throw;
    }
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
    endProcess(status);
}

int endWithoutTree(int status) {
    connections::ChildRegistry::killAll();
    return status;
}

}  // namespace fennock::frontend::Shutdown
