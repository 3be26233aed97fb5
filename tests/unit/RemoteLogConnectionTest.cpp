// The remote source against a scripted peer: a Beast server on the loopback whose sessions the
// test speaks the event protocol on by hand (name announcement, "authOk", line events,
// "presets", and what the source must ignore). The keeper's cycle is short here; everything
// else runs with the program's own limits unless a test says otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/Json.hpp"
#include "base/ThreadOwner.hpp"
#include "base/Verbose.hpp"
#include "connections/LogConnection.hpp"
#include "connections/RemoteLogConnection.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/WebSocketTestPeer.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::PeerSession;
using test::RecordingListener;
using test::TestPeer;

// Upper limit handed to the waiting helpers, not a fixed pause. The conditions polled here are
// changed by the source's and the peer's own threads, so a test has to wait for them instead of
// reading once.
constexpr auto kLong = 30s;
// Passed with kAttemptLimit to setRemoteKeeperTimings in SetUp, cycle first and attempt limit
// second. Both are durations, so swapping them would still compile.
constexpr auto kCycle = 100ms;
constexpr auto kAttemptLimit = 10s;

// Shutdown stops the thread owner before the program ends; so does this test program, so that
// no source is still being released on the owner's reaper (a keeper holds its source) while
// OpenSSL cleans up at exit.
class StopThreadsAtExit : public ::testing::Environment {
  public:
    // The shutdown test has already called stopAll when this runs in the same process, so a
    // repeated stop has to be harmless.
    void TearDown() override { ThreadOwner::process().stopAll(); }
};
// The variable exists for its initializer: registration has to happen before the tests run, and
// static initialization precedes main. GoogleTest takes ownership of the environment and deletes
// it, so the bare new needs no matching delete here.
const auto* const stopThreadsAtExit = ::testing::AddGlobalTestEnvironment(new StopThreadsAtExit);

// Verbosity is set through a free function and so outlives a test body. The destructor switches it
// off even when a failed ASSERT returns early. It sets false rather than restoring an earlier
// value, so nested use would end verbosity too soon.
struct VerboseOn {
    VerboseOn() { setVerbose(true); }
    ~VerboseOn() { setVerbose(false); }
};

// The JSON messages a peer session has received from the source.
std::vector<Json> receivedMessages(const PeerSession& session) {
    std::vector<Json> messages;
    for (const auto& text : session.received()) messages.push_back(Json::parse(text));
    return messages;
}

// Waits for at least `count` messages and so says nothing about later ones. Tests that need an
// exact number compare the size separately.
bool waitForReceived(const PeerSession& session, std::size_t count) {
    return eventually([&] { return session.received().size() >= count; }, kLong);
}

void send(PeerSession& session, const Json& message) { session.send(message.dump()); }

// A complete login reply. Tests that need other presets or a broken name change a member of the
// returned object before sending it.
Json authOk(const Json& logs, const std::string& name = "peer") {
    return {{"action", "authOk"}, {"termAuth", "abcdefghijklmnop"}, {"availableHistory", 0},
            {"logs", logs},       {"presets", Json::array()},       {"hostname", "peerhost"},
            {"name", name}};
}

// A null `line` leaves the key out instead of sending JSON null, so the case without line text
// exercises an absent member. `path` is taken as Json, not Path, so that malformed paths can be
// sent too.
Json lineEvent(const Json& line, const Json& path) {
    Json event = {{"action", "line"}, {"connection", "app"}, {"path", path}};
    if (!line.is_null()) event["line"] = line;
    return event;
}

// The announcement carries no "action" member; host name and name together mark it. A message with
// a name alone is among those the source has to ignore.
Json announcement(const std::string& name) { return {{"hostname", "peerhost"}, {"name", name}}; }

// Records what a root-remote source hands upwards.
class RecordingHooks : public RemotePeerHooks {
  public:
    explicit RecordingHooks(SpecPtr settings) : settings_(std::move(settings)) {}

    // The source's own specification is matched against this object: the hooks are used when it is
    // the same one, and stay silent for an equal copy, as the two settings tests show.
    const SpecPtr& settings() const override { return settings_; }
    void setRemotePresets(const SpecPtr& owner, const Json& presets) override {
        std::lock_guard lock(mutex_);
        // Compares the pointers, so an equal copy of the settings would fail here.
        EXPECT_EQ(owner, settings_);
        presets_.push_back(presets);
    }
    // The counter rises before the throw, so a failed announcement still counts: three good ones
    // and a failing one give 4. The inner block releases the mutex before the exception leaves.
    void announceInstance() override {
        {
            std::lock_guard lock(mutex_);
            ++announcements_;
        }
        if (throwOnAnnounce) throw std::runtime_error("the web server is gone");
    }

    // Returns a copy made under the lock, because the test thread reads while the source's thread
    // may be appending.
    std::vector<Json> presets() const {
        std::lock_guard lock(mutex_);
        return presets_;
    }
    int announcements() const {
        std::lock_guard lock(mutex_);
        return announcements_;
    }

