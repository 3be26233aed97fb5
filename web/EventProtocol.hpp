#pragma once
// The event WebSocket's messages as plain functions: building every server message as compact
// JSON text, with its keys in the order clients have always seen them, and reading client
// requests by the protocol's text and number rules. No state, no locks; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::web {

inline constexpr std::string_view kSavePresetError = "Unable to save preset.";
inline constexpr std::string_view kDeletePresetError = "Unable to delete preset.";
// Replayed when a "history" request holds no number.
inline constexpr int kDefaultHistoryCount = 100;

// ---- Server to client --------------------------------------------------------------------

// {"hostname","name"}: sent to sessions that still have to log in.
std::string nameAnnouncement(std::string_view hostname, std::string_view name);
// {"action":"authOk","termAuth","availableHistory","logs","presets","hostname","name"}.
std::string authOkMessage(std::string_view termAuth, std::size_t availableHistory,
                          const std::vector<std::string>& logs, const Json& presets,
                          std::string_view hostname, std::string_view name);
// {"action":"authFail","error":"Invalid Password!"}.
std::string authFailMessage();
// {"error":"Not Authorized!"}.
std::string notAuthorizedMessage();
// {"action":"presets","presets","name","logs"}.
std::string presetsMessage(const Json& presets, std::string_view name,
                           const std::vector<std::string>& logs);
// {"action":"presetError","error"}.
std::string presetErrorMessage(std::string_view error);
// {"action":"ping","timestamp"}.
std::string pingMessage(std::int64_t timestampMillis);

// Line events {"action":"line","line","connection","path"} for the lines of one source that
// share a path: the part after the line is built once, so each line costs one escape of its
// text. Malformed UTF-8 in any text becomes U+FFFD rather than failing.
class LineEventWriter {
  public:
    LineEventWriter(std::string_view connection, const connections::Path& path);
    std::string event(std::string_view line) const;
    // The same event appended to `out`.
    void appendEvent(std::string& out, std::string_view line) const;

  private:
    std::string tail_;  // ,"connection":...,"path":[...]}
};

// ---- Client to server --------------------------------------------------------------------

// A client message: one JSON object. Anything else (invalid JSON, an array, a bare value, or
// nesting deeper than any client writes) throws, for the caller to report.
Json parseClientMessage(std::string_view text);

// What an authenticated message asks for: the first of these keys that it holds.
enum class Request { None, History, Filter, Log, SavePreset, DeletePreset };
Request requestOf(const Json& message);

// The text of message[key] by the protocol's rule: a string as it is, another value as its
// JSON text, null or absence as "".
std::string requestText(const Json& message, std::string_view key);

// The number of events a "history" value asks for: a number with its fraction dropped, or a
// text holding a number in JSON syntax; anything else is 100. Clamped to the 32-bit range.
int historyCount(const Json& value);

struct PresetFields {
    std::string name;
    std::string log;
    std::string filter;
};
// The texts of a "savePreset" value; nullopt when it is not an object.
std::optional<PresetFields> presetFields(const Json& value);

}  // namespace fennock::web
