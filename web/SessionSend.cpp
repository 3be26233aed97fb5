/*
 * Builds shared messages and forwards them to the session's send() overloads, so callers need only
 * a forward declaration of WebSocketSession.
 */
#include "web/SessionSend.hpp"

#include "web/WebSocketSession.hpp"

namespace fennock::web {

OutgoingPtr makeOutgoing(std::string text) {
    return std::make_shared<const OutgoingMessage>(std::move(text));
}

void sendTo(WebSocketSession& session, OutgoingPtr message) { session.send(std::move(message)); }

void sendTo(WebSocketSession& session, std::vector<OutgoingPtr> messages) {
    session.send(std::move(messages));
}

void sendTo(WebSocketSession& session, std::span<const OutgoingPtr> messages) {
    // The session copies each non-null pointer before returning, so the caller's array need not
    // outlive the call.
    session.send(messages);
}

// A run without an owner or without messages is dropped.
void sendTo(WebSocketSession& session, MessageRun run) { session.send(std::move(run)); }

}  // namespace fennock::web
