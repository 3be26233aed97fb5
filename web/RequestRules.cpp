#include "web/RequestRules.hpp"

#include <algorithm>
#include <cctype>

#include "base/Text.hpp"

namespace fennock::web {
namespace {

// Normalised parts of an address, so that plain string comparison is enough.
struct Authority {
    std::string host;  // lower case; an IPv6 literal keeps its brackets
    std::string port;  // digits, or empty when the authority gave none
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> parseAuthority(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Authority result;
    std::string_view rest;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = asciiLower(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        result.host = asciiLower(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (result.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        // A colon with nothing after it is malformed, unlike no colon at all. The number is not
        // checked against a port range, as it is only compared as text.
        if (rest.empty() || rest.size() > 5 ||
            !std::all_of(rest.begin(), rest.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        // Leading zeros name the same port.
        auto digits = rest.find_first_not_of('0');
        // "0080" becomes "80", and "000", which has no other digit, becomes "0".
        result.port = digits == std::string_view::npos ? "0" : std::string(rest.substr(digits));
    }
    return result;
}

std::optional<std::string> defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> requestPath(std::string_view target) {
    auto end = target.find_first_of("?#");
    if (end != std::string_view::npos) target = target.substr(0, end);
    // An absolute-form target, as proxies send it: keep only its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            asciiLower(target.substr(0, scheme.size())) == scheme) {
            auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path += target[i];
            continue;
        }
        // Both digits must lie inside the target: in "/a%2" the percent sign is at 2 and the size
        // is 4, so it is refused.
        if (i + 2 >= target.size()) return std::nullopt;
        int high = hexDigitValue(target[i + 1]);
        int low = hexDigitValue(target[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Decoding happens once: "%41" gives 4 * 16 + 1 = 65, an "A", while "%2541" gives the text
        // "%41".
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

Route routeFor(std::string_view path) {
    // A prefix matches whole path segments only: "/fennock/x" is within "/fennock", but
    // "/fennock.ico" is not and stays a static file.
    auto within = [&](std::string_view prefix) {
        return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                                  path[prefix.size()] == '/');
    };
    // Must be tested before "/fennock", which would match these paths as well.
    if (within("/fennock/api")) return Route::Api;
    if (within("/fennock")) return Route::Events;
    return Route::Static;
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view host) {
    if (!origin) return true;
    auto schemeEnd = origin->find("://");
    if (schemeEnd == std::string_view::npos) return false;  // also "null", sent by sandboxed pages
    const std::string scheme = asciiLower(origin->substr(0, schemeEnd));
    std::string_view rest = origin->substr(schemeEnd + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    auto theirs = parseAuthority(rest);
    auto ours = parseAuthority(host);
    if (!theirs || !ours || theirs->host != ours->host) return false;
    auto fallback = defaultPort(scheme);
    std::string theirPort = theirs->port.empty() ? fallback.value_or("") : theirs->port;
    std::string ourPort = ours->port.empty() ? fallback.value_or("") : ours->port;
    // For a scheme without a known default port, both sides must name the port; two missing ports
    // do not count as equal.
    return !theirPort.empty() && theirPort == ourPort;
}

}  // namespace fennock::web
