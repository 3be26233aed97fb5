// Drives one run of a WebSocket server that sends the lines of a growing file to its clients:
// it starts the server as its child, opens K client connections on 127.0.0.1 from one epoll
// thread, and once every client is ready appends a prepared file to the followed file in large
// writes as fast as the kernel takes them. Each client counts the line messages it receives;
// frames are parsed only as far as needed to find message boundaries, and a message is looked
// at only to tell a line from a ping (no JSON parsing). With --deflate the clients offer
// permessage-deflate, as browsers do, and inflate what arrives compressed.
//
// Protocols:
//   raw      every text message is one line (websocketd); a client is ready once upgraded
//   fennock  the client waits for {"action":"authOk",...}, then sends {"log": NAME} and
//            {"filter": ""}; text messages holding "action":"line" are lines, everything
//            else (pings above all) is not counted
//
// Reports one "key=value" a line: clients, upgraded, ready, deflate (connections that
// negotiated it), expected (lines per client), delivered (lines over all clients),
// complete_clients, slowest_s and fastest_s (from the first write to a client's last line),
// lines_per_s (delivered / slowest_s), pings, other_messages, closed (connections the server
// closed early), server_user_s, server_sys_s, server_cpu_ns_per_line (the server and all its
// children, from wait4), server_peak_pss_kib and server_peak_rss_kib (the sum over the server's
// process tree, sampled every 200 ms), server_max_rss_kib (wait4: the largest one process),
// rw_calls (syscr + syscw of /proc/PID/io over the tree, from the first write to the end;
// these count read and write calls only, not the recvmsg and sendmsg that Asio uses on
// sockets), with --perf syscalls (every system call, raw_syscalls:sys_enter counted by perf
// stat over the same time), and client_cpu_s (the driver's own CPU time, writer and sampler
// included). With --sessions-only no file is written: once one client is ready the server's
// memory is taken, then the other clients connect, and once all are ready and the settling
// pause is over it is taken again: rss_base_kib, rss_after_kib, pss_base_kib, pss_after_kib
// and the differences per added session.
//
// usage: bench_websocket_clients --port P [options] -- SERVER ARGS...
//   --path PATH         request path (/)
//   --clients K         connections (1)
//   --protocol raw|fennock
//   --log NAME          the log a fennock client selects
//   --deflate           offer permessage-deflate
//   --expect L          lines each client must receive
//   --append FILE --to FILE   what to append to which followed file; --chunk BYTES (65536)
//   --settle-ms MS      pause between the last client being ready and the first write (500)
//   --coalesce-us US    pause after each round of reads, so that reads gather messages (200)
//   --receive-buffer B  SO_RCVBUF of each client (the kernel's autotuning)
//   --sessions-only     the memory mode above
//   --perf              count the server's system calls with perf stat
//   --ready-timeout S   time for the server to listen and every client to be ready (60)
//   --timeout S         time for the delivery (300)
//   --stderr FILE       the server's standard error (/dev/null)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/drivers/Subject.hpp"

