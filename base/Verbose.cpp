#include "base/Verbose.hpp"

#include <atomic>

namespace fennock {
namespace {

// Relaxed: the switch orders nothing else, it only decides whether a line is printed.
std::atomic<bool> verboseFlag{false};

}  // namespace

bool verbose() { return verboseFlag.load(std::memory_order_relaxed); }

void setVerbose(bool on) { verboseFlag.store(on, std::memory_order_relaxed); }

}  // namespace fennock