    // Atomic because the test thread sets it while the source, already connected, may be reading
    // it from another thread.
    std::atomic<bool> throwOnAnnounce{false};

  private:
    const SpecPtr settings_;
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<Json> presets_;
    int announcements_ = 0;
};

// Fails on each line it is given. Registered ahead of the recording listener, it shows whether one
// listener's exception keeps a line from the next.
class ThrowingListener : public LogConnectionListener {
  public:
    void onLine(const std::string&, const Path&, LogConnection&) override {
        throw std::runtime_error("listener failed");
    }
    void onLogDisconnectError(LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}
};

// Shared life cycle of the tests: SetUp shortens the keeper's timings, the make and connect
// helpers note each source in sources_, and TearDown disconnects those and waits for their
// keepers. A test that builds a source by hand must add it to sources_ itself, or its keeper may
// run on into the next test.
class RemoteLogConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { internal::setRemoteKeeperTimings(kCycle, kAttemptLimit); }

    void TearDown() override {
        // All sources are told to stop before the first wait, so their keepers can wind down side
        // by side. Many tests have disconnected already, so a second disconnect has to be
        // harmless.
        for (const auto& source : sources_) source->disconnect();
        // Every keeper has stopped its client before the next test begins.
        for (const auto& source : sources_) {
            EXPECT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
        }
        // Put back after the waits above, so that no keeper of this test is still running when the
        // timings change for the process.
        internal::setRemoteKeeperTimings(10s, 10s);
    }

    // A source on `spec`, with the recording listener subscribed; neither started nor
    // connected.
    std::shared_ptr<RemoteLogConnection> makeSource(Json spec,
                                                    std::shared_ptr<RemotePeerHooks> hooks = {}) {
        return makeSourceOn(ConnectionSpec::make(std::move(spec)), std::move(hooks));
    }
    // Takes the specification pointer as it is, which keeps its identity. The hooks tests depend
    // on that, since an equal copy is treated differently from the settings object itself.
    std::shared_ptr<RemoteLogConnection> makeSourceOn(SpecPtr spec,
                                                      std::shared_ptr<RemotePeerHooks> hooks = {}) {
        auto source = std::make_shared<RemoteLogConnection>(std::move(spec), std::move(hooks));
        source->addLogConnectionListener(listener_);
        sources_.push_back(source);
        return source;
    }

    // A started, connected source for the peer's event path.
    std::shared_ptr<RemoteLogConnection> connectTo(TestPeer& peer, Json spec = Json::object(),
                                                   std::shared_ptr<RemotePeerHooks> hooks = {}) {
        // Replaces whatever address the caller's spec held. An address that has a scheme and ends
        // in "/fennock/" stands for a single candidate URL, so no failed attempts come first and
        // the peer's connection counts can be checked exactly.
        spec["_remote"] = peer.url("ws", "127.0.0.1", "/fennock/");
        auto source = makeSource(std::move(spec), std::move(hooks));
        source->start();
        source->connect();
        return source;
    }
    std::shared_ptr<RemoteLogConnection> connectOn(TestPeer& peer, const SpecPtr& spec,
                                                   std::shared_ptr<RemotePeerHooks> hooks) {
        // Writes the address into the caller's own specification instead of building a new one, so
        // the source still runs on the same object that the hooks return.
        spec->update([&](Json& j) { j["_remote"] = peer.url("ws", "127.0.0.1", "/fennock/"); });
        auto source = makeSourceOn(spec, std::move(hooks));
        source->start();
        source->connect();
        return source;
    }

    // Sends a line event and waits for it to arrive: everything the peer sent before it has
    // been handled by then.
    // The first session the peer saw, once the source counts it as working: the warning of a
    // plain connection is printed by then, so it cannot land in a test's captured output.
    std::shared_ptr<PeerSession> firstSession(TestPeer& peer, const RemoteLogConnection& source) {
        // Index 0 is the peer's first session. The result may be null, so callers assert on it
        // before use; the wait for workingUrl is skipped in that case.
        auto session = peer.waitForSession(0);
        if (session) {
            EXPECT_TRUE(eventually([&] { return source.workingUrl().has_value(); }, kLong));
        }
        return session;
    }

    // A synchronization point: messages on one session are handled in order, so once this line
    // reaches the listener the source is done with what was sent earlier. It works before "authOk"
    // as well, since the source delivers lines without it.
    void marker(PeerSession& session, const std::string& text) {
        // Counted before sending, because the line could arrive before a later count. The size
        // check also keeps an older line with the same text, such as a repeated "marker", from
        // ending the wait early.
        const std::size_t before = listener_->lines().size();
        send(session, lineEvent(text, {"marker"}));
        EXPECT_TRUE(eventually(
            [&] {
                auto lines = listener_->lines();
                return lines.size() > before && lines.back().text == text;
            },
            kLong));
    }

    // One listener for the whole test, so lines add up across table cases and sources. Checks
    // therefore look at the end of the list or at the full sequence, not at a fixed index.
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    // Keeps the sources alive until TearDown, which runs after the test body's local peer is gone.
    // A keeper may by then be trying an address where nothing listens.
    std::vector<std::shared_ptr<RemoteLogConnection>> sources_;
};

