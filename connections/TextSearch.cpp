#include "connections/TextSearch.hpp"

#include <cstring>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace fennock::connections {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::size_t findByte(const char* h, std::size_t n, char c) {
    const void* found = std::memchr(h, c, n);
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - h) : kNone;
}

// Positions from `i` on, one by one.
std::size_t findFrom(const char* h, std::size_t n, const char* w, std::size_t m, std::size_t i) {
    for (; i + m <= n; ++i) {
        if (h[i] == w[0] && h[i + m - 1] == w[m - 1] && std::memcmp(h + i + 1, w + 1, m - 2) == 0) {
            return i;
        }
    }
    return kNone;
}

#ifdef __x86_64__
// Starting positions whose first, second and last bytes all match are candidates, sixteen (or
// thirty-two) at a time; the second byte keeps words that begin and end alike (" 404 ") from
// stopping at every pair of blanks.
std::size_t findSse2(const char* h, std::size_t n, const char* w, std::size_t m) {
    const __m128i first = _mm_set1_epi8(w[0]);
    const __m128i second = _mm_set1_epi8(w[1]);
    const __m128i last = _mm_set1_epi8(w[m - 1]);
    std::size_t i = 0;
    for (; i + m - 1 + 16 <= n; i += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(h + i);
        const __m128i eq = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(first, _mm_loadu_si128(p)),
                          _mm_cmpeq_epi8(second, _mm_loadu_si128(
                                                     reinterpret_cast<const __m128i*>(h + i + 1)))),
            _mm_cmpeq_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1))));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit + 2, w + 2, m - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
    }
    return findFrom(h, n, w, m, i);
}

__attribute__((target("avx2"))) std::size_t findAvx2(const char* h, std::size_t n, const char* w,
                                                     std::size_t m) {
    const __m256i first = _mm256_set1_epi8(w[0]);
    const __m256i second = _mm256_set1_epi8(w[1]);
    const __m256i last = _mm256_set1_epi8(w[m - 1]);
    std::size_t i = 0;
    for (; i + m - 1 + 32 <= n; i += 32) {
        const __m256i eq = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_cmpeq_epi8(first,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))),
                _mm256_cmpeq_epi8(second,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 1)))),
            _mm256_cmpeq_epi8(last,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1))));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit + 2, w + 2, m - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
    }
    // The rest of the text, sixteen at a time and then one by one.
    std::size_t rest = findSse2(h + i, n - i, w, m);
    return rest == kNone ? kNone : i + rest;
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::size_t findText(std::string_view text, std::string_view word) {
    const std::size_t n = text.size(), m = word.size();
    if (m == 0) return 0;
    if (m > n) return kNone;
    if (m == 1) return findByte(text.data(), n, word[0]);
#ifdef __x86_64__
    return hasAvx2 ? findAvx2(text.data(), n, word.data(), m)
                   : findSse2(text.data(), n, word.data(), m);
#else
    return findFrom(text.data(), n, word.data(), m, 0);
#endif
}

}  // namespace fennock::connections
