#include "connections/FilePoller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "base/ThreadOwner.hpp"

namespace fennock::connections {

struct FilePoller::Waiter {
    Waiter(int f, std::int64_t p) : fd(f), position(p) {}
    const int fd;
    const std::int64_t position;
    bool changed = false;  // guarded by the poller's mutex
    std::condition_variable wake;
};

FilePoller& FilePoller::process() {
    // Leaked on purpose, like the thread owner: a follower may still wait while the process
    // ends.
    static FilePoller* poller = new FilePoller(std::chrono::milliseconds(100));
    return *poller;
}

bool FilePoller::ensureThread() {
    if (!started_) {
        started_ = true;
        OwnedThread thread = ThreadOwner::process().start(
            "file-poller", [this](const std::stop_token& stop) { run(stop); });
        running_ = thread.started();
    }
    return running_;
}

bool FilePoller::waitForChange(int fd, std::int64_t position, const std::stop_token& stop) {
    Waiter waiter(fd, position);
    // Registered before the lock is taken: a stop already requested runs the callback at once.
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex_);
        waiter.wake.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (!ensureThread()) {
        lock.unlock();
        return sleepFor(stop, interval_);
    }
    waiters_.push_back(&waiter);
    waiter.wake.wait(lock, [&] { return waiter.changed || stop.stop_requested(); });
    std::erase(waiters_, &waiter);
    return !stop.stop_requested();
}

bool FilePoller::changed(int fd, std::int64_t position) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    if (st.st_size != 0 || position != 0) return static_cast<std::int64_t>(st.st_size) != position;
    char byte;
    return ::pread(fd, &byte, 1, 0) != 0;
}

void FilePoller::run(const std::stop_token& stop) {
    while (sleepFor(stop, interval_)) {
        std::lock_guard lock(mutex_);
        for (Waiter* waiter : waiters_) {
            if (waiter->changed) continue;
            if (changed(waiter->fd, waiter->position)) {
                waiter->changed = true;
                waiter->wake.notify_one();
            }
        }
    }
    // Ending with the program: whoever still waits looks for itself from now on.
    std::lock_guard lock(mutex_);
    running_ = false;
    for (Waiter* waiter : waiters_) {
        waiter->changed = true;
        waiter->wake.notify_one();
    }
}

}  // namespace fennock::connections
