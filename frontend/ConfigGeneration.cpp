#include "frontend/ConfigGeneration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "connections/Utf8LineReader.hpp"
#include "frontend/TerminalColor.hpp"

namespace fennock::frontend {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;

// Wraps the error without throwing it, because visitFileFailed takes an exception_ptr and tells
// errors apart by type.
std::exception_ptr fileSystemError(const std::string& what, const fs::path& path,
                                   std::error_code ec) {
    return std::make_exception_ptr(fs::filesystem_error(what, path, ec));
}

// Depth first, entries in the order the file system lists them, links never entered.
void walk(const fs::path& dir, DirectoryScanVisitor& visitor) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        visitor.visitFileFailed(dir, fileSystemError("cannot open directory", dir, ec));
        return;
    }
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        std::error_code statusEc;
        // symlink_status describes the link itself, so a link to a folder is not a directory here.
        // That keeps the recursion out of link cycles.
        const fs::file_status status = it->symlink_status(statusEc);
        if (statusEc) {
            visitor.visitFileFailed(entry, fileSystemError("cannot examine", entry, statusEc));
        } else if (fs::is_directory(status)) {
            walk(entry, visitor);
        } else {
            visitor.visitFile(entry);
        }
        it.increment(ec);
        // The folder was open: a failure to go on listing it is no inaccessible path.
        if (ec) throw IOError("Cannot list directory " + dir.string() + ": " + ec.message());
    }
}

// The scan root: absolute, "." and ".." removed lexically, no trailing separator.
fs::path scanRoot(const std::string& dir) {
    fs::path root = dir.empty() ? fs::current_path() : fs::absolute(fs::path(dir));
    root = root.lexically_normal();
    // A path such as "/var/log/" has an empty filename, and parent_path turns it into "/var/log".
    // The root "/" has none either but must stay as it is.
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    return root;
}

// Full path texts, compared character by character in upper case; a prefix comes first.
bool pathOrder(const std::string& a, const std::string& b) {
    // Paths that differ only in case compare as equal, so stable_sort leaves them in the order the
    // walk found them. Otherwise "/r/B" sorts after "/r/a", since 'B' is compared with 'A'.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int ca = std::toupper(static_cast<unsigned char>(a[i]));
        const int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

std::string slashed(const fs::path& relative) {
    std::string text = relative.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool hasSources(const Json& element) { return element.is_object() && element.contains("_sources"); }

// Whitespace as command lines are split at: ASCII blanks and separators, and the Unicode
// space, line and paragraph separators except the no-break spaces.
bool isCommandWhitespace(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    switch (c) {
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2007 is a no-break space inside the range and is excluded by hand. U+00A0 and
            // U+202F match no case, so they stay part of a word.
            return c >= 0x2000 && c <= 0x200A && c != 0x2007;
    }
}

// One code point of valid UTF-8 and the bytes it takes.
struct CodePoint {
    char32_t value;
    // Points into the string given to codePoints, which must outlive the result and stay
    // unchanged.
    std::string_view bytes;
};

std::vector<CodePoint> codePoints(const std::string& text) {
    std::vector<CodePoint> result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone decides the length, and the continuation bytes are read without a
        // bounds check, so the text must be complete, valid UTF-8. For C3 A9 the lead gives 3, and
        // (3 << 6) | 0x29 is 0xE9.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) {
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        result.push_back({value, std::string_view(text).substr(i, length)});
        i += length;
    }
    return result;
}

}  // namespace

bool isLogFileName(const std::string& name) {
    auto endsWith = [&](std::string_view suffix) {
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith(".log") || endsWith(".out") || endsWith(".err") || name == "syslog" ||
           name == "dmesg" || name == "messages";
}

bool isLikelyBinary(const fs::path& file) {
    // Non-blocking, so a file swapped for a pipe after the type test cannot hang the scan.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw fs::filesystem_error("cannot open", file,
                                   std::error_code(errno, std::generic_category()));
    unsigned char buffer[kBinaryProbeBytes];
    std::size_t total = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends.
    while (total < sizeof buffer) {
        ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            int error = errno;
            ::close(fd);
            throw IOError("Cannot read " + file.string() + ": " + std::strerror(error));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);

    std::size_t controls = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const unsigned char b = buffer[i];
        if (b == 0) return true;
        // Tab, line feed, carriage return and escape (27, which starts terminal colour sequences)
        // are normal in logs and do not count.
        if ((b < 32 && b != '\t' && b != '\n' && b != '\r' && b != 27) || b == 127) ++controls;
    }
    // Multiplying avoids rounding: 1 control byte in 10 gives 10 > 10 and passes as text, 2 in 19
    // give 20 > 19 and mean binary. An empty file gives 0 > 0, so it is accepted.
    return controls * 10 > total;
}

void DirectoryScanVisitor::visitFile(const fs::path& file) {
    std::error_code ec;
    if (!isLogFileName(file.filename().string()) || !fs::is_regular_file(file, ec)) return;
    // A configuration is UTF-8 text: a name that is not would be written with U+FFFD in its
    // place, a file that could never be opened.
    const std::string& name = file.native();
    std::string decoded;
    connections::decodeUtf8(decoded, name.data(), name.size(), true);
    if (decoded != name) {
        Console::err(terminalColor("1;33", "Skipping log whose name is not UTF-8: ") + decoded);
        return;
    }
    bool binary = false;
    try {
        binary = isLikelyBinary(file);
    } catch (const fs::filesystem_error&) {
        visitFileFailed(file, std::current_exception());
        return;
    }
    if (binary) {
        Console::err(terminalColor("1;33", "Skipping binary log: ") + file.string());
        return;
    }
    files_.push_back(file);
    Console::err(terminalColor("1;32", "Found Log: ") + file.string());
}

