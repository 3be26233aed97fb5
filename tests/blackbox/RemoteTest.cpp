// Instances subscribing to each other: the real program as peer and as subscriber, over real
// sockets on the loopback (and, for TLS, through stunnel with a certificate authority made at
// test time). A subscriber gets only the lines its peer sends after its session is ready, so
// the peers' files are fed steadily until the awaited line shows. The keeper looks every 10
// seconds here, as in the program; every wait is far longer than that.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/support/EventClient.hpp"
#include "tests/support/TestAuthority.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

namespace fs = std::filesystem;

// Nine looks of the keeper fit into one wait, so a connection may fail several times before a test
// gives up on it.
constexpr auto kLong = 90s;
// Matched with its colour codes and the trailing space, because the program puts the URL directly
// after it: the warning and the URL form one searchable text.
const std::string kInsecure = "\x1b[1;31m[INSECURE CONNECTION]\x1b[0m ";

// Appends "<prefix> N" to a file every 200 ms while it lives.
class Feeder {
  public:
    // The path and the prefix are moved into the thread's own closure, so a caller may pass
    // temporaries. The thread hands the closure its stop token by itself.
    Feeder(fs::path file, std::string prefix)
        : thread_([file = std::move(file), prefix = std::move(prefix)](std::stop_token stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  // Each append is a whole line, so a reader never has to join pieces: with the
                  // prefix "first" the file gets "first 0", "first 1" and so on.
                  appendFile(file, prefix + " " + std::to_string(i) + "\n");
                  std::this_thread::sleep_for(200ms);
              }
          }) {}

  private:
    // The destructor of a jthread asks for the stop and joins. Leaving the block that holds a
    // Feeder therefore means that its last line is in the file, and the tests count on that when
    // they write a "final" line themselves.
    std::jthread thread_;
};

// A peer: the root "A" with the file sources app and db.
Json peerConfig(long long port = 0) {
    Json config = Json::parse(R"({"_name": "A", "hostname": "peerhost", "_sources": [
        {"_type": "tail", "_file": "app.log", "_name": "app"},
        {"_type": "tail", "_file": "db.log", "_name": "db"}]})");
    // With 0 the port is known only once the server runs, so the tests read it from port(). A
    // fixed port is passed only to bring a peer back where its subscriber looks for it.
    config["apiPort"] = port;
    return config;
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// A subscriber in the root-remote form, made from the command line.
std::unique_ptr<FennockServer> subscriber(const std::vector<std::string>& args,
                                          Json config = Json::object(), RunOptions options = {}) {
    // By default the configuration is an empty object, so all the subscriber knows of its peer
    // comes from the arguments. Tests that connect a client to the subscriber itself add
    // "apiPort".
    return std::make_unique<FennockServer>(config, std::vector<std::string>{}, args, options);
}

