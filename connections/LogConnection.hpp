#pragma once
// The two interfaces of the log connection tree.
//
// Every node (sources and containers) is a LogConnection, owned through std::shared_ptr: a
// container owns its children, a thread owns the node it runs for. Every consumer of lines is
// a LogConnectionListener; nodes hold their listeners weakly, so a child never owns its
// container and a listener that is gone is skipped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/SnapshotList.hpp"

namespace fennock::connections {

// The names of the nodes a line passed, outermost container first, the source's own last.
using Path = std::vector<std::string>;

class LogConnection;

// What onLines throws when some lines of a batch failed: the listener has dealt with every
// other line of the batch, and each failed line comes with the error that onLine would have
// thrown for it, in the order of the lines. Whoever delivered the batch treats each failure
// as the failure of that one line.
class LineFailures : public std::exception {
  public:
    struct Failure {
        std::size_t line;  // index into the batch
        std::exception_ptr error;
    };
    explicit LineFailures(std::vector<Failure> failures);
    const std::vector<Failure>& failures() const { return failures_; }
    const char* what() const noexcept override;

  private:
    std::vector<Failure> failures_;
    std::string what_;
};

class LogConnectionListener {
  public:
    virtual ~LogConnectionListener() = default;
    // One line without its terminator. `source` is always the file, process or remote source
    // that read it, never a container. Called on source threads, several at once.
    virtual void onLine(const std::string& line, const Path& path, LogConnection& source) = 0;
    // Several lines that one source read together, in order, all with the same path and
    // source: the same as one onLine per line, for listeners that can take a batch at once.
    // The views are valid only during the call. A line that fails costs only that line: the
    // rest of the batch is still dealt with, and the failures are thrown together at the end
    // as LineFailures. Any other exception means the listener gave up on the batch where it
    // was. Stops between lines once deliveryStopped() says so. The default hands the lines to
    // onLine one by one.
    virtual void onLines(std::span<const std::string_view> lines, const Path& path,
                         LogConnection& source);
    // The source's reading ended ("EOS") or failed (a description); `error` may be null.
    virtual void onLogDisconnectError(LogConnection& source, const std::string& reason,
                                      const std::exception_ptr& error) = 0;
};

class LogConnection {
  public:
    virtual ~LogConnection() = default;
    // Subscribes a listener (held weakly); one already subscribed is not added again.
    virtual void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    // Further log names inside the node (a remote source's peer logs); empty otherwise.
    virtual std::vector<std::string> getContainedNames() = 0;
    virtual std::string getName() = 0;
    virtual bool isConnected() = 0;
    virtual void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) = 0;
    // Preparation once the tree is built, before the first connect.
    virtual void start() = 0;
};

// Sources know their age (LogSource); a per-line container asks it when a child ends.
class AgedLogConnection {
  public:
    virtual ~AgedLogConnection() = default;
    virtual std::int64_t getAgeMillis() = 0;
};

// The listener list every node keeps: weak references, compared by identity. Any thread may
// change it while others walk it.
class ListenerList {
  public:
    using Entry = std::weak_ptr<LogConnectionListener>;

    // True when the listener was new.
    bool add(const std::shared_ptr<LogConnectionListener>& listener);
    void remove(const std::shared_ptr<LogConnectionListener>& listener);
    // True when no listener that is still alive is listed.
    bool empty() const;

    // Tells every listener that `source` ended or failed. A listener that throws is reported on
    // standard error and the others are still told.
    void reportDisconnect(LogConnection& source, const std::string& reason,
                          const std::exception_ptr& error) const;

    // Calls `f` with each listener alive at the moment the walk begins, without allocating.
    template <typename F>
    void forEach(F&& f) const {
        auto entries = list_.snapshot();
        for (const Entry& e : *entries) {
            if (auto l = e.lock()) f(*l);
        }
    }

  private:
    SnapshotList<Entry> list_;
};

// While a source hands a batch on, it marks its delivery on the thread with its stop flag
// (set by its disconnect); whoever walks the lines of a batch asks deliveryStopped() between
// lines, so that nothing more is delivered once the source was disconnected, as if it had
// delivered its lines one by one. Scopes nest (a listener feeding another source on the same
// thread).
class DeliveryScope {
  public:
    explicit DeliveryScope(const std::atomic<bool>& stopped);
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    const std::atomic<bool>* previous_;
};
// True when the source delivering on this thread has been stopped meanwhile.
bool deliveryStopped();

// Milliseconds since the epoch.
std::int64_t currentTimeMillis();

}  // namespace fennock::connections
