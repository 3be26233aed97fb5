#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/Errors.hpp"
#include "base/Verbose.hpp"
#include "connections/ProcessLogConnection.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::RecordingListener;

// A sleep duration no other test uses, so that its processes can be found by argument.
std::string uniqueSleep() {
    static std::atomic<int> counter{0};
    return "1000." + std::to_string(::getpid()) + std::to_string(++counter);
}
using test::eventually;

bool noneLeft(const std::string& marker) {
    return eventually([&] { return test::processesWithArgument(marker).empty(); });
}

class ProcessLogConnectionTest : public ::testing::Test {
  protected:
    std::shared_ptr<ProcessLogConnection> makeSource(Json spec) {
        source_ = std::make_shared<ProcessLogConnection>(ConnectionSpec::make(std::move(spec)));
        source_->addLogConnectionListener(listener_);
        return source_;
    }
    void TearDown() override {
        setVerbose(false);
        if (source_) source_->disconnect();
    }

    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    std::shared_ptr<ProcessLogConnection> source_;
};

TEST_F(ProcessLogConnectionTest, DeliversEveryLineThenReportsTheEnd) {
    auto source =
        makeSource({{"_name", "app-$(n)"}, {"n", 7}, {"_execute", {"printf", "a\\nb\\r\\nc"}}});
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    std::vector<std::string> expected = {"a", "b", "c"};  // the last one unterminated
    EXPECT_EQ(listener_->texts(), expected);
    for (const auto& line : listener_->lines()) {
        EXPECT_EQ(line.path, Path{"app-7"});
        EXPECT_EQ(line.sourceName, "app-7");
    }
    ASSERT_EQ(listener_->reports().size(), 1u);
    EXPECT_EQ(listener_->reports()[0].reason, "EOS");
    EXPECT_FALSE(listener_->reports()[0].hasError);
    EXPECT_TRUE(eventually([&] { return !source->isConnected(); }));

    source->connect();  // an ended source runs its command again from the beginning
    ASSERT_TRUE(listener_->waitForReports(2));
    EXPECT_EQ(listener_->texts().size(), 6u);
}

TEST_F(ProcessLogConnectionTest, ArgumentsReachTheProgramLiterally) {
    // Raw lines: no escape decoding, so what the program printed is what arrives.
    Json spec = {{"_name", "nm"},
                 {"v", "back\\slash $dollar"},
                 {"n", 5},
                 {"_unescape", false},
                 {"_fixescape", false},
                 {"_execute",
                  {"printf", "%s\\n", "two  blanks", "$(v)", "$(_name)", "$(missing)", "$(n)$(n)",
                   "*", "'\"quoted\"'"}}};
    auto source = makeSource(spec);
    std::vector<std::string> expected = {
        "two  blanks", "back\\slash $dollar", "nm", "$(missing)", "55", "*", "'\"quoted\"'"};
    EXPECT_EQ(std::vector<std::string>(source->arguments().begin() + 2, source->arguments().end()),
              expected);
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    EXPECT_EQ(listener_->texts(), expected);
}

TEST_F(ProcessLogConnectionTest, ExecuteMustBeAnArrayOfTexts) {
    const Json cases[] = {
        Json::object(),
        {{"_execute", "echo a"}},
        {{"_execute", {"echo", 5}}},
    };
    for (const auto& spec : cases) {
        SCOPED_TRACE(spec.dump());
        EXPECT_THROW(ProcessLogConnection(ConnectionSpec::make(spec)), TypeError);
    }
}

TEST_F(ProcessLogConnectionTest, AProgramThatCannotStartIsPrintedAndTriedAgain) {
    auto source = makeSource({{"_execute", {"fennock-no-such-program"}}});
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        testing::internal::CaptureStderr();
        source->connect();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("IOError: Cannot run program \"fennock-no-such-program\": No such "
                           "file or directory"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(source->isConnected());
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listener_->lines().empty());
    EXPECT_TRUE(listener_->reports().empty());
}

