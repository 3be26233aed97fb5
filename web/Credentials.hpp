#pragma once
// Comparing what a client presents (a password, a session key) with what the server holds,
// without telling an attacker through the time taken how close the guess was. Any thread.

#include <string_view>

namespace fennock::web {

// Whether `given` equals `expected`, in time that depends on neither their contents nor where
// they differ: both are hashed first, and the digests are compared in constant time, so not
// even the length of the secret leaks.
bool secretEquals(std::string_view given, std::string_view expected);

}  // namespace fennock::web