std::size_t count(const std::string& text, const std::string& part) {
    // The search moves on by one character, so overlapping matches count as well: "aa" is found
    // twice in "aaa".
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool isLineWith(const Json& m, const std::string& prefix) {
    // The kind is checked first, so that "line" is read only from a message that has it. A search
    // backwards from position 0 can match only at the start: "second 3" passes for "second", "a
    // second" does not.
    return isKind(m, "line") && m["line"].get<std::string>().rfind(prefix, 0) == 0;
}

// A logged-in client of an instance without a password that selected `log`.
std::unique_ptr<EventClient> watch(int port, const std::string& log, Json* authOk = nullptr) {
    // The checks here are EXPECT because ASSERT needs a function that returns void. The log is
    // sent without waiting for an answer, so callers have to keep lines coming afterwards: one
    // written at once could precede the selection.
    auto client = std::make_unique<EventClient>(port);
    auto first = client->next();
    EXPECT_TRUE(first && isKind(*first, "authOk"));
    if (first && authOk) *authOk = *first;
    client->send({{"log", log}});
    return client;
}

TEST(RemoteTest, LinesOfAPeerReachTwoInstancesDownWithTheirPaths) {
    FennockServer a(peerConfig(), {"app.log", "db.log"});
    // B names its root and its remote source; C mirrors B.
    Json bConfig = {
        {"_name", "B"},
        {"apiPort", 0},
        {"_sources", {{{"_type", "remote"}, {"_name", "toA"}, {"_remote", address(a.port())}}}}};
    FennockServer b(bConfig, {}, {"-s"});
    // This makes a chain in which each line passes two subscriptions: C hears from B, and B from
    // A.
    auto c = subscriber({"-s", "-c", address(b.port())}, {{"apiPort", 0}});

    {
        // Once this text is on both consoles, both hops are known to work. Only then do the
        // clients log in, so C's greeting can already carry what it learned from B.
        Feeder feed(a.dir() / "app.log", "first");
        ASSERT_TRUE(b.process().waitForOutText("first", kLong)) << b.process().err();
        ASSERT_TRUE(c->process().waitForOutText("first", kLong)) << c->process().err();
    }
    Json cAuthOk;
    auto onB = watch(b.port(), "B");
    auto onC = watch(c->port(), "B", &cAuthOk);
    // C took B's name, and offers B's logs through its remote source.
    EXPECT_EQ(cAuthOk["name"], "B");
    EXPECT_EQ(cAuthOk["logs"], (Json{"B", "toA", "A", "app", "db"}));

    // A new prefix tells these lines from those of the first phase, which might still be on their
    // way to the clients.
    Feeder feed(a.dir() / "app.log", "second");
    auto fromB = onB->until([](const Json& m) { return isLineWith(m, "second"); }, kLong);
    auto fromC = onC->until([](const Json& m) { return isLineWith(m, "second"); }, kLong);
    ASSERT_FALSE(fromB.empty());
    ASSERT_FALSE(fromC.empty());
    EXPECT_EQ(fromB.back()["path"], (Json{"B", "toA", "A", "app"}));
    // B's whole path, "B", "toA", "A", "app", comes unchanged at the end, behind two more names on
    // C's side.
    EXPECT_EQ(fromC.back()["path"], (Json{"B", "B", "B", "toA", "A", "app"}));
    // The consoles print the text alone.
    EXPECT_EQ(b.process().out().rfind("first ", 0), 0u) << b.process().out();
    // The output has to begin with the fed text itself, so a path or a source name printed before
    // it would fail here.
    EXPECT_EQ(c->process().out().rfind("first ", 0), 0u) << c->process().out();
}

// A remote source as a per-line container's "_source": one subscription per listed line, each
// named by the container after its line.
TEST(RemoteTest, APerLineContainerSubscribesOncePerLine) {
    FennockServer a(peerConfig(), {"app.log", "db.log"});
    Json bConfig = {{"_name", "B"},
                    {"apiPort", 0},
                    {"_sources",
                     {{{"_type", "forEachLine"},
                       {"_name", "peers"},
                       {"_execute", {"echo", "one"}},
                       {"_source", {{"_type", "remote"}, {"_remote", address(a.port())}}}}}}};
    FennockServer b(bConfig, {}, {"-s"});
    {
        Feeder feed(a.dir() / "app.log", "first");
        ASSERT_TRUE(b.process().waitForOutText("first", kLong)) << b.process().err();
    }
    auto onB = watch(b.port(), "B");
    Feeder feed(a.dir() / "app.log", "second");
    auto fromB = onB->until([](const Json& m) { return isLineWith(m, "second"); }, kLong);
    ASSERT_FALSE(fromB.empty());
    // The remote source has no "_name", so the container's name with the listed line in brackets,
    // "peers (one)", stands where "toA" stood in the test above.
    EXPECT_EQ(fromB.back()["path"], (Json{"B", "peers", "peers (one)", "A", "app"}));
}

TEST(RemoteTest, TheEventPathWorksAndIsTheOnlyOneTriedAgainAfterThePeerReturns) {
    // Held by pointer so that the peer can be ended in the middle of the test. The port is copied
    // at once, since it is needed after the peer is gone.
    auto a = std::make_unique<FennockServer>(peerConfig(), std::vector<std::string>{"app.log"});
    const int port = a->port();
    const std::string hostPort = address(port);
    auto b = subscriber({"-v", "-s", "-c", hostPort});
    {
        Feeder feed(a->dir() / "app.log", "before");
        ASSERT_TRUE(b->process().waitForOutText("before", kLong)) << b->process().err();
    }
    const std::string failed = "Remote connection failed: ";
    const std::string eventUrl = "ws://" + hostPort + "/fennock/";
    {
        const std::string err = b->process().err();
        // Each search starts behind the previous match, so the four texts must come in this order,
        // though others may stand between them: TLS on the root path, TLS on the event path, plain
        // on the root path, and last the plain event path, which works.
        std::size_t at = 0;
        for (const std::string& part :
             {failed + "wss://" + hostPort + "/ (TLSHandshakeFailed: ",
              failed + "wss://" + hostPort + "/fennock/ (TLSHandshakeFailed: ",
              failed + "ws://" + hostPort + "/ (UpgradeFailed: ", kInsecure + eventUrl + "\n"}) {
            SCOPED_TRACE(part);
            auto found = err.find(part, at);
            ASSERT_NE(found, std::string::npos) << err;
            at = found + part.size();
        }
    }

    // The peer goes away and comes back on the same port.
    a.reset();
    // Waiting for a failed attempt makes sure the subscriber has noticed the loss and tried again
    // before the peer is back.
    ASSERT_TRUE(b->process().waitForErrText(failed + eventUrl + " (", kLong));
    auto again =
        std::make_unique<FennockServer>(peerConfig(port), std::vector<std::string>{"app.log"});
    {
        // The feed goes to the folder of the new server, not to that of the one that ended.
        Feeder feed(again->dir() / "app.log", "after");
        ASSERT_TRUE(b->process().waitForOutText("after", kLong)) << b->process().err();
    }
    const std::string err = b->process().err();
    // The program connects twice in this test but warns only once.
    EXPECT_EQ(count(err, kInsecure), 1u) << err;
    // Once the event path had worked, every failure names it.
    const std::size_t since = err.find(kInsecure);
    EXPECT_EQ(count(err.substr(since), failed), count(err.substr(since), failed + eventUrl + " ("))
        << err;
    EXPECT_EQ(err.find("Connected to remote"), std::string::npos) << err;
}

TEST(RemoteTest, APasswordPeerServesOnlyTheSubscriberWithTheRightPassword) {
    const std::string password = "pw-Secret-7";
    Json config = peerConfig();
    config["apiPassword"] = password;
    FennockServer a(config, {"app.log"});
    // The password is the argument after the address. This subscriber alone runs with "-v", so the
    // search for the password at the end covers its fuller diagnostics.
    auto right = subscriber({"-v", "-s", "-c", address(a.port()), password});
    auto wrong = subscriber({"-s", "-c", address(a.port()), "not-it"});
    auto none = subscriber({"-s", "-c", address(a.port())});
    {
        Feeder feed(a.dir() / "app.log", "line");
        ASSERT_TRUE(right->process().waitForOutText("line", kLong)) << right->process().err();
    }
    // Every one of them had its session by the time the last line went out.
    for (auto* s : {wrong.get(), none.get()}) {
        ASSERT_TRUE(s->process().waitForErrText(kInsecure, kLong));
    }
    // The feeder has stopped, so this is the last line. Its arrival at the right subscriber marks
    // the moment when the outputs of the other two are compared.
    appendFile(a.dir() / "app.log", "final\n");
    ASSERT_TRUE(right->process().waitForOutText("final", kLong));
    EXPECT_EQ(wrong->process().out(), "");
    EXPECT_EQ(none->process().out(), "");
    // The password appears nowhere, not even among the diagnostics.
    EXPECT_EQ(right->process().err().find(password), std::string::npos) << right->process().err();
}

TEST(RemoteTest, ARemoteSourceAsksForItsSelectedLogOrElseThePeersFirst) {
    FennockServer a(peerConfig(), {"app.log", "db.log"});
    auto remoteTo = [&](const Json& extra) {
        Json source = {{"_type", "remote"}, {"_name", "toA"}, {"_remote", address(a.port())}};
        // The extra keys are merged over the common ones, so an empty object leaves a source
        // without "_select".
        source.update(extra);
        return Json{{"_sources", {source}}};
    };
    FennockServer onlyDb(remoteTo({{"_select", "db"}}), {}, {"-s"});
    FennockServer everything(remoteTo(Json::object()), {}, {"-s"});
    {
        // Both files are fed at the same time, so the subscriber to "db" has every chance to
        // receive a wrong line. Neither prefix occurs in the other, which lets the last check
        // search for "app" alone.
        Feeder app(a.dir() / "app.log", "app");
        Feeder db(a.dir() / "db.log", "db");
        ASSERT_TRUE(onlyDb.process().waitForOutText("db", kLong)) << onlyDb.process().err();
        ASSERT_TRUE(everything.process().waitForOutText("app", kLong));
        ASSERT_TRUE(everything.process().waitForOutText("db", kLong));
    }
    appendFile(a.dir() / "app.log", "app final\n");
    appendFile(a.dir() / "db.log", "db final\n");
    ASSERT_TRUE(onlyDb.process().waitForOutText("db final", kLong));
    ASSERT_TRUE(everything.process().waitForOutText("app final", kLong));
    EXPECT_EQ(onlyDb.process().out().find("app"), std::string::npos) << onlyDb.process().out();
}

TEST(RemoteTest, AMirrorTakesThePeersNameAndOffersItsPresetsToItsBrowsers) {
    Json config = peerConfig();
    config["_presets"] = Json::array({{{"name", "errors"}, {"log", "A"}, {"filter", "ERROR"}}});
    FennockServer a(config, {"app.log"});
    // No console: the first browser session connects the mirror to its peer.
    auto b = subscriber({"-c", address(a.port())}, {{"apiPort", 0}});
    auto first = std::make_unique<EventClient>(b->port());
    // The browser may be greeted before the mirror has heard from its peer. The name and the
    // presets may thus come in the greeting or in a later "presets" message, and either is
    // accepted once both are there.
    auto named = first->until(
        [](const Json& m) {
            return (isKind(m, "authOk") || isKind(m, "presets")) && m["name"] == "A" &&
                   !m["presets"].empty();
        },
        kLong);
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.back()["presets"], config["_presets"]);

    // By now the mirror knows its peer, so a later browser must find everything in its very first
    // message.
    EventClient second(b->port());
    auto ok = second.next();
    ASSERT_TRUE(ok && isKind(*ok, "authOk"));
    EXPECT_EQ((*ok)["name"], "A");
    EXPECT_EQ((*ok)["presets"], config["_presets"]);
    // The logs are the peer's own list, with no entry for the mirror or for a remote source,
    // unlike "B", "toA" in the first test.
    EXPECT_EQ((*ok)["logs"], (Json{"A", "app", "db"}));
}

