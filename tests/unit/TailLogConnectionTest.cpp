#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "base/Errors.hpp"
#include "connections/TailLogConnection.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RecordingListener;

std::string numberedLines(int from, int to, const std::string& end = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + end;
    return text;
}

// The expected counterpart of numberedLines, without line endings. Both bounds count, so
// numbered(2, 11) has ten entries.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

class TailLogConnectionTest : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so the sources are told to stop while the
    // directory still exists. A source that a test has already disconnected is disconnected again
    // here, which must stay harmless.
    void TearDown() override {
        for (auto& source : sources_) source->disconnect();
    }

    // Registers the listener that listener_ holds at the time of the call; replacing listener_
    // later affects only sources made afterwards. The entry in sources_ keeps the source alive
    // until teardown, even when the test's own pointer is gone.
    std::shared_ptr<TailLogConnection> makeSource(Json spec) {
        auto source = std::make_shared<TailLogConnection>(ConnectionSpec::make(std::move(spec)));
        source->addLogConnectionListener(listener_);
        sources_.push_back(source);
        return source;
    }
    std::shared_ptr<TailLogConnection> follow(const std::filesystem::path& file) {
        return makeSource({{"_file", file.string()}});
    }

    // Appends a marker line and waits for it: every line written before it has been seen.
    void settle(const std::filesystem::path& file) {
        // The file must be empty or end in a line feed, or the marker would join the unfinished
        // line and never arrive as a line of its own.
        test::appendFile(file, "marker\n");
        // A failed assertion here returns from this helper only; the calling test goes on. If the
        // last recorded text is already "marker", the wait ends at once, so settling twice in a
        // row with the same listener proves nothing.
        ASSERT_TRUE(eventually([&] {
            auto texts = listener_->texts();
            return !texts.empty() && texts.back() == "marker";
        }));
    }

    test::TempDir dir_;
    // Must stay below dir_, since its initialiser uses it.
    std::filesystem::path file_ = dir_ / "app.log";
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    std::vector<std::shared_ptr<TailLogConnection>> sources_;
};

TEST_F(TailLogConnectionTest, StartsAtTheLastTenLines) {
    std::string longLine(1000, 'x');
    std::string longLines;
    // The last ten of these lines take 10 * 1003 = 10030 bytes (two digits, 1000 letters, a line
    // feed), so their start lies more than 8 KiB before the end of the file.
    for (int i = 1; i <= 25; ++i) longLines += std::to_string(i) + longLine + "\n";
    std::vector<std::string> lastLong;
    for (int i = 16; i <= 25; ++i) lastLong.push_back(std::to_string(i) + longLine);

    // The ten are counted by line feeds, while delivery also splits at a lone CR. That is why the
    // CR case expects all twelve lines: its text holds no line feed, so the count never reaches
    // ten. In the case of empty lines, "a" is followed by eleven line feeds, one ending "a" and
    // ten ending empty lines, so "a" falls just outside.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> atConnect;
    } cases[] = {
        {"empty file", "", {}},
        {"exactly ten lines", numberedLines(1, 10), numbered(1, 10)},
        {"eleven lines", numberedLines(1, 11), numbered(2, 11)},
        {"lines ending in CR LF", numberedLines(1, 12, "\r\n"), numbered(3, 12)},
        {"CR alone counts no line", numberedLines(1, 12, "\r"), numbered(1, 12)},
        {"empty lines count", "a\n\n\n\n\n\n\n\n\n\n\n", std::vector<std::string>(10, "")},
        {"blocks read backwards", longLines, lastLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(file_, c.content);
        auto source = follow(file_);
        source->connect();
        // The marker goes in only once the start was found, or it would be one of the ten.
        ASSERT_TRUE(listener_->waitForLines(c.atConnect.size()));
        // For the empty file the wait above asks for no lines, so the marker may be written before
        // the start is found. It is then the only line in the file and is delivered either way.
        settle(file_);
        auto expected = c.atConnect;
        expected.push_back("marker");
        EXPECT_EQ(listener_->texts(), expected);
        source->disconnect();
        source->removeLogConnectionListener(listener_);
        // A fresh recorder lets the next case compare from an empty list. The old source stays in
        // sources_ but no longer has a listener.
        listener_ = std::make_shared<RecordingListener>();
    }
}

