#include "web/EventProtocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Errors.hpp"
#include "base/JsonText.hpp"

namespace fennock::web {
namespace {

// Far above what any client sends ({"savePreset":{...}} is two levels), far below a depth
// that could hurt.

// Compact, and never failing on malformed UTF-8 in a log line or a name.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json namesArray(const std::vector<std::string>& names) {
    Json array = Json::array();
    for (const auto& name : names) array.push_back(name);
    return array;
}

int clampToInt(double value) {
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::trunc(value), lo, hi));
}

int numberValue(const Json& number) {
    if (number.is_number_unsigned()) {
        return static_cast<int>(
            std::min<std::uint64_t>(number.get<std::uint64_t>(), std::numeric_limits<int>::max()));
    }
    if (number.is_number_integer()) {
        return static_cast<int>(std::clamp<std::int64_t>(number.get<std::int64_t>(),
                                                         std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
    }
    return clampToInt(number.get<double>());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string nameAnnouncement(std::string_view hostname, std::string_view name) {
    Json message = Json::object();
    message["hostname"] = hostname;
    message["name"] = name;
    return compact(message);
}

std::string authOkMessage(std::string_view termAuth, std::size_t availableHistory,
                          const std::vector<std::string>& logs, const Json& presets,
                          std::string_view hostname, std::string_view name) {
    Json message = Json::object();
    message["action"] = "authOk";
    message["termAuth"] = termAuth;
    message["availableHistory"] = availableHistory;
    message["logs"] = namesArray(logs);
    message["presets"] = presets.is_array() ? presets : Json::array();
    message["hostname"] = hostname;
    message["name"] = name;
    return compact(message);
}

std::string authFailMessage() { return R"({"action":"authFail","error":"Invalid Password!"})"; }

std::string notAuthorizedMessage() { return R"({"error":"Not Authorized!"})"; }

std::string presetsMessage(const Json& presets, std::string_view name,
                           const std::vector<std::string>& logs) {
    Json message = Json::object();
    message["action"] = "presets";
    message["presets"] = presets.is_array() ? presets : Json::array();
    message["name"] = name;
    message["logs"] = namesArray(logs);
    return compact(message);
}

std::string presetErrorMessage(std::string_view error) {
    Json message = Json::object();
    message["action"] = "presetError";
    message["error"] = error;
    return compact(message);
}

std::string pingMessage(std::int64_t timestampMillis) {
    return R"({"action":"ping","timestamp":)" + std::to_string(timestampMillis) + "}";
}

LineEventWriter::LineEventWriter(std::string_view connection, const connections::Path& path) {
    tail_ = R"(,"connection":)";
    tail_ += compact(Json(connection));
    tail_ += R"(,"path":)";
    tail_ += compact(namesArray(path));
    tail_ += '}';
}

std::string LineEventWriter::event(std::string_view line) const {
    static constexpr std::string_view kHead = R"({"action":"line","line":)";
    std::string text = compact(Json(line));
    std::string event;
    event.reserve(kHead.size() + text.size() + tail_.size());
    event += kHead;
    event += text;
    event += tail_;
    return event;
}

Json parseClientMessage(std::string_view text) { return parseMessageObject(text); }

Request requestOf(const Json& message) {
    static constexpr std::pair<std::string_view, Request> kOrder[] = {
        {"history", Request::History},
        {"filter", Request::Filter},
        {"log", Request::Log},
        {"savePreset", Request::SavePreset},
        {"deletePreset", Request::DeletePreset},
    };
    for (const auto& [key, request] : kOrder) {
        if (hasKey(message, key)) return request;
    }
    return Request::None;
}

std::string requestText(const Json& message, std::string_view key) {
    return textOr(message, key, "");
}

int historyCount(const Json& value) {
    if (value.is_number()) return numberValue(value);
    if (value.is_string()) {
        // JSON number syntax exactly: no blanks, no sign but a leading minus, no hex.
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || !(isDigit(text.front()) || text.front() == '-') ||
            !isDigit(text.back())) {
            return kDefaultHistoryCount;
        }
        Json number = Json::parse(text, nullptr, false);
        if (number.is_number()) return numberValue(number);
    }
    return kDefaultHistoryCount;
}

std::optional<PresetFields> presetFields(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    return PresetFields{requestText(value, "name"), requestText(value, "log"),
                        requestText(value, "filter")};
}

}  // namespace fennock::web
