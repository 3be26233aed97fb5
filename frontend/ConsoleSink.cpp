#include "frontend/ConsoleSink.hpp"

#include <algorithm>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"

namespace fennock::frontend {

void ConsoleSink::onLine(const std::string& line, const connections::Path& path,
                         connections::LogConnection&) {
    auto spec = settings_->snapshot();
    if (const Json* select = member(*spec, "_select")) {
        // A "_select" that is not text fails every delivery, like any other wrong type.
        if (!select->is_string()) {
            throw TypeError("\"_select\" is " + typeName(*select) + ", not a string");
        }
        const std::string& name = select->get_ref<const std::string&>();
        if (std::find(path.begin(), path.end(), name) == path.end()) return;
    }
    Console::out(line);
}

}  // namespace fennock::frontend
