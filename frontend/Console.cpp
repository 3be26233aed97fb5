#include "frontend/Console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace fennock::Console {
namespace {

std::mutex outMutex;
std::mutex errMutex;

// Above this a batch goes out at once: a pipe holds 64 KiB, and memory stays bounded.
constexpr std::size_t kBatchBytes = 64 * 1024;

struct ThreadBatch {
    std::string text;
    int depth = 0;  // open OutBatch objects on this thread
};
thread_local ThreadBatch batch;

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

void flushBatch() {
    if (batch.text.empty()) return;
    {
        std::lock_guard lock(outMutex);
        writeAll(STDOUT_FILENO, batch.text);
    }
    batch.text.clear();
    // One over-long line must not keep its memory for the rest of the run.
    if (batch.text.capacity() > 4 * kBatchBytes) batch.text.shrink_to_fit();
}

}  // namespace

void out(std::string_view line) {
    if (batch.depth == 0) {
        writeLine(STDOUT_FILENO, outMutex, line);
        return;
    }
    batch.text.append(line).push_back('\n');
    if (batch.text.size() >= kBatchBytes) flushBatch();
}

void outRaw(std::string_view text) {
    flushBatch();  // this thread's batched lines come first
    std::lock_guard lock(outMutex);
    writeAll(STDOUT_FILENO, text);
}

void err(std::string_view line) { writeLine(STDERR_FILENO, errMutex, line); }

void errRaw(std::string_view text) {
    std::lock_guard lock(errMutex);
    writeAll(STDERR_FILENO, text);
}

OutBatch::OutBatch() { ++batch.depth; }

OutBatch::~OutBatch() {
    if (--batch.depth == 0) flushBatch();
}

void OutBatch::flush() { flushBatch(); }

bool OutBatch::pending() const { return !batch.text.empty(); }

}  // namespace fennock::Console
