#pragma once
// Ending the program.
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one waiting thread, so
// the shutdown runs as ordinary code on a thread of its own: it stops the web server,
// disconnects the root (stopping every source and child process), stops every thread of the
// thread owner, removes the temporary configuration file and ends the process. If stopping
// hangs, a watchdog ends the process anyway; a second signal ends it at once.
//
// However the process ends (the orderly way, a second signal, the watchdog, an error that
// reaches main, std::terminate or a crash), every child process group still registered
// (ChildRegistry) is sent SIGKILL first.
//
// The signal thread, the shutdown thread and the watchdog are plain detached threads, not
// threads of the ThreadOwner: they are what ends the process, so nothing waits for them, and
// they must keep working after the thread owner has been stopped.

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

// Runs the action (once), ends every child the program started, removes the temporary file
// and ends the process with `status`.
[[noreturn]] void exitNow(int status);

// For a run that built no tree: ends every child still registered and answers `status`, for
// main to return (static destructors and the removal of the temporary file then run as usual).
int endWithoutTree(int status);

}  // namespace fennock::frontend::Shutdown
