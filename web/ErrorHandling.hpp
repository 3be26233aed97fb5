#pragma once
// The one place where the failures of Beast and Asio operations end up. Connections end all
// the time (browsers close tabs, time-outs fire, the server stops), so those expected endings
// are ignored; anything else is shown on standard error with option -v.

#include "web/net.hpp"

namespace fennock::web {

// True for the errors that only mean "this connection is over".
bool isExpectedEnd(const error_code& ec);

// Prints "web server: <what>: <message>" when verbose and the error is not an expected end.
void reportFailure(const error_code& ec, const char* what);

}  // namespace fennock::web
