/*
 * Pins down how WebSocketUrl::parse splits an address and which addresses it turns down, with one
 * table of inputs for each. SCOPED_TRACE puts the row's input into a failure's message, and a
 * mismatch doesn't keep later rows from running. Accepted addresses are compared field by field;
 * refused ones must throw a WebSocketError with the row's reason.
 */
#include <gtest/gtest.h>

#include "connections/WebSocketError.hpp"
#include "connections/WebSocketUrl.hpp"

namespace fennock::connections {
namespace {

TEST(WebSocketUrlTest, TakesAddressesApart) {
    struct Case {
        const char* in;
        bool secure;
        // Keeps its letter case, unlike the scheme, and loses the brackets of an IPv6 literal:
        // "[::1]" gives "::1".
        const char* host;
        bool ipLiteral;
        int port;
        const char* target;
        // Names the port only where it differs from the scheme's default: port 80 gives "peer"
        // under ws but "peer:80" under wss. IPv6 literals have their brackets here.
        const char* hostHeader;
    } cases[] = {
        {"ws://peer", false, "peer", false, 80, "/", "peer"},
        {"wss://peer", true, "peer", false, 443, "/", "peer"},
        {"WSS://Peer.Example:8662/fennock/", true, "Peer.Example", false, 8662, "/fennock/",
         "Peer.Example:8662"},
        {"Ws://peer:80/", false, "peer", false, 80, "/", "peer"},
        {"wss://peer:80/", true, "peer", false, 80, "/", "peer:80"},
        {"ws://127.0.0.1:8662/", false, "127.0.0.1", true, 8662, "/", "127.0.0.1:8662"},
        {"ws://[::1]:8662/fennock/", false, "::1", true, 8662, "/fennock/", "[::1]:8662"},
        {"wss://[2001:db8::7]/", true, "2001:db8::7", true, 443, "/", "[2001:db8::7]"},
        {"ws://peer/logs/fennock?a=1&b=%20", false, "peer", false, 80, "/logs/fennock?a=1&b=%20",
         "peer"},
        {"ws://peer?x=1", false, "peer", false, 80, "/?x=1", "peer"},
        {"ws://peer:/", false, "peer", false, 80, "/", "peer"},
        {"ws://my_host-1.lan:65535", false, "my_host-1.lan", false, 65535, "/",
         "my_host-1.lan:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto url = WebSocketUrl::parse(c.in);
        EXPECT_EQ(url.secure, c.secure);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.ipLiteral, c.ipLiteral);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.hostHeader, c.hostHeader);
    }
}

TEST(WebSocketUrlTest, RefusesWhatIsNoWebSocketAddress) {
    using Reason = WebSocketError::Reason;
    struct Case {
        const char* in;
        Reason reason;
    } cases[] = {
        {"http://peer:8662/", Reason::UnsupportedScheme},
        {"HTTPS://peer/", Reason::UnsupportedScheme},
        {"wsx://peer/", Reason::UnsupportedScheme},
        {"", Reason::MalformedUrl},
        {"peer:8662", Reason::MalformedUrl},
        {"://peer", Reason::MalformedUrl},
        {"1ws://peer", Reason::MalformedUrl},
        {"ws://", Reason::MalformedUrl},
        {"wss:///", Reason::MalformedUrl},
        {"ws://:8662/", Reason::MalformedUrl},
        {"ws://peer:0/", Reason::MalformedUrl},
        {"ws://peer:65536/", Reason::MalformedUrl},
        {"ws://peer:12x/", Reason::MalformedUrl},
        {"ws://::1:8662/", Reason::MalformedUrl},
        {"ws://[::1/", Reason::MalformedUrl},
        {"ws://[not-v6]/", Reason::MalformedUrl},
        {"ws://[::1]x/", Reason::MalformedUrl},
        {"ws://user:pw@peer/", Reason::MalformedUrl},
        {"ws://peer/#top", Reason::MalformedUrl},
        {"ws://pe er/", Reason::MalformedUrl},
        {"ws://peer/a b", Reason::MalformedUrl},
        {"ws://peer/\x01", Reason::MalformedUrl},
        {"ws://p\xc3\xa9"
         "er/",
         Reason::MalformedUrl},
        {"ws://pe%72/", Reason::MalformedUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        try {
            WebSocketUrl::parse(c.in);
            // Reached only when parse returned; it records the failure without leaving the loop.
            ADD_FAILURE() << "parsed";
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.reason(), c.reason) << e.what();
            EXPECT_STRNE(e.what(), "");
        }
    }
}

}  // namespace
}  // namespace fennock::connections
