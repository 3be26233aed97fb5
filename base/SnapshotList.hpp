#pragma once
// "Copy the list, then walk the copy": a list that any thread may change while others walk it.
// A walk takes a snapshot (a shared pointer to an immutable vector, no copy of the elements);
// a change builds a new vector. Used for listeners, children and sessions; any thread may call
// any member.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace fennock {

template <typename T>
class SnapshotList {
  public:
    using Snapshot = std::shared_ptr<const std::vector<T>>;

    SnapshotList() : items_(std::make_shared<const std::vector<T>>()) {}

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

    // Appends unless an element equal to `item` (by `same`) is present; true when appended.
    template <typename Same>
    bool addUnique(const T& item, Same same) {
        std::lock_guard lock(mutex_);
        if (std::any_of(items_->begin(), items_->end(),
                        [&](const T& x) { return same(x, item); })) {
            return false;
        }
        auto next = std::make_shared<std::vector<T>>(*items_);
        next->push_back(item);
        items_ = std::move(next);
        return true;
    }

    void add(const T& item) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<std::vector<T>>(*items_);
        next->push_back(item);
        items_ = std::move(next);
    }

    // Removes every element for which `match` is true; true when one was removed.
    template <typename Match>
    bool removeIf(Match match) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<std::vector<T>>();
        for (const T& x : *items_) {
            if (!match(x)) next->push_back(x);
        }
        bool removed = next->size() != items_->size();
        if (removed) items_ = std::move(next);
        return removed;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_ = std::make_shared<const std::vector<T>>();
    }

  private:
    mutable std::mutex mutex_;
    Snapshot items_;
};

}  // namespace fennock