namespace fennock::bench {
namespace {

struct Options {
    int port = 0;
    std::string path = "/";
    int clients = 1;
    bool fennockProtocol = false;
    std::string log;
    bool deflate = false;
    long long expect = 0;
    std::string append, to;
    std::size_t chunk = 65536;
    long settleMs = 500;
    long coalesceMicros = 200;
    int receiveBuffer = 0;  // SO_RCVBUF of each client; 0: the kernel's autotuning
    bool sessionsOnly = false;
    bool perf = false;
    double readyTimeout = 60;
    double timeout = 300;
    std::string stderrPath;
    std::vector<std::string> command;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "bench_websocket_clients: %s\n(see the comment at the top of the source)\n",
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
        } else if (a == "--port") {
            o.port = std::stoi(value("--port"));
        } else if (a == "--path") {
            o.path = value("--path");
        } else if (a == "--clients") {
            o.clients = std::stoi(value("--clients"));
        } else if (a == "--protocol") {
            const std::string p = value("--protocol");
            if (p != "raw" && p != "fennock") usage("unknown protocol " + p);
            o.fennockProtocol = p == "fennock";
        } else if (a == "--log") {
            o.log = value("--log");
        } else if (a == "--deflate") {
            o.deflate = true;
        } else if (a == "--expect") {
            o.expect = std::stoll(value("--expect"));
        } else if (a == "--append") {
            o.append = value("--append");
        } else if (a == "--to") {
            o.to = value("--to");
        } else if (a == "--chunk") {
            o.chunk = std::stoul(value("--chunk"));
        } else if (a == "--settle-ms") {
            o.settleMs = std::stol(value("--settle-ms"));
        } else if (a == "--coalesce-us") {
            o.coalesceMicros = std::stol(value("--coalesce-us"));
        } else if (a == "--receive-buffer") {
            o.receiveBuffer = std::stoi(value("--receive-buffer"));
        } else if (a == "--sessions-only") {
            o.sessionsOnly = true;
        } else if (a == "--perf") {
            o.perf = true;
        } else if (a == "--ready-timeout") {
            o.readyTimeout = std::stod(value("--ready-timeout"));
        } else if (a == "--timeout") {
            o.timeout = std::stod(value("--timeout"));
        } else if (a == "--stderr") {
            o.stderrPath = value("--stderr");
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.command.empty()) usage("no server after --");
    if (o.port <= 0) usage("--port is needed");
    if (o.clients < 1) usage("--clients must be at least 1");
    if (!o.sessionsOnly && (o.append.empty() || o.to.empty() || o.expect <= 0)) {
        usage("--append, --to and --expect are needed unless --sessions-only");
    }
    return o;
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string base64(const unsigned char* data, std::size_t size) {
    static const char* const table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       }) != haystack.end();
}

bool contains(const char* data, std::size_t size, std::string_view needle) {
    return memmem(data, size, needle.data(), needle.size()) != nullptr;
}

struct Totals {
    long long delivered = 0;
    long long pings = 0;
    long long other = 0;
    int upgraded = 0;
    int ready = 0;
    int deflate = 0;
    int closed = 0;
    int complete = 0;
};

// One client connection: its socket, what has arrived and not been parsed yet, the message
// being assembled, and its inflater when the server compresses.
class Client {
  public:
    Client(const Options& options, Totals& totals, std::mt19937& random)
        : options_(options), totals_(totals), random_(random) {
        in_.resize(64 * 1024);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
        if (inflating_) inflateEnd(&z_);
    }

    void connectTo(int epoll, std::size_t index) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Room for everything that arrives while the client pauses (see --coalesce-us): left
        // to autotuning, a reader that sleeps keeps a small buffer, and then the pause, not
        // the server, sets the pace.
        if (options_.receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                       sizeof options_.receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(options_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = index;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &event);
        epoll_ = epoll;
        index_ = index;
    }

    void onEvent(std::uint32_t events) {
        if (state_ == State::Closed) return;
        if (state_ == State::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) return fail("connect: " + std::string(std::strerror(error)));
            sendHandshake();
            if (state_ == State::Closed) return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readAll();
    }

    bool ready() const { return ready_; }
    bool complete() const { return lines_ >= options_.expect; }
    long long lines() const { return lines_; }
    Clock::time_point lastLine() const { return lastLine_; }
    bool closed() const { return state_ == State::Closed; }

  private:
    enum class State { Connecting, Handshake, Open, Closed };

