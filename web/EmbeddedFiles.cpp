/*
 * Finds a file by binary search, which works only while the embeddedFiles() table is sorted by
 * path in ascending order.
 */
#include "web/EmbeddedFiles.hpp"

#include <algorithm>

namespace fennock::web {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
    auto files = embeddedFiles();
    auto it =
        std::lower_bound(files.begin(), files.end(), path,
                         [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search may stop at the next larger path, so equality decides.
    return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace fennock::web
