#include "connections/RemoteLogConnection.hpp"

#include <utility>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "base/Verbose.hpp"
#include "connections/LogConnectionParser.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultRemote = "ws://127.0.0.1:8662";
constexpr std::uint16_t kNormalClosure = 1000;
// Far above any message of the protocol (a preset list is three levels deep).

std::atomic<std::int64_t> keeperCycleMillis{10000};
std::atomic<std::int64_t> attemptLimitMillis{10000};

std::chrono::milliseconds keeperCycle() { return std::chrono::milliseconds(keeperCycleMillis); }
std::chrono::milliseconds attemptLimit() { return std::chrono::milliseconds(attemptLimitMillis); }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Whether the whole text reads as a URL with a scheme: a letter, then letters, digits, "+",
// "." or "-", then "://" and anything but a line break.
bool hasScheme(std::string_view text) {
    if (text.empty() || !isAsciiLetter(text.front())) return false;
    std::size_t i = 1;
    while (i < text.size() && (isAsciiLetter(text[i]) || isAsciiDigit(text[i]) || text[i] == '+' ||
                               text[i] == '.' || text[i] == '-')) {
        ++i;
    }
    if (text.substr(i, 3) != "://") return false;
    for (char c : text.substr(i + 3)) {
        if (isLineBreak(c)) return false;
    }
    return true;
}

// Whether a whole path ends in "/fennock" or "/fennock/" (and holds no line break).
bool endsInEventPath(std::string_view path) {
    for (char c : path) {
        if (isLineBreak(c)) return false;
    }
    std::string_view rest = path;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    return rest.ends_with("/fennock");
}

bool startsWithInsecureScheme(std::string_view url) {
    return url.size() >= 5 && asciiLower(url.substr(0, 5)) == "ws://";
}

// The texts of the "authOk" message's log names.
std::vector<std::string> logNames(const Json& message) {
    const Json& logs = requireArray(message, "logs");
    std::vector<std::string> names;
    names.reserve(logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].is_null()) {
            throw TypeError("element " + std::to_string(i) + " of \"logs\" is null");
        }
        names.push_back(valueText(logs[i]));
    }
    return names;
}

}  // namespace

void internal::setRemoteKeeperTimings(std::chrono::milliseconds cycle,
                                      std::chrono::milliseconds attempt) {
    keeperCycleMillis.store(cycle.count());
    attemptLimitMillis.store(attempt.count());
}

// The endpoint of one connection attempt. The client holds it until its session ends, so it
// refers to its source weakly; only the endpoint of the latest attempt acts on the source.
class RemoteLogConnection::EventsWebSocket final : public WebSocketEndpoint {
  public:
    explicit EventsWebSocket(std::weak_ptr<RemoteLogConnection> owner) : owner_(std::move(owner)) {}

    void onConnect(const std::shared_ptr<WebSocketSession>& session) override {
        if (auto owner = owner_.lock()) {
            owner->onConnect(*this, session);
        } else {
            session->close(kNormalClosure);
        }
    }
    void onText(const std::shared_ptr<WebSocketSession>&, const std::string& text) override {
        if (auto owner = owner_.lock()) owner->onText(*this, text);
    }
    void onClose(const std::shared_ptr<WebSocketSession>&, std::uint16_t,
                 const std::string&) override {
        if (auto owner = owner_.lock()) owner->onSessionEnd(*this);
    }
    void onError(const WebSocketError&) override {
        if (auto owner = owner_.lock()) owner->onSessionEnd(*this);
    }

  private:
    const std::weak_ptr<RemoteLogConnection> owner_;
};

RemoteLogConnection::RemoteLogConnection(SpecPtr spec, std::shared_ptr<RemotePeerHooks> hooks)
    : spec_(std::move(spec)),
      hooks_(std::move(hooks)),
      remote_(textOr(*spec_->snapshot(), "_remote", kDefaultRemote)),
      candidates_(candidateUrls(remote_)),
      hadName_(hasKey(*spec_->snapshot(), "_name")) {}

// No keeper runs (it would hold the source); the client's destructor stops it.
RemoteLogConnection::~RemoteLogConnection() = default;

std::vector<std::string> RemoteLogConnection::candidateUrls(std::string_view address) {
    const std::string trimmed = trimBlanks(address);
    std::vector<std::string> list;
    if (hasScheme(trimmed)) {
        addCandidates(list, trimmed);
    } else {
        addCandidates(list, "wss://" + trimmed);
        addCandidates(list, "ws://" + trimmed);
    }
    return list;
}

void RemoteLogConnection::addCandidates(std::vector<std::string>& list, const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash =
        scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    const std::string base = slash == std::string::npos ? url : url.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    list.push_back(base + path);
    if (!endsInEventPath(path)) {
        list.push_back(base + path + (path.ends_with('/') ? "" : "/") + "fennock/");
    }
}

