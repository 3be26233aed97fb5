// Session keys: their alphabet, their length and their randomness, also when many threads draw
// keys at once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/SessionKeys.hpp"

namespace fennock::web {
namespace {

bool isKeyLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(GenerateBigAlphaKey, LettersOfTheGivenLength) {
    EXPECT_EQ(generateBigAlphaKey(0), "");
    EXPECT_EQ(generateBigAlphaKey(-3), "");
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        std::string key = generateBigAlphaKey(32);
        ASSERT_EQ(key.size(), 32u);
        for (char c : key) {
            ASSERT_TRUE(isKeyLetter(c)) << key;
            seen.insert(c);
        }
    }
    // 6400 draws from 52 letters reach every letter unless the source is broken.
    EXPECT_EQ(seen.size(), 52u);
    EXPECT_NE(generateBigAlphaKey(32), generateBigAlphaKey(32));
}

TEST(GenerateBigAlphaKey, ManyThreadsDrawDistinctKeysAtOnce) {
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kKeysEach = 200;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (std::size_t i = 0; i < kKeysEach; ++i) drawn[t].push_back(generateBigAlphaKey(16));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& keys : drawn) {
        for (const auto& key : keys) {
            ASSERT_EQ(key.size(), 16u);
            for (char c : key) ASSERT_TRUE(isKeyLetter(c)) << key;
            distinct.insert(key);
        }
    }
    // 52^16 possible keys: a repeat among 1600 means the threads shared a draw.
    EXPECT_EQ(distinct.size(), kThreads * kKeysEach);
}

}  // namespace
}  // namespace fennock::web
