/*
 * Builds the client's error objects, turning each reason into the fixed kind text that the base
 * error is constructed with.
 */
#include "connections/WebSocketError.hpp"

namespace fennock::connections {

// kindOf() is static and takes the parameter, because the base is built before reason_ holds a
// value.
WebSocketError::WebSocketError(Reason reason, const std::string& message, int httpStatus)
    : FennockError(kindOf(reason), message), reason_(reason), httpStatus_(httpStatus) {}

const char* WebSocketError::kindOf(Reason reason) {
    switch (reason) {
        case Reason::MalformedUrl:
            return "MalformedURL";
        case Reason::UnsupportedScheme:
            return "UnsupportedScheme";
        case Reason::UnknownHost:
            return "UnknownHost";
        case Reason::ConnectionFailed:
            return "ConnectionFailed";
        case Reason::TlsFailed:
            return "TLSHandshakeFailed";
        case Reason::UpgradeFailed:
            return "UpgradeFailed";
        case Reason::Timeout:
            return "Timeout";
        case Reason::Cancelled:
            return "Cancelled";
        case Reason::ClientStopped:
            return "ClientStopped";
        case Reason::SessionFailed:
            return "SessionFailed";
    }
    // Reached only by a value that is no named enumerator, such as one cast from an integer.
    return "WebSocketError";
}

}  // namespace fennock::connections
