#include "connections/Highlight.hpp"

#include "base/Errors.hpp"
#include "connections/TextSearch.hpp"

namespace fennock::connections {

const std::string* highlightPrefix(const Json& highlight, std::string_view text) {
    if (!highlight.is_object()) {
        throw TypeError("\"_highlight\" is " + std::string(highlight.type_name()) +
                        ", not an object");
    }
    const std::string* prefix = nullptr;
    for (auto it = highlight.begin(); it != highlight.end(); ++it) {
        if (!containsText(text, it.key())) continue;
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

namespace fennock::connections {

void CompiledHighlight::assign(const Json* highlight) {
    highlight_ = highlight;
    keys_.clear();
    canFail_ = false;
    if (highlight == nullptr) return;
    if (!highlight->is_object()) {
        canFail_ = true;
        return;
    }
    for (auto it = highlight->begin(); it != highlight->end(); ++it) {
        keys_.push_back({WordFinder(it.key()), &it.value()});
        if (!it.value().is_string()) canFail_ = true;
    }
}

const std::string* CompiledHighlight::prefix(std::string_view text) const {
    if (highlight_ == nullptr) return nullptr;
    // Errors are raised by the one-line rule itself, so that they read the same.
    if (!highlight_->is_object()) return highlightPrefix(*highlight_, text);
    const std::string* prefix = nullptr;
    for (const Key& k : keys_) {
        if (!k.key.foundIn(text)) continue;
        if (!k.value->is_string()) return highlightPrefix(*highlight_, text);
        prefix = &k.value->get_ref<const std::string&>();
    }
    return prefix;
}

}  // namespace fennock::connections