void DirectoryScanVisitor::visitFileFailed(const fs::path& path, const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type inside an exception_ptr is found. An error that the catch
        // does not match leaves this method and ends the scan.
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error&) {
        Console::err(terminalColor("1;33", "Skipping inaccessible path: ") + path.string());
    }
}

Json generateDirectoryConfig(const std::string& dir) {
    const fs::path root = scanRoot(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw IOError("Not a directory: " + dir);

    DirectoryScanVisitor visitor;
    const fs::file_status rootStatus = fs::symlink_status(root, ec);
    if (ec) {
        visitor.visitFileFailed(root, fileSystemError("cannot examine", root, ec));
    } else if (fs::is_directory(rootStatus)) {
        walk(root, visitor);
    } else {
        visitor.visitFile(root);  // a link to a folder: reported, not entered
    }

    std::vector<std::string> files;
    for (const auto& file : visitor.files()) files.push_back(file.string());
    std::stable_sort(files.begin(), files.end(), pathOrder);

    Json config{{"_name", dir == "." ? root.string() : dir}, {"_sources", Json::array()}};
    // Pointers into the tree stay valid as arrays grow: elements are only ever appended.
    std::map<fs::path, Json::json_pointer> containers{{root, Json::json_pointer()}};
    // Each file descends from the root one folder at a time, creating missing containers. With
    // root /r, the file /r/a/b/x.log yields "a/", inside it "a/b/", and there a tail source named
    // "a/b/x.log". Names hold the full relative path, so they still make sense after folding has
    // removed the outer containers.
    for (const auto& text : files) {
        const fs::path file(text);
        Json::json_pointer target;
        fs::path current = root;
        for (const auto& name : file.parent_path().lexically_relative(root)) {
            // The parent of a file directly in the root is "." relative to it, so target stays at
            // the root container.
            if (name == ".") continue;
            current /= name;
            auto found = containers.find(current);
            if (found == containers.end()) {
                Json& sources = config[target]["_sources"];
                sources.push_back(Json{{"_name", slashed(current.lexically_relative(root)) + "/"},
                                       {"_sources", Json::array()}});
                // The new container was just appended, so its index is size() - 1.
                found =
                    containers.emplace(current, target / "_sources" / (sources.size() - 1)).first;
            }
            target = found->second;
        }
        config[target]["_sources"].push_back(Json{
            {"_type", "tail"}, {"_file", text}, {"_name", slashed(file.lexically_relative(root))}});
    }
    collapseDirectoryChains(config);
    return config;
}

void collapseDirectoryChains(Json& container) {
    if (!hasSources(container) || !container["_sources"].is_array()) return;
    Json& sources = container["_sources"];
    for (auto& element : sources) {
        if (!hasSources(element)) continue;
        // Inner levels are folded first, so the loop below finds at most one more container to
        // step into.
        collapseDirectoryChains(element);
        Json* reached = &element;
        while (true) {
            const Json& inner = (*reached)["_sources"];
            // A lone tail source has no "_sources" and ends the chain, so the folder that directly
            // holds a file is kept.
            if (!inner.is_array() || inner.size() != 1 || !hasSources(inner[0])) break;
            reached = &(*reached)["_sources"][0];
        }
        if (reached != &element) {
            // The deepest container lies inside element, so it is moved out before the assignment
            // discards the chain around it.
            Json deepest = std::move(*reached);
            element = std::move(deepest);
        }
    }
}

Json splitCommand(const std::string& command) {
    std::string text;
    connections::decodeUtf8(text, command.data(), command.size(), true);
    const std::vector<CodePoint> chars = codePoints(text);

    Json result = Json::array();
    std::string token;
    // True once the current word exists, even if it is still empty: this is how "" in quotes
    // becomes an empty argument instead of vanishing.
    bool started = false;
    char32_t quote = 0;  // the open quote, 0 for none
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i].value;
        // A backslash that escapes nothing falls through and is kept as an ordinary character.
        // Inside double quotes only a backslash or a double quote can be escaped, so "a\b" keeps
        // its backslash; inside single quotes nothing can, and a backslash at the very end is
        // literal too.
        if (c == '\\' && quote != '\'' && i + 1 < chars.size()) {
            const char32_t next = chars[i + 1].value;
            const bool escapes = next == '\\' || next == '"' ||
                                 (quote == 0 && (isCommandWhitespace(next) || next == '\''));
            if (escapes) {
                token.append(chars[i + 1].bytes);
                started = true;
                ++i;
                continue;
            }
        }
        if (quote != 0) {
            if (c == quote) {
                // Closing a quote does not end the word: a"b c"d is the single word ab cd. Only
                // whitespace outside quotes or the end of the text does.
                quote = 0;
            } else {
                token.append(chars[i].bytes);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            started = true;
        } else if (isCommandWhitespace(c)) {
            if (started) {
                result.push_back(token);
                token.clear();
                started = false;
            }
        } else {
            token.append(chars[i].bytes);
            started = true;
        }
    }
    if (quote != 0) throw IllegalArgument("Unclosed quote in command: " + command);
    if (started) result.push_back(token);
    // The emptiness test must come first, as a blank command leaves no element 0 to look at. Later
    // arguments may be empty; only the program may not.
    if (result.empty() || result[0].get_ref<const std::string&>().empty()) {
        throw IllegalArgument("A process command requires a non-empty executable");
    }
    return result;
}

}  // namespace fennock::frontend
