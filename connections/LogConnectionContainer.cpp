#include "connections/LogConnectionContainer.hpp"

#include <algorithm>
#include <optional>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/ThreadOwner.hpp"
#include "base/Verbose.hpp"
#include "connections/BatchScratch.hpp"
#include "connections/FilterExpression.hpp"
#include "connections/Highlight.hpp"

namespace fennock::connections {
namespace {

std::atomic<std::int64_t> disconnectDelayMillis{30000};

constexpr std::string_view kUntitled = "Untitled Container";

// The name of a container out of one snapshot of its specification (which must outlive the
// view), without copying text that the snapshot holds as it is; `own` keeps a name worked out
// of a value that is not text.
std::string_view nameIn(const Json& spec, std::string& own) {
    const Json* named = member(spec, "_name");
    if (named == nullptr || named->is_null()) return kUntitled;
    if (named->is_string()) return named->get_ref<const std::string&>();
    own = valueText(*named);
    return own;
}

// The "_filter" of one snapshot: absent, the text, "" for null, or the JSON text of any other
// value (kept in `own`).
std::optional<std::string_view> filterIn(const Json& spec, std::string& own) {
    const Json* f = member(spec, "_filter");
    if (f == nullptr) return std::nullopt;
    if (f->is_string()) return std::string_view(f->get_ref<const std::string&>());
    if (f->is_null()) return std::string_view();
    own = valueText(*f);
    return std::string_view(own);
}

// Removes the lines at `failed` (indexes into s.lines, ascending) from what later listeners
// get, recording each as a failure of the line it came from.
void dropFailedLines(BatchScratch& s, const std::vector<LineFailures::Failure>& failed) {
    std::vector<bool> drop(s.lines.size(), false);
    for (const auto& f : failed) {
        if (f.line >= s.lines.size() || drop[f.line]) continue;
        drop[f.line] = true;
        s.failures.push_back({s.from[f.line], f.error});
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        if (drop[i]) continue;
        s.lines[kept] = s.lines[i];
        s.from[kept] = s.from[i];
        ++kept;
    }
    s.lines.resize(kept);
    s.from.resize(kept);
}

}  // namespace

std::string containerName(const Json& spec) { return textOr(spec, "_name", kUntitled); }

LogConnectionContainer::LogConnectionContainer(SpecPtr spec) : spec_(std::move(spec)) {}

void internal::setDisconnectDelay(std::chrono::milliseconds delay) {
    disconnectDelayMillis.store(delay.count());
}

// Needs a shared_ptr that already owns the container, so it cannot be used from a constructor,
// where shared_from_this throws.
std::shared_ptr<LogConnectionListener> LogConnectionContainer::selfAsListener() {
    return std::static_pointer_cast<LogConnectionListener>(shared_from_this());
}

void LogConnectionContainer::addLogConnection(const std::shared_ptr<LogConnection>& child) {
    bool added = connections_.addUnique(
        child, [](const auto& a, const auto& b) { return a.get() == b.get(); });
    // Subscribing counts as demand: a child container that has been started connects right here,
    // while one not yet started just records the listener.
    if (added) child->addLogConnectionListener(selfAsListener());
}

void LogConnectionContainer::clearAllLogConnections() {
    auto children = connections_.snapshot();
    auto self = selfAsListener();
    for (const auto& child : *children) {
        try {
            // Unsubscribing comes first, so that the end of reading caused by the disconnect is
            // not reported back here. For a child container it may also schedule a delayed
            // disconnect, which finds connected_ already false when it wakes and does nothing.
            child->removeLogConnectionListener(self);
            if (child->isConnected()) child->disconnect();
        } catch (...) {
            // One failing child must not keep the others connected.
        }
    }
    connections_.clear();
}

std::vector<std::shared_ptr<LogConnection>> LogConnectionContainer::connections() const {
    return *connections_.snapshot();
}

void LogConnectionContainer::start() {
    if (verbose()) Console::err("Starting: " + getName());
    started_ = true;
    auto children = connections_.snapshot();
    for (const auto& child : *children) child->start();
}

void LogConnectionContainer::connect() {
    // The flag goes up before the children connect, one after another on this thread, so
    // isConnected answers true while they are still coming up.
    connected_ = true;
    auto children = connections_.snapshot();
    for (const auto& child : *children) child->connect();
}

void LogConnectionContainer::disconnect() {
    connected_ = false;
    auto children = connections_.snapshot();
    for (const auto& child : *children) child->disconnect();
}

bool LogConnectionContainer::isConnected() { return connected_; }

std::string LogConnectionContainer::getName() { return containerName(*spec_->snapshot()); }

void LogConnectionContainer::addLogConnectionListener(
    const std::shared_ptr<LogConnectionListener>& listener) {
    std::unique_lock demand(demandMutex_);
    listeners_.add(listener);
    if (!listeners_.empty() && !connected_ && started_) {
        if (verbose()) Console::err("Connecting " + getName() + " (We have listeners!)");
        // Set before the connect begins: a listener that arrives meanwhile finds the container
        // connected and returns at once.
        connected_ = true;
        carryOut(Change::Connect, demand);
    }
}

void LogConnectionContainer::removeLogConnectionListener(
    const std::shared_ptr<LogConnectionListener>& listener) {
    bool schedule;
    {
        std::lock_guard demand(demandMutex_);
        listeners_.remove(listener);
        schedule = listeners_.empty() && connected_ && started_;
    }
    if (schedule) scheduleDelayedDisconnect();
}

void LogConnectionContainer::carryOut(Change change, std::unique_lock<std::mutex>& lock) {
    // A connect and a disconnect both decided and neither begun cancel out: the children are
    // as the later decision wants them.
    pending_ = (pending_ != Change::None && pending_ != change) ? Change::None : change;
    if (carrying_) return;  // that thread carries this decision out after its own
    carrying_ = true;
    std::exception_ptr failure;
    while (pending_ != Change::None) {
        const Change next = std::exchange(pending_, Change::None);
        lock.unlock();
        try {
            if (next == Change::Connect) {
                connect();
            } else {
                disconnect();
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        lock.lock();
    }
    carrying_ = false;
    if (failure) std::rethrow_exception(failure);
}

void LogConnectionContainer::scheduleDelayedDisconnect() {
    // The thread keeps this container alive until it has decided.
    auto self = shared_from_this();
    const std::chrono::milliseconds delay(disconnectDelayMillis.load());
    ThreadOwner::process().start("disconnect", [self, delay](std::stop_token stop) {
        try {
            if (!sleepFor(stop, delay)) return;  // shutting down: the shutdown disconnects
            std::unique_lock demand(self->demandMutex_);
            if (self->listeners_.empty() && self->connected_ && self->started_) {
                if (verbose()) {
                    Console::err("Disconnecting " + self->getName() + " (no listeners!)");
                }
                self->connected_ = false;
                self->carryOut(Change::Disconnect, demand);
            }
        } catch (const std::exception& e) {
            if (verbose()) printErrorReport(e);
        }
    });
}

void LogConnectionContainer::onLine(const std::string& line, const Path& path,
                                    LogConnection& source) {
    const std::string_view one[] = {line};
    try {
        onLines(one, path, source);
    } catch (const LineFailures& failed) {
        // A line that came alone fails as itself.
        if (!failed.failures().empty()) std::rethrow_exception(failed.failures().front().error);
        throw;
    }
}

void LogConnectionContainer::onLines(std::span<const std::string_view> lines, const Path& path,
                                     LogConnection& source) {
    if (lines.empty()) return;
    auto spec = spec_->snapshot();
    ScratchLease scratch(path.size());
    std::string ownName, ownFilter;
    const std::string_view name = nameIn(*spec, ownName);
    scratch->filter.assign(filterIn(*spec, ownFilter));
    CompiledHighlight& highlight = scratch->highlight;
    highlight.assign(member(*spec, "_highlight"));

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool passes = scratch->filter.matches(line);
        // Highlighting is worked out before the verdict is applied, so a malformed
        // "_highlight" fails for rejected lines too; one that cannot fail is left out for them.
        const std::string* prefix = nullptr;
        if (passes || highlight.canFail()) {
            try {
                prefix = highlight.prefix(line);
            } catch (...) {
                scratch->failures.push_back({i, std::current_exception()});
                continue;
            }
        }
        if (!passes) continue;
        scratch->lines.push_back(
            prefix == nullptr ? line : scratch->arena.join(*prefix, line, kColourReset));
        scratch->from.push_back(i);
    }

    if (!scratch->lines.empty()) {
        Path& fullPath = scratch->path;
        fullPath.resize(path.size() + 1);
        fullPath[0].assign(name);
        for (std::size_t i = 0; i < path.size(); ++i) fullPath[i + 1].assign(path[i]);

        listeners_.forEach([&](LogConnectionListener& listener) {
            if (scratch->lines.empty() || deliveryStopped()) return;
            try {
                listener.onLines(scratch->lines, fullPath, source);
            } catch (const LineFailures& failed) {
                // Failed lines go no further: the listeners after this one miss them, as they
                // would miss a line that failed on its own.
                dropFailedLines(*scratch, failed.failures());
            } catch (...) {
                // A listener that gave up on the batch: its error counts for the first line.
                dropFailedLines(*scratch, {{0, std::current_exception()}});
            }
        });
    }

    if (!scratch->failures.empty()) {
        std::vector<LineFailures::Failure> failures = std::move(scratch->failures);
        scratch->failures.clear();
        std::stable_sort(failures.begin(), failures.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        throw LineFailures(std::move(failures));
    }
}

void LogConnectionContainer::onLogDisconnectError(LogConnection& source, const std::string& reason,
                                                  const std::exception_ptr& error) {
    // Hands on the original source, not this container, and leaves connected_ alone: one child
    // ending does not take the container or its other children down.
    listeners_.forEach(
        [&](LogConnectionListener& l) { l.onLogDisconnectError(source, reason, error); });
}

}  // namespace fennock::connections