TEST_F(TailLogConnectionTest, UnterminatedLastLineWaitsForItsLineFeed) {
    test::writeFile(file_, numberedLines(1, 10) + "line 11");
    auto source = follow(file_);
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(9));
    std::this_thread::sleep_for(300ms);  // a few polls: the partial line must stay back
    EXPECT_EQ(listener_->texts(), numbered(2, 10));
    test::appendFile(file_, "\n");
    ASSERT_TRUE(listener_->waitForLines(10));
    EXPECT_EQ(listener_->texts(), numbered(2, 11));
}

TEST_F(TailLogConnectionTest, DeliversAppendedLinesNormalisedWithItsName) {
    test::writeFile(file_, "old\n");
    auto source = makeSource({{"_file", file_.string()}, {"_name", "app-$(n)"}, {"n", 7}});
    EXPECT_EQ(source->getName(), "app-7");
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    // The raw literal puts a backslash and the letters x1b in the file, not an escape character;
    // turning them into one is the normaliser's work. In the second line, the bytes FF and FE each
    // become one replacement character, and the CR before the line feed is dropped.
    test::appendFile(file_, R"(\x1b[31mred)"
                            "\nok\xff\xfe end\r\n");
    ASSERT_TRUE(listener_->waitForLines(3));
    auto lines = listener_->lines();
    EXPECT_EQ(lines[1].text, "\x1b[31mred");
    EXPECT_EQ(lines[2].text, "ok\xEF\xBF\xBD\xEF\xBF\xBD end");  // bytes that are not UTF-8
    for (const auto& line : lines) {
        EXPECT_EQ(line.path, Path{"app-7"});
        EXPECT_EQ(line.sourceName, "app-7");
    }
}

TEST_F(TailLogConnectionTest, NameAndFileTakeVariablesAndDefaultToThePath) {
    // Without a "_name" the source takes its name from the file, after $(dir) has been replaced,
    // so the name and the path of each line are the full file path.
    Json spec = {{"_file", "$(dir)/app.log"}, {"dir", dir_.path().string()}};
    test::writeFile(file_, "first\n");
    auto source = makeSource(spec);
    EXPECT_EQ(source->file(), file_.string());
    EXPECT_EQ(source->getName(), file_.string());
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    EXPECT_EQ(listener_->lines()[0].path, Path{file_.string()});

    // The follower thread is named after the path, cut to what the system keeps.
    std::string expected = ("tail-" + file_.string()).substr(0, 15);
    bool named = false;
    // Each entry here is one thread of this process. Its comm file ends in a line feed, which has
    // to go before the comparison.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = test::readFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        named = named || comm == expected;
    }
    EXPECT_TRUE(named) << expected;
}

