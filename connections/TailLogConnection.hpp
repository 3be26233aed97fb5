#pragma once
// The file follower: follows one file as it grows, from its last 10 lines on, polling every
// 100 ms at the end of the file. While connected it owns one thread ("tail-" + path) that
// reads, normalises and delivers the lines and reports a failure to its listeners.
//
// connect and disconnect come from container threads, the shutdown action and listeners on
// the follower itself; they are serialised by one lock. The follower thread follows the
// thread rule of LogSource: it holds its source, so the source outlives every line it
// delivers, and a stop of the thread owner (shutdown) ends it like a disconnect. Owned through
// std::shared_ptr by its container.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogSource.hpp"

namespace fennock::connections {

class TailLogConnection : public LogSource {
  public:
    // "_file" must be text; empty after substitution is IllegalArgument
    // "A tail source requires a non-empty file". Opens nothing.
    explicit TailLogConnection(SpecPtr spec);

    // Starts a follower unless one is running; the file is opened on the follower. A file
    // that cannot be opened is reported to the listeners from there.
    void connect() override;
    // Stops the follower and waits for it to end, except where waiting could block: on the
    // follower itself (a listener disconnecting from inside onLine), and while the follower is
    // inside a listener or writing out lines; then it ends by itself at its next step, without
    // delivering anything more.
    void disconnect() override;
    // "_name", or the file path without one, with variables substituted; read afresh each time.
    std::string getName() override;
    // True while a follower runs.
    bool isConnected() override;

    const std::string& file() const { return file_; }

  private:
    struct Follower;
    class FollowingInputStream;

    void follow(const std::shared_ptr<Follower>& f, const std::stop_token& stop);
    void readFile(Follower& f);
    std::int64_t seekLastLines(int fd, const Follower& f);
    std::string nameIn(const Json& spec) const;
    void reportFailure(const std::shared_ptr<Follower>& f, const std::exception_ptr& error);

    SpecPtr spec_;
    std::string file_;
    std::mutex mutex_;                    // serialises start and stop of the follower
    std::shared_ptr<Follower> follower_;  // the current follower; guarded by mutex_
};

}  // namespace fennock::connections
