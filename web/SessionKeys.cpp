#include "web/SessionKeys.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>
#include <system_error>

#include "base/Errors.hpp"

namespace fennock::web {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The largest multiple of 52 that fits a byte: bytes from here up would favour the first
// letters, so they are drawn again.
constexpr unsigned kUnbiasedLimit = 256 / kLetters.size() * kLetters.size();

// Fills `bytes` from the kernel's generator, which keeps no state in this process, so nothing
// is left to clean up in the threads that draw keys.
void fillRandom(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOError("the random generator failed: " + std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string generateBigAlphaKey(int length) {
    std::string key;
    if (length <= 0) return key;
    key.reserve(static_cast<std::size_t>(length));
    std::array<unsigned char, 64> pool{};
    while (key.size() < static_cast<std::size_t>(length)) {
        fillRandom(pool);
        for (unsigned char byte : pool) {
            if (byte >= kUnbiasedLimit) continue;
            key.push_back(kLetters[byte % kLetters.size()]);
            if (key.size() == static_cast<std::size_t>(length)) break;
        }
    }
    return key;
}

}  // namespace fennock::web
