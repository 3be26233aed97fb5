#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/Errors.hpp"
#include "connections/ChildRegistry.hpp"
#include "connections/ForEachLineContainer.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RecordingListener;

std::vector<std::string> names(const std::vector<std::shared_ptr<LogConnection>>& children) {
    std::vector<std::string> result;
    for (const auto& c : children) result.push_back(c->getName());
    return result;
}

// A process child that prints its own "line" variable, with raw output lines.
Json echoLine() {
    return {{"_type", "process"},
            {"_unescape", false},
            {"_fixescape", false},
            {"_execute", {"printf", "%s\\n", "$(line)"}}};
}

class ForEachLineContainerTest : public ::testing::Test {
  protected:
    void SetUp() override { internal::setRebuildDelay(10s); }
    void TearDown() override {
        if (container_) container_->disconnect();
        internal::setRebuildDelay(10s);
    }

    // Started and connected the way a tree connects it: by its first listener.
    std::shared_ptr<ForEachLineContainer> connectContainer(Json spec) {
        container_ = std::make_shared<ForEachLineContainer>(ConnectionSpec::make(std::move(spec)));
        container_->start();
        container_->addLogConnectionListener(listener_);
        return container_;
    }

    test::TempDir dir_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    std::shared_ptr<ForEachLineContainer> container_;
};

TEST_F(ForEachLineContainerTest, MakesOneNamedChildPerOutputLine) {
    auto container = connectContainer(
        {{"_name", "hosts"}, {"_execute", {"printf", "a\\nb\\na"}}, {"_source", echoLine()}});
    EXPECT_TRUE(container->isConnected());
    std::vector<std::string> expected = {"hosts (a)", "hosts (b)", "hosts (a)"};
    EXPECT_EQ(names(container->connections()), expected);

    ASSERT_TRUE(listener_->waitForLines(3));
    auto lines = listener_->lines();
    std::multiset<std::string> texts;
    for (const auto& line : lines) {
        texts.insert(line.text);
        ASSERT_EQ(line.path.size(), 2u);
        EXPECT_EQ(line.path[0], "hosts");
        EXPECT_EQ(line.path[1], "hosts (" + line.text + ")");
    }
    EXPECT_EQ(texts, (std::multiset<std::string>{"a", "a", "b"}));
}

