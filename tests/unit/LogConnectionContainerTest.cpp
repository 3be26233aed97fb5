#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "base/Errors.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::RecordingListener;

// A source that delivers only what the test tells it to, and counts how it is driven.
class FakeSource : public LogConnection {
  public:
    explicit FakeSource(std::string name) : name_(std::move(name)) {}

    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.add(l);
    }
    void connect() override {
        if (holdConnect) holdConnect();
        ++connects;
        connected_ = true;
    }
    void disconnect() override {
        if (holdDisconnect) holdDisconnect();
        ++disconnects;
        connected_ = false;
    }
    // Run at the start of connect / disconnect: a slow child.
    std::function<void()> holdConnect, holdDisconnect;
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override { return name_; }
    bool isConnected() override { return connected_; }
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.remove(l);
    }
    void start() override { ++starts; }

    // Hands lines on as one batch read together; answers the failures, by line.
    std::vector<std::size_t> emitBatch(const std::vector<std::string>& lines) {
        const Path path{name_};
        std::vector<std::string_view> views(lines.begin(), lines.end());
        std::vector<std::size_t> failed;
        listeners_.forEach([&](LogConnectionListener& l) {
            try {
                l.onLines(views, path, *this);
            } catch (const LineFailures& f) {
                for (const auto& failure : f.failures()) failed.push_back(failure.line);
            }
        });
        return failed;
    }

    // Calls the listeners on the caller's thread, so an exception thrown by a container comes
    // straight back out of emit.
    void emit(const std::string& line) {
        const Path path{name_};
        listeners_.forEach([&](LogConnectionListener& l) { l.onLine(line, path, *this); });
        EXPECT_EQ(path, Path{name_});  // containers build their own paths
    }
    void report(const std::string& reason) {
        listeners_.forEach(
            [&](LogConnectionListener& l) { l.onLogDisconnectError(*this, reason, nullptr); });
    }

    // Atomic because the container's delayed disconnect changes them from another thread while the
    // test is reading them.
    std::atomic<int> connects{0}, disconnects{0}, starts{0};

  private:
    std::string name_;
    ListenerList listeners_;
    std::atomic<bool> connected_{false};
};

// A container with one fake source below it and a recording listener on it.
struct Tree {
    explicit Tree(Json value)
        : spec(ConnectionSpec::make(std::move(value))),
          container(std::make_shared<LogConnectionContainer>(this->spec)),
          source(std::make_shared<FakeSource>("app")),
          listener(std::make_shared<RecordingListener>()) {
        container->addLogConnection(source);
    }
    SpecPtr spec;
    std::shared_ptr<LogConnectionContainer> container;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<RecordingListener> listener;
};

using test::eventually;

class LogConnectionContainerTest : public testing::Test {
  protected:
    void TearDown() override { internal::setDisconnectDelay(30s); }
};

// A missing filter passes every line, but one that is present and null or empty passes none. The
// number 5 is used as the text "5", which occurs in "port 5". However many highlight keys occur,
// the line gets one prefix and one reset; which key supplies the prefix is left open, so that case
// accepts two results.
TEST_F(LogConnectionContainerTest, FilterAndHighlight) {
    const std::string reset = "\x1b[0m";
    struct Case {
        const char* name;
        Json spec;
        std::string line;
        std::vector<std::string> accepted;  // any one of these; empty: the line is dropped
    } cases[] = {
        {"no filter passes all", Json::object(), "anything", {"anything"}},
        {"null filter passes none", {{"_filter", nullptr}}, "anything", {}},
        {"empty filter passes none", {{"_filter", ""}}, "anything", {}},
        {"matching filter", {{"_filter", "GET && !DEBUG"}}, "GET /", {"GET /"}},
        {"rejecting filter", {{"_filter", "GET && !DEBUG"}}, "GET DEBUG", {}},
        {"filter that is not text is its JSON text", {{"_filter", 5}}, "port 5", {"port 5"}},
        {"no key occurs", {{"_highlight", {{"ERR", "<r>"}}}}, "INFO x", {"INFO x"}},
        {"one key", {{"_highlight", {{"ERR", "<r>"}}}}, "ERR x", {"<r>ERR x" + reset}},
        {"several keys give one prefix and one reset",
         {{"_highlight", {{"ERR", "<r>"}, {"x", "<g>"}, {"none", "<n>"}}}},
         "ERR x",
         {"<r>ERR x" + reset, "<g>ERR x" + reset}},
        {"empty key occurs everywhere", {{"_highlight", {{"", "<e>"}}}}, "x", {"<e>x" + reset}},
        {"rejected line is not handed on even when highlighted",
         {{"_filter", "GET"}, {"_highlight", {{"PUT", "<p>"}}}},
         "PUT /",
         {}},
        {"a key whose value is not text is fine while it does not occur",
         {{"_highlight", {{"ERR", 3}}}},
         "INFO",
         {"INFO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(c.spec);
        tree.container->addLogConnectionListener(tree.listener);
        tree.source->emit(c.line);
        auto texts = tree.listener->texts();
        if (c.accepted.empty()) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), texts[0]), c.accepted.end())
            << texts[0];
    }
}

