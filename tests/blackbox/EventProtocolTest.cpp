// The event WebSocket as its clients meet it, against the real program over real sockets:
// logins with and without a password, session keys, the history replay and its number rules,
// the line fan-out by log and filter, log names, presets, malformed and oversized messages,
// and the bytes a client sends together with its upgrade request. Pings, which take 10 seconds
// by default, run in-process with a short interval.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <set>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "tests/support/EventClient.hpp"
#include "web/APIWebServer.hpp"

namespace fennock::test {
namespace {

constexpr const char* kPassword = "s3cret";

// Root holds Web (the files access and error), a process source without a name (it prints
// nothing) and a second source named access: the log names are Root, Web, access, error.
Json config(std::optional<std::string> password) {
    Json c = Json::parse(R"({
        "_name": "Root", "hostname": "testhost", "apiPort": 0,
        "_sources": [
            {"_name": "Web", "_sources": [
                {"_type": "tail", "_file": "access.log", "_name": "access"},
                {"_type": "tail", "_file": "error.log", "_name": "error"}]},
            {"_type": "process", "_execute": ["sleep", "600"]},
            {"_type": "tail", "_file": "other.log", "_name": "access"}]})");
    if (password) c["apiPassword"] = *password;
    return c;
}

class Server : public FennockServer {
  public:
    explicit Server(std::optional<std::string> password)
        : FennockServer(config(std::move(password)), {"access.log", "error.log", "other.log"}) {}

    void append(const std::string& file, const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        appendFile(dir() / file, text);
    }
};

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

std::vector<std::string> keysOf(const Json& message) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    return keys;
}

std::vector<std::string> lineTexts(const std::vector<Json>& messages) {
    std::vector<std::string> texts;
    for (const auto& m : messages) {
        if (isKind(m, "line")) texts.push_back(m["line"]);
    }
    return texts;
}

bool isLine(const Json& m, const std::string& text) {
    return isKind(m, "line") && m["line"] == text;
}

bool isSessionKey(const Json& key) {
    if (!key.is_string()) return false;
    const auto& text = key.get_ref<const std::string&>();
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c)) != 0;
           });
}

// A client that has logged in; `greeting` is its "authOk".
struct Session {
    std::unique_ptr<EventClient> client;
    Json greeting;
    EventClient* operator->() { return client.get(); }
};

Session login(int port, const std::optional<std::string>& password = std::nullopt,
              EventClient::Options options = {}) {
    Session s{std::make_unique<EventClient>(port, options), {}};
    auto first = s->next();
    if (!first) {
        ADD_FAILURE() << "no greeting";
        return s;
    }
    if (password) {
        EXPECT_TRUE(isKind(*first, "announcement")) << first->dump();
        s->send(Json{{"apiPassword", *password}, {"termId", 1700000000000}});
        first = s->next();
    }
    EXPECT_TRUE(first && isKind(*first, "authOk")) << (first ? first->dump() : "nothing");
    if (first) s.greeting = *first;
    return s;
}

// A session that selected a log (and a filter), the selection in force once this returns.
Session watching(int port, const std::string& log, const std::string& filter = "",
                 const std::optional<std::string>& password = std::nullopt,
                 EventClient::Options options = {}) {
    Session s = login(port, password, options);
    s->send(Json{{"log", log}});
    s->send(Json{{"filter", filter}});
    s->expectNoMoreReplies(true);
    return s;
}

// ---- Without a password ----------------------------------------------------------------------

class OpenServerTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = server_.port(); }
    Server server_{std::nullopt};
    int port_ = -1;
};

