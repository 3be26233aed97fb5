#include "connections/TailLogConnection.hpp"

#include "frontend/Errors.hpp"

namespace fennock::connections {

struct TailLogConnection::Follower {};

TailLogConnection::TailLogConnection(SpecPtr spec) : spec_(std::move(spec)), created_(currentTimeMillis()) {
    throw IllegalArgument("tail sources are not built yet");
}
TailLogConnection::~TailLogConnection() = default;
void TailLogConnection::addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) { listeners_.add(l); }
void TailLogConnection::removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) { listeners_.remove(l); }
void TailLogConnection::connect() {}
void TailLogConnection::disconnect() {}
std::string TailLogConnection::getName() { return file_; }
bool TailLogConnection::isConnected() { return false; }
std::int64_t TailLogConnection::getAgeMillis() { return currentTimeMillis() - created_; }

}  // namespace fennock::connections
