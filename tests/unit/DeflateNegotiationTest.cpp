// What the server agrees to when a client offers permessage-deflate, and what it reads back
// from the answer: the server always keeps no context, never answers with a larger window
// than the client allows, and declines what it cannot honour.

#include <gtest/gtest.h>

#include "web/DeflateNegotiation.hpp"

namespace fennock::web {
namespace {

TEST(DeflateNegotiationTest, TheFirstAcceptableOfferIsChosen) {
    struct Case {
        std::string offers;
        std::optional<std::string> chosen;
    } cases[] = {
        // What browsers send.
        {"permessage-deflate; client_max_window_bits",
         "permessage-deflate; client_max_window_bits"},
        {"permessage-deflate", "permessage-deflate"},
        {"PerMessage-Deflate; Server_Max_Window_Bits=10",
         "permessage-deflate; server_max_window_bits=10"},
        {"permessage-deflate; server_max_window_bits=\"12\"; client_max_window_bits=9; "
         "server_no_context_takeover; client_no_context_takeover",
         "permessage-deflate; server_max_window_bits=12; client_max_window_bits=9; "
         "server_no_context_takeover; client_no_context_takeover"},
        // An 8-bit server window cannot be built; the next offer can.
        {"permessage-deflate; server_max_window_bits=8", std::nullopt},
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate; "
         "client_max_window_bits",
         "permessage-deflate; client_max_window_bits"},
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate", "permessage-deflate"},
        {"permessage-deflate; client_max_window_bits=8",
         "permessage-deflate; client_max_window_bits=8"},
        // Offers that must be declined.
        {"permessage-deflate; server_max_window_bits=16", std::nullopt},
        {"permessage-deflate; server_max_window_bits=7", std::nullopt},
        {"permessage-deflate; server_max_window_bits=010", std::nullopt},
        {"permessage-deflate; server_max_window_bits", std::nullopt},
        {"permessage-deflate; server_max_window_bits=10; server_max_window_bits=11", std::nullopt},
        {"permessage-deflate; client_no_context_takeover=1", std::nullopt},
        {"permessage-deflate; no_such_parameter", std::nullopt},
        {"x-webkit-deflate-frame", std::nullopt},
        {"permessage-deflate; server_max_window_bits=\"1,0\", permessage-deflate;",
         "permessage-deflate"},
        {"", std::nullopt},
        {"x-other; a=1, permessage-deflate; server_no_context_takeover",
         "permessage-deflate; server_no_context_takeover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offers);
        EXPECT_EQ(chooseDeflateOffer(c.offers), c.chosen);
    }
}

TEST(DeflateNegotiationTest, TheAnswerGivesTheServerWindow) {
    struct Case {
        std::string answer;
        int bits;
    } cases[] = {
        {"permessage-deflate; server_no_context_takeover", 15},
        {"permessage-deflate; server_no_context_takeover; server_max_window_bits=10", 10},
        {"permessage-deflate; server_max_window_bits=9; server_no_context_takeover; "
         "client_max_window_bits=12",
         9},
        // Without the no-context agreement a shared frame would be wrong: send plain.
        {"permessage-deflate", 0},
        {"permessage-deflate; server_no_context_takeover; server_max_window_bits=8", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(agreedServerWindowBits(c.answer), c.bits);
    }
}

}  // namespace
}  // namespace fennock::web
