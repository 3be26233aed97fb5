#include "frontend/Console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace fennock::Console {
namespace {

std::mutex outMutex;
std::mutex errMutex;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeLine(int fd, std::mutex& mutex, std::string_view line) {
    // Small lines are copied so that text and line end go out in one write.
    thread_local std::string buffer;
    buffer.assign(line);
    buffer.push_back('\n');
    std::lock_guard lock(mutex);
    writeAll(fd, buffer);
}

}  // namespace

void out(std::string_view line) { writeLine(STDOUT_FILENO, outMutex, line); }

void outRaw(std::string_view text) {
    std::lock_guard lock(outMutex);
    writeAll(STDOUT_FILENO, text);
}

void err(std::string_view line) { writeLine(STDERR_FILENO, errMutex, line); }

void errRaw(std::string_view text) {
    std::lock_guard lock(errMutex);
    writeAll(STDERR_FILENO, text);
}

}  // namespace fennock::Console
