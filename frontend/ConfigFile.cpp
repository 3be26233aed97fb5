#include "frontend/ConfigFile.hpp"

#include <fstream>
#include <sstream>

#include "connections/Utf8LineReader.hpp"

namespace fennock::frontend {
namespace fs = std::filesystem;

Json loadJSONObject(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return Json::object();
        std::ostringstream raw;
        raw << in.rdbuf();
        std::string bytes = raw.str();
        std::string text;
        connections::decodeUtf8(text, bytes.data(), bytes.size(), true);
        Json value = Json::parse(text);
        if (!value.is_object()) return Json::object();
        return value;
    } catch (...) {
        return Json::object();
    }
}

std::string prettyJson(const Json& object) {
    return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

void saveJSONObject(const fs::path& file, const Json& object, const SaveOptions& options) {
    saveFile(file, prettyJson(object), options);
}

}  // namespace fennock::frontend