TEST(RemoteLogConnectionCandidates, AnAddressStandsForTheseUrlsInThisOrder) {
    struct Case {
        const char* address;
        std::vector<std::string> urls;
    } cases[] = {
        {"peer:8662",
         {"wss://peer:8662/", "wss://peer:8662/fennock/", "ws://peer:8662/",
          "ws://peer:8662/fennock/"}},
        {"ws://127.0.0.1:8662", {"ws://127.0.0.1:8662/", "ws://127.0.0.1:8662/fennock/"}},
        {"wss://peer/logs/fennock", {"wss://peer/logs/fennock"}},
        {"ws://peer/fennock/", {"ws://peer/fennock/"}},
        {"peer/sub",
         {"wss://peer/sub", "wss://peer/sub/fennock/", "ws://peer/sub", "ws://peer/sub/fennock/"}},
        {"peer/sub/",
         {"wss://peer/sub/", "wss://peer/sub/fennock/", "ws://peer/sub/",
          "ws://peer/sub/fennock/"}},
        {"", {"wss:///", "wss:///fennock/", "ws:///", "ws:///fennock/"}},
        // Blanks and control characters around the address do not count.
        {" \tws://peer:1\r\n", {"ws://peer:1/", "ws://peer:1/fennock/"}},
        // Letter case counts in "fennock", not in the scheme.
        {"WSS://peer/Fennock", {"WSS://peer/Fennock", "WSS://peer/Fennock/fennock/"}},
        // Any scheme is used as it is (and fails at every attempt).
        {"http://peer", {"http://peer/", "http://peer/fennock/"}},
        {"git+ssh.x-y://h/fennock", {"git+ssh.x-y://h/fennock"}},
        // Not a scheme: a digit first, or no "://".
        {"1ws://h",
         {"wss://1ws://h", "wss://1ws://h/fennock/", "ws://1ws://h", "ws://1ws://h/fennock/"}},
        {"peer:8662/fennock", {"wss://peer:8662/fennock", "ws://peer:8662/fennock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(RemoteLogConnection::candidateUrls(c.address), c.urls);
    }
}

// Without a "_name" the source is named after its address. The default address has a scheme and so
// yields 2 candidates; the number 8662 becomes the text "8662", has no scheme and yields 4. In
// "$(site) peer" the variable is looked up in the same specification, where "site" is "x".
TEST_F(RemoteLogConnectionTest, TheAddressAndNameComeFromTheSpecification) {
    struct Case {
        const char* name;
        Json spec;
        const char* sourceName;
        std::size_t candidates;
    } cases[] = {
        {"no address", Json::object(), "ws://127.0.0.1:8662", 2},
        {"null address", {{"_remote", nullptr}}, "ws://127.0.0.1:8662", 2},
        {"a number", {{"_remote", 8662}}, "8662", 4},
        {"a name with variables",
         {{"_remote", "h:1"}, {"_name", "$(site) peer"}, {"site", "x"}},
         "x peer",
         4},
        {"a name that is a number", {{"_remote", "h:1"}, {"_name", 5}}, "5", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = makeSource(c.spec);
        EXPECT_EQ(source->getName(), c.sourceName);
        EXPECT_EQ(source->candidates().size(), c.candidates);
        EXPECT_TRUE(source->getContainedNames().empty());
        // Creating a source does not connect it; name and candidates are known from the
        // specification alone.
        EXPECT_FALSE(source->isConnected());
    }
}

TEST_F(RemoteLogConnectionTest, AfterAuthOkItAsksForItsLogAndFilterAndDeliversLinesWithItsPath) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "far"}, {"_filter", "ERROR && !debug"}});
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    EXPECT_TRUE(source->isConnected());
    // isConnected records that connect was called and is true at once. isReallyConnected follows
    // the actual session, which another thread opens, so it is polled.
    EXPECT_TRUE(eventually([&] { return source->isReallyConnected(); }, kLong));
    // The source speaks only after the peer.
    EXPECT_TRUE(session->received().empty());

    send(*session, authOk({"peer", "peer/app"}));
    ASSERT_TRUE(waitForReceived(*session, 2));
    // The order counts: the log is chosen first, then the filter. With no "_select" the first name
    // in the peer's list is asked for. The filter goes out as written in the specification.
    EXPECT_EQ(receivedMessages(*session),
              (std::vector<Json>{{{"log", "peer"}}, {{"filter", "ERROR && !debug"}}}));
    EXPECT_EQ(source->getContainedNames(), (std::vector<std::string>{"peer", "peer/app"}));

    // The delivered path is the source's own name followed by the event's path, so {"peer", "app"}
    // arrives as {"far", "peer", "app"} and an empty path as {"far"}. A missing text becomes an
    // empty line and a number its digits, but a path that is missing or malformed costs the line.
    struct Case {
        const char* name;
        Json event;
        std::optional<std::string> text;  // none: not delivered
        Path path;
    } cases[] = {
        {"a line",
         lineEvent("first \xc3\xa9", {"peer", "app"}),
         "first \xc3\xa9",
         {"far", "peer", "app"}},
        {"no line text", lineEvent(nullptr, {"peer"}), "", {"far", "peer"}},
        {"a line that is a number", lineEvent(42, {"peer"}), "42", {"far", "peer"}},
        {"an empty path", lineEvent("x", Json::array()), "x", {"far"}},
        {"no path", {{"action", "line"}, {"line", "lost"}}, std::nullopt, {}},
        {"a path that is no array", lineEvent("lost", "peer"), std::nullopt, {}},
        {"a path element that is no text", lineEvent("lost", {"peer", 5}), std::nullopt, {}},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        send(*session, c.event);
        marker(*session, std::string("after ") + c.name);
        std::string err = testing::internal::GetCapturedStderr();
        auto lines = listener_->lines();
        ASSERT_GE(lines.size(), 1u);
        if (c.text) {
            ASSERT_GE(lines.size(), 2u);
            // The last line is the marker, so the case's own line is the one before it.
            const auto& line = lines[lines.size() - 2];
            EXPECT_EQ(line.text, *c.text);
            EXPECT_EQ(line.path, c.path);
            EXPECT_EQ(line.sourceName, "far");
            EXPECT_EQ(err, "");
        } else {
            // Reported, dropped, and the session goes on.
            EXPECT_NE(err.find("TypeError"), std::string::npos) << err;
            // If the case's line was dropped, the marker follows directly on the previous case's
            // marker, whose text starts with "after ". rfind with position 0 serves as a
            // starts-with test.
            EXPECT_TRUE(lines.size() < 2 || lines[lines.size() - 2].text.rfind("after ", 0) == 0);
        }
    }
    // Still the two requests sent after "authOk": none of the line events, good or bad, drew an
    // answer or a new session.
    EXPECT_EQ(session->received().size(), 2u);
    EXPECT_EQ(peer.sessions().size(), 1u);
}

