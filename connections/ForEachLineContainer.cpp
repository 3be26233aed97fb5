#include "connections/ForEachLineContainer.hpp"

namespace fennock::connections {

ForEachLineContainer::ForEachLineContainer(SpecPtr spec) : LogConnectionContainer(std::move(spec)) {}
void ForEachLineContainer::connect() { active_ = true; }
void ForEachLineContainer::disconnect() { active_ = false; LogConnectionContainer::disconnect(); }
bool ForEachLineContainer::isConnected() { return active_; }
void ForEachLineContainer::onLogDisconnectError(LogConnection&, const std::string&, const std::exception_ptr&) {}
std::vector<std::string> ForEachLineContainer::executeForEach(const Json&, const Json&) { return {}; }
void ForEachLineContainer::setRebuildDelay(std::chrono::milliseconds) {}

}  // namespace fennock::connections
