#include "connections/TextSearch.hpp"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace fennock::connections {

std::size_t findText(std::string_view text, std::string_view word) {
    const std::size_t n = text.size(), m = word.size();
    if (m == 0) return 0;
    if (m > n) return std::string_view::npos;
    if (m == 1) {
        const void* found = std::memchr(text.data(), word[0], n);
        return found != nullptr
                   ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                   : std::string_view::npos;
    }
    const char* h = text.data();
    const char* w = word.data();
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen starting positions at a time: those whose first and last bytes both match.
    const __m128i first = _mm_set1_epi8(w[0]);
    const __m128i last = _mm_set1_epi8(w[m - 1]);
    for (; i + m - 1 + 16 <= n; i += 16) {
        const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(first, atFirst), _mm_cmpeq_epi8(last, atLast))));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit + 1, w + 1, m - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    // The last positions (or all of them without SSE2), one by one.
    for (; i + m <= n; ++i) {
        if (h[i] == w[0] && h[i + m - 1] == w[m - 1] && std::memcmp(h + i + 1, w + 1, m - 2) == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace fennock::connections
