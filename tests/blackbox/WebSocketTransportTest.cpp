// The event WebSocket's transport over real sockets on 127.0.0.1: what clients decode from the
// frames the sessions build and write together (plain and compressed, small and large, in
// order across threads), the deflate agreement as it shows on the wire, Beast's own frames
// keeping their place among ours, the bytes a client sends along with its upgrade request,
// the limits on what clients send, and a stalled client dropped while another goes on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <random>
#include <thread>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "tests/support/InflateAlone.hpp"
#include "tests/support/TestSupport.hpp"
#include "web/EventProtocol.hpp"
#include "web/LineBatch.hpp"
#include "web/Listener.hpp"
#include "web/OutgoingMessage.hpp"
#include "web/ServerState.hpp"
#include "web/WebSocketSession.hpp"

namespace fennock::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using web::OutgoingMessage;
using Message = std::shared_ptr<const OutgoingMessage>;

Message message(std::string text) { return std::make_shared<const OutgoingMessage>(text); }

// Text of `size` bytes; `compressible` repeats a phrase, otherwise random letters and digits.
std::string textOf(std::size_t size, bool compressible, unsigned seed) {
    std::string text;
    std::mt19937 random(seed);
    static const char kPhrase[] = "GET /api/items HTTP/1.1 200 ";
    while (text.size() < size) {
        text += compressible ? kPhrase[text.size() % (sizeof kPhrase - 1)]
                             : static_cast<char>('0' + random() % 75);
    }
    return text;
}

// Random letters repeated at `distance`: only a window that long makes it compress.
std::string repeatedAtDistance(std::size_t distance, int repeats) {
    auto chunk = textOf(distance, false, 3);
    std::string text;
    for (int i = 0; i < repeats; ++i) text += chunk;
    return text;
}

// ---- The server side ----------------------------------------------------------------------

// Worker threads, the server state and (unless `listen` is false) the listener with its HTTP
// sessions, as the server runs them; sessions() gives the test the sessions to send through.
class SessionStack {
  public:
    explicit SessionStack(const web::ServerLimits& limits = {}, bool listen = true)
        : state_(std::make_shared<web::ServerState>(
              std::make_shared<connections::LogConnectionContainer>(
                  connections::ConnectionSpec::make()),
              limits)),
          work_(ioc_.get_executor()) {
        if (listen) {
            listener_ = std::make_shared<web::Listener>(ioc_, 0, state_);
            listener_->run();
        }
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~SessionStack() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        if (listener_) listener_->closeNow();
        state_->closeAll();
    }
    int port() const { return listener_->localPort(); }
    net::io_context& ioc() { return ioc_; }
    const std::shared_ptr<web::ServerState>& state() { return state_; }

    // The open sessions once there are `count` of them, oldest first.
    std::vector<std::shared_ptr<web::WebSocketSession>> sessions(std::size_t count = 1) {
        std::vector<std::shared_ptr<web::WebSocketSession>> open;
        eventually(
            [&] {
                open = state_->sessions();
                return open.size() == count;
            },
            20s);
        EXPECT_EQ(open.size(), count);
        return open;
    }
    bool sessionCountBecomes(std::size_t count) {
        return eventually([&] { return state_->sessions().size() == count; }, 30s);
    }

