#pragma once
// Ending the program from outside (SIGINT, SIGTERM, SIGHUP).
//
// The signals are blocked in every thread and taken by one waiting thread, so the shutdown
// runs as ordinary code: it stops the web server, disconnects the root (stopping every source
// and child process), stops every thread of the thread owner, removes the temporary
// configuration file and ends the process. If stopping hangs, a watchdog ends the process
// anyway; a second signal ends it at once.

#include <filesystem>
#include <functional>

namespace fennock::frontend::Shutdown {

// Blocks the signals and starts the waiting thread. Call first in main, before any other
// thread exists, so that every thread inherits the blocked signals.
void install();

// The action run once when a signal arrives (replaces an earlier one).
void setAction(std::function<void()> action);

// A temporary file removed when the process ends, by a signal or normally.
void removeAtExit(const std::filesystem::path& file);

// Runs the action (once), removes the temporary file and ends the process with `status`.
[[noreturn]] void exitNow(int status);

}  // namespace fennock::frontend::Shutdown
