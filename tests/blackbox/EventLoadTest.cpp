// Many sessions on one fast source: every session gets every line, in order, and the server's
// memory stays flat while the lines flow. Correctness under load, not speed: the speed of the
// fan-out is measured by the benchmarks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/EventClient.hpp"

namespace fennock::test {
namespace {

constexpr std::size_t kSessions = 100;
constexpr int kLinesPerPhase = 3000;
#ifdef __SANITIZE_THREAD__
// ThreadSanitizer's shadow and clocks grow with the work done: its memory says nothing of leaks.
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// The number in a line event {"action":"line","line":"load N",...}; -1 for other messages.
int lineNumber(const std::string& text) {
    static const std::string marker = R"("action":"line","line":"load )";
    auto at = text.find(marker);
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + marker.size());
}

RunOptions smallQuarantine() {
    // Under AddressSanitizer freed memory is held back for a while, which would read as growth.
    RunOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=8";
    return options;
}

TEST(EventLoadTest, HundredSessionsGetEveryLineInOrderWithFlatMemory) {
    const Json config = Json::parse(R"({"_name":"Root","apiPort":0,
        "_sources":[{"_type":"tail","_file":"load.log","_name":"load"}]})");
    FennockServer server(config, {"load.log"}, {}, smallQuarantine());
    const int port = server.port();
    ASSERT_GT(port, 0);

    std::vector<std::unique_ptr<EventClient>> clients;
    for (std::size_t i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<EventClient>(port));
        ASSERT_TRUE(clients.back()->next()) << "no greeting for session " << i;
        clients.back()->send(Json{{"log", "load"}});
        clients.back()->expectNoMoreReplies(true);
    }

    // One reader per session, each checking that the numbers come one after the other.
    std::vector<std::atomic<int>> received(kSessions);
    std::atomic<int> disorder{0}, ended{0};
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kSessions; ++i) {
        readers.emplace_back([&, i] {
            int expected = 1;
            while (expected <= 2 * kLinesPerPhase) {
                auto text = clients[i]->nextText(60s);
                if (!text) {
                    ++ended;
                    return;
                }
                int n = lineNumber(*text);
                if (n < 0) continue;  // a ping
                if (n != expected) ++disorder;
                expected = n + 1;
                received[i] = n;
            }
        });
    }
    auto allReached = [&](int n) {
        return eventually(
            [&] {
                if (ended > 0) return true;
                for (const auto& r : received) {
                    if (r < n) return false;
                }
                return true;
            },
            180s);
    };
    auto feed = [&](int from, int to) {
        // As fast as the file takes it, in chunks as a busy log grows.
        std::string chunk;
        for (int n = from; n <= to; ++n) {
            chunk += "load " + std::to_string(n) + " " + std::string(60, 'x') + "\n";
            if (n % 100 == 0 || n == to) {
                appendFile(server.dir() / "load.log", chunk);
                chunk.clear();
            }
        }
    };

    feed(1, kLinesPerPhase);
    ASSERT_TRUE(allReached(kLinesPerPhase));
    const long before = server.residentKiB();
    feed(kLinesPerPhase + 1, 2 * kLinesPerPhase);
    ASSERT_TRUE(allReached(2 * kLinesPerPhase));
    const long after = server.residentKiB();
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(ended, 0) << "sessions ended early";
    EXPECT_EQ(disorder, 0) << "lines missing or out of order";
    for (std::size_t i = 0; i < kSessions; ++i) EXPECT_EQ(received[i], 2 * kLinesPerPhase) << i;
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    // A second round of 300000 deliveries may not cost memory of its own.
    if (kMemoryTells) {
        EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;
    }
}

}  // namespace
}  // namespace fennock::test
