#include "connections/LogSource.hpp"

#include "base/Errors.hpp"

namespace fennock::connections {
namespace {

// Runs one listener call under the failure policy.
template <typename Call>
void guarded(LogSource::ListenerFailure onFailure, Call&& call) {
    try {
        call();
    } catch (...) {
        if (onFailure == LogSource::ListenerFailure::Report) {
            printErrorReport(std::current_exception());
        }
    }
}

}  // namespace

LogSource::LogSource() : created_(currentTimeMillis()) {}

void LogSource::addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) {
    listeners_.add(l);
}

void LogSource::removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) {
    listeners_.remove(l);
}

std::int64_t LogSource::getAgeMillis() { return currentTimeMillis() - created_; }

void LogSource::deliverLine(const std::string& line, const Path& path, ListenerFailure onFailure) {
    listeners_.forEach([&](LogConnectionListener& listener) {
        guarded(onFailure, [&] { listener.onLine(line, path, *this); });
    });
}

void LogSource::deliverLines(std::span<const std::string_view> lines, const Path& path,
                             ListenerFailure onFailure, const std::atomic<bool>* stopped) {
    if (lines.empty()) return;
    static const std::atomic<bool> never{false};
    DeliveryScope scope(stopped != nullptr ? *stopped : never);
    listeners_.forEach([&](LogConnectionListener& listener) {
        if (deliveryStopped()) return;
        try {
            listener.onLines(lines, path, *this);
        } catch (const LineFailures& failed) {
            // Each failed line counts on its own, as if it had come alone.
            if (onFailure == ListenerFailure::Report) {
                for (const auto& failure : failed.failures()) printErrorReport(failure.error);
            }
        } catch (...) {
            if (onFailure == ListenerFailure::Report) printErrorReport(std::current_exception());
        }
    });
}

void LogSource::reportDisconnect(const std::string& reason, const std::exception_ptr& error) {
    listeners_.reportDisconnect(*this, reason, error);
}

OwnedThread LogSource::startThread(std::string name, std::function<void(std::stop_token)> body) {
    return ThreadOwner::process().start(
        std::move(name), [self = shared_from_this(), body = std::move(body)](std::stop_token stop) {
            body(std::move(stop));
        });
}

}  // namespace fennock::connections
