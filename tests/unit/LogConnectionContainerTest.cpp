#include <gtest/gtest.h>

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
        ++connects;
        connected_ = true;
    }
    void disconnect() override {
        ++disconnects;
        connected_ = false;
    }
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override { return name_; }
    bool isConnected() override { return connected_; }
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.remove(l);
    }
    void start() override { ++starts; }

    void emit(const std::string& line) {
        const Path path{name_};
        listeners_.forEach([&](LogConnectionListener& l) { l.onLine(line, path, *this); });
        EXPECT_EQ(path, Path{name_});  // containers build their own paths
    }
    void report(const std::string& reason) {
        listeners_.forEach(
            [&](LogConnectionListener& l) { l.onLogDisconnectError(*this, reason, nullptr); });
    }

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
    tree.container->addLogConnection(tree.source);
    EXPECT_EQ(tree.container->connections().size(), 1u);
    tree.container->addLogConnectionListener(tree.listener);
    tree.source->emit("once");
    EXPECT_EQ(tree.listener->texts(), std::vector<std::string>{"once"});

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
        spec->update([i](Json& j) { j["_name"] = "n" + std::to_string(i); });
        container->removeLogConnectionListener(passing);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(steady->lines().size(), 2000u);
}

}  // namespace
}  // namespace fennock::connections
