#include "connections/BatchScratch.hpp"

namespace fennock::connections {
namespace {

// Deeper trees than this are not kept per thread; they work all the same.
constexpr std::size_t kKeptDepths = 16;

struct Slot {
    BatchScratch scratch;
    bool inUse = false;
};

thread_local std::vector<std::unique_ptr<Slot>> threadSlots;

}  // namespace

void BatchScratch::clear() {
    lines.clear();
    from.clear();
    arena.clear();
    failures.clear();
}

ScratchLease::ScratchLease(std::size_t depth) {
    if (depth < kKeptDepths) {
        if (threadSlots.size() <= depth) threadSlots.resize(depth + 1);
        auto& slot = threadSlots[depth];
        if (!slot) slot = std::make_unique<Slot>();
        if (!slot->inUse) {
            slot->inUse = true;
            inUse_ = &slot->inUse;
            scratch_ = &slot->scratch;
            scratch_->clear();
            return;
        }
    }
    own_ = std::make_unique<BatchScratch>();
    scratch_ = own_.get();
}

ScratchLease::~ScratchLease() {
    if (inUse_ != nullptr) *inUse_ = false;
}

void releaseThreadScratch() {
    for (const auto& slot : threadSlots) {
        if (slot && slot->inUse) return;  // inside a delivery: nothing to give back yet
    }
    threadSlots.clear();
    threadSlots.shrink_to_fit();
}

}  // namespace fennock::connections
