#pragma once
// The embedded web server: one plain HTTP/1.1 listener on all interfaces that serves the
// browser interface's files from memory and the event WebSocket under "/fennock/". It is also
// a listener of the root log connection, for the lines that go out to browser sessions.
//
// Created once by start-up on the main thread, with everything it reads in its configuration;
// the HTTP worker threads run every request and WebSocket callback, and the ping thread keeps
// sessions alive. Owned by start-up, which stops it at shutdown; stop() must not be called
// from one of the server's own threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/ThreadOwner.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "web/APIWebServerConfig.hpp"

namespace fennock::web {

class ServerState;

class APIWebServer : public connections::LogConnectionListener,
                     public std::enable_shared_from_this<APIWebServer> {
  public:
    // Builds and starts the server for the root container on the configured port. Returns
    // normally also when the listener fails to start: the error report is printed and the
    // program runs on without a web interface.
    static std::shared_ptr<APIWebServer> create(
        std::shared_ptr<connections::LogConnectionContainer> root, APIWebServerConfig config);

    ~APIWebServer() override;
    APIWebServer(const APIWebServer&) = delete;
    APIWebServer& operator=(const APIWebServer&) = delete;

    // The port the listener bound; -1 when it never opened.
    int getLocalPort() const { return port_; }

    // Closes the listener and every session, stops the worker threads and the ping thread and
    // waits for them. Safe to call more than once; the destructor calls it too.
    void stop();

    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection& source, const std::string& reason,
                              const std::exception_ptr& error) override;

    // The content type for a file name (never empty).
    static std::string getContentTypeFor(const std::string& fileName);

  private:
    struct Runtime;

    APIWebServer(std::shared_ptr<connections::LogConnectionContainer> root,
                 APIWebServerConfig config);
    void start();
    // The keep-alive loop of the ping thread.
    void run(const std::stop_token& stop);

    std::shared_ptr<connections::LogConnectionContainer> rootConnection_;
    const APIWebServerConfig config_;
    std::shared_ptr<ServerState> state_;
    std::unique_ptr<Runtime> runtime_;  // the I/O context, the listener and the worker threads
    OwnedThread pingThread_;
    std::atomic<bool> running_{false};
    int port_ = -1;  // written before create() returns, read-only afterwards
    std::mutex stopMutex_;
    bool stopped_ = false;
};

}  // namespace fennock::web
