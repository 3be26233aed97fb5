#include "base/ThreadOwner.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "base/Errors.hpp"

namespace fennock {

struct OwnedThread::State {
    State(std::string threadName, ThreadOwner::Body threadBody)
        : name(std::move(threadName)), body(std::move(threadBody)) {}

    const std::string name;
    // Run on the thread; destroyed by the owner once the thread has been joined. Touched by
    // nobody else in between.
    ThreadOwner::Body body;
    std::stop_source stop;
    std::thread thread;  // assigned before the handle leaves start(), joined by the owner

    mutable std::mutex mutex;  // guards id and finished
    mutable std::condition_variable ended;
    std::thread::id id;  // recorded by the thread itself before its body runs
    bool finished = false;
};

bool OwnedThread::running() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->finished;
}

bool OwnedThread::isCurrent() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->id == std::this_thread::get_id();
}

void OwnedThread::requestStop() const {
    if (state_) state_->stop.request_stop();
}

bool OwnedThread::wait() const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    if (state_->id == std::this_thread::get_id()) return false;
    state_->ended.wait(lock, [this] { return state_->finished; });
    return true;
}

ThreadOwner::~ThreadOwner() { stopAll(); }

ThreadOwner& ThreadOwner::process() {
    // Leaked on purpose: at the end of the process threads may still run, and must not find
    // their owner destroyed under them.
    static ThreadOwner* owner = new ThreadOwner();
    return *owner;
}

OwnedThread ThreadOwner::start(std::string name, Body body) {
    auto state = std::make_shared<OwnedThread::State>(std::move(name), std::move(body));
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        return {};  // the body goes with `state`, outside the lock
    }
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reapEnded(); });
    state->thread = std::thread(&ThreadOwner::threadMain, this, state.get());
    threads_.push_back(state);
    return OwnedThread(std::move(state));
}

void ThreadOwner::threadMain(ThreadOwner* owner, OwnedThread::State* state) {
    {
        std::lock_guard lock(state->mutex);
        state->id = std::this_thread::get_id();
    }
    setCurrentThreadName(state->name);
    try {
        state->body(state->stop.get_token());
    } catch (...) {
        printErrorReport(std::current_exception());
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->ended.notify_all();
    // The state stays in threads_ until it is released, so the owner still holds it here.
    {
        std::lock_guard lock(owner->mutex_);
        owner->ended_.push_back(state);
    }
    owner->changed_.notify_all();
}

void ThreadOwner::reapEnded() {
    setCurrentThreadName("thread-reaper");
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopped_ || !ended_.empty(); });
        if (stopped_) return;  // stopAll joins and releases the rest
        std::vector<std::shared_ptr<OwnedThread::State>> ended;
        for (const OwnedThread::State* done : ended_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [done](const auto& state) { return state.get() == done; });
            if (it == threads_.end()) continue;
            ended.push_back(std::move(*it));
            threads_.erase(it);
        }
        ended_.clear();
        lock.unlock();
        release(ended);
        lock.lock();
    }
}

void ThreadOwner::release(std::vector<std::shared_ptr<OwnedThread::State>>& ended) {
    for (auto& state : ended) {
        if (state->thread.joinable()) state->thread.join();
        // Whatever the body captured goes here, on this thread: never on the thread that ran it.
        state->body = nullptr;
    }
    ended.clear();
}

void ThreadOwner::stopAll() {
    std::thread reaper;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        reaper = std::move(reaper_);
    }
    changed_.notify_all();
    // Once the reaper is gone nobody else joins or releases.
    if (reaper.joinable()) reaper.join();

    std::vector<std::shared_ptr<OwnedThread::State>> all;
    {
        std::lock_guard lock(mutex_);
        all = threads_;
    }
    for (const auto& state : all) state->stop.request_stop();
    std::vector<std::shared_ptr<OwnedThread::State>> ended;
    for (auto& state : all) {
        // The caller's own thread cannot be joined; it stays listed, its body kept.
        if (!OwnedThread(state).wait()) continue;
        ended.push_back(state);
    }
    {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [&](const auto& state) {
            return std::find(ended.begin(), ended.end(), state) != ended.end();
        });
        ended_.clear();
    }
    all.clear();
    release(ended);
}

bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void setCurrentThreadName(const std::string& name) {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace fennock