TEST_F(ProcessLogConnectionTest, StandardErrorIsNeverDeliveredAndNeverBlocks) {
    // Far more than a pipe holds: a child blocked on its standard error would never finish.
    auto source = makeSource(
        {{"_execute", {"sh", "-c", "echo err >&2; head -c 4000000 /dev/zero >&2; echo out"}}});
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1, 30s));
    EXPECT_EQ(listener_->texts(), std::vector<std::string>{"out"});
}

TEST_F(ProcessLogConnectionTest, DisconnectKillsSilentlyAndReconnectStartsAfresh) {
    std::string marker = uniqueSleep();
    auto source = makeSource({{"_execute", {"sh", "-c", "echo $$; exec sleep " + marker}}});
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    EXPECT_TRUE(source->isConnected());
    pid_t first = std::stoi(listener_->texts()[0]);

    source->disconnect();
    EXPECT_FALSE(source->isConnected());
    EXPECT_TRUE(noneLeft(marker));
    EXPECT_NE(::kill(first, 0), 0);  // reaped, not left a zombie

    source->connect();
    ASSERT_TRUE(listener_->waitForLines(2));
    EXPECT_NE(listener_->texts()[1], listener_->texts()[0]);
    source->disconnect();
    EXPECT_TRUE(noneLeft(marker));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listener_->reports().empty());
}

TEST_F(ProcessLogConnectionTest, DisconnectEndsAWholePipeline) {
    std::string marker = uniqueSleep();
    auto source =
        makeSource({{"_execute", {"sh", "-c", "sleep " + marker + " | sleep " + marker}}});
    source->connect();
    // The shell and both sleeps carry the marker.
    ASSERT_TRUE(eventually([&] { return test::processesWithArgument(marker).size() == 3; }));
    source->disconnect();
    EXPECT_TRUE(noneLeft(marker));
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (test::readFile(task.path() / "comm") == name + "\n") ++count;
    }
    return count;
}

// A process that left the group still holds the output open; the reader must end anyway.
TEST_F(ProcessLogConnectionTest, DisconnectWakesTheReaderWhileAnEscapedProcessHoldsThePipe) {
    std::string marker = uniqueSleep();
    auto source =
        makeSource({{"_execute",
                     {"sh", "-c", "setsid sleep " + marker + " & echo up; exec sleep " + marker}}});
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    ASSERT_TRUE(eventually([&] { return test::processesWithArgument(marker).size() == 2; }));
    EXPECT_EQ(threadsNamed("proc sh"), 1);
    source->disconnect();
    EXPECT_TRUE(eventually([&] { return threadsNamed("proc sh") == 0; }));
    EXPECT_TRUE(listener_->reports().empty());
    for (pid_t pid : test::processesWithArgument(marker)) ::kill(pid, SIGKILL);  // the escapee
}

// An ended child stays unreaped only until the next connect replaces it.
TEST_F(ProcessLogConnectionTest, AnEndedChildIsReapedByTheNextConnect) {
    auto source = makeSource({{"_execute", {"sh", "-c", "echo $$"}}});
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    pid_t first = std::stoi(listener_->texts()[0]);
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(2));
    EXPECT_NE(::kill(first, 0), 0);
}

// The reader holds its source: a source dropped while it reads lives on until the reader
// ends, and then goes, ending its child with it.
TEST_F(ProcessLogConnectionTest, ADroppedSourceLivesUntilItsReaderEnds) {
    {
        SCOPED_TRACE("dropped while reading");
        std::string marker = uniqueSleep();
        makeSource({{"_execute", {"sh", "-c", "echo up; exec sleep " + marker}}})->connect();
        ASSERT_TRUE(listener_->waitForLines(1));
        std::weak_ptr<ProcessLogConnection> weak = source_;
        source_.reset();
        std::this_thread::sleep_for(100ms);
        auto source = weak.lock();
        ASSERT_TRUE(source) << "gone while its reader still ran";
        EXPECT_TRUE(source->isConnected());
        source->disconnect();
        source.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        EXPECT_TRUE(noneLeft(marker));
    }
    {
        SCOPED_TRACE("dropped after its output ended, the child still running");
        std::string marker = uniqueSleep();
        makeSource({{"_execute", {"sh", "-c", "exec >&-; exec sleep " + marker}}})->connect();
        ASSERT_TRUE(listener_->waitForReports(1));
        ASSERT_TRUE(eventually([&] { return test::processesWithArgument(marker).size() == 1; }));
        std::weak_ptr<ProcessLogConnection> weak = source_;
        source_.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        EXPECT_TRUE(noneLeft(marker));
    }
}

