#pragma once
// The other end for the WebSocket client's tests: a small Beast server on 127.0.0.1 (or ::1), plain
// or TLS, that records what its clients send and lets a test send and close. It can also accept TCP
// connections and never answer them, or refuse the upgrade with an HTTP status.
//
// The server runs on its own thread; every method may be called from the test's thread.

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/TestAuthority.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {

namespace peer {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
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
                      const std::string& address = "127.0.0.1")
        : mode_(mode), tlsEnabled_(tls.has_value()), tls_(peer::ssl::context::tls_server) {
        using namespace peer;
        if (tls) {
            tls_.use_certificate_chain(net::buffer(tls->certificatePem));
            tls_.use_private_key(net::buffer(tls->keyPem), ssl::context::pem);
        }
        tcp::endpoint endpoint(net::ip::make_address(address), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        doAccept();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~TestPeer() {
        ioc_.stop();
        thread_.join();
        // Streams go while their I/O context is still there.
        std::lock_guard lock(mutex_);
        sessions_.clear();
        silent_.clear();
    }

    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& host = "127.0.0.1",
                    const std::string& target = "/") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + target;
    }
    std::size_t accepted() const { return accepted_.load(); }

    // From now on only upgrade requests for exactly `target` are upgraded; the others are
    // answered with HTTP 404, as in Mode::Refuse.
    void upgradeOnly(std::string target) {
        std::lock_guard lock(mutex_);
        upgradeTarget_ = std::move(target);
    }
    // All upgraded sessions so far.
    std::vector<std::shared_ptr<PeerSession>> sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

    // The index-th upgraded session, once it is there; null after the wait.
    std::shared_ptr<PeerSession> waitForSession(std::size_t index) {
        std::shared_ptr<PeerSession> found;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                if (sessions_.size() > index) found = sessions_[index];
                return found != nullptr;
            },
            std::chrono::seconds(30));
        return found;
    }

    static bool ipv6LoopbackWorks() {
        peer::net::io_context ioc;
        peer::tcp::acceptor acceptor(ioc);
        peer::error_code ec;
        acceptor.open(peer::tcp::v6(), ec);
        if (!ec) acceptor.bind({peer::net::ip::make_address("::1"), 0}, ec);
        return !ec;
    }

  private:
    template <bool Tls>
    class Session;

    void doAccept();

    bool upgrades(std::string_view target) {
        std::lock_guard lock(mutex_);
        return mode_ != Mode::Refuse && (!upgradeTarget_ || *upgradeTarget_ == target);
    }

    void opened(std::shared_ptr<PeerSession> session) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
    }

    const Mode mode_;
    const bool tlsEnabled_;
    peer::ssl::context tls_;
    peer::net::io_context ioc_{1};
    peer::tcp::acceptor acceptor_{ioc_};
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<PeerSession>> sessions_;
    std::optional<std::string> upgradeTarget_;
    std::vector<peer::tcp::socket> silent_;
    std::thread thread_;
};

template <bool Tls>
class TestPeer::Session : public PeerSession, public std::enable_shared_from_this<Session<Tls>> {
    using Next = std::conditional_t<Tls, peer::ssl::stream<peer::beast::tcp_stream>,
                                    peer::beast::tcp_stream>;

  public:
    Session(TestPeer& server, peer::tcp::socket&& socket)
        : server_(server), ws_(makeStream(server, std::move(socket))) {}

    void run() {
        using namespace peer;
        if constexpr (Tls) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                    if (ec) return;
                    const char* name = SSL_get_servername(self->ws_.next_layer().native_handle(),
                                                          TLSEXT_NAMETYPE_host_name);
                    {
                        std::lock_guard lock(self->mutex_);
                        self->serverName_ = name ? name : "";
                    }
                    self->readRequest();
                });
        } else {
            readRequest();
        }
    }

    void send(std::string text) override {
        peer::net::post(ws_.get_executor(),
                        [self = this->shared_from_this(), text = std::move(text)]() mutable {
                            self->queue_.push_back(std::move(text));
                            if (self->queue_.size() == 1) self->doWrite();
                        });
    }

    void close(std::uint16_t code, std::string reason) override {
        peer::net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason] {
            self->ws_.async_close(peer::websocket::close_reason(
                                      static_cast<peer::websocket::close_code>(code), reason),
                                  [self](peer::error_code) {});
        });
    }

  private:
    static peer::websocket::stream<Next> makeStream(TestPeer& server, peer::tcp::socket&& socket) {
        if constexpr (Tls) {
            return peer::websocket::stream<Next>(std::move(socket), server.tls_);
        } else {
            return peer::websocket::stream<Next>(std::move(socket));
        }
    }

    void readRequest() {
        using namespace peer;
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return;
                             self->onRequest();
                         });
    }

    void onRequest() {
        using namespace peer;
        if (!server_.upgrades(request_.target())) {
            auto response =
                std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
            response->body() = "no";
            response->prepare_payload();
            http::async_write(ws_.next_layer(), *response,
                              [self = this->shared_from_this(), response](error_code, std::size_t) {
                                  error_code ignored;
                                  beast::get_lowest_layer(self->ws_).socket().shutdown(
                                      tcp::socket::shutdown_both, ignored);
                              });
            return;
        }
        ws_.read_message_max(1 << 20);
        // The test reads request_ only once opened() has published the session.
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            self->server_.opened(self);
            if (self->server_.mode_ != Mode::Deaf) self->doRead();
        });
    }

    void doRead() {
        using namespace peer;
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            {
                std::lock_guard lock(self->mutex_);
                if (ec) {
                    self->closeCode_ = static_cast<std::uint16_t>(self->ws_.reason().code);
                    return;
                }
                self->received_.push_back(beast::buffers_to_string(self->buffer_.data()));
            }
            self->buffer_.consume(self->buffer_.size());
            self->doRead();
        });
    }

    void doWrite() {
        using namespace peer;
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return;
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->doWrite();
                        });
    }

    TestPeer& server_;
    peer::websocket::stream<Next> ws_;
    peer::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
};

inline void TestPeer::doAccept() {
    acceptor_.async_accept([this](peer::error_code ec, peer::tcp::socket socket) {
        if (ec) return;
        ++accepted_;
        if (mode_ == Mode::Silent) {
            std::lock_guard lock(mutex_);
            silent_.push_back(std::move(socket));
        } else if (tlsEnabled_) {
            std::make_shared<Session<true>>(*this, std::move(socket))->run();
        } else {
            std::make_shared<Session<false>>(*this, std::move(socket))->run();
        }
        doAccept();
    });
}

}  // namespace fennock::test
