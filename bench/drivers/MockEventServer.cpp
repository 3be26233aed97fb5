// A stand-in for fennock's web server that speaks just enough of its event protocol to test
// the WebSocket benchmark's fennock side (the handshake, "authOk", the "log" and "filter"
// requests, line events, pings, permessage-deflate) without the real server. It is not a
// subject of any measurement. One thread per connection: each follows the file by itself from
// where it was when the client selected its log, and sends every line as a line event and a
// ping every second.
//
//   bench_mock_event_server PORT FILE

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void serve(tcp::socket socket, std::string file) {
    try {
        websocket::stream<tcp::socket> ws(std::move(socket));
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        ws.set_option(deflate);
        ws.accept();
        ws.text(true);
        ws.write(net::buffer(
            std::string(R"({"action":"authOk","termAuth":"abcdefghijklmnop","availableHistory":0,)"
                        R"("logs":["mock"],"presets":[],"hostname":"MOCK","name":"mock"})")));
        // The client's "log" and then its "filter".
        for (int i = 0; i < 2; ++i) {
            beast::flat_buffer buffer;
            ws.read(buffer);
        }
        std::ifstream in(file, std::ios::binary);
        in.seekg(0, std::ios::end);
        std::string pending, line;
        auto nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char chunk[65536];
        while (true) {
            in.clear();
            in.read(chunk, sizeof chunk);
            const auto got = in.gcount();
            if (got > 0) {
                pending.append(chunk, static_cast<std::size_t>(got));
                std::size_t from = 0, end;
                while ((end = pending.find('\n', from)) != std::string::npos) {
                    line = pending.substr(from, end - from);
                    ws.write(net::buffer(R"({"action":"line","line":)" + jsonString(line) +
                                         R"(,"connection":"mock","path":["mock"]})"));
                    from = end + 1;
                }
                pending.erase(0, from);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (std::chrono::steady_clock::now() >= nextPing) {
                ws.write(net::buffer(std::string(R"({"action":"ping","timestamp":1})")));
                nextPing += std::chrono::seconds(1);
            }
        }
    } catch (const std::exception&) {
        // The client went away.
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    try {
        net::io_context ioc;
        tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(std::stoi(argv[1]))});
        while (true) {
            tcp::socket socket(ioc);
            acceptor.accept(socket);
            std::thread(serve, std::move(socket), std::string(argv[2])).detach();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mock_event_server: %s\n", e.what());
        return 1;
    }
}