TEST_F(OpenServerTest, AuthOkComesFirstAndTheBrowserExchangeFollows) {
    Session s = login(port_);
    const Json& ok = s.greeting;
    EXPECT_EQ(keysOf(ok), (std::vector<std::string>{"action", "termAuth", "availableHistory",
                                                    "logs", "presets", "hostname", "name"}));
    EXPECT_TRUE(isSessionKey(ok["termAuth"])) << ok.dump();
    EXPECT_EQ(ok["availableHistory"], 0);
    EXPECT_EQ(ok["logs"], Json::parse(R"(["Root","Web","access","error"])"));
    EXPECT_EQ(ok["presets"], Json::array());
    EXPECT_EQ(ok["hostname"], "testhost");
    EXPECT_EQ(ok["name"], "Root");

    // A login on an open session is ignored.
    s->send(Json{{"apiPassword", "anything"}, {"termId", 1}});
    s->expectNoMoreReplies(true);

    // The browser's exchange: history, log, filter, then live lines.
    s->send(Json{{"history", 100}});
    s->send(Json{{"log", "Root"}});
    s->send(Json{{"filter", ""}});
    s->expectNoMoreReplies(true);  // nothing stored yet, so nothing replayed
    server_.append("access.log", {"GET /index.html", "POST /form"});
    auto got = s->until([](const Json& m) { return isLine(m, "POST /form"); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Json::parse(R"({"action":"line","line":"GET /index.html",)"
                                  R"("connection":"access","path":["Root","Web","access"]})"));
    EXPECT_EQ(keysOf(got[0]), (std::vector<std::string>{"action", "line", "connection", "path"}));

    // A second session gets a key of its own.
    Session other = login(port_);
    EXPECT_NE(other.greeting["termAuth"], ok["termAuth"]);
    EXPECT_EQ(other.greeting["availableHistory"], 2);
}

TEST_F(OpenServerTest, HistoryReplayRules) {
    Session feeder = watching(port_, "Root");
    server_.append("access.log", numbered("h", 1, 120));
    ASSERT_FALSE(feeder->until([](const Json& m) { return isLine(m, "h120"); }).empty());

    Session s = login(port_);
    EXPECT_EQ(s.greeting["availableHistory"], 120);
    // The replay ignores the session's own log and filter.
    s->send(Json{{"log", "nothing-by-this-name"}});
    s->send(Json{{"filter", "zzz"}});
    struct Case {
        Json value;
        int first;  // the oldest line replayed
        int count;
    } cases[] = {
        {500, 1, 120},      {5, 116, 5},        {0, 0, 0},     {-3, 0, 0},    {"7", 114, 7},
        {nullptr, 21, 100}, {"seven", 21, 100}, {7.9, 114, 7}, {120, 1, 120}, {true, 21, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        s->send(Json{{"history", c.value}});
        std::vector<std::string> expected = numbered("h", c.first, c.first + c.count - 1);
        std::vector<Json> replayed;
        for (int i = 0; i < c.count; ++i) {
            auto m = s->next();
            ASSERT_TRUE(m);
            replayed.push_back(*m);
        }
        EXPECT_EQ(lineTexts(replayed), expected);
        if (c.count > 0) {
            EXPECT_EQ(replayed.front()["path"], Json::parse(R"(["Root","Web","access"])"));
        }
        s->expectNoMoreReplies(true);
    }

    // Login and request in one message: the replay follows the greeting.
    // After 1001 lines the history holds lines 2 to 1001.
    server_.append("access.log", numbered("h", 121, 1001));
    ASSERT_FALSE(feeder->until([](const Json& m) { return isLine(m, "h1001"); }).empty());
    Session late = login(port_);
    EXPECT_EQ(late.greeting["availableHistory"], 1000);
    late->send(Json{{"history", 5000}});
    auto all = late->until([](const Json& m) { return isLine(m, "h1001"); });
    EXPECT_EQ(lineTexts(all), numbered("h", 2, 1001));
}

TEST_F(OpenServerTest, LinesGoToTheSessionsWhoseLogIsOnThePathAndWhoseFilterAccepts) {
    struct Case {
        const char* name;
        Json requests;  // sent in order after the login
        bool gets;
    } cases[] = {
        {"log Root", Json::parse(R"([{"log":"Root"}])"), true},
        {"log Web", Json::parse(R"([{"log":"Web"}])"), true},
        {"log access", Json::parse(R"([{"log":"access"}])"), true},
        {"log web (case)", Json::parse(R"([{"log":"web"}])"), false},
        {"log acc (part)", Json::parse(R"([{"log":"acc"}])"), false},
        {"log empty", Json::parse(R"([{"log":""}])"), false},
        {"log null", Json::parse(R"([{"log":"Root"},{"log":null}])"), false},
        {"no log yet", Json::array(), false},
        {"log error (other file)", Json::parse(R"([{"log":"error"}])"), false},
        {"filter accepts", Json::parse(R"([{"log":"Root"},{"filter":"GET && index"}])"), true},
        {"filter rejects", Json::parse(R"([{"log":"Root"},{"filter":"POST"}])"), false},
        {"filter empty", Json::parse(R"([{"log":"access"},{"filter":""}])"), true},
        {"filter and log in one message: the filter only",
         Json::parse(R"([{"filter":"GET","log":"Root"}])"), false},
    };
    std::vector<Session> sessions;
    for (const auto& c : cases) {
        sessions.push_back(login(port_));
        for (const auto& request : c.requests) sessions.back()->send(request);
        sessions.back()->expectNoMoreReplies(true);  // the selection is in force
    }
    server_.append("access.log", {"GET /index.html"});
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!cases[i].gets) continue;
        SCOPED_TRACE(cases[i].name);
        auto got = sessions[i]->next();
        ASSERT_TRUE(got);
        EXPECT_TRUE(isLine(*got, "GET /index.html")) << got->dump();
    }
    // Once the line has gone out, every session turns to Root: the next line reaches them all,
    // and had the first one been sent to another session it would have come before it.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        sessions[i]->send(Json{{"log", "Root"}});
        sessions[i]->send(Json{{"filter", ""}});
        sessions[i]->expectNoMoreReplies(true);
    }
    server_.append("error.log", {"the sentinel"});
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto got = sessions[i]->next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Json::parse(R"({"action":"line","line":"the sentinel",)"
                                    R"("connection":"error","path":["Root","Web","error"]})"));
    }
}

