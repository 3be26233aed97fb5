#pragma once
// The other end for the WebSocket client's tests: a certificate authority made in memory at
// test time, and a small Beast server on 127.0.0.1 (or ::1), plain or TLS, that records what
// its clients send and lets a test send and close. It can also accept TCP connections and
// never answer them, or refuse the upgrade with an HTTP status.
//
// The server runs on its own thread; every method may be called from the test's thread.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

// A private key and the certificate issued for it, both PEM.
struct CertifiedKey {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed certificate authority that issues server certificates.
class TestAuthority {
  public:
    explicit TestAuthority(const std::string& name)
        : key_(newKey()), certificate_(makeCertificate(key_.get(), name, nullptr, nullptr, "")) {}

    std::string certificatePem() const { return toPem(certificate_.get()); }

    // A server certificate for the names and addresses of `subjectAltNames`
    // ("DNS:localhost,IP:127.0.0.1").
    CertifiedKey issue(const std::string& subjectAltNames) const {
        auto key = newKey();
        auto certificate = makeCertificate(key.get(), "Test server", certificate_.get(), key_.get(),
                                           subjectAltNames);
        return {toPem(certificate.get()), toPem(key.get())};
    }

  private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    static void check(bool ok, const char* what) {
        if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
    }

    static Key newKey() {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        check(key != nullptr, "key generation");
        return key;
    }

    static void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        check(extension != nullptr, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // A certificate authority when `issuer` is null, else a server certificate it signs.
    static Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                                       EVP_PKEY* issuerKey, const std::string& subjectAltNames) {
        static std::atomic<long> serial{1};
        Certificate certificate(X509_new(), X509_free);
        X509* c = certificate.get();
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
        X509* signer = issuer ? issuer : c;
        X509_set_issuer_name(c, X509_get_subject_name(signer));
        if (!issuer) {
            addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            addExtension(c, signer, NID_subject_key_identifier, "hash");
        } else {
            addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
            addExtension(c, signer, NID_ext_key_usage, "serverAuth");
            addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
            addExtension(c, signer, NID_subject_alt_name, subjectAltNames.c_str());
        }
        check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
        return certificate;
    }

    template <class Write>
    static std::string pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        check(write(bio.get()) == 1, "PEM");
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    static std::string toPem(X509* certificate) {
        return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    }
    static std::string toPem(EVP_PKEY* key) {
        return pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

    Key key_;
    Certificate certificate_;
};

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
