#include "connections/ChildRegistry.hpp"

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace fennock::connections::ChildRegistry {
namespace {

// Fixed-size chunks of slots in a list that only grows: a reader in a signal handler walks it
// through atomic pointers and never meets freed memory. A slot holds a group id, or 0.
constexpr std::size_t kSlotsPerChunk = 256;

struct Chunk {
    std::atomic<pid_t> slots[kSlotsPerChunk] = {};
    Chunk* next = nullptr;  // fixed before the chunk is published
};

static_assert(std::atomic<pid_t>::is_always_lock_free, "killAll must be async-signal-safe");

std::atomic<Chunk*> head{nullptr};

bool claim(Chunk& chunk, pid_t group) {
    for (auto& slot : chunk.slots) {
        pid_t expected = 0;
        if (slot.load(std::memory_order_relaxed) == 0 &&
            slot.compare_exchange_strong(expected, group, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void add(pid_t group) {
    if (group <= 0) return;
    for (Chunk* c = head.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        if (claim(*c, group)) return;
    }
    // Every slot is taken: a new chunk in front. Chunks are never freed (the registry lives
    // as long as the process).
    auto* chunk = new Chunk;
    chunk->slots[0].store(group, std::memory_order_relaxed);
    Chunk* first = head.load(std::memory_order_acquire);
    do {
        chunk->next = first;
    } while (!head.compare_exchange_weak(first, chunk, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
}

void remove(pid_t group) {
    if (group <= 0) return;
    for (Chunk* c = head.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        for (auto& slot : c->slots) {
            pid_t expected = group;
            if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
        }
    }
}

void killAll() noexcept {
    for (Chunk* c = head.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        for (auto& slot : c->slots) {
            const pid_t group = slot.load(std::memory_order_acquire);
            if (group > 0) ::kill(-group, SIGKILL);
        }
    }
}

}  // namespace fennock::connections::ChildRegistry
