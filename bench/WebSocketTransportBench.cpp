// Fan-out through the WebSocket transport alone, side by side in one run:
//
//   fennock           the web server's sessions (Listener, HttpSession, WebSocketSession):
//                     each line event built once as an OutgoingMessage and handed to every
//                     session, which writes all it has queued in one gather write
//   fennock-deflate   the same with clients that offer permessage-deflate, as browsers do
//   per-message       a minimal Beast server shaped like Beast's chat example: the event
//                     built once as a shared string, one websocket async_write per message
//                     per session (what the sessions did before)
//   per-message-deflate  the same with Beast's per-session compression
//   websocketd        `websocketd tail -n +1 -f FILE`, one tail per client and one raw line
//                     per message, the file appended in 64 KiB writes as fast as it goes
//
// The event protocol is not involved: the in-process subjects are fed by a thread standing in
// for the line fan-out, never more than --window lines ahead of the slowest client (the
// sessions drop a client whose queue outgrows its bound, as they should). The clients are one
// epoll process that counts the text messages of each connection, parsing frames only as far
// as their headers, with a short pause after each round of reads (--coalesce-us) so a read
// takes many messages. Server, clients and feeder each run in their own process.
//
// Reported per run: lines delivered per second over all clients up to the slowest client's
// last line, the server's CPU per delivered line (for websocketd with its tails), its peak
// resident memory, and with --syscalls the server's system calls (perf stat) per 1000
// delivered messages. --memory N opens N idle sessions and reports the server's resident
// memory per session, each session having received 100 messages.
//
// usage: bench_WebSocketTransportBench [--clients 1,10,100] [--deliveries 200000]
//            [--subjects a,b,...] [--threads 2] [--window 4000] [--coalesce-us 200]
//            [--syscalls] [--memory 1000]

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "web/Listener.hpp"
#include "web/OutgoingMessage.hpp"
#include "web/ServerState.hpp"
#include "web/WebSocketSession.hpp"
#include "web/net.hpp"

namespace {

using namespace fennock::web;
using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 2000;

// Shared by the driver and its children (MAP_SHARED), written with atomics only.
struct Shared {
    std::atomic<int> port{0};
    std::atomic<int> upgraded{0};
    std::atomic<int> deflated{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> startNs{0};
    std::atomic<std::int64_t> lastNs{0};
    std::atomic<long> serverCpuUs{0};
    std::atomic<long> serverPeakKib{0};
    std::atomic<long> serverRssKib{0};
    std::atomic<long> serverHeapBytes{0};
    std::atomic<std::uint64_t> received[kMaxClients];
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

long statusKib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return 0;
}

long cpuUs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// The 114-byte log line number `i`, and the line event that carries it.
std::string logLine(std::size_t i) {
    static const char* kWords[] = {"GET",  "POST", "/api/items", "/index.html",
                                   "200",  "404",  "user=alice", "user=bob",
                                   "12ms", "3ms",  "HTTP/1.1"};
    std::string line = "2026-12-29T18:00:00." + std::to_string(100000 + i % 900000) + " ";
    for (std::size_t w = i; line.size() < 113; w = w * 7 + 3) {
        line += kWords[w % std::size(kWords)];
        line += ' ';
    }
    line.resize(113);
    return line + std::to_string(i % 10);
}

std::string lineEvent(std::size_t i) {
    return R"({"action":"line","line":")" + logLine(i) +
           R"(","connection":"access","path":["Bench","access"]})";
}

// ---- Clients ----------------------------------------------------------------------------------

struct ClientConnection {
    int fd = -1;
    bool upgraded = false;
    std::string header;
    std::string frameHead;   // header bytes of the frame being read
    std::uint64_t skip = 0;  // payload bytes still to pass over
    std::uint64_t count = 0;
    bool done = false;
};

