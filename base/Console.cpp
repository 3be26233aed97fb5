#include "base/Console.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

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

// Set once the program ends: standard output takes nothing more, and a write stuck on a reader
// that no longer reads is woken and given up.
std::atomic<bool> outAbandoned{false};
// The thread inside write() on standard output, if any (only one: writes happen under
// outMutex).
std::mutex writerMutex;
bool writing = false;
pthread_t writer;

// Ignored by default, so a wake that comes late harms nothing; the handler is installed without
// SA_RESTART so that it ends a blocked write with EINTR.
constexpr int kWakeSignal = SIGURG;
void onWake(int) {}

void writeStdout(std::string_view text) {
    if (outAbandoned.load()) return;
    {
        std::lock_guard lock(writerMutex);
        writing = true;
        writer = pthread_self();
    }
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR && !outAbandoned.load()) continue;
        // A failed write has nowhere left to be reported to; a closed pipe (EPIPE) means the
        // reader is gone.
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    std::lock_guard lock(writerMutex);
    writing = false;
}

void writeOut(int fd, std::string_view text) {
    if (fd == STDOUT_FILENO) {
        writeStdout(text);
    } else {
        (void)writeAll(fd, text);
    }
}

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

void abandonOutput() {
    using namespace std::chrono_literals;
    if (outAbandoned.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onWake;
    sigemptyset(&action.sa_mask);
    ::sigaction(kWakeSignal, &action, nullptr);
    // A reader that is slow but reads gets the line being written whole; one that has stopped
    // reading gets the rest of it never.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        {
            std::lock_guard lock(writerMutex);
            if (!writing) return;
            const auto waited = std::chrono::steady_clock::now() - start;
            // A writer that blocks the wake signal cannot be woken; the end goes on without it.
            if (waited > 1s) return;
            if (waited > 200ms) pthread_kill(writer, kWakeSignal);
        }
        std::this_thread::sleep_for(1ms);
    }
}

OutBatch::OutBatch() { ++batch.depth; }

OutBatch::~OutBatch() {
    if (--batch.depth == 0) flushBatch();
}

void OutBatch::flush() { flushBatch(); }

bool OutBatch::pending() const { return !batch.text.empty(); }

}  // namespace fennock::Console
