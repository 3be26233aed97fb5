// Commands run by the real program: their lines on standard output, nothing left running once
// the program is ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock {
namespace {

using namespace std::chrono_literals;

// A sleep duration no other test uses, so that its processes can be found by argument.
std::string uniqueSleep(int n) { return "1000." + std::to_string(::getpid()) + std::to_string(n); }

// Writes each configuration into a folder of its own and returns the path for -f.
class ProcessTest : public ::testing::Test {
  protected:
    std::string config(const Json& root) {
        auto file = dir_ / "fennock.json";
        test::writeFile(file, root.dump(2));
        return file.string();
    }

    test::TempDir dir_;
};

TEST_F(ProcessTest, LinesOfProcessesArePrinted) {
    // The second source runs its inner command once for each line of the outer one, with the line
    // put in place of $(line): "a" gives "line a". The doubled backslashes leave the decoding of
    // \n to printf.
    Json root = {
        {"_sources",
         {{{"_type", "process"}, {"_name", "p"}, {"_execute", {"sh", "-c", "echo one; echo two"}}},
          {{"_type", "forEachLine"},
           {"_name", "each"},
           {"_execute", {"printf", "a\\nb\\n"}},
           {"_source",
            {{"_type", "process"}, {"_execute", {"printf", "line %s\\n", "$(line)"}}}}}}}};
    auto fennock = test::startFennock({"-f", config(root), "-s"});
    // The two sources run independently, so their lines may come in any order and are looked for
    // one by one.
    auto all = [](const std::string& out) {
        for (const char* line : {"one\n", "two\n", "line a\n", "line b\n"}) {
            if (out.find(line) == std::string::npos) return false;
        }
        return true;
    };
    EXPECT_TRUE(fennock->waitForOut(all)) << fennock->out() << fennock->err();
    // Within one process the order is fixed.
    EXPECT_LT(fennock->out().find("one\n"), fennock->out().find("two\n"));
    fennock->signal(SIGTERM);
    EXPECT_TRUE(fennock->wait().has_value());
}

TEST_F(ProcessTest, EndingTheProgramEndsAWholePipeline) {
    // The number holds the process id of the test: id 4321 with 1 gives 1000.43211.
    std::string marker = uniqueSleep(1);
    Json root = {
        {"_sources",
         {{{"_type", "process"},
           {"_execute", {"sh", "-c", "echo ready; sleep " + marker + " | sleep " + marker}}}}}};
    auto fennock = test::startFennock({"-f", config(root), "-s"});
    // The shell prints this before it starts the pipeline, so the sleeps may not exist yet and are
    // waited for separately.
    ASSERT_TRUE(fennock->waitForOutText("ready\n")) << fennock->err();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The shell and both sleeps carry the marker.
    while (test::processesWithArgument(marker).size() < 3 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(test::processesWithArgument(marker).size(), 3u);

    fennock->signal(SIGTERM);
    ASSERT_TRUE(fennock->wait().has_value());
    // A fresh limit, as the processes may take a moment to disappear after the program itself has
    // ended.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!test::processesWithArgument(marker).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Ending only the shell would leave the sleeps running, for far longer than the test.
    EXPECT_TRUE(test::processesWithArgument(marker).empty());
}

// A listing command whose output has ended is not waited for: what it left running goes on
// while the program runs, and ends with it.
TEST_F(ProcessTest, AHelperLeftByAListingRunsOnAndEndsWithTheProgram) {
    std::string marker = uniqueSleep(2);
    Json root = {{"_sources",
                  {{{"_type", "forEachLine"},
                    {"_name", "each"},
                    {"_execute", {"sh", "-c", "sleep " + marker + " >/dev/null 2>&1 & echo a"}},
                    {"_source", {{"_type", "process"}, {"_execute", {"echo", "line $(line)"}}}}}}}};
    auto fennock = test::startFennock({"-f", config(root), "-s"});
    ASSERT_TRUE(fennock->waitForOutText("line a\n")) << fennock->err();
    // The helper alone, once the listing's shell has ended and been reaped.
    EXPECT_TRUE(test::eventually([&] { return test::processesWithArgument(marker).size() == 1u; }));

    fennock->signal(SIGTERM);
    ASSERT_TRUE(fennock->wait().has_value());
    EXPECT_TRUE(test::eventually([&] { return test::processesWithArgument(marker).empty(); }));
}

}  // namespace
}  // namespace fennock
