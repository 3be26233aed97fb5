/*
 * Takes an address apart from left to right and throws at the first rule it breaks, so a result is
 * returned only when every part has passed. The scheme comes first and fixes the default port,
 * then the authority gives host and port, and what is left becomes the request target. The Host
 * header is put together last, from the parts already checked. The helpers keep no state.
 */
#include "connections/WebSocketUrl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "connections/WebSocketError.hpp"

namespace fennock::connections {

namespace {

using Reason = WebSocketError::Reason;

WebSocketError malformed(const std::string& why) { return {Reason::MalformedUrl, why}; }

// Explicit ranges keep the answer independent of the process's locale, unlike std::isalpha.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isIpv4Literal(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIpv6Literal(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::uint16_t parsePort(std::string_view text) {
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Leading
    // zeros count: "00080" gives 80, "000080" is refused.
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), isAsciiDigit)) {
        throw malformed("the port is not a number from 1 to 65535");
    }
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value < 1 || value > 65535) throw malformed("the port is not a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

WebSocketUrl WebSocketUrl::parse(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) throw malformed("no scheme (ws:// or wss://)");
    std::string scheme(text.substr(0, separator));
    if (scheme.empty() || !isAsciiAlpha(scheme[0]) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
        })) {
        throw malformed("no valid scheme");
    }
    // tolower() gets only ASCII here, since the check above has passed every character; a negative
    // char would be undefined behaviour.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });

    WebSocketUrl url;
    if (scheme == "ws") {
        url.secure = false;
        url.port = 80;
    } else if (scheme == "wss") {
        url.secure = true;
        url.port = 443;
    } else {
        throw WebSocketError(Reason::UnsupportedScheme,
                             "the scheme \"" + scheme + "\" is neither ws nor wss");
    }
    // Kept because url.port may be overwritten below, and the Host header depends on whether it
    // still equals the default.
    const std::uint16_t defaultPort = url.port;

    // Bytes that no request line may carry raw; percent escapes are the way to write them.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte >= 0x7f;
        })) {
        throw malformed("blanks, control characters and non-ASCII bytes are not allowed");
    }
    const std::string_view rest = text.substr(separator + 3);
    if (rest.find('#') != std::string_view::npos) {
        throw malformed("a fragment (#) is not allowed in a WebSocket address");
    }

    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        throw malformed("user information is not supported");
    }
    // Must come before front() below, which is undefined on an empty view.
    if (authority.empty()) throw malformed("no host");

    std::string_view portText;
    bool hasPort = false;
    bool ipv6 = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw malformed("an IPv6 literal without its ']'");
        // For "[::1]:8080" close is 4, so the host is "::1" and the text after the bracket
        // ":8080".
        url.host = std::string(authority.substr(1, close - 1));
        if (!isIpv6Literal(url.host)) throw malformed("not an IPv6 address between [ and ]");
        ipv6 = true;
        url.ipLiteral = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw malformed("unexpected text after the IPv6 literal");
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        // Without a colon the count is npos, which takes the whole authority.
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
            // A second colon means a bare IPv6 address: "::1" splits into an empty host and ":1",
            // and is reported here rather than as a missing host.
            if (portText.find(':') != std::string_view::npos) {
                throw malformed("an IPv6 address must be written between [ and ]");
            }
        }
        if (url.host.empty()) throw malformed("no host");
        if (!std::all_of(url.host.begin(), url.host.end(), [](char c) {
                return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_';
            })) {
            throw malformed("the host name holds a character that no host name has");
        }
        url.ipLiteral = isIpv4Literal(url.host);
    }
    // An empty port ("host:") means the default one.
    if (hasPort && !portText.empty()) url.port = parsePort(portText);

    if (tail.empty()) {
        url.target = "/";
    } else if (tail.front() == '?') {
        // The path may not be empty in a request line, so "?x=1" becomes "/?x=1".
        url.target = "/" + std::string(tail);
    } else {
        url.target = std::string(tail);
    }

    url.hostHeader = ipv6 ? "[" + url.host + "]" : url.host;
    if (url.port != defaultPort) url.hostHeader += ":" + std::to_string(url.port);
    return url;
}

}  // namespace fennock::connections
