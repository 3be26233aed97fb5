#include "base/Errors.hpp"

// The libbacktrace backend, header-only, with one state for the whole process (libbacktrace
// comes with GCC). Boost otherwise keeps a state per thread, each holding the debug
// information of the whole program; names are looked up under one lock instead.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include <boost/stacktrace.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/Console.hpp"
#include "base/Json.hpp"

namespace fennock {

struct FennockError::Trace {
    boost::stacktrace::stacktrace frames;
};

namespace {

// Deep enough for any path through the program; frames beyond are left out.
constexpr std::size_t kMaxFrames = 48;
// The report shows so many frames of the program's own code at most.
constexpr std::size_t kMaxShownFrames = 20;

std::mutex lookupMutex;  // the one libbacktrace state is not safe for concurrent lookups

// The function's name without its parameters and without "(anonymous namespace)::", so that
// a line stays readable: "fennock::connections::ChildProcess::start".
std::string shortName(std::string name) {
    constexpr std::string_view kAnonymous = "(anonymous namespace)::";
    for (auto at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous)) {
        name.erase(at, kAnonymous.size());
    }
    int angles = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++angles;
        if (name[i] == '>') --angles;
        if (name[i] == '(' && angles == 0 && i > 0) return name.substr(0, i);
    }
    return name;
}

// A constructor ("...::IOError::IOError").
bool isConstructor(const std::string& name) {
    const auto last = name.rfind("::");
    if (last == std::string::npos) return false;
    const auto before = name.rfind("::", last - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 2;
    return name.compare(start, last - start, name, last + 2, std::string::npos) == 0;
}

// A source file of the program's own (under the source tree the program was built from), as
// a path relative to that tree; nullopt for any other (the standard library, Boost).
std::optional<std::string> ownSource(const std::string& file) {
    constexpr std::string_view kSourceDir = FENNOCK_SOURCE_DIR "/";
    if (file.size() <= kSourceDir.size() || file.compare(0, kSourceDir.size(), kSourceDir) != 0) {
        return std::nullopt;
    }
    return file.substr(kSourceDir.size());
}

}  // namespace

FennockError::FennockError(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {
    try {
        trace_ = std::make_shared<const Trace>(Trace{boost::stacktrace::stacktrace(0, kMaxFrames)});
    } catch (...) {
        // An error without its trace is still the error.
    }
}

std::string FennockError::trace() const {
    if (!trace_) return "";
    std::string text;
    std::size_t shown = 0;
    std::lock_guard lock(lookupMutex);
    for (const auto& frame : trace_->frames) {
        auto file = ownSource(frame.source_file());
        if (!file) continue;
        const std::string name = shortName(frame.name());
        // The making of the error itself comes first: this file, and the constructors of the
        // error kinds, which are all written in headers.
        if (shown == 0 &&
            (*file == "base/Errors.cpp" || (isConstructor(name) && file->ends_with(".hpp")))) {
            continue;
        }
        if (!text.empty()) text += '\n';
        if (shown == kMaxShownFrames) {
            text += "\t...";
            break;
        }
        text += "\tat " + name + " (" + *file + ":" + std::to_string(frame.source_line()) + ")";
        ++shown;
    }
    return text;
}

std::string errorKind(const std::exception& error) {
    if (auto* ours = dynamic_cast<const FennockError*>(&error)) return ours->kind();
    if (dynamic_cast<const Json::type_error*>(&error)) return "TypeError";
    if (dynamic_cast<const Json::exception*>(&error)) return "JSONException";
    if (dynamic_cast<const std::system_error*>(&error)) return "IOError";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemory";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "IllegalArgument";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "OutOfRange";
    return "RuntimeError";
}

std::string describeError(const std::exception& error) {
    std::string message = error.what();
    std::string kind = errorKind(error);
    return message.empty() ? kind : kind + ": " + message;
}

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return "Unknown error";
    }
}

std::string errorMessage(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

void printErrorReport(const std::exception& error) {
    std::string report = describeError(error);
    if (auto* ours = dynamic_cast<const FennockError*>(&error)) {
        if (std::string trace = ours->trace(); !trace.empty()) report += "\n" + trace;
    }
    Console::err(report);
}

void printErrorReport(const std::exception_ptr& error) {
    if (!error) {
        Console::err("Unknown error");
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        printErrorReport(e);
    } catch (...) {
        Console::err("Unknown error");
    }
}

}  // namespace fennock
