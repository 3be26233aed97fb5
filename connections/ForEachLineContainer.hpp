#pragma once
// The per-line container: on every connect it runs a listing command and makes one child per
// output line from the "_source" template (the line as variable "line", the child named
// name + " (" + line + ")"); it rebuilds all children 10 seconds after one of them ends or
// fails, unless a child's output simply ended ("EOS") within its first 10 seconds.
//
// connect runs on the thread that connects the tree, or on the rebuild thread (a thread of the
// thread owner that holds the container while it runs), and blocks until the listing
// command's output ends; connects are serialised. A disconnect (delayed disconnect, shutdown,
// an enclosing per-line container) never waits for a connect: it ends a listing command still
// running, and a connect it overtakes makes no further children and leaves none connected.
// Reports arrive on the children's threads.
// Owned by its parent container; it owns its children.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "connections/LogConnectionContainer.hpp"

namespace fennock::connections {

class ChildProcess;

class ForEachLineContainer : public LogConnectionContainer {
  public:
    explicit ForEachLineContainer(SpecPtr spec);

    // Clears the children, runs the listing command and makes, starts and connects one child
    // per remaining output line. A malformed "_execute" or "_source" is a TypeError.
    void connect() override;
    // Disconnects the children (they stay until the next connect clears them).
    void disconnect() override;
    bool isConnected() override;
    // Schedules at most one rebuild; not handed on to this container's listeners.
    void onLogDisconnectError(LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    // Runs the command (no shell, standard error merged into standard output) and answers
    // its output lines; variables are substituted in each element. Once the output has ended
    // the command is not waited for: it, and what it started, may run on (reaped when it
    // ends, ended with the program). A command that cannot be started or read is printed as
    // an error report and answers the lines read so far; an element that is not text is a
    // TypeError.
    static std::vector<std::string> executeForEach(const Json& command, const Json& variables);

  private:
    static std::vector<std::string> listingArguments(const Json& command, const Json& variables);
    // Reads the listing's lines; with an owner the listing can be ended by its disconnect,
    // and is not run at all once `generation` is out of date.
    static std::vector<std::string> listOutput(const std::vector<std::string>& arguments,
                                               ForEachLineContainer* owner,
                                               std::uint64_t generation);
    // connect on behalf of a caller that saw `generation`: nothing is done once a disconnect
    // has advanced it.
    void connectFrom(std::uint64_t generation);
    void scheduleRebuild(const std::string& reason, const std::exception_ptr& error);

    std::atomic<bool> active_{false};
    std::atomic<bool> rebuilding_{false};
    std::atomic<std::uint64_t> generation_{0};  // advanced by every disconnect
    std::mutex connectMutex_;                   // one connect at a time
    std::mutex stateMutex_;            // orders setting active_ against disconnect; guards listing_
    ChildProcess* listing_ = nullptr;  // the listing command while one runs
};

namespace internal {

// For tests: one setting for both figures, the delay before a rebuild and the age below which
// a child's "EOS" is ignored (10 seconds), for every per-line container from now on.
void setRebuildDelay(std::chrono::milliseconds delay);

}  // namespace internal

}  // namespace fennock::connections
