/*
 * Stores what the connection tree delivers and lets a test wait for it. The two callbacks append
 * under mutex_ and wake cv_, on which the waiting methods sleep; the getters return copies, so a
 * test can inspect them while more arrives.
 */
#include "tests/support/RecordingListener.hpp"

namespace fennock::test {

void RecordingListener::onLine(const std::string& line, const connections::Path& path,
                               connections::LogConnection& source) {
    // Asked before locking, so that no call into the source runs with mutex_ held.
    std::string name = source.getName();
    std::lock_guard lock(mutex_);
    lines_.push_back({line, path, name});
    cv_.notify_all();
}

void RecordingListener::onLogDisconnectError(connections::LogConnection&, const std::string& reason,
                                             const std::exception_ptr& error) {
    std::lock_guard lock(mutex_);
    reports_.push_back({reason, error != nullptr});
    cv_.notify_all();
}

std::vector<RecordingListener::Line> RecordingListener::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingListener::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& l : lines_) result.push_back(l.text);
    return result;
}

std::vector<RecordingListener::Report> RecordingListener::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

// Counts everything since construction: with three lines stored, waiting for two returns true at
// once.
bool RecordingListener::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

bool RecordingListener::waitForReports(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

}  // namespace fennock::test
