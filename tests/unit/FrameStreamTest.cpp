// The layer under Beast's WebSocket stream, driven in memory: the session's prebuilt frames
// go out in one write and never interleave with Beast's own frames (pongs, close), nothing
// follows a close frame, and bytes read before the upgrade are read first.

#include <gtest/gtest.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/FrameStream.hpp"
#include "web/OutgoingMessage.hpp"

namespace fennock::web {
namespace {

using TestStream = beast::test::stream;

// A client frame (clients always mask).
std::string maskedFrame(int opcode, std::string_view payload) {
    std::string frame;
    // The top bit marks the frame as final, so a text message (opcode 0x1) starts with 0x81 and
    // needs no continuation frame.
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        // A 7-bit length field of 126 announces a 16-bit length, high byte first: 300 bytes are
        // written as 126, 0x01, 0x2c. Two bytes reach up to 65535, so payloads must stay within
        // that.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    // The key repeats by payload position: byte 4 is combined with key[0] again. The receiver
    // undoes it with the same XOR, using the key sent just before the payload.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ key[i % 4];
    return frame;
}

// A server frame as read off the wire.
struct WireFrame {
    int opcode;
    std::string payload;
};

// Splits unmasked server frames; fails the test on anything that is not one.
std::vector<WireFrame> splitFrames(std::string_view bytes) {
    std::vector<WireFrame> frames;
    while (!bytes.empty()) {
        // The cast keeps bytes from 0x80 up positive; as a signed char they would spoil the shift
        // and the length below. at() throws on a header that is cut short instead of reading past
        // the end.
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
        EXPECT_TRUE(byte(0) & 0x80) << "final";
        EXPECT_FALSE(byte(1) & 0x80) << "unmasked";
        std::size_t length = byte(1) & 0x7f, header = 2;
        if (length == 126) {
            length = (std::size_t{byte(2)} << 8) | byte(3);
            header = 4;
        }
        // Stops here because remove_prefix beyond the end of the view is undefined, and substr
        // would quietly return a shortened payload.
        if (bytes.size() < header + length) {
            ADD_FAILURE() << "cut frame";
            break;
        }
        frames.push_back({byte(0) & 0x0f, std::string(bytes.substr(header, length))});
        bytes.remove_prefix(header + length);
    }
    return frames;
}

// Joins a server and a client WebSocket through in-memory sockets, with the layer under test on
// the server side only. Both share one io_context that runs on the test's own thread, so handlers
// run only inside run() or runUntil() and may use the test's locals without locking.
class FrameStreamTest : public ::testing::Test {
  protected:
    FrameStreamTest() : server_(ioc_), client_(ioc_) {
        client_.next_layer().connect(serverSocket());
        error_code accepted, handshaken;
        // Both halves of the handshake are started before the context runs, since each waits for
        // bytes from the other; a blocking call on this single thread would never return.
        server_.async_accept([&](error_code ec) { accepted = ec; });
        client_.async_handshake("localhost", "/", [&](error_code ec) { handshaken = ec; });
        ioc_.run();
        // A context that ran out of work stays stopped, and a later run() would return at once
        // without this.
        ioc_.restart();
        EXPECT_FALSE(accepted) << accepted.message();
        EXPECT_FALSE(handshaken) << handshaken.message();
    }

    // Runs the handlers until `done` holds (or nothing is left to run).
    void runUntil(const std::function<bool()>& done) {
        ioc_.restart();
        // The condition is checked between handlers, so a read left pending at the end does not
        // hold up the test. A result of 0 means no work is left or 30 seconds passed without a
        // handler; the check below then fails.
        while (!done() && ioc_.run_one_for(std::chrono::seconds(30)) > 0) {
        }
        EXPECT_TRUE(done());
    }

    // The first step leaves the WebSocket stream for the frame layer, the second leaves that for
    // the in-memory socket, where writes can be counted and limited in size.
    TestStream& serverSocket() { return server_.next_layer().next_layer(); }
    FrameStream<TestStream>& layer() { return server_.next_layer(); }

