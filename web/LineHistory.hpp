#pragma once
// The most recent line events, oldest first, for replay to sessions that ask. Bounded: each
// append beyond the capacity drops the oldest event, so it never holds more.
//
// Appended by the source threads (a whole batch at once) and read by the HTTP worker threads.
// A short mutex guards it: it is held only to move or copy shared pointers, never while
// building, sending or waiting, so a replay always sees a consistent list.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "web/SessionSend.hpp"

namespace fennock::web {

class LineHistory {
  public:
    static constexpr std::size_t kCapacity = 1000;

    explicit LineHistory(std::size_t capacity = kCapacity);

    void append(std::span<const OutgoingPtr> events);
    // Events that `owner` keeps alive (a LineBatch); each stored event shares it.
    void append(const std::shared_ptr<const void>& owner,
                std::span<const OutgoingMessage* const> events);
    // The newest min(n, size) events, oldest first; empty for n of 0.
    std::vector<OutgoingPtr> last(std::size_t n) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<OutgoingPtr> ring_;  // capacity slots; the oldest event at start_
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace fennock::web
