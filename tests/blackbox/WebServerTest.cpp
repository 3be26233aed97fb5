// The embedded web server as browsers and other programs meet it: the interface's files and
// their types, routing, methods, the port rules, and the WebSocket upgrade with its limits and
// origin rule. Most cases run against the real program; the limits that take minutes by
// default (idle and write time-outs, slow requests) and the stop run in-process with short
// limits.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <optional>
#include <thread>

#include "base/Json.hpp"
#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "tests/support/TestSupport.hpp"
#include "web/APIWebServer.hpp"
#include "web/Listener.hpp"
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

// Upper bound for each client wait. The server is on the same machine, so a wait normally ends
// long before this and reaching it means that something hangs.
constexpr auto kClientTimeout = 10s;

// Reads the interface's file from the source tree, so a served body can be compared byte for byte
// with what was embedded.
std::string embeddedSource(const std::string& path) {
    return readFile(sourceDir() / "web" / "fennock" / path);
}

// The same for files that come from npm packages; these must be installed under web/node_modules
// for the comparison to work.
std::string packageFile(const std::string& path) {
    return readFile(sourceDir() / "web" / "node_modules" / path);
}

// The cast keeps only the low 16 bits, so callers pass a port from 0 to 65535. A "no port" value
// of -1 would turn into 65535.
tcp::endpoint loopback(int port) {
    return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Runs the client's pending asynchronous work for at most `limit`; false when it did not end.
bool runFor(net::io_context& ioc, std::chrono::milliseconds limit) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything. The restart lets one context serve call after call.
    ioc.restart();
    ioc.run_for(limit);
    // run_for returns either at the limit, with work still pending, or because no work is left,
    // which marks the context as stopped. After false, handlers are still waiting and may refer to
    // the caller's locals.
    return ioc.stopped();
}

// ---- HTTP client ------------------------------------------------------------------------

struct Request {
    http::verb method;
    std::string target;
    // The version as Beast counts it: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
};

Request get(std::string target) { return {http::verb::get, std::move(target), 11}; }

// A client with one connection, made in the constructor, which throws when the connect fails.
// Calls to fetch() go over that same connection one after another, so an answer with wrong framing
// would spoil the following ones.
class HttpClient {
  public:
    explicit HttpClient(int port) : stream_(ioc_), port_(port) {
        stream_.expires_after(kClientTimeout);
        stream_.connect(loopback(port));
    }

    // Chains an asynchronous write and read and runs both to their end before returning. The
    // handlers capture the request, the parser and the error by reference, which works because
    // runFor() drives them on this thread while those locals exist.
    http::response<http::string_body> fetch(const Request& r) {
        http::request<http::empty_body> request{r.method, r.target, r.version};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        if (r.version == 11) request.keep_alive(true);
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        // The answer to HEAD states a Content-Length but carries no body. Without the skip the
        // parser would wait for those bytes, or take the start of the next answer for them.
        parser.skip(r.method == http::verb::head);
        error_code ec;
        http::async_write(stream_, request, [&](error_code e, std::size_t) {
            if (e) {
                ec = e;
                return;
            }
            // Reading starts only after the whole request went out. A failed write keeps its own
            // error in ec and starts no read, so the context runs dry and the error is reported
            // below.
            http::async_read(stream_, buffer_, parser,
                             [&](error_code e2, std::size_t) { ec = e2; });
        });
        stream_.expires_after(kClientTimeout);
        EXPECT_TRUE(runFor(ioc_, kClientTimeout));
        EXPECT_FALSE(ec) << r.target << ": " << ec.message();
        return parser.release();
    }

    // True when the server ends the connection within the limit.
    bool closedByServer(std::chrono::milliseconds limit = kClientTimeout) {
        // Reads straight from the socket and expects nothing but the end of the stream. Bytes that
        // arrive instead give no error, so a connection that still delivers data counts as not
        // closed.
        std::array<char, 256> chunk;
        error_code ec;
        stream_.expires_never();
        stream_.socket().async_read_some(net::buffer(chunk),
                                         [&](error_code e, std::size_t) { ec = e; });
        if (!runFor(ioc_, limit)) {
            // The read is still pending and points at chunk and ec on this stack frame. Closing
            // the stream cancels it, and the second run lets its handler finish before the frame
            // goes away.
            stream_.close();
            runFor(ioc_, kClientTimeout);
            return false;
        }
        // A reset counts as a close too: TCP may send one instead of a plain end when the server
        // closes with unread data.
        return ec == net::error::eof || ec == net::error::connection_reset;
    }

  private:
    // Declared before the stream that uses it, so it is constructed first and destroyed last.
    net::io_context ioc_;
    beast::tcp_stream stream_;
    // Kept between fetches, because a read may take in bytes past the end of one answer, and they
    // belong to the next.
    beast::flat_buffer buffer_;
    int port_;
};

