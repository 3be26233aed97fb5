/*
 * Hands a batch to a listener one line at a time, remembers per thread which stop flag governs the
 * running delivery, and maintains the weakly held listener lists. An error in one line does not
 * end the walk; the collected errors are thrown after it. The stop flag counts only inside a
 * DeliveryScope: without one, deliveryStopped() answers false and the walk runs to its end.
 */
#include "connections/LogConnection.hpp"

#include <chrono>

#include "base/Errors.hpp"

namespace fennock::connections {
namespace {

// Compares ownership instead of locking, so an entry whose listener is already gone can still be
// matched.
bool sameListener(const ListenerList::Entry& a, const ListenerList::Entry& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

thread_local const std::atomic<bool>* currentDeliveryStop = nullptr;

}  // namespace

// The count comes from failures_, which is initialised before what_; by then the parameter has
// been moved from.
LineFailures::LineFailures(std::vector<Failure> failures)
    : failures_(std::move(failures)),
      what_(std::to_string(failures_.size()) + " line(s) of a batch failed") {}

const char* LineFailures::what() const noexcept { return what_.c_str(); }

void LogConnectionListener::onLines(std::span<const std::string_view> lines, const Path& path,
                                    LogConnection& source) {
    std::string line;
    std::vector<LineFailures::Failure> failures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Failures collected before the stop are still thrown below.
        if (deliveryStopped()) break;
        line.assign(lines[i]);
        try {
            onLine(line, path, source);
        } catch (...) {
            failures.push_back({i, std::current_exception()});
        }
    }
    if (!failures.empty()) throw LineFailures(std::move(failures));
}

// Keeps the outer scope's flag for the destructor to put back, so scopes must end in reverse order
// and the flag must outlive its scope.
DeliveryScope::DeliveryScope(const std::atomic<bool>& stopped) : previous_(currentDeliveryStop) {
    currentDeliveryStop = &stopped;
}

DeliveryScope::~DeliveryScope() { currentDeliveryStop = previous_; }

bool deliveryStopped() {
    const std::atomic<bool>* stop = currentDeliveryStop;
    return stop != nullptr && stop->load();
}

bool ListenerList::add(const std::shared_ptr<LogConnectionListener>& listener) {
    return list_.addUnique(Entry(listener), sameListener);
}

void ListenerList::remove(const std::shared_ptr<LogConnectionListener>& listener) {
    Entry target(listener);
    // Listeners that have gone away are dropped at the same time.
    list_.removeIf([&](const Entry& e) { return sameListener(e, target) || e.expired(); });
}

bool ListenerList::empty() const {
    auto entries = list_.snapshot();
    for (const Entry& e : *entries) {
        // Expired entries stay listed until the next remove(), so a non-empty list alone proves
        // nothing.
        if (!e.expired()) return false;
    }
    return true;
}

void ListenerList::reportDisconnect(LogConnection& source, const std::string& reason,
                                    const std::exception_ptr& error) const {
    forEach([&](LogConnectionListener& listener) {
        try {
            listener.onLogDisconnectError(source, reason, error);
        } catch (...) {
            printErrorReport(std::current_exception());
        }
    });
}

std::int64_t currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace fennock::connections
