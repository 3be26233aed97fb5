#pragma once
// The line events of one batch of lines (what one read of a source brought), built together
// on the source thread: their texts in one buffer and their messages in one array, so that a
// batch costs a handful of allocations rather than two per line, and is freed at once by
// whichever thread lets go of it last. Sessions hold a whole batch (or a selection of it) with
// one reference each; the history holds single events through pointers that share the batch.
//
// Immutable once built; any thread may read it. Owned through std::shared_ptr.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/EventProtocol.hpp"
#include "web/OutgoingMessage.hpp"

namespace fennock::web {

class LineBatch {
  public:
    LineBatch(const LineEventWriter& writer, std::span<const std::string_view> lines);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // The events in the order of their lines.
    std::span<const OutgoingMessage* const> messages() const { return messages_; }
    // The length of all their texts together.
    std::size_t textBytes() const { return texts_.size(); }

  private:
    struct alignas(OutgoingMessage) Slot {
        std::byte bytes[sizeof(OutgoingMessage)];
    };

    std::string texts_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<const OutgoingMessage*> messages_;
};

}  // namespace fennock::web
