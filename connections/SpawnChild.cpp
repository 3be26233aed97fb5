#include "connections/SpawnChild.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// glibc's clone under its other name: ThreadSanitizer intercepts clone() and handles it like a
// fork, which the child here does not need (it never enters the sanitizer's runtime) and after
// which it reports races that are none on the memory the spawner shares with its callers.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace fennock::connections {
namespace {

// The kernel's own sigaction layout (the system call takes this, not libc's struct).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr long kSigsetBytes = sizeof(unsigned long);
constexpr int kLastSignal = 64;

[[noreturn]] void giveUp(SpawnPlan& plan, int error) {
    plan.error = error;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

bool copyInto(int from, int to) {
    if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
    return ::syscall(SYS_dup3, from, to, 0) >= 0;
}

int childMain(void* argument) {
    SpawnPlan& plan = *static_cast<SpawnPlan*>(argument);
    if (plan.dieWithParent) {
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The program ended before the request: the kernel will never send the signal.
        if (::syscall(SYS_getppid) != plan.parent) giveUp(plan, ESRCH);
    }
    // A group of its own, so that one kill reaches a whole pipeline.
    if (::syscall(SYS_setpgid, 0, 0) != 0) giveUp(plan, errno);
    // Every signal is still blocked (the spawner thread blocks them all): reset the handlers
    // first, then open the mask, so no handler of the program ever runs here.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= kLastSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes);
    }
    for (int fd = 0; fd < 3; ++fd) {
        const int from = plan.stdio[fd];
        if (from == SpawnPlan::kInherit) continue;
        if (from == SpawnPlan::kSameAsStdout) {
            if (!copyInto(STDOUT_FILENO, fd)) giveUp(plan, errno);
        } else if (from == SpawnPlan::kDevNull) {
            const long opened =
                ::syscall(SYS_openat, AT_FDCWD, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened < 0 || !copyInto(static_cast<int>(opened), fd)) giveUp(plan, errno);
            if (opened > 2) ::syscall(SYS_close, opened);
        } else if (!copyInto(from, fd)) {
            giveUp(plan, errno);
        }
    }
    // No descriptor of the program besides the three: a leaked pipe end would keep some
    // reader from ever seeing the end of its output.
    if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
        for (long fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    }
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);

    // The rules of execvp: a missing file goes on to the next folder of PATH, a file that may
    // not be run is remembered, anything else ends the search.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* path = plan.candidates; *path != nullptr; ++path) {
        ::syscall(SYS_execve, *path, plan.argv, plan.envp);
        const int failed = errno;
        if (failed == EACCES) {
            denied = true;
        } else if (failed != ENOENT && failed != ENOTDIR && failed != ESTALE && failed != ENODEV &&
                   failed != ETIMEDOUT) {
            error = failed;
            break;
        }
    }
    giveUp(plan, denied && error == ENOENT ? EACCES : error);
}

}  // namespace

pid_t spawnChild(SpawnPlan& plan, char* stack, std::size_t stackSize) {
    // The stack grows down; keep its top 16-byte aligned.
    auto top = reinterpret_cast<std::uintptr_t>(stack + stackSize) & ~std::uintptr_t{15};
    return ::__clone(childMain, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD,
                     &plan);
}

}  // namespace fennock::connections