TEST_F(OpenServerTest, EachSessionGetsTheLinesOfABatchThatItsFilterAccepts) {
    // Lines read together go out together: each distinct filter is tested once for the batch
    // and the compressed frames are made once for the deflate sessions. Neither may change
    // what any session gets, nor in which order.
    const std::string longLine = "GET /" + std::string(400, 'a') + " POST";  // compressed
    const std::vector<std::string> lines = {"GET /index.html", "POST /form", longLine, "GET /about",
                                            "error at POST"};
    struct Case {
        const char* filter;
        std::vector<std::size_t> accepted;  // indexes into lines
    } cases[] = {
        {"", {0, 1, 2, 3, 4}},
        {"GET", {0, 2, 3}},
        {"!GET", {1, 4}},
        {"GET", {0, 2, 3}},
        {"POST || index", {0, 1, 2, 4}},
        {"GET && about", {3}},
        {"nothing", {}},
    };
    struct Watcher {
        const Case* c;
        bool deflate;
        Session session;
    };
    std::vector<Watcher> watchers;
    for (const auto& c : cases) {
        for (bool deflate : {false, true}) {
            EventClient::Options options;
            options.deflate = deflate;
            watchers.push_back(
                {&c, deflate, watching(port_, "Root", c.filter, std::nullopt, options)});
        }
    }
    server_.append("access.log", lines);
    // Then a line that each filter accepts: what a session got before its first one is what
    // it got of the batch.
    server_.append("access.log", {"GET about POST sentinel", "sentinel", "nothing sentinel"});
    for (auto& w : watchers) {
        SCOPED_TRACE(std::string("filter \"") + w.c->filter + (w.deflate ? "\", deflate" : "\""));
        auto got = lineTexts(w.session->until([](const Json& m) {
            return isKind(m, "line") &&
                   m["line"].get<std::string>().find("sentinel") != std::string::npos;
        }));
        ASSERT_FALSE(got.empty());
        got.pop_back();
        std::vector<std::string> expected;
        for (std::size_t i : w.c->accepted) expected.push_back(lines[i]);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(OpenServerTest, PresetsAreSavedDeletedAndBroadcast) {
    Session a = login(port_);
    Session b = login(port_);
    a->send(Json{{"savePreset", {{"name", " Ops "}, {"log", "access"}, {"filter", "ERROR"}}}});
    const Json expected = Json::parse(R"({"action":"presets",
        "presets":[{"name":"Ops","log":"access","filter":"ERROR"}],
        "name":"Root","logs":["Root","Web","access","error"]})");
    for (Session* s : {&a, &b}) {
        auto got = (*s)->next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
        EXPECT_EQ(keysOf(*got), (std::vector<std::string>{"action", "presets", "name", "logs"}));
    }
    // Kept in the configuration file, and offered to the next session.
    EXPECT_NE(readFile(server_.dir() / "config.json").find("\"Ops\""), std::string::npos);
    EXPECT_EQ(login(port_).greeting["presets"], expected["presets"]);

    // A value that is not an object does nothing; failures go to the requester only.
    a->send(Json{{"savePreset", "Ops"}});
    a->expectNoMoreReplies(true);
    a->send(Json{{"deletePreset", "no such preset"}});
    auto error = a->next();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              Json::parse(R"({"action":"presetError","error":"Unable to delete preset."})"));
    a->send(Json{{"savePreset", {{"name", "  "}}}});
    error = a->next();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, Json::parse(R"({"action":"presetError","error":"Unable to save preset."})"));
    b->expectNoMoreReplies(true);

    a->send(Json{{"deletePreset", "Ops"}});
    for (Session* s : {&a, &b}) {
        auto got = (*s)->next();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["action"], "presets");
        EXPECT_EQ((*got)["presets"], Json::array());
    }
}

