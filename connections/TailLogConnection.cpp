#include "connections/TailLogConnection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/FileDescriptor.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "base/ThreadOwner.hpp"
#include "connections/BatchScratch.hpp"
#include "connections/FilePoller.hpp"
#include "connections/LogConnectionParser.hpp"
#include "connections/SourceBatch.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::connections {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr std::size_t kSeekBlock = 8192;
// Large reads: a file that grows fast is read, normalised and printed a few hundred lines at
// a time.
constexpr std::size_t kReadBytes = 128 * 1024;
constexpr int kLastLines = 10;

[[noreturn]] void throwIOError(const std::string& what, const std::string& file) {
    throw IOError(file + ": " + what + ": " + std::strerror(errno));
}

std::int64_t fileLength(int fd, const std::string& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwIOError("cannot query the length", file);
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// The state of one follower thread, shared by the thread and by the source while it is the
// current follower.
struct TailLogConnection::Follower {
    // Set by disconnect, and by a stop of the thread owner (shutdown). Sequentially consistent
    // together with `delivering`, so that disconnect either sees the follower inside a
    // listener or the follower sees the stop before it calls one. Also the stop flag of every
    // delivery, so that a batch stops between lines once it is set.
    std::atomic<bool> stopping{false};
    // True while the follower runs foreign code (a listener) or writes out lines: there it may
    // block on anything, so disconnect does not wait for it.
    std::atomic<bool> delivering{false};
    // The follower's thread; set by connect, under the source's lock, before anybody else can
    // see this state.
    OwnedThread thread;
    // The thread's stop token: a stop of the owner (shutdown) ends the follower like a
    // disconnect, silently, and wakes its waits at once. Set and read on the follower only.
    std::stop_token stop;

    bool active() const { return !stopping.load() && !stop.stop_requested(); }

    void requestStop() {
        stopping.store(true);
        thread.requestStop();
    }
};

// The byte stream under the line reader: reads the open file from a position, restarts at the
// beginning when the file has become shorter than that position, and at the end of the file
// waits for it to change. It never reports an end: only a stop ends it, with
// InterruptedIOError "Tail disconnected".
class TailLogConnection::FollowingInputStream {
  public:
    FollowingInputStream(int fd, std::int64_t position, const std::string& file,
                         const Follower& follower)
        : fd_(fd), position_(position), file_(file), follower_(follower) {}

    std::size_t read(char* buffer, std::size_t n) {
        if (n == 0) return 0;
        while (follower_.active()) {
            // A truncated file is read again from its start; one that grew past the old
            // position meanwhile goes unnoticed.
            if (position_ > fileLength(fd_, file_) && !restart()) continue;
            ssize_t got = ::pread(fd_, buffer, n, position_);
            if (got < 0) {
                if (errno == EINTR) continue;
                throwIOError("cannot read", file_);
            }
            if (got > 0) {
                position_ += got;
                return static_cast<std::size_t>(got);
            }
            if (!waitForChange()) break;
        }
        throw InterruptedIOError("Tail disconnected");
    }

    // True when the file's length is no longer what was read: there is more to read, or the
    // file was truncated. One fstat (and a read of a byte for a file of length 0).
    bool changed() const { return FilePoller::changed(fd_, position_); }

    // Waits until the file changes; false once the follower is stopped.
    bool waitForChange() { return FilePoller::process().waitForChange(fd_, position_, stop()); }

  private:
    const std::stop_token& stop() const { return follower_.stop; }

    // Reading starts again from the beginning, at most once per poll interval: a file whose
    // length stays below what was read (pseudo files such as /proc/loadavg report 0) would
    // otherwise be read again and again at full speed. False when the restart has to wait
    // (the wait has happened; the caller looks again).
    bool restart() {
        const auto now = std::chrono::steady_clock::now();
        if (lastRestart_ && now - *lastRestart_ < kPollInterval) {
            sleepFor(stop(), std::chrono::ceil<std::chrono::milliseconds>(kPollInterval -
                                                                          (now - *lastRestart_)));
            return false;
        }
        lastRestart_ = now;
        position_ = 0;
        return true;
    }

    int fd_;
    std::int64_t position_;
    const std::string& file_;
    const Follower& follower_;
    std::optional<std::chrono::steady_clock::time_point> lastRestart_;
};

TailLogConnection::TailLogConnection(SpecPtr spec) : spec_(std::move(spec)) {
    if (!spec_) throw IllegalArgument("no connection specification");
    auto value = spec_->snapshot();
    file_ = LogConnectionParser::replaceVariables(requireString(*value, "_file"), *value);
    // A path of blanks is a name like any other; only nothing at all is refused.
    if (file_.empty()) throw IllegalArgument("A tail source requires a non-empty file");
    requireNoNul(file_, "\"_file\"");
}

void TailLogConnection::connect() {
    std::lock_guard lock(mutex_);
    if (follower_ && follower_->thread.running()) return;
    auto f = std::make_shared<Follower>();
    // Linux keeps only the first 15 bytes of a thread name, so a long path shows cut short.
    f->thread =
        startThread("tail-" + file_, [this, f](const std::stop_token& stop) { follow(f, stop); });
    follower_ = std::move(f);
}

void TailLogConnection::disconnect() {
    std::shared_ptr<Follower> f;
    {
        std::lock_guard lock(mutex_);
        f = std::move(follower_);
        follower_.reset();
        if (f) f->requestStop();
    }
    if (!f || f->thread.isCurrent()) return;
    if (f->delivering.load()) return;
    f->thread.wait();
}

bool TailLogConnection::isConnected() {
    std::lock_guard lock(mutex_);
    return follower_ && follower_->thread.running();
}

std::string TailLogConnection::getName() { return nameIn(*spec_->snapshot()); }

std::string TailLogConnection::nameIn(const Json& spec) const {
    std::optional<std::string> name = textOf(spec, "_name");
    return LogConnectionParser::replaceVariables(name ? std::move(*name) : file_, spec);
}

void TailLogConnection::follow(const std::shared_ptr<Follower>& f, const std::stop_token& stop) {
    f->stop = stop;
    // A stop of the owner stops deliveries like a disconnect does.
    std::stop_callback onStop(stop, [&f] { f->stopping.store(true); });
    std::exception_ptr failure;
    try {
        readFile(*f);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportFailure(f, failure);
    std::lock_guard lock(mutex_);
    if (follower_ == f) follower_.reset();
}

void TailLogConnection::readFile(Follower& f) {
    // Non-blocking only so that a named pipe cannot hold the follower in open(); a regular
    // file reads the same either way.
    FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) throwIOError("cannot open", file_);
    FollowingInputStream stream(fd.get(), seekLastLines(fd.get(), f), file_, f);
    Utf8LineReader reader([&stream](char* buffer, std::size_t n) { return stream.read(buffer, n); },
                          kReadBytes);

    // Everything that one read brought travels together: normalised with one look at the
    // specification, handed to the listeners as one batch (the console prints it with one
    // write) before the next read, which may wait, so no line is held back.
    SourceBatch batch;
    while (f.active()) {
        if (!reader.hasBufferedLine() && !stream.changed()) {
            // Idle: what the reading holds goes back while the file stands still.
            reader.releaseMemory();
            batch.release();
            releaseThreadScratch();
            Console::releaseThreadMemory();
            if (!stream.waitForChange()) break;
            continue;
        }
        std::span<const std::string_view> lines = reader.readLines();
        if (lines.empty() || !f.active()) break;
        // The lines before one that fails are still delivered; the failure then ends the
        // follower.
        std::exception_ptr failure = batch.prepare(
            lines, spec_->snapshot(), [this](const Json& spec) { return nameIn(spec); });
        f.delivering.store(true);
        if (!f.active()) {
            f.delivering.store(false);
            break;
        }
        deliverLines(batch.texts(), batch.path(), ListenerFailure::Report, &f.stopping);
        f.delivering.store(false);
        if (failure) std::rethrow_exception(failure);
    }
}

std::int64_t TailLogConnection::seekLastLines(int fd, const Follower& f) {
    const std::int64_t length = fileLength(fd, file_);
    const std::int64_t last = length - 1;
    int count = 0;
    std::int64_t position = length;
    // On the heap: a follower's stack stays small, and idle followers are many.
    auto block = std::make_unique_for_overwrite<char[]>(kSeekBlock);
    char* buffer = block.get();
    while (position > 0 && f.active()) {
        std::int64_t n = std::min<std::int64_t>(kSeekBlock, position);
        position -= n;
        std::int64_t got = 0;
        while (got < n) {
            ssize_t r =
                ::pread(fd, buffer + got, static_cast<std::size_t>(n - got), position + got);
            if (r < 0) {
                if (errno == EINTR) continue;
                throwIOError("cannot read", file_);
            }
            // The file shrank while we looked: it was rewritten, so read it from its start.
            if (r == 0) return 0;
            got += r;
        }
        for (std::int64_t i = n; i > 0;) {
            const void* found = ::memrchr(buffer, '\n', static_cast<std::size_t>(i));
            if (found == nullptr) break;
            i = static_cast<const char*>(found) - buffer;
            std::int64_t p = position + i;
            // A line feed that is the file's last byte ends the last line; it starts none.
            if (p == last) continue;
            if (++count == kLastLines) return p + 1;
        }
    }
    return 0;
}

void TailLogConnection::reportFailure(const std::shared_ptr<Follower>& f,
                                      const std::exception_ptr& error) {
    bool wasActive;
    {
        std::lock_guard lock(mutex_);
        wasActive = f->active() && follower_ == f;
        if (wasActive) follower_.reset();
    }
    // A stop from disconnect ends the follower silently.
    if (!wasActive) return;
    printErrorReport(error);
    const std::string reason = describeError(error);
    reportDisconnect(reason, error);
}

}  // namespace fennock::connections
