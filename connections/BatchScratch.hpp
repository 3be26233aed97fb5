#pragma once
// Working memory for one container on the way of a batch of lines up the tree: its filter
// and highlight rules read for the batch, the path it hands on, the lines that passed it (views),
// where each came from in the batch it received, the texts it coloured, and the lines that failed.
// Each source thread keeps one set per depth of the tree, from batch to batch, so that a steady
// stream of lines allocates nothing on its way. Only the thread that leased a scratch uses it.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "connections/FilterExpression.hpp"
#include "connections/Highlight.hpp"
#include "connections/LineArena.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::connections {

struct BatchScratch {
    CompiledFilter filter;
    CompiledHighlight highlight;
    Path path;
    std::vector<std::string_view> lines;
    std::vector<std::size_t> from;  // for each of `lines`, its index in the received batch
    LineArena arena;
    std::vector<LineFailures::Failure> failures;

    // Empties everything but the path, keeping the memory.
    void clear();
};

// Lends the calling thread's scratch of one depth for the length of a call. A depth already
// lent on this thread (a listener that feeds another tree from inside a delivery) gets a
// scratch of its own.
class ScratchLease {
  public:
    explicit ScratchLease(std::size_t depth);
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    BatchScratch& operator*() const { return *scratch_; }
    BatchScratch* operator->() const { return scratch_; }

  private:
    BatchScratch* scratch_;
    bool* inUse_ = nullptr;
    std::unique_ptr<BatchScratch> own_;
};

// Gives back the calling thread's scratch memory; for a source thread about to wait a long
// time (an idle follower), so that a thousand idle sources hold next to nothing.
void releaseThreadScratch();

}  // namespace fennock::connections