TEST_F(OpenServerTest, MalformedAndBinaryMessagesGetNoReply) {
    Session s = login(port_);
    for (const std::string text : {"not json", "[1,2]", "5", "\"text\"", "{\"a\":", ""}) {
        SCOPED_TRACE(text);
        s->sendText(text);
        s->expectNoMoreReplies(true);
    }
    s->sendBinary(R"({"deletePreset":"x"})");
    s->expectNoMoreReplies(true);
    s->sendText(R"({"unknown":1})");  // none of the five requests
    s->expectNoMoreReplies(true);
}

TEST_F(OpenServerTest, MessagesUpToTheLimitAreHandledLargerOnesClose1009) {
    Session s = login(port_);
    // {"deletePreset":"xxx…"} of exactly 65536 bytes: handled, so it is answered.
    const std::string head = R"({"deletePreset":")", tail = R"("})";
    std::string largest = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(largest.size(), 65536u);
    s->sendText(largest);
    auto reply = s->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["action"], "presetError");
    std::string tooLarge = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
    s->sendText(tooLarge);
    EXPECT_EQ(s->closeCode(), 1009);
}

// ---- With a password -------------------------------------------------------------------------

class PasswordServerTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = server_.port(); }
    Server server_{std::string(kPassword)};
    int port_ = -1;
};

TEST_F(PasswordServerTest, TheNameComesFirstThenWrongAndRightPasswords) {
    EventClient c(port_);
    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"hostname":"testhost","name":"Root"})");
    c.expectNoMoreReplies(false);

    c.send(Json{{"apiPassword", "wrong"}, {"termId", 1}});
    auto fail = c.next();
    auto notice = c.next();
    ASSERT_TRUE(fail && notice);
    EXPECT_EQ(fail->dump(), R"({"action":"authFail","error":"Invalid Password!"})");
    EXPECT_EQ(notice->dump(), R"({"error":"Not Authorized!"})");
    c.expectNoMoreReplies(false);

    // Near misses fail too.
    for (const Json& given :
         {Json("S3cret"), Json("s3cre"), Json("s3cret "), Json(""), Json(nullptr), Json(5)}) {
        SCOPED_TRACE(given.dump());
        c.send(Json{{"apiPassword", given}});
        auto m = c.next();
        ASSERT_TRUE(m);
        EXPECT_TRUE(isKind(*m, "authFail"));
        auto n = c.next();
        ASSERT_TRUE(n);
        EXPECT_TRUE(isKind(*n, "notAuthorized"));
    }

    c.send(Json{{"apiPassword", kPassword}, {"termId", 2}});
    auto ok = c.next();
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["action"], "authOk");
    EXPECT_TRUE(isSessionKey((*ok)["termAuth"]));
    c.expectNoMoreReplies(true);
    // Logged in, a password is ignored.
    c.send(Json{{"apiPassword", "wrong"}});
    c.expectNoMoreReplies(true);

    Session other = login(port_, kPassword);
    EXPECT_NE(other.greeting["termAuth"], (*ok)["termAuth"]) << "two logins, two keys";
}

