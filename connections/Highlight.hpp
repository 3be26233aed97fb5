#pragma once
// Colouring of lines by a "_highlight" object (substring to prefix), shared by containers and
// the per-line normaliser of file and process sources.

#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "connections/TextSearch.hpp"

namespace fennock::connections {

// The prefix chosen by `highlight` for `text`: the value of the last key that occurs in the
// text, or nullptr when none does. A `highlight` that is not an object, or a matching key
// whose value is not text, is a TypeError.
const std::string* highlightPrefix(const Json& highlight, std::string_view text);

// prefix + text + ESC "[0m" when a key matches; the text unchanged otherwise.
std::string applyHighlight(const Json& highlight, std::string_view text);

// A "_highlight" object read once for colouring many lines (a batch): the same prefix as
// highlightPrefix for every line, and the same errors, for the same lines. It views the
// object, which must outlive it until the next assign. Reuses its memory; one thread.
class CompiledHighlight {
  public:
    // Null: no highlighting.
    void assign(const Json* highlight);
    bool present() const { return highlight_ != nullptr; }
    // False when no line can fail: an object whose values are all text.
    bool canFail() const { return canFail_; }
    // As highlightPrefix; nullptr without highlighting.
    const std::string* prefix(std::string_view text) const;

  private:
    struct Key {
        WordFinder key;
        const Json* value;
    };
    const Json* highlight_ = nullptr;
    std::vector<Key> keys_;
    bool canFail_ = false;
};

inline constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace fennock::connections