// Counts the text frames in `data`, keeping only frame headers.
void consume(ClientConnection& c, const char* p, std::size_t n) {
    while (n > 0) {
        if (c.skip > 0) {
            const auto k = std::min<std::uint64_t>(c.skip, n);
            c.skip -= k;
            p += k;
            n -= k;
            continue;
        }
        c.frameHead.push_back(*p++);
        --n;
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(c.frameHead[i]); };
        std::size_t need = 2;
        if (c.frameHead.size() >= 2) {
            need = (b(1) & 0x7f) == 126 ? 4 : (b(1) & 0x7f) == 127 ? 10 : 2;
        }
        if (c.frameHead.size() < need) continue;
        std::uint64_t length = b(1) & 0x7f;
        if (length == 126) length = (std::uint64_t{b(2)} << 8) | b(3);
        if (length == 127) {
            length = 0;
            for (std::size_t k = 0; k < 8; ++k) length = (length << 8) | b(2 + k);
        }
        if ((b(0) & 0x0f) == 1) ++c.count;
        c.skip = length;
        c.frameHead.clear();
    }
}

// The client process: connects, upgrades, counts text frames until every connection has
// `expected` (or the driver says stop).
[[noreturn]] void runClients(Shared& shared, int clients, bool deflate, std::uint64_t expected,
                             int coalesceUs) {
    const int epoll = epoll_create1(0);
    std::vector<ClientConnection> connections(static_cast<std::size_t>(clients));
    const std::string request =
        "GET /fennock/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n" +
        std::string(deflate ? "Sec-WebSocket-Extensions: permessage-deflate; "
                              "client_max_window_bits\r\n"
                            : "") +
        "\r\n";
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(shared.port.load()));
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        if (write(c.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            _exit(2);
        }
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
    }
    std::vector<char> buffer(1 << 20);
    std::vector<epoll_event> events(connections.size());
    int complete = 0;
    // Connected until the driver is done: the server measures itself with every session open.
    while (!shared.stop.load()) {
        const int n = epoll_wait(epoll, events.data(), clients, 100);
        for (std::size_t e = 0; e < static_cast<std::size_t>(std::max(n, 0)); ++e) {
            const std::size_t index = events[e].data.u64;
            auto& c = connections[index];
            const ssize_t got = read(c.fd, buffer.data(), buffer.size());
            if (got <= 0) continue;
            const char* data = buffer.data();
            std::size_t size = static_cast<std::size_t>(got);
            if (!c.upgraded) {
                c.header.append(data, size);
                const auto end = c.header.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                c.upgraded = true;
                const auto answer = c.header.substr(0, end);
                if (answer.find("permessage-deflate") != std::string::npos) ++shared.deflated;
                ++shared.upgraded;
                const std::string rest = c.header.substr(end + 4);
                consume(c, rest.data(), rest.size());
            } else {
                consume(c, data, size);
            }
            shared.received[index].store(c.count, std::memory_order_relaxed);
            if (!c.done && c.count >= expected) {
                c.done = true;
                ++complete;
                shared.lastNs.store(std::max(shared.lastNs.load(), nowNs()));
            }
        }
        if (coalesceUs > 0) usleep(static_cast<useconds_t>(coalesceUs));
    }
    _exit(0);
}

// ---- The per-message server ----------------------------------------------------------------

// One message per async_write per session, the way Beast's chat example does it.
class PerMessageSession : public std::enable_shared_from_this<PerMessageSession> {
  public:
    explicit PerMessageSession(tcp::socket socket) : ws_(std::move(socket)) {}

    void run(bool deflate) {
        net::dispatch(ws_.get_executor(),
                      [self = shared_from_this(), deflate] { self->start(deflate); });
    }
    void send(std::shared_ptr<const std::string> message) {
        net::post(ws_.get_executor(), [self = shared_from_this(), message] {
            self->queue_.push_back(message);
            if (self->queue_.size() == 1) self->write();
        });
    }
    bool open() const { return open_.load(); }

  private:
    void start(bool deflate) {
        websocket::permessage_deflate options;
        options.server_enable = deflate;
        ws_.set_option(options);
        http::request<http::string_body> request;
        error_code ec;
        http::read(beast::get_lowest_layer(ws_), buffer_, request, ec);
        if (ec) return;
        ws_.async_accept(request, [self = shared_from_this()](error_code accepted) {
            if (accepted) return;
            self->open_ = true;
            self->read();
        });
    }
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->buffer_.consume(self->buffer_.size());
            if (!ec) self->read();
        });
    }
    void write() {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return;
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::atomic<bool> open_{false};
};

