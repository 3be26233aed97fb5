#pragma once
// Configurations generated instead of read: a directory scan for log files (option -d) and
// the splitting of a command text into a program and its arguments (option -e).
//
// All of it runs on the main thread during start-up; errors are raised to start-up, which
// reports them and ends the run.

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Json.hpp"

namespace fennock::frontend {

// A root container for the log files below `dir`: one tail source per accepted file, inside
// containers for the folders on the way to them, single-folder chains folded. Prints one line
// on standard error per file found, binary file skipped or path that could not be examined.
// "Not a directory: " + dir is an IOError.
Json generateDirectoryConfig(const std::string& dir);

// Replaces, below `container`, every container that holds nothing but one container by the
// deepest container of that chain. `container` itself stays.
void collapseDirectoryChains(Json& container);

// Whether the first 8192 bytes of the file hold a 0 byte or more than one control byte in ten.
// A file that cannot be opened is a std::filesystem::filesystem_error; a failed read an IOError.
bool isLikelyBinary(const std::filesystem::path& file);

// Collects the accepted log files while the directory walk calls it, printing its messages.
class DirectoryScanVisitor {
  public:
    // Any entry that is not a folder (links included): accepts a regular file (following a
    // link) with a log name that does not look binary and a path that is valid UTF-8 (else
    // skipped with a message).
    void visitFile(const std::filesystem::path& file);
    // An entry that could not be examined or opened: a file-system error is reported and the
    // walk goes on; any other error is raised again.
    void visitFileFailed(const std::filesystem::path& path, const std::exception_ptr& error);

    const std::vector<std::filesystem::path>& files() const { return files_; }

  private:
    std::vector<std::filesystem::path> files_;
};

// Whether a file name is one of a log: ending in ".log", ".out" or ".err", or exactly "syslog",
// "dmesg" or "messages" (case-sensitive).
bool isLogFileName(const std::string& name);

// The program and its arguments of a command text, as a JSON array of texts, split at
// whitespace with shell-like quotes and backslash escapes. IllegalArgument for an unclosed
// quote or an empty program.
Json splitCommand(const std::string& command);

}  // namespace fennock::frontend