TEST_F(RemoteLogConnectionTest, AListenerThatFailsCostsTheOthersNothing) {
    TestPeer peer;
    auto failing = std::make_shared<ThrowingListener>();
    auto spec = Json{{"_name", "far"}, {"_remote", peer.url("ws", "127.0.0.1", "/fennock/")}};
    // Built by hand because makeSource would subscribe the recording listener first. The failing
    // one has to come first, so that its exception could cut off the other if the source did not
    // catch it per listener.
    auto source = std::make_shared<RemoteLogConnection>(ConnectionSpec::make(spec));
    source->addLogConnectionListener(failing);
    source->addLogConnectionListener(listener_);
    sources_.push_back(source);
    source->start();
    source->connect();
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    send(*session, authOk({"peer"}));
    testing::internal::CaptureStderr();
    send(*session, lineEvent("one", {"peer"}));
    send(*session, lineEvent("two", {"peer"}));
    // Two lines are needed: the first shows that the other listener is still served after a
    // failure, the second that the session and the failing listener's exception do not end
    // delivery.
    ASSERT_TRUE(listener_->waitForLines(2, kLong));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listener_->texts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(err.find("listener failed"), std::string::npos) << err;
}

// A selection is asked for as written, even if the peer lacks it, and the offered names then
// shrink to that log, or to nothing if it is not listed. Without a selection the peer's first log
// is taken and all its names are offered. If the peer has no logs, the source asks for its own
// name, "mine".
TEST_F(RemoteLogConnectionTest, TheLogItAsksForAndTheNamesItOffers) {
    struct Case {
        const char* name;
        Json select;  // null: no "_select"
        bool selectIsNull;
        Json logs;
        std::string log;
        std::vector<std::string> contained;
    } cases[] = {
        {"the peer's first log",
         nullptr,
         false,
         {"root", "root/app"},
         "root",
         {"root", "root/app"}},
        {"a selected log", "root/app", false, {"root", "root/app"}, "root/app", {"root/app"}},
        {"a selected log the peer lacks", "gone", false, {"root"}, "gone", {}},
        {"a null selection counts as none", nullptr, true, {"root", "x"}, "root", {"root", "x"}},
        {"letter case counts", "ROOT", false, {"root"}, "ROOT", {}},
        {"a peer without logs", nullptr, false, Json::array(), "mine", {}},
        {"log names as their text", nullptr, false, {5, "b"}, "5", {"5", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Json spec = {{"_name", "mine"}};
        // A null Json cannot tell "no key" from "key with null", so selectIsNull adds the key in
        // the second case. The table expects both to behave alike.
        if (!c.select.is_null() || c.selectIsNull) spec["_select"] = c.select;
        auto source = connectTo(peer, spec);
        auto session = firstSession(peer, *source);
        ASSERT_TRUE(session);
        send(*session, authOk(c.logs));
        ASSERT_TRUE(waitForReceived(*session, 2));
        auto messages = receivedMessages(*session);
        EXPECT_EQ(messages[0], (Json{{"log", c.log}}));
        // A filter message goes out even when the specification has no "_filter"; its text is then
        // empty.
        EXPECT_EQ(messages[1], (Json{{"filter", ""}}));
        EXPECT_EQ(source->getContainedNames(), c.contained);
        source->disconnect();
    }
}

// What decides is whether "_remote_password" exists, not its value: a null password still logs in,
// with an empty text, while a missing key sends no login at all.
TEST_F(RemoteLogConnectionTest, APasswordPeerGetsTheLoginAfterEachNameAnnouncement) {
    struct Case {
        const char* name;
        std::optional<Json> password;
        std::optional<std::string> sent;  // none: no login
    } cases[] = {
        {"a password", Json("s3cret"), "s3cret"},
        {"a null password", Json(nullptr), ""},
        {"a password that is a number", Json(1234), "1234"},
        {"no password", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Json spec = {{"_name", "mine"}};
        if (c.password) spec["_remote_password"] = *c.password;
        auto source = connectTo(peer, spec);
        auto session = firstSession(peer, *source);
        ASSERT_TRUE(session);
        // Together with `after`, taken once the marker has arrived, this brackets the time of both
        // logins. The termId of each has to lie between the two, in milliseconds.
        const auto before = currentTimeMillis();
        send(*session, announcement("peer"));
        // A refused login: "authFail", the notice, and the peer asks again.
        send(*session, {{"action", "authFail"}, {"error", "Invalid Password!"}});
        send(*session, {{"error", "Not Authorized!"}});
        send(*session, announcement("peer"));
        marker(*session, "marker");
        const auto after = currentTimeMillis();
        if (c.sent) {
            ASSERT_TRUE(waitForReceived(*session, 2));
        }
        auto messages = receivedMessages(*session);
        if (!c.sent) {
            EXPECT_TRUE(messages.empty());
        } else {
            // Two announcements give two logins. The refusal and the notice between them trigger
            // none, so the retry comes from the peer asking again.
            ASSERT_EQ(messages.size(), 2u);
            for (const auto& login : messages) {
                EXPECT_EQ(login.size(), 2u);
                EXPECT_EQ(login["apiPassword"], *c.sent);
                ASSERT_TRUE(login["termId"].is_number_integer());
                EXPECT_GE(login["termId"].get<std::int64_t>(), before);
                EXPECT_LE(login["termId"].get<std::int64_t>(), after);
            }
        }
        source->disconnect();
    }
}

// Two kinds of useless input: objects whose content means nothing to the source are skipped
// silently, while text that is no JSON object, or an "authOk" with unusable logs, is reported on
// stderr. In neither case does the session end.
TEST_F(RemoteLogConnectionTest, WhatTheSourceIgnoresAndWhatCostsAMessageItsRest) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    struct Case {
        const char* name;
        std::string text;
        bool reported;
    } cases[] = {
        {"ping", R"({"action":"ping","timestamp":1})", false},
        {"authFail", R"({"action":"authFail","error":"Invalid Password!"})", false},
        {"presetError", R"({"action":"presetError","error":"Unable to save preset."})", false},
        {"the not-authorized notice", R"({"error":"Not Authorized!"})", false},
        {"a name without a host name", R"({"name":"x"})", false},
        {"an action that is a number", R"({"action":5,"logs":[]})", false},
        {"an empty object", "{}", false},
        {"an array", "[1,2]", true},
        {"no JSON", "hello", true},
        {"nested too deeply", std::string(40, '[') + std::string(40, ']'), true},
        {"authOk without logs", R"({"action":"authOk","name":"p"})", true},
        {"authOk whose logs are no array", R"({"action":"authOk","logs":"p"})", true},
        {"authOk with a null log", R"({"action":"authOk","logs":["p",null]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        session->send(c.text);
        marker(*session, std::string("after ") + c.name);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), c.reported) << err;
    }
    // Nothing was answered, and no log names were taken from the broken "authOk"s.
    EXPECT_TRUE(session->received().empty());
    // In the last case "p" stands ahead of the null and is still not kept: the list of logs is
    // taken whole or not at all.
    EXPECT_TRUE(source->getContainedNames().empty());
    // One marker line for each of the 13 cases and nothing else, so no case was delivered as a
    // line.
    EXPECT_EQ(listener_->lines().size(), std::size(cases));
    // The session stayed open: a good "authOk" is answered on it.
    send(*session, authOk({"p"}));
    EXPECT_TRUE(waitForReceived(*session, 2));
    EXPECT_EQ(peer.sessions().size(), 1u);
}

// An empty expected name in the table stands for the source's address, which is not known until
// the peer has its port. A "_name" that is present but null blocks adoption just like a real one,
// yet the source goes on showing its address.
TEST_F(RemoteLogConnectionTest, APeersNameIsAdoptedAndFollowedUnlessTheSpecificationNamesIt) {
    struct Case {
        const char* name;
        Json spec;
        std::string afterFirst, afterChange;
    } cases[] = {
        {"no name", Json::object(), "peer", "renamed"},
        {"a name", {{"_name", "mine"}}, "mine", "mine"},
        {"a null name counts as a name", {{"_name", nullptr}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        auto source = connectTo(peer, c.spec);
        // Read before the peer has sent anything, so for a spec without a usable name this is
        // still the address.
        const std::string address = source->getName();
        auto session = firstSession(peer, *source);
        ASSERT_TRUE(session);
        send(*session, announcement("peer"));
        marker(*session, "after the announcement");
        EXPECT_EQ(source->getName(), c.afterFirst.empty() ? address : c.afterFirst);
        send(
            *session,
            {{"action", "presets"}, {"presets", Json::array()}, {"name", "renamed"}, {"logs", {}}});
        marker(*session, "after the presets");
        EXPECT_EQ(source->getName(), c.afterChange.empty() ? address : c.afterChange);
        // A line's path begins with the name the source has now.
        EXPECT_EQ(listener_->lines().back().path.front(), source->getName());

        // A name that is no text is reported and changes nothing; "authOk"'s log names,
        // taken before the name, stay taken, but neither "log" nor "filter" goes out.
        testing::internal::CaptureStderr();
        auto broken = authOk({"x"});
        broken["name"] = 7;
        send(*session, broken);
        marker(*session, "after the broken name");
        std::string err = testing::internal::GetCapturedStderr();
        // Tests the table's own spec, not the source's, which may have had the adopted name
        // written into it. With a "_name" the peer's name is not examined, so the 7 does no harm
        // and both requests go out.
        if (c.spec.contains("_name")) {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(waitForReceived(*session, 2));
        } else {
            EXPECT_NE(err.find("TypeError"), std::string::npos) << err;
            EXPECT_TRUE(session->received().empty());
        }
        EXPECT_EQ(source->getName(), c.afterChange.empty() ? address : c.afterChange);
        EXPECT_EQ(source->getContainedNames(), std::vector<std::string>{"x"});
        source->disconnect();
    }
}

// The source runs on the very object the hooks return, so metadata is passed on. The announcement,
// the "authOk" and the "presets" event each cause one announceInstance, 3 in all; the last two
// also hand over presets, first the filled list and then the empty one.
TEST_F(RemoteLogConnectionTest, OnTheSettingsItselfThePeersPresetsAndNameGoUpwards) {
    auto settings = ConnectionSpec::make(Json::object());
    auto hooks = std::make_shared<RecordingHooks>(settings);
    TestPeer peer;
    auto source = connectOn(peer, settings, hooks);
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    const Json presets = {{{"name", "errors"}, {"log", "peer"}, {"filter", "ERROR"}}};

    send(*session, announcement("peer"));
    marker(*session, "one");
    auto ok = authOk({"peer"});
    ok["presets"] = presets;
    send(*session, ok);
    marker(*session, "two");
    send(*session, {{"action", "presets"}, {"presets", Json::array()}, {"name", "peer"}});
    marker(*session, "three");
    // Lines, pings and refusals are not metadata.
    send(*session, {{"action", "ping"}, {"timestamp", 1}});
    marker(*session, "four");

    EXPECT_EQ(hooks->presets(), (std::vector<Json>{presets, Json::array()}));
    EXPECT_EQ(hooks->announcements(), 3);
    // The peer's name is written into the settings, so the root shares it.
    EXPECT_EQ(settings->snapshot()->value("_name", ""), "peer");

    // An announcement that fails is reported; the session and the client thread go on.
    hooks->throwOnAnnounce = true;
    testing::internal::CaptureStderr();
    send(*session, announcement("peer"));
    marker(*session, "five");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the web server is gone"), std::string::npos) << err;
    EXPECT_EQ(hooks->announcements(), 4);
}

TEST_F(RemoteLogConnectionTest, AnEqualCopyOfTheSettingsPassesNothingUpwards) {
    TestPeer peer;
    auto settings = ConnectionSpec::make({{"_remote", peer.url("ws", "127.0.0.1", "/fennock/")}});
    auto hooks = std::make_shared<RecordingHooks>(settings);
    // Copied after the address went in, so both specifications have equal content and differ only
    // in identity. That isolates the identity check as the reason for the silent hooks.
    auto copy = ConnectionSpec::make(settings->copy());
    auto source = makeSourceOn(copy, hooks);
    source->start();
    source->connect();
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    auto ok = authOk({"peer"});
    ok["presets"] = Json::array({{{"name", "p"}, {"log", ""}, {"filter", ""}}});
    send(*session, ok);
    marker(*session, "done");
    EXPECT_TRUE(hooks->presets().empty());
    EXPECT_EQ(hooks->announcements(), 0);
    // The adopted name goes into the source's own specification, here the copy; the original stays
    // without one.
    EXPECT_EQ(copy->snapshot()->value("_name", ""), "peer");
    EXPECT_FALSE(settings->snapshot()->contains("_name"));
}

// Only start followed by connect launches the keeper. The early connect has already set
// isConnected, so the later one must not return just because the flag is true.
TEST_F(RemoteLogConnectionTest, ConnectBeforeStartOnlyMarksTheSourceConnected) {
    TestPeer peer;
    auto source =
        makeSource({{"_name", "mine"}, {"_remote", peer.url("ws", "127.0.0.1", "/fennock/")}});
    source->connect();
    EXPECT_TRUE(source->isConnected());
    EXPECT_FALSE(source->keeperRunning());
    source->start();
    EXPECT_FALSE(source->keeperRunning());  // start prepares, it does not connect
    source->connect();
    // Read without polling: the keeper counts as running by the time connect returns.
    EXPECT_TRUE(source->keeperRunning());
    ASSERT_TRUE(peer.waitForSession(0));
}

TEST_F(RemoteLogConnectionTest, ASecondConnectStartsNoSecondKeeper) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    source->connect();
    auto first = peer.waitForSession(0);
    ASSERT_TRUE(first);
    // Two keepers would each open a session now, and each again after the peer's close.
    first->close(1000, "");
    // Waiting for a second session after the close gives a surplus keeper the chance to show up in
    // the counts below.
    auto second = peer.waitForSession(1);
    ASSERT_TRUE(second);
    send(*second, authOk({"peer"}));
    ASSERT_TRUE(waitForReceived(*second, 2));
    source->disconnect();
    // The counts are final once the keeper has ended. Read earlier, they could miss a connection
    // still on its way.
    ASSERT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
    EXPECT_EQ(peer.sessions().size(), 2u);
    EXPECT_EQ(peer.accepted(), 2u);
}

TEST_F(RemoteLogConnectionTest, DisconnectEndsTheKeeperAndAConnectAfterwardsResumesTheLines) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    auto first = peer.waitForSession(0);
    ASSERT_TRUE(first);
    send(*first, authOk({"peer"}));
    send(*first, lineEvent("one", {"peer"}));
    ASSERT_TRUE(listener_->waitForLines(1, kLong));

    source->disconnect();
    EXPECT_FALSE(source->isConnected());
    // disconnect does not wait for the closing handshake, so the code is polled. 1000 is the
    // normal closure of the WebSocket protocol, unlike the 1001 that shutdown sends.
    EXPECT_TRUE(eventually([&] { return first->closeCode().has_value(); }, kLong));
    EXPECT_EQ(first->closeCode(), 1000);
    ASSERT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
    EXPECT_FALSE(source->isReallyConnected());

    // No second start is needed; the preparation survives a disconnect. The test waited for the
    // old keeper to end first, so this connect has to launch a new one.
    source->connect();
    auto second = peer.waitForSession(1);
    ASSERT_TRUE(second);
    send(*second, authOk({"peer"}));
    send(*second, lineEvent("two", {"peer"}));
    ASSERT_TRUE(listener_->waitForLines(2, kLong));
    EXPECT_EQ(listener_->texts(), (std::vector<std::string>{"one", "two"}));
    // Only the URL that worked is tried again.
    EXPECT_EQ(peer.accepted(), 2u);
}

TEST_F(RemoteLogConnectionTest, AClosedSessionIsReopenedWithinACycle) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    auto first = peer.waitForSession(0);
    ASSERT_TRUE(first);
    send(*first, authOk({"peer"}));
    ASSERT_TRUE(waitForReceived(*first, 2));
    // The peer ends the session here, not the source, so the source still wants to be connected
    // and its keeper has to open the next session without another connect.
    first->close(1001, "going away");
    auto second = peer.waitForSession(1);
    ASSERT_TRUE(second);
    send(*second, authOk({"peer"}));
    send(*second, lineEvent("again", {"peer"}));
    ASSERT_TRUE(listener_->waitForLines(1, kLong));
    EXPECT_EQ(listener_->texts(), std::vector<std::string>{"again"});
}

