#include "web/SessionKeys.hpp"

#include <random>
#include <string_view>

namespace fennock::web {

std::string generateBigAlphaKey(int length) {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (length <= 0) return {};
    // A device per call: it is shared with no other thread, and keys are made rarely.
    std::random_device device("/dev/urandom");
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    std::string key;
    key.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) key.push_back(kLetters[pick(device)]);
    return key;
}

}  // namespace fennock::web
