// The thread owner: stopping and waiting, and the lifetime rule that a thread's body goes
// only after the thread has ended, on another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "base/ThreadOwner.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock {
namespace {

using namespace std::chrono_literals;

// Records the thread it was destroyed on.
struct Witness {
    explicit Witness(std::atomic<std::thread::id>& destroyedOn) : destroyedOn_(destroyedOn) {}
    ~Witness() { destroyedOn_.store(std::this_thread::get_id()); }
    std::atomic<std::thread::id>& destroyedOn_;
};

// A latch holds the body open, so the checks on a running thread cannot race with its end. The
// lambda captures witness by value, which ties the life of the Witness to that of the body.
TEST(ThreadOwnerTest, ABodyIsReleasedAfterItsThreadEndedAndNeverOnIt) {
    ThreadOwner owner;
    std::atomic<std::thread::id> ranOn{};
    std::atomic<std::thread::id> destroyedOn{};
    std::latch release(1);
    auto witness = std::make_shared<Witness>(destroyedOn);
    std::weak_ptr<Witness> alive = witness;
    OwnedThread thread = owner.start("witness", [&, witness](const std::stop_token&) {
        ranOn.store(std::this_thread::get_id());
        release.wait();
    });
    // Drops the test's own reference. Only the body's capture keeps the Witness alive from here,
    // so alive tells whether the body still exists.
    witness.reset();
    ASSERT_TRUE(thread.started());
    EXPECT_TRUE(thread.running());
    EXPECT_FALSE(thread.isCurrent());
    EXPECT_FALSE(alive.expired()) << "the body holds what it captured while it runs";

    release.count_down();
    EXPECT_TRUE(thread.wait());
    EXPECT_FALSE(thread.running());
    ASSERT_TRUE(test::eventually([&] { return alive.expired(); }));
    EXPECT_NE(destroyedOn.load(), ranOn.load());
    EXPECT_NE(destroyedOn.load(), std::thread::id());
}

// The body asks about its own thread through a handle that exists only after start() has returned,
// so it waits on published until the test has stored that handle. waited begins as true, so a
// false at the end proves that wait() ran in the body and refused.
TEST(ThreadOwnerTest, AThreadKnowsItselfAndCannotWaitForItself) {
    ThreadOwner owner;
    std::atomic<bool> current{false};
    std::atomic<bool> waited{true};
    std::latch published(1);
    OwnedThread thread;
    OwnedThread self = owner.start("self", [&](const std::stop_token&) {
        published.wait();
        current.store(thread.isCurrent());
        waited.store(thread.wait());
    });
    // A copied handle stands for the same thread. The copy must come before count_down(), or the
    // body could read thread while it is being assigned.
    thread = self;
    published.count_down();
    ASSERT_TRUE(thread.wait());
    EXPECT_TRUE(current.load());
    EXPECT_FALSE(waited.load());
}

TEST(ThreadOwnerTest, StopAllWakesEveryThreadAndStartsNothingMore) {
    ThreadOwner owner;
    std::atomic<int> woken{0};
    std::vector<OwnedThread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(owner.start("sleeper", [&](const std::stop_token& stop) {
            // sleepFor() returns false when a stop cut it short, so woken counts only bodies ended
            // by the stop, not by ten minutes passing.
            if (!sleepFor(stop, 10min)) ++woken;
        }));
    }
    // A stop that needs its own wake: a callback of the body's stop token.
    std::atomic<bool> wokenByCallback{false};
    threads.push_back(owner.start("waiter", [&](const std::stop_token& stop) {
        std::latch done(1);
        // If the stop was requested before this line, the constructor runs the callback at once,
        // so the wake cannot be missed. Declared after done, the callback is also destroyed before
        // the latch it uses.
        std::stop_callback wake(stop, [&] { done.count_down(); });
        done.wait();
        wokenByCallback.store(true);
    }));
    owner.stopAll();
    // Read without polling: stopAll() has to return only after the bodies have ended.
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(wokenByCallback.load());
    for (const auto& thread : threads) EXPECT_FALSE(thread.running());

    std::atomic<bool> ran{false};
    // After stopAll() a start gives back an empty handle instead of throwing, and wait() on it
    // returns true at once because there is nothing to wait for.
    OwnedThread refused = owner.start("late", [&](const std::stop_token&) { ran.store(true); });
    EXPECT_FALSE(refused.started());
    EXPECT_FALSE(refused.running());
    EXPECT_TRUE(refused.wait());
    EXPECT_FALSE(ran.load());
    owner.stopAll();  // twice is harmless
}

TEST(ThreadOwnerTest, RequestStopReachesOneThreadOnly) {
    ThreadOwner owner;
    OwnedThread first =
        owner.start("first", [](const std::stop_token& stop) { sleepFor(stop, 10min); });
    OwnedThread second =
        owner.start("second", [](const std::stop_token& stop) { sleepFor(stop, 10min); });
    first.requestStop();
    EXPECT_TRUE(first.wait());
    EXPECT_TRUE(second.running());
    second.requestStop();
    EXPECT_TRUE(second.wait());
}

TEST(ThreadOwnerTest, AnEscapingErrorIsReportedAndTheThreadEnds) {
    ThreadOwner owner;
    // The capture must begin before the thread starts, or the report could go to the real stderr.
    testing::internal::CaptureStderr();
    OwnedThread thread = owner.start(
        "failing", [](const std::stop_token&) { throw std::runtime_error("the body failed"); });
    EXPECT_TRUE(thread.wait());
    owner.stopAll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RuntimeError: the body failed\n");
}

TEST(ThreadOwnerTest, ThreadsAreNamed) {
    ThreadOwner owner;
    std::string name;
    // Linux keeps at most 15 characters of a thread name, so these 25 are cut to
    // "a-rather-long-t"; the newline comes from the comm file. /proc/thread-self means the reading
    // thread, so the read has to happen inside the body.
    OwnedThread thread = owner.start("a-rather-long-thread-name", [&](const std::stop_token&) {
        name = test::readFile("/proc/thread-self/comm");
    });
    thread.wait();
    EXPECT_EQ(name, "a-rather-long-t\n");
}

TEST(SleepForTest, SleepsTheWholeTimeUnlessStopped) {
    std::stop_source stop;
    EXPECT_TRUE(sleepFor(stop.get_token(), 1ms));
    stop.request_stop();
    EXPECT_FALSE(sleepFor(stop.get_token(), 10min));
}

}  // namespace
}  // namespace fennock
