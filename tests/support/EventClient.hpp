#pragma once
// A small synchronous client of the event WebSocket for tests, and the program started with a
// configuration of the test's own so there is a server to talk to.
//
// Every wait has a generous limit and ends early once its condition holds; nothing here
// depends on how fast the server is. Pings are skipped unless asked for.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {

class EventClient {
  public:
    struct Options {
        bool deflate = false;
        bool keepPings = false;  // hand "ping" messages to the reader instead of skipping them
        std::optional<int> receiveBuffer;  // a small one makes a client that stalls quickly
    };

    explicit EventClient(int port) : EventClient(port, Options{}) {}
    EventClient(int port, Options options);
    ~EventClient();
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;

    bool open() const { return open_; }

    void sendText(const std::string& text);
    void send(const Json& message) { sendText(message.dump()); }
    void sendBinary(const std::string& bytes);

    // The next message (pings skipped unless kept); nullopt when the connection ended or
    // nothing came within the limit. A message that is no JSON object fails the test.
    std::optional<Json> next(std::chrono::milliseconds limit = 20s);
    // Messages up to and including the first that satisfies `done`; empty when none came.
    std::vector<Json> until(const std::function<bool(const Json&)>& done,
                            std::chrono::milliseconds limit = 20s);

    // Proves that nothing else is on its way: sends a request whose one reply is known (the
    // not-authorized notice before a login, the save error after) and expects that reply
    // next. Messages handled in order make this exact without any wait for silence.
    void expectNoMoreReplies(bool authenticated);

    // The server's close status once the connection ended (-1: none), reading past messages.
    int closeCode(std::chrono::milliseconds limit = 20s);
    // Ends the connection at once, without a closing handshake.
    void drop();
    // Our closing handshake.
    void close();

    // The next text message as it came, pings included; nullopt on time-out or end.
    std::optional<std::string> nextText(std::chrono::milliseconds limit = 20s);

  private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    Options options_;
    bool open_ = false;
    bool ended_ = false;
    int closeCode_ = -1;
};

// Whether a message is of one kind: its "action", or for the two without one, "announcement"
// (the name announcement) and "notAuthorized".
bool isKind(const Json& message, const std::string& kind);

// The program started in a folder of its own with `config` written to config.json there and
// the (empty) `files` made beside it.
class FennockServer {
  public:
    explicit FennockServer(const Json& config, const std::vector<std::string>& files = {},
                           const std::vector<std::string>& extraArgs = {}, RunOptions options = {});

    // The port from the address list on standard error; fails the test when none shows.
    int port();
    const TempDir& dir() const { return dir_; }
    Process& process() { return *process_; }
    // Resident memory of the process, in KiB (from /proc); -1 when unknown.
    long residentKiB() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = -1;
};

}  // namespace fennock::test
