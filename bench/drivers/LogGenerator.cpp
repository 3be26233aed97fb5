// Writes N lines that look like a web server's access log, 114 bytes each with the line feed,
// to standard output. The same N always gives the same bytes, so cached files stay valid.
// About one line in ten is a WARN and one in twenty an ERROR, for highlights to match.
//
//   bench_log_generator LINES

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kLineBytes = 114;

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(1, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LINES\n", argv[0]);
        return 2;
    }
    const unsigned long long lines = std::strtoull(argv[1], nullptr, 10);
    static const char* const methods[] = {"GET ", "POST", "PUT ", "GET "};
    static const char* const paths[] = {"/api/v1/items?page=2      ", "/api/v1/orders/checkout   ",
                                        "/static/js/app.min.js     ", "/login?next=%2Fdashboard  "};
    std::string buffer;
    buffer.reserve(1 << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    char line[kLineBytes + 64];
    for (unsigned long long i = 0; i < lines; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const unsigned r = static_cast<unsigned>(state >> 33);
        const unsigned level = r % 20;
        const char* levelText = level == 0 ? "ERROR" : level < 3 ? "WARN " : "INFO ";
        const int status = level == 0 ? 500 : level < 3 ? 404 : 200;
        const unsigned long long ms = i % 86400000ULL;
        const int n = std::snprintf(
            line, sizeof line,
            "2024-05-01T%02llu:%02llu:%02llu.%03lluZ %s web-%02u %s %s HTTP/1.1 %d %6u "
            "%5.3fs req=%012llu\n",
            ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, levelText, r % 16,
            methods[(r >> 4) % 4], paths[(r >> 6) % 4], status, (r >> 8) % 100000,
            ((r >> 12) % 1000) / 1000.0, i);
        if (n != static_cast<int>(kLineBytes)) {
            std::fprintf(stderr, "line of %d bytes instead of %zu\n", n, kLineBytes);
            return 1;
        }
        buffer.append(line, static_cast<std::size_t>(n));
        if (buffer.size() >= (1 << 20) - kLineBytes) {
            if (!writeAll(buffer.data(), buffer.size())) return 1;
            buffer.clear();
        }
    }
    return writeAll(buffer.data(), buffer.size()) ? 0 : 1;
}
