#pragma once
// The failures of the WebSocket client: one error type whose reason tells what went wrong and
// whose kind (the first half of the error's description) names it for people.

#include <cstdint>
#include <string>

#include "base/Errors.hpp"

namespace fennock::connections {

class WebSocketError : public FennockError {
  public:
    enum class Reason {
        MalformedUrl,       // "MalformedURL"
        UnsupportedScheme,  // "UnsupportedScheme": anything but ws and wss
        UnknownHost,        // "UnknownHost": the name did not resolve
        ConnectionFailed,   // "ConnectionFailed": refused, unreachable, reset while connecting
        TlsFailed,          // "TLSHandshakeFailed": also a certificate that does not verify
        UpgradeFailed,      // "UpgradeFailed": the peer did not accept the WebSocket upgrade
        Timeout,            // "Timeout": no session within the connect time-out
        Cancelled,          // "Cancelled": the caller gave the attempt up
        ClientStopped,      // "ClientStopped": the client is not running or was stopped
        SessionFailed,      // "SessionFailed": an open session broke without a closing handshake
    };

    WebSocketError(Reason reason, const std::string& message, int httpStatus = 0);

    Reason reason() const noexcept { return reason_; }
    // The HTTP status the peer answered a refused upgrade with; 0 otherwise.
    int httpStatus() const noexcept { return httpStatus_; }

    static const char* kindOf(Reason reason);

  private:
    Reason reason_;
    int httpStatus_;
};

}  // namespace fennock::connections
