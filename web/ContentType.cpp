/*
 * Finds a content type in two passes over constant tables: first by how the whole lower-cased name
 * ends, then by the exact text after its last dot. The first match returns, and a name that
 * neither table knows gets "application/octet-stream". Nothing is modified, so concurrent calls
 * need no lock.
 */
#include "web/ContentType.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/Text.hpp"

namespace fennock::web {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Tried in order against the lower-cased name; the first suffix that ends it wins.
constexpr std::array kSuffixTypes{
    Row{".html", "text/html"},        Row{".htm", "text/html"},
    Row{".txt", "text/plain"},        Row{".css", "text/css"},
    Row{".js", "text/javascript"},    Row{".jpg", "image/jpeg"},
    Row{".jpe", "image/jpeg"},        Row{".jpeg", "image/jpeg"},
    Row{".gif", "image/gif"},         Row{".png", "image/png"},
    Row{".svg", "image/svg+xml"},     Row{".bmp", "image/x-ms-bmp"},
    Row{".mp3", "audio/mpeg3"},       Row{".zip", "application/zip"},
    Row{".pdf", "application/pdf"},   Row{".xml", "text/xml"},
    Row{".mid", "audio/midi"},        Row{".midi", "audio/midi"},
    Row{".tar", "application/x-tar"}, Row{".ico", "image/x-icon"},
    Row{".avi", "video/x-msvideo"},   Row{".mp4", "video/mp4"},
    Row{".mkv", "video/x-matroska"},  Row{".mov", "video/quicktime"},
    Row{".wmv", "video/x-ms-wmv"},    Row{".3gp", "video/3gpp"},
};

// The general table: extension (lower case, without the dot) to type.
constexpr std::array kExtensionTypes{
    Row{"json", "application/json"},
    Row{"map", "application/json"},
    Row{"mjs", "text/javascript"},
    Row{"csv", "text/csv"},
    Row{"md", "text/markdown"},
    Row{"log", "text/plain"},
    Row{"xhtml", "application/xhtml+xml"},
    Row{"webp", "image/webp"},
    Row{"avif", "image/avif"},
    Row{"tif", "image/tiff"},
    Row{"tiff", "image/tiff"},
    Row{"woff", "font/woff"},
    Row{"woff2", "font/woff2"},
    Row{"ttf", "font/ttf"},
    Row{"otf", "font/otf"},
    Row{"wasm", "application/wasm"},
    Row{"wav", "audio/wav"},
    Row{"ogg", "audio/ogg"},
    Row{"webm", "video/webm"},
    Row{"gz", "application/gzip"},
    Row{"7z", "application/x-7z-compressed"},
    Row{"rtf", "application/rtf"},
};

}  // namespace

std::string contentTypeFor(const std::string& fileName) {
    const std::string lower = asciiLower(fileName);
    // These suffixes include their dot, so "page.xhtml" does not match ".html" and goes on to the
    // second table.
    for (const auto& [suffix, type] : kSuffixTypes) {
        if (lower.ends_with(suffix)) return std::string(type);
    }
    // Only the last dot counts: "logs.tar.gz" ends with no suffix above, is looked up as "gz" and
    // gives "application/gzip".
    auto dot = fileName.find_last_of('.');
    if (dot != std::string::npos) {
        // A name ending in a dot is no special case: dot + 1 then equals the length, which substr
        // accepts, and the empty extension matches no row.
        const std::string extension = asciiLower(std::string_view(fileName).substr(dot + 1));
        for (const auto& [ext, type] : kExtensionTypes) {
            // Compared whole, so "woff2" cannot be taken for "woff".
            if (extension == ext) return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace fennock::web
