#include "connections/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/Errors.hpp"
#include "base/ThreadOwner.hpp"
#include "connections/ChildRegistry.hpp"
#include "connections/SpawnChild.hpp"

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

// A descriptor handed to the child must not be one of the three it is copied onto.
int aboveStdio(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    ::close(fd);
    if (moved < 0) throw IOError("Cannot create a pipe: " + errnoText(error));
    return moved;
}

// The paths execvp would try for `program`, in order.
std::vector<std::string> candidatePaths(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    while (true) {
        const auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        // An empty entry is the working directory.
        candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return candidates;
}

// Every child is started by one thread that lives as long as the program: the kernel's
// "kill the child when its parent ends" follows the thread that made the child, and the
// threads that ask for children (a rebuild, a web worker) come and go. The spawner blocks
// every signal, so none can reach a handler of the program inside the child. It is made on
// first use and never destroyed, so it outlives every thread that may still call it while the
// process ends. Between spawns it looks after the children left running: it reaps each when
// it ends and drops its handle once its whole group has ended.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    void keep(std::unique_ptr<ChildProcess> child) {
        std::lock_guard lock(mutex_);
        left_.push_back(std::move(child));
        changed_.notify_all();
    }

    // Runs the plan on the spawner thread; the pid, or -1 with the errno of the clone.
    pid_t spawn(SpawnPlan& plan, int& error) {
        Job job{&plan};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.done; });
        error = job.error;
        return job.pid;
    }

  private:
    struct Job {
        SpawnPlan* plan;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Spawner() {
        std::thread([this] { run(); }).detach();
    }

    [[noreturn]] void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        setCurrentThreadName("spawner");
        std::vector<char> stack(kChildStackBytes);
        while (true) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                while (jobs_.empty()) {
                    if (left_.empty()) {
                        changed_.wait(lock);
                    } else if (!changed_.wait_for(lock, kLeftPoll,
                                                  [&] { return !jobs_.empty(); })) {
                        lookAfterLeft(lock);
                    }
                }
                job = jobs_.front();
                jobs_.pop_front();
            }
            const pid_t pid = spawnChild(*job->plan, stack.data(), stack.size());
            const int error = errno;
            std::lock_guard lock(mutex_);
            job->pid = pid;
            job->error = error;
            job->done = true;
            changed_.notify_all();
        }
    }

    // Reaps the children left running that have ended, and lets go of those whose whole
    // group has ended. The handles go outside the lock.
    void lookAfterLeft(std::unique_lock<std::mutex>& lock) {
        std::vector<std::unique_ptr<ChildProcess>> done;
        for (auto it = left_.begin(); it != left_.end();) {
            if ((*it)->groupEnded()) {
                done.push_back(std::move(*it));
                it = left_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        done.clear();
        lock.lock();
    }

    // The child runs only a few system calls before its exec.
    static constexpr std::size_t kChildStackBytes = 64 * 1024;
    // How soon an ended child that was left running is reaped.
    static constexpr auto kLeftPoll = std::chrono::milliseconds(500);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
    std::vector<std::unique_ptr<ChildProcess>> left_;
};

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int stdinFd = -1;   // our write end; never written, so the child reads nothing
    int stdoutFd = -1;  // our read ends, non-blocking: reads wait in poll()
    int stderrFd = -1;
    int wakeFd = -1;          // an eventfd that becomes readable once and stays so
    bool registered = false;  // in the ChildRegistry until the handle goes
    bool groupGone = false;   // reaped, and no process of its group is left: nothing to kill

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

    SpawnPlan plan;
    int fds[2];
    if (options.stdinPipe) {
        makePipe(fds);
        impl->stdinFd = fds[1];
        childIn = aboveStdio(fds[0]);
        plan.stdio[STDIN_FILENO] = childIn;
    } else {
        plan.stdio[STDIN_FILENO] = SpawnPlan::kDevNull;
    }
    if (options.stdoutMode == Output::Pipe) {
        makePipe(fds);
        impl->stdoutFd = fds[0];
        childOut = aboveStdio(fds[1]);
        plan.stdio[STDOUT_FILENO] = childOut;
    } else if (options.stdoutMode == Output::Discard) {
        plan.stdio[STDOUT_FILENO] = SpawnPlan::kDevNull;
    }
    switch (options.stderrMode) {
        case Output::Pipe:
            makePipe(fds);
            impl->stderrFd = fds[0];
            childErr = aboveStdio(fds[1]);
            plan.stdio[STDERR_FILENO] = childErr;
            break;
        case Output::MergeIntoStdout:
            plan.stdio[STDERR_FILENO] = SpawnPlan::kSameAsStdout;
            break;
        case Output::Discard:
            plan.stdio[STDERR_FILENO] = SpawnPlan::kDevNull;
            break;
        case Output::Inherit:
            break;
    }

    const std::vector<std::string> paths = candidatePaths(program);
    std::vector<const char*> candidates;
    for (const auto& p : paths) candidates.push_back(p.c_str());
    candidates.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    plan.candidates = candidates.data();
    plan.argv = args.data();
    plan.envp = environ;
    plan.dieWithParent = options.endsWithProgram;
    plan.parent = ::getpid();

    int error = 0;
    const pid_t pid = Spawner::instance().spawn(plan, error);
    if (pid < 0) throw IOError("Cannot run program \"" + program + "\": " + errnoText(error));
    if (plan.error != 0) {
        ::waitpid(pid, nullptr, 0);
        throw IOError("Cannot run program \"" + program + "\": " + errnoText(plan.error));
    }
    impl->pid = pid;
    if (options.endsWithProgram) {
        ChildRegistry::add(pid);
        impl->registered = true;
    }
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
    if (reaped && !impl_->groupGone) killGroup();
    if (impl_->registered) ChildRegistry::remove(impl_->pid);
}

void ChildProcess::leaveRunning(std::unique_ptr<ChildProcess> child) {
    if (child) Spawner::instance().keep(std::move(child));
}

bool ChildProcess::groupEnded() {
    if (alive()) return false;
    wait();
    // The group's id cannot be taken by another process while any member lives, so this
    // answer is about this group.
    if (::kill(-impl_->pid, 0) == 0 || errno != ESRCH) return false;
    impl_->groupGone = true;
    return true;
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
