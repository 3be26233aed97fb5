#pragma once
// The process source: runs a command (no shell) while connected and delivers every line of
// its standard output; reports "EOS" or the failure when the output ends. Disconnecting ends
// the child's whole process group, so a pipeline run through "sh -c" ends with it.
//
// Each connect that finds no running child starts one; each child has one reader thread that
// normalises and delivers its lines in order. connect and disconnect come from container
// threads and the shutdown action, also from a listener on the reader itself; they are
// serialised with each other and never wait for the reader. The child's standard error is
// discarded, so however much it writes it never blocks.
//
// Owned through std::shared_ptr by its container. The reader follows the thread rule of
// LogSource: it holds the source while it runs, so a source dropped while its reader runs
// goes once the reader ends (the output ends, a disconnect, or shutdown, which stops the
// reader and ends the child with the source). Destroying the source ends a child that is
// still alive.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogSource.hpp"

namespace fennock::connections {

class ProcessLogConnection : public LogSource {
  public:
    // "_execute" must be an array of texts (TypeError otherwise); the variables of the whole
    // specification are substituted literally in each element, which stays one argument.
    // Starts nothing.
    explicit ProcessLogConnection(SpecPtr spec);
    ~ProcessLogConnection() override;

    // Starts the child unless one runs, and its reader unless one runs. A child that cannot
    // be started is printed as an error report; connect still returns normally.
    void connect() override;
    // Kills the child's group, waits for the child and wakes the reader, which then ends
    // without reporting. Returns without waiting for the reader.
    void disconnect() override;
    // "_name" with variables substituted; "" without one.
    std::string getName() override;
    // True while a reader is reading the output of the current child.
    bool isConnected() override;

    const std::vector<std::string>& arguments() const { return arguments_; }

  private:
    struct Run;
    // The reader's body, on the reader thread.
    void read(const std::shared_ptr<Run>& run);
    std::string joinedArguments() const;

    SpecPtr spec_;
    std::vector<std::string> arguments_;
    std::mutex mutex_;          // serialises connect and disconnect; guards run_
    std::shared_ptr<Run> run_;  // the current child and its reader, if any
};

}  // namespace fennock::connections
