#pragma once
// Storage for the texts that lines become on their way through the tree (decoded by the
// normaliser, coloured by a container), so that a batch of lines can be handed on as views.
// Every view it answers stays valid and unchanged until clear() or release(). Its blocks are
// kept from one batch to the next, so a steady stream of lines allocates nothing. Used by one
// thread at a time; owned by whoever makes the batch (a source's reading loop, a container's
// per-thread scratch).

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace fennock::connections {

class LineArena {
  public:
    // The three texts joined, kept until clear().
    std::string_view join(std::string_view a, std::string_view b = {}, std::string_view c = {});
    // Forgets every text; keeps a few blocks for the next batch.
    void clear();
    // Forgets every text and gives all memory back (a thread about to wait a long time).
    void release();

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    char* room(std::size_t bytes);

    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // the block being filled
    std::size_t used_ = 0;     // bytes used in it
};

}  // namespace fennock::connections
