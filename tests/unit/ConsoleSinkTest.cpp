// The console sink (-s): what it prints of the root's lines, with and without "_select" (-l).

#include <gtest/gtest.h>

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

std::string printedFor(const Json& settings, const std::string& line, const Path& path) {
    ConsoleSink sink(ConnectionSpec::make(settings));
    NoSource source;
    testing::internal::CaptureStdout();
    sink.onLine(line, path, source);
    return testing::internal::GetCapturedStdout();
}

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

TEST(ConsoleSinkTest, ASelectionThatIsNoTextFailsEveryLine) {
    ConsoleSink sink(ConnectionSpec::make({{"_select", 3}}));
    NoSource source;
    EXPECT_THROW_MSG(sink.onLine("x", Path{"app"}, source), TypeError,
                     "\"_select\" is number, not a string");
}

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

}  // namespace
}  // namespace fennock::frontend
