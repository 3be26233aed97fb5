#include "base/Console.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/FileDescriptor.hpp"
#include "base/ThreadOwner.hpp"

namespace fennock::Console {
namespace {

std::mutex outMutex;
std::mutex errMutex;

// A thread's output buffer grows to its largest line and is kept for the next one, unless an
// over-long line made it larger than this.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;
// What may wait for standard output before a source has to wait for it.
constexpr std::size_t kQueuedBytes = 512 * 1024;
// Buffers kept for the next batches.
constexpr std::size_t kSpareBuffers = 4;

thread_local std::string threadBuffer;

// Set once the program ends: standard output takes nothing more, and a write stuck on a reader
// that no longer reads is woken and given up.
std::atomic<bool> outAbandoned{false};
// The thread inside write() on standard output, if any (only one: writes happen under
// outMutex).
std::mutex writerMutex;
bool writing = false;
pthread_t writingThread;

// Ignored by default, so a wake that comes late harms nothing; the handler is installed without
// SA_RESTART so that it ends a blocked write with EINTR.
constexpr int kWakeSignal = SIGURG;
void onWake(int) {}

void writeStdout(std::string_view text) {
    if (outAbandoned.load()) return;
    {
        std::lock_guard lock(writerMutex);
        writing = true;
        writingThread = pthread_self();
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

void writeOut(int fd, std::mutex& mutex, std::string_view text) {
    std::lock_guard lock(mutex);
    if (fd == STDOUT_FILENO) {
        writeStdout(text);
    } else {
        (void)writeAll(fd, text);
    }
}

void keepBufferSmall(std::string& buffer) {
    if (buffer.capacity() > kKeptBufferBytes) {
        buffer.clear();
        buffer.shrink_to_fit();
    }
}

void appendLines(std::string& buffer, std::span<const std::string_view> lines) {
    std::size_t size = 0;
    for (std::string_view line : lines) size += line.size() + 1;
    buffer.clear();
    buffer.reserve(size);
    for (std::string_view line : lines) {
        buffer.append(line);
        buffer.push_back('\n');
    }
}

// The writer of batches. Leaked on purpose, like the thread owner: a source may still hand
// over lines while the process ends.
class Writer {
  public:
    static Writer& instance() {
        static Writer* writer = new Writer();
        return *writer;
    }

    void write(std::span<const std::string_view> lines) {
        if (outAbandoned.load()) return;
        std::unique_lock lock(mutex_);
        if (!started_) {
            // The first batch goes out at once, before the thread is started: a program's
            // first lines do not wait for a thread to be made.
            started_ = true;
            writeDirectly(lines);
            running_ =
                ThreadOwner::process()
                    .start("stdout-writer", [this](const std::stop_token& stop) { run(stop); })
                    .started();
            return;
        }
        if (!running_) {
            lock.unlock();
            writeDirectly(lines);
            return;
        }
        changed_.wait(lock, [this] {
            return outAbandoned.load() || !running_ || queuedBytes_ < kQueuedBytes;
        });
        if (outAbandoned.load()) return;
        std::string buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        appendLines(buffer, lines);
        lock.lock();
        if (!running_) {
            lock.unlock();
            writeOut(STDOUT_FILENO, outMutex, buffer);
            return;
        }
        queuedBytes_ += buffer.size();
        queue_.push_back(std::move(buffer));
        changed_.notify_all();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] {
            return outAbandoned.load() || !running_ || (queue_.empty() && !busy_);
        });
    }

    void wakeWaiters() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

  private:
    static void writeDirectly(std::span<const std::string_view> lines) {
        appendLines(threadBuffer, lines);
        writeOut(STDOUT_FILENO, outMutex, threadBuffer);
        keepBufferSmall(threadBuffer);
    }

    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, stop, [this] { return !queue_.empty(); });
            // Stopping: what waits still goes out, then the callers write for themselves.
            if (queue_.empty()) break;
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            writeOut(STDOUT_FILENO, outMutex, text);
            lock.lock();
            busy_ = false;
            queuedBytes_ -= text.size();
            keepBufferSmall(text);
            if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(text));
            changed_.notify_all();
        }
        running_ = false;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> queue_;   // batches waiting, in order
    std::vector<std::string> spare_;  // buffers for the next batches
    std::size_t queuedBytes_ = 0;
    bool busy_ = false;     // the writer is writing a batch it took
    bool started_ = false;  // the thread was asked for
    bool running_ = false;  // the thread takes batches
};

void writeLine(int fd, std::mutex& mutex, std::string_view line) {
    // Copied so that text and line end go out in one write.
    threadBuffer.assign(line);
    threadBuffer.push_back('\n');
    writeOut(fd, mutex, threadBuffer);
    keepBufferSmall(threadBuffer);
}

}  // namespace

void out(std::string_view line) {
    flush();  // batches handed over before go first
    writeLine(STDOUT_FILENO, outMutex, line);
}

void outLines(std::span<const std::string_view> lines) {
    if (!lines.empty()) Writer::instance().write(lines);
}

void outRaw(std::string_view text) {
    flush();
    writeOut(STDOUT_FILENO, outMutex, text);
}

void flush() { Writer::instance().drain(); }

void err(std::string_view line) { writeLine(STDERR_FILENO, errMutex, line); }

void errRaw(std::string_view text) { writeOut(STDERR_FILENO, errMutex, text); }

void releaseThreadMemory() {
    threadBuffer.clear();
    threadBuffer.shrink_to_fit();
}

void abandonOutput() {
    using namespace std::chrono_literals;
    if (outAbandoned.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onWake;
    sigemptyset(&action.sa_mask);
    ::sigaction(kWakeSignal, &action, nullptr);
    // Sources waiting for room behind a stalled writer give up their lines.
    Writer::instance().wakeWaiters();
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
            if (waited > 200ms) pthread_kill(writingThread, kWakeSignal);
        }
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace fennock::Console