void RemoteLogConnection::startClientLocked() {
    client_ = std::make_shared<WebSocketClient>();
    try {
        client_->start();
    } catch (...) {
        // Kept: its attempts fail with ClientStopped until a connect brings it up.
    }
}

void RemoteLogConnection::start() {
    std::lock_guard lock(keeperMutex_);
    if (!client_) startClientLocked();
}

std::shared_ptr<WebSocketClient> RemoteLogConnection::client() const {
    std::lock_guard lock(keeperMutex_);
    return client_;
}

void RemoteLogConnection::connect() {
    std::lock_guard lock(keeperMutex_);
    connected_ = true;
    if (!client_ || keeperAlive_) return;
    try {
        client_->start();  // an earlier keeper stopped it
    } catch (...) {
    }
    keeper_ = startThread("remote " + remote_, [this](const std::stop_token& stop) { run(stop); });
    keeperAlive_ = keeper_.started();
}

void RemoteLogConnection::disconnect() {
    connected_ = false;
    close();
}

bool RemoteLogConnection::isConnected() { return connected_; }

bool RemoteLogConnection::keeperRunning() const {
    std::lock_guard lock(keeperMutex_);
    return keeperAlive_;
}

std::string RemoteLogConnection::getName() {
    auto spec = spec_->snapshot();
    return LogConnectionParser::replaceVariables(textOr(*spec, "_name", remote_), *spec);
}

std::vector<std::string> RemoteLogConnection::getContainedNames() {
    const auto select = textOf(*spec_->snapshot(), "_select");
    std::lock_guard lock(stateMutex_);
    if (!select) return remoteLogs_;
    std::vector<std::string> names;
    for (const auto& name : remoteLogs_) {
        if (name == *select) names.push_back(name);
    }
    return names;
}

std::optional<std::string> RemoteLogConnection::workingUrl() const {
    std::lock_guard lock(stateMutex_);
    return workingUrl_;
}

bool RemoteLogConnection::isReallyConnected() const {
    std::lock_guard lock(stateMutex_);
    return session_ && session_->isOpen();
}

