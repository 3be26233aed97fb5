#include "frontend/Settings.hpp"

#include <algorithm>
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

}  // namespace

connections::SpecPtr settings() {
    std::lock_guard lock(stateMutex);
    return settingsSpec;
}

void setSettings(connections::SpecPtr spec) {
    std::lock_guard lock(stateMutex);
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
    if (value->is_number_float()) {
        // Brought into range before it is converted: a value outside it has no integer of
        // its own.
        const double d = std::trunc(value->get<double>());
        if (std::isnan(d)) return kDefaultApiPort;
        return static_cast<long long>(std::clamp<double>(d, kMin, kMax));
    }
    if (value->is_string()) {
        return portFromText(value->get_ref<const std::string&>()).value_or(kDefaultApiPort);
    }
    return kDefaultApiPort;
}

}  // namespace fennock::frontend