    // Frames of `messages` ready for one write; the messages must outlive the write.
    std::vector<net::const_buffer> framesOf(
        const std::vector<std::shared_ptr<const OutgoingMessage>>& messages) {
        // Each message adds two buffers, header then payload, so 30 messages make a sequence of 60
        // buffers.
        std::vector<net::const_buffer> buffers;
        for (const auto& message : messages) {
            auto frame = message->frame();
            buffers.emplace_back(frame.header.data(), frame.header.size());
            buffers.emplace_back(frame.payload.data(), frame.payload.size());
        }
        return buffers;
    }

    static std::vector<std::shared_ptr<const OutgoingMessage>> numbered(int from, int count) {
        std::vector<std::shared_ptr<const OutgoingMessage>> messages;
        for (int i = from; i < from + count; ++i) {
            messages.push_back(
                std::make_shared<const OutgoingMessage>("message " + std::to_string(i)));
        }
        return messages;
    }

    // Declared before the streams so that it is built before them and destroyed after them, as
    // they refer to it.
    net::io_context ioc_;
    websocket::stream<FrameStream<TestStream>> server_;
    websocket::stream<TestStream> client_;
};

TEST_F(FrameStreamTest, ABatchOfFramesGoesOutInOneWrite) {
    auto messages = numbered(0, 30);
    auto frames = framesOf(messages);
    // The handshake has already written to this socket, so only the difference counts.
    const auto writesBefore = serverSocket().nwrite();
    error_code result;
    std::size_t written = 0;
    layer().asyncWriteFrames(frames, [&](error_code ec, std::size_t n) {
        result = ec;
        written = n;
    });
    ioc_.run();
    ioc_.restart();
    EXPECT_FALSE(result);
    EXPECT_EQ(written, net::buffer_size(frames));
    EXPECT_EQ(serverSocket().nwrite() - writesBefore, 1u);

    // The context has run dry, so the whole batch already lies in the client's socket and these
    // blocking reads find their data without any handler running.
    beast::flat_buffer buffer;
    for (int i = 0; i < 30; ++i) {
        client_.read(buffer);
        EXPECT_TRUE(client_.got_text());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "message " + std::to_string(i));
        buffer.consume(buffer.size());
    }
}

TEST_F(FrameStreamTest, BeastsPongWaitsForTheBatchInFlightAndGoesBeforeTheNext) {
    // A few bytes per write, so that the ping arrives while the first batch is still going out.
    serverSocket().write_size(7);
    beast::flat_buffer serverBuffer;
    // Beast handles control frames only while a read is in progress, so this read stays open
    // although no message ever arrives for it.
    server_.async_read(serverBuffer, [](error_code, std::size_t) {});  // answers pings

    auto first = numbered(0, 20), second = numbered(20, 20);
    auto firstFrames = framesOf(first), secondFrames = framesOf(second);
    int batchesDone = 0;
    layer().asyncWriteFrames(firstFrames, [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        ++batchesDone;
        // Started while the pong waits: it must go after it.
        layer().asyncWriteFrames(secondFrames, [&](error_code ec2, std::size_t) {
            EXPECT_FALSE(ec2);
            ++batchesDone;
        });
    });
    client_.async_ping("are you there", [](error_code ec) { EXPECT_FALSE(ec); });

    int received = 0;
    std::vector<int> pongsAfter;
    client_.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        EXPECT_EQ(payload, "are you there");
        pongsAfter.push_back(received);
    });
    beast::flat_buffer buffer;
    std::function<void(error_code, std::size_t)> onRead = [&](error_code ec, std::size_t) {
        ASSERT_FALSE(ec) << ec.message();  // an interleaved pong would corrupt the stream
        // `received` is raised only after this check, so it is both the number of messages seen so
        // far and the number expected next.
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "message " + std::to_string(received));
        buffer.consume(buffer.size());
        if (++received < 40) client_.async_read(buffer, onRead);
    };
    client_.async_read(buffer, onRead);
    // The last read and the last write completion may run in either order, so both are waited for.
    runUntil([&] { return received == 40 && batchesDone == 2; });

    EXPECT_EQ(batchesDone, 2);
    EXPECT_EQ(received, 40);
    // The first batch holds messages 0 to 19. A smaller number would mean the pong cut into that
    // batch, 40 that the second batch overtook it, and a second entry that it was sent twice.
    EXPECT_EQ(pongsAfter, std::vector<int>{20});
}

