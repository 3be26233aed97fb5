#pragma once
// The per-line normaliser of file and process sources: escape decoding ("_unescape"), repair
// of "#033[" ("_fixescape"), URL decoding ("_urldecode") and highlighting ("_highlight"), read
// from the source's own specification. Keeps no state; called from many source threads at once.
//
// A source reads the settings once per block of lines (Settings, from one snapshot of its
// specification) and formats each line with them. A line that no step changes, which with the
// defaults is every line without a backslash and without "#033[", is answered as it is: one
// fast scan, no copy.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "connections/Highlight.hpp"
#include "connections/LineArena.hpp"

namespace fennock::connections::LogLineFormatter {

// The settings the normaliser reads, out of one snapshot of a source's specification, which
// must outlive them.
// A source keeps one and assigns it for each batch, so its memory is reused.
struct Settings {
    Settings() = default;
    explicit Settings(const Json& spec) { assign(spec); }
    void assign(const Json& spec);

    bool unescape = true;
    bool fixEscape = true;
    bool urlDecode = false;
    CompiledHighlight highlight;
};

// The text a source delivers for one raw line: `line` itself when nothing changes it, else
// text kept in `arena`. A malformed "_highlight" raises TypeError.
std::string_view format(std::string_view line, const Settings& settings, LineArena& arena);

// Formats lines read together, in order, appending their texts to `out`. The block they came
// from is scanned once for what the decoding steps look for, so lines without it cost next to
// nothing. On a failure the texts of the lines before the failing one are in `out`.
void formatLines(std::span<const std::string_view> lines, const Settings& settings,
                 LineArena& arena, std::vector<std::string_view>& out);

// The same for one line, with the settings read from `spec`.
std::string format(const std::string& line, const Json& spec);

}  // namespace fennock::connections::LogLineFormatter
