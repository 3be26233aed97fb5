#include "base/JsonText.hpp"

#include "base/Errors.hpp"
#include "base/Text.hpp"

namespace fennock {

std::string valueText(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // Specifications are small ordered maps read for every line: a plain scan comparing
    // views beats the library's find, which first builds a key string.
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
        if (name == key) return &value;
    }
    return nullptr;
}

bool hasKey(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

std::string textOr(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::string(fallback);
    return valueText(*value);
}

std::optional<std::string> textOf(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return valueText(*value);
}

std::string typeName(const Json& value) { return value.type_name(); }

namespace {

[[noreturn]] void wrongType(std::string_view key, const Json* value, const char* expected) {
    if (value == nullptr) {
        throw TypeError("\"" + std::string(key) + "\" not found; expected " + expected);
    }
    throw TypeError("\"" + std::string(key) + "\" is " + typeName(*value) + ", not " + expected);
}

[[noreturn]] void wrongElement(std::string_view key, std::size_t index, const Json& value,
                               const char* expected) {
    throw TypeError("\"" + std::string(key) + "\"[" + std::to_string(index) + "] is " +
                    typeName(value) + ", not " + expected);
}

}  // namespace

const std::string& requireString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) wrongType(key, value, "a string");
    return value->get_ref<const std::string&>();
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_array()) wrongType(key, value, "an array");
    return *value;
}

const Json& requireObject(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_object()) wrongType(key, value, "an object");
    return *value;
}

const Json& requireObjectAt(const Json& array, std::string_view key, std::size_t index) {
    const Json& value = array.at(index);
    if (!value.is_object()) wrongElement(key, index, value, "an object");
    return value;
}

const std::string& requireStringAt(const Json& array, std::string_view key, std::size_t index) {
    const Json& value = array.at(index);
    if (!value.is_string()) wrongElement(key, index, value, "a string");
    return value.get_ref<const std::string&>();
}

bool flagOr(const Json& object, std::string_view key, bool fallback) {
    const Json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_string()) {
        std::string text = asciiLower(value->get_ref<const std::string&>());
        if (text == "true") return true;
        if (text == "false") return false;
    }
    return fallback;
}

Json parseMessageObject(std::string_view text) {
    constexpr int kMaxMessageDepth = 32;
    Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxMessageDepth) {
            throw IllegalArgument("message nested deeper than " + std::to_string(kMaxMessageDepth) +
                                  " levels");
        }
        return true;
    };
    Json message = Json::parse(text.begin(), text.end(), limitDepth);
    if (!message.is_object()) {
        throw TypeError("a message must be a JSON object, not " + typeName(message));
    }
    return message;
}

}  // namespace fennock
