/*
 * Keeps each started thread in a shared list until it is joined or detached. spawn takes finished
 * entries out, adds the new one, then joins the finished ones; stopAll closes the list for good
 * and ends what remains. One mutex guards list and flag, and no join runs under it.
 */
#include "base/BackgroundThreads.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace fennock {
namespace {

struct Entry {
    std::jthread thread;
    std::atomic<bool> done{false};
};

std::mutex mutex;
std::list<std::shared_ptr<Entry>> entries;
bool stopped = false;

void reapFinished(std::list<std::shared_ptr<Entry>>& finished) {
    for (auto it = entries.begin(); it != entries.end();) {
        if ((*it)->done.load()) {
            // Copied before the erase, so the jthread destructor cannot join under the lock.
            finished.push_back(*it);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void BackgroundThreads::spawn(const std::string& name, std::function<void(std::stop_token)> body) {
    std::list<std::shared_ptr<Entry>> finished;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        reapFinished(finished);
        auto entry = std::make_shared<Entry>();
        // Weak, so a thread never keeps its own entry alive; once stopAll drops a detached entry,
        // lock() gives null.
        entry->thread = std::jthread([entry_weak = std::weak_ptr<Entry>(entry), name,
                                      body = std::move(body)](std::stop_token stop) {
            setCurrentThreadName(name);
            body(stop);
            if (auto self = entry_weak.lock()) self->done.store(true);
        });
        entries.push_back(std::move(entry));
    }
    // Finished threads are joined outside the lock; they have returned from their bodies.
    for (auto& entry : finished) {
        if (entry->thread.joinable()) entry->thread.join();
    }
}

void BackgroundThreads::stopAll() {
    std::list<std::shared_ptr<Entry>> all;
    {
        std::lock_guard lock(mutex);
        stopped = true;
        all.swap(entries);
    }
    // Asking all before joining any lets them wind down together.
    for (auto& entry : all) entry->thread.request_stop();
    for (auto& entry : all) {
        if (!entry->thread.joinable()) continue;
        // A body may call stopAll itself; joining its own thread would throw.
        if (entry->thread.get_id() == std::this_thread::get_id()) {
            entry->thread.detach();
        } else {
            entry->thread.join();
        }
    }
}

bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The false predicate ignores spurious wakes: only a stop or the timeout ends the wait.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void setCurrentThreadName(const std::string& name) {
    // Linux rejects longer names outright instead of cutting them.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace fennock
