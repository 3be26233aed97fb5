#include "frontend/ConfigFile.hpp"

#include <fstream>
#include <sstream>

#include "base/Console.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::frontend {
namespace fs = std::filesystem;

namespace {

// Thrown out of the parse when the text nests deeper than kMaxConfigDepth.
struct TooDeep {};

}  // namespace

Json loadJSONObject(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return Json::object();
        // Read in pieces up to one byte past the limit, so that an endless file (a device, a
        // pipe that never ends) is refused instead of filling memory.
        std::string bytes;
        char chunk[64 * 1024];
        while (bytes.size() <= kMaxConfigBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
            bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
        if (bytes.size() > kMaxConfigBytes) {
            Console::err("Configuration file larger than 64 MiB, not used: " + file.string());
            return Json::object();
        }
        std::string text;
        connections::decodeUtf8(text, bytes.data(), bytes.size(), true);
        // Every copy and print of a value recurses through it: a nesting no configuration
        // needs would overflow the stack there.
        Json value = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxConfigDepth) throw TooDeep{};
            return true;
        });
        if (!value.is_object()) return Json::object();
        return value;
    } catch (const TooDeep&) {
        Console::err("Configuration nested deeper than " + std::to_string(kMaxConfigDepth) +
                     " levels, not used: " + file.string());
        return Json::object();
    } catch (...) {
        return Json::object();
    }
}

std::string prettyJson(const Json& object) {
    // Invalid UTF-8 inside a string becomes U+FFFD, where dump's default strict handler would
    // throw. The false leaves non-ASCII characters unescaped.
    return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

void saveJSONObject(const fs::path& file, const Json& object, const SaveOptions& options) {
    saveFile(file, prettyJson(object), options);
}

}  // namespace fennock::frontend