TEST_F(RemoteLogConnectionTest, AMessageOverTheLimitCostsTheSessionAndTheKeeperOpensANewOne) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    auto first = peer.waitForSession(0);
    ASSERT_TRUE(first);
    send(*first, authOk({"peer"}));
    // A text of 70000 characters goes over the source's message limit. The source answers with
    // close code 1009, message too big. The following line is sent on the same session and has to
    // be lost, which the final comparison with just "after" confirms.
    send(*first, lineEvent(std::string(70000, 'x'), {"peer"}));
    send(*first, lineEvent("lost with the session", {"peer"}));
    EXPECT_TRUE(eventually([&] { return first->closeCode().has_value(); }, kLong));
    EXPECT_EQ(first->closeCode(), 1009);
    auto second = peer.waitForSession(1);
    ASSERT_TRUE(second);
    send(*second, authOk({"peer"}));
    send(*second, lineEvent("after", {"peer"}));
    ASSERT_TRUE(listener_->waitForLines(1, kLong));
    EXPECT_EQ(listener_->texts(), std::vector<std::string>{"after"});
}

TEST_F(RemoteLogConnectionTest, ThePassTriesTheCandidatesInOrderAndKeepsTheOneThatWorked) {
    TestPeer peer;
    // Upgrades on other paths are answered with HTTP 404, so the candidate for the root path fails
    // although its connection is accepted.
    peer.upgradeOnly("/fennock/");
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer.port());
    VerboseOn verbose;
    // Started before the source exists, so the failures and the warning of the plain connection
    // land in the capture. firstSession is for the opposite need and is not used here.
    testing::internal::CaptureStderr();
    auto source = makeSource({{"_name", "mine"}, {"_remote", hostPort}});
    source->start();
    source->connect();
    auto first = peer.waitForSession(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return source->workingUrl().has_value(); }, kLong));
    EXPECT_EQ(source->workingUrl(), "ws://" + hostPort + "/fennock/");
    EXPECT_EQ(first->request().target(), "/fennock/");
    // The TLS candidates, the root path, then the event path: four connections.
    EXPECT_EQ(peer.accepted(), 4u);

    first->close(1000, "");
    auto second = peer.waitForSession(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request().target(), "/fennock/");
    source->disconnect();
    ASSERT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
    std::string err = testing::internal::GetCapturedStderr();
    // The first pass cost four connections, the reconnection one: the keeper went straight to the
    // URL that had worked instead of starting over with wss.
    EXPECT_EQ(peer.accepted(), 5u);

    const std::string failed = "Remote connection failed: ";
    const std::vector<std::string> expected = {
        failed + "wss://" + hostPort + "/ (TLSHandshakeFailed: ",
        failed + "wss://" + hostPort + "/fennock/ (TLSHandshakeFailed: ",
        failed + "ws://" + hostPort +
            "/ (UpgradeFailed: the peer answered the upgrade with HTTP "
            "status 404",
        "\x1b[1;31m[INSECURE CONNECTION]\x1b[0m ws://" + hostPort + "/fennock/\n",
    };
    // Each search starts behind the previous match, so the messages must appear in this order, not
    // merely somewhere. The TLS entries stop after the error name and leave the detail text open.
    // The last entry includes its newline, which lets the checks below look for further output.
    std::size_t at = 0;
    for (const auto& part : expected) {
        SCOPED_TRACE(part);
        auto found = err.find(part, at);
        ASSERT_NE(found, std::string::npos) << err;
        at = found + part.size();
    }
    // The reconnection printed nothing more.
    EXPECT_EQ(err.find('\n', at), std::string::npos) << err;
    EXPECT_EQ(err.find("INSECURE", at), std::string::npos) << err;
}

