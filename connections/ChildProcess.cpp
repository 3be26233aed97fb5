#include "connections/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/Errors.hpp"

extern char** environ;

namespace fennock::connections {
namespace {

std::string errnoText(int error) { return std::generic_category().message(error); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose both ends are closed on exec; the child gets its end through dup2, which
// clears the flag on the copy only.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        int error = errno;
        throw IOError("Cannot create a pipe: " + errnoText(error));
    }
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Owns a posix_spawn attribute and file-action set for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int stdinFd = -1;   // our write end; never written, so the child reads nothing
    int stdoutFd = -1;  // our read ends, non-blocking: reads wait in poll()
    int stderrFd = -1;
    int wakeFd = -1;  // an eventfd that becomes readable once and stays so

    std::atomic<bool> interrupted{false};

    std::mutex waitMutex;  // guards reaped and status
    bool reaped = false;
    int status = -1;

    ~Impl() {
        closeFd(stdinFd);
        closeFd(stdoutFd);
        closeFd(stderrFd);
        closeFd(wakeFd);
    }

    std::size_t read(int fd, char* buffer, std::size_t size) {
        if (fd < 0) return 0;
        while (!interrupted.load(std::memory_order_acquire)) {
            // Read first and poll only when the pipe is empty: under load this halves the
            // system calls per chunk.
            ssize_t n = ::read(fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                int error = errno;
                throw IOError("Cannot read the output of process " + std::to_string(pid) + ": " +
                              errnoText(error));
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno != EINTR) {
                int error = errno;
                throw IOError("Cannot wait for the output of process " + std::to_string(pid) +
                              ": " + errnoText(error));
            }
            if (r > 0 && fds[1].revents != 0) break;
        }
        return 0;
    }
};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const Options& options) {
    if (argv.empty()) throw IOError("Cannot run program: the command is empty");
    const std::string& program = argv.front();

    auto impl = std::make_unique<Impl>();
    // Ends handed to the child; closed here once it has them.
    int childIn = -1, childOut = -1, childErr = -1;
    struct CloseChildEnds {
        int* fds[3];
        ~CloseChildEnds() {
            for (int* fd : fds) closeFd(*fd);
        }
    } closeChildEnds{{&childIn, &childOut, &childErr}};

    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        int error = errno;
        throw IOError("Cannot create an event descriptor: " + errnoText(error));
    }

    SpawnSetup setup;
    auto& actions = setup.actions;
    int fds[2];
    if (options.stdinPipe) {
        makePipe(fds);
        childIn = fds[0];
        impl->stdinFd = fds[1];
        posix_spawn_file_actions_adddup2(&actions, childIn, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.stdoutMode == Output::Pipe) {
        makePipe(fds);
        impl->stdoutFd = fds[0];
        childOut = fds[1];
        posix_spawn_file_actions_adddup2(&actions, childOut, STDOUT_FILENO);
    } else if (options.stdoutMode == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    switch (options.stderrMode) {
        case Output::Pipe:
            makePipe(fds);
            impl->stderrFd = fds[0];
            childErr = fds[1];
            posix_spawn_file_actions_adddup2(&actions, childErr, STDERR_FILENO);
            break;
        case Output::MergeIntoStdout:
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
            break;
        case Output::Discard:
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            break;
        case Output::Inherit:
            break;
    }
    // Descriptors that other parts of the program opened without O_CLOEXEC must not leak
    // into the child either (a leaked pipe end would keep some reader from ever ending).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child gets a group of its own, so that one kill reaches a whole pipeline, and a
    // clean signal state: the program blocks SIGINT and SIGTERM in every thread and ignores
    // SIGPIPE, and a child would inherit both.
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw IOError("Cannot run program \"" + program + "\": " + errnoText(rc));
    impl->pid = pid;
    for (int fd : {impl->stdoutFd, impl->stderrFd}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    // Killing before reaping: while the child is unreaped its id cannot be reused, so the
    // group kill cannot reach an unrelated group.
    bool reaped;
    {
        std::lock_guard lock(impl_->waitMutex);
        reaped = impl_->reaped;
    }
    if (!reaped) killGroup();
    interruptReads();
    wait();
    // What the child left in its group (a pipeline's other commands) goes too; after a reap
    // the id stays reserved for as long as any of them lives.
    if (reaped) killGroup();
}

pid_t ChildProcess::pid() const { return impl_->pid; }

std::size_t ChildProcess::readStdout(char* buffer, std::size_t size) {
    return impl_->read(impl_->stdoutFd, buffer, size);
}

std::size_t ChildProcess::readStderr(char* buffer, std::size_t size) {
    return impl_->read(impl_->stderrFd, buffer, size);
}

void ChildProcess::interruptReads() {
    if (impl_->interrupted.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(impl_->wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void ChildProcess::killGroup() { ::kill(-impl_->pid, SIGKILL); }

int ChildProcess::wait() {
    while (true) {
        {
            std::lock_guard lock(impl_->waitMutex);
            if (impl_->reaped) return impl_->status;
        }
        // Wait without reaping, outside the lock, so that alive() never blocks behind a wait
        // and several threads may wait at once; the reap itself happens once, under the lock.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard lock(impl_->waitMutex);
        if (impl_->reaped) return impl_->status;
        int status = 0;
        pid_t done = ::waitpid(impl_->pid, &status, WNOHANG);
        if (done == impl_->pid) {
            impl_->reaped = true;
            impl_->status = decodeStatus(status);
        } else if (done < 0 && errno == ECHILD) {
            // Reaped behind our back (SIGCHLD ignored): nothing is left to wait for.
            impl_->reaped = true;
            impl_->status = -1;
        }
    }
}

bool ChildProcess::alive() {
    std::lock_guard lock(impl_->waitMutex);
    if (impl_->reaped) return false;
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0) return errno == EINTR;
    return info.si_pid == 0;
}

}  // namespace fennock::connections
