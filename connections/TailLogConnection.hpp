#pragma once
// The file follower: follows one file as it grows, from its last 10 lines on, polling every
// 100 ms at the end of the file. While connected it owns one thread ("tail-" + path) that
// reads, normalises and delivers the lines and reports a failure to its listeners.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::connections {

class TailLogConnection : public LogConnection,
                          public AgedLogConnection,
                          public std::enable_shared_from_this<TailLogConnection> {
public:
    // "_file" must be text; empty after substitution is IllegalArgument
    // "A tail source requires a non-empty file". Opens nothing.
    explicit TailLogConnection(SpecPtr spec);
    ~TailLogConnection() override;

    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void connect() override;
    void disconnect() override;
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override;
    bool isConnected() override;
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void start() override {}
    std::int64_t getAgeMillis() override;

    const std::string& file() const { return file_; }

private:
    struct Follower;
    SpecPtr spec_;
    std::string file_;
    ListenerList listeners_;
    std::int64_t created_;
    std::mutex mutex_;                    // serialises start and stop of the follower
    std::shared_ptr<Follower> follower_;  // guarded by mutex_
};

}  // namespace fennock::connections
