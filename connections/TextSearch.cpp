#include "connections/TextSearch.hpp"

#include <array>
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
// stopping at every pair of blanks. The last block is taken to end with the last position, so
// that no position is left to look at one by one; the positions it shares with the block
// before were looked at already and are masked off. Both need at least a block's width of
// starting positions.

// The first candidate in `mask` (bit k: position at + k) that is the word, or kNone.
inline std::size_t firstMatch(unsigned mask, const char* h, std::size_t at, const char* w,
                              std::size_t m) {
    while (mask != 0) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(h + at + bit + 2, w + 2, m - 2) == 0) return at + bit;
        mask &= mask - 1;
    }
    return kNone;
}

std::size_t findSse2(const char* h, std::size_t n, const char* w, std::size_t m) {
    constexpr std::size_t kWidth = 16;
    const __m128i first = _mm_set1_epi8(w[0]);
    const __m128i second = _mm_set1_epi8(w[1]);
    const __m128i last = _mm_set1_epi8(w[m - 1]);
    auto candidates = [&](std::size_t at) {
        auto load = [](const char* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i eq = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(first, load(h + at)),
                                                       _mm_cmpeq_epi8(second, load(h + at + 1))),
                                         _mm_cmpeq_epi8(last, load(h + at + m - 1)));
        return static_cast<unsigned>(_mm_movemask_epi8(eq));
    };
    const std::size_t positions = n - m + 1;
    std::size_t i = 0;
    for (; i + kWidth <= positions; i += kWidth) {
        if (std::size_t found = firstMatch(candidates(i), h, i, w, m); found != kNone) {
            return found;
        }
    }
    if (i == positions) return kNone;
    const std::size_t j = positions - kWidth;
    return firstMatch(candidates(j) & ~((1u << (i - j)) - 1), h, j, w, m);
}

__attribute__((target("avx2"))) std::size_t findAvx2(const char* h, std::size_t n, const char* w,
                                                     std::size_t m) {
    constexpr std::size_t kWidth = 32;
    const __m256i first = _mm256_set1_epi8(w[0]);
    const __m256i second = _mm256_set1_epi8(w[1]);
    const __m256i last = _mm256_set1_epi8(w[m - 1]);
    const std::size_t positions = n - m + 1;
    std::size_t i = 0;
    unsigned mask = 0;
    std::size_t at = 0;
    for (;;) {
        if (i + kWidth <= positions) {
            at = i;
        } else if (i < positions) {
            at = positions - kWidth;
        } else {
            return kNone;
        }
        const __m256i eq = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_cmpeq_epi8(first,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + at))),
                _mm256_cmpeq_epi8(
                    second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + at + 1)))),
            _mm256_cmpeq_epi8(
                last, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + at + m - 1))));
        mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
        // Positions of the last block shared with the one before it were looked at.
        if (at < i) mask &= ~((1u << (i - at)) - 1);
        if (std::size_t found = firstMatch(mask, h, at, w, m); found != kNone) return found;
        if (at != i) return kNone;
        i += kWidth;
    }
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");
#endif

// How often a byte is met in log text, roughly: blanks, digits and the common lower-case
// letters everywhere, upper-case letters and most punctuation seldom.
constexpr std::array<unsigned char, 256> kCommonness = [] {
    std::array<unsigned char, 256> rank{};
    for (auto& r : rank) r = 2;
    for (int c = 'A'; c <= 'Z'; ++c) rank[static_cast<std::size_t>(c)] = 4;
    for (int c = 'a'; c <= 'z'; ++c) rank[static_cast<std::size_t>(c)] = 6;
    for (char c : std::string_view("etaoinsrlhdcu")) rank[static_cast<unsigned char>(c)] = 8;
    for (char c : std::string_view(".-:/,_")) rank[static_cast<unsigned char>(c)] = 6;
    for (int c = '0'; c <= '9'; ++c) rank[static_cast<std::size_t>(c)] = 8;
    rank[' '] = 10;
    return rank;
}();

// Below this commonness the word's rarest byte is looked for with memchr, which is quickest
// while candidates are few; words made only of common bytes take the blocks.
constexpr unsigned char kRareEnough = 6;

// The word's rarest byte is found with memchr, and each place it occurs is a candidate.
std::size_t findByRareByte(const char* h, std::size_t n, const char* w, std::size_t m,
                           std::size_t k) {
    const std::size_t positions = n - m + 1;
    std::size_t i = 0;
    while (i < positions) {
        const void* found = std::memchr(h + i + k, w[k], positions - i);
        if (found == nullptr) return kNone;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - h) - k;
        if (std::memcmp(h + at, w, m) == 0) return at;
        i = at + 1;
    }
    return kNone;
}

}  // namespace

WordFinder::WordFinder(std::string_view word) : word_(word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (kCommonness[static_cast<unsigned char>(word[k])] <
            kCommonness[static_cast<unsigned char>(word[rare_])]) {
            rare_ = k;
        }
    }
    byRareByte_ =
        !word.empty() && kCommonness[static_cast<unsigned char>(word[rare_])] <= kRareEnough;
}

std::size_t WordFinder::find(std::string_view text) const {
    const std::size_t n = text.size(), m = word_.size();
    if (m == 0) return 0;
    if (m > n) return kNone;
    if (m == 1) return findByte(text.data(), n, word_[0]);
    if (byRareByte_) return findByRareByte(text.data(), n, word_.data(), m, rare_);
#ifdef __x86_64__
    const std::size_t positions = n - m + 1;
    if (hasAvx2 && positions >= 32) return findAvx2(text.data(), n, word_.data(), m);
    if (positions >= 16) return findSse2(text.data(), n, word_.data(), m);
#endif
    return findFrom(text.data(), n, word_.data(), m, 0);
}

std::size_t findText(std::string_view text, std::string_view word) {
    return WordFinder(word).find(text);
}

}  // namespace fennock::connections
