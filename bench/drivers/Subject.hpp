#pragma once
// The program a benchmark measures, started by a driver as its child. It runs in a process
// group of its own, so stopping it reaches whatever it started in that group. Its resource use
// comes from the kernel: the driver is a child subreaper, so a process the subject started and
// left behind is reaped by the driver too and its time counts for the subject. Used from the
// driver's main thread; the /proc readers below may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fennock::bench {

using Clock = std::chrono::steady_clock;

struct Usage {
    double userSeconds = 0;
    double systemSeconds = 0;
    // The largest resident set of any process reaped (the kernel keeps no sum).
    long maxRssKiB = 0;
    int processes = 0;  // processes reaped, the subject included

    double cpuSeconds() const { return userSeconds + systemSeconds; }
};

struct SubjectOptions {
    bool pipeStdout = true;       // else standard output goes to /dev/null
    std::string stderrPath = "";  // empty: /dev/null
};

class Subject {
  public:
    // Makes the calling process a child subreaper and lifts its open-file limit to the hard
    // limit (subjects that follow a thousand files need it); call once before any start.
    static void prepareDriver();

    Subject(const std::vector<std::string>& argv, const SubjectOptions& options);
    ~Subject();
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the subject's standard output, or -1.
    int outFd() const { return out_; }
    Clock::time_point started() const { return started_; }

    // Ends the subject's process group (SIGTERM, then SIGKILL after the grace time) and reaps
    // it and every process left to the driver; the sum of their usage.
    Usage stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    bool running() const { return pid_ > 0 && !reaped_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    Clock::time_point started_;
};

// The subject and every process below it, found through the parent ids in /proc.
std::vector<pid_t> processTree(pid_t root);

// A field of /proc/PID/status ("VmRSS", "VmHWM", "Threads"), its number; -1 when unreadable.
long procStatusField(pid_t pid, const std::string& field);
// "Pss" or "Rss" of /proc/PID/smaps_rollup in KiB; -1 when unreadable.
long procSmapsRollup(pid_t pid, const std::string& field);
// User plus system time of a process from /proc/PID/stat, in seconds (clock-tick precision);
// with children, also the time of the children it has reaped.
double procCpuSeconds(pid_t pid, bool withChildren = false);
// syscr + syscw of /proc/PID/io: the read- and write-family calls; -1 when unreadable.
long long procReadWriteCalls(pid_t pid);

double secondsBetween(Clock::time_point from, Clock::time_point to);

// The machine's load averages, as /proc/loadavg gives them.
std::string loadAverage();

}  // namespace fennock::bench
