#pragma once
// An owning handle for one child process started without a shell (posix_spawn), in its own
// process group. Destroying the handle ends the whole group and reaps the child, so no
// process started for the program can outlive its owner.
//
// Used by the process source, the per-line container's listing command, the "hostname"
// command and the browser launcher.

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
        Output stdoutMode = Output::Pipe;   // Pipe or Discard
        Output stderrMode = Output::Discard;  // Discard, Inherit, Pipe or MergeIntoStdout
        bool stdinPipe = true;              // a pipe that receives nothing (else /dev/null)
    };

    // Starts argv[0] (looked up on PATH) with the program's environment and working
    // directory. A program that cannot be started is an IOError whose message names it.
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

    // Sends SIGKILL to the whole process group.
    void killGroup();
    // Waits for the child to end and answers its exit status (128 + signal when killed).
    int wait();
    // Whether the child is still running (reaps it when it has ended).
    bool alive();

private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fennock::connections
