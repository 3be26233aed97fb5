// The console sink (-s): what it prints of the root's lines, with and without "_select" (-l).

#include <gtest/gtest.h>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "connections/ConnectionSpec.hpp"
#include "frontend/ConsoleSink.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

using connections::ConnectionSpec;
using connections::Path;

// A source for the sink's third argument; the sink never asks it anything.
class NoSource : public connections::LogConnection {
  public:
    void addLogConnectionListener(
        const std::shared_ptr<connections::LogConnectionListener>&) override {}
    void connect() override {}
    void disconnect() override {}
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override { return "app"; }
    bool isConnected() override { return false; }
    void removeLogConnectionListener(
        const std::shared_ptr<connections::LogConnectionListener>&) override {}
    void start() override {}
};

// Builds a fresh sink for one line and returns whatever reached stdout while that line was
// handled, so the result includes the line end the sink adds.
std::string printedFor(const Json& settings, const std::string& line, const Path& path) {
    ConsoleSink sink(ConnectionSpec::make(settings));
    NoSource source;
    testing::internal::CaptureStdout();
    sink.onLine(line, path, source);
    return testing::internal::GetCapturedStdout();
}

// A selection matches when it equals one whole element of the path, at any depth: "web" lets the
// line through because it sits between "Root" and "access", while "acc" does not, though "access"
// starts with it. With no "_select" key in the settings nothing is filtered.
TEST(ConsoleSinkTest, PrintsTheLinesOfTheSelectedLogOnly) {
    const Path path = {"Root", "web", "access"};
    struct Case {
        const char* name;
        Json settings;
        bool printed;
    } cases[] = {
        {"nothing selected", Json::object(), true},
        {"the source", {{"_select", "access"}}, true},
        {"a container on the way", {{"_select", "web"}}, true},
        {"the root", {{"_select", "Root"}}, true},
        {"another log", {{"_select", "db"}}, false},
        {"a part of a name is no name", {{"_select", "acc"}}, false},
        {"names are case-sensitive", {{"_select", "Web"}}, false},
        {"the empty name", {{"_select", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printedFor(c.settings, "GET /index.html", path),
                  c.printed ? "GET /index.html\n" : "");
    }
}

// The sink is built outside the throw check, so a wrong type in the settings must not stop
// construction. The error appears when a line arrives and the selection is read.
TEST(ConsoleSinkTest, ASelectionThatIsNoTextFailsEveryLine) {
    ConsoleSink sink(ConnectionSpec::make({{"_select", 3}}));
    NoSource source;
    EXPECT_THROW_MSG(sink.onLine("x", Path{"app"}, source), TypeError,
                     "\"_select\" is number, not a string");
}

// The sink and the test hold the same spec, and the update goes in between two lines on one path.
// "one" meets "db" and is dropped, "two" meets "web" and is printed. A sink that kept the
// selection from its construction or from the first line would print neither.
TEST(ConsoleSinkTest, ReadsTheSelectionAfreshForEveryLine) {
    auto settings = ConnectionSpec::make({{"_select", "db"}});
    ConsoleSink sink(settings);
    NoSource source;
    testing::internal::CaptureStdout();
    sink.onLine("one", Path{"Root", "web"}, source);
    settings->update([](Json& value) { value["_select"] = "web"; });
    sink.onLine("two", Path{"Root", "web"}, source);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "two\n");
}

TEST(ConsoleSinkTest, ABatchIsPrintedWholeInOrderOrNotAtAll) {
    const std::string text = "one\ntwo\nthree";
    // The three views point into one string and leave out the newlines at offsets 3 and 7. The
    // sink has to respect each view's length and add the line ends itself; reading on to a
    // terminating null would print the rest of the text again.
    const std::string_view batch[] = {std::string_view(text).substr(0, 3),
                                      std::string_view(text).substr(4, 3),
                                      std::string_view(text).substr(8)};
    struct Case {
        const char* name;
        Json settings;
        std::string printed;
    } cases[] = {
        {"nothing selected", Json::object(), "one\ntwo\nthree\n"},
        {"a name on the path", {{"_select", "web"}}, "one\ntwo\nthree\n"},
        {"another log", {{"_select", "db"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleSink sink(ConnectionSpec::make(c.settings));
        NoSource source;
        testing::internal::CaptureStdout();
        sink.onLines(batch, Path{"Root", "web"}, source);
        sink.onLine("four", Path{"Root", "web"}, source);  // after the batch, never before it
        // Flushed while the capture is still on, since output written after it ends would be
        // missing from the captured string.
        Console::flush();
        // The single line obeys the same selection as the batch, so "four" is expected only where
        // the batch was printed; with "db" both are dropped.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.printed + (c.printed.empty() ? "" : "four\n"));
    }
}

// A failing line does not end the batch: both lines are tried, and their errors arrive together in
// one LineFailures after that.
TEST(ConsoleSinkTest, ASelectionThatIsNoTextFailsEveryLineOfABatch) {
    ConsoleSink sink(ConnectionSpec::make({{"_select", 3}}));
    NoSource source;
    const std::string_view batch[] = {"a", "b"};
    try {
        sink.onLines(batch, Path{"app"}, source);
        ADD_FAILURE() << "no failure";
    } catch (const connections::LineFailures& failed) {
        ASSERT_EQ(failed.failures().size(), 2u);
        EXPECT_EQ(failed.failures()[1].line, 1u);
        // The original exception is kept with each failure, and rethrowing it is how its type can
        // be checked.
        EXPECT_THROW(std::rethrow_exception(failed.failures()[0].error), TypeError);
    }
}

}  // namespace
}  // namespace fennock::frontend
