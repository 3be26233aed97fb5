#include "frontend/TerminalColor.hpp"

#include <unistd.h>

namespace fennock::frontend {

bool consoleAttached() {
    // A function-local static is initialised once, and concurrent first callers wait for it.
    static const bool attached = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    return attached;
}

std::string terminalColor(std::string_view code, std::string_view text) {
    if (!consoleAttached()) return std::string(text);
    std::string result = "\x1b[";
    result.append(code).append("m").append(text).append("\x1b[0m");
    return result;
}

}  // namespace fennock::frontend
