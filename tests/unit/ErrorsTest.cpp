// The error description and the error report: the program's own errors carry the trace of
// where they were made, in frames of the program's own code.

#include <gtest/gtest.h>

#include <system_error>

#include "base/Errors.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

[[gnu::noinline]] void failHere() { throw IOError("the disk is gone"); }

std::string reportOf(const std::exception& error) {
    testing::internal::CaptureStderr();
    printErrorReport(error);
    return testing::internal::GetCapturedStderr();
}

TEST(ErrorReport, OurErrorsShowWhereTheyWereMadeInOurOwnFrames) {
    try {
        failHere();
        FAIL() << "threw nothing";
    } catch (const IOError& e) {
        const auto report = lines(reportOf(e));
        ASSERT_GE(report.size(), 2u);
        EXPECT_EQ(report[0], "IOError: the disk is gone");
        // Where it was made comes first; the making of the error itself is left out.
        EXPECT_EQ(report[1].rfind("\tat fennock::", 0), 0u) << report[1];
        EXPECT_NE(report[1].find("failHere (tests/unit/ErrorsTest.cpp:"), std::string::npos)
            << report[1];
        for (std::size_t i = 1; i < report.size(); ++i) {
            SCOPED_TRACE(report[i]);
            EXPECT_EQ(report[i].rfind("\tat ", 0), 0u);
            EXPECT_EQ(report[i].find("std::"), std::string::npos);
            EXPECT_EQ(report[i].find("/usr/"), std::string::npos);
        }
        // A copy names the same place; the description has no trace.
        IOError copy = e;
        EXPECT_EQ(copy.trace(), e.trace());
        EXPECT_EQ(describeError(e), "IOError: the disk is gone");
    }
}

TEST(ErrorReport, OtherErrorsShowKindAndMessageOnly) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string report;
    } cases[] = {
        {"system error",
         std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::io_error), "write")),
         "IOError: write: Input/output error\n"},
        {"runtime error", std::make_exception_ptr(std::runtime_error("x")), "RuntimeError: x\n"},
        {"not an exception", std::make_exception_ptr(42), "Unknown error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        printErrorReport(c.error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    }
}

}  // namespace
}  // namespace fennock