TEST_F(ForEachLineContainerTest, ListingVariablesIgnoreAndMergedStandardError) {
    struct Case {
        const char* name;
        Json spec;
        std::vector<std::string> children;
        bool anyOrder = false;  // two streams merged: no order between them
    };
    const Case cases[] = {
        {"no name, an empty line, variables in the listing command",
         {{"dir", "x y"}, {"_execute", {"printf", "%s\\n\\n", "$(dir)"}}},
         {"Untitled Container (x y)", "Untitled Container ()"}},
        {"ignored lines, a number in _ignore matches nothing",
         {{"_name", "n"}, {"_execute", {"printf", "a\\nb\\n5\\nb"}}, {"_ignore", {"b", 5}}},
         {"n (a)", "n (5)"}},
        {"_ignore that is not an array ignores nothing",
         {{"_name", "n"}, {"_execute", {"printf", "a"}}, {"_ignore", "a"}},
         {"n (a)"}},
        {"the listing's standard error makes children too",
         {{"_name", "n"}, {"_execute", {"sh", "-c", "echo out; echo err >&2"}}},
         {"n (err)", "n (out)"},
         true},
        {"no _execute: no children", {{"_name", "n"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json spec = c.spec;
        spec["_source"] = echoLine();
        auto container = connectContainer(spec);
        auto children = names(container->connections());
        if (c.anyOrder) std::sort(children.begin(), children.end());
        EXPECT_EQ(children, c.children);
        EXPECT_TRUE(container->isConnected());
        container->disconnect();
    }
}

TEST_F(ForEachLineContainerTest, AListingThatCannotRunGivesNoChildren) {
    for (Json execute : {Json{"fennock-no-such-program"}, Json::array()}) {
        SCOPED_TRACE(execute.dump());
        testing::internal::CaptureStderr();
        auto container = connectContainer({{"_execute", execute}, {"_source", echoLine()}});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("IOError: Cannot run program"), std::string::npos) << err;
        EXPECT_TRUE(container->connections().empty());
        EXPECT_TRUE(container->isConnected());
    }
}

TEST_F(ForEachLineContainerTest, MalformedSettingsAreTypeErrors) {
    const Json cases[] = {
        {{"_execute", "echo a"}, {"_source", echoLine()}},
        {{"_execute", {"echo", 5}}, {"_source", echoLine()}},
        {{"_execute", {"echo", "a"}}, {"_source", "not an object"}},
    };
    for (const auto& spec : cases) {
        SCOPED_TRACE(spec.dump());
        auto container = std::make_shared<ForEachLineContainer>(ConnectionSpec::make(spec));
        EXPECT_THROW(container->connect(), TypeError);
    }
}

// A NUL character would cut an argument short on its way to the system.
TEST_F(ForEachLineContainerTest, AListingArgumentWithANulIsRefused) {
    auto container = std::make_shared<ForEachLineContainer>(ConnectionSpec::make(
        {{"_execute", {"echo", std::string("a\0b", 3)}}, {"_source", echoLine()}}));
    EXPECT_THROW_MSG(container->connect(), IllegalArgument,
                     "\"_execute\"[1] holds a NUL character");
}

TEST_F(ForEachLineContainerTest, ExecuteForEachSubstitutesVariablesAndMergesStandardError) {
    auto lines = ForEachLineContainer::executeForEach(
        {"sh", "-c", "printf '%s\\n' \"$0\"; echo e >&2", "$(v)-$(_hidden)"}, {{"v", "a\\b"}});
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a\\b-$(_hidden)", "e"}));
}

// A child that ends late (older than the threshold) makes the container rebuild everything
// once the delay has passed: the listing command runs again.
TEST_F(ForEachLineContainerTest, RebuildsAfterALateEndButNotAfterAnEarlyOne) {
    internal::setRebuildDelay(400ms);
    auto runs = dir_ / "runs";
    struct Case {
        const char* name;
        std::string childScript;
        bool rebuilds;
    };
    const Case cases[] = {
        {"early end", "echo $0", false},
        {"late end", "echo $0; sleep 0.6", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(runs, "");
        auto container = connectContainer(
            {{"_name", "r"},
             {"runs", runs.string()},
             {"_execute", {"sh", "-c", "echo run >> \"$0\"; echo a", "$(runs)"}},
             {"_source",
              {{"_type", "process"}, {"_execute", {"sh", "-c", c.childScript, "$(line)"}}}}});
        ASSERT_TRUE(listener_->waitForLines(1));
        if (c.rebuilds) {
            EXPECT_TRUE(eventually([&] { return test::readFile(runs) == "run\nrun\n"; }));
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(test::readFile(runs), "run\n");
        }
        container->disconnect();
        listener_ = std::make_shared<RecordingListener>();
    }
}

// A child that fails (not a plain end) makes a rebuild whatever its age.
Json failingChild() {
    // A highlight value that is not text fails the normaliser on the first matching line.
    return {{"_type", "process"}, {"_highlight", {{"x", 5}}}, {"_execute", {"printf", "x\\n"}}};
}

// The listing appends to `runs` each time it runs and lists `lines` the first time only.
Json countingListing(const std::filesystem::path& runs, const std::string& lines) {
    return {"sh", "-c",
            "echo run >> \"$0\"; [ \"$(wc -l < \"$0\")\" -eq 1 ] && printf '" + lines + "'",
            runs.string()};
}

TEST_F(ForEachLineContainerTest, TwoFailuresAtOnceMakeOneRebuild) {
    internal::setRebuildDelay(300ms);
    auto runs = dir_ / "runs";
    test::writeFile(runs, "");
    auto container = connectContainer(
        {{"_execute", countingListing(runs, "a\\nb\\n")}, {"_source", failingChild()}});
    EXPECT_EQ(container->connections().size(), 2u);
    EXPECT_TRUE(eventually([&] { return test::readFile(runs) == "run\nrun\n"; }));
    EXPECT_TRUE(container->connections().empty());  // the second listing lists nothing
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(test::readFile(runs), "run\nrun\n");  // a second rebuild would have run by now
}

TEST_F(ForEachLineContainerTest, ADisconnectDuringTheWaitCancelsTheRebuild) {
    internal::setRebuildDelay(600ms);
    auto runs = dir_ / "runs";
    test::writeFile(runs, "");
    auto container = connectContainer(
        {{"_execute", countingListing(runs, "a\\n")}, {"_source", failingChild()}});
    std::this_thread::sleep_for(200ms);  // the child has failed and the rebuild is pending
    container->disconnect();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(test::readFile(runs), "run\n");
    EXPECT_FALSE(container->isConnected());
}

// A disconnect ends a listing command that would never finish, and the interrupted connect
// leaves no child behind.
TEST_F(ForEachLineContainerTest, DisconnectEndsARunningListing) {
    std::string marker = "1000." + std::to_string(::getpid()) + "77";
    auto container = std::make_shared<ForEachLineContainer>(ConnectionSpec::make(
        {{"_execute", {"sh", "-c", "echo a; exec sleep " + marker}}, {"_source", echoLine()}}));
    container_ = container;
    std::thread connecting([&] { container->connect(); });
    ASSERT_TRUE(eventually([&] { return !test::processesWithArgument(marker).empty(); }));
    container->disconnect();
    connecting.join();
    EXPECT_TRUE(eventually([&] { return test::processesWithArgument(marker).empty(); }));
    EXPECT_TRUE(container->connections().empty());
    EXPECT_FALSE(container->isConnected());
}

// Once the listing's output has ended it is not waited for: a helper it started runs on, the
// listing itself is reaped when it ends, and the program's end (the registry) ends the helper.
TEST_F(ForEachLineContainerTest, AHelperLeftByAnEndedListingRunsOnUntilTheEnd) {
    std::string marker = "1000." + std::to_string(::getpid()) + "79";
    // The listing prints its own id and ends; the helper keeps nothing of its output open.
    auto container = connectContainer(
        {{"_execute", {"sh", "-c", "sleep " + marker + " >/dev/null 2>&1 & echo $$"}},
         {"_source", echoLine()}});
    ASSERT_EQ(container->connections().size(), 1u);
    const std::string listing = container->connections()[0]->getName();
    const std::string pid =
        listing.substr(listing.find('(') + 1, listing.find(')') - listing.find('(') - 1);
    // Reaped: no zombie is left of it.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); }, 30s));
    container->disconnect();
    EXPECT_EQ(test::processesWithArgument(marker).size(), 1u);
    ChildRegistry::killAll();
    EXPECT_TRUE(eventually([&] { return test::processesWithArgument(marker).empty(); }, 30s));
}

// A connect waiting behind one that hangs in its listing: a disconnect ends both, and the
// waiting one neither runs the listing nor makes children afterwards.
TEST_F(ForEachLineContainerTest, DisconnectAlsoEndsAConnectWaitingForAnother) {
    std::string marker = "1000." + std::to_string(::getpid()) + "78";
    auto runs = dir_ / "runs";
    test::writeFile(runs, "");
    // The first listing hangs; any later one would end at once and make a child.
    std::string script =
        "echo run >> \"$0\"; echo a; [ \"$(wc -l < \"$0\")\" -eq 1 ] && exec sleep " + marker;
    auto container = std::make_shared<ForEachLineContainer>(ConnectionSpec::make(
        {{"_execute", {"sh", "-c", script, runs.string()}}, {"_source", echoLine()}}));
    container_ = container;
    std::thread first([&] { container->connect(); });
    ASSERT_TRUE(eventually([&] { return !test::processesWithArgument(marker).empty(); }));
    std::thread second([&] { container->connect(); });
    std::this_thread::sleep_for(500ms);  // the second connect is waiting for the first
    container->disconnect();
    first.join();
    second.join();
    EXPECT_EQ(test::readFile(runs), "run\n");
    EXPECT_TRUE(container->connections().empty());
    EXPECT_FALSE(container->isConnected());
}

}  // namespace
}  // namespace fennock::connections
