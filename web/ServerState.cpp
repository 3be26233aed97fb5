#include "web/ServerState.hpp"

#include <algorithm>

#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "connections/FilterExpression.hpp"
#include "web/Credentials.hpp"
#include "web/EventProtocol.hpp"
#include "web/LineBatch.hpp"
#include "web/LogNames.hpp"
#include "web/SessionKeys.hpp"
#include "web/WebSocketSession.hpp"

namespace fennock::web {
namespace {

constexpr int kSessionKeyLength = 16;

// Versions are unique in the process, so a thread's cached roster can never be taken for the
// current one of another server.
std::uint64_t nextRosterVersion() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ServerState::ServerState(std::shared_ptr<connections::LogConnectionContainer> root,
                         ServerLimits limits, connections::SpecPtr settings,
                         std::shared_ptr<PresetStore> presets)
    : rootConnection_(std::move(root)),
      limits_(limits),
      settings_(std::move(settings)),
      presets_(std::move(presets)),
      roster_(std::make_shared<const Roster>()),
      rosterVersion_(nextRosterVersion()) {}

// ---- Session states ----------------------------------------------------------------------

std::shared_ptr<const ServerState::Roster> ServerState::roster() const {
    std::lock_guard lock(rosterMutex_);
    return roster_;
}

void ServerState::storeRoster(std::shared_ptr<const Roster> next) {
    roster_ = std::move(next);
    rosterVersion_.store(nextRosterVersion(), std::memory_order_release);
}

std::shared_ptr<const ServerState::Roster> ServerState::rosterOfThisThread() const {
    // One slot per thread: a source thread feeds one server, so after the first line of a
    // change it finds the roster here again without touching the lock. Held weakly, so a
    // thread that goes quiet keeps no closed session (nor its socket) alive.
    thread_local struct {
        std::uint64_t version = 0;
        std::weak_ptr<const Roster> roster;
    } cache;
    const auto version = rosterVersion_.load(std::memory_order_acquire);
    if (cache.version == version) {
        if (auto current = cache.roster.lock()) return current;
    }
    auto current = roster();  // at least as new as `version`
    cache.version = version;
    cache.roster = current;
    return current;
}

std::shared_ptr<const ServerState::SessionView> ServerState::viewOf(
    const WebSocketSession* session) const {
    const auto members = roster();
    for (const Member& member : *members) {
        if (member.session.get() == session) return member.view;
    }
    return nullptr;
}

void ServerState::publish(const WebSocketSession* session, SessionView view) {
    auto published = std::make_shared<const SessionView>(std::move(view));
    std::lock_guard lock(rosterMutex_);
    const auto current = roster_;
    auto it = std::find_if(current->begin(), current->end(),
                           [&](const Member& member) { return member.session.get() == session; });
    if (it == current->end()) return;  // closed meanwhile: it stays closed
    auto next = std::make_shared<Roster>(*current);
    (*next)[static_cast<std::size_t>(it - current->begin())].view = std::move(published);
    storeRoster(std::move(next));
}

std::vector<std::shared_ptr<WebSocketSession>> ServerState::sessions() const {
    std::vector<std::shared_ptr<WebSocketSession>> open;
    const auto members = roster();  // held for the walk: a range-for would drop it at once
    for (const Member& member : *members) open.push_back(member.session);
    return open;
}

std::string ServerState::password() const {
    if (!settings_) return {};
    return textOr(*settings_->snapshot(), "apiPassword", "");
}

std::string ServerState::hostname() const {
    if (!settings_) return "FENNOCK";
    return textOr(*settings_->snapshot(), "hostname", "FENNOCK");
}

// ---- The session hooks -------------------------------------------------------------------

void ServerState::onConnect(const std::shared_ptr<WebSocketSession>& session) {
    {
        std::lock_guard lock(rosterMutex_);
        auto next = std::make_shared<Roster>(*roster_);
        next->push_back({session, nullptr, session->deflateWindowBits()});
        storeRoster(std::move(next));
    }
    try {
        // The first session's subscription connects the root's sources on this thread. A
        // source that fails to connect is reported; the session still gets its login.
        checkConnectionsCount();
    } catch (const std::exception& e) {
        printErrorReport(e);
    }
    try {
        SessionView view;
        if (password().empty()) {
            view.auth = true;
            view.termAuth = generateBigAlphaKey(kSessionKeyLength);
            sendAuthOk(*session, view.termAuth);
        } else {
            sendTo(*session,
                   makeOutgoing(nameAnnouncement(hostname(), rootConnection_->getName())));
        }
        // Stored after the first message went out, and before the first request is handled.
        publish(session.get(), std::move(view));
    } catch (const std::exception& e) {
        printErrorReport(e);
    }
}

void ServerState::onText(const std::shared_ptr<WebSocketSession>& session, std::string_view text) {
    try {
        handleWebSocketEvent(parseClientMessage(text), session);
    } catch (const std::exception& e) {
        // Nothing is answered; the session stays open and keeps its state.
        printErrorReport(e);
    }
}

void ServerState::onClose(const std::shared_ptr<WebSocketSession>& session) {
    {
        std::lock_guard lock(rosterMutex_);
        auto next = std::make_shared<Roster>();
        next->reserve(roster_->size());
        for (const Member& member : *roster_) {
            if (member.session != session) next->push_back(member);
        }
        storeRoster(std::move(next));
    }
    try {
        checkConnectionsCount();
    } catch (const std::exception& e) {
        printErrorReport(e);
    }
}

void ServerState::handleWebSocketEvent(const Json& message,
                                       const std::shared_ptr<WebSocketSession>& session) {
    const auto current = viewOf(session.get());
    if (!current) throw IllegalArgument("the session has no state");
    SessionView state = *current;

    if (!state.auth) {
        if (hasKey(message, "apiPassword")) {
            if (secretEquals(requestText(message, "apiPassword"), password())) {
                state.auth = true;
                state.termAuth = generateBigAlphaKey(kSessionKeyLength);
                sendAuthOk(*session, state.termAuth);
            } else {
                sendTo(*session, makeOutgoing(authFailMessage()));
            }
        } else if (hasKey(message, "termAuth")) {
            std::string key = requestText(message, "termAuth");
            if (validateTermAuth(key)) {
                state.auth = true;
                state.termAuth = std::move(key);
                sendAuthOk(*session, state.termAuth);
            }
        }
        // A login stands even when the request that came with it fails.
        if (state.auth) publish(session.get(), state);
    }
    if (!state.auth) {
        sendTo(*session, makeOutgoing(notAuthorizedMessage()));
        return;
    }

    switch (requestOf(message)) {
        case Request::History:
            replayHistory(*session, *member(message, "history"));
            break;
        case Request::Filter:
            state.filter = requestText(message, "filter");
            publish(session.get(), std::move(state));
            break;
        case Request::Log:
            state.log = requestText(message, "log");
            publish(session.get(), std::move(state));
            break;
        case Request::SavePreset:
            if (auto fields = presetFields(*member(message, "savePreset"))) {
                if (presets_ && presets_->savePreset(fields->name, fields->log, fields->filter)) {
                    broadcastPresets();
                } else {
                    sendPresetError(*session, kSavePresetError);
                }
            }
            break;
        case Request::DeletePreset:
            if (presets_ && presets_->deletePreset(requestText(message, "deletePreset"))) {
                broadcastPresets();
            } else {
                sendPresetError(*session, kDeletePresetError);
            }
            break;
        case Request::None:
            break;
    }
}

void ServerState::sendAuthOk(WebSocketSession& session, const std::string& key) {
    const Json presets = presets_ ? presets_->getPresets() : Json::array();
    sendTo(session, makeOutgoing(authOkMessage(key, history_.size(), getLogNames(*rootConnection_),
                                               presets, hostname(), rootConnection_->getName())));
}

void ServerState::sendPresetError(WebSocketSession& session, std::string_view error) {
    sendTo(session, makeOutgoing(presetErrorMessage(error)));
}

void ServerState::replayHistory(WebSocketSession& session, const Json& count) {
    const int n = historyCount(count);
    if (n <= 0) return;
    auto events = history_.last(static_cast<std::size_t>(n));
    if (!events.empty()) sendTo(session, std::move(events));
}

bool ServerState::validateTermAuth(std::optional<std::string_view> key) const {
    if (!key || key->empty()) return false;
    bool found = false;
    const auto members = roster();  // held for the walk
    for (const Member& member : *members) {
        if (member.view && !member.view->termAuth.empty()) {
            // Every key is compared, so the time taken says nothing about which one matched.
            found = secretEquals(*key, member.view->termAuth) || found;
        }
    }
    return found;
}

// ---- Lines -------------------------------------------------------------------------------

void ServerState::onLine(const std::string& line, const connections::Path& path,
                         connections::LogConnection& source) {
    const std::string_view view(line);
    onLines({&view, 1}, path, source);
}

namespace {

// The events of a batch that one filter accepts, shared by every session with that filter.
struct Selection {
    std::shared_ptr<const LineBatch> batch;  // keeps the events alive
    std::vector<const OutgoingMessage*> messages;
    std::size_t textBytes = 0;
};

// The working memory of one source thread's fan-out, kept from batch to batch. Emptied after
// each batch: it keeps no message alive.
struct FanOutScratch {
    // One distinct filter of the batch: its compiled form, what it accepts, and the windows
    // whose frames are ready.
    struct FilterPass {
        std::string_view expression;  // viewed in a session state of the roster in use
        connections::CompiledFilter filter;
        std::shared_ptr<Selection> accepted;
        std::uint32_t prepared = 0;
    };
    std::vector<FilterPass> passes;  // the first `used` are this batch's
    std::size_t used = 0;