// The highlight setting must be an object even for a line the filter rejects, as the second case
// shows. The value of a single key is looked at only when that key occurs in the line, so {"ERR":
// 3} fails for "ERR" but not for "INFO".
TEST_F(LogConnectionContainerTest, MalformedHighlightFailsOutOfOnLine) {
    struct Case {
        const char* name;
        Json spec;
        std::string line;
    } cases[] = {
        {"not an object", {{"_highlight", "red"}}, "x"},
        {"not an object, line rejected", {{"_highlight", "red"}, {"_filter", "GET"}}, "x"},
        {"matching key not text", {{"_highlight", {{"ERR", 3}}}}, "ERR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(c.spec);
        tree.container->addLogConnectionListener(tree.listener);
        EXPECT_THROW(tree.source->emit(c.line), TypeError);
        EXPECT_TRUE(tree.listener->lines().empty());
    }
}

// The source starts the path with its own name and each container puts its name in front: "app",
// then "web", "app", then the root's name before both. The root has no "_name" and shows its
// default. The disconnect report climbs the same way with its reason unchanged.
TEST_F(LogConnectionContainerTest, PathNamesEveryContainerFromTheRoot) {
    auto root = std::make_shared<LogConnectionContainer>(ConnectionSpec::make());
    auto web = std::make_shared<LogConnectionContainer>(ConnectionSpec::make({{"_name", "web"}}));
    auto app = std::make_shared<FakeSource>("app");
    auto listener = std::make_shared<RecordingListener>();
    root->addLogConnection(web);
    web->addLogConnection(app);
    root->addLogConnectionListener(listener);
    app->emit("line");
    app->report("EOS");

    auto lines = listener->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path, (Path{"Untitled Container", "web", "app"}));
    EXPECT_EQ(lines[0].sourceName, "app");  // the source, never a container
    auto reports = listener->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, "EOS");
}

// The name is looked up in the specification at each call, so an update shows at once. The number
// 5 becomes "5", and null counts like a missing name.
TEST_F(LogConnectionContainerTest, NameFollowsTheSpecification) {
    auto spec = ConnectionSpec::make();
    LogConnectionContainer container(spec);
    EXPECT_EQ(container.getName(), "Untitled Container");
    spec->update([](Json& j) { j["_name"] = "later"; });
    EXPECT_EQ(container.getName(), "later");
    spec->update([](Json& j) { j["_name"] = 5; });
    EXPECT_EQ(container.getName(), "5");
    spec->update([](Json& j) { j["_name"] = nullptr; });
    EXPECT_EQ(container.getName(), "Untitled Container");
}

