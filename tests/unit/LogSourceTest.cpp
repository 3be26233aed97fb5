// The common part of every source: delivery of lines and batches under the listener-failure
// policy, disconnect reports, and the thread rule.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "connections/LogSource.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using test::RecordingListener;

// A source that does what a test tells it to.
class TestSource : public LogSource {
  public:
    explicit TestSource(std::atomic<std::thread::id>* destroyedOn = nullptr)
        : destroyedOn_(destroyedOn) {}
    ~TestSource() override {
        if (destroyedOn_ != nullptr) destroyedOn_->store(std::this_thread::get_id());
    }
    void connect() override {}
    void disconnect() override {}
    std::string getName() override { return "test"; }
    bool isConnected() override { return false; }

    using LogSource::deliverLine;
    using LogSource::deliverLines;
    using LogSource::reportDisconnect;
    using LogSource::startThread;

  private:
    std::atomic<std::thread::id>* destroyedOn_;
};

// Takes whole batches and remembers how they came.
struct BatchListener : RecordingListener {
    std::vector<std::size_t> batchSizes;
    void onLines(std::span<const std::string_view> lines, const Path& path,
                 LogConnection& source) override {
        batchSizes.push_back(lines.size());
        for (std::string_view line : lines) onLine(std::string(line), path, source);
    }
};

struct FailingListener : RecordingListener {
    void onLine(const std::string& line, const Path& path, LogConnection& source) override {
        RecordingListener::onLine(line, path, source);
        throw std::runtime_error("listener broke");
    }
};

TEST(LogSourceTest, ABatchReachesEachListenerInOrderWithItsPathAndSource) {
    auto source = std::make_shared<TestSource>();
    auto perLine = std::make_shared<RecordingListener>();  // only onLine: the default splits
    auto batching = std::make_shared<BatchListener>();
    source->addLogConnectionListener(perLine);
    source->addLogConnectionListener(batching);
    const std::string text = "one two three";
    const std::string_view lines[] = {std::string_view(text).substr(0, 3),
                                      std::string_view(text).substr(4, 3),
                                      std::string_view(text).substr(8)};
    source->deliverLines(lines, Path{"web", "test"}, LogSource::ListenerFailure::Report);
    source->deliverLines({}, Path{"test"}, LogSource::ListenerFailure::Report);
    source->deliverLine("four", Path{"test"}, LogSource::ListenerFailure::Report);

    const std::vector<std::string> expected = {"one", "two", "three", "four"};
    for (const auto* listener : {static_cast<RecordingListener*>(perLine.get()),
                                 static_cast<RecordingListener*>(batching.get())}) {
        EXPECT_EQ(listener->texts(), expected);
        auto received = listener->lines();
        ASSERT_EQ(received.size(), 4u);
        EXPECT_EQ(received[0].path, (Path{"web", "test"}));
        EXPECT_EQ(received[3].path, Path{"test"});
        EXPECT_EQ(received[2].sourceName, "test");
    }
    EXPECT_EQ(batching->batchSizes, std::vector<std::size_t>{3});
}

TEST(LogSourceTest, AFailingListenerCostsTheOthersNothing) {
    struct Case {
        LogSource::ListenerFailure policy;
        bool printed;
    } cases[] = {{LogSource::ListenerFailure::Report, true},
                 {LogSource::ListenerFailure::Ignore, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed ? "reported" : "ignored");
        auto source = std::make_shared<TestSource>();
        auto failing = std::make_shared<FailingListener>();
        auto after = std::make_shared<RecordingListener>();
        source->addLogConnectionListener(failing);
        source->addLogConnectionListener(after);
        const std::string_view batch[] = {"a", "b"};
        testing::internal::CaptureStderr();
        source->deliverLine("x", Path{"test"}, c.policy);
        source->deliverLines(batch, Path{"test"}, c.policy);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(after->texts(), (std::vector<std::string>{"x", "a", "b"}));
        // Every line of the batch is tried, and each failure counts once, as lines one by one.
        EXPECT_EQ(failing->texts(), (std::vector<std::string>{"x", "a", "b"}));
        const std::string report = "RuntimeError: listener broke\n";
        EXPECT_EQ(err, c.printed ? report + report + report : "");
    }
}

TEST(LogSourceTest, ReportsReachEveryListenerEvenPastAFailingOne) {
    struct Throwing : RecordingListener {
        void onLogDisconnectError(LogConnection& source, const std::string& reason,
                                  const std::exception_ptr& error) override {
            RecordingListener::onLogDisconnectError(source, reason, error);
            throw std::runtime_error("report broke");
        }
    };
    auto source = std::make_shared<TestSource>();
    auto throwing = std::make_shared<Throwing>();
    auto after = std::make_shared<RecordingListener>();
    source->addLogConnectionListener(throwing);
    source->addLogConnectionListener(after);
    testing::internal::CaptureStderr();
    source->reportDisconnect("EOS", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RuntimeError: report broke\n");
    ASSERT_EQ(after->reports().size(), 1u);
    EXPECT_EQ(after->reports()[0].reason, "EOS");
    EXPECT_FALSE(after->reports()[0].hasError);
}

TEST(LogSourceTest, ItsThreadKeepsItAliveAndItIsNeverDestroyedThere) {
    std::atomic<std::thread::id> destroyedOn{};
    std::atomic<std::thread::id> threadId{};
    std::latch finish(1);
    auto source = std::make_shared<TestSource>(&destroyedOn);
    std::weak_ptr<TestSource> weak = source;
    OwnedThread thread = source->startThread("test-source", [&](const std::stop_token&) {
        threadId.store(std::this_thread::get_id());
        finish.wait();
    });
    ASSERT_TRUE(thread.started());
    source.reset();
    EXPECT_FALSE(weak.expired()) << "dropped by its owner, still held by its thread";
    finish.count_down();
    ASSERT_TRUE(thread.wait());
    // The count reaches zero before the destructor runs, so wait for the destructor itself.
    ASSERT_TRUE(test::eventually([&] { return destroyedOn.load() != std::thread::id(); }));
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(destroyedOn.load(), threadId.load());
}

}  // namespace
}  // namespace fennock::connections
