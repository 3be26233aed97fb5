#pragma once
// The part of starting a child process that runs between the clone and the exec.
//
// posix_spawn cannot ask the kernel to end the child with the program (PR_SET_PDEATHSIG), so
// ChildProcess starts children itself: clone(CLONE_VM | CLONE_VFORK), as posix_spawn does,
// and in the child only raw system calls on memory the parent prepared. That code shares the
// program's memory without being one of its threads, so it is compiled without sanitizer
// instrumentation (see CMakeLists.txt) and calls nothing that a sanitizer intercepts.
//
// Called only by ChildProcess, on its spawner thread, which blocks every signal (so no handler
// of the program can run in the child before the child resets them).

#include <sys/types.h>

#include <cstddef>

namespace fennock::connections {

// Everything the child needs, made before the clone.
struct SpawnPlan {
    // What a standard descriptor of the child becomes: a descriptor of the program (3 or
    // above) to copy, or one of these.
    static constexpr int kDevNull = -1;
    static constexpr int kInherit = -2;
    static constexpr int kSameAsStdout = -3;  // standard error only

    const char* const* candidates = nullptr;  // paths to exec in turn (the PATH search)
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {kInherit, kInherit, kInherit};
    // Ask the kernel to kill the child when the spawning thread ends, and give up when the
    // program (`parent`) has already ended before the request was made.
    bool dieWithParent = true;
    pid_t parent = -1;

    int error = 0;  // written by the child: why no candidate could be run
};

// Starts the child on `stack` (grows down from stack + stackSize) and returns its pid once it
// has called exec or given up, or -1 with errno when no process could be made. When the child
// gave up, it has ended with status 127 (still to be reaped) and `plan.error` says why.
pid_t spawnChild(SpawnPlan& plan, char* stack, std::size_t stackSize);

}  // namespace fennock::connections
