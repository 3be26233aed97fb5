#include "base/Errors.hpp"

#include <system_error>

#include "base/Console.hpp"
#include "base/Json.hpp"

namespace fennock {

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

void printErrorReport(const std::exception& error) { Console::err(describeError(error)); }

void printErrorReport(const std::exception_ptr& error) { Console::err(describeError(error)); }

}  // namespace fennock