// Uses a fresh connection that ends with the temporary client, so neither a refusal nor an
// HTTP/1.0 request can affect the next call.
http::response<http::string_body> fetch(int port, const Request& r) {
    return HttpClient(port).fetch(r);
}

// Sends raw bytes and collects whatever comes back until the server closes (or the limit).
struct RawExchange {
    std::string received;
    // Stays false when the limit runs out, when reading stops after the header, and when reading
    // fails with an error other than an end or a reset.
    bool closedByServer = false;
};

// With `headOnly`, reading stops at the end of the first response's header.
RawExchange exchangeRaw(int port, const std::string& bytes, std::chrono::milliseconds limit,
                        bool headOnly = false) {
    // Works below the HTTP library, so that requests no proper client would send, such as
    // unfinished or malformed ones, can go out as they are.
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(loopback(port));
    error_code ignored;  // the server may refuse a request before it has all of it
    net::write(socket, net::buffer(bytes), ignored);
    RawExchange result;
    std::array<char, 4096> chunk;
    // A std::function rather than a plain lambda, because the handler has to name itself to start
    // the next read. It refers to the locals here, which stay alive while runFor() runs it.
    std::function<void(error_code, std::size_t)> onRead = [&](error_code ec, std::size_t n) {
        result.received.append(chunk.data(), n);
        if (ec) {
            result.closedByServer = ec == net::error::eof || ec == net::error::connection_reset;
            return;
        }
        // The search covers everything received so far, since the blank line may be split over two
        // reads. Returning without a new read leaves the context without work, so runFor() ends
        // before its limit.
        if (headOnly && result.received.find("\r\n\r\n") != std::string::npos) return;
        socket.async_read_some(net::buffer(chunk), onRead);
    };
    socket.async_read_some(net::buffer(chunk), onRead);
    runFor(ioc, limit);
    return result;
}

// ---- WebSocket client -------------------------------------------------------------------

struct WsOptions {
    static WsOptions deflating() {
        WsOptions o;
        o.deflate = true;
        return o;
    }
    static WsOptions from(std::optional<std::string> origin, std::optional<std::string> host) {
        WsOptions o;
        o.origin = std::move(origin);
        o.host = std::move(host);
        return o;
    }
    static WsOptions slowReader() {
        WsOptions o;
        o.receiveBuffer = 4096;
        return o;
    }

    // When absent, no Origin header is sent, as is usual for programs that are not browsers.
    std::optional<std::string> origin;
    std::optional<std::string> host;  // the Host header; 127.0.0.1:port when absent
    bool deflate = false;
    std::string target = "/fennock/";
    std::optional<int> receiveBuffer;  // a small one makes a client that stalls quickly
};

// A WebSocket client whose constructor goes through the whole upgrade. A refused upgrade does not
// throw but is kept, so a test can look at open() and at the status in response(). Reads, writes
// and closes are then made one at a time from the test's thread.
class WsClient {
  public:
    WsClient(int port, const WsOptions& options = {}) : ws_(ioc_) {
        // The socket is opened by hand instead of by connect, because the receive buffer has to be
        // set before the connection exists to limit the window offered to the server from the
        // start.
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        if (options.receiveBuffer) {
            socket.set_option(net::socket_base::receive_buffer_size(*options.receiveBuffer));
        }
        socket.connect(loopback(port));
        if (options.deflate) {
            websocket::permessage_deflate deflate;
            // This only offers compression in the handshake. Whether it is used depends on the
            // server's answer.
            deflate.client_enable = true;
            ws_.set_option(deflate);
        }
        if (options.origin) {
            // Must be set before the handshake, since the decorator is applied to the upgrade
            // request while that is being built. The origin is copied into it and does not depend
            // on the options' lifetime.
            ws_.set_option(websocket::stream_base::decorator(
                [origin = *options.origin](websocket::request_type& request) {
                    request.set(http::field::origin, origin);
                }));
        }
        const std::string host = options.host.value_or("127.0.0.1:" + std::to_string(port));
        // The server's answer is stored in response_ also when it declines the upgrade, which is
        // how a 403 can be checked.
        ws_.async_handshake(response_, host, options.target,
                            [this](error_code ec) { handshakeError_ = ec; });
        EXPECT_TRUE(runFor(ioc_, kClientTimeout));
    }

    // Tells how the handshake ended and does not change when the connection closes later.
    bool open() const { return !handshakeError_; }
    const websocket::response_type& response() const { return response_; }

    // Writes synchronously and throws when the connection has failed, so a session that ended too
    // early shows as a failing test.
    void sendText(const std::string& text) {
        ws_.text(true);
        ws_.write(net::buffer(text));
    }