TEST_F(LogConnectionContainerTest, ChildrenAreHeldOnceAndWithoutChildrenOnlyFlagsChange) {
    Tree tree(Json::object());
    // Tree has already added this source. If the second call registered it again, the line below
    // would arrive twice.
    tree.container->addLogConnection(tree.source);
    EXPECT_EQ(tree.container->connections().size(), 1u);
    tree.container->addLogConnectionListener(tree.listener);
    tree.source->emit("once");
    EXPECT_EQ(tree.listener->texts(), std::vector<std::string>{"once"});

    // Without children, connect and disconnect still switch the container's own state.
    auto empty = std::make_shared<LogConnectionContainer>(ConnectionSpec::make());
    empty->start();
    empty->connect();
    EXPECT_TRUE(empty->isConnected());
    empty->disconnect();
    EXPECT_FALSE(empty->isConnected());
}

TEST_F(LogConnectionContainerTest, ListenerAddedTwiceStaysOneAndStartedContainerConnects) {
    Tree tree(Json::object());
    tree.container->addLogConnectionListener(tree.listener);
    EXPECT_EQ(tree.source->connects, 0);  // not started: nothing connects
    tree.container->start();
    EXPECT_EQ(tree.source->starts, 1);
    EXPECT_FALSE(tree.container->isConnected());

    tree.container->addLogConnectionListener(tree.listener);
    EXPECT_TRUE(tree.container->isConnected());
    EXPECT_EQ(tree.source->connects, 1);
    tree.source->emit("x");
    EXPECT_EQ(tree.listener->texts().size(), 1u);

    // One removal leaves none.
    internal::setDisconnectDelay(10ms);
    tree.container->removeLogConnectionListener(tree.listener);
    EXPECT_TRUE(eventually([&] { return tree.source->disconnects == 1; }));
}

TEST_F(LogConnectionContainerTest, DisconnectsAfterTheDelayAndConnectsAgain) {
    internal::setDisconnectDelay(50ms);
    Tree tree(Json::object());
    tree.container->start();
    tree.container->addLogConnectionListener(tree.listener);
    ASSERT_EQ(tree.source->connects, 1);

    tree.container->removeLogConnectionListener(tree.listener);
    EXPECT_TRUE(tree.container->isConnected());  // returns at once, the thread decides later
    ASSERT_TRUE(eventually([&] { return tree.source->disconnects == 1; }));
    EXPECT_FALSE(tree.container->isConnected());

    tree.container->addLogConnectionListener(tree.listener);
    EXPECT_EQ(tree.source->connects, 2);
}

TEST_F(LogConnectionContainerTest, RemovingAnUnknownListenerFromAnEmptyConnectedContainer) {
    internal::setDisconnectDelay(20ms);
    Tree tree(Json::object());
    tree.container->start();
    tree.container->connect();  // connected by its parent, no listener of its own
    tree.container->removeLogConnectionListener(std::make_shared<RecordingListener>());
    EXPECT_TRUE(eventually([&] { return tree.source->disconnects == 1; }));
}

TEST_F(LogConnectionContainerTest, ListenerReturningInTimeKeepsTheChildrenConnected) {
    internal::setDisconnectDelay(200ms);
    Tree tree(Json::object());
    tree.container->start();
    tree.container->addLogConnectionListener(tree.listener);
    tree.container->removeLogConnectionListener(tree.listener);
    tree.container->addLogConnectionListener(tree.listener);
    std::this_thread::sleep_for(500ms);  // past the delay: the thread has decided
    EXPECT_EQ(tree.source->disconnects, 0);
    EXPECT_EQ(tree.source->connects, 1);
    EXPECT_TRUE(tree.container->isConnected());
}

TEST_F(LogConnectionContainerTest, ListenerArrivingAsTheDelayEndsIsNeverLeftDisconnected) {
    internal::setDisconnectDelay(1ms);
    Tree tree(Json::object());
    tree.container->start();
    tree.container->addLogConnectionListener(tree.listener);
    for (int i = 0; i < 300; ++i) {
        tree.container->removeLogConnectionListener(tree.listener);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 10) * 100));
        tree.container->addLogConnectionListener(tree.listener);
    }
    std::this_thread::sleep_for(50ms);  // every pending thread has decided
    EXPECT_TRUE(tree.container->isConnected());
    EXPECT_TRUE(tree.source->isConnected());
    EXPECT_EQ(tree.source->connects - tree.source->disconnects, 1);
}

