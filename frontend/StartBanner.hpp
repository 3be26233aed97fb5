#pragma once
// The start banner: a small fennec picture drawn with half blocks in 24-bit colour.

#include <string>

namespace fennock::frontend {

// The banner's 12 lines, each ended by a line feed: 32 blanks, ten picture lines, 12 blanks.
std::string startBanner();

}  // namespace fennock::frontend
