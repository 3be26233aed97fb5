#include "connections/ProcessLogConnection.hpp"

#include <atomic>
#include <span>
#include <stop_token>
#include <vector>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "base/Verbose.hpp"
#include "connections/ChildProcess.hpp"
#include "connections/LogConnectionParser.hpp"
#include "connections/SourceBatch.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::connections {
namespace {

std::string sourceName(const Json& spec) {
    return LogConnectionParser::replaceVariables(textOr(spec, "_name", ""), spec);
}

// Large reads: a command that writes fast is read, normalised and printed many lines at a time.
constexpr std::size_t kReadBytes = 128 * 1024;

std::string readerThreadName(const std::vector<std::string>& arguments) {
    const std::string& program = arguments.front();
    return "proc " + program.substr(program.find_last_of('/') + 1);
}

}  // namespace

// One started child and what its reader needs. Shared by the source (while it is the current
// run) and the reader thread, so the child handle lives until both are done with it.
struct ProcessLogConnection::Run {
    explicit Run(std::unique_ptr<ChildProcess> c) : child(std::move(c)) {}

    // Kills the group and wakes the reader, which then ends without a report.
    void stop() {
        stopped = true;
        outputOpen = false;
        child->killGroup();
        child->interruptReads();
    }

    const std::unique_ptr<ChildProcess> child;
    std::atomic<bool> stopped{false};      // the end of the output is expected: report nothing
    std::atomic<bool> outputOpen{true};    // cleared by disconnect
    std::atomic<bool> reading{false};      // a reader has been started and has not ended
    std::atomic<bool> outputEnded{false};  // a reader met the end of the output
};

ProcessLogConnection::ProcessLogConnection(SpecPtr spec) : spec_(std::move(spec)) {
    auto snapshot = spec_->snapshot();
    const Json& execute = requireArray(*snapshot, "_execute");
    arguments_.reserve(execute.size());
    for (std::size_t i = 0; i < execute.size(); ++i) {
        arguments_.push_back(LogConnectionParser::replaceVariables(
            requireStringAt(execute, "_execute", i), *snapshot));
        requireNoNul(arguments_.back(), "\"_execute\"[" + std::to_string(i) + "]");
    }
}

ProcessLogConnection::~ProcessLogConnection() {
    // No reader runs (it would hold the source), but a child whose output ended may live on:
    // nothing the source started may outlive it.
    if (run_) run_->stop();
}

std::string ProcessLogConnection::joinedArguments() const {
    std::string joined;
    for (const auto& a : arguments_) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    return joined;
}

void ProcessLogConnection::connect() {
    std::lock_guard lock(mutex_);
    try {
        // An output that has ended gives nothing more, even while its child is still exiting
        // (or lives on without it): the command runs again from the beginning.
        if (!run_ || run_->outputEnded || !run_->child->alive()) {
            // A reader still draining the previous child's output (a grandchild may hold
            // it open) ends with that child's group; the new child gets a reader of its own.
            if (run_) run_->stop();
            ChildProcess::Options options;
            options.stderrMode = ChildProcess::Output::Discard;
            run_ = std::make_shared<Run>(ChildProcess::start(arguments_, options));
        }
        run_->stopped = false;
        if (verbose()) Console::err("Launched: " + joinedArguments());
        if (!run_->reading.exchange(true)) {
            auto reader = startThread(readerThreadName(arguments_),
                                      [this, run = run_](const std::stop_token& stop) {
                                          // Shutdown stops the reader like a disconnect:
                                          // silently.
                                          std::stop_callback onStop(stop, [&run] {
                                              run->stopped = true;
                                              run->child->interruptReads();
                                          });
                                          read(run);
                                      });
            // Refused while the program ends: no reader, so none is counted.
            if (!reader.started()) run_->reading = false;
        }
    } catch (...) {
        printErrorReport(std::current_exception());
    }
}

void ProcessLogConnection::disconnect() {
    std::lock_guard lock(mutex_);
    try {
        if (auto run = std::move(run_)) {
            run->stopped = true;
            run->child->killGroup();
            run->child->wait();
            // Wakes the reader even when something outside the group still holds the pipe.
            run->outputOpen = false;
            run->child->interruptReads();
        }
        if (verbose()) Console::err("Terminated: " + joinedArguments());
    } catch (...) {
        printErrorReport(std::current_exception());
    }
}

bool ProcessLogConnection::isConnected() {
    std::lock_guard lock(mutex_);
    return run_ && run_->reading && run_->outputOpen;
}

std::string ProcessLogConnection::getName() { return sourceName(*spec_->snapshot()); }

void ProcessLogConnection::read(const std::shared_ptr<Run>& run) {
    std::exception_ptr error;
    try {
        // Everything one read of the output brought travels together: normalised with one
        // look at the specification and handed on as one batch before the next read, which
        // may wait, so no line waits for more output.
        Utf8LineReader reader(
            [&run](char* buffer, std::size_t size) { return run->child->readStdout(buffer, size); },
            kReadBytes);
        SourceBatch batch;
        for (;;) {
            std::span<const std::string_view> lines = reader.readLines();
            if (lines.empty()) break;
            // Lines already read when a disconnect came are not delivered any more.
            if (run->stopped) break;
            // The lines before one that fails are still delivered.
            std::exception_ptr failure = batch.prepare(lines, spec_->snapshot(), sourceName);
            // One listener's failure must not cost the others the line.
            deliverLines(batch.texts(), batch.path(), ListenerFailure::Ignore, &run->stopped);
            if (failure) std::rethrow_exception(failure);
        }
        run->outputEnded = true;
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before the report, so that a connect from inside the report gets a reader.
    run->reading = false;
    if (run->stopped) return;
    if (!error) {
        reportDisconnect("EOS", nullptr);
    } else {
        std::string message = errorMessage(error);
        reportDisconnect(describeError(error) + " - " + (message.empty() ? "null" : message),
                         error);
    }
}

}  // namespace fennock::connections
