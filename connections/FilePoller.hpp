#pragma once
// Watches the files of idle followers. A follower that has read everything waits here; one
// thread looks at every waiting file once per poll interval (100 ms for the program's poller),
// with one fstat, and wakes the follower whose file has changed length. So a follower costs no
// timer and no wake-up of its own while its file stands still, and a thousand idle followers
// cost one short pass of fstat calls per interval.
//
// Any thread may wait. The poller's thread is started on first use by the process's thread
// owner and ends with it; a waiter whose own stop is requested returns at once. The program's
// poller (process()) lives for the whole run.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace fennock::connections {

class FilePoller {
  public:
    explicit FilePoller(std::chrono::milliseconds interval) : interval_(interval) {}
    FilePoller(const FilePoller&) = delete;
    FilePoller& operator=(const FilePoller&) = delete;

    // The program's poller, polling every 100 ms.
    static FilePoller& process();

    // Waits until the open file `fd` has changed (see changed()), at the latest one interval after
    // it changed, or until `stop` is requested. False on stop. A file that cannot be looked at
    // counts as changed: the caller's next look meets the error. Without its thread (the program is
    // ending) it sleeps one interval and answers true, so that the caller looks for itself.
    bool waitForChange(int fd, std::int64_t position, const std::stop_token& stop);

    // Whether the file's length differs from `position`; a file that reports the length 0 at
    // the position 0 (an empty file, or a pseudo file such as /proc/loadavg, whose length
    // says nothing) is asked for a byte there instead. An error counts as a change.
    static bool changed(int fd, std::int64_t position);

  private:
    struct Waiter;
    void run(const std::stop_token& stop);
    bool ensureThread();  // with mutex_ held

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::vector<Waiter*> waiters_;
    bool started_ = false;  // the thread was started (it may have ended since)
    bool running_ = false;  // the thread polls
};

}  // namespace fennock::connections
