#pragma once
// A listener that records every line and report a node delivers, for the tests of the
// connection tree. Safe to call from any number of source threads at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "connections/LogConnection.hpp"

namespace fennock::test {

using namespace std::chrono_literals;

// A listener that records every line and report it receives.
class RecordingListener : public connections::LogConnectionListener {
  public:
    struct Line {
        std::string text;
        connections::Path path;
        std::string sourceName;
    };
    struct Report {
        std::string reason;
        bool hasError;
    };

    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    std::vector<Report> reports() const;
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = 10s);
    bool waitForReports(std::size_t count, std::chrono::milliseconds timeout = 10s);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    std::vector<Report> reports_;
};

}  // namespace fennock::test
