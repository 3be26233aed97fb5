#pragma once
// The embedded web server: one plain HTTP/1.1 listener on all interfaces that serves the
// browser interface's files from memory and the event WebSocket under "/fennock/". Its
// ServerState listens to the root log connection while sessions are open and fans the lines
// out to them; the ping thread keeps authenticated sessions alive.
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

class APIWebServer : public std::enable_shared_from_this<APIWebServer> {
  public:
    // Builds and starts the server for the root container on the configured port. Returns
    // normally also when the listener fails to start: the error report is printed and the
    // program runs on without a web interface.
    static std::shared_ptr<APIWebServer> create(
        std::shared_ptr<connections::LogConnectionContainer> root, APIWebServerConfig config);

    ~APIWebServer();
    APIWebServer(const APIWebServer&) = delete;
    APIWebServer& operator=(const APIWebServer&) = delete;

    // The port the listener bound; -1 when it never opened.
    int getLocalPort() const { return port_; }

    // Closes the listener and every session, stops the worker threads and the ping thread and
    // waits for them. Safe to call more than once; the destructor calls it too.
    void stop();

    // Re-announcements for when a peer's name or presets arrive (the root-remote form): the
    // "presets" message to every authenticated session, the name to every other one. Any
    // thread; they return without waiting for the network.
    void broadcastPresets();
    void broadcastNameToUnauthenticated();

    // Session keys: `length` letters from a strong random source; any thread.
    static std::string generateBigAlphaKey(int length);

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
