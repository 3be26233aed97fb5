#pragma once
// The merging container: merges its children's lines, drops those its "_filter" rejects,
// colours those its "_highlight" picks out, puts its own name in front of each path and hands
// the lines on. It brings its children up only while somebody listens: it connects them when
// its first listener arrives (on that listener's thread) and disconnects them a while after
// the last one left (30 seconds, on a thread of the thread owner).
//
// Lines travel in batches (onLines): the container reads its specification, its filter, its
// highlight rules and its name once per batch, builds the path it hands on once, and hands the
// lines that passed on together, in order. A single line (onLine) is a batch of one.
//
// Called from source threads (onLine, onLines, onLogDisconnectError), from whoever adds or
// removes listeners, from delayed-disconnect threads and from the shutdown action. Adding and
// removing listeners never waits for a connect or a disconnect: the decision is taken under a
// lock, the connect or disconnect it leads to runs outside it, on the thread that decided,
// unless another thread is still carrying out an earlier decision, which then carries out this
// one too, in order. Owned by its parent (or by the program for the root); it owns its
// children.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::connections {

class LogConnectionContainer : public LogConnection,
                               public LogConnectionListener,
                               public std::enable_shared_from_this<LogConnectionContainer> {
  public:
    // The specification is held, not copied: "_name", "_filter" and "_highlight" are read from
    // it each time, so a change another node makes shows at once.
    explicit LogConnectionContainer(SpecPtr spec);

    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void connect() override;
    void disconnect() override;
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override;
    bool isConnected() override;
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void start() override;

    void onLine(const std::string& line, const Path& path, LogConnection& source) override;
    void onLines(std::span<const std::string_view> lines, const Path& path,
                 LogConnection& source) override;
    void onLogDisconnectError(LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    // Appends a child (unless it is already there) and subscribes this container to it. The
    // child is neither started nor connected here.
    void addLogConnection(const std::shared_ptr<LogConnection>& child);
    // Unsubscribes from and disconnects every child, then empties the list; an error from one
    // child is ignored and the next is handled.
    void clearAllLogConnections();

    // The children in the order they were added (a snapshot).
    std::vector<std::shared_ptr<LogConnection>> connections() const;
    const SpecPtr& specification() const { return spec_; }

  protected:
    std::shared_ptr<LogConnectionListener> selfAsListener();

    SpecPtr spec_;
    ListenerList listeners_;
    SnapshotList<std::shared_ptr<LogConnection>> connections_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};

  private:
    enum class Change { None, Connect, Disconnect };

    // Records a decision (taken under `lock`) and, unless another thread is carrying out
    // decisions, carries out every pending one, outside the lock, until none is left.
    void carryOut(Change change, std::unique_lock<std::mutex>& lock);
    void scheduleDelayedDisconnect();

    // Guards the demand decisions (a listener arrives, the last one leaves, a delayed
    // disconnect wakes up) and what is left to carry out of them. Never held during a connect
    // or disconnect, so a listener that arrives or leaves meanwhile returns at once.
    std::mutex demandMutex_;
    Change pending_ = Change::None;  // decided, not yet begun
    bool carrying_ = false;          // a thread is carrying out decisions
};

// The name of a container: "_name" as text, "Untitled Container" when absent or null.
std::string containerName(const Json& spec);

namespace internal {

// For tests: the delay between the last listener leaving and the disconnect (30 seconds) for
// every container from now on.
void setDisconnectDelay(std::chrono::milliseconds delay);

}  // namespace internal

}  // namespace fennock::connections