// ---- Runs ------------------------------------------------------------------------------------

struct Options {
    std::vector<int> clients{1, 10, 100};
    std::uint64_t deliveries = 200000;
    std::vector<std::string> subjects{"websocketd", "per-message", "per-message-deflate", "fennock",
                                      "fennock-deflate"};
    int threads = 2;
    std::uint64_t window = 4000;
    int coalesceUs = 200;
    bool syscalls = false;
    int memorySessions = 0;
};

struct Result {
    double linesPerSecond = 0;
    double cpuNsPerLine = 0;
    long peakKib = 0;
    int deflated = 0;
    bool complete = false;
    double syscallsPer1000 = -1;
};

Shared* makeShared() {
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (memory) Shared();
}

// The smallest count over the clients.
std::uint64_t slowest(const Shared& shared, int clients) {
    std::uint64_t least = UINT64_MAX;
    for (int i = 0; i < clients; ++i) {
        least = std::min(least, shared.received[i].load(std::memory_order_relaxed));
    }
    return least;
}

// `perf stat` counting every system call of `pid` until it is told to stop.
pid_t startPerf(pid_t pid, const std::string& output) {
    const pid_t perf = fork();
    if (perf == 0) {
        const std::string target = std::to_string(pid);
        execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", output.c_str(),
               "-p", target.c_str(), nullptr);
        _exit(127);
    }
    return perf;
}

