/*
 * Parses the Sec-WebSocket-Extensions text of both directions with one small tokenizer and applies
 * the server's rules for permessage-deflate to the result. The text is split at commas into
 * extensions and at semicolons into parameters, leaving views into the caller's string. For a
 * request, each offer is validated into a struct and the first acceptable one is written out
 * again; for an answer, the server window is read back. Unacceptable input gives nullopt or 0
 * rather than an exception.
 */
#include "web/DeflateNegotiation.hpp"

#include <utility>
#include <vector>

#include "web/OutgoingMessage.hpp"
#include "web/net.hpp"

namespace fennock::web {
namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;
// The views point into the header text passed to extensionList, so an Extension must not outlive
// that text.
struct Extension {
    std::string_view name;
    Params params;
};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // The count includes the last kept character, hence the + 1: for " a b " first is 1 and the
    // last non-blank is 3, so 3 characters remain.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at `separator` outside quoted strings.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '\\' && quoted) ++i;
        if (text[i] == separator && !quoted) {
            parts.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The piece after the last separator is added even when empty, so the result always has at
    // least one element; extensionList relies on that when it calls front().
    parts.push_back(trim(text.substr(start)));
    return parts;
}

// The elements of a Sec-WebSocket-Extensions value: "name; param; param=value, name ...".
// (Beast's ext_list hands an element without parameters those of the element before it.)
std::vector<Extension> extensionList(std::string_view value) {
    std::vector<Extension> list;
    for (auto element : split(value, ',')) {
        auto parts = split(element, ';');
        // An element without a name, as from a doubled or trailing comma, is skipped rather than
        // treated as an error.
        if (parts.front().empty()) continue;
        Extension extension{parts.front(), {}};
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            const auto equals = parts[i].find('=');
            if (equals == std::string_view::npos) {
                // A bare parameter and one written as "name=" both end up with an empty value.
                extension.params.emplace_back(parts[i], std::string_view());
            } else {
                extension.params.emplace_back(trim(parts[i].substr(0, equals)),
                                              trim(parts[i].substr(equals + 1)));
            }
        }
        list.push_back(std::move(extension));
    }
    return list;
}

constexpr std::string_view kExtension = "permessage-deflate";

// A window-bits value (a token or a quoted string of digits): 8 to 15, or nullopt.
std::optional<int> windowBits(std::string_view value) {
    // The size test comes first so that a lone quote is not taken as both ends; "\"12\"" becomes
    // 12, while an empty quoted string is refused below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    // Two characters at most keep the sum below 100, and a leading zero is refused, so "08" is not
    // read as 8.
    if (value.empty() || value.size() > 2 || value.front() == '0') return std::nullopt;
    int bits = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits < 8 || bits > 15) return std::nullopt;
    return bits;
}

struct Offer {
    std::optional<int> serverWindowBits;
    // Kept apart from the value because a bare client_max_window_bits is legal: this flag detects
    // a repeat and tells the answer to name the parameter.
    bool clientWindowBitsGiven = false;
    std::optional<int> clientWindowBits;  // given without a value: the client takes any
    bool serverNoContextTakeover = false;
    bool clientNoContextTakeover = false;
};

// The parameters of one permessage-deflate offer, or nullopt when the offer must be declined.
std::optional<Offer> readOffer(const Params& params) {
    Offer offer;
    for (const auto& [name, value] : params) {
        if (beast::iequals(name, "server_max_window_bits")) {
            // The optional doubles as the "already seen" mark, since an invalid value leaves the
            // function at once.
            if (offer.serverWindowBits) return std::nullopt;
            offer.serverWindowBits = windowBits(value);
            if (!offer.serverWindowBits) return std::nullopt;
        } else if (beast::iequals(name, "client_max_window_bits")) {
            if (offer.clientWindowBitsGiven) return std::nullopt;
            offer.clientWindowBitsGiven = true;
            if (!value.empty()) {
                offer.clientWindowBits = windowBits(value);
                if (!offer.clientWindowBits) return std::nullopt;
            }
        } else if (beast::iequals(name, "server_no_context_takeover")) {
            if (offer.serverNoContextTakeover || !value.empty()) return std::nullopt;
            offer.serverNoContextTakeover = true;
        } else if (beast::iequals(name, "client_no_context_takeover")) {
            if (offer.clientNoContextTakeover || !value.empty()) return std::nullopt;
            offer.clientNoContextTakeover = true;
        } else {
            return std::nullopt;
        }
    }
    return offer;
}

}  // namespace

std::optional<std::string> chooseDeflateOffer(std::string_view extensions) {
    for (const auto& [name, params] : extensionList(extensions)) {
        if (!beast::iequals(name, kExtension)) continue;
        auto offer = readOffer(params);
        // A declined offer does not end the search: "permessage-deflate; server_max_window_bits=8,
        // permessage-deflate" yields the second offer.
        if (!offer) continue;
        if (offer->serverWindowBits && *offer->serverWindowBits < OutgoingMessage::kMinWindowBits) {
            continue;
        }
        std::string text(kExtension);
        if (offer->serverWindowBits) {
            text += "; server_max_window_bits=" + std::to_string(*offer->serverWindowBits);
        }
        if (offer->clientWindowBits) {
            text += "; client_max_window_bits=" + std::to_string(*offer->clientWindowBits);
        } else if (offer->clientWindowBitsGiven) {
            text += "; client_max_window_bits";
        }
        if (offer->serverNoContextTakeover) text += "; server_no_context_takeover";
        if (offer->clientNoContextTakeover) text += "; client_no_context_takeover";
        return text;
    }
    return std::nullopt;
}

int agreedServerWindowBits(std::string_view answer) {
    for (const auto& [name, params] : extensionList(answer)) {
        if (!beast::iequals(name, kExtension)) continue;
        // An answer that does not name a server window means the full 15 bits.
        int bits = 15;
        bool noContextTakeover = false;
        for (const auto& [param, value] : params) {
            if (beast::iequals(param, "server_max_window_bits")) {
                // An unreadable value becomes 0, which fails the minimum test below and turns
                // compression off.
                bits = windowBits(value).value_or(0);
            } else if (beast::iequals(param, "server_no_context_takeover")) {
                noContextTakeover = true;
            }
        }
        return noContextTakeover && bits >= OutgoingMessage::kMinWindowBits ? bits : 0;
    }
    return 0;
}

}  // namespace fennock::web
