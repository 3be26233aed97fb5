#pragma once
// The limits every connection of the web server lives under. A value type: the server copies
// it when it is created and hands it to each session.

#include <chrono>
#include <cstddef>

namespace fennock::web {

// Unsent messages a WebSocket session may hold before it counts as stalled and is closed:
// without a bound a browser that stops reading would make the server's memory grow with every
// line. The history replay hands up to 1000 events at once, well inside both bounds. For line
// events (a few hundred bytes) the byte bound is the one that counts; the count guards against
// floods of tiny messages, whose cost in the queue is a pointer each. (At 20000, a browser that
// fell 4 MB behind a burst, a second of a fast log, was dropped.)
inline constexpr std::size_t kMaxQueuedMessages = 100000;
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

struct ServerLimits {
    // WebSocket: nothing in either direction for this long closes the session with 1001.
    std::chrono::milliseconds idleTimeout{300000};
    // WebSocket: a message that has not gone out after this long closes the connection.
    std::chrono::milliseconds writeTimeout{60000};
    // WebSocket: the time the closing handshake may take before the socket is dropped.
    std::chrono::milliseconds closeTimeout{30000};
    // WebSocket: largest incoming message (text or binary); a larger one closes with 1009.
    std::size_t maxMessageBytes = 65536;
    std::size_t maxQueuedMessages = kMaxQueuedMessages;
    std::size_t maxQueuedBytes = kMaxQueuedBytes;
    // WebSocket: authenticated sessions get a ping this often, which keeps them inside the
    // idle time-out.
    std::chrono::milliseconds pingInterval{10000};

    // Plain HTTP: a whole request (also the wait for the next one on a kept-alive connection)
    // must arrive within this time, and a response must be written within the other.
    std::chrono::milliseconds requestTimeout{30000};
    std::chrono::milliseconds responseTimeout{60000};
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
};

}  // namespace fennock::web