TEST(RemoteTest, APeerLineOverTheMessageLimitCostsTheSessionNotTheSubscription) {
    FennockServer a(peerConfig(), {"app.log"});
    auto b = subscriber({"-s", "-c", address(a.port())});
    {
        Feeder feed(a.dir() / "app.log", "before");
        ASSERT_TRUE(b->process().waitForOutText("before", kLong)) << b->process().err();
    }
    // The line has 70005 characters before its line feed. It is written between two feeds, so the
    // lines before and after it show the subscription working on either side.
    appendFile(a.dir() / "app.log", "long " + std::string(70000, 'x') + "\n");
    {
        Feeder feed(a.dir() / "app.log", "after");
        ASSERT_TRUE(b->process().waitForOutText("after", kLong)) << b->process().err();
    }
    // The long line must not show even in part, and neither feed contains "long ".
    EXPECT_EQ(b->process().out().find("long "), std::string::npos);
}

// ---- TLS ------------------------------------------------------------------------------------

bool acceptsConnections(int port) {
    // Should no socket be had, connect fails on the invalid descriptor too and the answer is
    // false, which the caller takes as "not yet".
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// stunnel in front of a plain port, with the given certificate.
class TlsFrontEnd {
  public:
    TlsFrontEnd(const TempDir& dir, const std::string& name, const CertifiedKey& key, int target)
        : port_(freePort()) {
        writeFile(dir / (name + ".crt"), key.certificatePem);
        writeFile(dir / (name + ".key"), key.keyPem);
        fs::permissions(dir / (name + ".key"), fs::perms::owner_read | fs::perms::owner_write);
        const auto conf = dir / (name + ".conf");
        // In the foreground stunnel stays the process started here, so process_ keeps hold of it,
        // and the empty "pid" means no pid file. TLS comes in at "accept" and goes on as plain
        // text to "connect".
        writeFile(conf,
                  "foreground = yes\npid =\n[ws]\naccept = 127.0.0.1:" + std::to_string(port_) +
                      "\nconnect = 127.0.0.1:" + std::to_string(target) +
                      "\ncert = " + (dir / (name + ".crt")).string() +
                      "\nkey = " + (dir / (name + ".key")).string() + "\n");
        process_ = std::make_unique<Process>("stunnel4", std::vector<std::string>{conf.string()});
        // The port opens some time after the start. Without this wait a subscriber's first
        // attempts could fail for that reason and not because of the certificate.
        EXPECT_TRUE(eventually([&] { return acceptsConnections(port_); }, kLong))
            << process_->err();
    }
    int port() const { return port_; }

  private:
    int port_;
    std::unique_ptr<Process> process_;
};

TEST(RemoteTest, ThroughATlsFrontEndTheCertificateMustBeTrustedAndForTheHost) {
    if (run("sh", {"-c", "command -v stunnel4"}).status != 0) {
        GTEST_SKIP() << "stunnel4 is not installed (scripts/install-deps installs it)";
    }
    // Declared before the front ends, so the folder with their keys and configuration is removed
    // only after they are gone.
    TempDir certs;
    TestAuthority authority("Fennock Test CA");
    writeFile(certs / "ca.pem", authority.certificatePem());
    FennockServer a(peerConfig(), {"app.log"});
    TlsFrontEnd good(certs, "good", authority.issue("DNS:localhost,IP:127.0.0.1"), a.port());
    // The same authority signs both certificates and both lead to the same peer, so only the host
    // name can make the difference between the two subscribers.
    TlsFrontEnd otherName(certs, "other", authority.issue("DNS:other.invalid"), a.port());

    RunOptions trusting;
    // OpenSSL takes its trusted authorities from this file, so the test authority counts for these
    // two programs only and the machine's own store stays as it is.
    trusting.env["SSL_CERT_FILE"] = (certs / "ca.pem").string();
    // Without a scheme the TLS candidates come first: the event path over TLS works.
    const std::string goodHost = "localhost:" + std::to_string(good.port());
    auto secure = subscriber({"-v", "-s", "-c", goodHost}, Json::object(), trusting);
    const std::string refusedUrl =
        "wss://localhost:" + std::to_string(otherName.port()) + "/fennock/";
    auto refused = subscriber({"-v", "-s", "-c", refusedUrl}, Json::object(), trusting);
    {
        Feeder feed(a.dir() / "app.log", "tls");
        ASSERT_TRUE(secure->process().waitForOutText("tls", kLong)) << secure->process().err();
        // The reason is part of the awaited text: a failure because of an unknown authority would
        // not satisfy it.
        ASSERT_TRUE(refused->process().waitForErrText(
            "Remote connection failed: " + refusedUrl +
                " (TLSHandshakeFailed: the certificate is not for localhost)",
            kLong))
            << refused->process().err();
    }
    const std::string err = secure->process().err();
    EXPECT_NE(err.find("Connected to remote: wss://" + goodHost + "/fennock/\n"), std::string::npos)
        << err;
    // The bare word is searched for, so the warning would be found whatever its colours.
    EXPECT_EQ(err.find("INSECURE"), std::string::npos) << err;
    EXPECT_EQ(refused->process().out(), "");
}

}  // namespace
}  // namespace fennock::test
