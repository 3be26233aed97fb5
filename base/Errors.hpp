#pragma once
// Error kinds of the program and the two ways failures are shown:
// - the description, "kind: message" (or the kind alone), handed to listeners;
// - the report, printed on standard error: the description and, for the program's own errors,
//   the trace of where the error was made, one "\tat function (file:line)" line per frame of
//   the program's own code.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace fennock {

// Base of our own error kinds; the kind is a short, stable name shown to users. Each records
// where it was made (the addresses only; names are looked up when a report is printed).
// Copies share the record. Made and read on any thread.
class FennockError : public std::runtime_error {
  public:
    FennockError(std::string kind, const std::string& message);
    const std::string& kind() const noexcept { return kind_; }
    // The frames of the program's own code from where the error was made outwards, one
    // "\tat function (file:line)" line each (a last "\t..." when there are too many to
    // show), without a line end after the last; "" when none can be named.
    std::string trace() const;

  private:
    struct Trace;
    std::string kind_;
    std::shared_ptr<const Trace> trace_;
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

// Prints the error report on standard error as one unit: the description, then the trace of
// one of the program's own errors (other errors have none).
void printErrorReport(const std::exception& error);
void printErrorReport(const std::exception_ptr& error);

}  // namespace fennock