    struct Received {
        std::optional<std::string> text;  // a message, or
        error_code error;                 // why reading ended
        // Keeps -1 when the connection ended without a close frame or the wait timed out, so it
        // never equals a real status.
        int closeCode = -1;               // the server's close status, when it sent one
    };

    // Waits for one message. Pings and close frames from the server are answered only while a read
    // or a close is running. A time-out closes the connection, so the client cannot be used after
    // it.
    Received read(std::chrono::milliseconds limit = kClientTimeout) {
        Received result;
        beast::flat_buffer buffer;
        bool done = false;
        ws_.async_read(buffer, [&](error_code ec, std::size_t) {
            done = true;
            if (ec) {
                result.error = ec;
            } else {
                result.text = beast::buffers_to_string(buffer.data());
            }
        });
        if (!runFor(ioc_, limit) || !done) {
            beast::get_lowest_layer(ws_).close();
            // The cancelled read has to run its handler while buffer and result still exist. The
            // handler stores its own error, so the time-out is written after this run and not
            // before it.
            runFor(ioc_, kClientTimeout);
            result.error = beast::error::timeout;
        }
        // The stream has a close reason only when the read ended through a closing handshake; with
        // other errors the code stays -1.
        if (result.error == websocket::error::closed) result.closeCode = ws_.reason().code;
        return result;
    }

    // Ends the connection without a closing handshake, as a browser tab that is killed.
    void drop() {
        // Errors are ignored because the server may have ended the connection already. No close
        // frame is sent, so the server sees just the end of the TCP stream.
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    // Reads past the server's messages (its greeting, pings) to the end of the connection.
    Received readToEnd(std::chrono::milliseconds limit = kClientTimeout) {
        // The limit holds for each message and not for the sum, so a server that keeps sending
        // prolongs the loop. An empty message also counts as a message, since only the presence of
        // the text is tested.
        Received received;
        do {
            received = read(limit);
        } while (received.text);
        return received;
    }

    // Our closing handshake; the close status the server answered with.
    int close() {
        // Gives -1 when the handshake fails or does not end in time. While it waits for the
        // server's close frame, the stream reads and discards messages that arrive first.
        int code = -1;
        ws_.async_close(websocket::close_code::normal, [&](error_code ec) {
            if (!ec) code = ws_.reason().code;
        });
        runFor(ioc_, kClientTimeout);
        return code;
    }

  private:
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    error_code handshakeError_;
};

// ---- The program under test ----------------------------------------------------------------

// The digits of the first "http://127.0.0.1:<digits>/" in `text`.
std::optional<std::string> loopbackPort(const std::string& text) {
    const std::string prefix = "http://127.0.0.1:";
    // Goes on after an address without usable digits, so an unfinished or odd one does not hide a
    // later match.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t start = at + prefix.size();
        std::size_t end = start;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > start && end < text.size() && text[end] == '/') {
            return text.substr(start, end - start);
        }
    }
    return std::nullopt;
}

// The program started with a configuration of its own and no sources.
class Program {
  public:
    // The file is written before the start, as the program gets its path on the command line.
    explicit Program(const Json& config) {
        writeFile(dir_ / "config.json", config.dump());
        RunOptions options;
        options.cwd = dir_.path();
        process_ = startFennock({"-f", (dir_ / "config.json").string()}, options);
    }

    // The port of the address list; fails the test when none appears.
    int port() {
        std::string port;  // copied out: the output text changes once the wait is over
        bool found = process_->waitForErr([&](const std::string& err) {
            auto inText = loopbackPort(err);
            if (inText) port = *inText;
            return inText.has_value();
        });
        EXPECT_TRUE(found) << "no address in: " << process_->err();
        // The failed expectation does not end the test, so a value must come back; -1 stands for
        // no port.
        return found ? std::stoi(port) : -1;
    }

    Process& process() { return *process_; }

  private:
    // Declared before the process, so the directory with the configuration is removed only after
    // the process object is gone.
    TempDir dir_;
    std::unique_ptr<Process> process_;
};

// The port is a Json value, so a test can give it as a number or as text.
Json configWithPort(const Json& port) {
    return Json{{"_sources", Json::array()}, {"apiPort", port}};
}

class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = program_.port(); }
    // Each test gets a program of its own. Port 0 lets the system choose a free one, so tests
    // running side by side do not collide, and SetUp() learns the real port from the address list.
    Program program_{configWithPort(0)};
    int port_ = -1;
};