    void fail(const std::string& why) {
        if (state_ != State::Closed) {
            // A thousand clients failing alike need not say so a thousand times.
            if (++totals_.closed <= 5)
                std::fprintf(stderr, "client %zu: %s\n", index_, why.c_str());
        }
        state_ = State::Closed;
        if (fd_ >= 0) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
            close(fd_);
            fd_ = -1;
        }
    }

    void sendHandshake() {
        unsigned char key[16];
        for (auto& b : key) b = static_cast<unsigned char>(random_());
        std::string request = "GET " + options_.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              base64(key, sizeof key) + "\r\nSec-WebSocket-Version: 13\r\n";
        // What Chromium and Firefox offer.
        if (options_.deflate) {
            request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
        }
        request += "\r\n";
        if (!writeAll(request.data(), request.size())) return;
        state_ = State::Handshake;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index_;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &event);
    }

    // Small messages on an idle socket: they fit its buffer, or the connection is useless.
    bool writeAll(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fail("write: " + std::string(n < 0 ? std::strerror(errno) : "nothing written"));
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void sendFrame(int opcode, std::string_view payload) {
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((payload.size() >> 8) & 0xff);
            frame += static_cast<char>(payload.size() & 0xff);
        }
        unsigned char mask[4];
        for (auto& b : mask) b = static_cast<unsigned char>(random_());
        frame.append(reinterpret_cast<char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        writeAll(frame.data(), frame.size());
    }

    void readAll() {
        while (state_ != State::Closed) {
            if (used_ == in_.size()) in_.resize(in_.size() * 2);
            const ssize_t n = read(fd_, in_.data() + used_, in_.size() - used_);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                return fail("read: " + std::string(std::strerror(errno)));
            }
            if (n == 0) return fail("the server closed the connection");
            // Less than asked for: the socket is empty for now, and epoll (level-triggered)
            // tells when more comes; reading on would cost a call that finds nothing.
            const bool drained = static_cast<std::size_t>(n) < in_.size() - used_;
            used_ += static_cast<std::size_t>(n);
            std::size_t at = 0;
            if (state_ == State::Handshake && !parseHandshake(at)) return;
            if (state_ == State::Open) parseFrames(at);
            if (at > 0) {
                std::memmove(in_.data(), in_.data() + at, used_ - at);
                used_ -= at;
            }
            if (drained) return;
        }
    }

    bool parseHandshake(std::size_t& at) {
        const std::string_view text(in_.data(), used_);
        const auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return false;
        const auto head = text.substr(0, end);
        if (head.substr(0, 12) != "HTTP/1.1 101") {
            fail("no upgrade: " + std::string(head.substr(0, head.find("\r\n"))));
            return false;
        }
        // The extension header's value, if any: the server's answer to the offer.
        std::size_t from = 0;
        while (from < head.size()) {
            auto lineEnd = head.find("\r\n", from);
            if (lineEnd == std::string_view::npos) lineEnd = head.size();
            const auto line = head.substr(from, lineEnd - from);
            if (containsNoCase(line.substr(0, 25), "sec-websocket-extensions:") &&
                containsNoCase(line, "permessage-deflate")) {
                deflate_ = true;
                resetEachMessage_ = containsNoCase(line, "server_no_context_takeover");
            }
            from = lineEnd + 2;
        }
        if (deflate_) {
            z_ = z_stream{};
            // Raw deflate with the largest window decodes whatever window the server chose.
            if (inflateInit2(&z_, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
            inflating_ = true;
            ++totals_.deflate;
        }
        at = end + 4;
        state_ = State::Open;
        ++totals_.upgraded;
        if (!options_.fennockProtocol) markReady();
        return true;
    }

    void markReady() {
        if (ready_) return;
        ready_ = true;
        ++totals_.ready;
    }

    void parseFrames(std::size_t& at) {
        while (state_ == State::Open) {
            const std::size_t available = used_ - at;
            if (available < 2) return;
            auto* p = reinterpret_cast<unsigned char*>(in_.data() + at);
            const bool fin = p[0] & 0x80;
            const bool rsv1 = p[0] & 0x40;
            const int opcode = p[0] & 0x0f;
            const bool masked = p[1] & 0x80;
            std::uint64_t length = p[1] & 0x7f;
            std::size_t header = 2;
            if (length == 126) {
                if (available < 4) return;
                length = (std::uint64_t{p[2]} << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (available < 10) return;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                header = 10;
            }
            const std::size_t maskAt = header;
            if (masked) header += 4;
            if (available < header + length) {
                if (header + length > in_.size()) in_.resize(header + length);
                return;
            }
            char* payload = in_.data() + at + header;
            if (masked) {
                for (std::uint64_t i = 0; i < length; ++i)
                    payload[i] = static_cast<char>(payload[i] ^ p[maskAt + i % 4]);
            }
            at += header + length;
            onFrame(fin, rsv1, opcode, payload, static_cast<std::size_t>(length));
        }
    }

    void onFrame(bool fin, bool rsv1, int opcode, const char* payload, std::size_t size) {
        switch (opcode) {
            case 0x8:
                return fail("closed by the server");
            case 0x9:
                return sendFrame(0xA, std::string_view(payload, size));
            case 0xA:
                return;
            case 0x1:
            case 0x2:
                messageText_ = opcode == 0x1;
                messageCompressed_ = rsv1;
                message_.clear();
                if (fin && !rsv1) return onMessage(payload, size);
                break;
            case 0x0:
                break;
            default:
                return fail("frame with opcode " + std::to_string(opcode));
        }
        if (messageCompressed_) {
            inflateInto(payload, size);
            if (fin) {
                static const char tail[] = {0x00, 0x00, static_cast<char>(0xff),
                                            static_cast<char>(0xff)};
                inflateInto(tail, sizeof tail);
                if (resetEachMessage_) inflateReset(&z_);
            }
        } else {
            message_.append(payload, size);
        }
        if (fin) onMessage(message_.data(), message_.size());
    }

    void inflateInto(const char* data, std::size_t size) {
        if (!inflating_) return fail("a compressed frame without permessage-deflate");
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // Until the input is used up and inflate has room to spare, so that no output of this
        // message stays behind in the inflater.
        do {
            const std::size_t before = message_.size();
            message_.resize(before + std::max<std::size_t>(4096, size * 4));
            z_.next_out = reinterpret_cast<Bytef*>(message_.data() + before);
            z_.avail_out = static_cast<uInt>(message_.size() - before);
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            message_.resize(message_.size() - z_.avail_out);
            if (result == Z_STREAM_END) {
                inflateReset(&z_);  // a final block: the server starts afresh
                if (z_.avail_in == 0) break;
            } else if (result == Z_BUF_ERROR) {
                break;  // nothing more to do with what is there
            } else if (result != Z_OK) {
                return fail("inflate failed: " + std::to_string(result));
            }
        } while (z_.avail_in > 0 || z_.avail_out == 0);
    }

    void onMessage(const char* data, std::size_t size) {
        if (!messageText_) return;
        if (!options_.fennockProtocol || contains(data, size, "\"action\":\"line\"")) {
            ++lines_;
            ++totals_.delivered;
            if (lines_ == options_.expect) {
                lastLine_ = Clock::now();
                ++totals_.complete;
            }
            return;
        }
        if (contains(data, size, "\"action\":\"ping\"")) {
            ++totals_.pings;
        } else if (!ready_ && contains(data, size, "\"action\":\"authOk\"")) {
            std::string log = "{\"log\":\"";
            for (char c : options_.log) {
                if (c == '"' || c == '\\') log += '\\';
                log += c;
            }
            log += "\"}";
            sendFrame(0x1, log);
            sendFrame(0x1, "{\"filter\":\"\"}");
            if (state_ == State::Open) markReady();
        } else {
            ++totals_.other;
        }
    }

    const Options& options_;
    Totals& totals_;
    std::mt19937& random_;
    int fd_ = -1;
    int epoll_ = -1;
    std::size_t index_ = 0;
    State state_ = State::Connecting;
    std::vector<char> in_;
    std::size_t used_ = 0;
    bool deflate_ = false;
    bool resetEachMessage_ = false;
    bool inflating_ = false;
    z_stream z_{};
    std::string message_;
    bool messageText_ = false;
    bool messageCompressed_ = false;
    bool ready_ = false;
    long long lines_ = 0;
    Clock::time_point lastLine_;
};

// Appends the prepared file to the followed one in large writes on its own thread.
class Writer {
  public:
    Writer(const std::string& from, const std::string& to, std::size_t chunk) : chunk_(chunk) {
        // Read in one go: byte by byte through a stream it would cost the driver more CPU
        // than a run's clients, and that time is reported as theirs.
        std::ifstream in(from, std::ios::binary | std::ios::ate);
        data_.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(data_.data(), static_cast<std::streamsize>(data_.size()));
        if (!in) throw std::runtime_error("cannot read " + from);
        out_ = open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out_ < 0) throw std::runtime_error("cannot open " + to);
    }
    ~Writer() {
        if (thread_.joinable()) thread_.join();
        close(out_);
    }
    void start() {
        first_ = Clock::now();
        thread_ = std::thread([this] {
            for (std::size_t at = 0; at < data_.size();) {
                const ssize_t w =
                    write(out_, data_.data() + at, std::min(chunk_, data_.size() - at));
                if (w <= 0) {
                    if (errno == EINTR) continue;
                    std::perror("write");
                    return;
                }
                at += static_cast<std::size_t>(w);
            }
        });
    }
    Clock::time_point first() const { return first_; }

  private:
    std::vector<char> data_;
    std::size_t chunk_;
    int out_ = -1;
    std::thread thread_;
    Clock::time_point first_;
};

// Samples the memory of the server's process tree until stopped; keeps the peaks.
class MemorySampler {
  public:
    explicit MemorySampler(pid_t root) : root_(root) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                try {
                    sample();
                } catch (const std::exception&) {
                    // A process that ended while it was read: the next sample counts again.
                }
                for (int i = 0; i < 20 && !stop_.load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~MemorySampler() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Sums now, as (RSS, PSS) in KiB.
    std::pair<long, long> sample() {
        long rss = 0, pss = 0;
        // The tree afresh each time: websocketd starts a process per client.
        for (pid_t pid : processTree(root_)) {
            rss += std::max(0L, procStatusField(pid, "VmRSS"));
            pss += std::max(0L, procSmapsRollup(pid, "Pss"));
        }
        std::lock_guard lock(mutex_);
        peakRss_ = std::max(peakRss_, rss);
        peakPss_ = std::max(peakPss_, pss);
        return {rss, pss};
    }
    long peakRss() {
        std::lock_guard lock(mutex_);
        return peakRss_;
    }
    long peakPss() {
        std::lock_guard lock(mutex_);
        return peakPss_;
    }

  private:
    pid_t root_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    long peakRss_ = 0, peakPss_ = 0;
};

long long treeReadWriteCalls(pid_t root) {
    long long total = 0;
    for (pid_t pid : processTree(root)) total += std::max(0LL, procReadWriteCalls(pid));
    return total;
}

// perf stat counting every system call of the server's processes and threads (and of those
// they start later) from now until finish().
class SyscallCounter {
  public:
    SyscallCounter(pid_t root, const std::string& output) : output_(output) {
        std::string pids;
        for (pid_t pid : processTree(root)) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execlp("perf", "perf", "stat", "-x,", "-o", output.c_str(), "-e",
                   "raw_syscalls:sys_enter", "-p", pids.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // perf needs a moment to attach to every thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    long long finish() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::ifstream in(output_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
                try {
                    return std::stoll(line.substr(0, line.find(',')));
                } catch (...) {
                    return -1;
                }
            }
        }
        return -1;
    }

  private:
    std::string output_;
    pid_t pid_ = -1;
};

void print(const char* key, double value) { std::printf("%s=%.6f\n", key, value); }
void print(const char* key, long long value) { std::printf("%s=%lld\n", key, value); }

void waitForPort(const Options& o, const Subject& server, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(o.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (ok) return;
        int status = 0;
        if (waitpid(server.pid(), &status, WNOHANG) == server.pid()) {
            throw std::runtime_error("the server ended before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the server did not listen on port " + std::to_string(o.port));
}

int run(const Options& o) {
    Subject::prepareDriver();
    Subject server(o.command, SubjectOptions{false, o.stderrPath});
    MemorySampler memory(server.pid());
    std::optional<Writer> writer;
    if (!o.sessionsOnly) writer.emplace(o.append, o.to, o.chunk);

    const auto readyDeadline = Clock::now() + seconds(o.readyTimeout);
    waitForPort(o, server, readyDeadline);

    Totals totals;
    std::mt19937 random(std::random_device{}());
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < o.clients; ++i) {
        clients.push_back(std::make_unique<Client>(o, totals, random));
    }
    std::vector<epoll_event> events(1024);
    auto poll = [&](int timeoutMs) {
        const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            const auto& event = events[static_cast<std::size_t>(i)];
            clients[event.data.u64]->onEvent(event.events);
        }
        // A server that sends each message in a segment of its own would make the clients
        // wake and read once per message, at a cost per message close to the server's own.
        // Pausing briefly after each round lets messages gather in the socket buffers (which
        // hold far more than arrives meanwhile), so a read takes many at once.
        if (n > 0 && o.coalesceMicros > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(o.coalesceMicros));
        }
    };
    auto pollUntil = [&](auto condition, Clock::time_point deadline) {
        while (!condition() && Clock::now() < deadline) poll(5);
        return condition();
    };
    auto pollFor = [&](std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until) poll(5);
    };
    auto failedClients = [&] { return totals.closed; };

    // In the memory mode the first session (which also brings the server's sources up) is
    // part of the base line, so that the difference is what the other sessions cost.
    std::pair<long, long> base{0, 0};
    int connected = 0;
    bool answered = true;  // did the first session get "authOk"?
    if (o.sessionsOnly) {
        clients[0]->connectTo(epoll, 0);
        connected = 1;
        answered = pollUntil([&] { return totals.ready >= 1 || failedClients() > 0; },
                             std::min(readyDeadline, Clock::now() + std::chrono::seconds(10))) &&
                   totals.ready >= 1;
        pollFor(std::chrono::milliseconds(o.settleMs));
        base = memory.sample();
    }
    // Connect in waves, so the server's listen queue does not overflow.
    while (connected < o.clients && Clock::now() < readyDeadline) {
        const int wave = std::min(o.clients, connected + 100);
        for (; connected < wave; ++connected)
            clients[static_cast<std::size_t>(connected)]->connectTo(
                epoll, static_cast<std::size_t>(connected));
        pollUntil([&] { return totals.upgraded + failedClients() >= connected; }, readyDeadline);
    }
    // A server that does not answer the login still shows what an upgraded connection costs.
    const bool allReady =
        answered &&
        pollUntil([&] { return totals.ready + failedClients() >= o.clients; }, readyDeadline) &&
        totals.ready == o.clients;
    pollFor(std::chrono::milliseconds(o.settleMs));

    long long delivered = 0;
    std::optional<Clock::time_point> slowest, fastest;
    long long rwCalls = -1, syscalls = -1;
    std::pair<long, long> after{0, 0};
    if (o.sessionsOnly) {
        after = memory.sample();
    } else if (allReady) {
        std::optional<SyscallCounter> counter;
        if (o.perf) counter.emplace(server.pid(), o.to + ".perf");
        const long long rwBefore = treeReadWriteCalls(server.pid());
        writer->start();
        const auto deadline = writer->first() + seconds(o.timeout);
        pollUntil([&] { return totals.complete + failedClients() >= o.clients; }, deadline);
        rwCalls = treeReadWriteCalls(server.pid()) - rwBefore;
        memory.sample();  // the end of a run shorter than the sampling period
        if (counter) syscalls = counter->finish();
        for (const auto& c : clients) {
            if (!c->complete()) continue;
            if (!slowest || c->lastLine() > *slowest) slowest = c->lastLine();
            if (!fastest || c->lastLine() < *fastest) fastest = c->lastLine();
        }
        delivered = totals.delivered;
    }
    memory.stop();
    const long peakRss = memory.peakRss(), peakPss = memory.peakPss();
    clients.clear();  // close the connections before the server goes
    close(epoll);
    const Usage usage = server.stop();

    print("clients", static_cast<long long>(o.clients));
    print("upgraded", static_cast<long long>(totals.upgraded));
    print("ready", static_cast<long long>(totals.ready));
    print("deflate", static_cast<long long>(totals.deflate));
    print("closed", static_cast<long long>(totals.closed));
    if (o.sessionsOnly) {
        const double added = std::max(1, o.clients - 1);
        print("rss_base_kib", static_cast<long long>(base.first));
        print("rss_after_kib", static_cast<long long>(after.first));
        print("pss_base_kib", static_cast<long long>(base.second));
        print("pss_after_kib", static_cast<long long>(after.second));
        print("rss_per_session_kib", static_cast<double>(after.first - base.first) / added);
        print("pss_per_session_kib", static_cast<double>(after.second - base.second) / added);
    } else {
        print("expected", o.expect);
        print("delivered", delivered);
        print("complete_clients", static_cast<long long>(totals.complete));
        print("pings", totals.pings);
        print("other_messages", totals.other);
        if (slowest && totals.complete == o.clients) {
            const double s = secondsBetween(writer->first(), *slowest);
            print("slowest_s", s);
            print("fastest_s", secondsBetween(writer->first(), *fastest));
            print("lines_per_s", static_cast<double>(delivered) / s);
        }
        if (rwCalls >= 0) print("rw_calls", rwCalls);
        if (syscalls >= 0) print("syscalls", syscalls);
    }
    print("server_user_s", usage.userSeconds);
    print("server_sys_s", usage.systemSeconds);
    if (delivered > 0) {
        print("server_cpu_ns_per_line", usage.cpuSeconds() * 1e9 / static_cast<double>(delivered));
    }
    print("server_peak_rss_kib", static_cast<long long>(peakRss));
    print("server_peak_pss_kib", static_cast<long long>(peakPss));
    print("server_max_rss_kib", static_cast<long long>(usage.maxRssKiB));
    print("server_processes", static_cast<long long>(usage.processes));
    // The clients' own time, to show that they had time to spare.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    auto secondsOf = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    const double clientCpu = secondsOf(self.ru_utime) + secondsOf(self.ru_stime);
    print("client_cpu_s", clientCpu);

    if (!answered) {
        std::fprintf(stderr,
                     "bench_websocket_clients: the first session got no \"authOk\" within 10 s "
                     "(does the server speak the event protocol?); %d of %d clients upgraded\n",
                     totals.upgraded, o.clients);
        return 3;
    }
    if (!allReady) {
        std::fprintf(stderr,
                     "bench_websocket_clients: of %d clients %d upgraded and %d were ready "
                     "within %.0f s%s\n",
                     o.clients, totals.upgraded, totals.ready, o.readyTimeout,
                     o.fennockProtocol && totals.upgraded > 0 && totals.ready == 0
                         ? " (no \"authOk\" arrived: does the server speak the event protocol?)"
                         : "");
        return 3;
    }
    if (!o.sessionsOnly && totals.complete < o.clients) {
        std::fprintf(stderr, "bench_websocket_clients: %d of %d clients got all %lld lines\n",
                     totals.complete, o.clients, o.expect);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace fennock::bench

int main(int argc, char** argv) {
    try {
        return fennock::bench::run(fennock::bench::parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_websocket_clients: %s\n", e.what());
        return 1;
    }
}
