/*
 * Runs programs as child processes with captured output, and gives tests temporary folders, file
 * helpers, environment changes and polling. A Process forks and execs in its constructor; two
 * reader threads then append to out_ and err_ under mutex_ and signal cv_, on which the waitFor
 * methods sleep. wait() reaps the child and then gives the readers time to collect the last
 * output. run() does all of this in one call, while startFennock() hands back the live Process,
 * whose destructor kills whatever is left.
 */
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fennock::test {
namespace fs = std::filesystem;

std::string fennockBinary() {
    const char* path = std::getenv("FENNOCK_BINARY");
    return path != nullptr ? path : FENNOCK_DEFAULT_BINARY;
}

fs::path sourceDir() {
    const char* path = std::getenv("FENNOCK_SOURCE_DIR");
    return path != nullptr ? path : FENNOCK_DEFAULT_SOURCE_DIR;
}

TempDir::TempDir() {
    // mkdtemp() replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "fennock-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves symbolic links, so the path matches what a program reports as its working folder.
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    // The error_code overloads keep file system errors from throwing out of the destructor.
    std::error_code ec;
    // Make everything removable again (tests take permissions away).
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A folder gets its permissions back before the increment tries to descend into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

void appendFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << content;
}

std::string readFile(const fs::path& file) {
    // A file that cannot be opened reads as empty; processesWithArgument() relies on this when a
    // process ends during its scan.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::vector<std::string> environmentFor(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first equals sign: "A=b=c" gives the name "A" and the value "b=c".
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removal comes first, so a name in both unsetEnv and env ends up set.
    for (const auto& name : options.unsetEnv) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> result;
    for (const auto& [k, v] : env) result.push_back(k + "=" + v);
    return result;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
    // The fourth pipe reports a failed start. Close-on-exec shuts its write end when the exec
    // succeeds, so the parent reads end of file, or else the errno the child wrote.
    int in[2], out[2], err[2], failed[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is made before the fork: between fork and exec it may only
    // make system calls.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers refer into argStrings, which must not change from here until the exec.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = environmentFor(options);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that fails, or is killed, takes the program with it: the kernel sends SIGKILL
        // when the thread that started it ends. If that happened before the request was made,
        // the parent is already another process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the signal mask survive an exec, so both are reset to keep the test
        // runner's settings out of the program.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        // dup2() leaves close-on-exec off on the copies, so descriptors 0, 1 and 2 stay open in
        // the program while the pipe originals close.
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
            (cwd != nullptr && ::chdir(cwd) != 0)) {
            int error = errno;
            (void)!::write(failed[1], &error, sizeof error);
            ::_exit(127);
        }
        ::execvpe(program.c_str(), argv.data(), envp.data());
        // Reached only when the exec failed, since a successful one does not return.
        int error = errno;
        (void)!::write(failed[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved at once, as the calls below may change errno. The parent must also close its copy of
    // failed[1], or the read below would never see the end of the pipe.
    const int forkError = errno;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(failed[1]);
    int childError = 0;
    ssize_t reported = 0;
    if (pid_ > 0) {
        // Closed by the exec; an errno arrives when the program could not be started.
        do {
            reported = ::read(failed[0], &childError, sizeof childError);
        } while (reported < 0 && errno == EINTR);
    }
    ::close(failed[0]);
    if (pid_ < 0 || reported > 0) {
        // Reaped here because the destructor does not run when a constructor throws.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program + ": " +
                                 std::strerror(pid_ < 0 ? forkError : childError));
    }
    inFd_ = in[1];
    // Runs on each reader thread. The read is done without the lock, so a silent program does not
    // block out() or err(); end of file or an error marks the stream closed and wakes the waiters.
    auto pump = [this](int fd, std::string Process::*buffer, bool Process::*closed) {
        char chunk[8192];
        while (true) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                this->*closed = true;
                cv_.notify_all();
                break;
            }
            (this->*buffer).append(chunk, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
    };
    outReader_ = std::thread(pump, out[0], &Process::out_, &Process::outClosed_);
    errReader_ = std::thread(pump, err[0], &Process::err_, &Process::errClosed_);
    // Written only after the readers have started: a program that fills its output pipe before
    // reading all its input would otherwise block, and so would we.
    if (options.input) {
        write(*options.input);
        closeInput();
    }
}

Process::~Process() {
    // The negative pid addresses the whole process group. Descendants must go too, since one that
    // still held an output pipe would keep the joins below waiting.
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        wait(10s);
    } else {
        ::kill(-pid_, SIGKILL);  // anything the program left in its group
    }
    closeInput();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// The condition runs with mutex_ held and should use only the text it is given, because out() and
// err() lock the same mutex.
bool Process::waitFor(const std::string& which, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::string& buffer = which == "out" ? out_ : err_;
    const bool& closed = which == "out" ? outClosed_ : errClosed_;
    // A closed stream ends the wait early, as no more text can come. The condition is then tested
    // once more, so text that arrived just before the end still counts.
    cv_.wait_for(lock, timeout, [&] { return done(buffer) || closed; });
    return done(buffer);
}

bool Process::waitForOut(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
    return waitFor("out", done, timeout);
}

bool Process::waitForErr(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
    return waitFor("err", done, timeout);
}

bool Process::waitForOutText(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForOut([&](const std::string& s) { return s.find(text) != std::string::npos; },
                      timeout);
}

bool Process::waitForErrText(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForErr([&](const std::string& s) { return s.find(text) != std::string::npos; },
                      timeout);
}

void Process::write(const std::string& text) {
    std::string_view rest = text;
    // A pipe may take only part of the text, so the loop goes on with the rest. An error other
    // than EINTR drops what remains without a report.
    while (inFd_ >= 0 && !rest.empty()) {
        ssize_t n = ::write(inFd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Process::closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(status);
            // Let the readers collect the last output.
            std::unique_lock lock(mutex_);
            // Bounded, because a descendant that inherited the pipes can keep them open after the
            // child has ended.
            cv_.wait_for(lock, 5s, [&] { return outClosed_ && errClosed_; });
            return status_;
        }
        if (r < 0) return std::nullopt;
        // A time-out leaves the child running, and wait() may be called again.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    RunOptions o = options;
    // With input set, the constructor closes the pipe after writing, so a program that reads
    // standard input sees its end instead of waiting.
    if (!o.input) o.input = "";
    Process p(program, args, o);
    RunResult result;
    auto status = p.wait(options.timeout);
    // -1 stands for a time-out; the output so far is still returned, and the destructor of p kills
    // the program.
    result.status = status ? *status : -1;
    result.out = p.out();
    result.err = p.err();
    return result;
}

RunResult runFennock(const std::vector<std::string>& args, const RunOptions& options) {
    return run(fennockBinary(), args, options);
}

std::unique_ptr<Process> startFennock(const std::vector<std::string>& args,
                                      const RunOptions& options) {
    return std::make_unique<Process>(fennockBinary(), args, options);
}

std::vector<pid_t> processesWithArgument(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = readFile(entry.path() / "cmdline");
        std::string stat = readFile(entry.path() / "stat");
        // Zombies are reaped by their parent; they hold nothing.
        auto close = stat.rfind(')');
        // The command name stands in parentheses and may itself contain some, hence the search for
        // the last one. In "42 (sh) Z 1" it is at index 6 and the state at 8.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            continue;
        }
        // Arguments are separated by zero bytes in cmdline, so the marker has to lie within a
        // single argument.
        if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name saves its value, so after several changes the destructor
    // still restores the original. nullopt records that the variable was not set.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname() then reveals. The socket is
    // closed before returning so that the caller can bind the port.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::optional<int> inOwnMountNamespace(const std::function<int()>& body) {
    // Reserved for a failed setup: a body that returns 77 itself is also reported as nullopt.
    constexpr int kNoNamespace = 77;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Mounts are made private because a new namespace may still share mount events with the
        // old one, and the body's mounts would then show outside.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(kNoNamespace);
        }
        // Stays 99 when the body throws. The child leaves through _exit(), so the exit handlers
        // copied from the test process do not run twice.
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = decodeStatus(status);
    if (code == kNoNamespace) return std::nullopt;
    return code;
}

bool setImmutable(const fs::path& path, bool immutable) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // The current flags are read first so that only the immutable bit changes. The result is false
    // when the file system or the caller's privileges do not allow it.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace fennock::test