TEST_F(WebServerTest, InterfaceFilesAreServedWithTheirTypes) {
    const std::string index = embeddedSource("index.html");
    const std::string icon = embeddedSource("fennock.ico");
    // Several targets lead to one file: "/" is the index, the query and fragment are cut off, and
    // %69 decodes to "i", so "/%69ndex.html" is "/index.html". "/favicon.ico" gives the bytes of
    // fennock.ico.
    struct Case {
        std::string target;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"/", "text/html; charset=UTF-8", index},
        {"/index.html", "text/html; charset=UTF-8", index},
        {"/index.html?reload=1#top", "text/html; charset=UTF-8", index},
        {"/%69ndex.html", "text/html; charset=UTF-8", index},
        {"/favicon.ico", "image/x-icon; charset=UTF-8", icon},
        {"/fennock.ico", "image/x-icon; charset=UTF-8", icon},
        {"/index.js", "text/javascript; charset=UTF-8", embeddedSource("index.js")},
        {"/jquery.min.js", "text/javascript; charset=UTF-8",
         packageFile("jquery/dist/jquery.min.js")},
        {"/node_modules/xterm/lib/xterm.js", "text/javascript; charset=UTF-8",
         packageFile("xterm/lib/xterm.js")},
        {"/node_modules/xterm/css/xterm.css", "text/css; charset=UTF-8",
         packageFile("xterm/css/xterm.css")},
        {"/node_modules/xterm-addon-fit/lib/xterm-addon-fit.js", "text/javascript; charset=UTF-8",
         packageFile("xterm-addon-fit/lib/xterm-addon-fit.js")},
        {"/node_modules/xterm/package.json", "application/json; charset=UTF-8",
         packageFile("xterm/package.json")},
        {"/node_modules/xterm/LICENSE", "application/octet-stream; charset=UTF-8",
         packageFile("xterm/LICENSE")},
        {"/node_modules/xterm-addon-fit/LICENSE", "application/octet-stream; charset=UTF-8",
         packageFile("xterm-addon-fit/LICENSE")},
        {"/rec.png", "image/png; charset=UTF-8", embeddedSource("rec.png")},
        {"/2933617.png", "image/png; charset=UTF-8", embeddedSource("2933617.png")},
        {"/led-red.svg", "image/svg+xml; charset=UTF-8", embeddedSource("led-red.svg")},
    };
    HttpClient client(port_);  // one kept-alive connection for all of them
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = client.fetch(get(c.target));
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[http::field::content_type], c.contentType);
        // Compared inside EXPECT_TRUE, so a mismatch prints this short message and not two whole
        // files.
        EXPECT_TRUE(response.body() == c.body) << "body differs from the file";
    }
}

