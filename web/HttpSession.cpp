#include "web/HttpSession.hpp"

#include <chrono>
#include <string_view>

#include "web/ContentType.hpp"
#include "web/EmbeddedFiles.hpp"
#include "web/ErrorHandling.hpp"
#include "web/RequestRules.hpp"
#include "web/WebSocketSession.hpp"

namespace fennock::web {
namespace {

// How long a closing connection waits for the client to stop sending.
constexpr std::chrono::seconds kLingerTimeout{2};

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<ServerState> state)
    : stream_(std::move(socket)), state_(std::move(state)) {}

// Tracking is keyed by address, so the entry has to go before this memory can be reused by another
// connection.
HttpSession::~HttpSession() { state_->untrack(this); }

void HttpSession::run() {
    // Registration needs shared_from_this(), which does not work in a constructor, so it happens
    // here; the session must already be owned by a shared_ptr.
    state_->track(shared_from_this());
    // The first read is started on the stream's own executor, where the later handlers run too, so
    // the members need no lock.
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::doRead, shared_from_this()));
}

void HttpSession::closeNow() {
    // Closing makes a pending read or write finish with operation_aborted, which reportFailure
    // ignores; its handler then starts nothing new and the session can go.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void HttpSession::doRead() {
    const ServerLimits& limits = state_->limits();
    // A parser serves one message only, so each request gets a new one, with its limits set before
    // reading begins. buffer_ is kept, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser_->body_limit(limits.maxBodyBytes);
    // One deadline for the whole request, so a client that trickles it byte by byte (or keeps
    // an idle connection open) is cut off as surely as one that sends nothing.
    stream_.expires_after(limits.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return doClose();
    if (ec == http::error::header_limit) {
        // No complete request exists to take a version from, so these refusals answer as HTTP/1.1
        // (11) and close: where the next request would start in the stream is unknown.
        return sendStatus(http::status::request_header_fields_too_large, 11, false);
    }
    if (ec == http::error::body_limit) {
        return sendStatus(http::status::payload_too_large, 11, false);
    }
    // Comparing categories catches the HTTP parser's errors as a group, whichever member is used
    // to name it. partial_message is left out because the client stopped sending in the middle of
    // a request; it goes to the report below, as socket errors and time-outs do.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::partial_message) {
        return sendStatus(http::status::bad_request, 11, false);
    }
    if (ec) return reportFailure(ec, "http read");
    handleRequest(parser_->release());
}

void HttpSession::handleRequest(http::request<http::string_body>&& request) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    auto path = requestPath(request.target());
    if (!path) return sendStatus(http::status::bad_request, version, false);

    switch (routeFor(*path)) {
        case Route::Api:
            return sendStatus(http::status::not_found, version, keepAlive);
        case Route::Events:
            // The WebSocket handshake needs HTTP/1.1 or later; versions are coded as major times
            // ten plus minor, so 1.0 is 10.
            if (version < 11) return sendStatus(http::status::bad_request, version, false);
            if (!websocket::is_upgrade(request)) {
                return sendStatus(http::status::method_not_allowed, version, keepAlive);
            }
            return upgrade(std::move(request));
        case Route::Static:
            if (request.method() != http::verb::get && request.method() != http::verb::head) {
                return sendStatus(http::status::method_not_allowed, version, keepAlive,
                                  "GET, HEAD");
            }
            return serveFile(request, std::move(*path));
    }
}

void HttpSession::serveFile(const http::request<http::string_body>& request, std::string path) {
    // The lookup uses paths without the leading slash, so "/" becomes "/index.html" and is
    // searched as "index.html". The empty case is caught as well because substr(1) would throw on
    // it.
    if (path.empty() || path == "/") path = "/index.html";
    if (path == "/favicon.ico") path = "/fennock.ico";
    const EmbeddedFile* file = findEmbeddedFile(std::string_view(path).substr(1));
    if (!file) {
        return sendStatus(http::status::not_found, request.version(), request.keep_alive());
    }
    const std::string contentType = contentTypeFor(path) + "; charset=UTF-8";
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, contentType);
        // A HEAD answer announces the length a GET would deliver while sending no body, so the
        // size is set by hand.
        response.content_length(file->data.size());
        response.keep_alive(request.keep_alive());
        return sendResponse(std::move(response));
    }
    http::response<http::span_body<const char>> response{http::status::ok, request.version()};
    response.set(http::field::content_type, contentType);
    // The body only points at the embedded bytes and copies nothing; they have to stay valid until
    // the write is done.
    response.body() = {file->data.data(), file->data.size()};
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    sendResponse(std::move(response));
}

void HttpSession::upgrade(http::request<http::string_body>&& request) {
    std::optional<std::string_view> origin;
    if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
    if (!originAllowed(origin, request[http::field::host])) {
        return sendStatus(http::status::forbidden, request.version(), false);
    }
    // The connection leaves this session: no time-out of ours may fire on it any more.
    stream_.expires_never();
    // What was read past the request (frames sent before the answer) goes along with it.
    std::make_shared<WebSocketSession>(stream_.release_socket(), state_)
        ->run(std::move(request), std::move(buffer_));
}

void HttpSession::sendStatus(http::status status, unsigned version, bool keepAlive,
                             const char* allow) {
    http::response<http::empty_body> response{status, version};
    if (allow) response.set(http::field::allow, allow);
    response.content_length(0);
    response.keep_alive(keepAlive);
    sendResponse(std::move(response));
}

template <class Body>
void HttpSession::sendResponse(http::response<Body>&& response) {
    // async_write refers to the message without copying it, so it lives on the heap and response_
    // holds it until onWrite. As a shared_ptr<void>, that one member can hold an answer with any
    // body type.
    auto message = std::make_shared<http::response<Body>>(std::move(response));
    response_ = message;
    stream_.expires_after(state_->limits().responseTimeout);
    http::async_write(
        stream_, *message,
        beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(), message->need_eof()));
}

void HttpSession::onWrite(bool close, error_code ec, std::size_t) {
    response_.reset();
    if (ec) return reportFailure(ec, "http write");
    // Only now may the next read begin, since starting it earlier could let a second answer
    // overlap this one.
    if (close) return doClose();
    doRead();
}

void HttpSession::doClose() {
    error_code ignored;
    // Only the sending side is shut, so the client sees the end of the answer while its remaining
    // bytes can still be received.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing while the client still sends (the rest of a refused request) would reset the
    // connection and could destroy the answer before the client has read it; so read and
    // discard until the client closes too, for a short while at most.
    stream_.expires_after(kLingerTimeout);
    drain();
}

void HttpSession::drain() {
    // Emptying the buffer before each read keeps memory flat however much arrives. The deadline
    // set in doClose is not renewed here, so a client that keeps sending is still cut off after
    // two seconds.
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                // Any error, be it the client's close or the deadline, ends the
                                // loop and releases this reference.
                                if (!ec) self->drain();
                            });
}

}  // namespace fennock::web
