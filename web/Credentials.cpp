/*
 * Compares two secrets through their SHA-256 digests.
 */
#include "web/Credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace fennock::web {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

bool secretEquals(std::string_view given, std::string_view expected) {
    const auto a = digest(given);
    const auto b = digest(expected);
    // Digests have one fixed size whatever the inputs' lengths, as CRYPTO_memcmp needs; its
    // running time does not depend on where they differ.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fennock::web