TEST_F(WebServerTest, PicturesAreThereAtTheirSizes) {
    // PNG width and height sit at bytes 16 to 23 of the header.
    auto pngSize = [](const std::string& png) {
        // Joins four bytes with the most significant first: 00 00 02 00 gives 512. The casts to
        // unsigned char keep a byte of 0x80 or more from being sign-extended into the other bits.
        auto at = [&](std::size_t i) {
            return (static_cast<unsigned char>(png[i]) << 24) |
                   (static_cast<unsigned char>(png[i + 1]) << 16) |
                   (static_cast<unsigned char>(png[i + 2]) << 8) |
                   static_cast<unsigned char>(png[i + 3]);
        };
        // The size test keeps the reads up to byte 23 within the text. Anything that is no PNG
        // gives 0 by 0, which equals none of the expected sizes.
        return png.size() > 24 && png.compare(1, 3, "PNG") == 0
                   ? std::pair<unsigned, unsigned>(at(16), at(20))
                   : std::pair<unsigned, unsigned>(0, 0);
    };
    struct Case {
        std::string name;
        unsigned size;
    } cases[] = {{"icon-16.png", 16},   {"icon-32.png", 32},    {"icon-64.png", 64},
                 {"icon-128.png", 128}, {"icon-256.png", 256},  {"2933617.png", 512},
                 {"rec.png", 64},       {"eraser-32.png", 32},  {"ip.png", 32},
                 {"about.png", 64},     {"terminal-32.png", 32}};
    HttpClient client(port_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client.fetch(get("/" + c.name));
        ASSERT_EQ(response.result_int(), 200);
        EXPECT_EQ(pngSize(response.body()), std::make_pair(c.size, c.size));
    }
    // The icon file: an ICO directory of five images, 16 to 128 pixels.
    auto ico = client.fetch(get("/fennock.ico")).body();
    // Six bytes of header and five entries of 16 bytes make 86. A shorter body ends the test here,
    // before the lines below index into it.
    ASSERT_GT(ico.size(), 6u + 5 * 16);
    // Three little-endian 16-bit numbers: 0, the type 1 for icons, and 5 images. The explicit
    // length is needed because the text contains zero bytes.
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\5\0", 6));
    std::vector<int> sizes;
    for (std::size_t i = 0; i < 5; ++i) {
        // The first byte of an entry is the image's width. The entries start at 6, 22, 38, 54 and
        // 70.
        sizes.push_back(static_cast<unsigned char>(ico[6 + 16 * i]));
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
    for (const char* svg : {"/led-grey.svg", "/led-green.svg", "/led-red.svg"}) {
        EXPECT_NE(client.fetch(get(svg)).body().find("<svg"), std::string::npos) << svg;
    }
}

TEST_F(WebServerTest, RoutesAndMethodsGiveTheirStatus) {
    // The cases pin down where one rule ends and the next begins. "/fennock" and paths below it
    // belong to the event endpoint, except "/fennock/api" and what is below that. "/fennock/apix"
    // merely starts with the same letters and is still the endpoint's, while "/fennockx" is an
    // ordinary missing file. A POST below the reserved path gives 404 and not 405, so the path
    // counts before the method there.
    struct Case {
        http::verb method;
        std::string target;
        unsigned version;
        int status;
    } cases[] = {
        {http::verb::get, "/INDEX.HTML", 11, 404},  // names are case-sensitive
        {http::verb::get, "/missing.txt", 11, 404},
        {http::verb::get, "/node_modules/", 11, 404},
        {http::verb::get, "/fennock/api", 11, 404},  // reserved
        {http::verb::get, "/fennock/api/x", 11, 404},
        {http::verb::post, "/fennock/api/x", 11, 404},
        {http::verb::get, "/fennock/", 11, 405},  // the event endpoint wants an upgrade
        {http::verb::get, "/fennock", 11, 405},
        {http::verb::get, "/fennock/index.html", 11, 405},
        {http::verb::get, "/fennock/apix", 11, 405},
        {http::verb::get, "/fennock/", 10, 400},
        {http::verb::post, "/", 11, 405},
        {http::verb::put, "/index.html", 11, 405},
        {http::verb::delete_, "/index.html", 11, 405},
        {http::verb::get, "/fennockx", 11, 404},  // a file name, not the endpoint
        {http::verb::get, "/index.html", 10, 200},
        {http::verb::get, "/%zz", 11, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " HTTP/" +
                     (c.version == 10 ? "1.0" : "1.1"));
        auto response = fetch(port_, {c.method, c.target, c.version});
        EXPECT_EQ(response.result_int(), c.status);
        // Refusals carry neither a body nor a content type, whatever their status.
        if (c.status != 200) {
            EXPECT_EQ(response.body(), "");
            EXPECT_EQ(response.count(http::field::content_type), 0u);
        }
    }
}

TEST_F(WebServerTest, HeadAnswersLikeGetWithoutBody) {
    HttpClient client(port_);
    const std::string index = embeddedSource("index.html");
    auto head = client.fetch({http::verb::head, "/", 11});
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_type], "text/html; charset=UTF-8");
    // HEAD has to announce the length that GET would send, although nothing follows the header.
    EXPECT_EQ(head[http::field::content_length], std::to_string(index.size()));
    EXPECT_EQ(head.body(), "");
    // The connection is still in step: the next answer is whole.
    EXPECT_EQ(client.fetch(get("/")).body(), index);
    EXPECT_EQ(client.fetch({http::verb::head, "/nothing", 11}).result_int(), 404);
}

TEST_F(WebServerTest, WebSocketMessagesUpToTheLimitAreTakenLargerOnesClose1009) {
    {
        WsClient client(port_);
        ASSERT_TRUE(client.open());
        // Exactly 64 KiB, the largest message that is accepted. The server reads it before the
        // close frame that follows, so a status of 1000 shows that it was taken.
        client.sendText(std::string(65536, 'a'));
        EXPECT_EQ(client.close(), 1000);  // the session was still open and closed normally
    }
    {
        WsClient client(port_);
        ASSERT_TRUE(client.open());
        // One byte over the limit. The greeting may arrive before the close frame, which is why
        // the reading goes on to the end.
        client.sendText(std::string(65537, 'a'));
        auto received = client.readToEnd();
        EXPECT_EQ(received.closeCode, 1009) << received.error.message();
    }
    {
        // Compression does not get round the limit: it holds for the inflated message.
        WsClient client(port_, WsOptions::deflating());
        ASSERT_TRUE(client.open());
        // Equal bytes shrink to a small fraction of the limit on the wire, so only a check of the
        // inflated size can give 1009 here.
        client.sendText(std::string(65537, 'b'));
        EXPECT_EQ(client.readToEnd().closeCode, 1009);
    }
}

TEST_F(WebServerTest, DeflateIsAcceptedWhenOffered) {
    WsClient plain(port_);
    ASSERT_TRUE(plain.open());
    EXPECT_EQ(plain.response().result_int(), 101);
    // The server must not name an extension that the client did not offer; a client would have to
    // fail the connection.
    EXPECT_EQ(plain.response().count(http::field::sec_websocket_extensions), 0u);

    WsClient deflating(port_, WsOptions::deflating());
    ASSERT_TRUE(deflating.open());
    EXPECT_NE(std::string(deflating.response()[http::field::sec_websocket_extensions])
                  .find("permessage-deflate"),
              std::string::npos);
    deflating.sendText(std::string(1000, 'c'));  // a compressed message is read like any other
    EXPECT_EQ(deflating.close(), 1000);
}