TEST_F(TailLogConnectionTest, RefusesAFileThatIsNotTextOrEmpty) {
    const std::string empty = "A tail source requires a non-empty file";
    struct Case {
        const char* name;
        Json spec;
        std::string typeError;  // empty: refused as empty instead
    } cases[] = {
        {"missing", Json::object(), "\"_file\" not found; expected a string"},
        {"number", {{"_file", 5}}, "\"_file\" is number, not a string"},
        {"null", {{"_file", nullptr}}, "\"_file\" is null, not a string"},
        {"empty", {{"_file", ""}}, ""},
        {"empty after substitution", {{"_file", "$(x)"}, {"x", ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = ConnectionSpec::make(c.spec);
        if (c.typeError.empty()) {
            EXPECT_THROW_MSG(TailLogConnection{spec}, IllegalArgument, empty);
        } else {
            EXPECT_THROW_MSG(TailLogConnection{spec}, TypeError, c.typeError);
        }
    }
    EXPECT_NO_THROW(TailLogConnection(ConnectionSpec::make({{"_file", "  "}})));
}

TEST_F(TailLogConnectionTest, ReadsATruncatedFileFromItsStart) {
    test::writeFile(file_, numberedLines(1, 3));
    auto source = follow(file_);
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(3));
    test::appendFile(file_, "line 4\n");
    ASSERT_TRUE(listener_->waitForLines(4));
    test::writeFile(file_, "");  // shorter than the position read so far
    // Lets the follower see the empty file. It had read 4 * 7 = 28 bytes, so even the 12 bytes
    // appended next leave the file shorter than its old position.
    std::this_thread::sleep_for(300ms);
    test::appendFile(file_, "new 1\nnew 2\n");
    ASSERT_TRUE(listener_->waitForLines(6));
    std::vector<std::string> expected = numbered(1, 4);
    expected.insert(expected.end(), {"new 1", "new 2"});
    EXPECT_EQ(listener_->texts(), expected);
}

// A pseudo file reports a length of 0 however much it gives: every read leaves the position
// beyond the length, which must not make the follower read it again and again at full speed.
TEST_F(TailLogConnectionTest, AFileWhoseLengthStaysBelowWhatWasReadRestartsOncePerPoll) {
    auto source = follow("/proc/loadavg");
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    std::this_thread::sleep_for(1s);
    source->disconnect();
    // One restart per 100 ms poll at most: about ten in that second, however fast the machine.
    const auto texts = listener_->texts();
    EXPECT_LE(texts.size(), 15u);
    for (const auto& text : texts) EXPECT_NE(text.find('/'), std::string::npos) << text;
}

TEST_F(TailLogConnectionTest, MissingFileIsReportedOnceAndConnectTriesAgain) {
    auto source = follow(file_);
    testing::internal::CaptureStderr();
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    // A connect on a source that still counts as connected starts nothing, so the follower must
    // have ended before the retry below.
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    std::string printed = testing::internal::GetCapturedStderr();
    auto report = listener_->reports()[0];
    // Finding the text at position 0 makes this a prefix test.
    EXPECT_EQ(report.reason.rfind("IOError: ", 0), 0u) << report.reason;
    EXPECT_NE(report.reason.find(file_.string()), std::string::npos) << report.reason;
    EXPECT_TRUE(report.hasError);
    EXPECT_NE(printed.find(report.reason), std::string::npos) << printed;

    // Nothing is retried until the next connect.
    test::writeFile(file_, "now here\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(listener_->texts().empty());
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    EXPECT_EQ(listener_->texts()[0], "now here");
    EXPECT_EQ(listener_->reports().size(), 1u);
}

TEST_F(TailLogConnectionTest, NormaliserFailureEndsTheFollowerWithAReport) {
    test::writeFile(file_, "ERR one\n");
    // The highlight value is a number where text is needed, so normalising the first line with ERR
    // in it throws. That line is not delivered; the listener gets a report instead.
    auto source = makeSource({{"_file", file_.string()}, {"_highlight", {{"ERR", 1}}}});
    testing::internal::CaptureStderr();
    source->connect();
    ASSERT_TRUE(listener_->waitForReports(1));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(listener_->reports()[0].reason.rfind("TypeError: ", 0), 0u);
    EXPECT_TRUE(eventually([&] { return !source->isConnected(); }));
    EXPECT_TRUE(listener_->texts().empty());
}

TEST_F(TailLogConnectionTest, FailingListenerDoesNotStopTheOthers) {
    struct Failing : LogConnectionListener {
        std::atomic<int> calls{0};
        void onLine(const std::string&, const Path&, LogConnection&) override {
            ++calls;
            throw std::runtime_error("listener broke");
        }
        void onLogDisconnectError(LogConnection&, const std::string&,
                                  const std::exception_ptr&) override {}
    };
    auto failing = std::make_shared<Failing>();
    test::writeFile(file_, "a\nb\n");
    auto source = follow(file_);
    // makeSource has already registered listener_. Taking it out and adding it again puts the
    // throwing listener ahead of it, so an exception that cut the delivery short would show as
    // missing lines.
    source->removeLogConnectionListener(listener_);
    source->addLogConnectionListener(failing);
    source->addLogConnectionListener(listener_);
    source->addLogConnectionListener(listener_);  // held once
    testing::internal::CaptureStderr();
    source->connect();
    settle(file_);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listener_->texts(), (std::vector<std::string>{"a", "b", "marker"}));
    // One call each for "a", "b" and the marker: throwing does not get a listener removed.
    EXPECT_EQ(failing->calls.load(), 3);
    EXPECT_NE(printed.find("listener broke"), std::string::npos) << printed;
    EXPECT_TRUE(source->isConnected());
}

TEST_F(TailLogConnectionTest, ConnectAndDisconnectAreIdempotent) {
    test::writeFile(file_, "a\n");
    auto source = follow(file_);
    source->disconnect();  // idle: nothing happens
    EXPECT_FALSE(source->isConnected());
    source->connect();
    source->connect();  // following: no second follower
    EXPECT_TRUE(source->isConnected());
    settle(file_);
    EXPECT_EQ(listener_->texts(), (std::vector<std::string>{"a", "marker"}));

    source->disconnect();
    EXPECT_FALSE(source->isConnected());
    test::appendFile(file_, "while idle\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener_->texts().size(), 2u);

    // A new connect starts again at the last lines.
    source->connect();
    // The recorder keeps its first two texts. The file now has three lines, fewer than ten, so all
    // of them are delivered, two for the second time: 2 + 3 = 5.
    ASSERT_TRUE(listener_->waitForLines(5));
    EXPECT_EQ(listener_->texts(),
              (std::vector<std::string>{"a", "marker", "a", "marker", "while idle"}));
}

TEST_F(TailLogConnectionTest, DisconnectFromInsideOnLineDropsTheRest) {
    struct Disconnecting : RecordingListener {
        std::shared_ptr<TailLogConnection> source;
        void onLine(const std::string& line, const Path& path, LogConnection& from) override {
            // Recording comes first, so the line that triggers the disconnect is itself kept.
            RecordingListener::onLine(line, path, from);
            source->disconnect();  // on the follower itself: must not wait for itself
        }
    };
    auto listener = std::make_shared<Disconnecting>();
    test::writeFile(file_, numberedLines(1, 5));
    auto source = follow(file_);
    listener->source = source;
    source->removeLogConnectionListener(listener_);
    source->addLogConnectionListener(listener);
    source->connect();
    ASSERT_TRUE(listener->waitForLines(1));
    ASSERT_TRUE(eventually([&] { return !source->isConnected(); }));
    test::appendFile(file_, "later\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener->texts(), (std::vector<std::string>{"line 1"}));
    EXPECT_TRUE(listener->reports().empty());
    // Ends the listener's ownership of the source, so that the two cannot keep each other alive.
    listener->source.reset();
}

TEST_F(TailLogConnectionTest, DisconnectDoesNotWaitForABlockedListener) {
    struct Blocking : LogConnectionListener {
        std::latch entered{1};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> calls{0};
        void onLine(const std::string&, const Path&, LogConnection&) override {
            // Only the first call counts down, because taking a latch below zero is undefined.
            if (calls++ == 0) entered.count_down();
            released.wait();
        }
        void onLogDisconnectError(LogConnection&, const std::string&,
                                  const std::exception_ptr&) override {}
    };
    auto blocking = std::make_shared<Blocking>();
    test::writeFile(file_, "a\nb\nc\n");
    auto source = follow(file_);
    source->removeLogConnectionListener(listener_);
    source->addLogConnectionListener(blocking);
    source->connect();
    // From here on the follower is known to be inside onLine, so the disconnect below really meets
    // a blocked listener.
    blocking->entered.wait();

    // A stuck listener would hold disconnect for ever if it waited; the watchdog lets the
    // listener go after a while so that a failing test still ends.
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        // Waits up to 200 * 50 ms = 10 s. The listener is released in either case, but rescued
        // becomes true only if disconnect had not returned by then.
        for (int i = 0; i < 200 && !returned.load(); ++i) std::this_thread::sleep_for(50ms);
        rescued.store(!returned.load());
        blocking->release.set_value();
    });
    source->disconnect();
    returned.store(true);
    watchdog.join();
    EXPECT_FALSE(rescued.load()) << "disconnect waited for the listener";
    EXPECT_FALSE(source->isConnected());
    // The listener is free by now, so "b" and "c" would arrive in this pause if the follower went
    // on after the stop.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(blocking->calls.load(), 1) << "nothing delivered after the stop";
}

TEST_F(TailLogConnectionTest, OverLongLinesArriveInBoundedPieces) {
    const std::size_t size = 3 * 1024 * 1024 + 5;
    test::writeFile(file_, std::string(size, 'a') + "\nshort\n");
    auto source = follow(file_);
    source->connect();
    ASSERT_TRUE(eventually([&] {
        auto texts = listener_->texts();
        return !texts.empty() && texts.back() == "short";
    }));
    auto texts = listener_->texts();
    texts.pop_back();
    // Pieces of exactly the limit, wherever the reads fell; no empty piece.
    ASSERT_EQ(texts.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(texts[i].size(), 1u << 20);
    EXPECT_EQ(texts[3].size(), 5u);
}

// Shutdown stops the thread owner; a follower it meets (one nobody disconnected) ends as
// silently as after a disconnect. Last in this file: nothing starts after the owner stopped,
// and CTest runs every test on its own.
TEST_F(TailLogConnectionTest, ShutdownEndsAFollowerSilently) {
    test::writeFile(file_, "a\n");
    auto source = follow(file_);
    source->connect();
    ASSERT_TRUE(listener_->waitForLines(1));
    testing::internal::CaptureStderr();
    ThreadOwner::process().stopAll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(source->isConnected());
    EXPECT_TRUE(listener_->reports().empty());
}

}  // namespace
}  // namespace fennock::connections
