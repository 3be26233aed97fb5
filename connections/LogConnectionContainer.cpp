#include "connections/LogConnectionContainer.hpp"

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/ThreadOwner.hpp"
#include "base/Verbose.hpp"
#include "connections/FilterExpression.hpp"
#include "connections/Highlight.hpp"

namespace fennock::connections {
namespace {

std::atomic<std::int64_t> disconnectDelayMillis{30000};

}  // namespace

std::string containerName(const Json& spec) { return textOr(spec, "_name", "Untitled Container"); }

LogConnectionContainer::LogConnectionContainer(SpecPtr spec) : spec_(std::move(spec)) {}

void internal::setDisconnectDelay(std::chrono::milliseconds delay) {
    disconnectDelayMillis.store(delay.count());
}

std::shared_ptr<LogConnectionListener> LogConnectionContainer::selfAsListener() {
    return std::static_pointer_cast<LogConnectionListener>(shared_from_this());
}

void LogConnectionContainer::addLogConnection(const std::shared_ptr<LogConnection>& child) {
    bool added = connections_.addUnique(
        child, [](const auto& a, const auto& b) { return a.get() == b.get(); });
    if (added) child->addLogConnectionListener(selfAsListener());
}

void LogConnectionContainer::clearAllLogConnections() {
    auto children = connections_.snapshot();
    auto self = selfAsListener();
    for (const auto& child : *children) {
        try {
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
    std::lock_guard demand(demandMutex_);
    listeners_.add(listener);
    if (!listeners_.empty() && !connected_ && started_) {
        if (verbose()) Console::err("Connecting " + getName() + " (We have listeners!)");
        connect();
    }
}

void LogConnectionContainer::removeLogConnectionListener(
    const std::shared_ptr<LogConnectionListener>& listener) {
    std::lock_guard demand(demandMutex_);
    listeners_.remove(listener);
    if (listeners_.empty() && connected_ && started_) scheduleDelayedDisconnect();
}

void LogConnectionContainer::scheduleDelayedDisconnect() {
    // The thread keeps this container alive until it has decided.
    auto self = shared_from_this();
    const std::chrono::milliseconds delay(disconnectDelayMillis.load());
    ThreadOwner::process().start("disconnect", [self, delay](std::stop_token stop) {
        try {
            if (!sleepFor(stop, delay)) return;  // shutting down: the shutdown disconnects
            std::lock_guard demand(self->demandMutex_);
            if (self->listeners_.empty() && self->connected_ && self->started_) {
                if (verbose()) {
                    Console::err("Disconnecting " + self->getName() + " (no listeners!)");
                }
                self->disconnect();
            }
        } catch (const std::exception& e) {
            if (verbose()) printErrorReport(e);
        }
    });
}

void LogConnectionContainer::onLine(const std::string& line, const Path& path,
                                    LogConnection& source) {
    auto spec = spec_->snapshot();
    bool passes = true;
    if (const Json* filter = member(*spec, "_filter")) {
        if (filter->is_string()) {
            passes = isMatch(line, filter->get_ref<const std::string&>());
        } else {
            passes = isMatch(line, filter->is_null() ? "" : valueText(*filter));
        }
    }
    // Highlighting is worked out before the verdict is applied, so a malformed "_highlight"
    // fails for rejected lines too.
    const std::string* prefix = nullptr;
    if (const Json* highlight = member(*spec, "_highlight")) {
        prefix = highlightPrefix(*highlight, line);
    }
    if (!passes) return;

    std::string text;
    const std::string* out = &line;
    if (prefix != nullptr) {
        text.reserve(prefix->size() + line.size() + kColourReset.size());
        text.append(*prefix).append(line).append(kColourReset);
        out = &text;
    }

    Path fullPath;
    fullPath.reserve(path.size() + 1);
    fullPath.push_back(containerName(*spec));
    fullPath.insert(fullPath.end(), path.begin(), path.end());

    listeners_.forEach([&](LogConnectionListener& l) { l.onLine(*out, fullPath, source); });
}

void LogConnectionContainer::onLogDisconnectError(LogConnection& source, const std::string& reason,
                                                  const std::exception_ptr& error) {
    listeners_.forEach(
        [&](LogConnectionListener& l) { l.onLogDisconnectError(source, reason, error); });
}

}  // namespace fennock::connections