TEST_F(WebServerTest, UpgradesFromOtherSitesAreRefused) {
    const std::string port = std::to_string(port_);
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool accepted;
    } cases[] = {
        {std::nullopt, std::nullopt, true},  // programs send no Origin
        {"http://127.0.0.1:" + port, std::nullopt, true},
        {"HTTP://LocalHost:" + port, "localhost:" + port, true},
        {"http://fennock.example", "fennock.example:80", true},
        {"https://fennock.example", "fennock.example", true},
        {"https://fennock.example:443", "FENNOCK.example", true},
        {"http://[::1]:" + port, "[::1]:" + port, true},
        {"http://evil.example:" + port, std::nullopt, false},
        {"http://127.0.0.1:1", std::nullopt, false},
        {"http://127.0.0.1", std::nullopt, false},
        {"https://127.0.0.1:" + port + "0", std::nullopt, false},
        {"null", std::nullopt, false},
        {"http://127.0.0.1.evil.example:" + port, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("no Origin") + " to " + c.host.value_or("127.0.0.1"));
        WsClient client(port_, WsOptions::from(c.origin, c.host));
        EXPECT_EQ(client.open(), c.accepted);
        EXPECT_EQ(client.response().result_int(), c.accepted ? 101 : 403);
    }
}

TEST(WebServerPortTest, APortGivenAsTextIsUsed) {
    const int port = freePort();
    // The number goes into the configuration as a quoted string, and the program has to listen on
    // that very port.
    Program program(configWithPort(std::to_string(port)));
    EXPECT_EQ(program.port(), port);
    EXPECT_EQ(fetch(port, get("/")).result_int(), 200);
}