    FilterPass& passFor(std::string_view expression, std::span<const std::string_view> lines,
                        const std::shared_ptr<const LineBatch>& batch) {
        for (std::size_t i = 0; i < used; ++i) {
            if (passes[i].expression == expression) return passes[i];
        }
        if (used == passes.size()) passes.emplace_back();
        FilterPass& pass = passes[used++];
        pass.expression = expression;
        pass.filter.assign(expression);
        pass.prepared = 0;
        pass.accepted = std::make_shared<Selection>();
        pass.accepted->batch = batch;
        const auto events = batch->messages();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (pass.filter.matches(lines[i])) {
                pass.accepted->messages.push_back(events[i]);
                pass.accepted->textBytes += events[i]->text().size();
            }
        }
        return pass;
    }

    void clear() {
        for (std::size_t i = 0; i < used; ++i) passes[i].accepted.reset();
        used = 0;
    }
};

// Compresses the events for a session with this window, unless done for these events already.
void prepareFrames(std::span<const OutgoingMessage* const> events, int windowBits,
                   std::uint32_t& prepared) {
    if (windowBits <= 0 || windowBits > OutgoingMessage::kMaxWindowBits) return;
    const auto bit = std::uint32_t{1} << windowBits;
    if ((prepared & bit) != 0) return;
    for (const OutgoingMessage* event : events) event->frame(windowBits);
    prepared |= bit;
}

}  // namespace

void ServerState::onLines(std::span<const std::string_view> lines, const connections::Path& path,
                          connections::LogConnection& source) {
    if (lines.empty()) return;
    thread_local FanOutScratch scratch;
    scratch.clear();
    const auto batch =
        std::make_shared<const LineBatch>(LineEventWriter(source.getName(), path), lines);

    std::uint32_t preparedForAll = 0;
    const auto members = rosterOfThisThread();
    for (const Member& member : *members) {
        const SessionView* view = member.view.get();
        if (view == nullptr || !view->auth || !view->log || view->log->empty()) continue;
        if (std::find(path.begin(), path.end(), *view->log) == path.end()) continue;
        try {
            MessageRun run;
            if (view->filter && !view->filter->empty()) {
                auto& pass = scratch.passFor(*view->filter, lines, batch);
                prepareFrames(pass.accepted->messages, member.deflateWindowBits, pass.prepared);
                run = {pass.accepted, pass.accepted->messages, pass.accepted->textBytes};
            } else {
                prepareFrames(batch->messages(), member.deflateWindowBits, preparedForAll);
                run = {batch, batch->messages(), batch->textBytes()};
            }
            if (!run.messages.empty()) sendTo(*member.session, std::move(run));
        } catch (...) {
            // A session that cannot take the line misses it; the others still get it.
        }
    }
    // Stored whether or not a session took it.
    history_.append(batch, batch->messages());
    scratch.clear();
}

void ServerState::onLogDisconnectError(connections::LogConnection&, const std::string&,
                                       const std::exception_ptr&) {
    // The sessions are not told of a failing source.
}

// ---- Broadcasts --------------------------------------------------------------------------

void ServerState::broadcastJSONObject(const Json& message) {
    broadcast(makeOutgoing(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void ServerState::broadcast(const OutgoingPtr& message) {
    const auto members = roster();  // held for the walk
    for (const Member& member : *members) {
        if (!member.view || !member.view->auth) continue;
        try {
            sendTo(*member.session, message);
        } catch (const std::exception& e) {
            printErrorReport(e);
        }
    }
}

void ServerState::broadcastPresets() {
    const Json presets = presets_ ? presets_->getPresets() : Json::array();
    broadcast(makeOutgoing(
        presetsMessage(presets, rootConnection_->getName(), getLogNames(*rootConnection_))));
}

void ServerState::broadcastNameToUnauthenticated() {
    const auto message = makeOutgoing(nameAnnouncement(hostname(), rootConnection_->getName()));
    const auto members = roster();  // held for the walk
    for (const Member& member : *members) {
        if (!member.view || member.view->auth) continue;
        try {
            sendTo(*member.session, message);
        } catch (const std::exception& e) {
            printErrorReport(e);
        }
    }
}

void ServerState::checkConnectionsCount() {
    std::lock_guard lock(subscriptionMutex_);
    const std::shared_ptr<connections::LogConnectionListener> self = shared_from_this();
    if (!roster()->empty()) {
        rootConnection_->addLogConnectionListener(self);
    } else {
        rootConnection_->removeLogConnectionListener(self);
    }
}

// ---- Connections -------------------------------------------------------------------------

void ServerState::track(const std::shared_ptr<TrackedConnection>& connection) {
    std::lock_guard lock(connectionsMutex_);
    // The raw pointer serves only as a key. untrack() runs from a destructor, when the weak
    // reference can no longer be locked but the address is still known.
    connections_[connection.get()] = connection;
}

void ServerState::untrack(const TrackedConnection* connection) {
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(connection);
}

void ServerState::closeAll() {
    {
        // The roster holds the sessions strongly; a stopped server lets them go.
        std::lock_guard lock(rosterMutex_);
        storeRoster(std::make_shared<const Roster>());
    }
    try {
        checkConnectionsCount();
    } catch (const std::exception& e) {
        printErrorReport(e);
    }
    std::vector<std::shared_ptr<TrackedConnection>> open;
    {
        std::lock_guard lock(connectionsMutex_);
        for (const auto& [key, entry] : connections_) {
            if (auto connection = entry.lock()) open.push_back(std::move(connection));
        }
    }
    // Outside the lock: dropping the last reference runs a destructor that untracks itself.
    for (const auto& connection : open) connection->closeNow();
}

}  // namespace fennock::web
