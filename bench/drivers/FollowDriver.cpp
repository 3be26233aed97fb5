// Drives one run of a program that prints lines (a follower of a file, a command, a pipe): it
// starts the program with its standard output in a pipe, counts the lines that arrive, and
// optionally appends a prepared file to the followed file in large writes as fast as the
// kernel takes them. At the end it stops the program and reports, one "key=value" a line:
//
//   lines            lines counted
//   complete         1 when the expected count arrived before the time-out
//   first_line_s     from starting the program to its first line at the counter
//   wall_s           from the first write (without a writer: from the start) to the last line
//   writer_s         from the first write to the last one
//   user_s, sys_s    the program's CPU time, from wait4 (children it or the driver reaped
//                    included)
//   cpu_ns_per_line  (user + sys) / lines
//   max_rss_kib      the program's peak resident memory: wait4's, or VmHWM just before the
//                    end where that is higher
//   with --stall-after: rss_stall_start_kib, rss_stall_end_kib, rss_stall_peak_kib (VmRSS of
//                    the program at the start, end and highest during the stall)
//   with --idle:     idle_cpu_percent, idle_rss_kib, idle_threads
//
// usage: bench_follow_driver [options] -- PROGRAM ARGS...
//   --expect N          stop once N lines have arrived (not with --idle)
//   --append FILE       append FILE to the --to file once the program is ready
//   --to FILE           the followed file
//   --chunk BYTES       bytes per write (65536)
//   --start-after K     the program is ready once K lines arrived (0)
//   --settle-ms MS      and after that pause (200 when appending)
//   --stall-after N     stop reading after N lines ...
//   --stall-ms MS       ... for this long, sampling the program's VmRSS
//   --idle SECONDS      read whatever comes for SECONDS after a settling pause, then report
//                       the program's CPU share, resident memory and threads over that time
//   --idle-settle-s S   the settling pause (1)
//   --timeout S         give up after S seconds (300)
//   --stderr FILE       the program's standard error (/dev/null)

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/drivers/Subject.hpp"

namespace fennock::bench {
namespace {

struct Options {
    long long expect = -1;
    std::string append, to;
    std::size_t chunk = 65536;
    long long startAfter = 0;
    long settleMs = -1;
    long long stallAfter = -1;
    long stallMs = 0;
    double idleSeconds = 0;
    double idleSettleSeconds = 1;
    double timeoutSeconds = 300;
    std::string stderrPath;
    std::vector<std::string> command;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "bench_follow_driver: %s\n(see the comment at the top of the source)\n",
                 why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) usage(std::string("missing value of ") + name);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
            break;
        } else if (a == "--expect") {
            o.expect = std::stoll(value("--expect"));
        } else if (a == "--append") {
            o.append = value("--append");
        } else if (a == "--to") {
            o.to = value("--to");
        } else if (a == "--chunk") {
            o.chunk = std::stoul(value("--chunk"));
        } else if (a == "--start-after") {
            o.startAfter = std::stoll(value("--start-after"));
        } else if (a == "--settle-ms") {
            o.settleMs = std::stol(value("--settle-ms"));
        } else if (a == "--stall-after") {
            o.stallAfter = std::stoll(value("--stall-after"));
        } else if (a == "--stall-ms") {
            o.stallMs = std::stol(value("--stall-ms"));
        } else if (a == "--idle") {
            o.idleSeconds = std::stod(value("--idle"));
        } else if (a == "--idle-settle-s") {
            o.idleSettleSeconds = std::stod(value("--idle-settle-s"));
        } else if (a == "--timeout") {
            o.timeoutSeconds = std::stod(value("--timeout"));
        } else if (a == "--stderr") {
            o.stderrPath = value("--stderr");
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.command.empty()) usage("no program after --");
    if (o.idleSeconds <= 0 && o.expect < 0) usage("--expect or --idle is needed");
    if (o.append.empty() != o.to.empty()) usage("--append and --to go together");
    if (o.settleMs < 0) o.settleMs = o.append.empty() ? 0 : 200;
    if (o.chunk == 0) usage("--chunk must be positive");
    return o;
}