// Four threads send lines while the main thread adds and removes listeners and rewrites the
// specification. The steady listener stays attached throughout, so the container never runs out of
// listeners and no line may be lost.
TEST_F(LogConnectionContainerTest, LinesFromManyThreadsWhileListenersAndSettingsChange) {
    auto spec = ConnectionSpec::make({{"_filter", "line"}, {"_highlight", {{"1", "<1>"}}}});
    auto container = std::make_shared<LogConnectionContainer>(spec);
    std::vector<std::shared_ptr<FakeSource>> sources;
    for (int i = 0; i < 4; ++i) {
        sources.push_back(std::make_shared<FakeSource>("s" + std::to_string(i)));
        container->addLogConnection(sources.back());
    }
    auto steady = std::make_shared<RecordingListener>();
    container->start();
    container->addLogConnectionListener(steady);

    std::vector<std::thread> threads;
    for (auto& source : sources) {
        threads.emplace_back([source] {
            for (int i = 0; i < 500; ++i) source->emit("line " + std::to_string(i));
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto passing = std::make_shared<RecordingListener>();
        container->addLogConnectionListener(passing);
        // Changes the name that goes into the path of lines being delivered at the same time, so
        // the paths vary between runs and only the number of lines is checked.
        spec->update([i](Json& j) { j["_name"] = "n" + std::to_string(i); });
        container->removeLogConnectionListener(passing);
    }
    // Every source has finished sending once the joins return, so the count is final: 4 sources
    // with 500 lines each make 2000.
    for (auto& t : threads) t.join();
    EXPECT_EQ(steady->lines().size(), 2000u);
}

// A listener that takes batches whole and remembers their sizes.
struct BatchRecorder : RecordingListener {
    std::vector<std::size_t> sizes;
    void onLines(std::span<const std::string_view> lines, const Path& path,
                 LogConnection& source) override {
        sizes.push_back(lines.size());
        for (std::string_view line : lines) onLine(std::string(line), path, source);
    }
};

TEST_F(LogConnectionContainerTest, ABatchIsFilteredAndColouredLineByLineAndStaysInOrder) {
    const std::string reset = "\x1b[0m";
    auto root = std::make_shared<LogConnectionContainer>(ConnectionSpec::make(
        {{"_name", "root"}, {"_filter", "GET || PUT"}, {"_highlight", {{"500", "<5>"}}}}));
    auto web = std::make_shared<LogConnectionContainer>(ConnectionSpec::make(
        {{"_name", "web"}, {"_filter", "!DEBUG"}, {"_highlight", {{"PUT", "<p>"}}}}));
    auto app = std::make_shared<FakeSource>("app");
    auto perLine = std::make_shared<RecordingListener>();  // knows single lines only
    auto batching = std::make_shared<BatchRecorder>();
    root->addLogConnection(web);
    web->addLogConnection(app);
    root->addLogConnectionListener(perLine);
    root->addLogConnectionListener(batching);

    EXPECT_TRUE(
        app->emitBatch({"GET /a 200", "GET /b DEBUG", "POST /c", "PUT /d 500", "GET /e"}).empty());
    app->emit("PUT /f");
    EXPECT_TRUE(app->emitBatch({"DEBUG only", "GET /g 500"}).empty());

    // The nested container colours first, the root wraps what it received.
    const std::vector<std::string> expected = {"GET /a 200", "<5><p>PUT /d 500" + reset + reset,
                                               "GET /e", "<p>PUT /f" + reset,
                                               "<5>GET /g 500" + reset};
    for (auto* listener : {static_cast<RecordingListener*>(perLine.get()),
                           static_cast<RecordingListener*>(batching.get())}) {
        EXPECT_EQ(listener->texts(), expected);
        for (const auto& line : listener->lines()) {
            EXPECT_EQ(line.path, (Path{"root", "web", "app"}));
            EXPECT_EQ(line.sourceName, "app");
        }
    }
    EXPECT_EQ(batching->sizes, (std::vector<std::size_t>{3, 1, 1}));
}

TEST_F(LogConnectionContainerTest, ALineThatFailsInABatchCostsOnlyThatLine) {
    // Fails on the lines that hold "bad", as its onLine alone would.
    struct Picky : RecordingListener {
        void onLine(const std::string& line, const Path& path, LogConnection& source) override {
            if (line.find("bad") != std::string::npos) throw std::runtime_error("picky");
            RecordingListener::onLine(line, path, source);
        }
    };
    auto container = std::make_shared<LogConnectionContainer>(
        ConnectionSpec::make({{"_highlight", {{"ERR", 3}, {"ok", "<ok>"}}}}));
    auto app = std::make_shared<FakeSource>("app");
    auto picky = std::make_shared<Picky>();
    auto after = std::make_shared<RecordingListener>();
    container->addLogConnection(app);
    container->addLogConnectionListener(picky);
    container->addLogConnectionListener(after);

    // "ERR" has a highlight that is not text: those lines go no further. "bad" fails in the
    // first listener: the one after it misses those lines only.
    auto failed = app->emitBatch({"a", "ERR 1", "bad 2", "ok 3", "bad ERR 4", "c"});
    EXPECT_EQ(failed, (std::vector<std::size_t>{1, 2, 4}));
    const std::vector<std::string> delivered = {"a", "<ok>ok 3\x1b[0m", "c"};
    EXPECT_EQ(picky->texts(), delivered);
    EXPECT_EQ(after->texts(), delivered);

    // One line alone fails with its own error.
    EXPECT_THROW(app->emit("ERR"), TypeError);
    EXPECT_THROW(container->onLine("bad", Path{"app"}, *app), std::runtime_error);
}

TEST_F(LogConnectionContainerTest, ListenersNeverWaitForAConnect) {
    Tree tree(Json::object());
    tree.container->start();
    std::latch entered(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tree.source->holdConnect = [&] {
        entered.count_down();
        released.wait();
    };
    std::thread first([&] { tree.container->addLogConnectionListener(tree.listener); });
    entered.wait();  // the first listener's connect is under way, held in the child

    // The watchdog lets the connect go after a while, so that a failing test still ends.
    std::atomic<bool> returned{false}, rescued{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !returned.load(); ++i) std::this_thread::sleep_for(50ms);
        rescued = !returned.load();
        release.set_value();
    });
    auto second = std::make_shared<RecordingListener>();
    tree.container->addLogConnectionListener(second);
    EXPECT_TRUE(tree.container->isConnected());
    tree.container->removeLogConnectionListener(std::make_shared<RecordingListener>());
    tree.container->removeLogConnectionListener(second);
    returned = true;
    watchdog.join();
    first.join();
    EXPECT_FALSE(rescued.load()) << "a listener waited for the connect";
    EXPECT_EQ(tree.source->connects, 1);
}

TEST_F(LogConnectionContainerTest, AListenerArrivingDuringADelayedDisconnectIsConnectedAfterIt) {
    internal::setDisconnectDelay(1ms);
    Tree tree(Json::object());
    tree.container->start();
    tree.container->addLogConnectionListener(tree.listener);
    std::latch entered(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tree.source->holdDisconnect = [&] {
        entered.count_down();
        released.wait();
    };
    tree.container->removeLogConnectionListener(tree.listener);
    entered.wait();  // the delayed disconnect is under way, held in the child
    std::atomic<bool> returned{false}, rescued{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !returned.load(); ++i) std::this_thread::sleep_for(50ms);
        rescued = !returned.load();
        release.set_value();
    });
    tree.container->addLogConnectionListener(tree.listener);
    returned = true;
    watchdog.join();
    EXPECT_FALSE(rescued.load()) << "the listener waited for the disconnect";
    EXPECT_TRUE(tree.container->isConnected());
    // The disconnect ends, then the connect this listener asked for follows it.
    EXPECT_TRUE(eventually([&] { return tree.source->connects == 2; }));
    EXPECT_TRUE(tree.source->isConnected());
    EXPECT_EQ(tree.source->disconnects, 1);
}

}  // namespace
}  // namespace fennock::connections
