#pragma once
// The process source: runs a command (no shell) while connected and delivers every line of
// its standard output; reports "EOS" or the failure when the output ends. Disconnecting ends
// the child's whole process group.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::connections {

class ProcessLogConnection : public LogConnection,
                             public AgedLogConnection,
                             public std::enable_shared_from_this<ProcessLogConnection> {
public:
    // "_execute" must be an array of texts; variables are substituted in each element.
    explicit ProcessLogConnection(SpecPtr spec);
    ~ProcessLogConnection() override;

    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void connect() override;
    void disconnect() override;
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override;
    bool isConnected() override;
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override;
    void start() override {}
    std::int64_t getAgeMillis() override;

    const std::vector<std::string>& arguments() const { return arguments_; }

private:
    struct Run;
    SpecPtr spec_;
    std::vector<std::string> arguments_;
    ListenerList listeners_;
    std::int64_t created_;
    std::shared_ptr<Run> run_;
};

}  // namespace fennock::connections
