/*
 * Accepts connections on one background thread and takes each through an optional TLS handshake,
 * the HTTP request and the WebSocket upgrade, each step started from the completion handler of the
 * one before. Handlers run only on that thread; calls from the test either post work to it or
 * share state under a mutex, one in the server for its lists and one in each session for what it
 * recorded. A session enters the server's list once its upgrade has succeeded, and reading starts
 * after that. TestPeer's own methods just forward to Server.
 */
#include "tests/support/WebSocketTestPeer.hpp"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/TestSupport.hpp"

namespace fennock::test {

namespace peer {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace peer

class TestPeer::Server {
  public:
    // With `tls`, TLS with that certificate first; `address` is 127.0.0.1 or ::1.
    Server(Mode mode, std::optional<CertifiedKey> tls, const std::string& address)
        : mode_(mode), tlsEnabled_(tls.has_value()), tls_(peer::ssl::context::tls_server) {
        using namespace peer;
        if (tls) {
            tls_.use_certificate_chain(net::buffer(tls->certificatePem));
            tls_.use_private_key(net::buffer(tls->keyPem), ssl::context::pem);
        }
        // Port 0 lets the system pick a free port; the number is known only after bind(), so port_
        // is read back from the acceptor.
        tcp::endpoint endpoint(net::ip::make_address(address), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The first accept has to be pending before the thread starts: run() returns at once when
        // the I/O context has no work.
        doAccept();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Server() {
        // stop() makes run() return without waiting for pending operations, and join() waits for a
        // handler still running. Only then can no handler add to the lists emptied below.
        ioc_.stop();
        thread_.join();
        // Streams go while their I/O context is still there.
        std::lock_guard lock(mutex_);
        sessions_.clear();
        silent_.clear();
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& host,
                    const std::string& target) const {
        return scheme + "://" + host + ":" + std::to_string(port_) + target;
    }
    // Counts TCP connections, before any handshake or upgrade, so silent and refused ones are
    // included and the number can exceed sessions().size().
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
        // The index starts at 0, so index 1 needs two upgraded sessions. The lock is taken anew
        // for each poll; held across the whole wait, it would keep opened() from adding the
        // session.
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
        // Opening an IPv6 socket can succeed on a machine without the ::1 address, so the probe
        // binds to it as well.
        if (!ec) acceptor.bind({peer::net::ip::make_address("::1"), 0}, ec);
        return !ec;
    }

    template <bool Tls>
    class Session;

    void doAccept();

    // Runs on the server's thread while the test may change the target, hence the lock. Refuse
    // turns down every target; the other modes accept any until upgradeOnly() sets one, and then
    // compare it whole, query included.
    bool upgrades(std::string_view target) {
        std::lock_guard lock(mutex_);
        return mode_ != Mode::Refuse && (!upgradeTarget_ || *upgradeTarget_ == target);
    }

    // Sessions are listed in the order their upgrades finish, which can differ from the order of
    // their TCP connections.
    void opened(std::shared_ptr<PeerSession> session) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
    }

    const Mode mode_;
    const bool tlsEnabled_;
    peer::ssl::context tls_;
    // Only thread_ runs this context, so handlers never overlap and the sessions need no strand.
    // It is declared before the acceptor, which is built from it and must go first.
    peer::net::io_context ioc_{1};
    peer::tcp::acceptor acceptor_{ioc_};
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<PeerSession>> sessions_;
    std::optional<std::string> upgradeTarget_;
    // Holding the sockets keeps the silent connections open; destroying one would close it.
    std::vector<peer::tcp::socket> silent_;
    std::thread thread_;
};

// One connection, with or without TLS under the WebSocket stream. Each pending operation's handler
// holds a shared pointer to the session, so it lives as long as something is pending or someone
// holds it.
template <bool Tls>
class TestPeer::Server::Session : public PeerSession,
                                  public std::enable_shared_from_this<Session<Tls>> {
    using Next = std::conditional_t<Tls, peer::ssl::stream<peer::beast::tcp_stream>,
                                    peer::beast::tcp_stream>;

  public:
    Session(Server& server, peer::tcp::socket&& socket)
        : server_(server), ws_(makeStream(server, std::move(socket))) {}

    // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
    // session.
    void run() {
        using namespace peer;
        if constexpr (Tls) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                    // Returning drops the last reference, which closes the connection; such a
                    // client shows up in accepted() but never in sessions().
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
        // Posting leaves queue_ to the server's thread, so it needs no lock. A size of 1 means no
        // write is under way: of three quick sends the first starts doWrite(), and its completion
        // handler writes the other two in turn.
        peer::net::post(ws_.get_executor(),
                        [self = this->shared_from_this(), text = std::move(text)]() mutable {
                            self->queue_.push_back(std::move(text));
                            if (self->queue_.size() == 1) self->doWrite();
                        });
    }

    void close(std::uint16_t code, std::string reason) override {
        peer::net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason] {
            // The cast lets a test send codes that have no enumerator, such as 4001.
            self->ws_.async_close(peer::websocket::close_reason(
                                      static_cast<peer::websocket::close_code>(code), reason),
                                  [self](peer::error_code) {});
        });
    }

