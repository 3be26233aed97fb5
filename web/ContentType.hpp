#pragma once
// Content types of the static files, from their names. Pure functions; any thread.

#include <string>

namespace fennock::web {

// The type for a file name: the suffixes browsers meet most often first (letter case of the
// name ignored), then a general table of extensions; "application/octet-stream" for the rest.
std::string contentTypeFor(const std::string& fileName);

}  // namespace fennock::web