  private:
    net::io_context ioc_;
    std::shared_ptr<web::ServerState> state_;
    std::shared_ptr<web::Listener> listener_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// ---- Clients --------------------------------------------------------------------------------

// Beast's own client, as a program (or, with deflate, a browser) speaks to the server.
struct ClientOptions {
    bool deflate = false;
    int serverMaxWindowBits = 15;  // below 15: asked for in the offer
    int clientMaxWindowBits = 15;
    bool clientNoContextTakeover = false;
    std::optional<int> receiveBuffer = std::nullopt;
};

class BeastClient {
  public:
    BeastClient(int port, const ClientOptions& options = {}) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        if (options.receiveBuffer) {
            socket.set_option(net::socket_base::receive_buffer_size(*options.receiveBuffer));
        }
        socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        if (options.deflate) {
            websocket::permessage_deflate deflate;
            deflate.client_enable = true;
            deflate.server_max_window_bits = options.serverMaxWindowBits;
            deflate.client_max_window_bits = options.clientMaxWindowBits;
            deflate.client_no_context_takeover = options.clientNoContextTakeover;
            ws_.set_option(deflate);
        }
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), "/fennock/",
                            [this](error_code ec) { handshake_ = ec; });
        run();
        EXPECT_FALSE(handshake_) << handshake_.message();
        // The event protocol greets every session (no password here: "authOk"); the
        // transport's own messages come after it.
        if (!handshake_) {
            EXPECT_TRUE(read()) << "no greeting";
        }
    }

    const websocket::response_type& response() const { return response_; }

    // The next message's text, or nullopt when reading ended (closeCode() then tells why).
    std::optional<std::string> read() {
        std::optional<std::string> text;
        buffer_.consume(buffer_.size());
        bool done = false;
        ws_.async_read(buffer_, [&](error_code ec, std::size_t) {
            done = true;
            error_ = ec;
            if (!ec) text = beast::buffers_to_string(buffer_.data());
        });
        if (!run() || !done) {
            beast::get_lowest_layer(ws_).close();
            run();
            ADD_FAILURE() << "no message within the limit";
            return std::nullopt;
        }
        return text;
    }
    error_code error() const { return error_; }
    int closeCode() const { return ws_.reason().code; }

    void send(const std::string& payload, bool binary = false) {
        ws_.binary(binary);
        error_code written;
        ws_.async_write(net::buffer(payload), [&](error_code ec, std::size_t) { written = ec; });
        run();
        EXPECT_FALSE(written) << written.message();
    }

  private:
    bool run() {
        ioc_.restart();
        ioc_.run_for(30s);
        return ioc_.stopped();
    }

    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    error_code handshake_, error_;
};