  private:
    static peer::websocket::stream<Next> makeStream(Server& server, peer::tcp::socket&& socket) {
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
            // async_write keeps only a reference to the response, so the handler shares ownership
            // of it until the write is done.
            auto response =
                std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
            response->body() = "no";
            response->prepare_payload();
            http::async_write(ws_.next_layer(), *response,
                              [self = this->shared_from_this(), response](error_code, std::size_t) {
                                  // Shuts down the TCP socket itself, under TLS too; an error here
                                  // only means that the connection is already gone.
                                  error_code ignored;
                                  beast::get_lowest_layer(self->ws_).socket().shutdown(
                                      tcp::socket::shutdown_both, ignored);
                              });
            return;
        }
        // 1 << 20 is 1048576 bytes; a longer message fails the read and so ends the session's
        // recording.
        ws_.read_message_max(1 << 20);
        // The test reads request_ only once opened() has published the session.
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            // The server's list now owns the session too. In Deaf mode, with no read pending, this
            // is what keeps it and its connection alive.
            self->server_.opened(self);
            if (self->server_.mode_ != Mode::Deaf) self->doRead();
        });
    }

    void doRead() {
        using namespace peer;
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            {
                std::lock_guard lock(self->mutex_);
                // An ordinary close arrives here as an error as well. Setting closeCode_ marks the
                // end, and no further read is started.
                if (ec) {
                    self->closeCode_ = static_cast<std::uint16_t>(self->ws_.reason().code);
                    return;
                }
                self->received_.push_back(beast::buffers_to_string(self->buffer_.data()));
            }
            // async_read appends to the buffer. Without this, "ab" followed by "cd" would be
            // recorded as "ab" and "abcd".
            self->buffer_.consume(self->buffer_.size());
            self->doRead();
        });
    }

    void doWrite() {
        using namespace peer;
        ws_.text(true);
        // net::buffer does not copy, so the text stays at the front until its write completes;
        // push_back on a deque does not move it. After a failed write it is not popped, so the
        // size never returns to 1 and later sends are not written.
        ws_.async_write(net::buffer(queue_.front()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return;
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->doWrite();
                        });
    }

    Server& server_;
    peer::websocket::stream<Next> ws_;
    peer::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
};

void TestPeer::Server::doAccept() {
    acceptor_.async_accept([this](peer::error_code ec, peer::tcp::socket socket) {
        // An error ends the accept loop; otherwise the next accept is started below, whatever
        // becomes of this connection.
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

TestPeer::TestPeer(Mode mode, std::optional<CertifiedKey> tls, const std::string& address)
    : server_(std::make_unique<Server>(mode, std::move(tls), address)) {}

// Defined here because destroying the unique_ptr needs the complete Server type, which the header
// only declares.
TestPeer::~TestPeer() = default;

int TestPeer::port() const { return server_->port(); }

std::string TestPeer::url(const std::string& scheme, const std::string& host,
                          const std::string& target) const {
    return server_->url(scheme, host, target);
}

std::size_t TestPeer::accepted() const { return server_->accepted(); }

void TestPeer::upgradeOnly(std::string target) { server_->upgradeOnly(std::move(target)); }

std::vector<std::shared_ptr<PeerSession>> TestPeer::sessions() { return server_->sessions(); }

std::shared_ptr<PeerSession> TestPeer::waitForSession(std::size_t index) {
    return server_->waitForSession(index);
}

bool TestPeer::ipv6LoopbackWorks() { return Server::ipv6LoopbackWorks(); }

}  // namespace fennock::test
