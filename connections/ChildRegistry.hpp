#pragma once
// The process groups of every child process the program has started and not yet finished
// with, so that however the program ends (an orderly shutdown, a second signal, the watchdog,
// a fatal error) none of them keeps running.
//
// Slots are added and removed by the threads that start and end children (ChildProcess); any
// thread may call killAll(), also a signal handler or a thread that is about to end the
// process with _exit: it only reads atomic slots and calls kill(), which are
// async-signal-safe. The registry lives for the whole run and is never destroyed.

#include <sys/types.h>

namespace fennock::connections::ChildRegistry {

// Registers a process group; the same group may be registered more than once (each add is
// undone by one remove).
void add(pid_t group);
// Forgets one registration of the group.
void remove(pid_t group);
// Sends SIGKILL to every registered group. Async-signal-safe; the registrations stay.
void killAll() noexcept;

}  // namespace fennock::connections::ChildRegistry