TEST(WebServerPortTest, AStartFailureIsReportedAndTheProgramRunsOn) {
    // A port somebody else listens on, and one that does not exist.
    net::io_context ioc;
    // The acceptor binds and listens in its constructor, so the port is taken without the context
    // ever running. It must live as long as the loop.
    tcp::acceptor blocker(ioc, tcp::endpoint(net::ip::address_v4::any(), 0));
    const int taken = blocker.local_endpoint().port();
    struct Case {
        Json port;
        std::string report;
    } cases[] = {
        {taken, "Failed to bind to"},
        {70000, "port out of range:70000"},
        {-1, "port out of range:-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.dump());
        Program program(configWithPort(c.port));
        // The report is awaited first. Checking for an exit before it could pass simply because
        // the program had not yet tried to open the port.
        EXPECT_TRUE(program.process().waitForErrText(c.report)) << program.process().err();
        // Still running: no exit within a short wait.
        EXPECT_EQ(program.process().wait(300ms), std::nullopt);
    }
}

// ---- In-process cases ---------------------------------------------------------------------

// A server of this process, for the rules that need short limits or a look inside.
class InProcessServer {
  public:
    // The server gets a root container without sources. The limits can be shortened here, which
    // lets a time-out be tested within a fraction of a second.
    explicit InProcessServer(long long port, const web::ServerLimits& limits = {}) {
        auto root = std::make_shared<connections::LogConnectionContainer>(
            connections::ConnectionSpec::make(Json{{"_sources", Json::array()}}));
        server_ = web::APIWebServer::create(
            root, {connections::ConnectionSpec::make(Json{{"apiPort", port}}), port, limits});
    }
    // Stops the server also when a test returns early at a failed assertion. A test may have
    // called stop() itself, so this relies on a repeated stop being harmless.
    ~InProcessServer() { server_->stop(); }
    web::APIWebServer& operator*() { return *server_; }
    web::APIWebServer* operator->() { return server_.get(); }

  private:
    std::shared_ptr<web::APIWebServer> server_;
};

TEST(WebServerInProcessTest, ThePortIsTheConfiguredOneWithinItsRange) {
    const int freeNow = freePort();
    // 65536 is the first number past the range. A port that cannot be used does not make the
    // construction fail; it shows as a local port of -1.
    struct Case {
        long long port;
        int expected;  // 0: chosen by the system
    } cases[] = {
        {0, 0}, {freeNow, freeNow}, {70000, -1}, {65536, -1}, {-5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        InProcessServer server(c.port);
        if (c.expected == 0) {
            EXPECT_GE(server->getLocalPort(), 1);
            EXPECT_EQ(fetch(server->getLocalPort(), get("/")).result_int(), 200);
        } else {
            EXPECT_EQ(server->getLocalPort(), c.expected);
        }
    }
}

TEST(WebServerInProcessTest, ATakenPortLeavesTheServerWithoutListener) {
    net::io_context ioc;
    tcp::acceptor blocker(ioc, tcp::endpoint(net::ip::address_v4::any(), 0));
    InProcessServer server(blocker.local_endpoint().port());
    // The server object exists and can be asked and stopped even though nothing listens.
    EXPECT_EQ(server->getLocalPort(), -1);
    server->stop();
    server->stop();  // once is enough, twice is harmless
}

TEST(WebServerInProcessTest, StopClosesTheListenerAndEverySession) {
    InProcessServer server(0);
    const int port = server->getLocalPort();
    // One idle kept-alive HTTP connection and one open WebSocket are held across the stop, so both
    // kinds of session have to be ended by it.
    HttpClient http(port);
    EXPECT_EQ(http.fetch(get("/")).result_int(), 200);
    WsClient ws(port);
    ASSERT_TRUE(ws.open());

    server->stop();
    EXPECT_NE(ws.readToEnd().error, error_code()) << "the session ends";
    EXPECT_TRUE(http.closedByServer());
    net::io_context ioc;
    tcp::socket socket(ioc);
    error_code refused;
    // The overload with an error code does not throw, so the refusal can be checked as a value.
    socket.connect(loopback(port), refused);
    EXPECT_TRUE(refused) << "nothing listens any more";
}

TEST(WebServerInProcessTest, AnIdleSessionIsClosedWith1001) {
    web::ServerLimits limits;
    limits.idleTimeout = 400ms;
    InProcessServer server(0, limits);
    WsClient client(server->getLocalPort());
    ASSERT_TRUE(client.open());
    // Traffic keeps it open: a message now and then for longer than the time-out.
    auto last = std::chrono::steady_clock::now();
    // Eight messages 100 ms apart take 800 ms, twice the time-out. If a message did not restart
    // the idle time, the session would close about halfway through the loop.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        client.sendText("{}");
        last = std::chrono::steady_clock::now();
    }
    auto received = client.readToEnd();
    EXPECT_EQ(received.closeCode, 1001) << received.error.message();
    EXPECT_GE(std::chrono::steady_clock::now() - last, limits.idleTimeout);
}

TEST(WebServerInProcessTest, SlowAndOversizedRequestsAreCutOff) {
    web::ServerLimits limits;
    limits.requestTimeout = 300ms;
    InProcessServer server(0, limits);
    const int port = server->getLocalPort();

    // The blank line that ends a header is missing, so the server goes on waiting for the rest.
    // The close has to come from its 300 ms limit, well within the 10 s allowed here.
    auto trickle = exchangeRaw(port, "GET / HTTP/1.1\r\nHost: x\r\n", 10s);
    EXPECT_TRUE(trickle.closedByServer) << "an unfinished request ends in a close";
    auto silent = exchangeRaw(port, "", 10s);
    EXPECT_TRUE(silent.closedByServer) << "so does a connection that sends nothing";

    // A header field of 20000 bytes has to be answered with 431. Reading stops after the answer's
    // header, since the status is what counts here and not the close.
    auto huge = exchangeRaw(
        port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n", 10s,
        true);
    // rfind with position 0 looks for a match at the very start only, so this tests how the answer
    // begins.
    EXPECT_EQ(huge.received.rfind("HTTP/1.1 431", 0), 0u) << huge.received;
    // Announces 1000000 bytes but sends 100000 and then nothing more. The 413 therefore has to
    // come without the server waiting for the whole body.
    auto body = exchangeRaw(
        port,
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'b'),
        10s, true);
    EXPECT_EQ(body.received.rfind("HTTP/1.1 413", 0), 0u) << body.received;
    auto garbage = exchangeRaw(port, "\x01\x02 nonsense\r\n\r\n", 10s, true);
    EXPECT_EQ(garbage.received.rfind("HTTP/1.1 400", 0), 0u) << garbage.received;
}

// The listener, HTTP and WebSocket sessions and the state, without the server around them, so
// the test can send through a session as the fan-out will.
class SessionStack {
  public:
    // Sets up the state, a listener on a port chosen by the system, and the work guard, in the
    // order in which the members are declared. The threads start last, when everything their
    // handlers use exists.
    explicit SessionStack(const web::ServerLimits& limits)
        : state_(std::make_shared<web::ServerState>(
              std::make_shared<connections::LogConnectionContainer>(
                  connections::ConnectionSpec::make()),
              limits)),
          listener_(std::make_shared<web::Listener>(ioc_, 0, state_)),
          work_(ioc_.get_executor()) {
        listener_->run();
        // With two threads, handlers can run at the same time, so the sessions have to keep their
        // own work in order.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~SessionStack() {
        // The threads are joined before the listener and the sessions are closed, so these calls
        // cannot overlap with a handler. Without the stop, run() would go on for as long as an
        // accept or a read is pending and the join would hang.
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        listener_->closeNow();
        state_->closeAll();
    }
    int port() const { return listener_->localPort(); }

