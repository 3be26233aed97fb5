#include "web/EventProtocol.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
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

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF): then the JSON writer would copy it unchanged.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xbf;  // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

// The length of the run at the start of `text` that a JSON string holds as it is: printable
// ASCII other than the quote and the backslash. Most log lines are that from end to end, so
// this looks at sixteen bytes at a time.
std::size_t plainPrefix(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed bytes: the controls (0x00-0x1f) and everything from 0x80 (negative) are below 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
            _mm_cmplt_epi8(block, space));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

// Appends `text` as a JSON string exactly as the JSON library writes it (the same escapes,
// U+FFFD for malformed UTF-8), without making a JSON value of it first: a line event costs
// one pass over its line. Malformed text, which the readers have already repaired, takes the
// library's own way.
void appendJsonString(std::string& out, std::string_view text) {
    // 0: copied; 1: a short escape; 2: \u00XX; 3: not ASCII.
    static constexpr auto kClass = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 2;
        for (char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) {
            table[static_cast<unsigned char>(c)] = 1;
        }
        for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = 3;
        return table;
    }();
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    bool utf8Checked = false;
    for (std::size_t i = plainPrefix(text); i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kClass[c];
        if (kind == 0) {
            // Back to the fast scan; it stops before the next byte that needs a look.
            i += plainPrefix(text.substr(i)) - 1;
            continue;
        }
        if (kind == 3) {
            // Everything before is ASCII, so one look at the rest tells for the whole text.
            if (!utf8Checked && !isValidUtf8(text.substr(i))) {
                out.resize(start);
                out += compact(Json(text));
                return;
            }
            utf8Checked = true;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (kind == 1) {
            static constexpr std::string_view kFrom("\b\t\n\f\r\"\\", 7);
            static constexpr std::string_view kTo("btnfr\"\\", 7);
            out += '\\';
            out += kTo[kFrom.find(static_cast<char>(c))];
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(escape, sizeof escape);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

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
    std::string event;
    appendEvent(event, line);
    return event;
}

void LineEventWriter::appendEvent(std::string& out, std::string_view line) const {
    static constexpr std::string_view kHead = R"({"action":"line","line":)";
    // Room for the line and a few escapes, so that one allocation is the rule.
    out.reserve(out.size() + kHead.size() + line.size() + line.size() / 8 + 2 + tail_.size());
    out += kHead;
    appendJsonString(out, line);
    out += tail_;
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
