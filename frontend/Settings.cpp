#include "frontend/Settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/JsonText.hpp"

namespace fennock::frontend {
namespace {

std::mutex stateMutex;
connections::SpecPtr settingsSpec = connections::ConnectionSpec::make();
std::optional<std::filesystem::path> settingsPath;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text that is a decimal number as written in JSON (an optional sign, digits, a fraction, an
// exponent) and nothing else: no blanks, no "0x", no "inf". from_chars alone would take
// "inf" and "nan", and stops without complaint before trailing characters.
bool isDecimalNumber(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i > start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// The integer part of a number, brought into the signed 32-bit range before it is converted:
// a value outside it has no integer of its own.
long long integerPart(double value) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    const double d = std::trunc(value);
    if (std::isnan(d)) return kDefaultApiPort;
    return static_cast<long long>(std::clamp<double>(d, kMin, kMax));
}

}  // namespace

connections::SpecPtr settings() {
    std::lock_guard lock(stateMutex);
    return settingsSpec;
}

void setSettings(connections::SpecPtr spec) {
    std::lock_guard lock(stateMutex);
    // If this variable was the old spec's last owner, the spec is destroyed under the lock, so its
    // destructor must not call these accessors.
    settingsSpec = std::move(spec);
}

std::optional<std::filesystem::path> settingsFile() {
    std::lock_guard lock(stateMutex);
    return settingsPath;
}

void setSettingsFile(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(stateMutex);
    settingsPath = std::move(file);
}

std::optional<int> portFromText(std::string_view text) {
    constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
    constexpr long long kMin = std::numeric_limits<std::int32_t>::min();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > kMax + 1) return std::nullopt;  // no more digits can bring it back
    }
    if (negative) value = -value;
    if (value > kMax || value < kMin) return std::nullopt;
    return static_cast<int>(value);
}

long long apiPortSetting(const Json& settings) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    const Json* value = member(settings, "apiPort");
    if (value == nullptr) return kDefaultApiPort;
    if (value->is_number_unsigned()) {
        return static_cast<long long>(
            std::min<std::uint64_t>(value->get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
    }
    if (value->is_number_integer())
        return std::clamp<std::int64_t>(value->get<std::int64_t>(), kMin, kMax);
    if (value->is_number_float()) return integerPart(value->get<double>());
    if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        if (auto port = portFromText(text)) return *port;
        if (!isDecimalNumber(text)) return kDefaultApiPort;
        const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
        double number = 0;
        auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
        if (error == std::errc::result_out_of_range) {
            // Too small for a double is a fraction of zero; too large asks for the end of the
            // range its sign points to.
            const auto e = text.find_first_of("eE");
            if (e != std::string::npos && text[e + 1] == '-') return 0;
            return text.front() == '-' ? kMin : kMax;
        }
        if (error != std::errc() || end != text.data() + text.size()) return kDefaultApiPort;
        return integerPart(number);
    }
    return kDefaultApiPort;
}

}  // namespace fennock::frontend
