#pragma once
// Error kinds of the program and the two ways failures are shown:
// - the description, "kind: message" (or the kind alone), handed to listeners;
// - the report, printed on standard error.
// C++ gives no portable stack trace for an exception, so a report is its kind and message.

#include <exception>
#include <stdexcept>
#include <string>

namespace fennock {

// Base of our own error kinds; the kind is a short, stable name shown to users.
class FennockError : public std::runtime_error {
  public:
    FennockError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string kind_;
};

struct IOError : FennockError {
    explicit IOError(const std::string& message) : FennockError("IOError", message) {}
};
struct InterruptedIOError : FennockError {
    explicit InterruptedIOError(const std::string& message)
        : FennockError("InterruptedIOError", message) {}
};
struct IllegalArgument : FennockError {
    explicit IllegalArgument(const std::string& message)
        : FennockError("IllegalArgument", message) {}
};
// A JSON value of the wrong type where the configuration needs a particular one.
struct TypeError : FennockError {
    explicit TypeError(const std::string& message) : FennockError("TypeError", message) {}
};
// A command-line parse failure.
struct ParseError : FennockError {
    explicit ParseError(const std::string& message) : FennockError("ParseError", message) {}
};

std::string errorKind(const std::exception& error);
// "kind: message", or the kind alone when the message is empty.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);
// The error's message alone ("" for an unknown error).
std::string errorMessage(const std::exception_ptr& error);

// Prints the error report on standard error as one unit.
void printErrorReport(const std::exception& error);
void printErrorReport(const std::exception_ptr& error);

}  // namespace fennock
