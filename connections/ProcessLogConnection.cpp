#include "connections/ProcessLogConnection.hpp"

#include "frontend/Errors.hpp"

namespace fennock::connections {

struct ProcessLogConnection::Run {};

ProcessLogConnection::ProcessLogConnection(SpecPtr spec) : spec_(std::move(spec)), created_(currentTimeMillis()) {
    throw IllegalArgument("process sources are not built yet");
}
ProcessLogConnection::~ProcessLogConnection() = default;
void ProcessLogConnection::addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) { listeners_.add(l); }
void ProcessLogConnection::removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) { listeners_.remove(l); }
void ProcessLogConnection::connect() {}
void ProcessLogConnection::disconnect() {}
std::string ProcessLogConnection::getName() { return ""; }
bool ProcessLogConnection::isConnected() { return false; }
std::int64_t ProcessLogConnection::getAgeMillis() { return currentTimeMillis() - created_; }

}  // namespace fennock::connections
