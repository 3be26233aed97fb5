#pragma once
// Offering to open the local web interface in the system's browser.
//
// offerBrowser runs on the main thread at start-up and starts the "browser-prompt" thread,
// which waits for an empty line on standard input and then runs the system's launcher once.
// The thread belongs to the thread owner: a stop (shutdown) wakes its read of standard input
// and its wait for the launcher.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Console.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::frontend {

// True when the environment variable FENNOCK_HEADLESS is set and not empty: no browser is
// offered and standard input is never read.
bool headless();

// Starts the browser-prompt thread for the web interface on `port`, unless headless.
void offerBrowser(int port);

// Prints "[Press enter to open in browser]" through `printLine` and reads lines: true at the
// first empty line, false at the end of input.
bool awaitBrowserRequest(connections::Utf8LineReader& reader,
                         const std::function<void(std::string_view)>& printLine = Console::err);

// "http://127.0.0.1:" port "/".
std::string localBrowserAddress(int port);

// The launcher for the named operating system: "rundll32" for a name beginning with
// "Windows", "open" for one beginning with "Mac", else "xdg-open"; the URL last.
std::vector<std::string> nativeBrowserCommand(std::string_view osName, const std::string& url);

// The running system's name as the launcher choice needs it ("Linux"; "Mac OS X" on Darwin).
std::string operatingSystemName();

// Runs the launcher (output discarded, errors shown, input a silent pipe) and waits for it.
// Answers the line to print when it failed ("Unable to open browser: ..."), or when a stop
// came while waiting ("Browser launch interrupted."); nullopt when it ended with status 0.
std::optional<std::string> launchBrowser(const std::vector<std::string>& command,
                                         const std::stop_token& stop);

}  // namespace fennock::frontend
