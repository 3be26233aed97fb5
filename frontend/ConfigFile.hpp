#pragma once
// Loading and saving the configuration file (one JSON object, UTF-8).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/FileSave.hpp"
#include "base/Json.hpp"

namespace fennock::frontend {

// The configuration file read when no other is named, and written by -g without -f.
inline constexpr std::string_view kDefaultConfigFile = "./.fennock.json";
// The -f value that asks for a generated configuration in a fresh temporary file.
inline constexpr std::string_view kTempFileRequest = "_TEMP_FILE_";

// Limits far above any real configuration: a larger or deeper one is refused.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;
inline constexpr int kMaxConfigDepth = 1000;

// The file's JSON object; any failure (unreadable, empty, not an object) gives an empty
// object. Bytes that are not valid UTF-8 are read as U+FFFD. A file larger than
// kMaxConfigBytes or nested deeper than kMaxConfigDepth is no configuration the program can
// use: a message on standard error says so, and it too gives an empty object.
Json loadJSONObject(const std::filesystem::path& file);

// Writes the object's pretty text (indentation 2, no line end after the closing brace) with
// the program's one save routine (saveFile), so a crash or a full disk never leaves a
// shorter file. A failure is an IOError naming the file and the reason.
void saveJSONObject(const std::filesystem::path& file, const Json& object,
                    const SaveOptions& options = {});

// The pretty text the program writes for a configuration.
std::string prettyJson(const Json& object);

}  // namespace fennock::frontend