TEST_F(RemoteLogConnectionTest, AnAttemptThatGetsNoAnswerIsGivenUpAtTheLimit) {
    // Replaces SetUp's limit before the source is created; TearDown puts the normal timings back.
    // The 300 ms reappear in the expected message.
    internal::setRemoteKeeperTimings(kCycle, 300ms);
    TestPeer silent(TestPeer::Mode::Silent);
    VerboseOn verbose;
    testing::internal::CaptureStderr();
    // The address has a scheme but not the event path, so it stands for two candidates. A second
    // accepted connection therefore shows that the first attempt was given up.
    auto source = makeSource({{"_name", "mine"}, {"_remote", silent.url("ws")}});
    source->start();
    source->connect();
    // The root path first; its limit runs out and the event path follows.
    ASSERT_TRUE(eventually([&] { return silent.accepted() >= 2; }, kLong));
    source->disconnect();
    ASSERT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Remote connection failed: " + silent.url("ws") +
                       " (Timeout: no session within 300 ms)"),
              std::string::npos)
        << err;
    EXPECT_FALSE(source->workingUrl());
}

TEST_F(RemoteLogConnectionTest, ADisconnectDuringAPassEndsItBeforeTheNextCandidate) {
    // Long enough for the disconnect to arrive while the first attempt is still waiting for its
    // answer. With a very short limit the pass could reach the second candidate by itself.
    internal::setRemoteKeeperTimings(kCycle, 3s);
    TestPeer silent(TestPeer::Mode::Silent);
    auto source = makeSource({{"_name", "mine"}, {"_remote", silent.url("ws")}});
    source->start();
    source->connect();
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, kLong));
    source->disconnect();
    ASSERT_TRUE(eventually([&] { return !source->keeperRunning(); }, kLong));
    // Read after the keeper has ended. Had the pass continued to the event path, the count would
    // be 2.
    EXPECT_EQ(silent.accepted(), 1u);
}

// Shutdown stops the thread owner; a source nobody disconnected ends its keeper, and the
// keeper its client, which closes the session as going away. Last in this file: nothing starts
// after the owner stopped, and CTest runs every test on its own.
TEST_F(RemoteLogConnectionTest, ShutdownEndsTheKeeperAndTheSession) {
    TestPeer peer;
    auto source = connectTo(peer, {{"_name", "mine"}});
    auto session = firstSession(peer, *source);
    ASSERT_TRUE(session);
    send(*session, authOk({"peer"}));
    ASSERT_TRUE(waitForReceived(*session, 2));
    ThreadOwner::process().stopAll();
    // Read directly, without polling: stopAll has to return only after the keeper has ended.
    EXPECT_FALSE(source->keeperRunning());
    EXPECT_FALSE(source->isReallyConnected());
    EXPECT_TRUE(eventually([&] { return session->closeCode().has_value(); }, kLong));
    EXPECT_EQ(session->closeCode(), 1001);
    // A connect now starts nothing.
    source->connect();
    EXPECT_FALSE(source->keeperRunning());
}

}  // namespace
}  // namespace fennock::connections