void RemoteLogConnection::transmit(const Json& message) {
    std::shared_ptr<WebSocketSession> session;
    {
        std::lock_guard lock(stateMutex_);
        session = session_;
    }
    if (session) session->send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void RemoteLogConnection::close() {
    std::shared_ptr<WebSocketSession> session;
    {
        std::lock_guard lock(stateMutex_);
        session = session_;
    }
    try {
        if (session) session->close(kNormalClosure);
    } catch (...) {
    }
}

void RemoteLogConnection::clearSession() {
    std::lock_guard lock(stateMutex_);
    session_.reset();
}

// ---- the keeper -------------------------------------------------------------------------

void RemoteLogConnection::run(const std::stop_token& stop) {
    while (true) {
        if (!connected_ || stop.stop_requested()) {
            if (endKeeper(stop)) return;
            continue;
        }
        try {
            if (!isReallyConnected()) {
                close();
                clearSession();
                openSession(stop);
            }
        } catch (...) {
            // Ignored: the next cycle tries again. It still waits its cycle, so an error that
            // repeats does not make the keeper spin.
        }
        sleepFor(stop, keeperCycle());
    }
}

bool RemoteLogConnection::endKeeper(const std::stop_token& stop) {
    if (auto c = client()) {
        try {
            c->stop();
        } catch (...) {
        }
    }
    std::lock_guard lock(keeperMutex_);
    if (connected_ && !stop.stop_requested()) {
        // A connect came while the client stopped and found this keeper alive: it goes on.
        try {
            client_->start();
        } catch (...) {
        }
        return false;
    }
    keeperAlive_ = false;
    return true;
}

void RemoteLogConnection::openSession(const std::stop_token& stop) {
    const auto working = workingUrl();
    const std::vector<std::string> urls =
        working ? std::vector<std::string>{*working} : candidates_;
    const auto c = client();
    for (const auto& url : urls) {
        if (!connected_ || stop.stop_requested()) return;
        auto endpoint = std::make_shared<EventsWebSocket>(
            std::static_pointer_cast<RemoteLogConnection>(shared_from_this()));
        {
            std::lock_guard lock(stateMutex_);
            currentSocket_ = endpoint;
        }
        std::optional<ConnectAttempt> attempt;
        try {
            if (!c) throw WebSocketError(WebSocketError::Reason::ClientStopped, "no client");
            attempt = c->connect(url, endpoint);
            // A stop of the keeper gives the attempt up at once.
            std::stop_callback onStop(stop, [&attempt] { attempt->cancel(); });
            attempt->wait(attemptLimit());
        } catch (...) {
            const auto error = std::current_exception();
            bool opened = false;
            if (attempt) {
                attempt->cancel();
                // A session that opened just as the wait ran out cannot be given up: it is
                // this pass's success.
                try {
                    opened = attempt->wait(0ms) != nullptr;
                } catch (...) {
                }
            }
            if (!opened) {
                if (verbose()) {
                    Console::err("Remote connection failed: " + url + " (" + describeError(error) +
                                 ")");
                }
                continue;
            }
        }
        if (!working) {
            if (startsWithInsecureScheme(url)) {
                Console::err("\x1b[1;31m[INSECURE CONNECTION]\x1b[0m " + url);
            } else if (verbose()) {
                Console::err("Connected to remote: " + url);
            }
            std::lock_guard lock(stateMutex_);
            workingUrl_ = url;
        }
        return;
    }
}

// ---- the endpoint's callbacks, on the I/O thread -------------------------------------------

bool RemoteLogConnection::isCurrent(const EventsWebSocket& endpoint) const {
    std::lock_guard lock(stateMutex_);
    return currentSocket_.get() == &endpoint;
}

void RemoteLogConnection::onConnect(const EventsWebSocket& endpoint,
                                    const std::shared_ptr<WebSocketSession>& session) {
    std::shared_ptr<WebSocketSession> replaced;
    bool taken = false;
    {
        std::lock_guard lock(stateMutex_);
        // Also refused after a disconnect: lines must not flow until the next connect.
        if (currentSocket_.get() == &endpoint && connected_) {
            replaced = std::exchange(session_, session);
            taken = true;
        }
    }
    // Nothing is sent: the peer speaks first.
    if (replaced && replaced != session) replaced->close(kNormalClosure);
    if (!taken) session->close(kNormalClosure);
}

void RemoteLogConnection::onSessionEnd(const EventsWebSocket& endpoint) {
    if (!isCurrent(endpoint)) return;
    close();
    clearSession();
}

void RemoteLogConnection::onText(const EventsWebSocket& endpoint, const std::string& text) {
    // A replaced attempt's session must not answer on the current one.
    if (!isCurrent(endpoint)) return;
    try {
        handleMessage(parseMessageObject(text));
    } catch (...) {
        // The rest of this message is dropped; the session goes on.
        printErrorReport(std::current_exception());
    }
}

void RemoteLogConnection::handleMessage(const Json& message) {
    const Json* actionValue = member(message, "action");
    if (actionValue == nullptr) {
        if (!hasKey(message, "name") || !hasKey(message, "hostname")) return;
        // The name announcement: the peer wants a password.
        updateRemoteMetadata(message);
        auto spec = spec_->snapshot();
        if (hasKey(*spec, "_remote_password")) {
            transmit(Json{{"apiPassword", textOr(*spec, "_remote_password", "")},
                          {"termId", currentTimeMillis()}});
        }
        return;
    }
    const std::string action = valueText(*actionValue);
    if (action == "line") {
        Path path{getName()};
        const Json& peerPath = requireArray(message, "path");
        path.reserve(peerPath.size() + 1);
        for (std::size_t i = 0; i < peerPath.size(); ++i) {
            path.push_back(requireStringAt(peerPath, "path", i));
        }
        // Every listener gets the line, whatever an earlier one threw.
        deliverLine(textOr(message, "line", ""), path, ListenerFailure::Report);
    } else if (action == "authOk") {
        auto names = logNames(message);
        {
            std::lock_guard lock(stateMutex_);
            remoteLogs_ = names;
        }
        updateRemoteMetadata(message);
        auto spec = spec_->snapshot();
        std::string log;
        if (auto select = textOf(*spec, "_select")) {
            log = *select;
        } else if (!names.empty()) {
            log = names.front();
        } else {
            log = getName();
        }
        transmit(Json{{"log", log}});
        transmit(Json{{"filter", textOr(*spec, "_filter", "")}});
    } else if (action == "presets") {
        updateRemoteMetadata(message);
    }
}

void RemoteLogConnection::updateRemoteMetadata(const Json& message) {
    if (!hadName_) {
        if (const Json* name = member(message, "name")) {
            if (!name->is_string()) {
                throw TypeError("the peer's \"name\" is " + typeName(*name) + ", not a string");
            }
            const std::string& text = name->get_ref<const std::string&>();
            // The settings are copied on every write: only a change is written.
            const Json* current = member(*spec_->snapshot(), "_name");
            if (current == nullptr || *current != *name) {
                spec_->update([&text](Json& spec) { spec["_name"] = text; });
            }
        }
    }
    if (!hooks_ || spec_ != hooks_->settings()) return;
    if (const Json* presets = member(message, "presets"); presets && presets->is_array()) {
        hooks_->setRemotePresets(spec_, *presets);
    }
    hooks_->announceInstance();
}

}  // namespace fennock::connections
