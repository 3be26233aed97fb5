#include "connections/Highlight.hpp"

#include "base/Errors.hpp"

namespace fennock::connections {

const std::string* highlightPrefix(const Json& highlight, std::string_view text) {
    if (!highlight.is_object()) {
        throw TypeError("\"_highlight\" is " + std::string(highlight.type_name()) +
                        ", not an object");
    }
    const std::string* prefix = nullptr;
    for (auto it = highlight.begin(); it != highlight.end(); ++it) {
        if (text.find(it.key()) == std::string_view::npos) continue;
        if (!it.value().is_string()) {
            throw TypeError("\"_highlight\"[\"" + it.key() + "\"] is " +
                            std::string(it.value().type_name()) + ", not a string");
        }
        prefix = &it.value().get_ref<const std::string&>();
    }
    return prefix;
}

std::string applyHighlight(const Json& highlight, std::string_view text) {
    const std::string* prefix = highlightPrefix(highlight, text);
    if (prefix == nullptr) return std::string(text);
    std::string result;
    result.reserve(prefix->size() + text.size() + kColourReset.size());
    result.append(*prefix).append(text).append(kColourReset);
    return result;
}

}  // namespace fennock::connections
