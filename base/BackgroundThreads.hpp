#pragma once
// Short-lived threads that are started and forgotten (a container's delayed disconnect, a
// per-line container's rebuild, the browser prompt). They are kept here instead of detached,
// so that shutdown can ask each of them to stop and wait for it: none may outlive the
// program's objects or keep it from ending.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace fennock {

namespace BackgroundThreads {

// Starts `body` on a new thread named `name` (cut to the platform's 15 characters). After
// stopAll() nothing is started any more.
void spawn(const std::string& name, std::function<void(std::stop_token)> body);

// Asks every background thread to stop and waits for those that are not the caller.
void stopAll();

}  // namespace BackgroundThreads

// Sleeps up to `duration`; returns false at once when a stop is requested.
bool sleepFor(const std::stop_token& stop, std::chrono::milliseconds duration);

// Names the calling thread; Linux keeps only the first 15 bytes of a thread name.
void setCurrentThreadName(const std::string& name);

}  // namespace fennock
