#pragma once
// A "ws://" or "wss://" address taken apart into what a WebSocket client needs to dial it and
// to write its upgrade request. A value type; parse() may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace fennock::connections {

struct WebSocketUrl {
    bool secure = false;  // "wss"
    // The host as it is looked up or verified: a name, an IPv4 literal, or an IPv6 literal
    // without its brackets.
    std::string host;
    bool ipLiteral = false;
    std::uint16_t port = 80;
    // The request target: the path ("/" when the address has none) and the query, if any.
    std::string target;
    // The Host header: the host (IPv6 bracketed) and, when it is not the default, the port.
    std::string hostHeader;

    // Scheme letters in any case; host names, IPv4 literals and bracketed IPv6 literals; an
    // optional port (80 or 443 by default). Throws WebSocketError: UnsupportedScheme for any
    // scheme but ws and wss, MalformedUrl for everything else that does not fit, including
    // user information, a fragment, blanks and bytes outside printable ASCII.
    static WebSocketUrl parse(std::string_view text);
};

}  // namespace fennock::connections
