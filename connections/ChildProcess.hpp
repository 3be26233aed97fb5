#pragma once
// An owning handle for one child process started without a shell, in its own process group.
// Destroying the handle ends the whole group and reaps the child, so no process started for
// the program can outlive its owner (the destructor waits for the killed child, which takes
// moments).
//
// Nor can one outlive the program: every group is in the ChildRegistry, which each way of
// ending the program walks, and the kernel kills the child itself (PR_SET_PDEATHSIG) when the
// program dies in a way nothing can catch (SIGKILL, a crash). What such a child started
// itself in its group is reached only by the registry. Children are made by one spawner
// thread that lives as long as the program, because the kernel ties that signal to the thread
// that made the child.
//
// The child gets default signal dispositions and an empty signal mask, standard input a pipe
// that receives nothing, and no descriptor of the program besides its three standard ones.
//
// One thread may read standard output and another standard error while any thread calls
// interruptReads(), killGroup(), wait() or alive(). Used by the process source, the per-line
// container's listing command, the "hostname" command and the browser launcher.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fennock::connections {

class ChildProcess {
  public:
    enum class Output { Pipe, Discard, Inherit, MergeIntoStdout };

    struct Options {
        Output stdoutMode = Output::Pipe;     // Pipe or Discard
        Output stderrMode = Output::Discard;  // Discard, Inherit, Pipe or MergeIntoStdout
        bool stdinPipe = true;                // a pipe that receives nothing (else /dev/null)
        // False for a child meant to outlive the program (the browser opened for the user):
        // only its handle ends it.
        bool endsWithProgram = true;
    };

    // Starts argv[0] (looked up on PATH) with the program's environment and working
    // directory. A program that cannot be started is an IOError whose message names it:
    // Cannot run program "x": No such file or directory.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    // Reads from standard output; blocks until data, the end of the output (0), or
    // interruptReads() (0 as well). A read error is an IOError.
    std::size_t readStdout(char* buffer, std::size_t size);
    // Reads standard error the same way (when it is a pipe).
    std::size_t readStderr(char* buffer, std::size_t size);
    // Wakes every blocked read and makes later reads answer 0, even while some grandchild
    // still holds the pipe open. Safe from any thread.
    void interruptReads();

    // Sends SIGKILL to the whole process group (also what a pipeline left in it after the
    // child itself ended).
    void killGroup();
    // Waits for the child to end, reaps it and answers its exit status (128 + signal when
    // killed); later calls answer the same status. Several threads may wait at once.
    int wait();
    // Whether the child is still running. An ended child is left unreaped until wait() or
    // the destructor: while it is, its id cannot be reused, so a later killGroup() cannot
    // reach an unrelated process group.
    bool alive();

    // Gives the child up without ending it: the child and whatever it left in its group run
    // on, the child is reaped when it ends (no zombie), and the group stays in the
    // ChildRegistry until its last process has ended, so the program's own end still ends
    // it. Used for a listing command whose output has ended: a helper it started is no
    // concern of the program's until then.
    static void leaveRunning(std::unique_ptr<ChildProcess> child);

    // Whether the child has ended (it is reaped then) and no process of its group is left.
    bool groupEnded();

  private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fennock::connections
