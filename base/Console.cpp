#include "base/Console.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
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

// A failed write has nowhere left to be reported to; a closed pipe (EPIPE) means the reader
// is gone.
void writeOut(int fd, std::mutex& mutex, std::string_view text) {
    std::lock_guard lock(mutex);
    (void)writeAll(fd, text);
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
        changed_.wait(lock, [this] { return !running_ || queuedBytes_ < kQueuedBytes; });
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
        changed_.wait(lock, [this] { return !running_ || (queue_.empty() && !busy_); });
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

}  // namespace fennock::Console