// A client written out byte by byte, to see the frames exactly as they arrive.
class RawClient {
  public:
    struct Frame {
        bool rsv1;
        int opcode;
        std::string payload;
    };

    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{30, 0};  // a broken server fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        port_ = port;
    }
    ~RawClient() { ::close(fd_); }
    // Our end of the connection, as a client does after the closing handshake.
    void shutdown() { ::shutdown(fd_, SHUT_WR); }

    static std::string upgradeRequest(int port, const std::string& extensions) {
        std::string request = "GET /fennock/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
        if (!extensions.empty()) request += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
        return request + "\r\n";
    }

    // Sends the upgrade request and `after` in one write; returns the answer's header.
    std::string upgrade(const std::string& extensions, const std::string& after = {}) {
        write(upgradeRequest(port_, extensions) + after);
        while (received_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) return {};
        }
        const auto end = received_.find("\r\n\r\n") + 4;
        std::string header = received_.substr(0, end);
        received_.erase(0, end);
        // The event protocol's greeting ("authOk") is the first frame of every session.
        if (header.rfind("HTTP/1.1 101", 0) == 0) {
            EXPECT_TRUE(readFrame()) << "no greeting";
        }
        return header;
    }

    static std::string masked(int opcode, std::string_view payload) {
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() <= 0xffff) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) frame += static_cast<char>(payload.size() >> (8 * i));
        }
        const char key[4] = {0x5a, 0x13, 0x7e, 0x21};
        frame.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ key[i % 4];
        return frame;
    }

    void write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next frame; nullopt once the server has ended the connection.
    std::optional<Frame> readFrame() {
        auto need = [&](std::size_t n) {
            while (received_.size() < n) {
                if (!fill()) return false;
            }
            return true;
        };
        if (!need(2)) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
        EXPECT_TRUE(byte(0) & 0x80) << "every server frame is final";
        EXPECT_FALSE(byte(1) & 0x80) << "server frames are never masked";
        std::size_t length = byte(1) & 0x7f, header = 2;
        if (length == 126) {
            if (!need(4)) return std::nullopt;
            length = (std::size_t{byte(2)} << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (!need(10)) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
            header = 10;
        }
        if (!need(header + length)) return std::nullopt;
        Frame frame{(byte(0) & 0x40) != 0, byte(0) & 0x0f, received_.substr(header, length)};
        received_.erase(0, header + length);
        return frame;
    }

  private:
    bool fill() {
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::string received_;
};

// ---- Frames as clients see them -------------------------------------------------------------

TEST(WebSocketTransportTest, ClientsDecodeEveryMessageInOrder) {
    struct Case {
        std::string name;
        ClientOptions options;
    } cases[] = {
        {"plain", {}},
        {"deflate", {.deflate = true}},
        {"deflate, server window 10", {.deflate = true, .serverMaxWindowBits = 10}},
        {"deflate, client window 9 without context",
         {.deflate = true, .clientMaxWindowBits = 9, .clientNoContextTakeover = true}},
    };
    // Around the length boundaries of the frame header and of the copied frames, up to the
    // largest message a client may send and well beyond; random and compressible text.
    std::vector<std::string> texts;
    unsigned seed = 0;
    for (std::size_t size : {0u, 1u, 125u, 126u, 2000u, 2048u, 2049u, 65535u, 65536u, 300000u}) {
        for (bool compressible : {true, false}) texts.push_back(textOf(size, compressible, ++seed));
    }
    for (unsigned i = 0; i < 500; ++i) texts.push_back(textOf(100 + i % 150, i % 2, ++seed));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStack stack;
        BeastClient client(stack.port(), c.options);
        auto session = stack.sessions().front();
        // One hand-over for the lot, then single sends from two threads at once, each
        // thread's own in its order.
        std::vector<Message> batch;
        for (const auto& text : texts) batch.push_back(message(text));
        session->send(std::move(batch));
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    session->send(message("thread " + std::to_string(t) + " " + std::to_string(i)));
                }
            });
        }
        for (auto& sender : senders) sender.join();

        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto text = client.read();
            ASSERT_TRUE(text) << "message " << i << ": " << client.error().message();
            ASSERT_EQ(text->size(), texts[i].size()) << "message " << i;
            EXPECT_TRUE(*text == texts[i]) << "message " << i;
        }
        int next[2] = {0, 0};
        for (int i = 0; i < 600; ++i) {
            auto text = client.read();
            ASSERT_TRUE(text) << client.error().message();
            const int t = (*text)[7] - '0';
            ASSERT_TRUE(t == 0 || t == 1) << *text;
            EXPECT_EQ(*text, "thread " + std::to_string(t) + " " + std::to_string(next[t]++));
        }
        // What the client sends (compressed, for these clients) reaches the session, which
        // stays open.
        client.send(textOf(65536, true, 99));
        session->send(message("still open"));
        EXPECT_EQ(client.read(), "still open");
    }
}

