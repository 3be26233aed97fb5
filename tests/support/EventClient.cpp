#include "tests/support/EventClient.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

namespace fennock::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// Runs pending asynchronous work for at most `limit`; false when it did not end.
bool runFor(net::io_context& ioc, std::chrono::milliseconds limit) {
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    ioc.restart();
    ioc.run_for(limit);
    return ioc.stopped();
}

}  // namespace

EventClient::EventClient(int port, Options options) : ws_(ioc_), options_(options) {
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Opened by hand so that the receive buffer is set before connecting: TCP settles its window
    // scaling while the connection is made.
    socket.open(tcp::v4(), ec);
    if (options.receiveBuffer) {
        socket.set_option(net::socket_base::receive_buffer_size(*options.receiveBuffer), ec);
    }
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    // A failure is recorded, not thrown: open_ stays false, reads then give nullopt at once and
    // closeCode() gives -1.
    if (ec) {
        ADD_FAILURE() << "connect: " << ec.message();
        return;
    }
    // Compression is offered in the upgrade request, so the option has to be set before the
    // handshake.
    if (options.deflate) {
        websocket::permessage_deflate deflate;
        deflate.client_enable = true;
        ws_.set_option(deflate);
    }
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/fennock/",
                        [&](error_code e) { ec = e; });
    if (!runFor(ioc_, 20s) || ec) {
        ADD_FAILURE() << "handshake: " << ec.message();
        return;
    }
    open_ = true;
}

EventClient::~EventClient() { drop(); }

void EventClient::sendText(const std::string& text) {
    ws_.text(true);
    error_code ec;
    ws_.write(net::buffer(text), ec);
    EXPECT_FALSE(ec) << "send: " << ec.message();
}

void EventClient::sendBinary(const std::string& bytes) {
    ws_.binary(true);
    error_code ec;
    ws_.write(net::buffer(bytes), ec);
    EXPECT_FALSE(ec) << "send: " << ec.message();
}

std::optional<std::string> EventClient::nextText(std::chrono::milliseconds limit) {
    if (ended_ || !open_) return std::nullopt;
    beast::flat_buffer buffer;
    error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](error_code e, std::size_t) {
        done = true;
        ec = e;
    });
    // The pending read refers to buffer, ec and done in this stack frame, so drop() must let its
    // handler finish before we return.
    if (!runFor(ioc_, limit) || !done) {
        // Nothing came: the read is abandoned with the connection.
        drop();
        return std::nullopt;
    }
    if (ec) {
        ended_ = true;
        // Only a close frame from the server carries a status; after any other read error
        // closeCode_ stays -1.
        if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

std::optional<Json> EventClient::next(std::chrono::milliseconds limit) {
    // One deadline for the whole wait: pings keep coming, and must not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With a limit of 1000 ms, a ping after 400 ms leaves 600 ms for the next read. The clamp
    // turns a passed deadline into a zero wait.
    auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
    };
    while (auto text = nextText(left())) {
        // With exceptions off, malformed text parses to a discarded value, which is no object
        // either, so both cases end in the failure below.
        Json message = Json::parse(*text, nullptr, false);
        if (!message.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << *text;
            return std::nullopt;
        }
        if (!options_.keepPings && isKind(message, "ping")) continue;
        return message;
    }
    return std::nullopt;
}

std::vector<Json> EventClient::until(const std::function<bool(const Json&)>& done,
                                     std::chrono::milliseconds limit) {
    std::vector<Json> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline spent here ends the loop with the connection still open, whereas a time-out
        // inside next() drops it.
        if (left <= 0ms) break;
        auto message = next(left);
        if (!message) break;
        messages.push_back(*message);
        if (done(*message)) return messages;
    }
    ADD_FAILURE() << "the awaited message did not come; got " << messages.size();
    return {};
}

void EventClient::expectNoMoreReplies(bool authenticated) {
    if (authenticated) {
        sendText(R"({"savePreset":{"name":" "}})");
        auto reply = next();
        // ASSERT_TRUE leaves only this function; the calling test goes on.
        ASSERT_TRUE(reply) << "no reply to the probe";
        EXPECT_EQ(*reply,
                  Json::parse(R"({"action":"presetError","error":"Unable to save preset."})"))
            << "a message came before the probe's reply";
    } else {
        sendText("{}");
        auto reply = next();
        ASSERT_TRUE(reply) << "no reply to the probe";
        EXPECT_EQ(*reply, Json::parse(R"({"error":"Not Authorized!"})"))
            << "a message came before the probe's reply";
    }
}

// The limit applies to each read, not to the whole drain. If one times out, nextText() drops the
// connection and the result is -1.
int EventClient::closeCode(std::chrono::milliseconds limit) {
    while (!ended_ && open_ && nextText(limit)) {
    }
    return closeCode_;
}

void EventClient::drop() {
    if (!open_ || ended_) return;
    ended_ = true;
    error_code ignored;
    // The shutdown tells the peer, the close cancels a pending read, and the run that follows
    // delivers that cancellation to its handler.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    runFor(ioc_, 5s);  // lets an abandoned read finish
}

void EventClient::close() {
    if (!open_ || ended_) return;
    ws_.async_close(websocket::close_code::normal, [](error_code) {});
    runFor(ioc_, 20s);
    ended_ = true;
}

// An "action" decides alone: a message that has one is never an announcement, whatever other
// fields it holds.
bool isKind(const Json& message, const std::string& kind) {
    if (auto it = message.find("action"); it != message.end()) return *it == kind;
    if (kind == "announcement") return message.contains("hostname") && message.contains("name");
    if (kind == "notAuthorized") return message == Json{{"error", "Not Authorized!"}};
    return false;
}

// The files must exist before the program starts. dir_ is declared before process_, so on
// destruction the process is gone before its folder is removed.
FennockServer::FennockServer(const Json& config, const std::vector<std::string>& files,
                             const std::vector<std::string>& extraArgs, RunOptions options) {
    writeFile(dir_ / "config.json", config.dump(2));
    for (const auto& file : files) writeFile(dir_ / file, "");
    options.cwd = dir_.path();
    std::vector<std::string> args{"-f", (dir_ / "config.json").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = startFennock(args, options);
}

int FennockServer::port() {
    if (port_ > 0) return port_;
    std::string port;  // copied out: the output changes once the wait is over
    bool found = process_->waitForErr([&](const std::string& err) {
        // The digits of the first "http://127.0.0.1:<digits>/" of the address list.
        const std::string prefix = "http://127.0.0.1:";
        for (auto at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
            std::size_t end = at + prefix.size();
            while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end]))) ++end;
            if (end > at + prefix.size() && end < err.size() && err[end] == '/') {
                port = err.substr(at + prefix.size(), end - at - prefix.size());
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(found) << "no address in: " << process_->err();
    port_ = found ? std::stoi(port) : -1;
    return port_;
}

long FennockServer::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace fennock::test
