#include "web/SessionKeys.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>

#include "base/Errors.hpp"

namespace fennock::web {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The largest multiple of 52 that fits a byte: bytes from here up would favour the first
// letters, so they are drawn again.
constexpr unsigned kUnbiasedLimit = 256 / kLetters.size() * kLetters.size();

}  // namespace

std::string generateBigAlphaKey(int length) {
    std::string key;
    if (length <= 0) return key;
    key.reserve(static_cast<std::size_t>(length));
    std::array<unsigned char, 64> pool{};
    while (key.size() < static_cast<std::size_t>(length)) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            throw IOError("the random generator failed");
        }
        for (unsigned char byte : pool) {
            if (byte >= kUnbiasedLimit) continue;
            key.push_back(kLetters[byte % kLetters.size()]);
            if (key.size() == static_cast<std::size_t>(length)) break;
        }
    }
    OPENSSL_cleanse(pool.data(), pool.size());
    return key;
}

}  // namespace fennock::web
