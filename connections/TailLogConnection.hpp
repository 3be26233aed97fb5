#pragma once
// The file follower: follows one file as it grows, from its last 10 lines on, polling every
// 100 ms at the end of the file. While connected it owns one thread ("tail-" + path) that
// reads, normalises and delivers the lines and reports a failure to its listeners.
//
// connect and disconnect come from container threads, the shutdown action and listeners on
// the follower itself; they are serialised by one lock. The follower thread holds a strong
// reference to its source, so the source outlives every line it delivers; it is detached, and
// disconnect waits for its end through a flag instead of a join. Destroying the source joins
// nothing, so it is safe on any thread. Owned through std::shared_ptr by its container.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // Starts a follower unless one is running; the file is opened on the follower. A file
    // that cannot be opened is reported to the listeners from there.
    void connect() override;
    // Stops the follower and waits for it to end, except where waiting could block: on the
    // follower itself (a listener disconnecting from inside onLine), and while the follower is
    // inside a listener or writing out lines; then it ends by itself at its next step, without
    // delivering anything more.
    void disconnect() override;
    std::vector<std::string> getContainedNames() override { return {}; }
    // "_name", or the file path without one, with variables substituted; read afresh each time.
    std::string getName() override;
    // True while a follower runs.
    bool isConnected() override;
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void start() override {}
    std::int64_t getAgeMillis() override;

    const std::string& file() const { return file_; }

  private:
    struct Follower;
    class FollowingInputStream;

    static void follow(std::shared_ptr<TailLogConnection> self, std::shared_ptr<Follower> f);
    void readFile(Follower& f);
    std::int64_t seekLastLines(int fd, const Follower& f);
    std::string nameIn(const Json& spec) const;
    // To a snapshot of the listeners, one path for all of them.
    void deliver(const std::string& line, const Path& path);
    void reportFailure(const std::shared_ptr<Follower>& f, const std::exception_ptr& error);

    SpecPtr spec_;
    std::string file_;
    ListenerList listeners_;
    std::int64_t created_;
    std::mutex mutex_;                    // serialises start and stop of the follower
    std::shared_ptr<Follower> follower_;  // the current follower; guarded by mutex_
};

}  // namespace fennock::connections
