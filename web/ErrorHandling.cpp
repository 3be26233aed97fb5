/*
 * Sorts the error codes of finished operations into ordinary endings and real failures;
 * reportFailure consults isExpectedEnd before printing.
 */
#include "web/ErrorHandling.hpp"

#include <string>

#include "base/Console.hpp"
#include "base/Verbose.hpp"

namespace fennock::web {

bool isExpectedEnd(const error_code& ec) {
    return ec == net::error::operation_aborted || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe ||
           ec == net::error::not_connected || ec == net::error::bad_descriptor ||
           ec == beast::error::timeout || ec == http::error::end_of_stream ||
           ec == websocket::error::closed;
}

void reportFailure(const error_code& ec, const char* what) {
    // A code without an error is dropped too, so callers can pass any result without testing it
    // first.
    if (!ec || isExpectedEnd(ec) || !verbose()) return;
    Console::err(std::string("web server: ") + what + ": " + ec.message());
}

}  // namespace fennock::web
