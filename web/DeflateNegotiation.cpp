#include "web/DeflateNegotiation.hpp"

#include "web/OutgoingMessage.hpp"
#include "web/net.hpp"

namespace fennock::web {
namespace {

constexpr std::string_view kExtension = "permessage-deflate";

// A window-bits value (a token or a quoted string of digits): 8 to 15, or nullopt.
std::optional<int> windowBits(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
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
    bool clientWindowBitsGiven = false;
    std::optional<int> clientWindowBits;  // given without a value: the client takes any
    bool serverNoContextTakeover = false;
    bool clientNoContextTakeover = false;
};

// The parameters of one permessage-deflate offer, or nullopt when the offer must be declined.
std::optional<Offer> readOffer(const http::param_list& params) {
    Offer offer;
    for (const auto& [name, value] : params) {
        if (beast::iequals(name, "server_max_window_bits")) {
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
    for (const auto& [name, params] : http::ext_list(extensions)) {
        if (!beast::iequals(name, kExtension)) continue;
        auto offer = readOffer(params);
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
    for (const auto& [name, params] : http::ext_list(answer)) {
        if (!beast::iequals(name, kExtension)) continue;
        int bits = 15;
        bool noContextTakeover = false;
        for (const auto& [param, value] : params) {
            if (beast::iequals(param, "server_max_window_bits")) {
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
