#include "web/LineHistory.hpp"

#include <algorithm>

namespace fennock::web {

LineHistory::LineHistory(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void LineHistory::append(std::span<const OutgoingPtr> events) {
    // Only the newest `capacity` of a large batch could survive it.
    if (events.size() > ring_.size()) events = events.last(ring_.size());
    std::lock_guard lock(mutex_);
    for (const auto& event : events) {
        if (size_ < ring_.size()) {
            ring_[(start_ + size_) % ring_.size()] = event;
            ++size_;
        } else {
            ring_[start_] = event;
            start_ = (start_ + 1) % ring_.size();
        }
    }
}

void LineHistory::append(const std::shared_ptr<const void>& owner,
                         std::span<const OutgoingMessage* const> events) {
    if (events.size() > ring_.size()) events = events.last(ring_.size());
    std::lock_guard lock(mutex_);
    for (const OutgoingMessage* event : events) {
        OutgoingPtr stored(owner, event);
        if (size_ < ring_.size()) {
            ring_[(start_ + size_) % ring_.size()] = std::move(stored);
            ++size_;
        } else {
            ring_[start_] = std::move(stored);
            start_ = (start_ + 1) % ring_.size();
        }
    }
}

std::vector<OutgoingPtr> LineHistory::last(std::size_t n) const {
    std::vector<OutgoingPtr> events;
    std::lock_guard lock(mutex_);
    n = std::min(n, size_);
    events.reserve(n);
    for (std::size_t i = size_ - n; i < size_; ++i) {
        events.push_back(ring_[(start_ + i) % ring_.size()]);
    }
    return events;
}

std::size_t LineHistory::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace fennock::web
