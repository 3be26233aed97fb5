#pragma once
// Line output shared by every thread. Each call writes one whole line (text and line end) with
// a single write, so lines of different threads never mix.
// Standard output carries only log lines, help and printed configurations; everything else
// goes to standard error.

#include <string_view>

namespace fennock::Console {

// One line on standard output. A closed pipe (EPIPE) is ignored: the reader is gone.
void out(std::string_view line);
// Text on standard output without a line end (help text written in one piece).
void outRaw(std::string_view text);
// One line on standard error.
void err(std::string_view line);
// Text on standard error without a line end (prompts).
void errRaw(std::string_view text);

}  // namespace fennock::Console
