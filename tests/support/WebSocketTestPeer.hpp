#pragma once
// The other end for the WebSocket client's tests: a small Beast server on 127.0.0.1 (or ::1), plain
// or TLS, that records what its clients send and lets a test send and close. It can also accept TCP
// connections and never answer them, or refuse the upgrade with an HTTP status.
//
// The server runs on its own thread; every method may be called from the test's thread. Its
// Beast and TLS code is compiled once, in the .cpp: it is the heaviest code the tests build.

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestAuthority.hpp"

namespace fennock::test {

namespace peer {
namespace http = boost::beast::http;
}  // namespace peer

// What the server saw of one upgraded session, and the way to talk on it.
class PeerSession {
  public:
    virtual ~PeerSession() = default;
    virtual void send(std::string text) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;

    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Once the session has ended: the code of the client's closing frame, 0 without one.
    std::optional<std::uint16_t> closeCode() const {
        std::lock_guard lock(mutex_);
        return closeCode_;
    }
    // The upgrade request as it arrived.
    peer::http::request<peer::http::string_body> request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // The name the client asked for in SNI ("" without one, or over plain TCP).
    std::string serverName() const {
        std::lock_guard lock(mutex_);
        return serverName_;
    }

  protected:
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::optional<std::uint16_t> closeCode_;
    peer::http::request<peer::http::string_body> request_;
    std::string serverName_;
};

class TestPeer {
  public:
    enum class Mode {
        WebSocket,  // upgrade, then record and talk
        Silent,     // accept the TCP connection and never read from it
        Refuse,     // answer the upgrade request with HTTP 404
        Deaf,       // upgrade, then never read again
    };

    // With `tls`, TLS with that certificate first; `address` is 127.0.0.1 or ::1.
    explicit TestPeer(Mode mode = Mode::WebSocket, std::optional<CertifiedKey> tls = {},
                      const std::string& address = "127.0.0.1");
    ~TestPeer();

    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    int port() const;
    std::string url(const std::string& scheme, const std::string& host = "127.0.0.1",
                    const std::string& target = "/") const;
    std::size_t accepted() const;

    // From now on only upgrade requests for exactly `target` are upgraded; the others are
    // answered with HTTP 404, as in Mode::Refuse.
    void upgradeOnly(std::string target);
    // All upgraded sessions so far.
    std::vector<std::shared_ptr<PeerSession>> sessions();
    // The index-th upgraded session, once it is there; null after the wait.
    std::shared_ptr<PeerSession> waitForSession(std::size_t index);

    static bool ipv6LoopbackWorks();

  private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace fennock::test