// A listener may disconnect the source from the reader thread itself, and a failing listener
// costs the others nothing.
TEST_F(ProcessLogConnectionTest, ListenersMayFailOrDisconnectFromTheReader) {
    struct Listener : RecordingListener {
        std::weak_ptr<ProcessLogConnection> source;
        void onLine(const std::string& line, const Path& path, LogConnection& from) override {
            RecordingListener::onLine(line, path, from);
            if (line == "3") {
                if (auto s = source.lock()) s->disconnect();
            }
            throw std::runtime_error("listener failure");
        }
    };
    auto stopper = std::make_shared<Listener>();
    auto source =
        makeSource({{"_execute", {"sh", "-c", "i=0; while :; do i=$((i+1)); echo $i; done"}}});
    source->addLogConnectionListener(stopper);  // after listener_, so both get each line
    stopper->source = source;
    source->connect();
    ASSERT_TRUE(stopper->waitForLines(3));
    EXPECT_TRUE(eventually([&] { return !source->isConnected(); }));
    const std::size_t before = listener_->texts().size();
    std::this_thread::sleep_for(100ms);
    // Nothing after the disconnect, though more lines had been read already. The listener
    // ahead of the stopper was handed the lines read together with "3" before the stop came.
    std::vector<std::string> expected = {"1", "2", "3"};
    EXPECT_EQ(stopper->texts(), expected);
    auto texts = listener_->texts();
    EXPECT_EQ(texts.size(), before);
    ASSERT_GE(texts.size(), 3u);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], std::to_string(i + 1));
    EXPECT_TRUE(listener_->reports().empty());
    EXPECT_TRUE(stopper->reports().empty());
}

// A failed run followed by a connect whose run ends normally. The child outlives the failure
// of its reader, so the next connect reads the rest of its output with a new reader.
TEST_F(ProcessLogConnectionTest, AFailedRunIsReportedWithTheErrorAndTheNextEndsNormally) {
    // A highlight value that is not text fails the normaliser on the first matching line.
    auto spec = ConnectionSpec::make(
        {{"_execute", {"sh", "-c", "echo x; sleep 0.5; echo y"}}, {"_highlight", {{"x", 5}}}});
    source_ = std::make_shared<ProcessLogConnection>(spec);
    source_->addLogConnectionListener(listener_);
    source_->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    auto report = listener_->reports()[0];
    EXPECT_TRUE(report.hasError);
    ASSERT_EQ(report.reason.rfind("TypeError: ", 0), 0u) << report.reason;
    // "K: M - M"
    auto message = report.reason.substr(std::string("TypeError: ").size());
    auto half = (message.size() - 3) / 2;
    EXPECT_EQ(message.substr(0, half) + " - " + message.substr(0, half), message);

    spec->update([](Json& v) { v.erase("_highlight"); });
    source_->connect();
    ASSERT_TRUE(listener_->waitForReports(2));
    EXPECT_EQ(listener_->reports()[1].reason, "EOS");
    EXPECT_FALSE(listener_->reports()[1].hasError);
    EXPECT_EQ(listener_->texts(), std::vector<std::string>{"y"});
}

TEST_F(ProcessLogConnectionTest, VerboseConnectAndDisconnectAreAnnounced) {
    setVerbose(true);
    std::string marker = uniqueSleep();
    auto source = makeSource({{"_execute", {"sleep", marker}}});
    testing::internal::CaptureStderr();
    source->connect();
    source->connect();  // already running: announced again, nothing new started
    source->disconnect();
    source->disconnect();  // nothing running: announced all the same
    std::string err = testing::internal::GetCapturedStderr();
    std::string launched = "Launched: sleep " + marker + "\n";
    std::string terminated = "Terminated: sleep " + marker + "\n";
    EXPECT_EQ(err, launched + launched + terminated + terminated);
}

}  // namespace
}  // namespace fennock::connections