TEST_F(PasswordServerTest, SessionKeysAreSharedWhileAHolderIsOpen) {
    Session holder = login(port_, kPassword);
    const Json key = holder.greeting["termAuth"];
    auto keyLogin = [&](const Json& message) {
        auto c = std::make_unique<EventClient>(port_);
        auto announcement = c->next();
        EXPECT_TRUE(announcement && isKind(*announcement, "announcement"));
        c->send(message);
        return c;
    };
    struct Case {
        const char* name;
        Json message;
        std::vector<std::string> replies;
    } cases[] = {
        {"the key of an open session", Json{{"termAuth", key}}, {"authOk"}},
        {"a wrong password with a valid key",
         Json{{"apiPassword", "x"}, {"termAuth", key}},
         {"authFail", "notAuthorized"}},
        {"an unknown key", Json{{"termAuth", "abcdefghijklmnop"}}, {"notAuthorized"}},
        {"an empty key", Json{{"termAuth", ""}}, {"notAuthorized"}},
        {"a null key", Json{{"termAuth", nullptr}}, {"notAuthorized"}},
        {"a request before logging in", Json{{"history", 10}}, {"notAuthorized"}},
        {"an empty message", Json::object(), {"notAuthorized"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = keyLogin(c.message);
        for (const auto& kind : c.replies) {
            auto m = client->next();
            ASSERT_TRUE(m);
            EXPECT_TRUE(isKind(*m, kind)) << m->dump();
            if (kind == "authOk") {
                EXPECT_EQ((*m)["termAuth"], key) << "the key is kept";
            }
        }
        client->expectNoMoreReplies(c.replies.back() == "authOk");
    }

    // A second holder keeps the key valid after the first one left; once both have gone the
    // key is gone too.
    auto second = keyLogin(Json{{"termAuth", key}});
    ASSERT_TRUE(isKind(*second->next(), "authOk"));
    second->expectNoMoreReplies(true);  // its state is in place
    holder->close();
    auto third = keyLogin(Json{{"termAuth", key}});
    ASSERT_TRUE(isKind(*third->next(), "authOk"));
    // One holder drops its connection right after a request, the other closes properly.
    third->send(Json{{"history", 1000}});
    third->drop();
    second->close();
    ASSERT_TRUE(eventually(
        [&] {
            auto probe = keyLogin(Json{{"termAuth", key}});
            auto m = probe->next();
            return m && isKind(*m, "notAuthorized");
        },
        20s));
}

TEST_F(PasswordServerTest, LoginAndRequestInOneMessage) {
    Session feeder = watching(port_, "Root", "", kPassword);
    server_.append("access.log", numbered("x", 1, 30));
    ASSERT_FALSE(feeder->until([](const Json& m) { return isLine(m, "x30"); }).empty());

    EventClient c(port_);
    ASSERT_TRUE(c.next());  // the announcement
    c.send(Json{{"apiPassword", kPassword}, {"history", 20}});
    auto got = c.until([](const Json& m) { return isLine(m, "x30"); });
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got[0]["action"], "authOk");
    EXPECT_EQ(got[0]["availableHistory"], 30);
    got.erase(got.begin());
    EXPECT_EQ(lineTexts(got), numbered("x", 11, 30));
}

TEST_F(PasswordServerTest, OnlyAuthenticatedSessionsGetLinesAndPresets) {
    EventClient stranger(port_);
    ASSERT_TRUE(stranger.next());  // the announcement
    // Unauthenticated requests change nothing: not even a log selection.
    stranger.send(Json{{"log", "Root"}});
    ASSERT_TRUE(isKind(*stranger.next(), "notAuthorized"));

    Session a = watching(port_, "Root", "", kPassword);
    server_.append("access.log", {"for members only"});
    ASSERT_FALSE(a->until([](const Json& m) { return isLine(m, "for members only"); }).empty());
    a->send(Json{{"savePreset", {{"name", "Ops"}, {"log", "Root"}, {"filter", ""}}}});
    auto presets = a->next();
    ASSERT_TRUE(presets);
    EXPECT_EQ((*presets)["action"], "presets");
    // Neither the line nor the presets went to the stranger.
    stranger.expectNoMoreReplies(false);
    // The line was stored all the same.
    Session late = login(port_, kPassword);
    EXPECT_EQ(late.greeting["availableHistory"], 1);
}

TEST_F(PasswordServerTest, FramesSentWithTheUpgradeRequestAreRead) {
    // The upgrade request and a first (masked) text frame in one write.
    const std::string payload = std::string(R"({"apiPassword":")") + kPassword + R"("})";
    std::string bytes =
        "GET /fennock/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    bytes += static_cast<char>(0x81);  // FIN, text
    bytes += static_cast<char>(0x80 | payload.size());
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        bytes += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
    }

    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    net::write(socket, net::buffer(bytes));

    // Read the answer and the server's unmasked frames until the second one is complete.
    std::string received;
    std::vector<std::string> frames;
    std::size_t headerEnd = std::string::npos;
    std::array<char, 4096> chunk;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (frames.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        socket.non_blocking(true);
        std::size_t n = socket.read_some(net::buffer(chunk), ec);
        if (ec == net::error::would_block) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        received.append(chunk.data(), n);
        if (headerEnd == std::string::npos) headerEnd = received.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        frames.clear();
        std::size_t at = headerEnd + 4;
        while (at + 2 <= received.size()) {
            auto byte = [&](std::size_t i) {
                return static_cast<std::size_t>(static_cast<unsigned char>(received[i]));
            };
            std::size_t length = byte(at + 1) & 0x7fu;
            std::size_t start = at + 2;
            if (length == 126) {
                if (at + 4 > received.size()) break;
                length = (byte(at + 2) << 8) | byte(at + 3);
                start = at + 4;
            }
            if (start + length > received.size()) break;
            frames.push_back(received.substr(start, length));
            at = start + length;
        }
    }
    ASSERT_EQ(received.rfind("HTTP/1.1 101", 0), 0u) << received;
    ASSERT_EQ(frames.size(), 2u) << received;
    EXPECT_EQ(frames[0], R"({"hostname":"testhost","name":"Root"})");
    EXPECT_EQ(Json::parse(frames[1])["action"], "authOk");
}

// ---- In-process: the ping loop -----------------------------------------------------------------

TEST(PingTest, AuthenticatedSessionsArePingedEveryIntervalOthersNever) {
    auto settings = connections::ConnectionSpec::make(
        Json{{"apiPort", 0}, {"apiPassword", kPassword}, {"hostname", "h"}});
    web::ServerLimits limits;
    limits.pingInterval = 200ms;
    auto root = std::make_shared<connections::LogConnectionContainer>(
        connections::ConnectionSpec::make(Json{{"_name", "R"}}));
    auto server = web::APIWebServer::create(root, {settings, 0, limits});
    const int port = server->getLocalPort();

    EventClient::Options keep;
    keep.keepPings = true;
    EventClient stranger(port, keep);
    ASSERT_TRUE(isKind(*stranger.next(), "announcement"));
    EventClient member(port, keep);
    ASSERT_TRUE(isKind(*member.next(), "announcement"));
    member.send(Json{{"apiPassword", kPassword}});
    ASSERT_TRUE(isKind(*member.next(), "authOk"));
    std::vector<long long> stamps;
    while (stamps.size() < 3) {
        auto m = member.next();
        ASSERT_TRUE(m);
        ASSERT_TRUE(isKind(*m, "ping")) << m->dump();
        EXPECT_EQ(keysOf(*m), (std::vector<std::string>{"action", "timestamp"}));
        ASSERT_TRUE((*m)["timestamp"].is_number_integer());
        stamps.push_back((*m)["timestamp"]);
    }
    EXPECT_LT(stamps[0], stamps[1]);
    EXPECT_LT(stamps[1], stamps[2]);
    // Had the stranger been pinged, the pings would come before the probe's reply.
    stranger.expectNoMoreReplies(false);

    // A stop wakes the loop at once (the test's own limit would catch a hang).
    server->stop();
}

TEST(PingTest, PingsKeepAnAuthenticatedSessionInsideTheIdleTimeOut) {
    auto settings = connections::ConnectionSpec::make(Json{{"apiPassword", kPassword}});
    web::ServerLimits limits;
    limits.idleTimeout = 2000ms;
    limits.pingInterval = 100ms;
    auto root = std::make_shared<connections::LogConnectionContainer>(
        connections::ConnectionSpec::make(Json{{"_name", "R"}}));
    auto server = web::APIWebServer::create(root, {settings, 0, limits});
    const int port = server->getLocalPort();

    EventClient stranger(port);
    ASSERT_TRUE(stranger.next());  // the announcement; then silence
    EventClient::Options keep;
    keep.keepPings = true;
    EventClient member(port, keep);
    ASSERT_TRUE(member.next());
    member.send(Json{{"apiPassword", kPassword}});
    ASSERT_TRUE(isKind(*member.next(), "authOk"));

    EXPECT_EQ(stranger.closeCode(), 1001);
    // Past the stranger's end by more than another idle time-out (pings come every 100 ms),
    // the member, which has sent nothing since its login, is still there.
    for (int i = 0; i < 25; ++i) {
        auto m = member.next();
        ASSERT_TRUE(m) << "closed after " << i << " pings";
        ASSERT_TRUE(isKind(*m, "ping"));
    }
    member.send(Json{{"deletePreset", "x"}});
    std::vector<Json> replies = member.until([](const Json& m) { return !isKind(m, "ping"); });
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["action"], "presetError");
    server->stop();
}

}  // namespace
}  // namespace fennock::test
