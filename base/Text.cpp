#include "base/Text.hpp"

#include <algorithm>

#include "base/Errors.hpp"

namespace fennock {

std::string trimBlanks(std::string_view text) {
    auto keep = [](unsigned char c) { return c > ' '; };
    auto first = std::find_if(text.begin(), text.end(), keep);
    if (first == text.end()) return "";
    auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
    return std::string(first, last);
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void requireNoNul(std::string_view text, const std::string& what) {
    if (text.find('\0') != std::string_view::npos) {
        throw IllegalArgument(what + " holds a NUL character");
    }
}

}  // namespace fennock
