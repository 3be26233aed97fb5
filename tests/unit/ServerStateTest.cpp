// The hub of the web server in-process, on a tree of fake sources: the log names offered to
// clients, and the rule that lines are stored only while the server listens to the root.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "tests/support/EventClient.hpp"
#include "web/APIWebServer.hpp"
#include "web/LogNames.hpp"

namespace fennock::test {
namespace {

using connections::ConnectionSpec;
using connections::LogConnection;
using connections::LogConnectionContainer;
using connections::LogConnectionListener;

// A source whose lines the test pushes, with the contained names a remote source would have.
class FakeSource : public LogConnection {
  public:
    explicit FakeSource(std::string name, std::vector<std::string> contained = {})
        : name_(std::move(name)), contained_(std::move(contained)) {}

    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.add(l);
    }
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.remove(l);
    }
    void connect() override {}
    void disconnect() override {}
    void start() override {}
    bool isConnected() override { return true; }
    std::vector<std::string> getContainedNames() override { return contained_; }
    std::string getName() override { return name_; }

    void emit(const std::string& line) {
        listeners_.forEach([&](LogConnectionListener& l) { l.onLine(line, {name_}, *this); });
    }

  private:
    std::string name_;
    std::vector<std::string> contained_;
    connections::ListenerList listeners_;
};

// A root that shows whether anybody listens to it.
class ObservedRoot : public LogConnectionContainer {
  public:
    using LogConnectionContainer::LogConnectionContainer;
    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        LogConnectionContainer::addLogConnectionListener(l);
        listened_ = true;
    }
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        LogConnectionContainer::removeLogConnectionListener(l);
        listened_ = false;
    }
    bool listened() const { return listened_; }

  private:
    std::atomic<bool> listened_{false};
};

std::shared_ptr<LogConnectionContainer> container(const Json& spec) {
    return std::make_shared<LogConnectionContainer>(ConnectionSpec::make(spec));
}

TEST(LogNamesTest, DepthFirstEachNameAtItsFirstPlace) {
    auto root = container(Json{{"_name", "Root"}});
    auto web = container(Json{{"_name", "Web"}});
    web->addLogConnection(std::make_shared<FakeSource>("access"));
    web->addLogConnection(std::make_shared<FakeSource>("error"));
    root->addLogConnection(web);
    root->addLogConnection(std::make_shared<FakeSource>(""));        // no name: not offered
    root->addLogConnection(std::make_shared<FakeSource>("access"));  // met again
    EXPECT_EQ(web::getLogNames(*root),
              (std::vector<std::string>{"Root", "Web", "access", "error"}));

    // A peer's logs follow its own name; a container without "_name" and one named "" count.
    auto other = container(Json::object());
    auto unnamed = container(Json{{"_name", ""}});
    unnamed->addLogConnection(std::make_shared<FakeSource>(
        "peer", std::vector<std::string>{"Remote Root", "error", "db"}));
    other->addLogConnection(unnamed);
    other->addLogConnection(std::make_shared<FakeSource>("tail"));
    EXPECT_EQ(web::getLogNames(*other),
              (std::vector<std::string>{"Untitled Container", "", "peer", "Remote Root", "error",
                                        "db", "tail"}));
    // A lone source.
    FakeSource lone("app", {"inner"});
    EXPECT_EQ(web::getLogNames(lone), (std::vector<std::string>{"app", "inner"}));
}

TEST(ServerStateTest, LinesAreStoredOnlyWhileASessionIsOpen) {
    auto root = std::make_shared<ObservedRoot>(ConnectionSpec::make(Json{{"_name", "Root"}}));
    auto source = std::make_shared<FakeSource>("src");
    root->addLogConnection(source);
    root->start();
    auto server = web::APIWebServer::create(root, {ConnectionSpec::make(), 0, {}});
    const int port = server->getLocalPort();

    source->emit("before anyone came");
    {
        EventClient first(port);
        auto ok = first.next();
        ASSERT_TRUE(ok);
        EXPECT_EQ((*ok)["availableHistory"], 0);
        first.send(Json{{"log", "Root"}});
        first.expectNoMoreReplies(true);
        source->emit("one");
        source->emit("two");
        auto got = first.until([](const Json& m) { return m.value("line", "") == "two"; });
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], Json::parse(R"({"action":"line","line":"one","connection":"src",)"
                                      R"("path":["Root","src"]})"));
        first.close();
    }
    // The server leaves the root once the last session has closed.
    ASSERT_TRUE(eventually([&] { return !root->listened(); }));
    source->emit("after everyone left");
    EventClient last(port);
    auto ok = last.next();
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["availableHistory"], 2) << "the history outlives the sessions";
    last.send(Json{{"history", 10}});
    auto replay = last.until([](const Json& m) { return m.value("line", "") == "two"; });
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(replay[0]["line"], "one");
    server->stop();
}

TEST(ServerStateTest, AStalledSessionIsDroppedWithoutHoldingUpTheOthers) {
    web::ServerLimits limits;
    limits.maxQueuedBytes = 1 << 20;
    auto root = container(Json{{"_name", "Root"}});
    auto source = std::make_shared<FakeSource>("src");
    root->addLogConnection(source);
    root->start();
    auto server = web::APIWebServer::create(root, {ConnectionSpec::make(), 0, limits});
    const int port = server->getLocalPort();

    EventClient::Options small;
    small.receiveBuffer = 4096;
    EventClient stalled(port, small);  // logs in, selects Root, and then never reads
    EventClient healthy(port);
    for (EventClient* c : {&stalled, &healthy}) {
        ASSERT_TRUE(c->next());
        c->send(Json{{"log", "Root"}});
        c->expectNoMoreReplies(true);
    }
    auto number = [](const std::string& text) {
        auto at = text.find("\"line\":\"n");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 9);
    };

    // 20 MB of lines; the healthy session reads them all while the stalled one's queue fills.
    constexpr int kLines = 20000;
    std::atomic<int> got{0};
    std::atomic<bool> readerDone{false};
    bool inOrder = true;
    std::thread reader([&] {
        while (got < kLines) {
            auto text = healthy.nextText(60s);
            if (!text) break;
            int n = number(*text);
            if (n < 0) continue;
            if (n != got + 1) inOrder = false;
            got = n;
        }
        readerDone = true;
    });
    const std::string filler(1000, 'x');
    for (int i = 1; i <= kLines && !readerDone; ++i) {
        // Paced by the healthy reader only, so its own queue stays small; the source never
        // waits for the stalled session.
        while (i - got > 100 && !readerDone) std::this_thread::sleep_for(1ms);
        source->emit("n" + std::to_string(i) + " " + filler);
    }
    reader.join();
    EXPECT_EQ(got, kLines);
    EXPECT_TRUE(inOrder);

    // The stalled session was closed: what it can still read ends well before the last line.
    int last = 0;
    while (auto text = stalled.nextText(60s)) last = std::max(last, number(*text));
    EXPECT_LT(last, kLines);
    server->stop();
}

}  // namespace
}  // namespace fennock::test
