// The event WebSocket's messages as clients read them (exact texts, keys in their order) and
// the rules by which the server reads client requests; session keys and secret comparison.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/Json.hpp"
#include "web/Credentials.hpp"
#include "web/EventProtocol.hpp"
#include "web/LineHistory.hpp"
#include "web/SessionKeys.hpp"

namespace fennock::web {
namespace {

// Whole texts are compared rather than parsed values, so a moved key, an added space or a
// different escape fails the case.
TEST(EventProtocolTest, ServerMessagesHaveTheirKeysInOrder) {
    // The presets must come out with name, log and filter in the order they have here; a JSON type
    // that sorts its keys would put filter first.
    const Json presets = Json::parse(R"([{"name":"Ops","log":"app","filter":"ERROR"}])");
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"name announcement", nameAnnouncement("box", "Root"),
         R"({"hostname":"box","name":"Root"})"},
        {"authOk", authOkMessage("abcdefghijklmnop", 3, {"Root", "app"}, presets, "box", "Root"),
         R"({"action":"authOk","termAuth":"abcdefghijklmnop","availableHistory":3,)"
         R"("logs":["Root","app"],"presets":[{"name":"Ops","log":"app","filter":"ERROR"}],)"
         R"("hostname":"box","name":"Root"})"},
        {"authOk with nothing yet", authOkMessage("k", 0, {}, Json::array(), "FENNOCK", ""),
         R"({"action":"authOk","termAuth":"k","availableHistory":0,"logs":[],"presets":[],)"
         R"("hostname":"FENNOCK","name":""})"},
        {"logs of one name stay an array", presetsMessage(Json::array(), "Root", {"Root"}),
         R"({"action":"presets","presets":[],"name":"Root","logs":["Root"]})"},
        {"authFail", authFailMessage(), R"({"action":"authFail","error":"Invalid Password!"})"},
        {"not authorized", notAuthorizedMessage(), R"({"error":"Not Authorized!"})"},
        {"presets", presetsMessage(presets, "Root", {"Root", "Web", "access"}),
         R"({"action":"presets","presets":[{"name":"Ops","log":"app","filter":"ERROR"}],)"
         R"("name":"Root","logs":["Root","Web","access"]})"},
        {"save error", presetErrorMessage(kSavePresetError),
         R"({"action":"presetError","error":"Unable to save preset."})"},
        {"delete error", presetErrorMessage(kDeletePresetError),
         R"({"action":"presetError","error":"Unable to delete preset."})"},
        {"ping", pingMessage(1700000000123), R"({"action":"ping","timestamp":1700000000123})"},
        {"line", LineEventWriter("access", {"Root", "Web", "access"}).event("GET /"),
         R"({"action":"line","line":"GET /","connection":"access","path":["Root","Web","access"]})"},
        {"line of a source without name", LineEventWriter("", {"Root", ""}).event("x"),
         R"({"action":"line","line":"x","connection":"","path":["Root",""]})"},
        {"line with quotes, escapes and controls",
         LineEventWriter("a\"b", {"R"}).event("\x1b[31mred\x1b[0m \"q\" \\ \t"),
         R"({"action":"line","line":"\u001b[31mred\u001b[0m \"q\" \\ \t","connection":"a\"b",)"
         R"("path":["R"]})"},
        {"malformed UTF-8 becomes U+FFFD",
         LineEventWriter("s", {"R"})
             .event("a\xff"
                    "b"),
         "{\"action\":\"line\",\"line\":\"a\xef\xbf\xbd"
         "b\",\"connection\":\"s\","
         "\"path\":[\"R\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

// Line events are written without the JSON library; for any text they must say exactly what
// the library would: every byte value, escapes among multi-byte characters, every kind of
// malformed UTF-8 (truncated, overlong, surrogates, beyond U+10FFFF) and random bytes.
TEST(EventProtocolTest, LineEventsSayWhatTheJsonLibraryWould) {
    // One writer serves all the texts below, so anything a previous line left behind in it would
    // show up as a difference.
    const LineEventWriter writer("src", {"Root", "src"});
    // Builds the reference with the library: keys are set in the order they are sent, the dump is
    // compact, non-ASCII characters stay unescaped, and the replace handler turns malformed UTF-8
    // into U+FFFD where the default would throw.
    auto expected = [](std::string_view line) {
        Json event = Json::object();
        event["action"] = "line";
        event["line"] = line;
        event["connection"] = "src";
        event["path"] = Json::array({"Root", "src"});
        return event.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    std::vector<std::string> texts = {"",
                                      "plain",
                                      "caf\xc3\xa9 \"q\" \x1b[1m\x7f",
                                      "\xe2\x82\xac\t\xf0\x9f\x98\x80\\",
                                      "\xc3",
                                      "ok \xe2\x82",
                                      "\xc0\xaf",
                                      "\xe0\x80\xaf",
                                      "\xed\xa0\x80",
                                      "\xf4\x90\x80\x80",
                                      "\xf5\x80\x80\x80",
                                      "\x80 lone",
                                      "\xfe\xff",
                                      "a\"\xc3\xa9\x01\xff"};
    // Each byte value stands between two ASCII characters, so a lead byte is followed by ">"
    // instead of its continuation, and the ">" must survive the replacement. The counter is an int
    // because a char could not count to 256.
    for (int c = 0; c < 256; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
    // The fixed seed gives the same sequence on each run, so a failing text can be reproduced.
    std::mt19937 random(12);
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 40, '\0');
        for (auto& c : text) {
            // Mostly ASCII, with controls, quotes and high bytes mixed in.
            const auto r = random() % 16;
            // Of the 16 values of r, ten give printable ASCII (0x20 to 0x7e), two a control
            // character, one a quote and three a byte from 0x80 to 0xff. High bytes thus often
            // stand next to each other and form both valid and broken sequences.
            c = static_cast<char>(r < 10   ? 0x20 + random() % 0x5f
                                  : r < 12 ? random() % 0x20
                                  : r < 13 ? '"'
                                           : 0x80 + random() % 0x80);
        }
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_EQ(writer.event(text), expected(text));
    }
}

// The text must hold exactly one object: other JSON values, an unclosed object and a second object
// after the first are all refused with an exception, whose type is left open here.
TEST(EventProtocolTest, ClientMessagesMustBeOneObject) {
    EXPECT_EQ(parseClientMessage(R"({"history":5})"), Json::parse(R"({"history":5})"));
    EXPECT_EQ(parseClientMessage("{}"), Json::object());
    for (const std::string text :
         {"[1,2]", "nonsense", "", "5", "\"text\"", "null", "{\"a\":1", "{} {}"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(parseClientMessage(text));
    }
    // Deep nesting is refused before it costs anything; a client's real depth passes.
    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // The brackets balance and sit inside a proper object, so the depth of 10000 is the only
    // reason to refuse this text.
    EXPECT_ANY_THROW(parseClientMessage("{\"a\":" + deep + "}"));
    EXPECT_NO_THROW(parseClientMessage(R"({"savePreset":{"name":"a","log":"b","filter":"c"}})"));
}

// When a message holds several request keys, the first in this order wins: history, filter, log,
// savePreset, deletePreset. The two-key cases each pin one neighbouring pair, and the position in
// the message does not count: deletePreset is written before savePreset and still loses. The
// presence of the key decides, so a null log is a Log request.
TEST(EventProtocolTest, OneMessageIsOneRequestInAFixedOrder) {
    struct Case {
        const char* message;
        Request expected;
    } cases[] = {
        {R"({"history":100})", Request::History},
        {R"({"filter":"x","history":1})", Request::History},
        {R"({"log":"app","filter":"x"})", Request::Filter},
        {R"({"savePreset":{},"log":"app"})", Request::Log},
        {R"({"deletePreset":"a","savePreset":"b"})", Request::SavePreset},
        {R"({"deletePreset":"a"})", Request::DeletePreset},
        {R"({"log":null})", Request::Log},
        {R"({"apiPassword":"p","termId":1})", Request::None},
        {R"({})", Request::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(requestOf(Json::parse(c.message)), c.expected);
    }
}

// A string is returned without its quotes, a null or missing value becomes the empty text, and
// anything else becomes its compact JSON text. Requests with odd value types are therefore read,
// not refused.
TEST(EventProtocolTest, ValuesAreReadAsTexts) {
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {R"({"v":"app"})", "app"},
        {R"({"v":""})", ""},
        {R"({"v":null})", ""},
        {R"({})", ""},
        {R"({"v":5})", "5"},
        {R"({"v":true})", "true"},
        {R"({"v":{"a":1}})", R"({"a":1})"},
        {R"({"v":[1,"x"]})", R"([1,"x"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(requestText(Json::parse(c.message), "v"), c.expected);
    }
    auto fields = presetFields(Json::parse(R"({"name":"Ops","log":null,"filter":3})"));
    // An assertion, because the lines below dereference the result, which is empty when the value
    // is not an object.
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->name, "Ops");
    EXPECT_EQ(fields->log, "");
    EXPECT_EQ(fields->filter, "3");
    EXPECT_FALSE(presetFields(Json("Ops")));
    EXPECT_FALSE(presetFields(Json::array()));
}

// Fractions are cut towards zero, so -7.9 gives -7, and negative counts pass through. A string
// counts only if all of it is a number: a space, a plus sign or a hex prefix makes it fall back to
// 100, as do null, booleans, arrays and objects. Values beyond int stop at its limits; a plain
// 32-bit cast of 4294967296 would give 0 instead.
TEST(EventProtocolTest, HistoryCountRules) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"500", 500},
        {"5", 5},
        {"0", 0},
        {"-3", -3},
        {R"("7")", 7},
        {R"("7.9")", 7},
        {R"("-2")", -2},
        {R"("1e2")", 100},
        {"7.9", 7},
        {"-7.9", -7},
        {"null", 100},
        {"true", 100},
        {"false", 100},
        {R"("seven")", 100},
        {R"("")", 100},
        {R"(" 7")", 100},
        {R"("7 ")", 100},
        {R"("0x10")", 100},
        {R"("+7")", 100},
        {"[7]", 100},
        {R"({"n":7})", 100},
        {"4294967296", 2147483647},
        {"-4294967296", -2147483648},
        {"18446744073709551615", 2147483647},
        {"1e300", 2147483647},
        {R"("99999999999")", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(historyCount(Json::parse(c.value)), c.expected);
    }
}

// With room for five events, asking for more than are held returns what there is. The second batch
// brings the total to six, so "1" drops out; the ten events of the last batch leave only "15" to
// "19".
TEST(LineHistoryTest, KeepsTheNewestInOrder) {
    LineHistory history(5);
    auto event = [](int i) { return makeOutgoing(std::to_string(i)); };
    auto texts = [](const std::vector<OutgoingPtr>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e->text());
        return out;
    };
    EXPECT_TRUE(history.last(10).empty());
    std::vector<OutgoingPtr> batch{event(1), event(2), event(3)};
    history.append(batch);
    EXPECT_EQ(texts(history.last(10)), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(texts(history.last(2)), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(history.last(0).empty());
    batch = {event(4), event(5), event(6)};
    history.append(batch);
    EXPECT_EQ(history.size(), 5u);
    EXPECT_EQ(texts(history.last(5)), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
    batch.clear();
    for (int i = 10; i < 20; ++i) batch.push_back(event(i));
    history.append(batch);  // a batch larger than the whole history
    EXPECT_EQ(texts(history.last(99)), (std::vector<std::string>{"15", "16", "17", "18", "19"}));
}

TEST(LineHistoryTest, StaysBoundedAndConsistentUnderConcurrentUse) {
    LineHistory history;  // 1000
    constexpr int kWriters = 4, kPerWriter = 3000;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value, since the loop variable changes while the
        // threads are already running.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Each writer's events carry its own rising number.
                OutgoingPtr e = makeOutgoing(std::to_string(w) + ":" + std::to_string(i));
                // Passes a batch of one: a pointer to the local event and the length 1.
                history.append({&e, 1});
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < 300; ++r) {
            // Each snapshot is checked by itself. Writers may interleave in any way, but the
            // numbers of one writer must rise: "2:17" is parsed as writer 2, number 17, and a
            // later "2:16" would be an error. Starting at -1 lets number 0 pass.
            auto events = history.last(1000);
            if (events.size() > 1000) bad = true;
            std::vector<int> lastSeen(kWriters, -1);
            for (const auto& e : events) {
                const std::string text(e->text());
                auto w = std::stoul(text.substr(0, text.find(':')));
                int i = std::stoi(text.substr(text.find(':') + 1));
                if (i <= lastSeen[w]) bad = true;  // out of order: not a consistent snapshot
                lastSeen[w] = i;
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad);
    // The writers append 12000 events in all, far more than fit, so the history must end exactly
    // full.
    EXPECT_EQ(history.size(), 1000u);
}

TEST(CredentialsTest, SessionKeysAreSixteenLettersAndUniform) {
    EXPECT_EQ(generateBigAlphaKey(0), "");
    EXPECT_EQ(generateBigAlphaKey(-1), "");
    std::map<char, int> counts;
    std::set<std::string> keys;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // The key is made before the lock is taken, so the four threads really do call the
                // generator concurrently; the mutex guards only the set and the counts.
                std::string key = generateBigAlphaKey(16);
                std::lock_guard lock(mutex);
                keys.insert(key);
                for (char c : key) ++counts[c];
                EXPECT_EQ(key.size(), 16u);
            }
        });
    }
    for (auto& t : threads) t.join();
    // With 52 letters in 16 places a chance repeat is practically impossible, so a duplicate
    // points to generator state shared or seeded alike between threads.
    EXPECT_EQ(keys.size(), 4000u) << "keys repeat";
    // 64000 letters over 52: 1231 each, give or take 35. A modulo bias would leave the last
    // four letters near 1000 and the others near 1250.
    EXPECT_EQ(counts.size(), 52u);
    for (const auto& [letter, count] : counts) {
        SCOPED_TRACE(std::string(1, letter));
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(letter)));
        // The bounds lie almost five deviations either side of 1231, so chance hardly ever fails
        // them. Taking a byte modulo 52 would give the last four letters 4 of 256 values each,
        // about 1000 hits, which falls below 1060.
        EXPECT_GT(count, 1060);
        EXPECT_LT(count, 1400);
    }
}

// Equality covers case, length and trailing spaces: a given text that is a prefix of the expected
// one, or extends it, is not a match.
TEST(CredentialsTest, SecretsCompareExactly) {
    struct Case {
        const char* given;
        const char* expected;
        bool equal;
    } cases[] = {
        {"secret", "secret", true},
        {"Secret", "secret", false},
        {"secret ", "secret", false},
        {"secre", "secret", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.expected);
        EXPECT_EQ(secretEquals(c.given, c.expected), c.equal);
    }
}

}  // namespace
}  // namespace fennock::web
