#include "base/Console.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/FileDescriptor.hpp"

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

// A failed write has nowhere left to be reported to; a closed pipe (EPIPE) means the reader
// is gone.
void writeOut(int fd, std::string_view text) { (void)writeAll(fd, text); }

void writeLine(int fd, std::mutex& mutex, std::string_view line) {
    // Small lines are copied so that text and line end go out in one write.
    thread_local std::string buffer;
    buffer.assign(line);
    buffer.push_back('\n');
    std::lock_guard lock(mutex);
    writeOut(fd, buffer);
}

void flushBatch() {
    if (batch.text.empty()) return;
    {
        std::lock_guard lock(outMutex);
        writeOut(STDOUT_FILENO, batch.text);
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
    writeOut(STDOUT_FILENO, text);
}

void err(std::string_view line) { writeLine(STDERR_FILENO, errMutex, line); }

void errRaw(std::string_view text) {
    std::lock_guard lock(errMutex);
    writeOut(STDERR_FILENO, text);
}

OutBatch::OutBatch() { ++batch.depth; }

OutBatch::~OutBatch() {
    if (--batch.depth == 0) flushBatch();
}

void OutBatch::flush() { flushBatch(); }

bool OutBatch::pending() const { return !batch.text.empty(); }

}  // namespace fennock::Console
