#include "base/Console.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/FileDescriptor.hpp"

namespace fennock::Console {
namespace {

std::mutex outMutex;
std::mutex errMutex;

// A thread's output buffer grows to its largest batch and is kept for the next one, unless a
// batch of over-long lines made it larger than this.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

thread_local std::string threadBuffer;

// A failed write has nowhere left to be reported to; a closed pipe (EPIPE) means the reader
// is gone.
void writeOut(int fd, std::mutex& mutex, std::string_view text) {
    std::lock_guard lock(mutex);
    (void)writeAll(fd, text);
}

void keepBufferSmall() {
    if (threadBuffer.capacity() > kKeptBufferBytes) {
        threadBuffer.clear();
        threadBuffer.shrink_to_fit();
    }
}

void writeLine(int fd, std::mutex& mutex, std::string_view line) {
    // Copied so that text and line end go out in one write.
    threadBuffer.assign(line);
    threadBuffer.push_back('\n');
    writeOut(fd, mutex, threadBuffer);
    keepBufferSmall();
}

}  // namespace

void out(std::string_view line) { writeLine(STDOUT_FILENO, outMutex, line); }

void outLines(std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    std::size_t size = 0;
    for (std::string_view line : lines) size += line.size() + 1;
    threadBuffer.clear();
    threadBuffer.reserve(size);
    for (std::string_view line : lines) {
        threadBuffer.append(line);
        threadBuffer.push_back('\n');
    }
    writeOut(STDOUT_FILENO, outMutex, threadBuffer);
    keepBufferSmall();
}

void outRaw(std::string_view text) { writeOut(STDOUT_FILENO, outMutex, text); }

void err(std::string_view line) { writeLine(STDERR_FILENO, errMutex, line); }

void errRaw(std::string_view text) { writeOut(STDERR_FILENO, errMutex, text); }

void releaseThreadMemory() {
    threadBuffer.clear();
    threadBuffer.shrink_to_fit();
}

}  // namespace fennock::Console