TEST(WebSocketTransportTest, BatchesAndSelectionsOfThemGoOutWholeAndInOrder) {
    // As the fan-out hands them over: the events of a read, built together, and a selection
    // of them, each session holding the batch rather than each event. Together they need
    // several gather writes, so a write ends inside a run.
    std::vector<std::string> lines;
    std::vector<std::string_view> views;
    for (unsigned i = 0; i < 3000; ++i) {
        lines.push_back(std::to_string(i) + " " + textOf(i % 7 == 0 ? 400 : 150, i % 2, i));
    }
    for (const auto& line : lines) views.push_back(line);
    const web::LineEventWriter writer("src", {"Root", "src"});
    struct Selection {
        std::shared_ptr<const web::LineBatch> batch;
        std::vector<const OutgoingMessage*> messages;
    };
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflate" : "plain");
        SessionStack stack;
        BeastClient client(stack.port(), {.deflate = deflate});
        auto session = stack.sessions().front();
        std::vector<std::string> expected;
        {
            auto batch = std::make_shared<const web::LineBatch>(writer, views);
            auto every3rd = std::make_shared<Selection>();
            every3rd->batch = batch;
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < views.size(); i += 3) {
                every3rd->messages.push_back(batch->messages()[i]);
                bytes += batch->messages()[i]->text().size();
            }
            session->send(message("first"));
            expected.emplace_back("first");
            session->send(web::MessageRun{batch, batch->messages(), batch->textBytes()});
            for (auto line : views) expected.push_back(writer.event(line));
            session->send(web::MessageRun{every3rd, every3rd->messages, bytes});
            for (std::size_t i = 0; i < views.size(); i += 3)
                expected.push_back(writer.event(views[i]));
            session->send(message("last"));
            expected.emplace_back("last");
        }  // from here on only the session keeps the batch
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto text = client.read();
            ASSERT_TRUE(text) << "message " << i << ": " << client.error().message();
            ASSERT_EQ(*text, expected[i]) << "message " << i;
        }
    }
}

TEST(WebSocketTransportTest, TheDeflateAgreementShowsOnTheWire) {
    const std::string line =
        R"({"action":"line","line":"GET /index.html HTTP/1.1 200 GET /index.html HTTP/1.1",)"
        R"("connection":"access","path":["Servers","access"]})";
    std::string longLine = line;
    while (longLine.size() < OutgoingMessage::kCompressFrom) longLine.insert(28, "GET / ");
    // Compresses only with a window of at least 3000 bytes: a frame made for a larger window
    // than the client granted does not inflate.
    const std::string far = repeatedAtDistance(3000, 6);
    struct Case {
        std::string offer;
        std::optional<std::string> answer;  // nullopt: not agreed, every frame plain
        int windowBits;
    } cases[] = {
        {"permessage-deflate; client_max_window_bits",
         "permessage-deflate; server_no_context_takeover", 15},
        {"permessage-deflate; server_max_window_bits=10",
         "permessage-deflate; server_no_context_takeover; server_max_window_bits=10", 10},
        {"permessage-deflate; server_max_window_bits=12; server_no_context_takeover",
         "permessage-deflate; server_no_context_takeover; server_max_window_bits=12", 12},
        {"permessage-deflate; server_max_window_bits=8", std::nullopt, 0},
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate",
         "permessage-deflate; server_no_context_takeover", 15},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offer);
        SessionStack stack;
        RawClient client(stack.port());
        const std::string header = client.upgrade(c.offer);
        ASSERT_EQ(header.rfind("HTTP/1.1 101", 0), 0u) << header;
        static const std::string kField = "Sec-WebSocket-Extensions: ";
        const auto at = header.find(kField);
        if (c.answer) {
            ASSERT_NE(at, std::string::npos) << header;
            EXPECT_EQ(
                header.substr(at + kField.size(), header.find("\r\n", at) - at - kField.size()),
                *c.answer);
        } else {
            EXPECT_EQ(at, std::string::npos) << header;
        }
        auto session = stack.sessions().front();
        const std::vector<std::string> texts = {line, "{}", far, longLine, far};
        for (const auto& text : texts) session->send(message(text));
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 20));
            auto frame = client.readFrame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->opcode, 1);
            // Compressed where agreed and worth it (not the short line, nor "{}"); every
            // compressed frame inflates on its own, with a fresh inflater and the granted
            // window.
            EXPECT_EQ(frame->rsv1,
                      c.windowBits != 0 && text.size() >= OutgoingMessage::kCompressFrom);
            EXPECT_EQ(frame->rsv1 ? inflateAlone(frame->payload, c.windowBits) : frame->payload,
                      text);
        }
    }
}

// ---- Beast's frames among ours ----------------------------------------------------------------

