#pragma once
// Whether a console is attached, and colouring of the front end's messages.

#include <string>
#include <string_view>

namespace fennock::frontend {

// True when standard input and standard output are both terminals. Decided once per run.
bool consoleAttached();

// ESC "[" code "m" text ESC "[0m" when a console is attached; the text alone otherwise.
std::string terminalColor(std::string_view code, std::string_view text);

}  // namespace fennock::frontend
