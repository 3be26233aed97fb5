#include "frontend/ConfigFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/FileDescriptor.hpp"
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

void saveJSONObject(const fs::path& given, const Json& object) {
    try {
        // A link keeps pointing at the file it named: the target is replaced, not the link.
        std::error_code ec;
        fs::path file = fs::is_symlink(given, ec) ? fs::canonical(given, ec) : given;
        if (ec) file = given;
        std::string text = prettyJson(object);
        fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
        FileDescriptor fd(::mkstemp(temp.data()));
        if (!fd.valid()) return;
        struct stat original {};
        mode_t mode = 0644;
        if (::stat(file.c_str(), &original) == 0) mode = original.st_mode & 07777;
        bool ok = ::fchmod(fd.get(), mode) == 0;
        ok = ok && !writeAll(fd.get(), text);
        ok = ok && ::fsync(fd.get()) == 0;
        ok = !fd.close() && ok;
        if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
    } catch (...) {
        // The configuration saver never reports.
    }
}

}  // namespace fennock::frontend
