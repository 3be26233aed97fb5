#pragma once
// Session keys: the random letters a browser session gets when it logs in, and hands back to
// log in again without the password. Drawn from the system's cryptographically strong source
// (/dev/urandom); safe to call from any number of threads at once.

#include <string>

namespace fennock::web {

// `length` letters drawn at random from a-z and A-Z; "" for a length of 0 or less.
std::string generateBigAlphaKey(int length);

}  // namespace fennock::web