TEST_F(FrameStreamTest, NothingFollowsBeastsCloseFrame) {
    serverSocket().write_size(7);
    beast::flat_buffer serverBuffer;
    error_code readEnd;
    server_.async_read(serverBuffer, [&](error_code ec, std::size_t) { readEnd = ec; });

    auto first = numbered(0, 10), later = numbered(10, 10);
    auto firstFrames = framesOf(first), laterFrames = framesOf(later);
    error_code laterResult;
    layer().asyncWriteFrames(firstFrames, [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        // Started from the first batch's completion, when the reply to the client's close is due.
        // It must end with an error and put no bytes on the wire.
        layer().asyncWriteFrames(laterFrames,
                                 [&](error_code ec2, std::size_t) { laterResult = ec2; });
    });
    // The client closes while the first batch goes out; read what the server sends raw.
    TestStream& raw = client_.next_layer();
    // The payload is the close code 1000 (0x03e8), high byte first. Writing below the client's
    // WebSocket stream leaves that stream unaware of the close, so it consumes none of the
    // server's bytes and they can be collected raw.
    net::write(raw, net::buffer(maskedFrame(0x8, "\x03\xe8")));
    std::string wire;
    std::array<char, 512> chunk;
    // The handlers are fresh lambdas: the test stream moves from a handler given as lvalue.
    std::function<void()> readRaw = [&] {
        raw.async_read_some(net::buffer(chunk), [&](error_code ec, std::size_t n) {
            wire.append(chunk.data(), n);
            if (!ec) readRaw();
        });
    };
    readRaw();
    // Waits for an error in both results: a later batch that succeeded would leave `laterResult`
    // false and fail here.
    runUntil([&] { return readEnd && laterResult; });

    EXPECT_EQ(readEnd, websocket::error::closed);
    EXPECT_EQ(laterResult, websocket::error::closed);
    auto frames = splitFrames(wire);
    // Ten messages of the first batch and one close frame; a frame of the later batch would raise
    // the count.
    ASSERT_EQ(frames.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(frames[i].payload, "message " + std::to_string(i));
    }
    EXPECT_EQ(frames.back().opcode, 0x8) << "the close frame comes last";
}

TEST_F(FrameStreamTest, BufferedBytesAreReadFirst) {
    beast::flat_buffer early;
    const std::string bytes = maskedFrame(0x1, "sent with the upgrade") + maskedFrame(0x9, "p");
    net::buffer_copy(early.prepare(bytes.size()), net::buffer(bytes));
    early.commit(bytes.size());
    // Must come before the server's first read, and after the handshake, whose own reads would
    // otherwise take these bytes.
    layer().setBuffered(std::move(early));
    client_.text(true);
    // Sent before the server reads at all, so both sources hold data and the order seen below is
    // the layer's choice.
    client_.write(net::buffer(std::string("sent after it")));

    std::vector<std::string> read;
    std::vector<std::string> pings;
    server_.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        // Copied, as the payload view is valid only during the callback.
        if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    beast::flat_buffer buffer;
    std::function<void(error_code, std::size_t)> onRead = [&](error_code ec, std::size_t) {
        ASSERT_FALSE(ec) << ec.message();
        read.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        // The first read ends with the first text message; the buffered ping behind it is handled
        // by the second read, on the way to the socket's message.
        if (read.size() < 2) server_.async_read(buffer, onRead);
    };
    server_.async_read(buffer, onRead);
    runUntil([&] { return read.size() == 2; });
    EXPECT_EQ(read, (std::vector<std::string>{"sent with the upgrade", "sent after it"}));
    EXPECT_EQ(pings, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace fennock::web
