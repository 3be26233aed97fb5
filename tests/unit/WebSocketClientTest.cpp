/*
 * Runs a WebSocketClient against TestPeer servers on the loopback and compares what the client
 * reports with what the peer saw. The fixture holds one endpoint and one client; a test starts the
 * client, connects, acts on either side and then polls with eventually(), because callbacks arrive
 * on the client's thread. RecordingEndpoint stores those callbacks under a mutex and can run a
 * hook inside one. The reference count of the endpoint serves as a signal too: once only the test
 * holds it, no further callback can come, and checks that something did not happen become final.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "connections/WebSocketClient.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/WebSocketTestPeer.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::CertifiedKey;
using test::eventually;
using test::PeerSession;
using test::TestAuthority;
using test::TestPeer;
using Reason = WebSocketError::Reason;
using Mode = TestPeer::Mode;
namespace http = boost::beast::http;

// Sanitizer builds are slow; nothing here waits this long unless something is wrong.
constexpr auto kLong = 30s;

// The certificates of every TLS test: a trusted authority (SSL_CERT_FILE names it before any
// client starts) and one that nobody trusts.
struct Certificates {
    test::TempDir dir;
    TestAuthority trusted{"Fennock Test CA"};
    TestAuthority stranger{"Stranger CA"};
    // Members are initialised in the order they are declared, so both authorities must stay above
    // the certificates they issue.
    CertifiedKey localhost = trusted.issue("DNS:localhost,IP:127.0.0.1,IP:::1");
    // Signed by the trusted authority, so only the check of the name can reject it.
    CertifiedKey otherName = trusted.issue("DNS:other.invalid");
    // Carries the right names, so only the check of the signer can reject it.
    CertifiedKey untrusted = stranger.issue("DNS:localhost,IP:127.0.0.1,IP:::1");
};
// Valid only between SetUp() and TearDown() of the environment below. Code that runs during static
// initialisation must not use it.
Certificates* certificates = nullptr;

class CertificateEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        certificates = new Certificates;
        // Only the trusted authority is written to the file; the stranger stays out of it, which
        // is what makes its certificates fail to verify.
        auto file = certificates->dir / "ca.pem";
        test::writeFile(file, certificates->trusted.certificatePem());
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    void TearDown() override { delete certificates; }
};
// The variable exists so that the call runs during static initialisation, before the tests are
// started. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CertificateEnvironment);

// Records every callback; hooks let a test act inside one.
class RecordingEndpoint : public WebSocketEndpoint {
  public:
    struct Close {
        std::uint16_t code;
        std::string reason;
    };
    using SessionPtr = std::shared_ptr<WebSocketSession>;

    // Set before connect(); run on the client's thread.
    std::function<void(const SessionPtr&)> connectHook;
    std::function<void(const SessionPtr&, const std::string&)> textHook;
    std::function<void()> closeHook;

    // The callback is recorded first and the lock is released before the hook runs. A hook may
    // therefore call the reading methods below, which take the same mutex, and finds its own
    // callback already counted.
    void onConnect(const SessionPtr& session) override {
        record([&] { ++connects_; });
        if (connectHook) connectHook(session);
    }
    void onText(const SessionPtr& session, const std::string& text) override {
        record([&] { texts_.push_back(text); });
        if (textHook) textHook(session, text);
    }
    void onClose(const SessionPtr&, std::uint16_t code, const std::string& reason) override {
        record([&] { closes_.push_back({code, reason}); });
        if (closeHook) closeHook();
    }
    // Keeps only the reason; the message of an error is checked through the exception that wait()
    // throws.
    void onError(const WebSocketError& error) override {
        record([&] { errors_.push_back(error.reason()); });
    }

    int connects() const {
        return read([&] { return connects_; });
    }
    std::vector<std::string> texts() const {
        return read([&] { return texts_; });
    }
    std::vector<Close> closes() const {
        return read([&] { return closes_; });
    }
    std::vector<Reason> errors() const {
        return read([&] { return errors_; });
    }
    // Adds the fields up under a single lock, so the total belongs to one moment. Calling
    // connects() or texts() in here would lock the non-recursive mutex a second time.
    int callbacks() const {
        return read([&] {
            return connects_ + static_cast<int>(texts_.size() + closes_.size() + errors_.size());
        });
    }

  private:
    template <class F>
    void record(F f) {
        std::lock_guard lock(mutex_);
        f();
    }
    // The lambdas passed in return by value, so the result is a copy finished before the lock is
    // released. A test can go on using it while new callbacks arrive.
    template <class F>
    auto read(F f) const -> decltype(f()) {
        std::lock_guard lock(mutex_);
        return f();
    }

    mutable std::mutex mutex_;
    int connects_ = 0;
    std::vector<std::string> texts_;
    std::vector<Close> closes_;
    std::vector<Reason> errors_;
};

// The reason an attempt failed with; the test fails when it opened a session.
Reason failureOf(const ConnectAttempt& attempt) {
    // Expects wait() to throw, and also that the error carries a message that is not empty.
    try {
        attempt.wait(kLong);
    } catch (const WebSocketError& error) {
        EXPECT_STRNE(error.what(), "");
        return error.reason();
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so the reason returned
    // after it is only a filler.
    ADD_FAILURE() << "the attempt opened a session";
    return Reason::SessionFailed;
}

// Waits until the caller's pointer is the only one left, which means the client has let go of the
// endpoint. The parameter is a reference on purpose: a copy would raise the count to 2 and the
// wait could never succeed. The caller must hold exactly one pointer itself.
bool released(const std::shared_ptr<RecordingEndpoint>& endpoint) {
    return eventually([&] { return endpoint.use_count() == 1; }, kLong);
}

class WebSocketClientTest : public ::testing::Test {
  protected:
    // A second call in the same test destroys the earlier client, so a reference returned before
    // then must no longer be used.
    WebSocketClient& startClient(WebSocketClientOptions options = {}) {
        client_ = std::make_unique<WebSocketClient>(options);
        client_->start();
        return *client_;
    }

    // Connects and waits for the session and the peer's side of it.
    std::shared_ptr<WebSocketSession> open(TestPeer& peer, const std::string& url,
                                           std::shared_ptr<PeerSession>& peerSession,
                                           std::size_t index = 0) {
        // The client must have been started. A failed attempt leaves by the exception of wait().
        // The index counts the sessions of this peer from 0, so a second connection to the same
        // peer needs 1. Callers still assert both pointers, because EXPECT_TRUE does not stop the
        // test.
        auto session = client_->connect(url, endpoint_).wait(kLong);
        peerSession = peer.waitForSession(index);
        EXPECT_TRUE(peerSession);
        return session;
    }

    // Declared before client_ and so destroyed after it: the client is gone before the fixture
    // gives up its own reference.
    std::shared_ptr<RecordingEndpoint> endpoint_ = std::make_shared<RecordingEndpoint>();
    std::unique_ptr<WebSocketClient> client_;
};

TEST_F(WebSocketClientTest, TextGoesBothWaysInOrderAndTheClientClosesNormally) {
    TestPeer peer;
    auto& client = startClient();
    std::shared_ptr<PeerSession> peerSession;
    // The scheme is in capitals to show that its case does not matter, and the target has a query
    // to show that it reaches the peer unchanged.
    auto session =
        open(peer, "WS://127.0.0.1:" + std::to_string(peer.port()) + "/fennock/?a=1", peerSession);
    ASSERT_TRUE(session && peerSession);
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(endpoint_->connects(), 1);

    // A plain upgrade: the target as written, no sub-protocol, no extension.
    auto request = peerSession->request();
    EXPECT_EQ(request.target(), "/fennock/?a=1");
    EXPECT_EQ(request[http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(request.count(http::field::sec_websocket_extensions), 0u);
    EXPECT_EQ(request.count(http::field::sec_websocket_protocol), 0u);

    std::vector<std::string> up, down;
    for (int i = 0; i < 200; ++i) {
        up.push_back("up " + std::to_string(i));
        // The two bytes at the end are one character in UTF-8, so the text from the peer is not
        // plain ASCII.
        down.push_back("down " + std::to_string(i) + " \xc3\xa9");
    }
    // Both directions are filled before either is checked, so the traffic overlaps. Comparing
    // whole lists later catches a message that was lost, doubled or out of order.
    for (const auto& text : up) session->send(text);
    for (const auto& text : down) peerSession->send(text);
    EXPECT_TRUE(eventually([&] { return peerSession->received().size() == up.size(); }, kLong));
    EXPECT_TRUE(eventually([&] { return endpoint_->texts().size() == down.size(); }, kLong));
    EXPECT_EQ(peerSession->received(), up);
    EXPECT_EQ(endpoint_->texts(), down);

    session->close(1000);
    // The session counts as closed as soon as close() returns. onClose and the peer's view of the
    // close come later, so those are polled.
    EXPECT_FALSE(session->isOpen());
    ASSERT_TRUE(eventually([&] { return endpoint_->closes().size() == 1; }, kLong));
    EXPECT_EQ(endpoint_->closes()[0].code, 1000);
    EXPECT_TRUE(eventually([&] { return peerSession->closeCode().has_value(); }, kLong));
    EXPECT_EQ(peerSession->closeCode(), 1000);
    EXPECT_TRUE(endpoint_->errors().empty());
    // The test still holds session here, so this also shows that a closed session no longer keeps
    // the endpoint alive.
    EXPECT_TRUE(released(endpoint_));
    session->send("after the end");  // harmless
    client.stop();
}

TEST_F(WebSocketClientTest, ACallbackSendsOnTheSessionItWasCalledFor) {
    TestPeer peer;
    startClient();
    // The hook is set before the client connects, because afterwards the client's thread may read
    // it at any time. It answers on the session it is handed, so it needs no variable of the test.
    endpoint_->textHook = [](const auto& session, const std::string& text) {
        session->send("re: " + text);
    };
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws"), peerSession);
    ASSERT_TRUE(session && peerSession);
    std::vector<std::string> replies;
    for (int i = 0; i < 100; ++i) {
        peerSession->send(std::to_string(i));
        replies.push_back("re: " + std::to_string(i));
    }
    EXPECT_TRUE(
        eventually([&] { return peerSession->received().size() == replies.size(); }, kLong));
    EXPECT_EQ(peerSession->received(), replies);
}

TEST_F(WebSocketClientTest, CallbacksMayNotStopTheClientOrWaitForAnAttempt) {
    TestPeer peer;
    auto& client = startClient();
    std::atomic<int> refusals{0};
    std::optional<ConnectAttempt> attempt;
    std::mutex attemptMutex;
    // The hook runs on the client's own thread, and that is the thread stop() and wait() would
    // have to wait for. Both must throw a logic_error instead of blocking forever, which brings
    // refusals to 2.
    endpoint_->connectHook = [&](const auto&) {
        try {
            client.stop();
        } catch (const std::logic_error&) {
            ++refusals;
        }
        try {
            std::lock_guard lock(attemptMutex);
            attempt->wait(1ms);
        } catch (const std::logic_error&) {
            ++refusals;
        }
        client.start();  // running already: nothing happens
    };
    {
        // The session can open before connect() has returned here. Holding the lock across the
        // call and the assignment makes the hook wait until attempt has a value; without it the
        // hook could use an empty optional.
        std::lock_guard lock(attemptMutex);
        attempt = client.connect(peer.url("ws"), endpoint_);
    }
    ASSERT_TRUE(attempt->wait(kLong));
    EXPECT_TRUE(eventually([&] { return refusals == 2; }, kLong));
    EXPECT_TRUE(client.isRunning());
}

TEST_F(WebSocketClientTest, ThePeersCloseReachesOnCloseWithItsCodeAndReason) {
    TestPeer peer;
    startClient();
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws"), peerSession);
    ASSERT_TRUE(session && peerSession);
    peerSession->close(4000, "bye");
    ASSERT_TRUE(eventually([&] { return endpoint_->closes().size() == 1; }, kLong));
    EXPECT_EQ(endpoint_->closes()[0].code, 4000);
    EXPECT_EQ(endpoint_->closes()[0].reason, "bye");
    EXPECT_FALSE(session->isOpen());
    // A close by the peer is a regular end, told through onClose alone and not as an error.
    EXPECT_TRUE(endpoint_->errors().empty());
    EXPECT_TRUE(released(endpoint_));
}

TEST_F(WebSocketClientTest, AMessageOverTheLimitClosesTheSessionWith1009) {
    TestPeer peer;
    startClient();
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws"), peerSession);
    ASSERT_TRUE(session && peerSession);
    // The limit is inclusive: 65536 bytes are delivered, one byte more ends the session. The
    // largest allowed message goes first, so the expected list holds exactly that one and nothing
    // of the message that was too long.
    const std::string largest(65536, 'a');
    peerSession->send(largest);
    peerSession->send(std::string(65537, 'b'));
    ASSERT_TRUE(eventually([&] { return endpoint_->closes().size() == 1; }, kLong));
    EXPECT_EQ(endpoint_->texts(), std::vector<std::string>{largest});
    EXPECT_EQ(endpoint_->closes()[0].code, 1009);
    EXPECT_TRUE(eventually([&] { return peerSession->closeCode().has_value(); }, kLong));
    EXPECT_EQ(peerSession->closeCode(), 1009);
    EXPECT_TRUE(endpoint_->errors().empty());
}

TEST_F(WebSocketClientTest, ASilentSessionIsClosedWith1001AfterTheIdleTimeOut) {
    TestPeer peer;
    WebSocketClientOptions options;
    // Neither side sends anything after the upgrade, so the time-out is the only thing that can
    // end this session.
    options.idleTimeout = 300ms;
    startClient(options);
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws"), peerSession);
    ASSERT_TRUE(session && peerSession);
    ASSERT_TRUE(eventually([&] { return endpoint_->closes().size() == 1; }, kLong));
    EXPECT_EQ(endpoint_->closes()[0].code, 1001);
    EXPECT_TRUE(eventually([&] { return peerSession->closeCode().has_value(); }, kLong));
    EXPECT_EQ(peerSession->closeCode(), 1001);
}

TEST_F(WebSocketClientTest, APeerThatStopsReadingIsDroppedAfterTheIdleTimeOut) {
    TestPeer peer(Mode::Deaf);
    WebSocketClientOptions options;
    options.idleTimeout = 500ms;
    startClient(options);
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws"), peerSession);
    ASSERT_TRUE(session && peerSession);
    // Far more than the socket buffers of the loopback hold: the writes stall.
    const std::string chunk(1 << 20, 'x');
    // 64 messages of 1 MiB each. The client has plenty left to send, yet writes that make no
    // progress count as idle. The peer's close code is not checked, since this peer does not read.
    for (int i = 0; i < 64; ++i) session->send(chunk);
    ASSERT_TRUE(eventually([&] { return endpoint_->closes().size() == 1; }, kLong));
    EXPECT_EQ(endpoint_->closes()[0].code, 1001);
    EXPECT_TRUE(endpoint_->errors().empty());
    EXPECT_TRUE(released(endpoint_));
}

TEST_F(WebSocketClientTest, FailedAttemptsSayWhy) {
    TestPeer silent(Mode::Silent);
    TestPeer refusing(Mode::Refuse);
    TestPeer plain;
    // A port that nothing listens on, so the connection is refused at once instead of running into
    // a time-out.
    const std::string closedPort = std::to_string(test::freePort());
    // The peers that never answer meet a client with a short connect time-out; everything else
    // has the default one, so that a slow build never turns its failure into a time-out.
    WebSocketClientOptions impatient;
    impatient.connectTimeout = 500ms;
    WebSocketClient quick(impatient);
    quick.start();
    auto& client = startClient();
    // Each case names the client it runs on: quick for the two that expect Timeout, the ordinary
    // client for the others.
    struct Case {
        const char* name;
        WebSocketClient& client;
        std::string url;
        Reason reason;
        bool onError;  // failures on the network are told to the endpoint too
        // Stays 0 where no HTTP answer is expected; only the refused upgrade sets it, to 404.
        int httpStatus = 0;
    } cases[] = {
        {"refused port", client, "ws://127.0.0.1:" + closedPort + "/", Reason::ConnectionFailed,
         true},
        {"no answer to the upgrade", quick, silent.url("ws"), Reason::Timeout, true},
        {"no answer to the TLS handshake", quick, silent.url("wss"), Reason::Timeout, true},
        {"upgrade refused", client, refusing.url("ws", "127.0.0.1", "/x"), Reason::UpgradeFailed,
         true, 404},
        {"TLS to a plain server", client, plain.url("wss"), Reason::TlsFailed, true},
        {"another scheme", client, "http://127.0.0.1:" + closedPort + "/",
         Reason::UnsupportedScheme, false},
        {"malformed", client, "ws://", Reason::MalformedUrl, false},
        {"no host", client, "wss:///fennock/", Reason::MalformedUrl, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new endpoint for each case, so that its count and its errors belong to one attempt.
        auto endpoint = std::make_shared<RecordingEndpoint>();
        auto attempt = c.client.connect(c.url, endpoint);
        try {
            attempt.wait(kLong);
            ADD_FAILURE() << "opened";
        } catch (const WebSocketError& error) {
            EXPECT_EQ(error.reason(), c.reason) << error.what();
            EXPECT_EQ(error.httpStatus(), c.httpStatus);
        }
        EXPECT_TRUE(attempt.done());
        // Comes before the look at the errors: once the client has dropped the endpoint no onError
        // can follow, so even an empty list is final.
        EXPECT_TRUE(released(endpoint));
        EXPECT_EQ(endpoint->errors(),
                  c.onError ? std::vector<Reason>{c.reason} : std::vector<Reason>{});
        EXPECT_EQ(endpoint->connects(), 0);
    }
}

TEST_F(WebSocketClientTest, TlsOpensOnlyWithATrustedCertificateForTheHost) {
    struct Case {
        const char* name;
        const CertifiedKey& certificate;
        std::string host;
        bool opens;
        // No name is sent for an address, so the cases that open with an address expect an empty
        // string.
        std::string expected;  // the name sent in SNI, or a part of the failure's message
    };
    std::vector<Case> cases = {
        {"host name", certificates->localhost, "localhost", true, "localhost"},
        {"IPv4 address", certificates->localhost, "127.0.0.1", true, ""},
        {"certificate for another name", certificates->otherName, "localhost", false,
         "not for localhost"},
        {"certificate for another address", certificates->otherName, "127.0.0.1", false,
         "not for 127.0.0.1"},
        {"untrusted authority", certificates->untrusted, "localhost", false, "does not verify"},
    };
    // Added only where the machine has an IPv6 loopback, so that the other cases still run without
    // one.
    if (TestPeer::ipv6LoopbackWorks()) {
        cases.push_back({"IPv6 address", certificates->localhost, "[::1]", true, ""});
    }
    startClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is given when a peer is built, so each case needs its own peer. The URL
        // has the IPv6 address in brackets, but the address to listen on has none: "[::1]" becomes
        // "::1".
        TestPeer peer(Mode::WebSocket, c.certificate, c.host == "[::1]" ? "::1" : "127.0.0.1");
        auto endpoint = std::make_shared<RecordingEndpoint>();
        auto attempt = client_->connect(peer.url("wss", c.host, "/fennock/"), endpoint);
        if (!c.opens) {
            try {
                attempt.wait(kLong);
                ADD_FAILURE() << "opened";
            } catch (const WebSocketError& error) {
                EXPECT_EQ(error.reason(), Reason::TlsFailed);
                // The reason is TlsFailed for a wrong name and for an unknown signer alike, so
                // only the message shows which check refused the certificate.
                EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                    << error.what();
            }
            EXPECT_EQ(endpoint->connects(), 0);
            continue;
        }
        auto session = attempt.wait(kLong);
        auto peerSession = peer.waitForSession(0);
        ASSERT_TRUE(session && peerSession);
        EXPECT_EQ(peerSession->serverName(), c.expected);
        session->send("over TLS");
        peerSession->send("back over TLS");
        EXPECT_TRUE(eventually([&] { return peerSession->received().size() == 1; }, kLong));
        EXPECT_TRUE(eventually([&] { return endpoint->texts().size() == 1; }, kLong));
        EXPECT_EQ(peerSession->received(), std::vector<std::string>{"over TLS"});
        EXPECT_EQ(endpoint->texts(), std::vector<std::string>{"back over TLS"});
        session->close(1000);
        // closeCode() is empty until the close arrives, and an empty optional never equals 1000,
        // so one comparison covers both the wait and the value.
        EXPECT_TRUE(eventually([&] { return peerSession->closeCode() == 1000; }, kLong));
    }
}

TEST_F(WebSocketClientTest, APlainAddressMayBeAnIpv6Literal) {
    if (!TestPeer::ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
    TestPeer peer(Mode::WebSocket, std::nullopt, "::1");
    startClient();
    std::shared_ptr<PeerSession> peerSession;
    auto session = open(peer, peer.url("ws", "[::1]"), peerSession);
    ASSERT_TRUE(session && peerSession);
    // The Host field keeps the brackets, which separate the address from the port.
    EXPECT_EQ(peerSession->request()[http::field::host], "[::1]:" + std::to_string(peer.port()));
}

TEST_F(WebSocketClientTest, StopEndsPendingAttemptsAtOnceWithoutCallbacks) {
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        TestPeer silent(Mode::Silent);
        WebSocketClientOptions options;
        options.connectTimeout = 3600s;  // only the stop can end the attempt
        auto& client = startClient(options);
        auto endpoint = std::make_shared<RecordingEndpoint>();
        auto attempt = client.connect(silent.url(scheme), endpoint);
        // Once the peer has accepted, the attempt is past the TCP connect and hangs in the upgrade
        // for ws or in the TLS handshake for wss. Stopping sooner could miss those stages.
        ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, kLong));

        std::optional<Reason> seenByWaiter;
        // The waiter may reach wait() before or after the stop; the result must be the same either
        // way. join() orders its write to seenByWaiter before the read below, so no lock is
        // needed.
        std::thread waiter([&] {
            try {
                attempt.wait(3600s);
            } catch (const WebSocketError& error) {
                seenByWaiter = error.reason();
            }
        });
        client.stop();
        waiter.join();
        EXPECT_EQ(seenByWaiter, Reason::ClientStopped);
        EXPECT_FALSE(client.isRunning());
        // Nothing of the client holds the endpoint any more, so no callback can still come.
        EXPECT_EQ(endpoint.use_count(), 1);
        EXPECT_EQ(endpoint->callbacks(), 0);
    }
}

TEST_F(WebSocketClientTest, CancelGivesAPendingAttemptUpWithoutCallbacks) {
    TestPeer silent(Mode::Silent);
    auto& client = startClient();
    auto attempt = client.connect(silent.url("ws"), endpoint_);
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, kLong));
    // Called while the peer holds the connection without answering, so the attempt cannot finish
    // by itself first.
    attempt.cancel();
    EXPECT_EQ(failureOf(attempt), Reason::Cancelled);
    EXPECT_TRUE(released(endpoint_));
    EXPECT_EQ(endpoint_->callbacks(), 0);
    // Cancelling ends one attempt, not the client.
    EXPECT_TRUE(client.isRunning());
}

TEST_F(WebSocketClientTest, StopClosesOpenSessionsAndStartBringsTheClientBack) {
    TestPeer peer;
    auto& client = startClient();
    std::shared_ptr<PeerSession> first;
    auto session = open(peer, peer.url("ws"), first);
    ASSERT_TRUE(session && first);

    client.stop();
    ASSERT_EQ(endpoint_->closes().size(), 1u);  // before stop() returned
    EXPECT_EQ(endpoint_->closes()[0].code, 1001);
    // Checked without polling, since stop() must have released the endpoint by the time it
    // returns. The peer learns of the close on its own side, which is why its code is polled.
    EXPECT_EQ(endpoint_.use_count(), 1);
    EXPECT_FALSE(session->isOpen());
    session->send("to a stopped client");  // harmless
    session->close(1000);
    EXPECT_TRUE(eventually([&] { return first->closeCode().has_value(); }, kLong));
    EXPECT_EQ(first->closeCode(), 1001);

    // Connecting on a stopped client does not throw. It returns an attempt that is already done
    // and has failed with ClientStopped.
    auto refused = client.connect(peer.url("ws"), endpoint_);
    EXPECT_TRUE(refused.done());
    EXPECT_EQ(failureOf(refused), Reason::ClientStopped);

    client.start();
    EXPECT_TRUE(client.isRunning());
    std::shared_ptr<PeerSession> second;
    // Index 1, not 2: the refused attempt never reached the peer, so this is its second session.
    auto again = open(peer, peer.url("ws"), second, 1);
    ASSERT_TRUE(again && second);
    again->send("again");
    EXPECT_TRUE(eventually([&] { return second->received().size() == 1; }, kLong));
    // Neither the text sent after the stop nor the one sent on the new session may turn up on the
    // old one.
    EXPECT_TRUE(first->received().empty());
}

TEST_F(WebSocketClientTest, ACallbackMayDropTheLastReferenceToTheClient) {
    TestPeer peer;
    // Built here and not by startClient(), because the fixture's unique_ptr would keep the client
    // alive. Shared ownership lets a callback hold the last reference.
    auto client = std::make_shared<WebSocketClient>();
    client->start();
    std::weak_ptr<WebSocketClient> watch = client;
    std::shared_ptr<WebSocketClient> kept = client;
    std::atomic<bool> dropped{false};
    endpoint_->closeHook = [&] {
        kept.reset();  // the client ends on its own I/O thread
        dropped = true;
    };
    auto session = client->connect(peer.url("ws"), endpoint_).wait(kLong);
    // Leaves kept as the only owner. This has to happen before the peer closes, or the reset in
    // the hook would not be the one that destroys the client.
    client.reset();
    auto peerSession = peer.waitForSession(0);
    ASSERT_TRUE(session && peerSession);
    peerSession->close(1000, "");
    // dropped is set after the reset, so seeing it true means the destructor returned on the
    // client's own thread without waiting for itself.
    EXPECT_TRUE(eventually([&] { return dropped.load(); }, kLong));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(released(endpoint_));
    session->send("to a client that is gone");  // harmless
}

}  // namespace
}  // namespace fennock::connections
