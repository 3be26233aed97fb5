#pragma once
// One plain HTTP/1.1 connection: reads requests one after the other (keep-alive), routes each
// by its path, answers the interface's files from memory, and hands a WebSocket upgrade on the
// event path over to a new WebSocketSession.
//
// Runs on the connection's strand (one of the HTTP worker threads at a time). Owned by its own
// pending operations; the server state tracks it weakly so a stop can close it. Every read and
// write has a time limit and every request a size limit (ServerLimits), so a slow or broken
// client cannot hold a connection or a worker for ever.

#include <memory>
#include <optional>

#include "web/ServerState.hpp"
#include "web/net.hpp"

namespace fennock::web {

class HttpSession : public TrackedConnection, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<ServerState> state);
    ~HttpSession() override;

    void run();
    void closeNow() override;

  private:
    void doRead();
    void onRead(error_code ec, std::size_t bytes);
    void handleRequest(http::request<http::string_body>&& request);
    void serveFile(const http::request<http::string_body>& request, std::string path);
    void upgrade(http::request<http::string_body>&& request);
    // An answer without a body and without a content type.
    void sendStatus(http::status status, unsigned version, bool keepAlive,
                    const char* allow = nullptr);
    template <class Body>
    void sendResponse(http::response<Body>&& response);
    void onWrite(bool close, error_code ec, std::size_t bytes);
    void doClose();
    void drain();

    beast::tcp_stream stream_;
    std::shared_ptr<ServerState> state_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<void> response_;  // the answer being written
};

}  // namespace fennock::web