// Appends the prepared file to the followed one in writes of `chunk` bytes, as fast as the
// kernel takes them: the content is read into memory first, so only write() is timed.
class Writer {
  public:
    Writer(const std::string& from, const std::string& to, std::size_t chunk) : chunk_(chunk) {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw std::runtime_error("cannot open " + from);
        struct stat st {};
        fstat(in, &st);
        data_.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < data_.size()) {
            const ssize_t n = read(in, data_.data() + got, data_.size() - got);
            if (n <= 0) throw std::runtime_error("cannot read " + from);
            got += static_cast<std::size_t>(n);
        }
        close(in);
        out_ = open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out_ < 0) throw std::runtime_error("cannot open " + to);
    }
    ~Writer() {
        if (thread_.joinable()) thread_.join();
        if (out_ >= 0) close(out_);
    }

    void start() {
        thread_ = std::thread([this] {
            first_ = Clock::now();
            started_.store(true);
            for (std::size_t at = 0; at < data_.size();) {
                const std::size_t n = std::min(chunk_, data_.size() - at);
                const ssize_t w = write(out_, data_.data() + at, n);
                if (w <= 0) {
                    if (errno == EINTR) continue;
                    std::perror("write");
                    break;
                }
                at += static_cast<std::size_t>(w);
            }
            last_ = Clock::now();
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool started() const { return started_.load(); }
    Clock::time_point first() const { return first_; }
    Clock::time_point last() const { return last_; }

  private:
    std::vector<char> data_;
    std::size_t chunk_;
    int out_ = -1;
    std::thread thread_;
    std::atomic<bool> started_{false};
    Clock::time_point first_, last_;
};

// Counts the line feeds in what it is given.
long long countLines(const char* data, std::size_t size) {
    long long count = 0;
    const char* end = data + size;
    while (const void* hit = std::memchr(data, '\n', static_cast<std::size_t>(end - data))) {
        ++count;
        data = static_cast<const char*>(hit) + 1;
    }
    return count;
}

void print(const char* key, double value) { std::printf("%s=%.6f\n", key, value); }
void print(const char* key, long long value) { std::printf("%s=%lld\n", key, value); }

int run(const Options& o) {
    Subject::prepareDriver();
    // The program first: a child forked from a driver that already holds the appended data
    // would count those pages in its peak memory.
    Subject subject(o.command, SubjectOptions{true, o.stderrPath});
    std::optional<Writer> writer;
    if (!o.append.empty()) writer.emplace(o.append, o.to, o.chunk);
    const auto deadline = subject.started() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(o.timeoutSeconds));
    std::vector<char> buffer(1 << 20);
    long long lines = 0;
    bool eof = false;
    std::optional<Clock::time_point> firstLine, lastLine, readyAt, idleFrom;
    double idleCpuFrom = 0;
    bool stalled = false;
    long rssStallStart = -1, rssStallEnd = -1, rssStallPeak = -1;
    double idleCpuPercent = -1;
    long idleRss = -1, idleThreads = -1;

    auto done = [&] {
        if (o.idleSeconds > 0) return idleCpuPercent >= 0;
        return lines >= o.expect;
    };

    while (!done() && !eof && Clock::now() < deadline) {
        const auto now = Clock::now();
        if (!readyAt && lines >= o.startAfter) readyAt = now;
        if (writer && !writer->started() && readyAt &&
            now >= *readyAt + std::chrono::milliseconds(o.settleMs)) {
            writer->start();
        }
        if (o.idleSeconds > 0) {
            const double since = secondsBetween(subject.started(), now);
            if (!idleFrom && since >= o.idleSettleSeconds) {
                idleFrom = now;
                idleCpuFrom = procCpuSeconds(subject.pid());
            } else if (idleFrom && secondsBetween(*idleFrom, now) >= o.idleSeconds) {
                const double cpu = procCpuSeconds(subject.pid()) - idleCpuFrom;
                idleCpuPercent = 100.0 * cpu / secondsBetween(*idleFrom, now);
                idleRss = procStatusField(subject.pid(), "VmRSS");
                idleThreads = procStatusField(subject.pid(), "Threads");
                break;
            }
        }
        if (!stalled && o.stallAfter >= 0 && lines >= o.stallAfter) {
            // The consumer stops reading; the program's memory must not grow meanwhile.
            stalled = true;
            rssStallStart = procStatusField(subject.pid(), "VmRSS");
            rssStallPeak = rssStallStart;
            const auto until = Clock::now() + std::chrono::milliseconds(o.stallMs);
            while (Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                rssStallPeak = std::max(rssStallPeak, procStatusField(subject.pid(), "VmRSS"));
            }
            rssStallEnd = procStatusField(subject.pid(), "VmRSS");
            continue;
        }
        pollfd pfd{subject.outFd(), POLLIN, 0};
        const int ready = poll(&pfd, 1, 10);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (ready <= 0) continue;
        std::size_t want = buffer.size();
        const ssize_t n = read(subject.outFd(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("read failed");
        }
        if (n == 0) {
            eof = true;
            break;
        }
        const long long got = countLines(buffer.data(), static_cast<std::size_t>(n));
        if (got > 0) {
            const auto at = Clock::now();
            if (!firstLine) firstLine = at;
            lines += got;
            if (o.expect >= 0 && lines >= o.expect) lastLine = at;
        }
    }
    if (writer) writer->join();
    // The kernel's peak in wait4 can miss the last pages counted per thread; the high-water
    // mark read just before the end covers them.
    const long highWater = procStatusField(subject.pid(), "VmHWM");
    const Usage usage = subject.stop();

    const bool complete = done();
    print("lines", lines);
    print("complete", static_cast<long long>(complete));
    if (firstLine) print("first_line_s", secondsBetween(subject.started(), *firstLine));
    if (lastLine) {
        const auto from = writer && writer->started() ? writer->first() : subject.started();
        print("wall_s", secondsBetween(from, *lastLine));
    }
    if (writer && writer->started()) {
        print("writer_s", secondsBetween(writer->first(), writer->last()));
    }
    print("user_s", usage.userSeconds);
    print("sys_s", usage.systemSeconds);
    if (lines > 0) print("cpu_ns_per_line", usage.cpuSeconds() * 1e9 / static_cast<double>(lines));
    print("max_rss_kib", static_cast<long long>(std::max(usage.maxRssKiB, highWater)));
    print("processes", static_cast<long long>(usage.processes));
    if (stalled) {
        print("rss_stall_start_kib", static_cast<long long>(rssStallStart));
        print("rss_stall_end_kib", static_cast<long long>(rssStallEnd));
        print("rss_stall_peak_kib", static_cast<long long>(rssStallPeak));
    }
    if (idleCpuPercent >= 0) {
        print("idle_cpu_percent", idleCpuPercent);
        print("idle_rss_kib", static_cast<long long>(idleRss));
        print("idle_threads", static_cast<long long>(idleThreads));
    }
    if (!complete) {
        std::fprintf(stderr, "bench_follow_driver: incomplete: %lld lines%s\n", lines,
                     eof ? ", the program closed its output" : ", timed out");
    }
    return complete ? 0 : 1;
}

}  // namespace
}  // namespace fennock::bench

int main(int argc, char** argv) {
    try {
        return fennock::bench::run(fennock::bench::parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_follow_driver: %s\n", e.what());
        return 1;
    }
}
