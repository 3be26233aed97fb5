// Server messages as a client decodes them: frame headers at the length boundaries, and the
// compressed frames, which must each inflate on their own (no context is kept between
// messages) with the window the client granted, and be shared by every sender.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/InflateAlone.hpp"
#include "web/OutgoingMessage.hpp"

namespace fennock::web {
namespace {

using test::inflateAlone;

struct Decoded {
    bool fin = false;
    bool rsv1 = false;
    int opcode = -1;
    bool masked = true;
    std::uint64_t length = 0;
    std::size_t headerSize = 0;
};

Decoded decodeHeader(std::string_view header) {
    Decoded d;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header.at(i)); };
    d.fin = byte(0) & 0x80;
    d.rsv1 = byte(0) & 0x40;
    d.opcode = byte(0) & 0x0f;
    d.masked = byte(1) & 0x80;
    d.length = byte(1) & 0x7f;
    d.headerSize = 2;
    if (d.length == 126) {
        d.length = (std::uint64_t{byte(2)} << 8) | byte(3);
        d.headerSize = 4;
    } else if (d.length == 127) {
        d.length = 0;
        for (std::size_t i = 0; i < 8; ++i) d.length = (d.length << 8) | byte(2 + i);
        d.headerSize = 10;
    }
    return d;
}

// Text that compresses well only with a long window: random bytes repeated at a distance.
std::string repeatedAtDistance(std::size_t distance, int repeats) {
    std::mt19937 random(7);
    std::string chunk;
    for (std::size_t i = 0; i < distance; ++i) chunk += static_cast<char>('a' + random() % 26);
    std::string text;
    for (int i = 0; i < repeats; ++i) text += chunk;
    return text;
}

TEST(OutgoingMessageTest, PlainFramesCarryTheTextWithTheRightLength) {
    struct Case {
        std::size_t size;
        std::size_t headerSize;
    } cases[] = {{0, 2}, {1, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {300000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const OutgoingMessage message(std::string(c.size, 'x'));
        const auto frame = message.frame();
        const auto header = decodeHeader(frame.header);
        EXPECT_TRUE(header.fin);
        EXPECT_FALSE(header.rsv1);
        EXPECT_FALSE(header.masked) << "a server never masks";
        EXPECT_EQ(header.opcode, 1);
        EXPECT_EQ(header.headerSize, c.headerSize);
        EXPECT_EQ(frame.header.size(), c.headerSize);
        EXPECT_EQ(header.length, c.size);
        EXPECT_EQ(frame.payload, message.text());
    }
}

TEST(OutgoingMessageTest, CompressedFramesInflateAloneWithTheGrantedWindow) {
    const std::string lineEvent =
        R"({"action":"line","line":"10.0.0.7 - - [01/May/2024:10:00:00 +0000] \"GET )"
        R"(/static/js/app.min.js?v=20240501 HTTP/1.1\" 200 87002 \"https://example.org/\" )"
        R"(\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) )"
        R"(Chrome/120.0 Safari/537.36\"","connection":"access","path":["Servers","web","access"]})";
    ASSERT_GE(lineEvent.size(), OutgoingMessage::kCompressFrom);
    struct Case {
        std::string name;
        std::string text;
        int windowBits;
    } cases[] = {
        {"line event", lineEvent, 15},
        {"line event, small window", lineEvent, 9},
        {"repeats at 3000 bytes, window 15", repeatedAtDistance(3000, 4), 15},
        // Built for a 1 KiB window, the repeats at 3000 bytes cannot be referred to; a frame
        // built for 15 bits would fail to inflate here.
        {"repeats at 3000 bytes, window 10", repeatedAtDistance(3000, 4), 10},
        {"large", repeatedAtDistance(100, 2000), 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutgoingMessage message(c.text);
        const auto frame = message.frame(c.windowBits);
        const auto header = decodeHeader(frame.header);
        EXPECT_TRUE(header.fin);
        EXPECT_TRUE(header.rsv1) << "compressed";
        EXPECT_EQ(header.opcode, 1);
        EXPECT_EQ(header.length, frame.payload.size());
        EXPECT_LT(frame.size(), message.frame().size());
        EXPECT_EQ(inflateAlone(frame.payload, c.windowBits), c.text);
        // Asked again, the same bytes: built once.
        EXPECT_EQ(message.frame(c.windowBits).payload.data(), frame.payload.data());
    }
    // The window matters: built for 15 bits, the far repeats do not inflate within 10.
    const OutgoingMessage far(repeatedAtDistance(3000, 4));
    EXPECT_EQ(inflateAlone(far.frame(15).payload, 10), std::nullopt);
}

TEST(OutgoingMessageTest, ShortMessagesAndThoseThatDoNotShrinkGoUncompressed) {
    std::mt19937 random(1);
    std::string noise;
    for (int i = 0; i < 4000; ++i) noise += static_cast<char>(random());
    // Would shrink, but is too short to be worth compressing.
    const std::string shortLine(OutgoingMessage::kCompressFrom - 1, 'a');
    for (const std::string& text : {std::string(), std::string("{}"), shortLine, noise}) {
        SCOPED_TRACE(text.size());
        const OutgoingMessage message(text);
        const auto frame = message.frame(15);
        EXPECT_FALSE(decodeHeader(frame.header).rsv1);
        EXPECT_EQ(frame.payload, text);
    }
}

TEST(OutgoingMessageTest, OutOfRangeWindowsGetThePlainFrame) {
    const OutgoingMessage message(std::string(1000, 'a'));
    for (int bits : {0, 8, 16, -1}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(message.frame(bits).payload.data(), message.text().data());
    }
}

TEST(OutgoingMessageTest, AMessageThatFitsASmallWindowIsCompressedOnceForEveryLargerOne) {
    const OutgoingMessage message(repeatedAtDistance(100, 5));  // 500 bytes: fits 10 bits
    const auto frame = message.frame(10);
    ASSERT_TRUE(decodeHeader(frame.header).rsv1);
    for (int bits : {10, 11, 12, 15}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(message.frame(bits).payload.data(), frame.payload.data());
        EXPECT_EQ(inflateAlone(message.frame(bits).payload, bits), message.text());
    }
    // A smaller window than the text needs gets its own frame, valid within that window.
    EXPECT_NE(message.frame(9).payload.data(), frame.payload.data());
    EXPECT_EQ(inflateAlone(message.frame(9).payload, 9), message.text());
}

TEST(OutgoingMessageTest, SendersOnManyThreadsShareOneCompressedFrame) {
    const std::string text = repeatedAtDistance(200, 50);
    for (int round = 0; round < 20; ++round) {
        auto message = std::make_shared<const OutgoingMessage>(text);
        std::vector<const char*> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < seen.size(); ++t) {
            threads.emplace_back([&, t] {
                auto frame = message->frame(t % 2 ? 15 : 12);
                EXPECT_EQ(inflateAlone(frame.payload, t % 2 ? 15 : 12), text);
                seen[t] = frame.payload.data();
            });
        }
        for (auto& thread : threads) thread.join();
        for (std::size_t t = 2; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[t % 2]);
        EXPECT_NE(seen[0], seen[1]) << "one frame per window size";
    }
}

}  // namespace
}  // namespace fennock::web