TEST(WebSocketTransportTest, PongsAndTheCloseKeepTheirPlaceAmongTheMessages) {
    SessionStack stack;
    RawClient client(stack.port());
    ASSERT_EQ(client.upgrade("permessage-deflate").rfind("HTTP/1.1 101", 0), 0u);
    auto session = stack.sessions().front();
    constexpr int kMessages = 20000;
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            const auto n = static_cast<unsigned>(i);
            session->send(message(textOf(50 + n % 300, n % 3 == 0, n) + " #" + std::to_string(i)));
        }
    });
    // Pings while the messages stream in, then our close; the server's frames must each be
    // whole, in order, with the pongs between messages and nothing after the close frame.
    int pingsSent = 0, pongs = 0, next = 0;
    bool closeSent = false, closeReceived = false;
    while (auto frame = client.readFrame()) {
        ASSERT_FALSE(closeReceived) << "a frame after the close frame";
        if (frame->opcode == 0xA) {
            EXPECT_EQ(frame->payload, "ping " + std::to_string(pongs++));
            continue;
        }
        if (frame->opcode == 0x8) {
            closeReceived = true;
            EXPECT_EQ(frame->payload.substr(0, 2), "\x03\xe8");
            continue;
        }
        ASSERT_EQ(frame->opcode, 1);
        std::string text =
            frame->rsv1 ? inflateAlone(frame->payload, 15).value_or("?") : frame->payload;
        ASSERT_EQ(text.substr(text.rfind(" #")), " #" + std::to_string(next)) << text;
        ++next;
        if (next % 500 == 0 && pingsSent < 20) {
            client.write(RawClient::masked(0x9, "ping " + std::to_string(pingsSent++)));
        }
        if (next == kMessages / 2) {
            client.write(RawClient::masked(0x8, "\x03\xe8"));
            closeSent = true;
        }
    }
    sender.join();
    client.shutdown();
    EXPECT_TRUE(closeSent);
    EXPECT_TRUE(closeReceived);
    EXPECT_GE(next, kMessages / 2);
    EXPECT_EQ(pongs, pingsSent);
    EXPECT_TRUE(stack.sessionCountBecomes(0));
}

// ---- Bytes sent with the upgrade -----------------------------------------------------------

// Accepts one connection itself, reads the upgrade request as the HTTP session does, and hands
// the session whatever the read took in beyond it.
class DirectAccept {
  public:
    explicit DirectAccept(SessionStack& stack)
        : acceptor_(stack.ioc(), {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, &stack] {
            tcp::socket socket(net::make_strand(stack.ioc()));
            error_code ec;
            acceptor_.accept(socket, ec);
            http::request<http::string_body> request;
            beast::flat_buffer buffer;
            if (!ec) http::read(socket, buffer, request, ec);
            leftover_.set_value(ec ? 0 : buffer.size());
            if (ec) return;
            auto executor = socket.get_executor();
            auto session =
                std::make_shared<web::WebSocketSession>(std::move(socket), stack.state());
            net::dispatch(executor, [session, request = std::move(request),
                                     buffered = std::move(buffer)]() mutable {
                session->run(std::move(request), std::move(buffered));
            });
        });
    }
    ~DirectAccept() {
        // Wakes an accept that is still waiting (a test that failed before connecting).
        net::io_context ioc;
        tcp::socket poke(ioc);
        error_code ignored;
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    // How many bytes the HTTP read had taken in beyond the request.
    std::size_t leftover() { return leftoverFuture_.get(); }

  private:
    tcp::acceptor acceptor_;
    std::promise<std::size_t> leftover_;
    std::future<std::size_t> leftoverFuture_ = leftover_.get_future();
    std::thread thread_;
};

