#pragma once
// The per-line container: on every connect it runs a listing command and makes one child per
// output line from the "_source" template (the line as variable "line"); it rebuilds all
// children 10 seconds after one of them ends or fails, unless a child's output simply ended
// within its first 10 seconds.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "connections/LogConnectionContainer.hpp"

namespace fennock::connections {

class ForEachLineContainer : public LogConnectionContainer {
public:
    explicit ForEachLineContainer(SpecPtr spec);

    void connect() override;
    void disconnect() override;
    bool isConnected() override;
    void onLogDisconnectError(LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    // Runs the command (no shell, standard error merged into standard output) and answers
    // its output lines; variables are substituted in each element.
    static std::vector<std::string> executeForEach(const Json& command, const Json& variables);

    // The delay before a rebuild and the age below which an "EOS" is ignored; tests shorten
    // them.
    static void setRebuildDelay(std::chrono::milliseconds delay);

private:
    std::atomic<bool> active_{false};
    std::atomic<bool> rebuilding_{false};
};

}  // namespace fennock::connections
