#include "connections/LineArena.hpp"

#include <algorithm>
#include <cstring>

namespace fennock::connections {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// Kept over clear(): enough for a block of read lines that all changed.
constexpr std::size_t kKeptBlocks = 4;

}  // namespace

char* LineArena::room(std::size_t bytes) {
    while (current_ < blocks_.size()) {
        Block& block = blocks_[current_];
        if (block.size - used_ >= bytes) {
            char* at = block.data.get() + used_;
            used_ += bytes;
            return at;
        }
        ++current_;
        used_ = 0;
    }
    // A text larger than a block gets a block of its own.
    Block block;
    block.size = std::max(kBlockBytes, bytes);
    block.data = std::make_unique_for_overwrite<char[]>(block.size);
    blocks_.push_back(std::move(block));
    current_ = blocks_.size() - 1;
    used_ = bytes;
    return blocks_.back().data.get();
}

std::string_view LineArena::join(std::string_view a, std::string_view b, std::string_view c) {
    const std::size_t size = a.size() + b.size() + c.size();
    if (size == 0) return {};
    char* at = room(size);
    if (!a.empty()) std::memcpy(at, a.data(), a.size());
    if (!b.empty()) std::memcpy(at + a.size(), b.data(), b.size());
    if (!c.empty()) std::memcpy(at + a.size() + b.size(), c.data(), c.size());
    return {at, size};
}

void LineArena::clear() {
    // Blocks of an over-long line, and blocks beyond the few kept, go.
    std::erase_if(blocks_, [](const Block& b) { return b.size != kBlockBytes; });
    if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
    current_ = 0;
    used_ = 0;
}

void LineArena::release() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    current_ = 0;
    used_ = 0;
}

}  // namespace fennock::connections
