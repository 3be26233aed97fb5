/*
 * Starts a program as a child in a process group of its own, later ends it and sums what the
 * kernel says it used, and reads figures of live processes from /proc. prepareDriver comes before
 * the first start, so that orphaned descendants are handed to this process. stop then signals the
 * group and reaps until no child is left, adding up one usage record per reaped process. The /proc
 * readers keep no state and answer for a process that has vanished with an empty or fixed value.
 */
#include "bench/drivers/Subject.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fennock::bench {
namespace {

// Reads errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The record from wait4 also holds the time of descendants the process had itself waited for, so
// that time arrives with their parent although they don't raise the process count.
void add(Usage& total, const rusage& ru) {
    total.userSeconds += seconds(ru.ru_utime);
    total.systemSeconds += seconds(ru.ru_stime);
    total.maxRssKiB = std::max(total.maxRssKiB, ru.ru_maxrss);
    ++total.processes;
}

// The fields of /proc/PID/stat after the command name, 1-based as proc(5) counts them from
// "state" (field 3) on; empty when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and parentheses, so only the last ')' ends it.
    // For "42 (a) b) S 7" the text from "S" on is split, giving fields[3] = "S" and fields[4] =
    // "7", the parent id.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> fields{"", "", ""};  // pid and comm stand before "state"
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

// The processes whose parent is `parent`: after a subject ended, the ones it left behind.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> result;
    DIR* dir = opendir("/proc");
    if (!dir) return result;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that aren't process ids, such as "self", where strtol stops before the end
        // of the name.
        if (*end != '\0' || pid <= 0) continue;
        const auto fields = statFields(static_cast<pid_t>(pid));
        if (fields.size() > 4 && std::stol(fields[4]) == parent) {
            result.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

void Subject::prepareDriver() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl(PR_SET_CHILD_SUBREAPER)");
    rlimit files{};
    // Children inherit the raised soft limit through fork and exec. Failure to raise it is
    // tolerated.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A subject that ends early must not end the driver through a broken pipe.
    signal(SIGPIPE, SIG_IGN);
}

Subject::Subject(const std::vector<std::string>& argv, const SubjectOptions& options) {
    if (argv.empty()) throw std::invalid_argument("no command to run");
    int pipeFds[2] = {-1, -1};
    if (options.pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
    const std::string errPath = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
    // Close-on-exec keeps these descriptors out of the subject. The copies dup2 makes below don't
    // carry the flag, so 0, 1 and 2 survive the exec.
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (errFd < 0 || nullFd < 0) fail("open " + errPath);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    started_ = Clock::now();
    // The parent-death signal requested in the child is tied to the thread that forks here, so
    // that thread has to live as long as the subject should.
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        // Should the driver die without stopping it, the subject must not run on unseen.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // An ignored signal stays ignored across exec, so the driver's own setting is undone for
        // the subject.
        signal(SIGPIPE, SIG_DFL);
        dup2(nullFd, 0);
        dup2(options.pipeStdout ? pipeFds[1] : nullFd, 1);
        dup2(errFd, 2);
        execvp(args[0], args.data());
        // Reached only if exec failed. Standard error is already redirected, so the message lands
        // in the subject's error file, and _exit skips the exit handlers copied from the driver.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so that the group exists before the first kill
    close(errFd);
    close(nullFd);
    if (options.pipeStdout) {
        // While the driver held a write end of its own, reading out_ would never reach end of
        // file.
        close(pipeFds[1]);
        out_ = pipeFds[0];
    }
}

Subject::~Subject() {
    if (running()) {
        try {
            stop(std::chrono::milliseconds(500));
        } catch (...) {
        }
    }
    if (out_ >= 0) close(out_);
}

// A second call returns an all-zero Usage.
Usage Subject::stop(std::chrono::milliseconds grace) {
    Usage total;
    if (!running()) return total;
    kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    bool killed = false;
    // Reap the subject and whatever was left to the driver, until no child is left.
    while (true) {
        rusage ru{};
        int status = 0;
        // Waits for any child, not just the subject, so another child of the driver has to be
        // waited for before stop, or it is reaped and counted here.
        const pid_t done = wait4(-1, &status, WNOHANG, &ru);
        if (done > 0) {
            if (done == pid_) reaped_ = true;
            add(total, ru);
            continue;
        }
        if (done < 0 && errno == ECHILD) break;
        if (done < 0 && errno != EINTR) fail("wait4");
        if (!killed && Clock::now() >= deadline) {
            // Past the grace time everything still there is ended for good: the group, and
            // processes in groups of their own that were reparented to the driver.
            kill(-pid_, SIGKILL);
            for (pid_t orphan : childrenOf(getpid())) kill(orphan, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Also covers a subject whose status was collected elsewhere, as by a waitpid on pid(): the
    // loop then ends through ECHILD without meeting pid_.
    reaped_ = true;
    return total;
}

std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    DIR* dir = opendir("/proc");
    if (!dir) return {root};
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const auto fields = statFields(static_cast<pid_t>(pid));
        if (fields.size() > 4) children.emplace(std::stol(fields[4]), static_cast<pid_t>(pid));
    }
    closedir(dir);
    std::vector<pid_t> tree{root};
    // The vector is its own breadth-first queue. With 11 and 12 under 10, and 13 under 11, it
    // grows from 10 to 10, 11, 12, 13. An index is used because push_back may move the elements.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

long procStatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon keeps "Pss" or "VmRSS" from matching a longer name. From "VmRSS:   1234 kB" stol
    // skips the blanks and stops at the unit, giving 1234.
    const std::string key = field + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

long procSmapsRollup(pid_t pid, const std::string& field) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    const std::string key = field + ":";
    while (std::getline(rollup, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

double procCpuSeconds(pid_t pid, bool withChildren) {
    const auto fields = statFields(pid);
    // Index 17 is the highest one read. A process that is gone counts as 0 here, not -1.
    if (fields.size() < 18) return 0;
    // utime 14, stime 15, cutime 16, cstime 17, in clock ticks.
    double ticks = std::stod(fields[14]) + std::stod(fields[15]);
    if (withChildren) ticks += std::stod(fields[16]) + std::stod(fields[17]);
    // With 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long procReadWriteCalls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0, total = 0;
    int found = 0;
    while (io >> key >> value) {
        if (key == "syscr:" || key == "syscw:") {
            total += value;
            ++found;
        }
    }
    // Half a sum would pass for a real count, so both counters must have been read.
    return found == 2 ? total : -1;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace fennock::bench