double stopPerf(pid_t perf, const std::string& output) {
    kill(perf, SIGINT);
    waitpid(perf, nullptr, 0);
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
            try {
                return std::stod(line.substr(0, line.find(',')));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

// The in-process servers: builds the server, tells the driver its port, waits for every
// client, then feeds `lines` line events, never more than the window ahead of the slowest
// client.
[[noreturn]] void runServer(Shared& shared, const std::string& subject, int clients,
                            std::uint64_t lines, const Options& options, bool memoryOnly) {
    const bool fennock = subject.rfind("fennock", 0) == 0;
    const bool deflate = subject.ends_with("-deflate");
    net::io_context ioc;
    auto work = net::make_work_guard(ioc);
    std::shared_ptr<ServerState> state;
    std::shared_ptr<Listener> listener;
    tcp::acceptor acceptor(ioc);
    std::vector<std::shared_ptr<PerMessageSession>> perMessage;
    std::mutex perMessageMutex;
    std::function<void()> accept;
    if (fennock) {
        state = std::make_shared<ServerState>(
            std::make_shared<fennock::connections::LogConnectionContainer>(
                fennock::connections::ConnectionSpec::make()),
            ServerLimits{});
        listener = std::make_shared<Listener>(ioc, 0, state);
        listener->run();
        shared.port = listener->localPort();
    } else {
        acceptor = tcp::acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
        shared.port = acceptor.local_endpoint().port();
        accept = [&] {
            acceptor.async_accept(net::make_strand(ioc), [&](error_code ec, tcp::socket socket) {
                if (ec) return;
                auto session = std::make_shared<PerMessageSession>(std::move(socket));
                {
                    std::lock_guard lock(perMessageMutex);
                    perMessage.push_back(session);
                }
                session->run(deflate);
                accept();
            });
        };
        accept();
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; ++i) threads.emplace_back([&] { ioc.run(); });
    const long rssBase = statusKib("VmRSS:");
    const long heapBase = static_cast<long>(mallinfo2().uordblks);

    auto openSessions = [&] {
        if (fennock) return static_cast<int>(state->sessions().size());
        std::lock_guard lock(perMessageMutex);
        int open = 0;
        for (const auto& s : perMessage) open += s->open();
        return open;
    };
    while ((openSessions() < clients || shared.upgraded.load() < clients) && !shared.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto fennockSessions =
        fennock ? state->sessions() : std::vector<std::shared_ptr<WebSocketSession>>{};
    while (!shared.go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const long cpuBefore = cpuUs(RUSAGE_SELF);
    shared.startNs = nowNs();
    for (std::uint64_t i = 0; i < lines && !shared.stop; ++i) {
        if (i % 64 == 0) {
            while (i - std::min(i, slowest(shared, clients)) > options.window && !shared.stop) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (fennock) {
            auto event = std::make_shared<const OutgoingMessage>(lineEvent(i));
            for (const auto& session : fennockSessions) session->send(event);
        } else {
            auto event = std::make_shared<const std::string>(lineEvent(i));
            for (const auto& session : perMessage) session->send(event);
        }
    }
    while (slowest(shared, clients) < lines && !shared.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shared.serverCpuUs = cpuUs(RUSAGE_SELF) - cpuBefore;
    shared.serverPeakKib = statusKib("VmHWM:");
    shared.serverRssKib = statusKib("VmRSS:") - rssBase;
    shared.serverHeapBytes = static_cast<long>(mallinfo2().uordblks) - heapBase;
    (void)memoryOnly;
    shared.stop = true;
    _exit(0);
}

Result runOnce(const std::string& subject, int clients, const Options& options,
               bool countSyscalls) {
    const std::uint64_t lines =
        std::max<std::uint64_t>(1000, options.deliveries / static_cast<std::uint64_t>(clients));
    Shared& shared = *makeShared();
    const bool deflate = subject.ends_with("-deflate");
    pid_t server = -1;
    std::filesystem::path dir;
    if (subject == "websocketd") {
        dir =
            std::filesystem::temp_directory_path() / ("fennock-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        { std::ofstream(dir / "log"); }
        // A free port: bind, read it, close, and hand it on.
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        close(probe);
        shared.port = ntohs(address.sin_port);
        server = fork();
        if (server == 0) {
            const std::string port = "--port=" + std::to_string(shared.port.load());
            const std::string file = (dir / "log").string();
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("websocketd", "websocketd", port.c_str(), "--address=127.0.0.1", "tail", "-n",
                   "+1", "-f", file.c_str(), nullptr);
            _exit(127);
        }
        // Listening once a connection goes through.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (up) break;
            usleep(10000);
        }
    } else {
        server = fork();
        if (server == 0) runServer(shared, subject, clients, lines, options, false);
        while (shared.port.load() == 0) usleep(1000);
    }
    const pid_t client = fork();
    if (client == 0) runClients(shared, clients, deflate, lines, options.coalesceUs);

    const auto readyBy = Clock::now() + std::chrono::seconds(60);
    while (shared.upgraded.load() < clients && Clock::now() < readyBy) usleep(1000);
    usleep(200000);  // websocketd starts a tail per client
    const std::string perfOutput = "/tmp/fennock-bench-perf-" + std::to_string(getpid());
    pid_t perf = countSyscalls ? startPerf(server, perfOutput) : -1;
    if (perf > 0) usleep(300000);  // perf attaches
    shared.go = true;

    long websocketdCpu = 0;
    if (subject == "websocketd") {
        shared.startNs = nowNs();
        std::string chunk;
        int fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
        for (std::uint64_t i = 0; i < lines; ++i) {
            chunk += logLine(i);
            chunk += '\n';
            if (chunk.size() >= 65536 - 120 || i + 1 == lines) {
                if (write(fd, chunk.data(), chunk.size()) < 0) break;
                chunk.clear();
            }
        }
        close(fd);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (slowest(shared, clients) < lines && Clock::now() < deadline) usleep(1000);
    Result result;
    result.complete = slowest(shared, clients) >= lines;
    if (perf > 0) {
        const double calls = stopPerf(perf, perfOutput);
        std::filesystem::remove(perfOutput);
        if (calls >= 0) result.syscallsPer1000 = calls * 1000.0 / (double(lines) * clients);
    }
    shared.stop = true;
    if (subject == "websocketd") {
        // Its tails end with it; their time counts through websocketd's wait for them.
        usleep(100000);
        kill(server, SIGTERM);
        rusage usage{};
        int status = 0;
        wait4(server, &status, 0, &usage);
        websocketdCpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L +
                        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        result.peakKib = usage.ru_maxrss;  // the largest single process only
        std::filesystem::remove_all(dir);
    } else {
        waitpid(server, nullptr, 0);
        result.peakKib = shared.serverPeakKib;
    }
    waitpid(client, nullptr, 0);
    const double seconds = double(shared.lastNs.load() - shared.startNs.load()) / 1e9;
    const double delivered = double(lines) * clients;
    result.linesPerSecond = result.complete && seconds > 0 ? delivered / seconds : 0;
    const long cpu = subject == "websocketd" ? websocketdCpu : shared.serverCpuUs.load();
    result.cpuNsPerLine = double(cpu) * 1000.0 / delivered;
    result.deflated = shared.deflated;
    munmap(&shared, sizeof(Shared));
    return result;
}

// Resident memory per idle session: `sessions` clients connect, each session gets 100 line
// events, and the server's growth is divided among them.
void runMemory(const Options& options) {
    for (const std::string subject : {"fennock", "fennock-deflate"}) {
        Shared& shared = *makeShared();
        const pid_t server = fork();
        Options small = options;
        small.window = 1000000;
        if (server == 0) {
            // The base: the server with its threads before any session.
            runServer(shared, subject, options.memorySessions, 100, small, true);
        }
        while (shared.port.load() == 0) usleep(1000);
        const pid_t client = fork();
        if (client == 0) {
            runClients(shared, options.memorySessions, subject.ends_with("-deflate"), 100, 1000);
        }
        while (shared.upgraded.load() < options.memorySessions) usleep(1000);
        shared.go = true;
        while (!shared.stop.load()) usleep(1000);
        waitpid(server, nullptr, 0);
        waitpid(client, nullptr, 0);
        const long growth = shared.serverRssKib.load();
        const double heap = double(shared.serverHeapBytes.load()) / 1024;
        std::printf(
            "memory %-16s sessions=%d deflate=%d rss_growth=%ld KiB (%.1f KiB per "
            "session) heap_in_use_growth=%.0f KiB (%.1f KiB per session) peak=%ld KiB\n",
            subject.c_str(), options.memorySessions, shared.deflated.load(), growth,
            double(growth) / options.memorySessions, heap, heap / options.memorySessions,
            shared.serverPeakKib.load());
        munmap(&shared, sizeof(Shared));
    }
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--syscalls"); ++i) {
        const std::string arg = argv[i];
        if (arg == "--syscalls") {
            options.syscalls = true;
            continue;
        }
        const std::string value = argv[++i];
        if (arg == "--clients") {
            options.clients.clear();
            for (const auto& k : splitList(value)) options.clients.push_back(std::stoi(k));
        } else if (arg == "--deliveries") {
            options.deliveries = std::stoull(value);
        } else if (arg == "--subjects") {
            options.subjects = splitList(value);
        } else if (arg == "--threads") {
            options.threads = std::stoi(value);
        } else if (arg == "--window") {
            options.window = std::stoull(value);
        } else if (arg == "--coalesce-us") {
            options.coalesceUs = std::stoi(value);
        } else if (arg == "--memory") {
            options.memorySessions = std::stoi(value);
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (options.memorySessions > 0) {
        runMemory(options);
        return 0;
    }
    std::printf("%-20s %5s %12s %14s %10s %8s %s\n", "subject", "K", "lines/s", "cpu ns/line",
                "peak KiB", "deflate", options.syscalls ? "syscalls/1000" : "");
    for (int clients : options.clients) {
        for (const auto& subject : options.subjects) {
            if (subject == "websocketd" && system("command -v websocketd >/dev/null") != 0) {
                continue;
            }
            const Result r = runOnce(subject, clients, options, false);
            std::string syscalls;
            if (options.syscalls) {
                const Result counted = runOnce(subject, clients, options, true);
                syscalls = std::to_string(static_cast<long>(counted.syscallsPer1000));
            }
            std::printf("%-20s %5d %12.0f %14.0f %10ld %8d %s%s\n", subject.c_str(), clients,
                        r.linesPerSecond, r.cpuNsPerLine, r.peakKib, r.deflated, syscalls.c_str(),
                        r.complete ? "" : " (incomplete)");
            std::fflush(stdout);
        }
    }
    return 0;
}
