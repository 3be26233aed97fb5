#pragma once
// The permessage-deflate agreement of an event-WebSocket session (RFC 7692). The server builds
// each compressed frame once and sends the same bytes to every session, so it always answers
// with server_no_context_takeover (which a server may add to any offer), and it builds frames
// for the window size the client allows the server (server_max_window_bits, 9 to 15). zlib
// cannot compress for an 8-bit window, and the server may not answer with a larger one, so an
// offer that asks for 8 is declined and the next offer, if any, considered.
//
// Beast still answers the handshake and inflates what the client sends: the session hands it
// the chosen offer alone, so Beast's answer is exactly that offer accepted, and reads the
// server window back from the answer. Plain functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace fennock::web {

// From the request's Sec-WebSocket-Extensions (all its fields joined with ", "): the first
// permessage-deflate offer this server accepts, written out alone; nullopt when there is none,
// and the session then runs uncompressed. Offers with a parameter that is unknown, repeated or
// out of range are declined, as is a server window of 8 bits.
std::optional<std::string> chooseDeflateOffer(std::string_view extensions);

// From the answer's Sec-WebSocket-Extensions: the server window the session compresses for
// (9 to 15), or 0 when the answer did not agree to permessage-deflate without server context
// takeover, in which case the session sends every message uncompressed.
int agreedServerWindowBits(std::string_view answer);

}  // namespace fennock::web
