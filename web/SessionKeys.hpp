#pragma once
// Session keys: the random letters a browser session gets when it logs in, and hands back to
// log in again without the password. Drawn from the kernel's cryptographically strong
// generator (getrandom); safe to call from any number of threads at once.

#include <string>

namespace fennock::web {

// `length` letters, each drawn uniformly from a-z followed by A-Z; "" for a length of 0 or less.
// Throws IOError when the generator fails rather than hand out a weak key.
std::string generateBigAlphaKey(int length);

}  // namespace fennock::web
