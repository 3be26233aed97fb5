/*
 * Publishes JSON values by pointer swap; writers take writeMutex_ before mutex_, so readers never
 * wait while a copy is changed.
 */
#include "connections/ConnectionSpec.hpp"

namespace fennock::connections {

ConnectionSpec::ConnectionSpec(Json value)
    : value_(std::make_shared<const Json>(std::move(value))) {}

std::shared_ptr<const Json> ConnectionSpec::snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void ConnectionSpec::update(const std::function<void(Json&)>& change) {
    std::lock_guard write(writeMutex_);
    auto next = std::make_shared<Json>(*snapshot());
    // Must not call update() or replace() on this object, as writeMutex_ is held; if it throws,
    // value_ stays unchanged.
    change(*next);
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
}

void ConnectionSpec::replace(Json value) {
    // Without this lock, an update() already under way could overwrite the new value with its
    // changed old copy.
    std::lock_guard write(writeMutex_);
    auto next = std::make_shared<const Json>(std::move(value));
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
}

}  // namespace fennock::connections