TEST(WebSocketTransportTest, FramesSentWithTheUpgradeRequestAreRead) {
    {
        SCOPED_TRACE("a text frame and a ping in the packet of the upgrade");
        SessionStack stack({}, false);
        DirectAccept accept(stack);
        RawClient client(accept.port());
        const std::string header = client.upgrade(
            "", RawClient::masked(0x1, R"({"log":"web"})") + RawClient::masked(0x9, "early"));
        ASSERT_EQ(header.rfind("HTTP/1.1 101", 0), 0u) << header;
        EXPECT_GT(accept.leftover(), 0u) << "the read took in the frames";
        auto pong = client.readFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        EXPECT_EQ(pong->payload, "early");
        EXPECT_EQ(stack.sessions().size(), 1u);
    }
    {
        SCOPED_TRACE("the start of a message too large, with the rest after it");
        SessionStack stack({}, false);
        DirectAccept accept(stack);
        RawClient client(accept.port());
        const std::string frame = RawClient::masked(0x1, std::string(65537, 'a'));
        ASSERT_EQ(client.upgrade("", frame.substr(0, 300)).rfind("HTTP/1.1 101", 0), 0u);
        client.write(frame.substr(300));
        auto close = client.readFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_EQ(close->payload.substr(0, 2), "\x03\xf1") << "1009";
    }
}

// ---- Limits ------------------------------------------------------------------------------

TEST(WebSocketTransportTest, BinaryMessagesAreIgnoredUpToTheLimit) {
    SessionStack stack;
    {
        BeastClient client(stack.port(), {.deflate = true});
        auto session = stack.sessions().front();
        client.send(std::string(65536, 'b'), true);
        session->send(message("after binary"));
        EXPECT_EQ(client.read(), "after binary");
        client.send(std::string(65537, 'b'), true);
        EXPECT_FALSE(client.read());
        EXPECT_EQ(client.closeCode(), 1009);
    }
    EXPECT_TRUE(stack.sessionCountBecomes(0));
}

TEST(WebSocketTransportTest, AStalledClientIsDroppedWhileAnotherReadsOn) {
    web::ServerLimits limits;
    limits.maxQueuedMessages = 2000;
    SessionStack stack(limits);
    BeastClient reader(stack.port(), {.deflate = true});
    RawClient stalled(stack.port());  // upgrades, then never reads
    stalled.upgrade("permessage-deflate");
    auto sessions = stack.sessions(2);
    // As the fan-out does it: each message built once, then handed to every session; never
    // far ahead of the reader, which must stay inside the queue's bound.
    constexpr int kMessages = 20000;
    std::atomic<int> read{0};
    std::thread fanOut([&] {
        for (int i = 0; i < kMessages; ++i) {
            while (i - read.load() > 500) std::this_thread::sleep_for(1ms);
            auto event =
                message(textOf(1000, false, static_cast<unsigned>(i)) + " #" + std::to_string(i));
            for (const auto& session : sessions) session->send(event);
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        auto text = reader.read();
        ASSERT_TRUE(text) << reader.error().message();
        ASSERT_EQ(text->substr(text->rfind(" #")), " #" + std::to_string(i));
        ++read;
    }
    fanOut.join();
    EXPECT_TRUE(stack.sessionCountBecomes(1)) << "the stalled session is gone";
    // The one left is the reader's (the order of the two sessions is the server's).
    stack.state()->sessions().front()->send(message("still here"));
    EXPECT_EQ(reader.read(), "still here");
}

TEST(WebSocketTransportTest, SendingToAnEndedSessionIsHarmless) {
    SessionStack stack;
    std::shared_ptr<web::WebSocketSession> session;
    {
        BeastClient client(stack.port());
        session = stack.sessions().front();
    }
    ASSERT_TRUE(stack.sessionCountBecomes(0));
    session->send(message("late"));
    session->send(std::vector<Message>{message("later"), message("latest")});
    session->send(std::make_shared<const std::string>("as text"));
    session->close(websocket::close_code::normal);
    session.reset();
    // The server goes on: a new client is served.
    BeastClient next(stack.port());
    stack.sessions().front()->send(std::make_shared<const std::string>("hello"));
    EXPECT_EQ(next.read(), "hello");
}

}  // namespace
}  // namespace fennock::test
