#pragma once
// The server's one listening socket: accepts connections on all interfaces and starts an
// HttpSession for each, on a strand of its own.
//
// Constructed on the thread that starts the server; accepting runs on the worker threads.
// Owned by the server (and by its pending accept).

#include <memory>

#include "web/ServerState.hpp"
#include "web/net.hpp"

namespace fennock::web {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Opens, binds and listens on `port` (0: the system chooses). Dual-stack "[::]" where the
    // system has IPv6, "0.0.0.0" where it has not. Throws IOError when the port cannot be had.
    Listener(net::io_context& ioc, int port, std::shared_ptr<ServerState> state);

    // The port actually bound.
    int localPort() const { return port_; }
    void run();
    // Closes the socket; called only while no worker thread runs.
    void closeNow();

  private:
    void doAccept();
    void onAccept(error_code ec, tcp::socket socket);

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<ServerState> state_;
    int port_ = -1;
};

}  // namespace fennock::web
