#pragma once
// The per-line normaliser of file and process sources: escape decoding ("_unescape"), repair
// of "#033[" ("_fixescape"), URL decoding ("_urldecode") and highlighting ("_highlight"), read
// from the source's own specification for every line. Keeps no state; called from many
// source threads at once.

#include <string>

#include "base/Json.hpp"

namespace fennock::connections::LogLineFormatter {

// The text a source delivers for one raw line. A malformed "_highlight" raises TypeError.
std::string format(const std::string& line, const Json& spec);

}  // namespace fennock::connections::LogLineFormatter