    // The one open session, once the server state knows it.
    std::shared_ptr<web::WebSocketSession> session() {
        // The client can see its upgrade accepted slightly before the session is in the list,
        // hence the polling, for at most about 10 s (1000 times 10 ms). The result is null after
        // that, so callers check it.
        for (int i = 0; i < 1000; ++i) {
            auto sessions = state_->sessions();
            if (!sessions.empty()) return sessions.front();
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    bool waitUntilNoSession() {
        // Waits for about 20 s at most. That is far more than the short limits set in the tests,
        // so false means that the session was not dropped.
        for (int i = 0; i < 2000; ++i) {
            if (state_->sessions().empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

  private:
    net::io_context ioc_;
    std::shared_ptr<web::ServerState> state_;
    std::shared_ptr<web::Listener> listener_;
    // Keeps run() from returning while no operation is pending.
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

TEST(WebSocketSessionTest, MessagesArriveInTheOrderSent) {
    SessionStack stack({});
    WsClient client(stack.port());
    ASSERT_TRUE(client.open());
    auto session = stack.session();
    ASSERT_TRUE(session);
    // The greeting has to be taken off first, or it would be compared with "m0" below.
    ASSERT_TRUE(client.read().text) << "the greeting of a server without password";
    // Sent from several threads in turn, never waited for.
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            // The text is handed over as a shared pointer to a constant string, so the session can
            // hold on to it after this loop has moved on.
            session->send(std::make_shared<const std::string>("m" + std::to_string(i)));
        }
    });
    // All hundred messages are handed over before the first one is read, so they have to wait in
    // the session's queue without loss or reordering.
    other.join();
    for (int i = 0; i < 100; ++i) {
        auto received = client.read();
        ASSERT_TRUE(received.text) << received.error.message();
        EXPECT_EQ(*received.text, "m" + std::to_string(i));
    }
    // The going_away status is 1001 on the wire. It is sent after the hundred messages were read,
    // so nothing is left to overtake.
    session->close(websocket::close_code::going_away);
    EXPECT_EQ(client.readToEnd().closeCode, 1001);
    session.reset();
    EXPECT_TRUE(stack.waitUntilNoSession());
}

// However a session ends, it leaves the server's session list, even while something still
// holds the session (as a send in flight does).
TEST(WebSocketSessionTest, AClosedSessionLeavesTheSessionList) {
    SessionStack stack({});
    for (const char* ending : {"client closes", "client drops", "server closes"}) {
        SCOPED_TRACE(ending);
        WsClient client(stack.port());
        ASSERT_TRUE(client.open());
        // This reference lives to the end of the round, so the session object still exists while
        // the list is expected to become empty.
        auto session = stack.session();
        ASSERT_TRUE(session);
        const std::string how = ending;
        if (how == "client closes") {
            EXPECT_EQ(client.close(), 1000);
        } else if (how == "client drops") {
            client.drop();
        } else {
            session->close(websocket::close_code::going_away);
            EXPECT_EQ(client.readToEnd().closeCode, 1001);
        }
        // One stack serves all three rounds. The list has to be empty before the next round, or
        // session() could return the old session in place of the new one.
        EXPECT_TRUE(stack.waitUntilNoSession());
        session->send(std::make_shared<const std::string>("late"));  // harmless
    }
}

TEST(WebSocketSessionTest, AStalledClientIsDropped) {
    // A message far larger than the socket buffers, to a client that never reads.
    auto big = std::make_shared<const std::string>(8 * 1024 * 1024, 'x');
    {
        SCOPED_TRACE("past the write time-out");
        web::ServerLimits limits;
        // The 8 MiB message cannot fit into the socket buffers of a client that does not read, so
        // the write stays unfinished and has to be given up after 300 ms.
        limits.writeTimeout = 300ms;
        SessionStack stack(limits);
        WsClient client(stack.port(), WsOptions::slowReader());
        ASSERT_TRUE(client.open());
        stack.session()->send(big);
        EXPECT_TRUE(stack.waitUntilNoSession());
    }
    {
        SCOPED_TRACE("past the queue's bound");
        web::ServerLimits limits;
        // The write time-out keeps its long default here, so the bound is what has to end the
        // session. The big message blocks the connection, and ten more are twice what the queue of
        // five may hold.
        limits.maxQueuedMessages = 5;
        SessionStack stack(limits);
        WsClient client(stack.port(), WsOptions::slowReader());
        ASSERT_TRUE(client.open());
        auto session = stack.session();
        session->send(big);
        for (int i = 0; i < 10; ++i) session->send(std::make_shared<const std::string>("line"));
        session.reset();
        EXPECT_TRUE(stack.waitUntilNoSession());
    }
}

}  // namespace
}  // namespace fennock::test
