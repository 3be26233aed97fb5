#include "web/Listener.hpp"

#include <chrono>
#include <string>

#include "base/Errors.hpp"
#include "web/ErrorHandling.hpp"
#include "web/HttpSession.hpp"

namespace fennock::web {
namespace {

// Pause after a failed accept (out of file descriptors, say), so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string endpointText(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

Listener::Listener(net::io_context& ioc, int port, std::shared_ptr<ServerState> state)
    : ioc_(ioc),
      acceptor_(net::make_strand(ioc)),
      retry_(acceptor_.get_executor()),
      state_(std::move(state)) {
    auto portNumber = static_cast<unsigned short>(port);
    tcp::endpoint endpoint(net::ip::address_v6::any(), portNumber);
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        // No IPv6 on this system: IPv4 alone.
        endpoint = tcp::endpoint(net::ip::address_v4::any(), portNumber);
        ec.clear();
        acceptor_.open(endpoint.protocol(), ec);
    } else {
        // With v6_only off, the IPv6 socket takes IPv4 clients too. A system that refuses the
        // option still gets an IPv6 listener, so the error is dropped.
        acceptor_.set_option(net::ip::v6_only(false), ec);
        ec.clear();
    }
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message. The address option must come before bind to have an effect.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        throw IOError("Failed to bind to " + endpointText(endpoint) + ": " + ec.message());
    }
    // Read back from the socket, because a requested port of 0 is replaced by the one the system
    // picked.
    port_ = acceptor_.local_endpoint().port();
}

void Listener::run() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::doAccept, shared_from_this()));
}

void Listener::closeNow() {
    error_code ignored;
    // Cancelling wakes the retry wait with an error, so it does not start another accept.
    retry_.cancel();
    acceptor_.close(ignored);
}

void Listener::doAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(error_code ec, tcp::socket socket) {
    // A closed acceptor ends the loop here: nothing new is pending, so the loop's reference to the
    // listener is dropped.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        reportFailure(ec, "accept");
        retry_.expires_after(kAcceptRetryDelay);
        retry_.async_wait([self = shared_from_this()](error_code waited) {
            if (!waited) self->doAccept();
        });
        return;
    }
    std::make_shared<HttpSession>(std::move(socket), state_)->run();
    doAccept();
}

}  // namespace fennock::web
