#pragma once
// The common part of every log source (file follower, process source, remote source): the
// listener list, the creation time and age, the delivery of lines and disconnect reports to a
// snapshot of the listeners, and the one thread rule.
//
// The thread rule: every thread a source needs is started with startThread, through the
// process's thread owner. The thread holds its source strongly for as long as it runs, and the
// owner drops that reference on another thread once the thread has ended, so a source is
// never destroyed on one of its own threads and never while one of them runs. Shutdown stops
// every such thread (ThreadOwner::stopAll); a source's own wake for a blocking read goes into a
// stop callback of the thread's stop token.
//
// A source is owned through std::shared_ptr by its container (and, while they run, by its
// threads); it holds its listeners weakly. Listeners may be added and removed from any thread
// while lines are delivered.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/ThreadOwner.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::connections {

class LogSource : public LogConnection,
                  public AgedLogConnection,
                  public std::enable_shared_from_this<LogSource> {
  public:
    // What a listener's failure costs: its error report on standard error, or nothing. Either
    // way the other listeners still get the line.
    enum class ListenerFailure { Report, Ignore };

    ~LogSource() override = default;
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

    // Subscribes a listener (held weakly); one already subscribed is not added again. Neither
    // connects.
    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    // Empty: only a remote source holds further log names.
    std::vector<std::string> getContainedNames() override { return {}; }
    // Nothing to prepare.
    void start() override {}
    // Milliseconds since the source was made.
    std::int64_t getAgeMillis() override;

  protected:
    LogSource();

    // Hands one line to each listener alive when the walk begins, in the order they were added.
    void deliverLine(const std::string& line, const Path& path, ListenerFailure onFailure);
    // Hands lines read together to each listener (onLines), in order, all with one path: the
    // same as one deliverLine per line, for a fraction of the cost. A line that fails in one
    // listener costs that listener that line only (each failure reported by the policy), and
    // the next listener gets all of them. With `stopped`, the delivery ends between lines once
    // it is set (the source's disconnect), and listeners not yet reached get nothing.
    void deliverLines(std::span<const std::string_view> lines, const Path& path,
                      ListenerFailure onFailure, const std::atomic<bool>* stopped = nullptr);
    // Tells every listener that this source's reading ended ("EOS") or failed. A listener that
    // throws is reported on standard error and the others are still told.
    void reportDisconnect(const std::string& reason, const std::exception_ptr& error);

    // Starts one of this source's threads under the thread rule. `body` may use `this` freely:
    // the thread holds the source. An empty handle when the program is shutting down.
    OwnedThread startThread(std::string name, std::function<void(std::stop_token)> body);

  private:
    ListenerList listeners_;
    const std::int64_t created_;
};

}  // namespace fennock::connections
