#pragma once
// How the hub hands messages to sessions: one message type, built once and shared by every
// session that sends it, and the two ways of queueing it. Both sends return at once and never
// wait for the network; a send to a session that has closed is dropped.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "web/OutgoingMessage.hpp"

namespace fennock::web {

class WebSocketSession;

// A server message, immutable once built; its frames are built once for every session.
using OutgoingPtr = std::shared_ptr<const OutgoingMessage>;

OutgoingPtr makeOutgoing(std::string text);

// Messages that `owner` keeps alive (a batch of line events, or a selection of one), handed to
// a session in one piece: the session holds the owner, not each message, so a batch costs
// each session one reference however many lines it has.
struct MessageRun {
    std::shared_ptr<const void> owner;
    std::span<const OutgoingMessage* const> messages;
    std::size_t textBytes = 0;  // of all the messages together
};

void sendTo(WebSocketSession& session, OutgoingPtr message);
// Several messages in order, handed over together (a batch of lines, a history replay).
void sendTo(WebSocketSession& session, std::vector<OutgoingPtr> messages);
void sendTo(WebSocketSession& session, std::span<const OutgoingPtr> messages);
void sendTo(WebSocketSession& session, MessageRun run);

}  // namespace fennock::web
