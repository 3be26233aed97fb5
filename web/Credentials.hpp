#pragma once
// The secrets of the event WebSocket: session keys and the comparison of what a client
// presents with what the server holds. Any thread, several at once.

#include <string>
#include <string_view>

namespace fennock::web {

// `length` letters, each drawn uniformly from a-z followed by A-Z, from the system's strong
// random source (OpenSSL's generator, safe from several threads). Empty for a length of 0 or
// below. Throws IOError when the generator fails rather than hand out a weak key.
std::string generateBigAlphaKey(int length);

// Whether `given` equals `expected`, in time that depends on neither their contents nor where
// they differ: both are hashed first, and the digests are compared in constant time, so not
// even the length of the secret leaks.
bool secretEquals(std::string_view given, std::string_view expected);

}  // namespace fennock::web
