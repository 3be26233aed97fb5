#pragma once
// The one owner of the program's threads.
//
// Every thread the program starts for its work (file followers, process readers, a
// container's delayed disconnect, a per-line container's rebuild, the browser prompt, the web
// server's workers and its ping thread) is started here, so that shutdown can stop all of them
// and wait for them: none is detached, none outlives the objects it works for.
//
// The lifetime rule: a thread's body, and everything it captured, is destroyed only after the
// thread has ended, and never on that thread. A body that captures a strong reference to the
// node it works for therefore keeps the node alive while it runs, and the node's last
// reference is never dropped on one of the node's own threads. Ended threads are joined and
// their bodies released on the owner's reaper thread (or by stopAll).
//
// Any thread may start threads and use handles. The process's owner (process()) lives for the
// whole run and is stopped by the shutdown action.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace fennock {

// A handle to one thread of a ThreadOwner. Copies refer to the same thread; any thread may use
// one. An empty handle (made by default, or answered by a start the owner refused) refers to
// no thread.
class OwnedThread {
  public:
    OwnedThread() = default;

    // False for an empty handle: no thread was started.
    bool started() const { return state_ != nullptr; }
    // True while the thread is inside its body; false for an empty handle.
    bool running() const;
    // True when the caller is this thread.
    bool isCurrent() const;
    // Asks the thread to stop: its stop token fires, and with it every stop callback its body
    // registered (the body's own wake for a blocking read or an I/O loop). Returns at once.
    void requestStop() const;
    // Waits, without limit, until the body has returned; true then, or at once for an empty
    // handle. Answers false at once when called on the thread itself, which cannot wait for
    // its own end.
    bool wait() const;

  private:
    friend class ThreadOwner;
    struct State;
    explicit OwnedThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class ThreadOwner {
  public:
    using Body = std::function<void(std::stop_token)>;

    ThreadOwner() = default;
    // Stops and joins every thread (stopAll).
    ~ThreadOwner();
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // The program's owner. Never destroyed, so that a thread still running while the process
    // ends finds it in place.
    static ThreadOwner& process();

    // Runs `body` on a new thread named `name` (Linux keeps the first 15 bytes). An exception
    // that escapes the body is printed as an error report. After stopAll nothing starts: the
    // answer is an empty handle and the body is dropped unrun.
    OwnedThread start(std::string name, Body body);

    // Asks every thread to stop, waits for each (except the calling thread, if it is one of
    // them) and releases their bodies on the calling thread. Nothing starts afterwards. Call
    // it at shutdown, from a thread that holds no lock a body may need.
    void stopAll();

  private:
    static void threadMain(ThreadOwner* owner, OwnedThread::State* state);
    void reapEnded();
    // Joins ended threads and destroys their bodies; takes no lock of the owner.
    static void release(std::vector<std::shared_ptr<OwnedThread::State>>& ended);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<OwnedThread::State>> threads_;  // started, not yet released
    std::vector<const OwnedThread::State*> ended_;  // bodies returned, waiting for the reaper
    std::thread reaper_;                            // started with the first thread
    bool stopped_ = false;
};

// Sleeps up to `duration`; returns false at once when a stop is requested.
bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration);

// Names the calling thread; Linux keeps only the first 15 bytes of a thread name.
void setCurrentThreadName(const std::string& name);

}  // namespace fennock
