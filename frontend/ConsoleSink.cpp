#include "frontend/ConsoleSink.hpp"

#include <algorithm>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"

namespace fennock::frontend {

bool ConsoleSink::selected(const connections::Path& path) const {
    auto spec = settings_->snapshot();
    const Json* select = member(*spec, "_select");
    if (select == nullptr) return true;
    // A "_select" that is not text fails every delivery, like any other wrong type.
    if (!select->is_string()) {
        throw TypeError("\"_select\" is " + typeName(*select) + ", not a string");
    }
    const std::string& name = select->get_ref<const std::string&>();
    return std::find(path.begin(), path.end(), name) != path.end();
}

void ConsoleSink::onLine(const std::string& line, const connections::Path& path,
                         connections::LogConnection&) {
    if (selected(path)) Console::out(line);
}

void ConsoleSink::onLines(std::span<const std::string_view> lines, const connections::Path& path,
                          connections::LogConnection&) {
    bool print;
    try {
        print = selected(path);
    } catch (...) {
        // Each line fails on its own, as it would have alone.
        std::vector<connections::LineFailures::Failure> failures;
        failures.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            failures.push_back({i, std::current_exception()});
        }
        throw connections::LineFailures(std::move(failures));
    }
    if (print && !connections::deliveryStopped()) Console::outLines(lines);
}

}  // namespace fennock::frontend
